// Control-surface driver contract: the two records the host and a driver
// exchange and the four entry points every driver library exports.
//
// The host loads a driver library, looks the four functions up by their
// plain names, starts the driver with CSDriverInit, drains the driver's
// events with CSDriverPoll, shows texts on the panel with CSDriverText and
// ends the driver with CSDriverExit.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define CSDRIVER_API __attribute__((visibility("default")))
#else
#define CSDRIVER_API
#endif

// One entry of the option list handed to CSDriverInit; the list ends with an
// entry whose key is null.  Keys are compared case-sensitively; a driver
// ignores keys it does not know.
struct CSDriverOption {
    const char* key;
    const char* value;
};
static_assert(sizeof(void*) != 8 || sizeof(CSDriverOption) == 16, "CSDriverOption is two pointers");
static_assert(offsetof(CSDriverOption, value) == sizeof(void*), "value follows key");

// One event handed to the host.
struct CSDriverEvent {
    int32_t reserved;  // always 0
    int32_t code;      // kind << 16 | control index
    int32_t value;     // button: 1 pressed, 0 released; relative control: signed steps
};
static_assert(sizeof(CSDriverEvent) == 12, "CSDriverEvent is 12 bytes");
static_assert(offsetof(CSDriverEvent, reserved) == 0, "reserved at offset 0");
static_assert(offsetof(CSDriverEvent, code) == 4, "code at offset 4");
static_assert(offsetof(CSDriverEvent, value) == 8, "value at offset 8");

// Event kinds (the upper half of CSDriverEvent::code).
enum {
    CS_EVENT_BUTTON = 1,
    CS_EVENT_RELATIVE = 2,
};

constexpr int32_t cs_event_code(int32_t kind, int32_t index) { return (kind << 16) | index; }
constexpr int32_t cs_event_kind(int32_t code) { return code >> 16; }
constexpr int32_t cs_event_index(int32_t code) { return code & 0xFFFF; }

extern "C" {

// Makes the driver's option record from `options` and starts the driver
// thread.  1 when the thread runs, 0 otherwise.
CSDRIVER_API int CSDriverInit(const CSDriverOption* options);
// Hands the caller the events that arrived since the last call: *events
// points at the first of them and the result is their number (0: nothing new,
// *events left alone).  The events stay valid until the next call.
//
// The driver keeps the events in a ring of 60 slots.  A run ends at the
// ring's last slot; the events after it come with the next call.  When more
// than 60 events arrive between two calls the oldest give way: the newest 60
// are handed out, in order, and exactly 60 are all handed out.  (Index
// arithmetic alone, a write index and a read index with no count, cannot
// tell a full ring from an empty one and would lose a whole lap of 60; the
// ring counts its waiting events instead.)
CSDRIVER_API int CSDriverPoll(CSDriverEvent** events);
// Shows `text` on the panel's screen at `position` (the driver's line).  The
// first argument is not read.  Returns 0.
CSDRIVER_API int CSDriverText(void* reserved, const char* text, int position);
// Stops the driver: closes the link to the panel, ends the driver's threads
// and frees its options.  Returns 0.
CSDRIVER_API int CSDriverExit();

typedef int (*CSDriverInitFn)(const CSDriverOption* options);
typedef int (*CSDriverPollFn)(CSDriverEvent** events);
typedef int (*CSDriverTextFn)(void* reserved, const char* text, int position);
typedef int (*CSDriverExitFn)();

}  // extern "C"
