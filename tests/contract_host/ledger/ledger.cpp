/*
 * Keeps one process-wide record behind one mutex: notes of host calls, faults where a deliverable
 * broke the contract, a map from host object addresses to class names, and named control pointers.
 * Host code calls note or fault as it goes, and readers get copies through notes, faults and
 * count. A normal exit writes the ledger from a destructor function, while fatal writes it itself
 * before _exit. Host objects from make_object start as poison for check_poison to scan later, and
 * trap_table and suite_table fill tables with compile-time trap functions that report which slot
 * or entry was called.
 */
#include "ledger.h"

#include <link.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace ledger {
namespace {

// Kept for the whole life of the process (never destroyed), so that the
// ledger can be written out after every other library's statics are gone.
std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::string>& note_list() {
    static auto* v = new std::vector<std::string>;
    return *v;
}
std::vector<std::string>& fault_list() {
    static auto* v = new std::vector<std::string>;
    return *v;
}
// Keyed by address: a later name_object on the same address replaces the name, and drop erases the
// entry.
std::map<const void*, std::string>& objects() {
    static auto* m = new std::map<const void*, std::string>;
    return *m;
}
// A later set_control with the same name replaces the earlier pointer.
std::map<std::string, void*>& controls() {
    static auto* m = new std::map<std::string, void*>;
    return *m;
}

// A program run on the contract host by the driver writes its ledger to the
// file CONTRACT_LEDGER_OUT names when it ends: its notes, its faults and the
// libraries loaded in it, one a line behind a tag.
int add_library(dl_phdr_info* info, size_t, void* out) {
    // Callback for dl_iterate_phdr: objects with a null or empty name are skipped, and returning 0
    // lets the walk go on over every loaded object.
    if (info->dlpi_name && *info->dlpi_name) std::fprintf(static_cast<FILE*>(out), "library\t%s\n", info->dlpi_name);
    return 0;
}
void write_out() {
    // Nothing is written when the variable is unset or empty or the file cannot be opened; the
    // file is truncated on each write.
    const char* path = std::getenv("CONTRACT_LEDGER_OUT");
    if (!path || !*path) return;
    FILE* out = std::fopen(path, "w");
    if (!out) return;
    // The lock is held through the library walk as well, so another thread cannot append to the
    // lists while they are written.
    std::lock_guard<std::mutex> hold(lock());
    for (const std::string& line : note_list()) std::fprintf(out, "note\t%s\n", line.c_str());
    for (const std::string& line : fault_list()) std::fprintf(out, "fault\t%s\n", line.c_str());
    dl_iterate_phdr(add_library, out);
    std::fclose(out);
}
// The path that writes the ledger on a normal exit; fatal ends with _exit, which skips it.
__attribute__((destructor)) void write_at_exit() { write_out(); }

// One line of text: a trailing line end dropped, others shown as "\\n".
std::string vformat(const char* format, va_list args) {
    char text[2048];
    // vsnprintf cuts longer text off at 2047 characters.
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The search resumes two past each hit, after the inserted backslash and n; e.g. "a\nb\n"
    // loses its trailing newline and becomes "a\\nb". Carriage returns inside the text are kept.
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2)) line.replace(at, 1, "\\n");
    return line;
}

// Traps of the slots of a class's table.
template <int N>
void slot_trap(void* self) {
    // Each slot index gets its own instantiation, so the trap knows its slot without any argument;
    // self is the object pointer the caller passes first, and its class is looked up in the
    // registry.
    fatal("%s (object %p): slot %d of its table of virtual operations called, which the contract does not number",
          class_of(self), self, N);
}
template <size_t... N>
constexpr std::array<void*, sizeof...(N)> slot_traps(std::index_sequence<N...>) {
    return {reinterpret_cast<void*>(&slot_trap<int(N)>)...};
}
// One trap per slot, slot_trap<0> to slot_trap<kMaxSlots - 1>, shared by every table that
// trap_table makes.
const std::array<void*, kMaxSlots> kSlotTraps = slot_traps(std::make_index_sequence<kMaxSlots>());

// Traps of the entries of a suite.
std::array<std::string, kMaxSuites> suite_names;
template <int S, int N>
void suite_trap() {
    // Entries are 8-byte pointers, so entry N is reported at offset N * 8; entry 5 shows as 0x28.
    // The name is read when the trap fires, so it is the last one given to suite_table for S.
    fatal("suite \"%s\": the function at offset 0x%X called, which the contract does not name",
          suite_names[S].c_str(), N * 8);
}
template <int S, size_t... N>
constexpr std::array<void*, sizeof...(N)> suite_traps_of(std::index_sequence<N...>) {
    return {reinterpret_cast<void*>(&suite_trap<S, int(N)>)...};
}
template <size_t... S>
constexpr std::array<std::array<void*, kMaxSuiteEntries>, sizeof...(S)> all_suite_traps(std::index_sequence<S...>) {
    return {suite_traps_of<int(S)>(std::make_index_sequence<kMaxSuiteEntries>())...};
}
// kMaxSuites rows of kMaxSuiteEntries traps, one for each suite number and entry.
const auto kSuiteTraps = all_suite_traps(std::make_index_sequence<kMaxSuites>());

}  // namespace

void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(lock());
    note_list().push_back(std::move(text));
}

std::vector<std::string> notes() {
    std::lock_guard<std::mutex> hold(lock());
    // Returns a copy, so callers can read it without the lock.
    return note_list();
}

void clear_notes() {
    std::lock_guard<std::mutex> hold(lock());
    note_list().clear();
}

int count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock());
    int n = 0;
    // compare returns zero only when the note starts with prefix; a shorter note never matches,
    // and an empty prefix counts every note.
    for (const std::string& line : note_list()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

namespace {
void record_fault(const char* format, va_list args) {
    std::string text = vformat(format, args);
    // Printed before the lock is taken, so the reason reaches stderr as soon as the fault is seen.
    std::fprintf(stderr, "contract: %s\n", text.c_str());
    std::lock_guard<std::mutex> hold(lock());
    fault_list().push_back(std::move(text));
}
}  // namespace

void fault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    record_fault(format, args);
    va_end(args);
}

std::vector<std::string> faults() {
    std::lock_guard<std::mutex> hold(lock());
    return fault_list();
}

void fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    record_fault(format, args);
    va_end(args);
    // Takes the lock, so fatal must not be called while the lock is held, since std::mutex is not
    // recursive.
    write_out();
    std::fflush(stderr);
    std::fflush(stdout);
    _exit(kFatalExit);
}

void* make_object(const char* class_name, size_t size) {
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes rounds up to 128.
    // Only the first size bytes are poisoned.
    void* object = std::aligned_alloc(64, (size + 63) / 64 * 64);
    if (!object) fatal("no memory for a host object of %zu bytes", size);
    std::memset(object, kPoison, size);
    name_object(object, class_name);
    return object;
}

void drop(void* object) {
    if (!object) return;
    {
        std::lock_guard<std::mutex> hold(lock());
        // The entry is erased in its own scope, so the lock is released before free.
        objects().erase(object);
    }
    std::free(object);
}

void name_object(const void* object, const char* class_name) {
    std::lock_guard<std::mutex> hold(lock());
    objects()[object] = class_name;
}

const char* class_of(const void* object) {
    std::lock_guard<std::mutex> hold(lock());
    auto found = objects().find(object);
    // The names live as long as the process: a trap reports one and ends it.
    static std::string unknown = "an object the host did not make";
    // An unregistered object gets a fixed description rather than null, so the trap's %s always
    // has a string.
    return found == objects().end() ? unknown.c_str() : found->second.c_str();
}

bool check_poison(const void* object, size_t size, const Fields& fields, const char* what) {
    const auto* bytes = static_cast<const uint8_t*>(object);
    bool intact = true;
    for (size_t i = 0; i < size; ++i) {
        bool field = false;
        // The fields are half-open ranges [first, first + length). Every field is tested for each
        // byte, so the cost is size times the number of fields.
        for (const auto& [first, length] : fields) field |= i >= first && i < first + length;
        if (field || bytes[i] == kPoison) continue;
        // One fault per run of changed bytes.
        size_t end = i;
        while (end < size && bytes[end] != kPoison) ++end;
        // The run ends only at poison or at size, so it may reach into a field's bytes. E.g. bytes
        // 0x10 to 0x13 changed gives one fault naming 0x10 to 0x13.
        fault("%s: bytes 0x%zX to 0x%zX changed, which the contract gives the deliverable no access to", what, i,
              end - 1);
        intact = false;
        // The loop's ++i then steps past end, which holds poison or lies past size.
        i = end;
    }
    return intact;
}

void** trap_table(int slots) {
    // Tables are allocated with new and never freed.
    if (slots > kMaxSlots) fatal("a table of %d slots is larger than the traps", slots);
    auto* table = new void*[size_t(slots)];
    for (int i = 0; i < slots; ++i) table[i] = kSlotTraps[size_t(i)];
    return table;
}

void** suite_table(int suite, const char* name, int entries) {
    if (suite < 0 || suite >= kMaxSuites || entries > kMaxSuiteEntries) fatal("suite table %d out of range", suite);
    // Names are stored by suite number, so calling again with the same number renames the traps of
    // earlier tables for that suite too.
    suite_names[size_t(suite)] = name;
    auto* table = new void*[size_t(entries)];
    for (int i = 0; i < entries; ++i) table[i] = kSuiteTraps[size_t(suite)][size_t(i)];
    return table;
}

void set_control(const char* name, void* control) {
    std::lock_guard<std::mutex> hold(lock());
    controls()[name] = control;
}

void* control(const char* name) {
    std::lock_guard<std::mutex> hold(lock());
    auto found = controls().find(name);
    // An unknown name gives null.
    return found == controls().end() ? nullptr : found->second;
}

}  // namespace ledger
