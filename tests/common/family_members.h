// How many members of a seeded family a test runs.  The release pass runs
// every member; the sanitizer passes set KORV_FAMILY_MEMBERS (to 1): they
// check threads, memory and edges, which one member of each family reaches,
// while the members' quality margins are the release pass's to check.
#pragma once

#include <algorithm>
#include <cstdlib>

inline int family_members(int members) {
    const char* cap = std::getenv("KORV_FAMILY_MEMBERS");
    if (!cap || !*cap) return members;
    return std::clamp(std::atoi(cap), 1, members);
}
