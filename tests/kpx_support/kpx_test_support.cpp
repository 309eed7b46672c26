/*
 * Shared helpers for plug-in tests: built programs found through KORV_BIN_DIR, one headless
 * context destroyed by a global test environment, a per-program cache of loaded plug-ins, control
 * checks and setters that report into the running test, and kpxhost runs through the shell.
 * ScratchFolderTest gives each test its own folder, which Render writes into and TearDown deletes.
 */
#include "kpx_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace {
// Closes the headless context after the last test, while the libraries it
// uses are still loaded.
class GraphicsEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (krgfxw::Context* context = GfxGetContext()) krgfxw::Context::Destroy(context);
    }
};
// Registered during static initialisation, so the test framework owns it and calls TearDown after
// the last test.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new GraphicsEnvironment);
}  // namespace

std::string bin_path(const std::string& name) {
    // With KORV_BIN_DIR unset, names resolve against the current directory, for example
    // "./kpxhost".
    const char* dir = std::getenv("KORV_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

krgfxw::Context* headless_context() {
    // Returns the existing context when there is one, so only the first call creates it.
    if (krgfxw::Context* context = GfxGetContext()) return context;
    return krgfxw::Context::CreateHeadless();
}

const kpxhost::Plugin& plugin(const std::string& file) {
    // A function-local static: a second request for the same file returns the same loaded object.
    static std::map<std::string, std::unique_ptr<kpxhost::Plugin>> loaded;
    auto& slot = loaded[file];
    if (!slot) {
        std::string error;
        slot = kpxhost::Plugin::Load(bin_path(file), error);
        if (!slot) {
            ADD_FAILURE() << error;
            // Stops the program, because the caller gets a reference and there is nothing to refer
            // to.
            std::abort();
        }
    }
    return *slot;
}

void expect_control(const KpxControl* c, const ControlWant& want) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, want.kind);
    EXPECT_EQ(c->key, want.key);
    EXPECT_EQ(c->label, want.label);
    EXPECT_EQ(c->shown, want.shown);
    if (want.row >= 0) {
        EXPECT_EQ(c->row, want.row);
        EXPECT_EQ(c->column, want.column);
        EXPECT_EQ(c->width, want.width);
        EXPECT_EQ(c->height, want.height);
    }
    // The same value field is a slider's value, a choice's index or a check box's 0/1, so it is
    // compared per kind.
    switch (want.kind) {
    case KPX_CONTROL_SLIDER:
        EXPECT_EQ(c->value, want.value);
        EXPECT_EQ(c->minimum, want.minimum);
        EXPECT_EQ(c->maximum, want.maximum);
        EXPECT_EQ(c->step, want.step);
        EXPECT_EQ(c->animatable, want.animatable);
        break;
    case KPX_CONTROL_CHOICE: {
        EXPECT_EQ(c->selected, int(want.value));
        std::string items;
        // Labels are joined with commas and no trailing comma: A, B, C gives "A,B,C".
        for (const KpxControlItem& item : c->items) items += (items.empty() ? "" : ",") + item.label;
        if (want.items) {
            EXPECT_EQ(items, want.items);
        }
        break;
    }
    case KPX_CONTROL_CHECKBOX: EXPECT_EQ(c->bool_value, want.value != 0); break;
    default: break;
    }
}

bool set_control(KpxFXNode* node, const char* key, const char* value) {
    std::string error;
    bool ok = node->SetControlFromText(key, value, &error);
    EXPECT_TRUE(ok) << key << "=" << value << ": " << error;
    return ok;
}

CliRun run_command(const std::string& command) {
    CliRun r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
    int status = pclose(pipe);
    // A command ended by a signal gets -1, as does a failed popen through CliRun's default.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

CliRun run_kpxhost(const std::string& arguments) { return run_command(bin_path("kpxhost") + " " + arguments); }

void ScratchFolderTest::SetUp() {
    std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
    // pattern.data() is writable, so mkdtemp fills in the X's in the string itself.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ScratchFolderTest::TearDown() { std::system(("rm -rf '" + dir + "'").c_str()); }

kpxhost::Image ScratchFolderTest::Render(const std::string& plugin_file, const std::string& options,
                                         const std::string& out_name) {
    std::string out = dir + "/" + out_name;
    // The plug-in path and output path are quoted for the shell; options are passed unquoted so
    // they can hold several arguments.
    CliRun r = run_kpxhost("'" + bin_path(plugin_file) + "' " + options + " --out '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    kpxhost::Image image;
    std::string error;
    // Both steps only record failures, so an image is returned even when either fails.
    EXPECT_TRUE(kpxhost::read_image(out, image, error)) << error;
    return image;
}
