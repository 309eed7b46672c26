/*
 * Installs a KorvCore message sink while the capture lives, appending each level and text to
 * lines. The previous sink and its user pointer are saved so the destructor can put them back.
 */
#include "message_capture.h"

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

int MessageCapture::Count(int level) const {
    int n = 0;
    for (auto& line : lines) n += line.first == level;
    return n;
}
