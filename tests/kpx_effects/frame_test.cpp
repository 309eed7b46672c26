// What the four class-style shader effects share, run on each of them: the
// description record, the controls, the dispatcher, the reset convention,
// the shader lifetime rule, a missing input or suite, and renders of two
// instances at different frame sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "effects_support.h"

namespace {

// One control value as the host's Set receives it: a key and its text.
struct Setting {
    const char* key;
    const char* value;
};

// A control value read back as a number after a reset, compared within 1e-6.
struct Expectation {
    const char* key;
    double value;  // as in ControlWant
};

// Everything the shared tests need to know about one effect: its file, record texts, expected
// controls in id order, shader cache keys, and the answers it gives to actions. It also holds the
// settings applied before a reset and the values expected after it.
struct EffectTraits {
    const char* file;
    const char* name;
    const char* description;
    const char* plugin_id;
    const char* page;
    std::vector<ControlWant> controls;
    std::vector<const char*> cache_keys;
    // The test expects the LOADED action to answer true only when this flag is set.
    bool handles_loaded;  // action 29
    // The value a successful render writes into the caller's flag byte.
    uint8_t result_flag;
    std::vector<Setting> before_reset;
    std::vector<Expectation> after_reset;
    // Settings under which a render reads intermediate targets.
    std::vector<Setting> busy;
};

// Short names so that the control tables below fit on one line per control.
constexpr KpxControlKind LABEL = KPX_CONTROL_LABEL, CHOICE = KPX_CONTROL_CHOICE, SLIDER = KPX_CONTROL_SLIDER,
                         CHECK = KPX_CONTROL_CHECKBOX;

// One entry per effect, and each entry becomes its own instantiation of the Effect tests.
const EffectTraits kEffects[] = {
    {"KpxGrainEmulator.kpx", "Grain Emulator", "Film grain emulator", "66C2E6A5-B6CA-496E-82B1-2B57493B2941",
     "Grain Emulation",
     {
         {LABEL, "", "Grain Options", 0, 0, 0, 0, false, 0, 0, 2, 1, true, nullptr},
         {CHOICE, "mode_param", "Mode:", 0, 0, 0, 0, false, 1, 0, 2, 1, true, "Multiply,Add"},
         {SLIDER, "strength_param", "Strength:", 16, 0, 32, 1, true, 2, 0, 2, 1, true, nullptr},
         {SLIDER, "grain_size", "Grain Size:", 0.5, 0.4, 2.5, 0.01, true, 3, 0, 2, 1, true, nullptr},
         {SLIDER, "glow_spread", "Softness:", 0, 0, 20, 1, true, 4, 0, 2, 1, true, nullptr},
         {CHECK, "grain_cnl_sz", "Grain per Channel", 0, 0, 0, 0, false, 1, 2, 2, 1, true, nullptr},
         {SLIDER, "grain_r_sz", "Grain Amount:", 0.5, 0.4, 2.5, 0.01, true, 2, 2, 2, 1, true, nullptr},
         {SLIDER, "grain_g_sz", "Grain Amount [G]:", 0.5, 0.4, 2.5, 0.01, true, 3, 2, 2, 1, false, nullptr},
         {SLIDER, "grain_b_sz", "Grain Amount [B]:", 0.5, 0.4, 2.5, 0.01, true, 4, 2, 2, 1, false, nullptr},
     },
     {"grain_plugin", "grain_plugin_blur", "grain_plugin_f"},
     true,
     0,
     {{"mode_param", "Add"}, {"strength_param", "5"}, {"grain_size", "1.5"}, {"glow_spread", "7"},
      {"grain_cnl_sz", "on"}, {"grain_r_sz", "2"}},
     // Mode and Strength return; the amounts follow the single amount again.
     {{"mode_param", 0}, {"strength_param", 16}, {"grain_size", 1.5}, {"glow_spread", 7}, {"grain_cnl_sz", 1},
      {"grain_r_sz", 2}, {"grain_g_sz", 2}, {"grain_b_sz", 2}},
     {{"glow_spread", "5"}}},
    {"KpxDiffusion.kpx", "Diffusion", "Diffusion", "7B01C1BB-F05E-4D2F-98FC-EF34D2243444", "Diffusion",
     {
         {LABEL, "", "Diffusion Options", 0, 0, 0, 0, false, 0, 0, 2, 1, true, nullptr},
         {SLIDER, "strength_param", "Diffusion Strength:", 0.25, 0, 1, 0.05, true, 1, 0, 2, 1, true, nullptr},
         {SLIDER, "protect_features", "Protect details:", 1, 0, 5, 0.05, true, 2, 0, 2, 1, true, nullptr},
         {SLIDER, "glow_spread", "Spread:", 20, 1, 100, 1, true, 3, 0, 2, 1, true, nullptr},
     },
     {"diffusion_shader", "diffusion_blur"},
     false,
     0,
     {{"strength_param", "0.8"}, {"protect_features", "3"}, {"glow_spread", "50"}},
     {{"strength_param", 0.25}, {"protect_features", 1}, {"glow_spread", 50}},
     {{"glow_spread", "3"}, {"strength_param", "0.7"}}},
    {"KpxHighlightBloom.kpx", "Highlight Bloom", "Highlight Bloom", "D4F151CD-CF09-4028-8321-28E48731B7C4",
     "Highlight Bloom",
     {
         {LABEL, "", "Bloom Options", 0, 0, 0, 0, false, 0, 0, 2, 1, true, nullptr},
         {SLIDER, "strength_param", "Bloom Strength:", 0.5, 0, 1, 0.01, true, 1, 0, 2, 1, true, nullptr},
         {SLIDER, "highlight_threshold", "Highlight Threshold:", 0.6, 0, 1, 0.01, true, 2, 0, 2, 1, true, nullptr},
         {SLIDER, "glow_spread", "Spread:", 20, 1, 100, 1, true, 3, 0, 2, 1, true, nullptr},
         {CHOICE, "debug_param", "Mode:", 0, 0, 0, 0, false, 4, 0, 2, 1, true, "Protect Highlights,Add,Show Mask"},
     },
     {"highlight_bloom_shader", "highlight_bloom_blur"},
     false,
     0,
     {{"strength_param", "0.9"}, {"highlight_threshold", "0.1"}, {"glow_spread", "40"}, {"debug_param", "Add"}},
     {{"strength_param", 0.5}, {"highlight_threshold", 0.6}, {"glow_spread", 40}, {"debug_param", 1}},
     {{"glow_spread", "3"}, {"highlight_threshold", "0.2"}}},
    {"KpxDenoizer.kpx", "DeNoizer", "DeNoizer", "129117AA-E7F7-4EED-AA51-98F661CD6921", "DeNoizer",
     {
         {LABEL, "", "DeNoizer Options", 0, 0, 0, 0, false, 0, 0, 2, 1, true, nullptr},
         {SLIDER, "m_strength_param", "Strength:", 3, 1, 15, 1, true, 1, 0, 2, 1, true, nullptr},
         {CHECK, "m_2pass_param", "2 Pass:", 0, 0, 0, 0, false, 2, 0, 2, 1, true, nullptr},
     },
     {"denoizer_plugin"},
     true,
     1,
     {{"m_strength_param", "10"}, {"m_2pass_param", "on"}},
     {{"m_strength_param", 3}, {"m_2pass_param", 0}},
     {{"m_2pass_param", "on"}, {"m_strength_param", "12"}}},
};

// Lets gtest print a parameter as its file name instead of the struct's bytes.
void PrintTo(const EffectTraits& effect, std::ostream* os) { *os << effect.file; }

// Reduces any control to the number an Expectation holds: the selected index for a choice, 1 or 0
// for a check box, and the slider value otherwise.
double control_value(const KpxControl* c) {
    switch (c->kind) {
    case KPX_CONTROL_CHOICE: return c->selected;
    case KPX_CONTROL_CHECKBOX: return c->bool_value ? 1 : 0;
    default: return c->value;
    }
}

// A pattern whose every pixel differs, with some transparency.
Image pattern(int w, int h) {
    // Red and green rise across the frame, blue follows their product, and every pixel whose x + y
    // is divisible by 3 has alpha 0.5.
    return make_image(w, h, [&](int x, int y) {
        float fx = float(x) / float(w), fy = float(y) / float(h);
        return std::array<float, 4>{fx, fy, 0.5f + 0.5f * fx * fy, (x + y) % 3 == 0 ? 0.5f : 1.0f};
    });
}

// Each test loads the parameter's plug-in into a rig of its own.
class Effect : public testing::TestWithParam<EffectTraits> {
protected:
    // Stops the test at once if the plug-in failed to load, showing the rig's error.
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
    const EffectTraits& effect = GetParam();
    // Declared after effect, so both come from the same parameter before SetUp runs.
    EffectRig rig{GetParam().file};
};

// Strips the first three characters and the extension from the file name, so
// "KpxGrainEmulator.kpx" becomes "GrainEmulator" in test names.
std::string effect_name(const testing::TestParamInfo<EffectTraits>& info) {
    std::string name = info.param.file;
    return name.substr(3, name.find('.') - 3);
}

TEST_P(Effect, DescriptionRecordIsConstantData) {
    const KpxInformation* info = rig.Plugin().Info();
    expect_record(info, {.category = "Effects",
                         .name = effect.name,
                         .description = effect.description,
                         .plugin_id = effect.plugin_id,
                         .version_major = 0,
                         .version_minor = 1,
                         .flags = 128,
                         .input_names = "Input One"});
    // Besides the fields compared above: the notice must be non-empty, the id must be 36
    // characters long, and all padding must be zero.
    ASSERT_NE(info->rights_notice, nullptr);
    EXPECT_GT(std::strlen(info->rights_notice), 0u);
    EXPECT_EQ(std::strlen(info->plugin_id), 36u);
    EXPECT_EQ(info->padding0 | info->padding1 | info->padding2, 0);
}

// Every effect puts all of its controls on a single page, page 0.
TEST_P(Effect, ControlsWithTheirDefaultsAndPlaces) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr) << rig.Error();
    EXPECT_EQ(node->Data()->page_titles, std::vector<std::string>{effect.page});
    ASSERT_EQ(node->ControlCount(), static_cast<int>(effect.controls.size()));
    for (int id = 0; id < node->ControlCount(); ++id) {
        SCOPED_TRACE(effect.controls[size_t(id)].label);
        expect_control(node->Control(id), effect.controls[size_t(id)]);
        EXPECT_EQ(node->Control(id)->page, 0);
    }
}

TEST_P(Effect, DispatcherAnswersOnlyWhatTheEffectHandles) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr);
    // Bytes 1 and 2 hold the sentinel 9, and the effect must leave them untouched.
    uint8_t caps[4] = {0, 9, 9, 0};
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 9) << "bytes the effect does not answer keep the host's values";
    EXPECT_EQ(caps[2], 9);
    EXPECT_EQ(caps[3], 1);
    // Actions that no effect handles must all answer false.
    for (int action : {2, 3, 7, 8, 10, 22, 41, 45, 99})
        EXPECT_FALSE(rig.Action(node, action, nullptr)) << "action " << action;
    EXPECT_EQ(rig.Action(node, KPX_ACTION_LOADED, nullptr), effect.handles_loaded);
    // A change of a named control updates what depends on it and answers false.
    for (int32_t id = 0; id < node->ControlCount(); ++id) {
        EXPECT_FALSE(rig.Action(node, KPX_ACTION_CONTROL_CHANGED, &id)) << id;
        EXPECT_FALSE(rig.Action(node, KPX_ACTION_VALUES_CHANGED, &id)) << id;
    }

    // Straight through the entry point, without the host's guard: no
    // instance, no answer; destroying nothing succeeds.
    KpxInformation record = *rig.Plugin().Info();
    // The record is called directly through the plug-in's entry point, with the real suite lookup
    // but no instance.
    record.get_suite = kpx_get_suite;
    // Every instance action is refused while no instance exists.
    for (int action : {5, 6, 15, 29, 34, 42})
        EXPECT_FALSE(rig.Plugin().Entry()(&record, action, nullptr)) << "action " << action;
    // Destroying with no instance still succeeds and leaves the pointer null.
    EXPECT_TRUE(rig.Plugin().Entry()(&record, KPX_ACTION_DESTROY, nullptr));
    EXPECT_EQ(record.instance, nullptr);
}

TEST_P(Effect, ResetRestoresTheMainControlsOnly) {
    struct Form {
        int action;
        const char* what;
    };
    // All three reset forms are tried, and each one gets a fresh node.
    for (Form form : {Form{KPX_ACTION_RESET, "reset"}, Form{KPX_ACTION_CONTROL_CHANGED, "control change, no id"},
                      Form{KPX_ACTION_VALUES_CHANGED, "values change, no id"}}) {
        SCOPED_TRACE(form.what);
        KpxFXNode* node = rig.NewEffect();
        ASSERT_NE(node, nullptr);
        // The settings move every main control away from its default before the reset.
        for (const Setting& s : effect.before_reset) ASSERT_TRUE(rig.Set(node, s.key, s.value));
        // Unlike a change with an id, these forms answer true.
        EXPECT_TRUE(rig.Action(node, form.action, nullptr));
        for (const Expectation& e : effect.after_reset) {
            int id = node->FindControl(e.key);
            ASSERT_GE(id, 0) << e.key;
            // Only the controls listed in after_reset are checked. The grain entry shows the
            // dependent controls keeping their settings.
            EXPECT_NEAR(control_value(node->Control(id)), e.value, 1e-6) << e.key;
        }
        // Deleted so that the next form starts from a newly created node.
        rig.Delete(node);
    }
}

// Two instances render, both are deleted, and a third instance renders again. The cache keeps the
// program objects throughout and never builds them twice.
TEST_P(Effect, ProgramsStayCachedAndAreFetchedAgainAfterTheLastInstance) {
    using namespace krgfxw::shader_cache;
    const Image input = pattern(8, 8);
    KpxFXNode* a = rig.NewEffect(&input);
    KpxFXNode* b = rig.NewEffect(&input);
    ASSERT_TRUE(a && b);
    // Programs are fetched at the first render, so the counts below are taken after it.
    ASSERT_GT(rig.Render(a, 8, 8).width, 0);
    std::vector<krgfxw::ShaderProgram*> programs;
    std::vector<int> users, builds;
    for (const char* key : effect.cache_keys) {
        programs.push_back(peek(key));
        users.push_back(user_count(key));
        builds.push_back(build_count(key));
        EXPECT_NE(programs.back(), nullptr) << key << " is fetched at the first render";
    }
    // A second instance's first render must not fetch again, because the module already holds the
    // programs.
    ASSERT_GT(rig.Render(b, 8, 8).width, 0);
    for (size_t i = 0; i < effect.cache_keys.size(); ++i)
        EXPECT_EQ(user_count(effect.cache_keys[i]), users[i]) << "a second instance shares the fetched programs";

    // With the last instance gone, the cache still holds the same programs and its user counts are
    // unchanged.
    rig.Delete(a);
    rig.Delete(b);
    for (size_t i = 0; i < effect.cache_keys.size(); ++i) {
        EXPECT_EQ(peek(effect.cache_keys[i]), programs[i]) << effect.cache_keys[i] << " is never released";
        EXPECT_EQ(user_count(effect.cache_keys[i]), users[i]);
    }

    // Creating an instance fetches nothing; the fetch waits for the render.
    KpxFXNode* c = rig.NewEffect(&input);
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < effect.cache_keys.size(); ++i)
        EXPECT_EQ(user_count(effect.cache_keys[i]), users[i]) << "creating an instance fetches nothing";
    // The first render after the last instance went fetches once more, so each user count rises by
    // exactly one.
    ASSERT_GT(rig.Render(c, 8, 8).width, 0);
    for (size_t i = 0; i < effect.cache_keys.size(); ++i) {
        const char* key = effect.cache_keys[i];
        EXPECT_EQ(user_count(key), users[i] + 1) << key << " is fetched again after the last instance went";
        EXPECT_EQ(peek(key), programs[i]) << "and the cache hands back the program it kept";
        // An unchanged build count shows that the kept program was handed back rather than
        // compiled again.
        EXPECT_EQ(build_count(key), builds[i]) << key << " is not compiled again";
    }
}

// A node with no input connected.
TEST_P(Effect, WithoutAnInputNothingIsDrawn) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(rig.Render(node, 4, 4).width, 0);
    KpxRenderData record{};
    record.width = record.height = 4;
    // 0x5A is a sentinel value that a failed render must not overwrite.
    record.result_flag = 0x5A;
    EXPECT_FALSE(rig.Action(node, KPX_ACTION_RENDER, &record));
    EXPECT_EQ(record.result_flag, 0x5A) << "a failed render leaves the result flag alone";
}

TEST_P(Effect, RenderWritesTheResultFlag) {
    const Image input = pattern(4, 4);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_NE(node, nullptr);
    // 0xEE is a sentinel value that every effect overwrites with its own result flag.
    uint8_t flag = 0xEE;
    RBTextureRef* target = node->Render(0.0, 4, 4, &flag);
    ASSERT_NE(target, nullptr);
    // The render hands over a reference to its target, which the test gives back.
    target->Release();
    EXPECT_EQ(flag, effect.result_flag);
}

TEST_P(Effect, InputIsGivenBackAfterEachRender) {
    const Image input = pattern(4, 4);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_NE(node, nullptr);
    // Output takes a reference of its own, which the test releases once the renders are done.
    TextureRef* source = node->GetInput(0)->Output(0.0);
    ASSERT_NE(source, nullptr);
    // A reference count that matches after three renders shows that each render releases every
    // reference it takes on its input.
    int before = source->References();
    for (int i = 0; i < 3; ++i) ASSERT_GT(rig.Render(node, 4, 4).width, 0);
    EXPECT_EQ(source->References(), before);
    source->Release();
}

// Two instances in one plug-in render at different sizes. An instance must not pick up the other
// instance's frame size or targets.
TEST_P(Effect, InstancesRenderingDifferentSizesKeepTheirOwnGeometry) {
    const Image small = pattern(16, 8), large = pattern(32, 32);
    KpxFXNode* a = rig.NewEffect(&small);
    KpxFXNode* b = rig.NewEffect(&large);
    ASSERT_TRUE(a && b);
    // These settings make the renders go through intermediate targets, which is where geometry
    // could leak from one instance to the other.
    for (const Setting& s : effect.busy) {
        ASSERT_TRUE(rig.Set(a, s.key, s.value));
        ASSERT_TRUE(rig.Set(b, s.key, s.value));
    }
    Image first = rig.Render(a, 16, 8);
    Image other = rig.Render(b, 32, 32);
    // Rendering a again after b's 32 x 32 frame must reproduce a's first result exactly.
    Image again = rig.Render(a, 16, 8);
    ASSERT_EQ(first.width, 16);
    ASSERT_EQ(other.width, 32);
    ASSERT_EQ(other.height, 32);
    EXPECT_EQ(max_difference(first, again), 0.0);
    // Sizes need not be powers of two.
    Image odd = rig.Render(b, 31, 17);
    EXPECT_EQ(odd.width, 31);
    EXPECT_EQ(odd.height, 17);
}

// The suite-lookup of a host that lacks one suite.
std::string g_missing_suite;
// Refuses only the suite named in g_missing_suite and forwards every other name to the real
// lookup.
void* lookup_without_one(const char* name) {
    if (name && g_missing_suite == name) return nullptr;
    return kpx_get_suite(name);
}

TEST_P(Effect, MissingSuiteRefusesTheInstance) {
    // Each of the four suites is withheld in turn, and every time CREATE must be refused and leave
    // no instance.
    for (const char* missing : {"Image", "Log", "Ctrl", "GFX"}) {
        SCOPED_TRACE(missing);
        g_missing_suite = missing;
        KpxInformation record = *rig.Plugin().Info();
        record.get_suite = lookup_without_one;
        KpxHostVersion version{7, 0};
        MessageCapture messages;
        EXPECT_FALSE(rig.Plugin().Entry()(&record, KPX_ACTION_CREATE, &version));
        EXPECT_EQ(record.instance, nullptr);
        // The message check is skipped when the log suite is the one missing.
        if (std::string(missing) != "Log") {
            EXPECT_TRUE(messages.Contains("m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx"));
        }
        // Destroying after a refused CREATE still succeeds.
        EXPECT_TRUE(rig.Plugin().Entry()(&record, KPX_ACTION_DESTROY, nullptr));
    }
    // Cleared so that lookups from here on forward every suite.
    g_missing_suite.clear();
    // A complete host still gets instances that render.
    const Image input = pattern(4, 4);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_NE(node, nullptr);
    EXPECT_GT(rig.Render(node, 4, 4).width, 0);
}

// One suite per kEffects entry, named through effect_name.
INSTANTIATE_TEST_SUITE_P(ShaderEffects, Effect, testing::ValuesIn(kEffects), effect_name);

}  // namespace
