// Pieces every plug-in test program shares: paths of built programs, the one
// headless graphics context, plug-ins loaded once, KorvCore messages
// collected, renders read back from float targets, controls set from text,
// and kpxhost run from the command line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpxhost.h"
#include "kpx_record.h"
#include "message_capture.h"

// Path of a built program or plug-in in the build's bin folder.
std::string bin_path(const std::string& name);

// The one headless context of the test program, made on first use and closed
// when the program ends.
krgfxw::Context* headless_context();

// The plug-in of that file name in the build's bin folder, loaded once per
// test program (the libraries stay loaded); the program stops when it cannot
// be loaded.
const kpxhost::Plugin& plugin(const std::string& file);

// A slider's value, range and step.
inline void expect_slider(const KpxControl* c, double value, double minimum, double maximum, double step) {
    EXPECT_DOUBLE_EQ(c->value, value);
    EXPECT_DOUBLE_EQ(c->minimum, minimum);
    EXPECT_DOUBLE_EQ(c->maximum, maximum);
    EXPECT_DOUBLE_EQ(c->step, step);
}

// What a control should be.  A row below 0 leaves the control's place and
// size unchecked.
struct ControlWant {
    KpxControlKind kind;
    const char* key;
    const char* label;
    double value = 0;  // slider value, choice index, check box 0/1
    double minimum = 0, maximum = 0, step = 0;
    bool animatable = false;
    float row = -1, column = 0, width = 1, height = 1;
    bool shown = true;
    const char* items = nullptr;  // a choice's item labels joined by commas; null: not checked
};

// A control against what it should be: kind, key, label, whether it shows,
// its place and size, and what its kind holds (a slider's value, range, step
// and animation; a choice's selection and items; a check box's state).
void expect_control(const KpxControl* c, const ControlWant& want);

// Renders a node at a size and reads its float target back into a frame
// (any type with width, height and a vector of RGBA floats, rows bottom
// first).  False when the render fails (the frame is then untouched) or the
// read back fails.  `flag`, when given, receives the render's result flag.
template <class FrameType>
bool render_frame(KpxFXNode* node, int width, int height, FrameType& frame, double time, uint8_t* flag = nullptr) {
    RBTextureRef* target = node->Render(time, width, height, flag);
    if (!target) return false;
    frame.width = width;
    frame.height = height;
    frame.rgba.assign(size_t(width) * size_t(height) * 4, -1.0f);
    bool ok = target->ReadPixels(frame.rgba.data());
    target->Release();
    return ok;
}

// Sets a control from text as the user would; a failure is reported to the
// running test with the host's reason.
bool set_control(KpxFXNode* node, const char* key, const char* value);

// What a command printed (standard output and error together) and its exit
// status (-1 when it did not exit normally or could not start).
struct CliRun {
    int status = -1;
    std::string output;
};

// Runs a shell command line, its error output joined to its output.
CliRun run_command(const std::string& command);
// Runs the kpxhost program with these arguments.
CliRun run_kpxhost(const std::string& arguments);

// A test with a scratch folder of its own ("/tmp/<prefix>_XXXXXX"), removed
// after the test.
class ScratchFolderTest : public testing::Test {
protected:
    explicit ScratchFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;

    // Runs kpxhost on a plug-in with these options, writing `out_name` in the
    // scratch folder, and reads the frame back; both must succeed.
    kpxhost::Image Render(const std::string& plugin_file, const std::string& options, const std::string& out_name);

    std::string dir;

private:
    std::string prefix_;
};
