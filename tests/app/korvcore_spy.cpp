// Preloaded into the launcher by the tests: records the launcher's calls into
// KorvCore (start-up, running the main entry, close-down, the system disk)
// and hands each one on to the real KorvCore.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "record_line.h"

namespace {

// KorvCore's functions have C++ linkage: they are found by their mangled
// names.
template <typename F>
F next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "korvcore spy: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

std::vector<std::string> with_arguments(std::vector<std::string> fields, int argc, char** argv) {
    fields.push_back(std::to_string(argc));
    for (int i = 0; i < argc; ++i) fields.push_back(argv[i] ? argv[i] : "(null)");
    return fields;
}

}  // namespace

bool kr_initialize(const char* program, const char* home_variable, int argc, char** argv) {
    append_record("kr_initialize", with_arguments({program ? program : "(null)",
                                                   home_variable ? home_variable : "(null)"},
                                                  argc, argv));
    static auto real = next<bool (*)(const char*, const char*, int, char**)>("_Z13kr_initializePKcS0_iPPc");
    bool result = real(program, home_variable, argc, argv);
    append_record("kr_initialize.return", {result ? "1" : "0"});
    return result;
}

int kr_rundll(const char* library, const char* export_name, int argc, char** argv) {
    append_record("kr_rundll", with_arguments({library ? library : "(null)", export_name ? export_name : "(null)"},
                                              argc, argv));
    static auto real = next<int (*)(const char*, const char*, int, char**)>("_Z9kr_rundllPKcS0_iPPc");
    int result = real(library, export_name, argc, argv);
    append_record("kr_rundll.return", {std::to_string(result)});
    return result;
}

void kr_closedown() {
    append_record("kr_closedown", {});
    static auto real = next<void (*)()>("_Z12kr_closedownv");
    real();
}

void kr_set_systemdisk(int disk) {
    append_record("kr_set_systemdisk", {std::to_string(disk)});
    static auto real = next<void (*)(int)>("_Z17kr_set_systemdiski");
    real(disk);
}
