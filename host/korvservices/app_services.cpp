// The application services of the main entry (the krrv_* calls, the
// statistics and file-filter set-up, the graphics context's support check).
// Every call is recorded; the answers come from the settings documented in
// standin/korvservices_standin.h.

#include "korvservices/app_services.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "standin/korvservices_standin.h"

using korvservices_standin::record_call;
using korvservices_standin::setting_number;
using korvservices_standin::setting_text;

namespace {

// A null string is recorded as the visible "(null)" instead of an empty argument; flags are
// recorded as "1" or "0".
std::string text(const char* s) { return s ? s : "(null)"; }
std::string flag(bool b) { return b ? "1" : "0"; }

// The user-interface loop: runs until krrv_terminate_ui_loop.
std::mutex g_ui_mutex;
std::condition_variable g_ui_ended;
// Set once by krrv_terminate_ui_loop and never cleared, so every later krrv_run_ui_loop(true)
// returns at once as "terminated".
bool g_ui_terminated = false;

// Only IsSupported gives a real answer, the one fixed at construction; each of the three numbered
// slots goes to unexpected.
class StandInContext final : public krgfxw::Context {
public:
    explicit StandInContext(bool supported) : supported_(supported) {}
    int64_t Slot00() override { return unexpected(0); }
    int64_t Slot01() override { return unexpected(1); }
    int64_t Slot02() override { return unexpected(2); }
    bool IsSupported() override {
        record_call("krgfxw::Context::IsSupported", {flag(supported_)});
        return supported_;
    }

private:
    // A slot the main entry has no business calling: recorded and logged,
    // answered 0.
    static int64_t unexpected(int slot) {
        // Recorded as well as printed to stderr, so the call record shows it even when stderr is
        // not kept.
        record_call("krgfxw::Context: unexpected call", {std::to_string(slot)});
        std::fprintf(stderr, "krgfxw::Context: unexpected call of virtual slot %d\n", slot);
        return 0;
    }

    bool supported_;
};

}  // namespace

void krrv_add_commandline(const char* argument) { record_call("krrv_add_commandline", {text(argument)}); }

void krrv_set_xml_commandline_script(const char* path) { record_call("krrv_set_xml_commandline_script", {text(path)}); }

void win_disable_cursor_colors() { record_call("win_disable_cursor_colors"); }

// Fails only when KORVCOMPONENTS_SETUP is exactly "fail"; an unset or any other value succeeds.
bool krrv_setup(bool full, const char* application, const char* title, int startup_flags) {
    record_call("krrv_setup", {flag(full), text(application), text(title), std::to_string(startup_flags)});
    return setting_text("KORVCOMPONENTS_SETUP") != "fail";
}

void stats_setup_fpc(bool on) { record_call("stats_setup_fpc", {flag(on)}); }

void krrv_gctx_clear_current() { record_call("krrv_gctx_clear_current"); }

void krrv_gctx_make_current() { record_call("krrv_gctx_make_current"); }

// Blocks until krrv_terminate_ui_loop or until KORVCOMPONENTS_UI_LIMIT_MS (60000 by default)
// passes. The predicate covers a terminate that came before the wait, and a limit of 0 or less
// checks the flag only once. The second record tells which way the loop ended.
void krrv_run_ui_loop(bool run) {
    record_call("krrv_run_ui_loop", {flag(run)});
    if (!run) return;
    long limit = setting_number("KORVCOMPONENTS_UI_LIMIT_MS", 60000);
    std::unique_lock<std::mutex> lock(g_ui_mutex);
    bool ended = g_ui_ended.wait_for(lock, std::chrono::milliseconds(limit), [] { return g_ui_terminated; });
    lock.unlock();
    record_call("krrv_run_ui_loop.return", {ended ? "terminated" : "limit"});
}

void krrv_terminate_ui_loop() {
    record_call("krrv_terminate_ui_loop");
    std::lock_guard<std::mutex> lock(g_ui_mutex);
    // The flag is set under the mutex the waiter holds, so a waiter between its check and its
    // sleep cannot miss the notify.
    g_ui_terminated = true;
    g_ui_ended.notify_all();
}

void krrv_init_main_loop_thread() { record_call("krrv_init_main_loop_thread"); }

void krrv_close_main_loop_thread() { record_call("krrv_close_main_loop_thread"); }

void kr_file_filter_register_builtin() { record_call("kr_file_filter_register_builtin"); }

// Both contexts are statics, so the returned pointers stay valid for the whole run; "none" gives
// null, "unsupported" a context answering false, and any other value, unset included, the
// supported one. create is only recorded.
krgfxw::Context* krrv_get_gfx_context(bool create) {
    record_call("krrv_get_gfx_context", {flag(create)});
    static StandInContext supported(true);
    static StandInContext unsupported(false);
    std::string board = setting_text("KORVCOMPONENTS_GFX_BOARD");
    if (board == "none") return nullptr;
    if (board == "unsupported") return &unsupported;
    return &supported;
}

void krrv_screensize(int& width, int& height) {
    width = 1920;
    height = 1080;
    std::string screen = setting_text("KORVCOMPONENTS_SCREEN");
    int w = 0, h = 0;
    char extra = 0;
    // The trailing %c makes any extra text a third conversion: "1280x720" gives 2 and is used,
    // "1280x720p" gives 3 and keeps 1920x1080.
    if (std::sscanf(screen.c_str(), "%dx%d%c", &w, &h, &extra) == 2) {
        width = w;
        height = h;
    }
    record_call("krrv_screensize", {std::to_string(width), std::to_string(height)});
}

void krrv_closedown() { record_call("krrv_closedown"); }

void krrv_abort() { record_call("krrv_abort"); }
