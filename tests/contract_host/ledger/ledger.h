// The ledger of the contract host: what the host libraries built from the
// contract (tests/contract_host/host) and the program that drives the
// deliverables on them share, and nothing a deliverable may see.
//
// - Notes: one line per host call worth checking, in call order.
// - Faults: every way a deliverable was seen to reach the host that the
//   contract does not give it (a wrong record, a changed byte the host owns, a
//   bad argument).  A call the contract gives no meaning at all (a slot of a
//   table that no operation occupies, a suite entry no function fills) cannot
//   be answered: it ends the process at once with its reason.
// - Host objects: blocks of poison (kPoison) in which only the bytes the
//   contract fixes hold values; the host checks after each call into a
//   deliverable that none of the other bytes changed.
// - Tables: tables of virtual operations and suites whose every entry is a
//   trap until the host fills the ones the contract numbers.
// - Controls: the host libraries hand the driver their host-side operations
//   (things a real host does that no deliverable calls) here, as objects with
//   virtual operations, so that the libraries export the contract's names
//   alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define LEDGER_API __attribute__((visibility("default")))

namespace ledger {

constexpr uint8_t kPoison = 0xA5;

LEDGER_API void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
LEDGER_API std::vector<std::string> notes();
LEDGER_API void clear_notes();
// Notes that begin with `prefix`.
LEDGER_API int count(const std::string& prefix);

LEDGER_API void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
LEDGER_API std::vector<std::string> faults();
// Prints the reason ("contract: ...") and ends the process with kFatalExit.
[[noreturn]] LEDGER_API void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int kFatalExit = 86;

// A host object of `size` bytes, all poison; registered under its class name
// (what a trap names when one of its slots is called).  Freed with drop().
LEDGER_API void* make_object(const char* class_name, size_t size);
LEDGER_API void drop(void* object);
LEDGER_API void name_object(const void* object, const char* class_name);
LEDGER_API const char* class_of(const void* object);

// Byte ranges [first, first + size) of a host object that hold the
// contract's fields (every other byte must stay poison).
using Fields = std::vector<std::pair<size_t, size_t>>;
// Records a fault for every byte outside `fields` that is not poison.
LEDGER_API bool check_poison(const void* object, size_t size, const Fields& fields, const char* what);

// A table of `slots` virtual operations of a class, each a trap that ends
// the process naming the class of the object it was called on and the slot.
// The table lives as long as the process.
LEDGER_API void** trap_table(int slots);
constexpr int kMaxSlots = 512;
// A suite table of `entries` functions, each a trap naming the suite and the
// entry's byte offset.  `suite` numbers the suite (0 to kMaxSuites - 1).
LEDGER_API void** suite_table(int suite, const char* name, int entries);
constexpr int kMaxSuites = 16;
constexpr int kMaxSuiteEntries = 128;

// Host-side operations of a host library, by name.
LEDGER_API void set_control(const char* name, void* control);
LEDGER_API void* control(const char* name);

}  // namespace ledger
