// The Start and Done events order the host's and the background process's
// accesses to the shared record.  When both sides run in one process (the
// link tests) each side maps the events at its own address, so the thread
// sanitizer cannot see that ordering; these notes tell it, keyed by the
// event's name.  In other builds they compile to nothing.
#pragma once

#include <string>

#if defined(__SANITIZE_THREAD__)
#define BGT_LINK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BGT_LINK_TSAN 1
#endif
#endif

#ifdef BGT_LINK_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

inline void* BGTLinkSyncKey(const std::string& event_name) {
    static char keys[64];
    size_t hash = std::hash<std::string>()(event_name);
    return &keys[hash % sizeof(keys)];
}
// Before setting an event.
inline void BGTLinkNoteSet(const std::string& event_name) { __tsan_release(BGTLinkSyncKey(event_name)); }
// After a wait that found the event set.
inline void BGTLinkNoteWaited(const std::string& event_name) { __tsan_acquire(BGTLinkSyncKey(event_name)); }
#else
inline void BGTLinkNoteSet(const std::string&) {}
inline void BGTLinkNoteWaited(const std::string&) {}
#endif
