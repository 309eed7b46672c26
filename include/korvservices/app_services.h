// KorvServices: the application services that the application's main entry
// uses (the krrv_* calls, the statistics and file-filter set-up, the
// graphics context's support check).
#pragma once

#include <cstdint>

#include "korvservices/image.h"  // KORVSERVICES_API

namespace krgfxw {
// The host's graphics context, as the main entry sees it: the main entry
// calls IsSupported through slot 3 of the context's table of virtual
// operations and nothing else of it; slots 0 to 2 hold operations it never
// calls.  The libraries that draw see the same context through
// kpx/korvservices.h, which is never included together with this view.
class Context {
public:
    virtual int64_t Slot00() = 0;  // slots 0 to 2: never called here
    virtual int64_t Slot01() = 0;
    virtual int64_t Slot02() = 0;
    // slot 3: true when the graphics board can run the application.
    virtual bool IsSupported() = 0;

protected:
    ~Context() = default;
};
}  // namespace krgfxw

// Adds one argument of the application's command line to the host's list.
KORVSERVICES_API void krrv_add_commandline(const char* argument);
// Names a command script (.rvsx) to run after start-up.
KORVSERVICES_API void krrv_set_xml_commandline_script(const char* path);
// Shows the mouse cursor without colours.
KORVSERVICES_API void win_disable_cursor_colors();
// Sets the host's services up; false when that failed.
KORVSERVICES_API bool krrv_setup(bool full, const char* application, const char* title, int startup_flags);
// Switches the performance counters on or off.
KORVSERVICES_API void stats_setup_fpc(bool on);
// Releases / takes the graphics context on the calling thread.
KORVSERVICES_API void krrv_gctx_clear_current();
KORVSERVICES_API void krrv_gctx_make_current();
// true: runs the user-interface loop on the calling thread until the
// interface ends; false: prepares it and returns at once.
KORVSERVICES_API void krrv_run_ui_loop(bool run);
// Ends the user-interface loop.
KORVSERVICES_API void krrv_terminate_ui_loop();
// Prepares / closes the calling thread as the engine's thread.
KORVSERVICES_API void krrv_init_main_loop_thread();
KORVSERVICES_API void krrv_close_main_loop_thread();
// Registers the built-in file filters.
KORVSERVICES_API void kr_file_filter_register_builtin();
// The graphics context, or null when there is none.
KORVSERVICES_API krgfxw::Context* krrv_get_gfx_context(bool create);
// The size of the main screen in pixels.
KORVSERVICES_API void krrv_screensize(int& width, int& height);
// Closes the host's services in order.
KORVSERVICES_API void krrv_closedown();
// Shuts the host's services down at once after a fatal fault.
KORVSERVICES_API void krrv_abort();
