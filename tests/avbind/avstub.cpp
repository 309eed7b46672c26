// A stand-in FFmpeg library for the loader's tests: defines every entry point
// of one library (AVSTUB_LIST) as a function that only notes its call; the
// version function returns AVSTUB_VERSION.  avstub_calls() gives the calls
// noted so far, one name a line.  Without AVSTUB_LIST the library defines no
// entry point at all.
#include <string>
#include <type_traits>

#include "avbind.h"

namespace {

std::string& calls() {
    static std::string noted;
    return noted;
}

template <typename T>
T stub(const char* name) {
    calls() += name;
    calls() += '\n';
    if constexpr (std::is_void_v<T>) {
        return;
    } else if constexpr (std::is_same_v<T, unsigned>) {
        return AVSTUB_VERSION;  // only the version functions return unsigned
    } else {
        return T{};
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* avstub_calls() { return calls().c_str(); }

#ifdef AVSTUB_LIST
#define AVSTUB_DEFINE(ret, name, params) \
    extern "C" __attribute__((visibility("default"))) ret name params { return stub<ret>(#name); }
AVSTUB_LIST(AVSTUB_DEFINE)
#endif
