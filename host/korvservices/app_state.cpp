// krrv_state: the host application's state, and the stand-in's controls of
// it (standin/korvservices_standin.h).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "korvservices/app_state.h"
#include "standin/korvservices_standin.h"

namespace {

// value is what krrv_state answers for one id; calls counts the krrv_state calls for that id.
struct StateEntry {
    int value = 0;
    long calls = 0;
};

struct AppState {
    std::mutex mutex;
    std::condition_variable called;
    std::map<int, StateEntry> entries;
    bool environment_read = false;

    // Reads KORVSERVICES_KRRV_STATE once ("<which>:<value>,..."); a malformed
    // entry is skipped.  Holding `mutex`.
    void read_environment() {
        if (environment_read) return;
        // Set before parsing so the variable is read once even if it is unset or malformed.
        environment_read = true;
        const char* text = std::getenv("KORVSERVICES_KRRV_STATE");
        if (!text) return;
        std::string all = text;
        size_t start = 0;
        // Items are split at commas, and the loop also runs once for the empty item after a
        // trailing comma. An item is used only when digits fill everything before the colon and
        // the value parses to the item's end: "3:1,x:2,5:" sets 3 to 1 only, and a repeated id
        // keeps its last value.
        while (start <= all.size()) {
            size_t end = all.find(',', start);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(start, end - start);
            size_t colon = item.find(':');
            if (colon != std::string::npos) {
                char* a_end = nullptr;
                char* b_end = nullptr;
                long which = std::strtol(item.c_str(), &a_end, 10);
                long value = std::strtol(item.c_str() + colon + 1, &b_end, 10);
                if (a_end == item.c_str() + colon && colon > 0 && b_end && *b_end == 0 && colon + 1 < item.size())
                    entries[static_cast<int>(which)].value = static_cast<int>(value);
            }
            start = end + 1;
        }
    }
};

AppState& app_state() {
    static AppState* state = new AppState;  // never destroyed: asked from any thread until the end
    return *state;
}

}  // namespace

int krrv_state(int which) {
    AppState& s = app_state();
    int value;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.read_environment();
        // operator[] creates an entry with value 0 for an id never set, so calls of unknown ids
        // are counted too.
        StateEntry& e = s.entries[which];
        ++e.calls;
        value = e.value;
    }
    // Notified after the lock is released, waking wait_krrv_state_calls to recheck its count.
    s.called.notify_all();
    return value;
}

namespace korvservices_standin {

void set_krrv_state(int which, int value) {
    AppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Read first, so the environment can never overwrite a value set here later.
    s.read_environment();
    s.entries[which].value = value;
}

int krrv_state_value(int which) {
    AppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read_environment();
    // find, unlike krrv_state, creates no entry for an unknown id.
    auto it = s.entries.find(which);
    return it == s.entries.end() ? 0 : it->second.value;
}

long krrv_state_calls(int which) {
    AppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.entries.find(which);
    return it == s.entries.end() ? 0 : it->second.calls;
}

// True once the id's calls reach count, false when the limit passes; a limit of 0 or less checks
// only once. An id never asked stays false even for a count of 0.
bool wait_krrv_state_calls(int which, long count, int limit_ms) {
    AppState& s = app_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.called.wait_for(lock, std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0), [&] {
        auto it = s.entries.find(which);
        return it != s.entries.end() && it->second.calls >= count;
    });
}

}  // namespace korvservices_standin
