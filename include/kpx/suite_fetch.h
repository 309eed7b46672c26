// Fetching a plug-in's suites from the host by name, each into the pointer of
// its own type:
//
//     if (!kpx::FetchSuites(info, kpx::Suite("Log", g_log), kpx::Suite("GFX", g_gfx))) return false;
//
// The suites are asked for in the order given; the first one the host does
// not have ends the fetch and the answer is false.  The pointers are written
// only when every suite came: they are library-wide and instances that live
// already render through them, so a creation that fails must leave them as
// they were.  A record without the host's get_suite finds none.
#pragma once

#include <cstddef>

#include "kpx/kpx.h"

namespace kpx {

// One suite to fetch: its name and the pointer it goes into.
template <class SuiteType>
struct SuiteSlot {
    const char* name;
    SuiteType*& into;
};

template <class SuiteType>
constexpr SuiteSlot<SuiteType> Suite(const char* name, SuiteType*& into) {
    return {name, into};
}

template <class... SuiteType>
bool FetchSuites(const KpxInformation* info, SuiteSlot<SuiteType>... suites) {
    if (!info || !info->get_suite) return false;
    void* found[sizeof...(SuiteType)] = {};
    size_t asked = 0;
    if (!(... && (found[asked++] = info->get_suite(suites.name)))) return false;
    size_t written = 0;
    ((suites.into = static_cast<SuiteType*>(found[written++])), ...);
    return true;
}

}  // namespace kpx
