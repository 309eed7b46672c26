// The multi-destination copy as KorvCore offers it: the copy machinery
// itself lives in the operating-system layer (KorvOs), which the background
// process also uses directly.
#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"

namespace {

void copy_diagnostic(const char* text) { msgdebug("%s", text); }

// The machinery's diagnostics become this library's debug messages.
__attribute__((constructor)) void route_copy_diagnostics() { korvos::set_copy_diagnostics(copy_diagnostic); }

}  // namespace

int file_copy(const char* source, const char* destination, const char* const* destinations, bool reserved1,
              int64_t* bytes_out, void* reserved2, void* reserved3, file_copy_callback callback, void* user,
              bool reserved4) {
    return korvos::file_copy(source, destination, destinations, reserved1, bytes_out, reserved2, reserved3, callback,
                             user, reserved4);
}
