// The driver of the contract host: loads one deliverable on the host
// libraries built from the contract and runs its main path.  Every check
// that fails is a ledger fault; the driver's exit code says whether any was
// recorded.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench.h"
#include "ledger.h"

namespace drive {

// Folders of the build: the deliverables' and the contract host's.
struct Folders {
    std::string bin, host, source, scratch;
};
const Folders& folders();

// Records a fault unless `ok`; returns `ok`.
bool check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
void step(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A deliverable loaded as the host loads it (RTLD_NOW, local binding): every
// import must resolve, and each host function it imports must come from a
// host library it names itself.  Ends the process when it cannot be loaded.
struct Library {
    void* handle = nullptr;
    std::string path;
    void* symbol(const char* name, bool required = true) const;
};
Library load(const std::string& file);
// Unloads it and checks that it is gone from the process.
void unload(Library& library);
// The host libraries the file needs and the host functions it imports that
// live elsewhere than in a library it names.
void check_import_sources(const std::string& path);
// The functions and objects an ELF file exports, and those it imports.
std::set<std::string> exported_symbols(const std::string& path);
std::vector<std::string> imported_symbols(const std::string& path);
// The readable form of a symbol's name.
std::string demangle(const std::string& name);
// Whether a library of that file name is loaded from `folder`.
bool loaded_from(const std::string& folder, const std::string& file_name);

// A block of host memory of `size` bytes in poison, with the named fields
// filled by the caller.
struct Block {
    std::vector<uint8_t> bytes;
    explicit Block(size_t size) : bytes(size, ledger::kPoison) {}
    void* data() { return bytes.data(); }
    template <class T>
    void set(size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    template <class T>
    T get(size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Faults for bytes outside `fields` that are no longer poison.
    void check(const ledger::Fields& fields, const char* what) const {
        ledger::check_poison(bytes.data(), bytes.size(), fields, what);
    }
};

// Calls slot `index` of an object's table of virtual operations (a
// deliverable's object, or one the host hands out).
template <class R, class... A>
R slot(void* object, int index, A... args) {
    void** table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return reinterpret_cast<R (*)(void*, A...)>(table[index])(object, args...);
}

// The drive of each kind of deliverable.
using Drive = std::function<void(const std::string& file)>;
void drive_kpx(const std::string& file);
void drive_format(const std::string& file);
void drive_panel_driver(const std::string& file);
void drive_video(const std::string& file);
void drive_dmx(const std::string& file);
void drive_ffmpeg_loader(const std::string& file);
void drive_main_entry(const std::string& file);
void drive_launcher(const std::string& file);
void drive_background(const std::string& file);
// The probe plug-in of the contract host with one offence ("none": none).
void drive_probe(const std::string& offence);

// Runs a program with the contract host's libraries first on its library
// path; its ledger (notes, faults, loaded libraries) comes back.
struct ChildLedger {
    int status = -1;
    std::vector<std::string> notes, faults, libraries;
    std::string output;
};
ChildLedger run_on_host(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// A scratch folder of the run.
std::string scratch(const std::string& name);

}  // namespace drive
