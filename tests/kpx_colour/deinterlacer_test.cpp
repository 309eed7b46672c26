// The deinterlacer: timing answers and field-wise renders of synthetic clips
// whose pixels say which frame and which row they come from (red = frame,
// green = row counted from the top).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "colour_support.h"

namespace {

const char* const kPlugin = "KpxDeinterlacer.kpx";
// The height is even, so each field has four lines: the upper field is rows 0, 2, 4 and 6 from the
// top, and the lower field is rows 1, 3, 5 and 7.
constexpr int kWidth = 4, kHeight = 8;

// A clip of n frames: pixel (x, row from the top) of frame k is (k, row, x, 1).
std::vector<std::vector<float>> clip(int n) {
    std::vector<std::vector<float>> frames;
    for (int k = 0; k < n; ++k) {
        std::vector<float> rgba;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                rgba.insert(rgba.end(), {float(k), float(kHeight - 1 - y), float(x), 1.0f});
        frames.push_back(rgba);
    }
    return frames;
}

// What each output row (from the top) shows: (frame, source row).
std::vector<std::pair<int, int>> rows_of(const Frame& frame) {
    std::vector<std::pair<int, int>> rows;
    for (int top = 0; top < frame.height; ++top) {
        // Stored rows count from the bottom as in clip, so row `top` from the top sits at height -
        // 1 - top.
        const float* p = frame.at(0, frame.height - 1 - top);
        // Red and green hold whole numbers here, so truncating them to int gives back the frame
        // and the row exactly.
        rows.emplace_back(int(p[0]), int(p[1]));
        for (int x = 1; x < frame.width; ++x) {
            const float* q = frame.at(x, frame.height - 1 - top);
            // Every pixel of an output row must come from a single frame, and its blue must equal
            // its column, so a row shifted or mirrored sideways fails.
            EXPECT_EQ(q[0], p[0]) << "row " << top << " is not one source row";
            EXPECT_EQ(q[2], float(x)) << "column " << x << " of row " << top;
        }
    }
    return rows;
}

// Rows of a woven frame: the upper field's lines (even rows from the top)
// from one frame, the lower field's from another, each line its own.
std::vector<std::pair<int, int>> woven(int upper, int lower) {
    std::vector<std::pair<int, int>> rows;
    // For example, woven(2, 3) gives (2,0), (3,1), (2,2), (3,3) and so on down to (3,7).
    for (int top = 0; top < kHeight; ++top) rows.emplace_back(top % 2 == 0 ? upper : lower, top);
    return rows;
}

// Rows of a line-doubled frame: the kept field's lines are their own, each
// line of the other field repeats its neighbour of the kept field.
std::vector<std::pair<int, int>> doubled(int frame, bool keep_upper) {
    std::vector<std::pair<int, int>> rows;
    for (int top = 0; top < kHeight; ++top) {
        bool upper_line = top % 2 == 0;
        // When the upper field is kept, an odd row copies the row above it (top - 1). When the
        // lower field is kept, an even row copies the row below it (top + 1): top 0 shows source
        // 1. Because the height is even, neither case reaches past the frame.
        int source = upper_line == keep_upper ? top : (keep_upper ? top - 1 : top + 1);
        rows.emplace_back(frame, source);
    }
    return rows;
}

class Deinterlacer : public testing::Test {
protected:
    Bench bench;
    // Mode is always set. Offset and field dominance are set only when they differ from their
    // defaults. Every value goes through the string form of its control.
    KpxFXNode* Node(KpxFXNode* input, int mode, int offset = 0, bool lower_first = false) {
        KpxFXNode* node = bench.Node(plugin(kPlugin));
        EXPECT_NE(node, nullptr);
        if (!node) return nullptr;
        // Timing tests pass no input, because they only query actions and render no pixels.
        if (input) node->SetInputNode(0, input);
        bench.Set(node, "mode", std::to_string(mode).c_str());
        if (offset) bench.Set(node, "offs", std::to_string(offset).c_str());
        if (lower_first) bench.Set(node, "fDom", "1");
        return node;
    }
    // Asks which source times feed the two fields of the output frame at `time`. Exactly two are
    // expected; a null list yields (-1, -1), which matches no case.
    std::pair<double, double> Sources(KpxFXNode* node, double time) {
        KpxSourceFrames frames{};
        frames.time = time;
        EXPECT_TRUE(action(node, KPX_ACTION_SOURCE_FRAMES, &frames));
        EXPECT_EQ(frames.count, 2);
        if (!frames.times) return {-1, -1};
        return {frames.times[0], frames.times[1]};
    }
    std::vector<std::pair<int, int>> Rows(KpxFXNode* node, double time) {
        Frame frame;
        EXPECT_TRUE(bench.Render(node, kWidth, kHeight, frame, time));
        return rows_of(frame);
    }
};

TEST_F(Deinterlacer, SourceFramesOfEachMode) {
    struct Case {
        int mode;
        std::vector<int> field0, field1;  // output frames 0, 1, 2, ...
    } cases[] = {
        {0, {0, 2, 4, 6}, {1, 3, 5, 7}},
        {1, {0, 0, 1, 1, 2}, {0, 0, 1, 1, 2}},
        {2, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}, {0, 1, 2, 2, 3, 4, 5, 6, 6, 7}},
        {3, {0, 2, 3, 4, 5, 7, 8, 9}, {0, 1, 2, 4, 5, 6, 7, 9}},
        // One frame in 24 repeated: field 0 repeats at output 6, field 1 at 18.
        {4, {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 17, 18, 19, 20, 21, 22, 23, 24}},
        // One frame in 25 dropped.
        {5, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25}},
    };
    for (const Case& c : cases) {
        KpxFXNode* node = Node(nullptr, c.mode);
        for (size_t f = 0; f < c.field0.size(); ++f) {
            // The 0.25 is added so that each lookup also shows a fractional time landing on frame
            // f.
            auto s = Sources(node, double(f) + 0.25);  // the time is truncated to its frame
            EXPECT_EQ(s.first, c.field0[f]) << "mode " << c.mode << " frame " << f;
            EXPECT_EQ(s.second, c.field1[f]) << "mode " << c.mode << " frame " << f;
        }
    }
}

TEST_F(Deinterlacer, PulldownKeepsAThreeTwoCadenceAtEveryOffset) {
    // The fields of each output frame are laid out in order (field 0 then field 1) and split into
    // runs of equal source frames. Mode 2 at offset 0 gives 0,0,0,1,1,2,2,2,3,3, whose runs are
    // 3,2,3,2.
    for (int offset = 0; offset <= 4; ++offset) {
        KpxFXNode* node = Node(nullptr, 2, offset);
        std::vector<int> fields;
        for (int f = 0; f < 40; ++f) {
            auto s = Sources(node, f);
            fields.push_back(int(s.first));
            fields.push_back(int(s.second));
        }
        std::vector<int> runs;
        for (size_t i = 0; i < fields.size();) {
            size_t j = i;
            while (j < fields.size() && fields[j] == fields[i]) ++j;
            // Only a run with a successor is checked, and its successor must be the very next
            // frame.
            if (j < fields.size()) {
                EXPECT_EQ(fields[j], fields[i] + 1) << "offset " << offset << " skips a frame";
            }
            runs.push_back(int(j - i));
            i = j;
        }
        // The first and last runs may be cut off by the ends.
        for (size_t r = 2; r + 1 < runs.size(); ++r)
            EXPECT_EQ(runs[r] + runs[r - 1], 5) << "offset " << offset << " run " << r;
    }
}

TEST_F(Deinterlacer, TimingOfEachMode) {
    struct Case {
        int mode, frames, want_frames;
        double rate, want_rate;
    } cases[] = {
        {0, 10, 5, 50, 25},          {0, 11, 5, 50, 25},         {1, 10, 20, 25, 50},
        {2, 4, 5, 24, 30},           {2, 6, 8, 24, 30},          {2, 5, 6, 24, 30},
        {3, 10, 8, 30, 24},          {3, 12, 10, 30, 24},        {4, 24, 25, 24, 25},
        {4, 25, 26, 24, 25},         {4, 34, 35, 24, 25},        {5, 50, 48, 25, 24},
        {5, 26, 25, 25, 24},
    };
    for (const Case& c : cases) {
        KpxFXNode* node = Node(nullptr, c.mode);
        KpxTimeMap map{};
        // The test reads back the mapped count and rate, checks the mapped time against the first
        // field's source for 7.0, and then checks the flag. For example, mode 0 halves both
        // values: 10 frames at 50 become 5 at 25, and 11 frames also give 5.
        map.time = 7.0;
        map.frame_rate = c.rate;
        map.frame_count = c.frames;
        map.time_flag = 0;
        ASSERT_TRUE(action(node, KPX_ACTION_MAP_TIME, &map));
        EXPECT_EQ(map.frame_count, c.want_frames) << "mode " << c.mode << " of " << c.frames;
        EXPECT_NEAR(map.frame_rate, c.want_rate, 1e-9) << "mode " << c.mode;
        EXPECT_EQ(map.time, Sources(node, 7.0).first) << "mode " << c.mode;

        map.time = 7.0;
        // The same map is sent again with only the time reset, so count and rate arrive already
        // converted.
        map.time_flag = -1;
        ASSERT_TRUE(action(node, KPX_ACTION_MAP_TIME, &map));
        EXPECT_EQ(map.time, 7.0) << "a time flag of -1 leaves the time alone";
    }
}

TEST_F(Deinterlacer, InterlaceWeavesTwoFrames) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(6));
    // Output frame 1 weaves frame 2 into the upper lines and frame 3 into the lower ones;
    // lower-first swaps the two.
    EXPECT_EQ(Rows(Node(source, 0), 1), woven(2, 3));
    EXPECT_EQ(Rows(Node(source, 0, 0, true), 1), woven(3, 2));
}

TEST_F(Deinterlacer, DeinterlaceDoublesTheFieldOfTheFramesParity) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(3));
    KpxFXNode* upper = Node(source, 1);
    KpxFXNode* lower = Node(source, 1, 0, true);
    for (int t = 0; t < 4; ++t) {
        bool even = t % 2 == 0;
        // Output t draws on frame t / 2. With upper first, even outputs keep the upper field, so t
        // = 3 keeps frame 1's lower lines.
        EXPECT_EQ(Rows(upper, t), doubled(t / 2, even)) << "upper first, frame " << t;
        EXPECT_EQ(Rows(lower, t), doubled(t / 2, !even)) << "lower first, frame " << t;
    }
}

TEST_F(Deinterlacer, PulldownAndRemoveDrawEachFieldFromItsFrame) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(12));
    // These are the same source tables as SourceFramesOfEachMode for modes 2 and 3. Here each
    // field's lines must actually come from its own frame.
    const int pulldown0[] = {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}, pulldown1[] = {0, 1, 2, 2, 3, 4, 5, 6, 6, 7};
    KpxFXNode* pulldown = Node(source, 2);
    for (int f = 0; f < 10; ++f) EXPECT_EQ(Rows(pulldown, f), woven(pulldown0[f], pulldown1[f])) << "frame " << f;
    const int remove0[] = {0, 2, 3, 4}, remove1[] = {0, 1, 2, 4};
    KpxFXNode* remove = Node(source, 3);
    for (int f = 0; f < 4; ++f) EXPECT_EQ(Rows(remove, f), woven(remove0[f], remove1[f])) << "frame " << f;
    KpxFXNode* to25 = Node(source, 4);
    // In mode 4, field 0 repeats at output 6 (5, then 5 again) while field 1 has moved on to 6.
    EXPECT_EQ(Rows(to25, 6), woven(5, 6));
}

TEST_F(Deinterlacer, RemovingAddedPulldownGivesTheClipBack) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(12));
    KpxFXNode* pulldown = Node(source, 2);
    KpxFXNode* remove = Node(pulldown, 3);
    // Pulldown followed by its removal must give both fields of output k from frame k.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(Rows(remove, k), woven(k, k)) << "frame " << k;
}

TEST_F(Deinterlacer, TwentyFourToTwentyFiveAndBackGivesTheClipBack) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(30));
    KpxFXNode* up = Node(source, 4);
    KpxFXNode* down = Node(up, 5);
    // 26 output frames are checked, the count mode 4 produces from 25 input frames.
    for (int k = 0; k < 26; ++k) EXPECT_EQ(Rows(down, k), woven(k, k)) << "frame " << k;
}

TEST_F(Deinterlacer, InterlacingDeinterlacedFramesGivesTheFramesBack) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(4));
    KpxFXNode* split = Node(source, 1);
    KpxFXNode* weave = Node(split, 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(Rows(weave, k), woven(k, k)) << "frame " << k;
}

// The host's suites with an Image suite that reports every image as stored
// top row first.
KpxImageSuite g_flipped_image;
void* flipped_suites(const char* name) {
    if (std::strcmp(name, "Image") != 0) return kpx_get_suite(name);
    g_flipped_image = *static_cast<KpxImageSuite*>(kpx_get_suite("Image"));
    // A lambda that captures nothing converts to a plain function pointer, so it can replace the
    // suite entry.
    g_flipped_image.IsFlipped = [](_image_str*) { return true; };
    return &g_flipped_image;
}

TEST_F(Deinterlacer, AFlippedTargetTakesTheFieldsFromTheOtherLines) {
    // Rows stored top first: the lines the host counts as odd are the
    // picture's upper field (the height is even).
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(6));
    KpxFXNode* weave = bench.Node(plugin(kPlugin), flipped_suites);
    ASSERT_NE(weave, nullptr);
    weave->SetInputNode(0, source);
    bench.Set(weave, "mode", "0");
    // With the rows flipped, output 1 looks like lower-first weaving: woven(3, 2) rather than
    // woven(2, 3).
    EXPECT_EQ(Rows(weave, 1), woven(3, 2));
    KpxFXNode* split = bench.Node(plugin(kPlugin), flipped_suites);
    ASSERT_NE(split, nullptr);
    split->SetInputNode(0, source);
    // No mode is set here, so the default mode applies; RecordAndControls shows that it selects
    // De-interlace. The kept field is the opposite of the unflipped case.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(Rows(split, t), doubled(t / 2, t % 2 != 0)) << "frame " << t;
}

TEST_F(Deinterlacer, OneSourceFrameIsBlittedWithTheInputsMirroring) {
    KpxFXNode* source = bench.Frames(kWidth, kHeight, clip(4));
    // When both fields come from one frame, the frame is copied whole, and the input's flip flags
    // are applied to that copy.
    KpxFXNode* node = Node(source, 2);  // output frame 0: both fields from frame 0
    std::vector<std::pair<int, int>> flipped;
    // A vertical flip reverses the rows: the top output row shows source row 7.
    for (int top = 0; top < kHeight; ++top) flipped.emplace_back(0, kHeight - 1 - top);
    node->SetInputFlags(0, 2);  // bit 1: vertical flip
    EXPECT_EQ(Rows(node, 0), flipped);
    node->SetInputFlags(0, 1 | 2);  // bit 0 set: the others are ignored
    EXPECT_EQ(Rows(node, 0), woven(0, 0));
    node->SetInputFlags(0, 4);  // bit 2: horizontal mirror
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kWidth, kHeight, frame, 0));
    // Under a horizontal mirror, column 0 carries the blue of the last column, kWidth - 1.
    EXPECT_EQ(frame.at(0, 0)[2], float(kWidth - 1));
}

TEST_F(Deinterlacer, WithoutAnInputTheTargetIsCleared) {
    KpxFXNode* node = Node(nullptr, 0);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kWidth, kHeight, frame, 3));
    // Every channel is checked, alpha included, so the target is fully cleared rather than just
    // made black.
    for (float v : frame.rgba) EXPECT_EQ(v, 0.0f);
}

std::vector<std::string> trimmed_items(const KpxControl* c) {
    std::vector<std::string> labels;
    for (const KpxControlItem& item : c->items) {
        size_t start = item.label.find_first_not_of(' ');
        // Leading spaces are stripped from each label; a label made only of spaces becomes empty.
        labels.push_back(start == std::string::npos ? "" : item.label.substr(start));
    }
    return labels;
}

TEST_F(Deinterlacer, RecordAndControls) {
    expect_record(plugin(kPlugin).Info(), {.category = "Effects", .name = "Deinterlacer",
                                           .description = "Provides various interlacing options",
                                           .plugin_id = "00000000-0000-0000-0000-000000001313", .flags = 32,
                                           .input_names = "Input One"});

    KpxFXNode* node = bench.Node(plugin(kPlugin));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->ControlCount(), 4);
    EXPECT_EQ(node->Control(0)->kind, KPX_CONTROL_LABEL);
    EXPECT_EQ(node->Control(0)->label, "Select format:");
    const KpxControl* mode = node->Control(node->FindControl("mode"));
    EXPECT_EQ(mode->kind, KPX_CONTROL_CHOICE);
    EXPECT_EQ(mode->label, "Mode: %s");
    EXPECT_EQ(trimmed_items(mode), (std::vector<std::string>{"Interlace", "De-interlace", "3:2 Pulldown", "3:2 Remove",
                                                              "24 to 25", "25 to 24"}));
    EXPECT_EQ(mode->selected, 1);
    const KpxControl* field = node->Control(node->FindControl("fDom"));
    EXPECT_EQ(field->label, "%s");
    EXPECT_EQ(trimmed_items(field), (std::vector<std::string>{"Upper Field", "Lower Field"}));
    EXPECT_EQ(field->selected, 0);
    const KpxControl* offset = node->Control(node->FindControl("offs"));
    EXPECT_EQ(offset->kind, KPX_CONTROL_SLIDER);
    EXPECT_EQ(offset->label, "Offset");
    EXPECT_EQ(offset->value, 0.0);
    EXPECT_EQ(offset->minimum, 0.0);
    EXPECT_EQ(offset->maximum, 24.0);
    EXPECT_EQ(offset->step, 1.0);
    EXPECT_FALSE(offset->animatable);

    // Byte 1 stays 0xAA because the plug-in leaves it untouched.
    expect_capabilities(node, {1, 0xAA, 1, 1});
    // The plug-in answers a values-changed action with false.
    EXPECT_FALSE(action(node, KPX_ACTION_VALUES_CHANGED, nullptr));
}

TEST_F(Deinterlacer, TheOffsetFollowsTheMode) {
    KpxFXNode* node = bench.Node(plugin(kPlugin));
    ASSERT_NE(node, nullptr);
    const KpxControl* offset = node->Control(node->FindControl("offs"));
    struct Step {
        const char* mode;
        bool enabled;
        double maximum;
    } steps[] = {{"0", false, 24}, {"2", true, 4}, {"4", true, 24}, {"3", true, 4},
                 {"5", true, 24},  {"1", false, 24}};
    for (const Step& s : steps) {
        bench.Set(node, "mode", s.mode);
        EXPECT_EQ(offset->enabled, s.enabled) << "mode " << s.mode;
        EXPECT_EQ(offset->maximum, s.maximum) << "mode " << s.mode;
    }
    // A change of another control leaves the enabling alone but still sets the range.
    bench.Set(node, "mode", "2");
    bench.Set(node, "offs", "3");
    EXPECT_TRUE(offset->enabled);
    EXPECT_EQ(offset->maximum, 4.0);
}

TEST_F(Deinterlacer, DestroyWithoutInstanceIsHandled) {
    KpxInformation info = *plugin(kPlugin).Info();
    info.get_suite = kpx_get_suite;
    // Destroy with no instance made must still report success.
    EXPECT_TRUE(plugin(kPlugin).Entry()(&info, KPX_ACTION_DESTROY, nullptr));
    // A host without the "Node" suite gets no instance.
    info.get_suite = [](const char* name) -> void* {
        return std::strcmp(name, "Node") == 0 ? nullptr : kpx_get_suite(name);
    };
    // Without the Node suite, Create fails and leaves no instance behind.
    KpxHostVersion version{7, 0};
    EXPECT_FALSE(plugin(kPlugin).Entry()(&info, KPX_ACTION_CREATE, &version));
    EXPECT_EQ(info.instance, nullptr);
}

}  // namespace
