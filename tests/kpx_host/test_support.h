// Shared pieces of the plug-in host tests.
#pragma once

#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"

// The one headless context of the test program (made on first use).
krgfxw::Context* test_context();
// Path of a built program or plug-in.
std::string bin_path(const std::string& name);

// Collects the messages KorvCore reports while it lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    bool Contains(const std::string& text) const;
    std::vector<std::pair<int, std::string>> lines;

private:
    kr_msg_sink previous_;
    void* previous_user_ = nullptr;
};
