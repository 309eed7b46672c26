// The retimer through the real host: record and controls, the time mapping,
// the three render modes on clips whose pixels say which frame they are, the
// program's release rule, and kpxhost rendering it from the command line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "family_members.h"
#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/node_data.h"
#include "kpxhost.h"
#include "kpx_test_support.h"
#include "node_bench.h"

namespace {

// ---------------------------------------------------------------------------
// Support
// ---------------------------------------------------------------------------

const kpxhost::Plugin& retimer() { return plugin("KpxRetimer.kpx"); }

using Frame = FloatFrame;

// Sends an action code with its data to the node's LumethAction, passing the node's own
// information record, and gives back whether the plugin answered it; every action in these tests
// goes through here.
bool action(KpxFXNode* node, int code, void* data) { return node->LumethAction(node->GetInformation(), code, data); }

// Owns the nodes of one test.
class Bench : public NodeBench {
public:
    // Makes a retimer instance through the bench, so the bench owns and destroys it; a failed
    // creation is only a non-fatal expectation, and the pointer is returned either way.
    KpxFXNode* Retimer() {
        KpxFXNode* node = PluginNode(retimer());
        EXPECT_NE(node, nullptr) << "the retimer's instance was not created";
        return node;
    }
    // An image node with one texture per frame (RGBA floats, rows bottom
    // first), sampled nearest.
    KpxFXNode* Clip(int width, int height, const std::vector<std::vector<float>>& frames, double rate = 24.0) {
        // Each entry of `frames` must hold width * height * 4 floats, and becomes one frame in the
        // order given; frame k of the clip is the k-th vector.
        KpxFXNode* node = KpxFXNode::NewImageNode(width, height);
        for (const std::vector<float>& rgba : frames) {
            TextureRef* texture = TextureRef::FromPixels(width, height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
            EXPECT_NE(texture, nullptr);
            // Filter 16 is set on every texture's node so that a render reading between texels
            // still gets one source texel, which lets the pixel tests compare exactly.
            texture->GetNode()->set_filter(16);
            node->AddFrame(texture);
        }
        // The rate is set after the frames are added, and the node goes into `nodes_` so the bench
        // releases it with the others.
        node->SetFrameRate(rate);
        nodes_.push_back(node);
        return node;
    }
    // A retimer fed by `source`, told of its input, with a frame range.
    KpxFXNode* Fed(KpxFXNode* source, int first = 0, int last = 100) {
        // The order matters: input, then frame range, then INPUTS_CHANGED, which is what makes the
        // retimer read the source's rate. The hold test shows a retimer that never gets
        // INPUTS_CHANGED.
        KpxFXNode* node = Retimer();
        node->SetInputNode(0, source);
        node->SetFrameRange(first, last);
        action(node, KPX_ACTION_INPUTS_CHANGED, nullptr);
        return node;
    }
    // `flag` is optional; the render tests pass one in to see what render_frame reports beside the
    // pixels.
    bool Render(KpxFXNode* node, int width, int height, Frame& frame, double time, uint8_t* flag = nullptr) {
        return render_frame(node, width, height, frame, time, flag);
    }
    // Values go in as text, so a choice such as MODE is set by its item label, for example
    // "Rolling Mix".
    void Set(KpxFXNode* node, const char* key, const std::string& value) { set_control(node, key, value.c_str()); }
    // Reads the control's current value by key; the key is not checked, so it must name a control
    // of the retimer.
    double Value(KpxFXNode* node, const char* key) { return node->Control(node->FindControl(key))->value; }
};

// A 4 x 3 picture is small enough that the tests check every pixel of it.
constexpr int kW = 4, kH = 3;

// A clip of n frames; pixel (x, y) of frame k is (code(k), x, y, 1).
std::vector<std::vector<float>> numbered_clip(int n, float (*code)(int) = [](int k) { return float(k); }) {
    // Rows are filled bottom first, y outer and x inner. Red carries code(k), so a rendered pixel
    // tells which source frame, or which mix of frames, it came from, and green and blue say where
    // it was. The default code gives red k; `square` gives k * k, which makes a mix of two frames
    // tell apart from a single frame.
    std::vector<std::vector<float>> frames;
    for (int k = 0; k < n; ++k) {
        std::vector<float> rgba;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) rgba.insert(rgba.end(), {code(k), float(x), float(y), 1.0f});
        frames.push_back(rgba);
    }
    return frames;
}

// Only the time is filled in; the action is expected to answer true and to overwrite map.time with
// the source time it maps to.
double map_time(KpxFXNode* node, double time) {
    KpxTimeMap map{time, 0, 0, 0};
    EXPECT_TRUE(action(node, KPX_ACTION_MAP_TIME, &map));
    return map.time;
}

// A retimer over a two-frame 24 fps clip, frames `first` to 20, told to put
// out 48 fps: half speed, shown as 50 %.
KpxFXNode* fed_24_out_48(Bench& bench, int first) {
    // The percentage follows from the two rates as source rate / target rate * 100, here 24 / 48 *
    // 100 = 50, which the check confirms right after FPS is set.
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 24.0), first, 20);
    bench.Set(node, "FPS", "48");
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 50.0);
    return node;
}

// ---------------------------------------------------------------------------
// Record and controls
// ---------------------------------------------------------------------------

TEST(RetimerRecord, FieldsAreThoseOfTheContract) {
    // The record is read from the plugin's information block without making an instance.
    const KpxInformation* info = retimer().Info();
    expect_record(info, {.category = "Effects",
                         .name = "Re-Timer",
                         .description = "Re-time media for speed-up or slowmotion",
                         .plugin_id = "EC067F00-F272-43AB-B196-3117A2092CF6",
                         .flags = 32,
                         .input_names = "Source"});
    // Only the presence of a rights notice is required, not its text.
    EXPECT_NE(info->rights_notice, nullptr);
}

// In the order the controls are made.
const ControlWant kControls[] = {
    {KPX_CONTROL_LABEL, "", "Source", 0, 0, 0, 0, false, 0, 0, 1},
    {KPX_CONTROL_LABEL, "", "Framerate", 0, 0, 0, 0, false, 1, 0, 0.5f},
    {KPX_CONTROL_LABEL, "", "0", 0, 0, 0, 0, false, 1, 0.5f, 0.5f},
    {KPX_CONTROL_LABEL, "", "Target", 0, 0, 0, 0, false, 0, 1.25f, 1},
    {KPX_CONTROL_LABEL, "", "Frame", 0, 0, 0, 0, false, 3, 1.25f, 0.5f},
    {KPX_CONTROL_LABEL, "", "0", 0, 0, 0, 0, false, 3, 1.75f, 0.5f},
    {KPX_CONTROL_LABEL, "", "", 0, 0, 0, 0, false, 1, 5, 1},
    {KPX_CONTROL_LABEL, "", "Mode", 0, 0, 0, 0, false, 0, 2.5f, 1},
    {KPX_CONTROL_CHOICE, "MODE", "%s", 0, 0, 0, 0, false, 1, 2.5f, 1},
    {KPX_CONTROL_SLIDER, "FPS", "Framerate", 24, -10000, 10000, 0.01, false, 1, 1.25f, 1},
    {KPX_CONTROL_SLIDER, "PRC", "Percentage", 100, -10000, 10000, 0.01, false, 2, 1.25f, 1},
    {KPX_CONTROL_SLIDER, "TRL", "Trails", 0, 0, 10, 1, true, 1, 3.5f, 1},
    {KPX_CONTROL_SLIDER, "FRM", "Frame", 0, -1000, 100000, 0.01, true, 3, 0, 1},
    {KPX_CONTROL_SLIDER, "LVL", "Levels", 5, 1, 16, 1, false, 8, 0, 1},
    {KPX_CONTROL_SLIDER, "WRP", "Warpers", 3, 1, 100, 1, false, 8, 1, 1},
    {KPX_CONTROL_SLIDER, "SLV", "Solvers", 128, 1, 200, 1, false, 8, 2, 1},
    {KPX_CONTROL_SLIDER, "ALP", "Smoothness", 25, 1, 100, 0.01, false, 8, 3, 1},
};

void expect_controls(KpxFXNode* node, int settings_page) {
    // The node must make exactly as many controls as the table lists. Ids 13 and up (LVL, WRP,
    // SLV, ALP, the estimator's controls) go on `settings_page`, and all the others stay on page
    // 0.
    ASSERT_EQ(node->ControlCount(), int(std::size(kControls)));
    for (int id = 0; id < node->ControlCount(); ++id) {
        SCOPED_TRACE("control " + std::to_string(id) + " \"" + kControls[id].label + "\"");
        expect_control(node->Control(id), kControls[id]);
        EXPECT_EQ(node->Control(id)->page, id >= 13 ? settings_page : 0);
    }
    // MODE has three items in this order, and the first one, Nearest Frame, is selected from the
    // start.
    const KpxControl* mode = node->Control(node->FindControl("MODE"));
    ASSERT_EQ(mode->items.size(), 3u);
    EXPECT_EQ(mode->items[0].label, "Nearest Frame");
    EXPECT_EQ(mode->items[1].label, "Rolling Mix");
    EXPECT_EQ(mode->items[2].label, "Motion Estimated");
    EXPECT_EQ(mode->selected, 0);
    // Controls 2 and 5 are the two value labels that the retimer rewrites later: the source rate
    // ("24.00 fps") and the target frame ("12"). The plain heading label 0 has style 0.
    EXPECT_EQ(node->Control(2)->label_style, 2);
    EXPECT_EQ(node->Control(5)->label_style, 2);
    EXPECT_EQ(node->Control(0)->label_style, 0);
}

TEST(RetimerControls, MadeInOrderWithTheirTextsAndPlaces) {
    Bench bench;
    KpxFXNode* node = bench.Retimer();
    expect_controls(node, 0);
    // Without host switch 8 there is one page, titled Timing.
    ASSERT_EQ(node->Data()->page_titles.size(), 1u);
    EXPECT_EQ(node->Data()->page_titles[0], "Timing");
}

TEST(RetimerControls, HostSwitch8PutsTheEstimatorOnASettingsPage) {
    Bench bench;
    // The switch is on only while the instance is made and is turned off at once, so no later test
    // sees it. Since the controls still sit on page 1 afterwards, the page is chosen at creation.
    sconfig_set_bool(8, true);
    KpxFXNode* node = bench.Retimer();
    sconfig_set_bool(8, false);
    expect_controls(node, 1);
    ASSERT_EQ(node->Data()->page_titles.size(), 2u);
    EXPECT_EQ(node->Data()->page_titles[1], "Settings");
}

TEST(RetimerControls, ModeDecidesWhatIsShownAndEnabled) {
    Bench bench;
    KpxFXNode* node = bench.Retimer();
    struct Case {
        const char* mode;
        bool trails_shown, estimator_enabled;
    } cases[] = {{"Rolling Mix", true, false}, {"Motion Estimated", false, true}, {"Nearest Frame", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The same node goes through all three modes in turn, so each case also checks that
        // switching away undoes the previous mode's settings.
        bench.Set(node, "MODE", c.mode);
        EXPECT_EQ(node->Control(node->FindControl("TRL"))->shown, c.trails_shown);
        for (const char* key : {"LVL", "WRP", "SLV", "ALP"})
            EXPECT_EQ(node->Control(node->FindControl(key))->enabled, c.estimator_enabled) << key;
        EXPECT_TRUE(node->Control(node->FindControl("FPS"))->shown);
        EXPECT_TRUE(node->Control(node->FindControl("PRC"))->enabled);
        // Bytes 0 and 3 of the capabilities are 1 in every mode, and byte 1 is 1 only in Motion
        // Estimated; byte 2 is left unchecked.
        uint8_t caps[4] = {0, 0, 0, 0};
        EXPECT_TRUE(action(node, KPX_ACTION_QUERY_CAPS, caps));
        EXPECT_EQ(caps[0], 1);
        EXPECT_EQ(caps[1], std::strcmp(c.mode, "Motion Estimated") == 0 ? 1 : 0);
        EXPECT_EQ(caps[3], 1);
    }
}

// A suite lookup that hides one suite of the host.
const char* g_hidden_suite = nullptr;
// Gives null for the one suite named in g_hidden_suite and forwards every other name, including a
// null name, to kpx_get_suite. The name is a global because the plugin calls this as a bare
// function pointer with no user data.
void* hiding_get_suite(const char* name) {
    if (g_hidden_suite && name && std::strcmp(name, g_hidden_suite) == 0) return nullptr;
    return kpx_get_suite(name);
}

TEST(RetimerSuites, MissingSuiteWarnsAndTheInstanceAnswersWithoutCrashing) {
    // A fresh bench for each hidden suite, so no instance or clip carries over between cases.
    for (const char* hidden : {"Ctrl", "GFX", "NodeV2"}) {
        SCOPED_TRACE(hidden);
        Bench bench;
        std::vector<std::string> lines;
        void* previous_user = nullptr;
        // The captureless lambda converts to a plain sink function and collects each message into
        // `lines` through the user pointer; the previous sink and its user pointer are kept so
        // they can be put back.
        kr_msg_sink previous = kr_set_message_sink(
            [](int, const char* text, void* user) {
                static_cast<std::vector<std::string>*>(user)->push_back(text ? text : "");
            },
            &lines, &previous_user);
        g_hidden_suite = hidden;
        // The node is built by hand, not through the bench, so that get_suite can be swapped
        // before Create resolves the suites.
        KpxFXNode* node = KpxFXNode::NewPluginNode(retimer().Info(), retimer().Entry());
        node->GetInformation()->get_suite = hiding_get_suite;
        const bool created = node->Create();
        // Only Create runs with the suite hidden. The host's sink is put back before any
        // expectation can fail, so a failure here cannot leave the collecting sink in place.
        g_hidden_suite = nullptr;
        kr_set_message_sink(previous, previous_user);
        EXPECT_TRUE(created);
        bool warned = false;
        for (const std::string& line : lines)
            warned = warned || line.find("Re-Timer, suites not properly resolved...") != std::string::npos;
        EXPECT_TRUE(warned);
        // After a half-resolved creation, inputs, TICK and MAP_TIME must still answer true. A
        // render gives a target only when NodeV2 alone is hidden.
        node->SetInputNode(0, bench.Clip(kW, kH, numbered_clip(2)));
        action(node, KPX_ACTION_INPUTS_CHANGED, nullptr);
        double t = 3;
        EXPECT_TRUE(action(node, KPX_ACTION_TICK, &t));
        KpxTimeMap map{2, 0, 0, 0};
        EXPECT_TRUE(action(node, KPX_ACTION_MAP_TIME, &map));
        RBTextureRef* target = node->Render(0, kW, kH);
        if (std::strcmp(hidden, "NodeV2") == 0) {
            EXPECT_NE(target, nullptr);  // the source rate counts as 24; rendering needs no NodeV2
        } else {
            EXPECT_EQ(target, nullptr);
        }
        // The target is released only when a render returned one.
        if (target) target->Release();
        // This node was never handed to the bench, so the test destroys and deletes it itself.
        node->Destroy();
        delete node;
    }
}

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

TEST(RetimerTiming, SourceRateIsShownAndTargetRateSetsPercentage) {
    Bench bench;
    // Traced: at 48 fps out of 24 the speed is 0.5, so time 12, ten frames past first = 2, maps to
    // 2 + 10 * 0.5 = 7. Then PRC 200 gives FPS 24 * 100 / 200 = 12, and time 12 maps to 2 + 10 * 2
    // = 22.
    KpxFXNode* node = fed_24_out_48(bench, 2);
    EXPECT_EQ(node->Control(2)->label, "24.00 fps");
    // Output frame first + 10 is source frame first + 5.
    EXPECT_DOUBLE_EQ(map_time(node, 12), 7.0);
    bench.Set(node, "PRC", "200");
    EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), 12.0);
    EXPECT_DOUBLE_EQ(map_time(node, 12), 22.0);
}

TEST(RetimerTiming, MappingByTargetRate) {
    Bench bench;
    // Forward speeds map as first + (time - first) * 24 / fps; for example FPS 12 at time 7 gives
    // 2 + 5 * 2 = 12. Negative speeds run from the last frame back, as first + (last - time) *
    // |speed|: FPS -48 at time 16 gives 2 + 4 * 0.5 = 4. Both are clamped at 0.
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 24.0), 2, 20);
    struct Case {
        const char* fps;
        double time, source;
    } cases[] = {
        {"24", 7, 7},     {"12", 7, 12},    {"48", 3, 2.5},  {"96", 2, 2},
        {"-24", 20, 2},   {"-24", 10, 12},  {"-24", 30, 0},  // negative speed: last -> first, clamped at 0
        {"-48", 16, 4},   {"24", -5, 0},                      // times before the start become 0
    };
    for (const Case& c : cases) {
        bench.Set(node, "FPS", c.fps);
        EXPECT_DOUBLE_EQ(map_time(node, c.time), c.source) << "FPS " << c.fps << " time " << c.time;
        // SOURCE_FRAMES fills in two times: the mapping at `time` and the mapping at `time + 1`.
        KpxSourceFrames frames{c.time, 0, 0, nullptr};
        EXPECT_TRUE(action(node, KPX_ACTION_SOURCE_FRAMES, &frames));
        ASSERT_EQ(frames.count, 2);
        ASSERT_NE(frames.times, nullptr);
        EXPECT_DOUBLE_EQ(frames.times[0], c.source);
        EXPECT_DOUBLE_EQ(frames.times[1], map_time(node, c.time + 1));
    }
}

TEST(RetimerTiming, ZeroTargetRateKeepsTheMappingFinite) {
    Bench bench;
    // Traced with first 0: after FPS 0 the percentage keeps its last usable 50, so time 10 still
    // maps to 10 * 0.5 = 5. PRC 0 then drives FPS to the slider's top, 10000, and every time maps
    // to 0. A reset still leaves PRC finite.
    KpxFXNode* node = fed_24_out_48(bench, 0);
    bench.Set(node, "FPS", "0");
    // The percentage of the last usable rate stays, and gives the speed.
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 50.0);
    EXPECT_DOUBLE_EQ(map_time(node, 10), 5.0);
    // A percentage of 0 then holds the first frame.
    bench.Set(node, "PRC", "0");
    EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), 10000.0);
    EXPECT_DOUBLE_EQ(map_time(node, 10), 0.0);
    action(node, KPX_ACTION_RESET, nullptr);
    EXPECT_TRUE(std::isfinite(bench.Value(node, "PRC")));
}

// Declared here because the hold test uses it before the curve helpers below define it.
Animatable* frame_animation(KpxFXNode* node);

// A percentage of 0 holds the clip on its first frame, however its speed was
// set before (a rate or a percentage, forwards or backwards), whichever of
// the percentage and the frame value is turned to 0, and whatever time was
// shown last: the three speed controls agree on the hold (0 %, the hold rate,
// frame 0), every output time maps to frame 0 and every mode renders it, a
// reset keeps the hold, and the starting value brings the speed back.
// Starting points: the named ones, then seeded random rates and percentages.
TEST(RetimerHold, ZeroPercentHoldsTheFirstFrameFromEveryStartingSpeed) {
    // A fixed seed keeps the random starts the same on every run, and the seed is printed in each
    // trace so a failing case can be found again.
    const unsigned seed = 5401;
    std::mt19937 rng(seed);
    struct Start {
        std::string key, value;
    };
    // Named starts cover both controls, forward and backward speeds, and speeds below and above
    // 100 %.
    std::vector<Start> starts = {{"PRC", "100"}, {"PRC", "50"}, {"PRC", "-50"}, {"FPS", "48"}, {"FPS", "-24"},
                                 {"PRC", "250"}};
    std::uniform_real_distribution<double> percentage(-400, 400), rate(4, 240);
    std::uniform_int_distribution<int> shown(1, 60), when(0, 90), sign(0, 1);
    // Even steps add a percentage in [-400, 400]; odd steps add a rate of 4 to 240 fps with a
    // random sign. Both are printed with two decimals because controls take text.
    for (int i = 0; i < family_members(8); ++i) {
        char text[32];
        if (i % 2 == 0) {
            std::snprintf(text, sizeof text, "%.2f", percentage(rng));
            starts.push_back({"PRC", text});
        } else {
            std::snprintf(text, sizeof text, "%.2f", (sign(rng) ? 1 : -1) * rate(rng));
            starts.push_back({"FPS", text});
        }
    }
    // Every start is tried twice: once with the percentage set to 0 and once with the frame value
    // set to 0.
    for (const Start& start : starts)
        for (const char* zeroed : {"PRC", "FRM"}) {
            // The tick before the zeroing shows a random time from 1 to 60, so a frame value of 0
            // is read against a different shown time in each case.
            const int tick_time = shown(rng);
            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + start.key + " " + start.value + ", shown at " +
                         std::to_string(tick_time) + ", " + zeroed + " set to 0");
            Bench bench;
            // A 120-frame clip over output frames 0 to 100, so no mapping at the times checked
            // below runs past the clip.
            KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(120), 24.0), 0, 100);
            bench.Set(node, start.key.c_str(), start.value);
            // The mapping before the hold, kept so that leaving the hold can be checked to bring
            // back exactly the old speed.
            const double before[] = {map_time(node, 7), map_time(node, 40), map_time(node, 90)};
            double t = tick_time;
            ASSERT_TRUE(action(node, KPX_ACTION_TICK, &t));
            bench.Set(node, zeroed, "0");

            // Every call draws new random times from `rng`, so the check after the reset probes
            // other times than the one after the set. It leaves the mode on Nearest Frame so each
            // call starts in the same state.
            auto expect_held = [&](const char* after) {
                SCOPED_TRACE(after);
                EXPECT_EQ(bench.Value(node, "PRC"), 0.0);
                EXPECT_EQ(bench.Value(node, "FPS"), 10000.0);  // the hold rate, as high as the slider goes
                EXPECT_EQ(bench.Value(node, "FRM"), 0.0);
                bool active = false;
                EXPECT_TRUE(action(node, KPX_ACTION_QUERY_ACTIVE, &active));
                EXPECT_TRUE(active);
                for (double time : {0.0, 1.0, 13.0, 55.5, 100.0, double(when(rng))}) {
                    EXPECT_EQ(map_time(node, time), 0.0) << "time " << time;
                    KpxSourceFrames frames{time, 0, 0, nullptr};
                    ASSERT_TRUE(action(node, KPX_ACTION_SOURCE_FRAMES, &frames));
                    EXPECT_EQ(frames.times[0], 0.0) << "time " << time;
                    EXPECT_EQ(frames.times[1], 0.0) << "time " << time;
                }
                for (const char* mode : {"Nearest Frame", "Rolling Mix", "Motion Estimated"}) {
                    bench.Set(node, "MODE", mode);
                    const double time = when(rng);
                    Frame frame;
                    // In every mode the red of a pixel must be 0, the code of source frame 0, at a
                    // random time; a tick after it must keep the frame value at 0.
                    ASSERT_TRUE(bench.Render(node, kW, kH, frame, time)) << mode;
                    EXPECT_EQ(frame.at(1, 1)[0], 0.0f) << mode << " at " << time;
                    double tick = when(rng);
                    ASSERT_TRUE(action(node, KPX_ACTION_TICK, &tick));
                    EXPECT_EQ(bench.Value(node, "FRM"), 0.0) << "tick at " << tick;
                }
                bench.Set(node, "MODE", "Nearest Frame");
            };
            expect_held("set");
            // RESET answers false here, as it does in the reset test, and the hold has to survive
            // it.
            ASSERT_FALSE(action(node, KPX_ACTION_RESET, nullptr));
            expect_held("reset");
            // The starting value takes the clip out of the hold, at its old speed.
            bench.Set(node, start.key.c_str(), start.value);
            EXPECT_DOUBLE_EQ(map_time(node, 7), before[0]);
            EXPECT_DOUBLE_EQ(map_time(node, 40), before[1]);
            EXPECT_DOUBLE_EQ(map_time(node, 90), before[2]);
        }

    // A rate set before the host has told the node of its source is still a
    // rate, matched through the source's rate, not a percentage of 0.
    {
        Bench bench;
        KpxFXNode* node = bench.Retimer();
        // The input and range are set but INPUTS_CHANGED is never sent. FPS 48 must still give 24
        // / 48 = 50 %, and time 10 must map to 5.
        node->SetInputNode(0, bench.Clip(kW, kH, numbered_clip(30), 24.0));
        node->SetFrameRange(0, 100);
        bench.Set(node, "FPS", "48");
        EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 50.0);
        EXPECT_DOUBLE_EQ(map_time(node, 10), 5.0);
    }

    // A Frame curve that stays on 0 holds too, and the ticks show the hold.
    Bench bench;
    // An eight-frame clip with keys at times 0 and 48, both on frame 0, is a flat curve. Time 70
    // lies past the last key and must hold frame 0 too.
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(8), 24.0), 0, 100);
    Animatable* animation = frame_animation(node);
    ASSERT_NE(animation, nullptr);
    animation->set_key(0, 0, 0);
    animation->set_key(0, 48, 0);
    for (double time : {5.0, 30.0, 70.0}) {
        SCOPED_TRACE("keyed, time " + std::to_string(time));
        Frame frame;
        ASSERT_TRUE(bench.Render(node, kW, kH, frame, time));
        EXPECT_EQ(frame.at(1, 1)[0], 0.0f);
        double t = time;
        // The tick after each render has to show the hold in the speed controls: PRC 0 and FPS at
        // the slider's top.
        ASSERT_TRUE(action(node, KPX_ACTION_TICK, &t));
        EXPECT_EQ(bench.Value(node, "PRC"), 0.0);
        EXPECT_EQ(bench.Value(node, "FPS"), 10000.0);
        EXPECT_EQ(map_time(node, time), 0.0);
    }
}

TEST(RetimerTiming, UnknownSourceRateCountsAs24) {
    Bench bench;
    // Without a source, LOADED shows 24.00 fps. FPS 12 is then speed 24 / 12 = 2, so time 3 maps
    // to 6.
    KpxFXNode* node = bench.Retimer();  // no input
    action(node, KPX_ACTION_LOADED, nullptr);
    EXPECT_EQ(node->Control(2)->label, "24.00 fps");
    bench.Set(node, "FPS", "12");
    EXPECT_DOUBLE_EQ(map_time(node, 3), 6.0);
}

TEST(RetimerTiming, ResetMatchesPercentageToTargetRateAndClearsTrails) {
    Bench bench;
    // A 25 fps clip: FPS 50 is 25 / 50 = 50 %, and trails are set to 3 so that the reset can be
    // seen to clear them.
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 25.0));
    bench.Set(node, "FPS", "50");
    bench.Set(node, "TRL", "3");
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 50.0);
    // The source now runs at 100 fps: 50 fps out is 200 %.
    node->GetInput(0)->SetFrameRate(100.0);
    EXPECT_FALSE(action(node, KPX_ACTION_RESET, nullptr));
    EXPECT_EQ(node->Control(2)->label, "100.00 fps");
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 200.0);
    EXPECT_DOUBLE_EQ(bench.Value(node, "TRL"), 0.0);
}

TEST(RetimerTiming, ActiveUnlessRateEqualsSourceAndNoTrails) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 24.0));
    struct Case {
        const char* fps;
        const char* trails;
        const char* mode;
        bool active;
    } cases[] = {{"24", "0", "Nearest Frame", false}, {"24", "0", "Motion Estimated", false},
                 {"24", "1", "Rolling Mix", true},    {"25", "0", "Nearest Frame", true}};
    for (const Case& c : cases) {
        bench.Set(node, "FPS", c.fps);
        bench.Set(node, "TRL", c.trails);
        bench.Set(node, "MODE", c.mode);
        // The flag starts as the opposite of the expected answer, so the action has to write it
        // for the check to pass.
        bool active = !c.active;
        EXPECT_TRUE(action(node, KPX_ACTION_QUERY_ACTIVE, &active));
        EXPECT_EQ(active, c.active) << c.fps << " " << c.trails << " " << c.mode;
    }
}

TEST(RetimerTiming, TickShowsTheTargetFrameAndSetsFrameValue) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 24.0), 0, 100);
    bench.Set(node, "FPS", "48");
    // At FPS 48 the tick at time 12 shows output frame 12 in label 5 and sets FRM to 12 * 0.5 = 6.
    double t = 12;
    EXPECT_TRUE(action(node, KPX_ACTION_TICK, &t));
    EXPECT_EQ(node->Control(5)->label, "12");
    EXPECT_DOUBLE_EQ(bench.Value(node, "FRM"), 6.0);
    // A frame value now sets the speed: 9 at time 12 is 75 %.
    bench.Set(node, "FRM", "9");
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 75.0);
    EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), 32.0);
}

// ---------------------------------------------------------------------------
// The keyed Frame curve, its bake and the widget settings
// ---------------------------------------------------------------------------

Animatable* frame_animation(KpxFXNode* node) {
    // Null unless FRM has a parameter that is animated and has an owner; the curve is the owner's
    // animatable.
    param_str* param = node->get_param("FRM");
    return param && param->animated && param->owner ? param->owner->animatable : nullptr;
}

// A retimer over an eight-frame 24 fps clip, frames 0 to 100, its Frame curve
// keyed from source frame 0 at time 0 to 24 at time 48 (half speed); gives
// the curve, or null when the node has none.
Animatable* keyed_half_speed(Bench& bench, KpxFXNode*& node) {
    // The keys are (time 0, frame 0) and (time 48, frame 24), a slope of 0.5. The caller gets the
    // node through `node` and has to check the returned curve before using it.
    node = bench.Fed(bench.Clip(kW, kH, numbered_clip(8), 24.0), 0, 100);
    Animatable* animation = frame_animation(node);
    if (animation) {
        animation->set_key(0, 0, 0);
        animation->set_key(0, 48, 24);
    }
    return animation;
}

std::vector<KeyTriple> frame_keys(KpxFXNode* node) {
    Animatable* animation = frame_animation(node);
    // A node without a curve gives an empty key list, so the bake tests can compare sizes either
    // way.
    return animation ? animation->GetChannel(0)->Keys() : std::vector<KeyTriple>{};
}

TEST(RetimerCurve, KeyedFrameDrivesMappingSourceFramesAndRender) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(8), 24.0), 0, 100);
    Animatable* animation = frame_animation(node);
    ASSERT_NE(animation, nullptr);
    // Key mode 2 goes with an empty curve, when the speed controls map; the first key set changes
    // the mode.
    EXPECT_EQ(animation->get_key_mode(), 2);  // no keys: the speed maps
    EXPECT_DOUBLE_EQ(map_time(node, 10), 10.0);
    ASSERT_TRUE(animation->set_key(0, 0, 0));
    ASSERT_TRUE(animation->set_key(0, 48, 24));
    EXPECT_NE(animation->get_key_mode(), 2);
    // The curve, not the speed (FPS still 24): linear between the keys,
    // the end values held outside them.
    struct Case {
        double time, source;
    } cases[] = {{0, 0}, {10, 5}, {24, 12}, {47, 23.5}, {60, 24}, {-6, 0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(map_time(node, c.time), c.source) << c.time;
    // At time 9 the two source times are the curve at 9 and at 10: 4.5 and 5.
    KpxSourceFrames frames{9, 0, 0, nullptr};
    ASSERT_TRUE(action(node, KPX_ACTION_SOURCE_FRAMES, &frames));
    ASSERT_EQ(frames.count, 2);
    EXPECT_DOUBLE_EQ(frames.times[0], 4.5);
    EXPECT_DOUBLE_EQ(frames.times[1], 5.0);
    // A render takes the frame the curve gives at its time.
    Frame frame;
    // At time 6 the curve gives 3, so the pixel's red is 3. The render also leaves FRM at the
    // curve's value for that time.
    ASSERT_TRUE(bench.Render(node, kW, kH, frame, 6));
    EXPECT_EQ(frame.at(1, 1)[0], 3.0f);
    EXPECT_DOUBLE_EQ(bench.Value(node, "FRM"), 3.0);
}

TEST(RetimerCurve, TickWithKeyedFrameShowsTheSpeed) {
    Bench bench;
    KpxFXNode* node = nullptr;
    Animatable* animation = keyed_half_speed(bench, node);
    ASSERT_NE(animation, nullptr);
    struct Case {
        double time;  // rendered, then ticked
        double fps, prc;
    } cases[] = {{0, 24, 100}, {8, 48, 50}, {60, 60, 40}};
    for (const Case& c : cases) {
        Frame frame;
        ASSERT_TRUE(bench.Render(node, kW, kH, frame, c.time));
        double t = c.time;
        ASSERT_TRUE(action(node, KPX_ACTION_TICK, &t));
        EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), c.fps) << c.time;
        EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), c.prc) << c.time;
    }
    // A curve at 0 there: the speed shows as stopped (the rate as high as
    // the slider goes).
    animation->set_key(0, 60, 0);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kW, kH, frame, 60));
    double t = 60;
    ASSERT_TRUE(action(node, KPX_ACTION_TICK, &t));
    EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), 10000.0);
    EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), 0.0);
}

TEST(RetimerCurve, TickWithKeyedFrameReadsTheCurveAtItsOwnTime) {
    // The tick shows the speed at its own time, whatever time was rendered
    // last (or when nothing was rendered yet).
    struct Case {
        double rendered;  // < 0: no render before the tick
        double tick;
        double fps, prc;
    } cases[] = {{10, 20, 48, 50}, {40, 4, 48, 50}, {-1, 30, 48, 50}, {47, 60, 60, 40}};
    for (const Case& c : cases) {
        Bench bench;
        KpxFXNode* node = nullptr;
        // A fresh bench per case, so one case's last render time cannot carry into the next.
        ASSERT_NE(keyed_half_speed(bench, node), nullptr);
        if (c.rendered >= 0) {
            Frame frame;
            ASSERT_TRUE(bench.Render(node, kW, kH, frame, c.rendered));
        }
        double t = c.tick;
        ASSERT_TRUE(action(node, KPX_ACTION_TICK, &t));
        EXPECT_DOUBLE_EQ(bench.Value(node, "FPS"), c.fps) << "render " << c.rendered << ", tick " << c.tick;
        EXPECT_DOUBLE_EQ(bench.Value(node, "PRC"), c.prc) << "render " << c.rendered << ", tick " << c.tick;
    }
}

TEST(RetimerCurve, BakeSetsTwoKeysOverTheFrameRangeOnce) {
    Bench bench;
    KpxFXNode* source = bench.Clip(kW, kH, numbered_clip(8), 24.0);
    // Range 4 to 40 at speed 0.5: the bake keys the ends as (4, 4) and (40, 4 + 36 * 0.5 = 22).
    KpxFXNode* node = bench.Fed(source, 4, 40);
    bench.Set(node, "FPS", "48");  // speed 0.5
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kW, kH, frame, 12));  // last render time 12
    // The source's refresh count before the bake, so the check below can see that the bake
    // refreshed it exactly once.
    const int refreshes = source->Data()->refreshes;
    bool bake = true;
    ASSERT_TRUE(action(node, KPX_ACTION_BAKE_KEYS, &bake));
    EXPECT_EQ(source->Data()->refreshes, refreshes + 1);
    EXPECT_EQ(node->Data()->bake_prepares, 1);
    EXPECT_EQ(node->Data()->bake_resets, 1);
    EXPECT_EQ(node->Data()->bake_mode[0], 1);
    EXPECT_EQ(node->Data()->bake_mode[1], 1);
    std::vector<KeyTriple> keys = frame_keys(node);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_DOUBLE_EQ(keys[0].time, 4);
    EXPECT_DOUBLE_EQ(keys[0].value, 4);
    EXPECT_DOUBLE_EQ(keys[1].time, 40);
    EXPECT_DOUBLE_EQ(keys[1].value, 22);
    EXPECT_EQ(frame_animation(node)->GetChannel(0)->Mode(), 1);
    EXPECT_EQ(frame_animation(node)->GetChannel(0)->Flags(), 32);
    // FRM becomes the baked curve at the last render time: 4 + (12 - 4) * 0.5 = 8.
    EXPECT_DOUBLE_EQ(bench.Value(node, "FRM"), 8.0);  // the curve at the last render time
    // The baked curve now maps, carried on past its last key.
    EXPECT_DOUBLE_EQ(map_time(node, 20), 12.0);
    EXPECT_DOUBLE_EQ(map_time(node, 60), 32.0);

    // Two keys are there: a second bake changes nothing.
    bench.Set(node, "FPS", "12");
    ASSERT_TRUE(action(node, KPX_ACTION_BAKE_KEYS, &bake));
    EXPECT_EQ(frame_keys(node).size(), 2u);
    EXPECT_DOUBLE_EQ(frame_keys(node)[1].value, 22);
    EXPECT_EQ(node->Data()->bake_prepares, 1);
    // Action 49 with false bakes nothing either.
    bake = false;
    // A second retimer on the same source, so the false flag is tried on a curve that has no keys
    // yet.
    KpxFXNode* other = bench.Fed(source, 0, 10);
    ASSERT_TRUE(action(other, KPX_ACTION_BAKE_KEYS, &bake));
    EXPECT_TRUE(frame_keys(other).empty());
}

TEST(RetimerCurve, BakeWithoutInputSetsNoKeys) {
    Bench bench;
    KpxFXNode* node = bench.Retimer();
    // With only a frame range and no input, a bake still answers true but neither keys nor
    // prepares anything.
    node->SetFrameRange(0, 10);
    bool bake = true;
    ASSERT_TRUE(action(node, KPX_ACTION_BAKE_KEYS, &bake));
    EXPECT_TRUE(frame_keys(node).empty());
    EXPECT_EQ(node->Data()->bake_prepares, 0);
}

TEST(RetimerCurve, WidgetSettingsOfTheSpeedAndFrameSliders) {
    for (bool switch126 : {false, true}) {
        // The switch is set before the instance is made, and reset after the loop so later tests
        // see it off.
        sconfig_set_bool(126, switch126);
        Bench bench;
        KpxFXNode* node = bench.Retimer();
        auto widget = [&](const char* key) { return static_cast<CWidget*>(node->get_param(key)->widget); };
        // The drag reaches are fixed whatever the switch says; only FRM's option follows switch
        // 126, and FPS's stays 0.
        EXPECT_EQ(widget("FPS")->drag_reach, 2000000.0);
        EXPECT_EQ(widget("PRC")->drag_reach, 2000000.0);
        EXPECT_EQ(widget("FRM")->drag_reach, 10000000.0);
        EXPECT_EQ(widget("FRM")->option, switch126 ? 1.0 : 0.0);
        EXPECT_EQ(widget("TRL")->drag_reach, 0.0);
        EXPECT_EQ(widget("FPS")->option, 0.0);
    }
    sconfig_set_bool(126, false);
}

TEST(RetimerTiming, NullDataAndUnknownActionsAnswerFalse) {
    Bench bench;
    KpxFXNode* node = bench.Retimer();
    // Every one of these actions needs data and answers false on a null pointer, without crashing.
    for (int code : {KPX_ACTION_MAP_TIME, KPX_ACTION_SOURCE_FRAMES, KPX_ACTION_RENDER, KPX_ACTION_CONTROL_CHANGED,
                     KPX_ACTION_QUERY_ACTIVE, KPX_ACTION_BAKE_KEYS, KPX_ACTION_TICK, KPX_ACTION_VALUES_CHANGED})
        EXPECT_FALSE(action(node, code, nullptr)) << code;
    int32_t id = 0;
    // WRITE_FRAME answers false even with data, while VALUES_CHANGED answers true as soon as it
    // has some.
    EXPECT_FALSE(action(node, KPX_ACTION_WRITE_FRAME, &id));
    EXPECT_TRUE(action(node, KPX_ACTION_VALUES_CHANGED, &id));
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------

TEST(RetimerRender, NearestFramePicksTheFramesOfTheMapping) {
    Bench bench;
    // A 30-frame clip over output frames 0 to 29. FPS 12 is speed 2, so t = 9 asks for frame 18,
    // still inside the clip.
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(30), 24.0), 0, 29);
    for (const char* fps : {"48", "24", "12"}) {
        bench.Set(node, "FPS", fps);
        const double speed = 24.0 / std::atof(fps);
        for (int t = 0; t <= 9; ++t) {
            const double s = t * speed;
            const double f = std::floor(s);
            // Traced at FPS 48 (speed 0.5): t = 1 gives 0.5, which stays on frame 0, and t = 3
            // gives 1.5, which stays on frame 1. At FPS 24 the frame is t itself.
            const int expected = int(f) + (s - f > 0.5 ? 1 : 0);  // a fraction of exactly 0.5 stays on f
            Frame frame;
            uint8_t flag = 0;
            ASSERT_TRUE(bench.Render(node, kW, kH, frame, t, &flag)) << "FPS " << fps << " t " << t;
            // Every successful render here also sets the flag to 1.
            EXPECT_EQ(flag, 1);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    const float* p = frame.at(x, y);
                    // All twelve pixels must carry the chosen frame's code and their own unmoved
                    // position.
                    ASSERT_EQ(p[0], float(expected)) << "FPS " << fps << " t " << t;
                    ASSERT_EQ(p[1], float(x));
                    ASSERT_EQ(p[2], float(y));
                }
        }
    }
}

// The input's flags, and whether they flip the rows and flop the columns.
struct MirrorCase {
    uint32_t flags;
    bool flip, flop;
};

// Calls `check(mode, mirror)` in every mode with every mirror case set on the
// input of `node`.
template <class Check>
void each_mode_and_mirror(Bench& bench, KpxFXNode* node, Check check) {
    // Flags 2 flip the rows, 4 flop the columns, and 6 do both; 7 is expected to mirror neither.
    const MirrorCase cases[] = {{0, false, false}, {2, true, false}, {4, false, true}, {6, true, true}, {7, false, false}};
    for (const char* mode : {"Nearest Frame", "Rolling Mix", "Motion Estimated"}) {
        bench.Set(node, "MODE", mode);
        for (const MirrorCase& c : cases) {
            // The flags are set straight on the node's input, with no INPUTS_CHANGED, before each
            // check.
            node->SetInputFlags(0, c.flags);
            check(mode, c);
        }
    }
}

TEST(RetimerRender, MirrorFlagsOfTheInput) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(2), 24.0));
    // Motion Estimated at a whole frame copies it as Nearest Frame does.
    each_mode_and_mirror(bench, node, [&](const char* mode, const MirrorCase& c) {
        Frame frame;
        // At time 0, pixel (0, 0) shows the source's last column when flopped (x = kW - 1) and its
        // top row when flipped (y = kH - 1).
        ASSERT_TRUE(bench.Render(node, kW, kH, frame, 0)) << mode << " flags " << c.flags;
        const float* p = frame.at(0, 0);
        EXPECT_EQ(p[1], c.flop ? float(kW - 1) : 0.0f) << mode << " flags " << c.flags;
        EXPECT_EQ(p[2], c.flip ? float(kH - 1) : 0.0f) << mode << " flags " << c.flags;
    });
}

TEST(RetimerRender, MirrorFlagsHoldBetweenFramesInEveryMode) {
    // A still picture: every mode gives it back between two frames, mirrored
    // as the input's flags say, whole frame or in-between alike.
    constexpr int kSW = 32, kSH = 16;
    // Green and blue hold x / 32 and y / 16 and red is constant, so any blend or warp of two equal
    // frames gives the picture back, only mirrored.
    std::vector<float> still;
    for (int y = 0; y < kSH; ++y)
        for (int x = 0; x < kSW; ++x) still.insert(still.end(), {0.5f, float(x) / kSW, float(y) / kSH, 1.0f});
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kSW, kSH, {still, still}, 24.0));
    // At FPS 48, time 1 maps to source time 0.5, an in-between; time 0 is a whole frame.
    bench.Set(node, "FPS", "48");
    each_mode_and_mirror(bench, node, [&](const char* mode, const MirrorCase& c) {
        for (double time : {0.0, 1.0}) {
            Frame frame;
            ASSERT_TRUE(bench.Render(node, kSW, kSH, frame, time)) << mode << " flags " << c.flags << " time " << time;
            // Every fifth row and seventh column are sampled, corners included, and each is
            // compared with the source position the mirroring sends it to.
            for (int y = 0; y < kSH; y += 5)
                for (int x = 0; x < kSW; x += 7) {
                    const float* p = frame.at(x, y);
                    const int sx = c.flop ? kSW - 1 - x : x, sy = c.flip ? kSH - 1 - y : y;
                    EXPECT_NEAR(p[1], float(sx) / kSW, 1e-5)
                        << mode << " flags " << c.flags << " time " << time << " at " << x << "," << y;
                    EXPECT_NEAR(p[2], float(sy) / kSH, 1e-5)
                        << mode << " flags " << c.flags << " time " << time << " at " << x << "," << y;
                }
        }
    });
}

float square(int k) { return float(k * k); }

// A 12-frame clip of squared codes. The fastest case, FPS 32, reaches only 8 * 0.75 = 6, so frame
// f + 1 always exists.
TEST(RetimerRender, RollingMixWeighsTheNeighboursByTheFraction) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(12, square), 24.0), 0, 40);
    bench.Set(node, "MODE", "Rolling Mix");
    for (const char* fps : {"96", "48", "32"}) {  // speeds 0.25, 0.5, 0.75
        bench.Set(node, "FPS", fps);
        const double speed = 24.0 / std::atof(fps);
        for (int t = 0; t <= 8; ++t) {
            const double s = t * speed;
            const int f = int(std::trunc(s));
            const float frac = float(s - f);
            const float first = square(f), second = square(f + 1);
            // Traced at FPS 32 (speed 0.75), t = 3: s = 2.25, f = 2, fraction 0.25, so 4 + (9 - 4)
            // * 0.25 = 5.25, which must match exactly.
            const float expected = first + (second - first) * frac;
            Frame frame;
            uint8_t flag = 0;
            ASSERT_TRUE(bench.Render(node, kW, kH, frame, t, &flag));
            EXPECT_EQ(flag, 1);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    const float* p = frame.at(x, y);
                    ASSERT_EQ(p[0], expected) << "FPS " << fps << " t " << t;
                    ASSERT_EQ(p[1], float(x));
                    ASSERT_EQ(p[2], float(y));
                    ASSERT_EQ(p[3], 1.0f);
                }
        }
    }
}

TEST(RetimerRender, TrailsLayPairsFurtherOutAtAQuarter) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(12, square), 24.0), 0, 40);
    bench.Set(node, "MODE", "Rolling Mix");
    // FPS 96 is speed 0.25, so output time t shows source time t / 4.
    bench.Set(node, "FPS", "96");
    struct Case {
        int trails;
        double time;  // source time = time / 4
    } cases[] = {{1, 21}, {3, 21}, {3, 4}, {2, 0}};
    for (const Case& c : cases) {
        bench.Set(node, "TRL", std::to_string(c.trails));
        const double s = c.time / 4;
        const int f = int(s);
        const float frac = float(s - f);
        float expected = square(f) + (square(f + 1) - square(f)) * frac;
        // Each trail i lays the midpoint of frames f - i and f + 1 + i over the running value, at
        // weight 0.25 against 0.75; it stops once f - i drops below 0. Traced at time 4 (f 1,
        // fraction 0): 1, then 2.5 * 0.25 + 0.75 = 1.375, then 4.5 * 0.25 + 1.375 * 0.75 =
        // 2.15625.
        for (int i = 0; i < c.trails && f - i >= 0; ++i) {
            const float a = square(f - i), b = square(f + 1 + i);
            const float mid = a + (b - a) * 0.5f;
            expected = mid * 0.25f + expected * 0.75f;
        }
        Frame frame;
        ASSERT_TRUE(bench.Render(node, kW, kH, frame, c.time));
        // The tolerance grows with the value, since the codes here reach past 30.
        EXPECT_NEAR(frame.at(1, 1)[0], expected, 1e-5 * std::max(1.0f, expected))
            << "trails " << c.trails << " time " << c.time;
        EXPECT_NEAR(frame.at(1, 1)[1], 1.0f, 1e-6);
        EXPECT_NEAR(frame.at(1, 1)[3], 1.0f, 1e-6);
    }
}

TEST(RetimerRender, MissingSourceFailsTheRender) {
    Bench bench;
    // A retimer with no input at all, tried in each of the three modes.
    KpxFXNode* node = bench.Retimer();
    struct Case {
        const char* mode;
        uint8_t flag;
    } cases[] = {{"Nearest Frame", 1}, {"Rolling Mix", 0}, {"Motion Estimated", 0}};
    for (const Case& c : cases) {
        bench.Set(node, "MODE", c.mode);
        bench.Set(node, "FPS", "48");
        // The flag starts at 7 so that the check can see it was written: to 1 by Nearest Frame and
        // to 0 by the other two modes, while every render fails.
        uint8_t flag = 7;
        Frame frame;
        EXPECT_FALSE(bench.Render(node, kW, kH, frame, 3, &flag)) << c.mode;
        EXPECT_EQ(flag, c.flag) << c.mode;
    }
}

// A 64x48 clip with a textured 16x16 square (alpha 1) on a transparent black
// ground; the square's lower-left corner is at (10 + 6k, 8 + 3k) in frame k.
constexpr int kMW = 64, kMH = 48, kSide = 16, kX0 = 10, kY0 = 8, kDX = 6, kDY = 3;

std::vector<std::vector<float>> moving_square(int n) {
    std::vector<std::vector<float>> frames;
    for (int k = 0; k < n; ++k) {
        std::vector<float> rgba(size_t(kMW) * kMH * 4, 0.0f);
        // The square moves 6 right and 3 up per frame. In frame 2 it spans x 22 to 37 and y 14 to
        // 29, inside the 64 x 48 picture.
        const int x0 = kX0 + kDX * k, y0 = kY0 + kDY * k;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                // A texture that moves with the square: no two nearby places look alike.
                const unsigned h = unsigned(x * 73856093) ^ unsigned(y * 19349663);
                // (h >> 7) % 97 lies in 0..96, so v lies in 0.3..1.0 and the square never turns as
                // dark as the ground.
                const float v = 0.3f + 0.7f * float((h >> 7) % 97) / 96.0f;
                float* p = &rgba[(size_t(y0 + y) * kMW + size_t(x0 + x)) * 4];
                p[0] = v;
                p[1] = v * 0.8f;
                p[2] = float((x + y) % 5) / 4.0f;
                p[3] = 1.0f;
            }
        frames.push_back(rgba);
    }
    return frames;
}

TEST(RetimerRender, MotionEstimationPutsTheSquareWhereItIsBetweenFrames) {
    Bench bench;
    // Three frames of the moving square, over output frames 0 to 40.
    KpxFXNode* node = bench.Fed(bench.Clip(kMW, kMH, moving_square(3)), 0, 40);
    bench.Set(node, "MODE", "Motion Estimated");
    struct Case {
        const char* fps;
        double time;  // source time = time * 24 / fps
    } cases[] = {{"48", 1}, {"96", 1}, {"96", 3}, {"96", 6}, {"72", 2}};
    for (const Case& c : cases) {
        bench.Set(node, "FPS", c.fps);
        const double s = c.time * 24.0 / std::atof(c.fps);
        Frame frame;
        uint8_t flag = 0;
        ASSERT_TRUE(bench.Render(node, kMW, kMH, frame, c.time, &flag)) << c.fps << " " << c.time;
        EXPECT_EQ(flag, 1);
        // Where the square is: the alpha-weighted centre and the pixels that
        // are mostly square.
        double sum = 0, cx = 0, cy = 0;
        int solid = 0, min_x = kMW, max_x = -1, min_y = kMH, max_y = -1;
        for (int y = 0; y < kMH; ++y)
            for (int x = 0; x < kMW; ++x) {
                const float a = frame.at(x, y)[3];
                sum += a;
                cx += a * x;
                cy += a * y;
                if (a > 0.5f) {
                    ++solid;
                    min_x = std::min(min_x, x);
                    max_x = std::max(max_x, x);
                    min_y = std::min(min_y, y);
                    max_y = std::max(max_y, y);
                }
            }
        ASSERT_GT(sum, 0);
        // The centre at source time s: at FPS 96 and time 6, s = 1.5, the centre is 10 + 9 + 7.5 =
        // 26.5 across and 8 + 4.5 + 7.5 = 20 up.
        const double want_x = kX0 + kDX * s + (kSide - 1) / 2.0, want_y = kY0 + kDY * s + (kSide - 1) / 2.0;
        SCOPED_TRACE("source time " + std::to_string(s));
        EXPECT_NEAR(cx / sum, want_x, 1.0);
        EXPECT_NEAR(cy / sum, want_y, 1.0);
        // The total alpha must stay near the square's 256, within 32, so nothing is lost or
        // doubled.
        EXPECT_NEAR(sum, kSide * kSide, kSide * 2.0);
        // Moved, not cross-faded: one solid square of the right size.
        EXPECT_NEAR(min_x, want_x - (kSide - 1) / 2.0, 1.0);
        EXPECT_NEAR(min_y, want_y - (kSide - 1) / 2.0, 1.0);
        EXPECT_NEAR(max_x - min_x + 1, kSide, 1);
        EXPECT_NEAR(max_y - min_y + 1, kSide, 1);
        // A cross-fade would leave two half-opaque squares with no pixel above 0.5 alpha, so the
        // count and extent of solid pixels would miss these marks.
        EXPECT_NEAR(solid, kSide * kSide, kSide * 2);
    }
}

TEST(OpticalFlow, TranslatingPatternGivesItsMotion) {
    Bench bench;
    std::vector<std::vector<float>> frames = moving_square(2);
    TextureRef* near_texture = TextureRef::FromPixels(kMW, kMH, 4, IMAGE_DEPTH_FLOAT, frames[0].data());
    TextureRef* far_texture = TextureRef::FromPixels(kMW, kMH, 4, IMAGE_DEPTH_FLOAT, frames[1].data());
    TextureRef* small = TextureRef::FromPixels(kW, kH, 4, IMAGE_DEPTH_FLOAT, numbered_clip(1)[0].data());
    _image_str format{kMW, kMH, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "flow test");
    ASSERT_TRUE(target && target->Allocate());

    OpticalFlowMotionGenerator flow;
    // Setup fails without a second texture, or when the two sizes differ.
    EXPECT_FALSE(flow.Setup(nullptr, near_texture, 0, nullptr, 1, 5));
    EXPECT_FALSE(flow.Setup(nullptr, near_texture, 0, small, 1, 5));  // sizes differ
    // Compute and InterpolateGPU both fail before a successful setup.
    EXPECT_FALSE(flow.Compute(0.25f, 3, 128, false, false));           // nothing set up
    EXPECT_FALSE(flow.InterpolateGPU(0.5, target));
    ASSERT_TRUE(flow.Setup(nullptr, near_texture, 0, far_texture, 1, 5));
    ASSERT_TRUE(flow.Compute(0.25f, 3, 128, false, false));
    // After a successful compute, a NaN position or a null target still makes the interpolation
    // fail.
    EXPECT_FALSE(flow.InterpolateGPU(NAN, target));
    EXPECT_FALSE(flow.InterpolateGPU(0.5, nullptr));
    for (double d : {0.25, 0.5, 0.75}) {
        ASSERT_TRUE(flow.InterpolateGPU(d, target));
        // Inside the square where it is at d, the vector is the square's motion.
        const int cx = int(kX0 + kDX * d) + kSide / 2, cy = int(kY0 + kDY * d) + kSide / 2;
        for (int y = cy - 3; y <= cy + 3; ++y)
            for (int x = cx - 3; x <= cx + 3; ++x) {
                float dx = 0, dy = 0;
                ASSERT_TRUE(flow.VectorAt(x, y, &dx, &dy));
                // The vectors have to be exactly the square's per-frame motion, (6, 3), not near
                // it.
                EXPECT_EQ(dx, float(kDX)) << "d " << d << " at " << x << "," << y;
                EXPECT_EQ(dy, float(kDY)) << "d " << d << " at " << x << "," << y;
            }
        // Far out on the still ground there is no motion.
        float dx = 1, dy = 1;
        ASSERT_TRUE(flow.VectorAt(kMW - 2, 1, &dx, &dy));
        EXPECT_EQ(dx, 0.0f);
        EXPECT_EQ(dy, 0.0f);
    }
    // x = kMW lies one past the last column, so the lookup fails; the output pointers can be null
    // there.
    EXPECT_FALSE(flow.VectorAt(kMW, 0, nullptr, nullptr));
    flow.Release();
    // After Release the generator no longer interpolates.
    EXPECT_FALSE(flow.InterpolateGPU(0.5, target));
    target->Release();
    near_texture->Release();
    far_texture->Release();
    small->Release();
}

TEST(RetimerRender, MotionEstimationNearWholeFramesCopiesThem) {
    Bench bench;
    KpxFXNode* node = bench.Fed(bench.Clip(kW, kH, numbered_clip(4), 24.0), 0, 40);
    bench.Set(node, "MODE", "Motion Estimated");
    // At FPS 24 time 2 is exactly source frame 2, so pixel (2, 1) carries code 2 and its own x of
    // 2, untouched by any estimation.
    bench.Set(node, "FPS", "24");
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kW, kH, frame, 2));
    EXPECT_EQ(frame.at(2, 1)[0], 2.0f);
    EXPECT_EQ(frame.at(2, 1)[1], 2.0f);
}

// ---------------------------------------------------------------------------
// The program's release rule
// ---------------------------------------------------------------------------

class RetimerProgram : public testing::Test {
protected:
    // A program an earlier test's last instance did not release is dropped
    // from the cache (with everything else it holds; no instance lives
    // between tests).  A release by key from here would not drop it: the
    // test program does not use it, the retimer's library does.
    void SetUp() override { krgfxw::shader_cache::release_all(); }
    // Clearing the cache after each test as well keeps a program of this suite from reaching the
    // tests that follow.
    void TearDown() override { krgfxw::shader_cache::release_all(); }
    // Renders a node once in Rolling Mix (fetching the program).
    void Mix(Bench& bench, KpxFXNode* node) {
        // Rolling Mix is what fetches the program; an instance left in any other mode never
        // fetches it.
        bench.Set(node, "MODE", "Rolling Mix");
        Frame frame;
        ASSERT_TRUE(bench.Render(node, kW, kH, frame, 0));
    }
};

TEST_F(RetimerProgram, FetchedAtTheFirstRollingMixAndSharedByInstances) {
    Bench bench;
    KpxFXNode* source = bench.Clip(kW, kH, numbered_clip(2));
    KpxFXNode* a = bench.Fed(source);
    KpxFXNode* b = bench.Fed(source);
    Frame frame;
    ASSERT_TRUE(bench.Render(a, kW, kH, frame, 0));
    // A render in the default Nearest Frame leaves the program out of the cache.
    EXPECT_EQ(krgfxw::shader_cache::peek("blend_source"), nullptr);  // Nearest Frame fetches nothing
    Mix(bench, a);
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::peek("blend_source");
    ASSERT_NE(program, nullptr);
    Mix(bench, b);
    EXPECT_EQ(krgfxw::shader_cache::peek("blend_source"), program);
    // Both instances count as users of one cached program after each has mixed once.
    EXPECT_EQ(krgfxw::shader_cache::user_count("blend_source"), 2);
    bench.Destroy(a);
    EXPECT_EQ(krgfxw::shader_cache::peek("blend_source"), program);
    // The program leaves the cache only when the last of its users is destroyed.
    bench.Destroy(b);
    EXPECT_EQ(krgfxw::shader_cache::peek("blend_source"), nullptr);
}

TEST_F(RetimerProgram, LastInstanceReleasesOnlyWhenItFetched) {
    Bench bench;
    KpxFXNode* source = bench.Clip(kW, kH, numbered_clip(2));
    {
        // The fetching instance goes last: released.
        KpxFXNode* fetcher = bench.Fed(source);
        KpxFXNode* other = bench.Fed(source);
        // Only `fetcher` mixes. Destroying `other` first leaves the program, and destroying the
        // fetcher last drops it.
        Mix(bench, fetcher);
        bench.Destroy(other);
        EXPECT_NE(krgfxw::shader_cache::peek("blend_source"), nullptr);
        bench.Destroy(fetcher);
        EXPECT_EQ(krgfxw::shader_cache::peek("blend_source"), nullptr);
    }
    {
        // The fetching instance goes first, the last one never fetched: the
        // program stays in the cache.
        KpxFXNode* fetcher = bench.Fed(source);
        KpxFXNode* other = bench.Fed(source);
        // Here the fetcher goes first and the last instance never fetched, so the program stays
        // until the fixture's TearDown clears the cache.
        Mix(bench, fetcher);
        bench.Destroy(fetcher);
        bench.Destroy(other);
        EXPECT_NE(krgfxw::shader_cache::peek("blend_source"), nullptr);
    }
}

// ---------------------------------------------------------------------------
// kpxhost
// ---------------------------------------------------------------------------

TEST(RetimerKpxHost, RendersEachModeFromTheCommandLine) {
    char pattern[] = "/tmp/kpx_retimer_cli_XXXXXX";
    // mkdtemp rewrites the XXXXXX in the buffer itself, so `pattern` then holds the created
    // directory's path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (const char* mode : {"Nearest Frame", "Rolling Mix", "Motion Estimated"}) {
        const std::string out = dir + "/out.pfm";
        // The generated input is one flat colour, so every source frame is alike and each mode
        // must give back red 0.25 and blue 0.75 at pixel (5, 3).
        CliRun r = run_kpxhost("'" + bin_path("KpxRetimer.kpx") + "' --input 0=gen:16x8:0.25,0.5,0.75,1 --set 'MODE=" +
                       mode + "' --set FPS=48 --time 3 --out '" + out + "'");
        // Exit status 0 is required, and the tool's output must name the plugin.
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Re-Timer"), std::string::npos) << r.output;
        kpxhost::Image image;
        std::string error;
        // The result is read back from the PFM file the run wrote, and must keep the input's 16 x
        // 8 size.
        ASSERT_TRUE(kpxhost::read_image(out, image, error)) << error;
        ASSERT_EQ(image.width, 16);
        ASSERT_EQ(image.height, 8);
        EXPECT_NEAR(image.pixel(5, 3)[0], 0.25f, 1e-6) << mode;
        EXPECT_NEAR(image.pixel(5, 3)[2], 0.75f, 1e-6) << mode;
    }
    // The whole temporary directory is removed after the last mode.
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RetimerKpxHost, KeysAndBakeFromTheCommandLine) {
    // Each case appends its arguments to the plugin's path and the same generated input.
    const std::string plugin = "'" + bin_path("KpxRetimer.kpx") + "' --input 0=gen:16x8:0.25,0.5,0.75,1 ";
    struct Case {
        const char* arguments;
        int status;
        const char* output;
    } cases[] = {
        // The source runs at 25 fps: FPS 50 is half speed.
        {"--set FPS=50 --range 0,40 --bake", 0, "keys FRM: 0:0 40:20\n"},
        {"--key FRM=0:0,48:24 --range 0,40 --bake", 0, "keys FRM: 0:0 48:24\n"},
        {"--key FRM=0:0,x:1", 2, "bad key \"x:1\""},
        {"--key FRM=", 2, "bad key"},
        {"--key FPS=0:1", 2, "control \"FPS\" takes no keys"},
        {"--key NONE=0:1", 2, "no control \"NONE\""},
        {"--range 5,1", 2, "bad frame range"},
    };
    for (const Case& c : cases) {
        CliRun r = run_kpxhost(plugin + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        // The expected text only has to appear somewhere in the output, not make up all of it.
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

}  // namespace
