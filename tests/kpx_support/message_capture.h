// KorvCore messages collected while a capture lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "korvcore/korvcore.h"

// Collects the messages KorvCore reports while it lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    bool Contains(const std::string& text) const;
    // How many messages of this level came.
    int Count(int level) const;
    std::vector<std::pair<int, std::string>> lines;

private:
    kr_msg_sink previous_;
    void* previous_user_ = nullptr;
};
