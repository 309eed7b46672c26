// The four plug-ins' description records, creation with a suite missing
// (which leaves no instance behind), the actions every one answers, every
// plug-in's live instance through creations the host refuses, and programs
// shared by two copies of a plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kpx/node_data.h"
#include "kpx/stage.h"
#include "kpx_image.h"

#include "plugin_support.h"

namespace {

class Records : public testing::TestWithParam<PluginRecord> {};

TEST_P(Records, MatchTheTable) { expect_record(plugin(GetParam().file).Info(), GetParam().want); }

const PluginRecord kRecords[] = {
    {"KpxMatteWrap.kpx",
     {.category = "Effects", .name = "Matte Wrap", .description = "Generate a matte for a light wrap effect",
      .plugin_id = "1bede1e5-8dd8-4193-ab2c-172c4cdc0e03", .flags = 64, .input_names = "Source Matte"}},
    {"KpxCheckerboard.kpx",
     {.category = "Effects", .name = "Test Pattern", .description = "Display Test Pattern",
      .plugin_id = "01CB9451-EF1A-4B7C-AE9C-8A0486E1993C", .flags = 32, .min_inputs = 0, .input_names = "Background"}},
    {"KpxVideowall.kpx",
     {.category = "Effects", .name = "Videowall", .description = "Creates a videowall image of all inputs",
      .plugin_id = "94F2DF40-D364-4EAB-8C85-851A2859A8F0", .flags = 32, .min_inputs = 0, .max_inputs = 16,
      .input_names = "I1,I2,I3,I4,I5,I6,I7,I8,I9,I10,I11,I12,I13,I14,I15,I16"}},
    {"KpxStereoGenerator.kpx",
     {.category = "Generators", .name = "Stereo Generator", .description = "Generate stereo output patterns",
      .plugin_id = "C2548BC7-E591-44F2-A61E-35E97E8D1F7B", .flags = 48, .max_inputs = 2, .input_names = "Left,Right"}},
};
INSTANTIATE_TEST_SUITE_P(Plugins, Records, testing::ValuesIn(kRecords));

// get_suite of a host that lacks one suite.
const char* g_missing = nullptr;
void* lacking_get_suite(const char* name) {
    if (name && g_missing && std::strcmp(name, g_missing) == 0) return nullptr;
    return kpx_get_suite(name);
}

// A node of `copy` whose host lacks the suite `missing`.
KpxFXNode* node_lacking(const kpxhost::Plugin& copy, const char* missing) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(copy.Info(), copy.Entry());
    if (node) {
        g_missing = missing;
        node->GetInformation()->get_suite = lacking_get_suite;
    }
    return node;
}

// Whether a host of version 7.0 creates an instance of `node`.
bool create(KpxFXNode* node) {
    KpxHostVersion version{7, 0};
    return node->LumethAction(node->GetInformation(), KPX_ACTION_CREATE, &version);
}

struct MissingCase {
    const char* file;
    const char* missing;
    const char* message;  // "" when the plug-in fails silently
};

class MissingSuite : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingSuite, CreationFailsAndLeavesNoInstance) {
    const MissingCase& c = GetParam();
    Bench bench;
    // A fresh copy: the suites are fetched once per loaded library.
    auto copy = fresh_copy(c.file);
    ASSERT_NE(copy, nullptr);
    KpxFXNode* node = node_lacking(*copy, c.missing);
    ASSERT_NE(node, nullptr);
    {
        MessageCapture messages;
        EXPECT_FALSE(create(node));
        EXPECT_EQ(node->GetInformation()->instance, nullptr);
        if (*c.message) {
            EXPECT_TRUE(messages.Contains(c.message)) << c.file;
        } else {
            EXPECT_TRUE(messages.lines.empty()) << messages.lines.front().second;
        }
    }
    // With the suite back, the same library makes instances as usual.
    g_missing = nullptr;
    EXPECT_TRUE(create(node));
    EXPECT_NE(node->GetInformation()->instance, nullptr);
    EXPECT_TRUE(node->Destroy());
    EXPECT_EQ(node->GetInformation()->instance, nullptr);
    delete node;
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, MissingSuite,
    testing::Values(MissingCase{"KpxMatteWrap.kpx", "GFX", "KpxMatteWrap: Failed to fetch suites"},
                    MissingCase{"KpxMatteWrap.kpx", "Log", ""},
                    MissingCase{"KpxCheckerboard.kpx", "Font", "KpxTestPattern: Failed to fetch suites"},
                    MissingCase{"KpxCheckerboard.kpx", "NodeV2", "KpxTestPattern: Failed to fetch suites"},
                    MissingCase{"KpxVideowall.kpx", "Ctrl", ""},
                    MissingCase{"KpxVideowall.kpx", "Log", ""},
                    MissingCase{"KpxStereoGenerator.kpx", "NodeV2", ""},
                    MissingCase{"KpxStereoGenerator.kpx", "GFX", ""}));

class CommonActions : public testing::TestWithParam<const char*> {};

TEST_P(CommonActions, CapabilitiesDestroyAndUnknownActions) {
    Bench bench;
    KpxFXNode* node = bench.Node(plugin(GetParam()));
    ASSERT_NE(node, nullptr);
    KpxInformation* info = node->GetInformation();
    uint8_t caps[4] = {7, 7, 7, 7};
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 7);
    EXPECT_EQ(caps[2], 7);
    EXPECT_EQ(caps[3], 1);
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_TICK, nullptr));
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_MAP_TIME, nullptr));
    EXPECT_TRUE(node->Destroy());
    EXPECT_EQ(info->instance, nullptr);
    // Action 1 without an instance succeeds.
    EXPECT_TRUE(node->Destroy());
}

INSTANTIATE_TEST_SUITE_P(Plugins, CommonActions,
                         testing::Values("KpxMatteWrap.kpx", "KpxCheckerboard.kpx", "KpxVideowall.kpx",
                                         "KpxStereoGenerator.kpx"));

}  // namespace

// A creation that fails because the host refuses a suite must leave the
// instances that already live untouched: they still render, and render the
// same picture.  Every plug-in that renders on a node, each suite it asks for
// refused in turn.
namespace {

constexpr int kLiveW = 64, kLiveH = 48;

// The names a fresh copy of the plug-in asks for while making its first
// instance, in order, each once.
std::vector<std::string> g_asked;
void* recording_get_suite(const char* name) {
    if (name && std::find(g_asked.begin(), g_asked.end(), name) == g_asked.end()) g_asked.emplace_back(name);
    return kpx_get_suite(name);
}

std::vector<std::string> suites_asked(const std::string& file) {
    g_asked.clear();
    auto copy = fresh_copy(file);
    if (!copy) return {};
    KpxFXNode* node = KpxFXNode::NewPluginNode(copy->Info(), copy->Entry());
    node->GetInformation()->get_suite = recording_get_suite;
    {
        MessageCapture messages;
        EXPECT_TRUE(create(node)) << file;
    }
    node->Destroy();
    delete node;
    return g_asked;
}

// A picture that differs from frame to frame and from pixel to pixel, with a
// hard matte edge: red along x, green along y, blue by frame, alpha 1 on the
// left half and 0.25 on the right.
std::vector<float> picture(int width, int height, int frame) {
    return make_image(width, height, [&](int x, int y) {
               return std::array<float, 4>{(float(x) + 0.5f) / float(width), (float(y) + 0.5f) / float(height),
                                           0.2f + 0.15f * float(frame % 5), x < width / 2 ? 1.0f : 0.25f};
           })
        .rgba;
}

// A stage with one flat wall of the render's size in front of the camera,
// active while the object lives.
class WallStage {
public:
    explicit WallStage(bool wanted) {
        if (!wanted) return;
        char dir[] = "/tmp/kpx_wall_stage_XXXXXX";
        if (!mkdtemp(dir)) {
            ADD_FAILURE() << "no scratch folder";
            return;
        }
        dir_ = dir;
        const std::string obj = dir_ + "/flat.obj";
        std::ofstream(obj) << "v -2 0 -5\nv 2 0 -5\nv 2 3 -5\nv -2 3 -5\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                              "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
        auto* stage = new StageConfig("Live Stage");
        LedWall* wall = stage->AddWall("Flat");
        KrMeshObj* mesh = KrMeshObj::Create();
        EXPECT_TRUE(mesh->LoadObj(obj.c_str()));
        wall->SetModel(mesh);
        wall->SetSize(kLiveW, kLiveH);
        StageManager::GetInstance()->SetActiveStage(stage);
        CameraData camera{};
        camera.values[1] = 1.5;  // eye height
        camera.values[6] = 60;   // vertical field of view
        CameraRenderStack::SetShotCamera(&camera);
    }
    ~WallStage() {
        if (dir_.empty()) return;
        StageManager::GetInstance()->SetActiveStage(nullptr);
        CameraRenderStack::SetShotCamera(nullptr);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

private:
    std::string dir_;
};

struct LiveCase {
    const char* file;
    // Settings of the live instance, so that its render goes through what
    // the suites and its programs give.
    std::vector<std::pair<const char*, const char*>> settings;
    int inputs = 1;     // inputs fed a picture each
    int frames = 1;     // frames of each input
    bool stage = false;  // draws for the active stage's wall
    double time = 0;
};

std::ostream& operator<<(std::ostream& out, const LiveCase& c) { return out << c.file; }

// A node of the plug-in copy fed and set as the case says; null (with the
// failure reported) when that cannot be done.
KpxFXNode* live_node(Bench& bench, const kpxhost::Plugin& copy, const LiveCase& c) {
    KpxFXNode* live = bench.Node(copy);
    if (!live) {
        ADD_FAILURE() << c.file << ": no instance";
        return nullptr;
    }
    for (int input = 0; input < c.inputs; ++input) {
        KpxFXNode* source = bench.Pixels(kLiveW / 2, kLiveH / 2, picture(kLiveW / 2, kLiveH / 2, input));
        if (!source) return nullptr;
        for (int frame = 1; frame < c.frames; ++frame) {
            const std::vector<float> more = picture(kLiveW / 2, kLiveH / 2, input + frame);
            if (!source->AddFrame(
                    TextureRef::FromPixels(kLiveW / 2, kLiveH / 2, 4, IMAGE_DEPTH_FLOAT, more.data())))
                return nullptr;
        }
        live->SetInputNode(input, source);
    }
    for (const auto& [key, value] : c.settings)
        if (!bench.Set(live, key, value)) return nullptr;
    return live;
}

// The picture a node makes from now on.  That is the one of its second
// render: the retimer's mix leaves its sampler settings on the source's
// textures, which its first render binds before it sets them.
bool first_picture(Bench& bench, KpxFXNode* node, const LiveCase& c, Frame& frame) {
    return bench.Render(node, kLiveW, kLiveH, frame, c.time) && bench.Render(node, kLiveW, kLiveH, frame, c.time);
}

// Whether a picture has pixels of more than one colour.
bool shows_something(const Frame& frame) {
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (!(frame.at(x, y) == frame.at(0, 0))) return true;
    return false;
}

class FailedCreation : public testing::TestWithParam<LiveCase> {};

TEST_P(FailedCreation, LeavesALiveInstanceRenderingTheSame) {
    const LiveCase& c = GetParam();
    const std::vector<std::string> suites = suites_asked(c.file);
    ASSERT_FALSE(suites.empty()) << c.file << " asks for no suite";
    auto copy = fresh_copy(c.file);  // outlives the bench's nodes
    ASSERT_NE(copy, nullptr);
    WallStage stage(c.stage);
    Bench bench;
    KpxFXNode* live = live_node(bench, *copy, c);
    ASSERT_NE(live, nullptr);
    Frame before;
    ASSERT_TRUE(first_picture(bench, live, c, before));
    ASSERT_TRUE(shows_something(before)) << "the live picture is one flat colour";

    for (const std::string& missing : suites) {
        SCOPED_TRACE("the host refuses \"" + missing + "\"");
        KpxFXNode* refused = node_lacking(*copy, missing.c_str());
        ASSERT_NE(refused, nullptr);
        {
            // Refused, or made where the library fetched its suites before
            // (once per library) or carries on without them.
            MessageCapture messages;
            create(refused);
        }
        g_missing = nullptr;
        refused->Destroy();
        delete refused;

        Frame after;
        ASSERT_TRUE(bench.Render(live, kLiveW, kLiveH, after, c.time));
        EXPECT_EQ(after.rgba, before.rgba);
    }

    // A later creation with every suite at hand makes an instance as usual,
    // and the live one still renders the same.
    KpxFXNode* later = bench.Node(*copy);
    ASSERT_NE(later, nullptr);
    bench.Destroy(later);
    Frame last;
    ASSERT_TRUE(bench.Render(live, kLiveW, kLiveH, last, c.time));
    EXPECT_EQ(last.rgba, before.rgba);
}

// Every plug-in that renders on a node, set so that its render goes through
// what the suites and its programs give.
const LiveCase kLiveCases[] = {
    LiveCase{"KpxMatteWrap.kpx", {{"Size", "3"}, {"Gain", "0.5"}}},
    LiveCase{"KpxCheckerboard.kpx", {{"pattern", "LED Wall Grid"}, {"rows", "3"}}},
    LiveCase{"KpxVideowall.kpx", {{"size", "2"}, {"color", "0,0,1,1"}}, 4},
    LiveCase{"KpxStereoGenerator.kpx", {{"stereo_pattern", "Line interleave"}}},
    LiveCase{"KpxDeinterlacer.kpx", {{"mode", "0"}, {"fDom", "1"}}, 1, 3, false, 1},
    LiveCase{"KpxColorSpace.kpx", {{"gmut_in", "Rec.709"}, {"gmut_out", "Rec.2020"}}},
    LiveCase{"KpxGamutCompressor.kpx", {{"inverseOnOff", "on"}}},
    LiveCase{"KpxEquirectangular.kpx", {{"Yaw", "90"}, {"SampleS", "2"}}},
    LiveCase{"KpxView360.kpx", {{"Yaw", "90"}, {"FOV", "60"}}},
    LiveCase{"KpxEquiOrigin.kpx", {{"XOri", "0.5"}}},
    LiveCase{"KpxBrevanta.kpx",
             {{"switch2", "true"}, {"posX", "10"}, {"posY", "5"}, {"dimW", "20"}, {"dimH", "20"},
              {"colour", "0.25,0.5,0.75,1"}},
             0},
    LiveCase{"KpxGrainEmulator.kpx", {{"strength_param", "24"}}},
    LiveCase{"KpxDiffusion.kpx", {{"strength_param", "0.8"}, {"glow_spread", "5"}}},
    LiveCase{"KpxHighlightBloom.kpx", {{"highlight_threshold", "0.3"}}},
    LiveCase{"KpxDenoizer.kpx", {{"m_2pass_param", "true"}}},
    LiveCase{"KpxRetimer.kpx", {{"MODE", "Rolling Mix"}, {"FPS", "48"}, {"TRL", "1"}}, 1, 4, false, 3},
    LiveCase{"KpxRetimer.kpx", {{"MODE", "Motion Estimated"}, {"FPS", "48"}}, 1, 4, false, 3},
    LiveCase{"KpxPlaneToWall.kpx", {{"WallLnk", "true"}, {"CamY", "1.5"}, {"ImgY", "1.5"}, {"ImgZ", "-10"}},
             1, 1, true},
    LiveCase{"KpxCylindricalToWall.kpx", {{"WallLnk", "true"}, {"CamY", "1.5"}}, 1, 1, true},
    LiveCase{"KpxEquiToWall.kpx", {{"WallLnk", "true"}, {"CamY", "1.5"}}, 1, 1, true},
    LiveCase{"KpxStageMatte.kpx", {}, 0, 1, true},
};

std::string live_case_name(const testing::TestParamInfo<LiveCase>& i) {
    std::string name = i.param.file;
    return name.substr(0, name.find('.')) + "_" + std::to_string(i.index);
}

INSTANTIATE_TEST_SUITE_P(Plugins, FailedCreation, testing::ValuesIn(kLiveCases), live_case_name);

// A value a host hands a slider far past its range never makes a frame of
// no numbers or of wild ones: every plug-in, in each of its modes, every
// slider, values far past both ends.  A control that takes keys gets them
// from a curve (which also reaches infinity where its keys are the largest
// numbers apart, and no number where such a curve is extended back to its
// first key); one that takes none holds the value as the host's record of
// it.  What comes out is what the plug-in makes of its limits.
class ExtremeValues : public testing::TestWithParam<LiveCase> {};

enum class Extreme { kValue, kPlusInfinity, kMinusInfinity, kNotANumber };
struct ExtremeCase {
    Extreme kind;
    double value;
    const char* name;
};
const ExtremeCase kExtremes[] = {
    {Extreme::kValue, 1e9, "1e9"},         {Extreme::kValue, -1e9, "-1e9"},
    {Extreme::kValue, 1e6, "1e6"},         {Extreme::kValue, -1e6, "-1e6"},
    {Extreme::kValue, 1e300, "1e300"},     {Extreme::kValue, -1e300, "-1e300"},
    {Extreme::kPlusInfinity, 0, "+inf"},   {Extreme::kMinusInfinity, 0, "-inf"},
    {Extreme::kNotANumber, 0, "NaN"},
};

// Gives control `id` of `node` the extreme at time `time`.
void give_extreme(KpxFXNode* node, int id, const ExtremeCase& e, double time) {
    const KpxControl* control = node->Control(id);
    param_str* param = node->get_param(control->key.c_str());
    Animatable* animation = param && param->animated && param->owner ? param->owner->animatable : nullptr;
    if (!animation) {
        double value = e.value;
        if (e.kind == Extreme::kPlusInfinity) value = HUGE_VAL;
        if (e.kind == Extreme::kMinusInfinity) value = -HUGE_VAL;
        if (e.kind == Extreme::kNotANumber) value = NAN;
        node->Data()->controls[size_t(id)].value = value;
        return;
    }
    const double most = std::numeric_limits<double>::max();
    switch (e.kind) {
    case Extreme::kValue:
        animation->set_key(0, time - 100, e.value);
        animation->set_key(0, time + 100, e.value);
        break;
    case Extreme::kPlusInfinity:
    case Extreme::kMinusInfinity: {
        const double sign = e.kind == Extreme::kPlusInfinity ? 1 : -1;
        animation->set_key(0, time - 1, -sign * most);
        animation->set_key(0, time + 1, sign * most);
        break;
    }
    case Extreme::kNotANumber:
        animation->set_key(0, time, -most);
        animation->set_key(0, time + 2, most);
        animation->GetChannel(0)->Curve_Mode(1, 32);
        break;
    }
}

TEST_P(ExtremeValues, EverySliderFarPastItsEndsGivesAFiniteFrame) {
    const LiveCase& c = GetParam();
    WallStage stage(c.stage);
    Bench bench;
    std::vector<int> sliders;
    {
        KpxFXNode* node = live_node(bench, plugin(c.file), c);
        ASSERT_NE(node, nullptr);
        for (int id = 0; id < node->ControlCount(); ++id)
            if (node->Control(id)->kind == KPX_CONTROL_SLIDER) sliders.push_back(id);
        bench.Destroy(node);
    }
    for (int id : sliders)
        for (const ExtremeCase& e : kExtremes) {
            KpxFXNode* node = live_node(bench, plugin(c.file), c);
            ASSERT_NE(node, nullptr);
            const std::string key = node->Control(id)->key;
            SCOPED_TRACE(key + " at " + e.name);
            give_extreme(node, id, e, c.time);
            Frame frame;
            // The plug-in renders (twice: the retimer settles its sampler
            // settings in its first render) ...
            ASSERT_TRUE(first_picture(bench, node, c, frame));
            // ... with the control holding the extreme the case is about.
            const double held = node->Control(id)->value;
            if (e.kind == Extreme::kNotANumber) {
                ASSERT_TRUE(std::isnan(held)) << held;
            } else {
                ASSERT_TRUE(std::isinf(held) || std::fabs(held) >= 1e6) << held;
            }
            int bad = 0;
            float example = 0;
            for (float v : frame.rgba)
                if (!std::isfinite(v) || std::fabs(v) > 1000.0f) {
                    if (bad++ == 0) example = v;
                }
            EXPECT_EQ(bad, 0) << "of " << frame.rgba.size() << " values, for example " << example;
            bench.Destroy(node);
        }
}

// The cases of plug-ins with sliders.
std::vector<LiveCase> with_sliders(const LiveCase* begin, const LiveCase* end) {
    std::vector<LiveCase> cases;
    for (const LiveCase* c = begin; c != end; ++c) {
        const std::string file = c->file;
        if (file != "KpxStereoGenerator.kpx" && file != "KpxColorSpace.kpx" && file != "KpxGamutCompressor.kpx")
            cases.push_back(*c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Plugins, ExtremeValues,
                         testing::ValuesIn(with_sliders(std::begin(kLiveCases), std::end(kLiveCases))),
                         live_case_name);

// The modes the cases above leave out, where other sliders count.
const LiveCase kOtherModes[] = {
    LiveCase{"KpxCheckerboard.kpx", {{"pattern", "Checkerboard"}}},
    LiveCase{"KpxDeinterlacer.kpx", {{"mode", "24 to 25"}}, 1, 3, false, 1},
    LiveCase{"KpxEquirectangular.kpx", {{"vrMode", "180 degrees"}, {"LinkS", "off"}}},
    LiveCase{"KpxView360.kpx", {{"LnkCam", "true"}, {"LnkPos", "true"}}, 1, 1, true},
    LiveCase{"KpxGrainEmulator.kpx", {{"mode_param", "Add"}, {"grain_cnl_sz", "true"}, {"glow_spread", "4"}}},
    LiveCase{"KpxHighlightBloom.kpx", {{"debug_param", "Add"}}},
    LiveCase{"KpxHighlightBloom.kpx", {{"debug_param", "Show Mask"}}},
    LiveCase{"KpxRetimer.kpx", {{"MODE", "Nearest Frame"}, {"FPS", "48"}}, 1, 4, false, 3},
    LiveCase{"KpxPlaneToWall.kpx",
             {{"WallLnk", "true"}, {"CamY", "1.5"}, {"ImgY", "1.5"}, {"ImgZ", "-10"}, {"ShowBg", "true"},
              {"2dBgFit", "false"}},
             1, 1, true},
    LiveCase{"KpxCylindricalToWall.kpx",
             {{"WallLnk", "true"}, {"CamY", "1.5"}, {"PrjType", "Cylindrical Fixed "}, {"CylLock", "false"}},
             1, 1, true},
    LiveCase{"KpxStageMatte.kpx", {{"Blend", "true"}, {"Invert", "true"}}, 0, 1, true},
};

INSTANTIATE_TEST_SUITE_P(OtherModes, ExtremeValues, testing::ValuesIn(kOtherModes), live_case_name);

// A program of the host's cache lives while any library uses it, also when
// two copies of one plug-in are loaded: the last instance of one copy leaves
// it to the other, which renders the same; the last user releases it.
struct SharedCase {
    LiveCase live;
    const char* key;  // the program's key in the cache
};

std::ostream& operator<<(std::ostream& out, const SharedCase& c) { return out << c.live.file; }

class SharedProgram : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedProgram, LivesWhileAnotherCopyUsesIt) {
    const SharedCase& c = GetParam();
    auto first = fresh_copy(c.live.file), second = fresh_copy(c.live.file);  // outlive the bench's nodes
    ASSERT_TRUE(first && second);
    ASSERT_EQ(krgfxw::shader_cache::peek(c.key), nullptr) << "no instance of an earlier test is left";
    Bench bench;
    KpxFXNode* a = live_node(bench, *first, c.live);
    KpxFXNode* b = live_node(bench, *second, c.live);
    ASSERT_TRUE(a && b);
    Frame of_a, before;
    ASSERT_TRUE(first_picture(bench, a, c.live, of_a));
    ASSERT_TRUE(first_picture(bench, b, c.live, before));
    EXPECT_EQ(before.rgba, of_a.rgba) << "two copies, one picture";
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::peek(c.key);
    ASSERT_NE(program, nullptr);

    // The first copy's last instance goes: the second still uses the program.
    bench.Destroy(a);
    EXPECT_EQ(krgfxw::shader_cache::peek(c.key), program);
    Frame after;
    ASSERT_TRUE(bench.Render(b, kLiveW, kLiveH, after, c.live.time));
    EXPECT_EQ(after.rgba, before.rgba);

    // The first copy takes it up again; now the second copy's last instance
    // goes, and the first renders on.
    KpxFXNode* again = live_node(bench, *first, c.live);
    ASSERT_NE(again, nullptr);
    Frame of_again;
    ASSERT_TRUE(first_picture(bench, again, c.live, of_again));
    bench.Destroy(b);
    EXPECT_EQ(krgfxw::shader_cache::peek(c.key), program);
    ASSERT_TRUE(bench.Render(again, kLiveW, kLiveH, after, c.live.time));
    EXPECT_EQ(after.rgba, of_again.rgba);
    EXPECT_EQ(after.rgba, before.rgba);

    // The last user releases it.
    bench.Destroy(again);
    EXPECT_EQ(krgfxw::shader_cache::peek(c.key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, SharedProgram,
    testing::Values(SharedCase{{"KpxMatteWrap.kpx", {{"Size", "3"}, {"Gain", "0.5"}}}, "MatteWrap"},
                    SharedCase{{"KpxGamutCompressor.kpx", {{"inverseOnOff", "on"}}}, "gamut_compressor"},
                    SharedCase{{"KpxEquirectangular.kpx", {{"Yaw", "90"}}}, "trans_2d_to_equi"},
                    SharedCase{{"KpxEquiOrigin.kpx", {{"XOri", "0.5"}}}, "equi_origin_360"},
                    SharedCase{{"KpxRetimer.kpx", {{"MODE", "Rolling Mix"}, {"FPS", "48"}}, 1, 4, false, 3},
                               "blend_source"}),
    [](const testing::TestParamInfo<SharedCase>& i) {
        std::string name = i.param.live.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace
