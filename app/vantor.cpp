// Vantor: the application's main entry.  KorvaneMain reads the command line,
// sets the host's services up and runs the application: the user-interface
// loop on the calling thread and the engine on the thread "KR-Main" (or both
// on the calling thread), then closes the services.  A fault or an unknown
// exception on any of the application's threads is reported with the
// machine's memory load.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "command_line.h"
#include "fault_signals.h"
#include "korvcomponents/korvcomponents.h"
#include "korvcore/korvcore.h"
#include "korvservices/app_services.h"

#define VANTOR_EXPORT extern "C" __attribute__((visibility("default")))

VANTOR_EXPORT int KorvaneMain(int argc, char** argv);

namespace {

constexpr int kBuildNumber = 1187;
constexpr int kMinimumScreenWidth = 1024;
// How long one wait for the engine thread lasts before the next.
constexpr int64_t kEngineJoinMilliseconds = 30000;

constexpr char kStars56[] = "********************************************************";
constexpr char kStars42[] = "******************************************";
static_assert(sizeof kStars56 == 57 && sizeof kStars42 == 43);

// The guarded region's fault handlers, while KorvaneMain runs them.
std::atomic<const korvapp::FaultSignalScope*> g_fault_scope{nullptr};

int engine_thread(const char* const* media_path) {
    krrv_gctx_make_current();
    krrv_init_main_loop_thread();
    kr_file_filter_register_builtin();
    krgfxw::Context* context = krrv_get_gfx_context(true);
    int width = 0, height = 0;
    krrv_screensize(width, height);

    char failure[128] = "";
    if (context && !context->IsSupported()) {
        std::snprintf(failure, sizeof failure, "%s", "Invalid Graphics Board");
    } else if (width < kMinimumScreenWidth) {
        std::snprintf(failure, sizeof failure, "Invalid Screen Resolution! (Minimum is %d pixels wide)",
                      kMinimumScreenWidth);
    }
    if (failure[0])
        KR_StartupError(failure);
    else
        KR_Run_Loop(*media_path);

    krrv_terminate_ui_loop();
    krrv_close_main_loop_thread();
    KR_SysClosedown();
    krrv_gctx_clear_current();
    return 0;
}

// The engine's thread.  An exception that escapes the engine ends the
// interface loop and travels to the calling thread, which reports it as it
// reports its own.
struct EngineThread {
    char media_buffer[korvapp::kMediaPathSize];
    const char* media_path;  // media_buffer, or null
    std::exception_ptr escaped;
};

int engine_thread_main(void* argument) {
    korvapp::AltSignalStack alt_stack;
    auto* engine = static_cast<EngineThread*>(argument);
    try {
        return engine_thread(&engine->media_path);
    } catch (...) {
        engine->escaped = std::current_exception();
        krrv_terminate_ui_loop();
    }
    return 0;
}

// A fault on any thread while the guarded region runs: reported, the
// services closed (division by zero) or aborted (any other fault), then
// handed on to the handler outside the region, which ends the process.
void on_fault(int signal, korvapp::FaultInfo* info, void* context) {
    static std::atomic<bool> reporting{false};
    if (reporting.exchange(true)) {
        // Another thread's fault is being reported; the process ends with it.
        for (;;) korvos::wait_for_signal();
    }
    if (korvos::is_integer_division(signal, info)) {
        msgerror("%s", kStars56);
        msgcont("'Divide by zero' exception..");
        krrv_closedown();
    } else {
        int load = korvapp::memory_load_percent();
        msgerror("%s", kStars56);
        if (signal == SIGSEGV)
            msgcont("Fatal Error (VM: %3d%%)", load);
        else
            msgcont("Fatal Error, Exception: 0x%08x (VM: %3d%%)", static_cast<unsigned>(signal), load);
        msgcont("%s", kStars56);
        msgcont("%s", "");
        krrv_abort();
    }
    korvapp::pass_fault_on(g_fault_scope.load(), signal, info, context);
}

void run_two_threads(const korvapp::AppCommandLine& line) {
    msginfo("Start the engine!");
    krrv_gctx_clear_current();
    // The engine's state outlives this call: when the interface loop throws,
    // the exception is reported while the engine may still run.
    static EngineThread engine;
    std::memcpy(engine.media_buffer, line.media_buffer, sizeof engine.media_buffer);
    engine.media_path = line.media_path ? engine.media_buffer : nullptr;
    engine.escaped = nullptr;
    int id = mp_start_thread("KR-Main", engine_thread_main, &engine);
    if (id < 0) {
        msgerror("Cannot start the engine thread \"KR-Main\"");
    } else {
        krrv_run_ui_loop(true);
        // The engine ends the interface loop when it ends.  Wait, blocked,
        // until its thread is gone, so the services close only after the
        // engine is done with them.
        while (mp_join_thread(id, kEngineJoinMilliseconds) == MP_JOIN_TIMEOUT) {
        }
    }
    krrv_gctx_make_current();
    if (engine.escaped) std::rethrow_exception(engine.escaped);
}

void run_one_thread(const korvapp::AppCommandLine& line) {
    krrv_gctx_make_current();
    krrv_run_ui_loop(false);
    engine_thread(&line.media_path);
}

}  // namespace

int KorvaneMain(int argc, char** argv) {
    msginfo("KORVANE PRODUCT SUITE 9.8 (Build %d Win64) started", kBuildNumber);
    korvapp::AppCommandLine line;
    korvapp::scan_command_line(argc, argv, line);
    if (!krrv_setup(true, "KorvanerKORVANE PRODUCT SUITE", "KORVANE PRODUCT SUITE", line.startup_flags)) return 0;

    korvapp::AltSignalStack alt_stack;
    {
        korvapp::FaultSignalScope fault_scope;
        g_fault_scope = &fault_scope;
        fault_scope.install(on_fault);
        try {
            if (line.performance) stats_setup_fpc(true);
            if (line.two_threads)
                run_two_threads(line);
            else
                run_one_thread(line);
            if (!line.media_path) msginfo("System Logged-off..");
            krrv_closedown();
        } catch (...) {
            msgerror("%s", kStars42);
            msgcont("Uknown Exception..");
            krrv_closedown();
        }
    }
    g_fault_scope = nullptr;
    return 0;
}
