/*
 * Graphics context and message helpers for the host tests. A global gtest environment destroys
 * whatever context is current once every test has run. test_context reuses the current context or
 * makes a headless one. bin_path places a built file under KORV_BIN_DIR. MessageCapture collects
 * every message while it lives, then restores the previous sink.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "korvcore/korvcore.h"

namespace {
class GraphicsEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (krgfxw::Context* context = GfxGetContext()) krgfxw::Context::Destroy(context);
    }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new GraphicsEnvironment);
}  // namespace

krgfxw::Context* test_context() {
    if (krgfxw::Context* context = GfxGetContext()) return context;
    return krgfxw::Context::CreateHeadless();
}

std::string bin_path(const std::string& name) {
    const char* dir = std::getenv("KORV_BIN_DIR");
    // Without the variable, bin_path("a.kpx") gives "./a.kpx".
    return std::string(dir ? dir : ".") + "/" + name;
}

MessageCapture::MessageCapture() {
    previous_ = kr_set_message_sink(
        [](int level, const char* text, void* user) {
            static_cast<MessageCapture*>(user)->lines.emplace_back(level, text ? text : "");
        },
        this, &previous_user_);
}

MessageCapture::~MessageCapture() { kr_set_message_sink(previous_, previous_user_); }

bool MessageCapture::Contains(const std::string& text) const {
    for (auto& line : lines)
        if (line.second.find(text) != std::string::npos) return true;
    return false;
}
