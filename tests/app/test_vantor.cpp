// A main entry for the launcher's tests: records the arguments it gets and
// the launcher's exported graphics hint as the running program shows it,
// and faults on request (TEST_VANTOR_FAULT=segv) to reach the launcher's
// own fault guard.

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record_line.h"

// The sanitizers would report the fault themselves instead of letting the
// signal reach the launcher.
extern "C" __attribute__((visibility("default"), no_sanitize_address, no_sanitize_undefined)) int KorvaneMain(int argc, char** argv) {
    std::vector<std::string> fields{std::to_string(argc)};
    for (int i = 0; i < argc; ++i) fields.push_back(argv[i] ? argv[i] : "(null)");
    append_record("KorvaneMain", fields);

    const void* hint = dlsym(RTLD_DEFAULT, "NvOptimusEnablement");
    append_record("NvOptimusEnablement",
                  {hint ? std::to_string(*static_cast<const int32_t*>(hint)) : std::string("missing")});

    const char* fault = std::getenv("TEST_VANTOR_FAULT");
    if (fault && std::strcmp(fault, "segv") == 0) *static_cast<volatile int*>(nullptr) = 1;
    return 7;
}
