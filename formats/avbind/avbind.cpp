// Avbind: finds the FFmpeg libraries, keeps the highest version of each and
// publishes their entry points (see avbind.h).
#include "avbind.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvcore/korvcore.h"
#include "korvos/korv_module.h"

// The exported entry-point variables, null until their library is loaded.
#define AVBIND_DEFINE_ENTRY(ret, name, params) AVBIND_API ret(*_##name) params = nullptr;
// Each list of avbind_entries.h expands here into one definition per entry point: a function
// pointer named _ plus the FFmpeg name, with default visibility from AVBIND_API. Other modules
// therefore reach the same variable that the header declares.
AVBIND_AVCODEC_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_AVUTIL_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_AVFORMAT_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_SWSCALE_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_SWRESAMPLE_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_AVDEVICE_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_AVFILTER_ENTRIES(AVBIND_DEFINE_ENTRY)
AVBIND_POSTPROC_ENTRIES(AVBIND_DEFINE_ENTRY)
#undef AVBIND_DEFINE_ENTRY

namespace {

// One slot per library, numbered as the AVBIND_LIB values. g_handle, g_version, kVersionFunctions
// and kLibraryNames are all indexed by slot.
constexpr int kSlots = 8;

// One entry point: its library slot, its name and how to store it.
struct Entry {
    int slot;
    const char* name;
    // Writes a resolved address, or null, into the matching _name variable. The captureless
    // lambdas convert to plain function pointers, which lets kEntries stay a constant array.
    void (*store)(void* address);
};

// Each row macro fixes the slot for its list, 0 for avcodec up to 7 for postproc, matching
// AVBIND_LIB. #name gives the symbol that is looked up, and decltype casts the address back to the
// variable's own pointer type.
#define AVBIND_ROW_AVCODEC(ret, name, params) {0, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_AVUTIL(ret, name, params) {1, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_AVFORMAT(ret, name, params) {2, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_SWSCALE(ret, name, params) {3, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_SWRESAMPLE(ret, name, params) {4, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_AVDEVICE(ret, name, params) {5, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_AVFILTER(ret, name, params) {6, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},
#define AVBIND_ROW_POSTPROC(ret, name, params) {7, #name, [](void* a) { _##name = reinterpret_cast<decltype(_##name)>(a); }},

// Rows follow the list order of avbind_entries.h, library after library. This is the order in
// which first_load resolves entries and reports missing ones.
const Entry kEntries[] = {
    AVBIND_AVCODEC_ENTRIES(AVBIND_ROW_AVCODEC)
    AVBIND_AVUTIL_ENTRIES(AVBIND_ROW_AVUTIL)
    AVBIND_AVFORMAT_ENTRIES(AVBIND_ROW_AVFORMAT)
    AVBIND_SWSCALE_ENTRIES(AVBIND_ROW_SWSCALE)
    AVBIND_SWRESAMPLE_ENTRIES(AVBIND_ROW_SWRESAMPLE)
    AVBIND_AVDEVICE_ENTRIES(AVBIND_ROW_AVDEVICE)
    AVBIND_AVFILTER_ENTRIES(AVBIND_ROW_AVFILTER)
    AVBIND_POSTPROC_ENTRIES(AVBIND_ROW_POSTPROC)
};

// A library is recognised by the first of these functions it exports.
const char* const kVersionFunctions[kSlots] = {
    "avcodec_version",  "avutil_version",   "avformat_version", "swscale_version",
    "swresample_version", "avdevice_version", "avfilter_version", "postproc_version",
};

// The file names searched, in groups listed one after the other.
const char* const kPatterns[] = {"libav*.so.*", "libsw*.so.*", "libpost*.so.*"};
const char* const kLibraryNames[kSlots] = {
    "avcodec", "avutil", "avformat", "swscale", "swresample", "avdevice", "avfilter", "postproc",
};

// Holds seven lines, for slots 0 to 6. Postproc has no line here, and report_versions formats it
// separately, so AVBIND_POSTPROC must never index this array.
const char* const kVersionLines[kSlots - 1] = {
    "     : avcodec    V: %3d.%03d.%03d", "     : avutil     V: %3d.%03d.%03d",
    "     : avformat   V: %3d.%03d.%03d", "     : swscale    V: %3d.%03d.%03d",
    "     : swresample V: %3d.%03d.%03d", "     : avdevice   V: %3d.%03d.%03d",
    "     : avfilter   V: %3d.%03d.%03d",
};

// g_attempted makes the search run once per load cycle, and g_loaded keeps its outcome. g_users
// counts successful avbind_load calls not yet matched by avbind_unload.
bool g_attempted = false;
bool g_loaded = false;
int g_users = 0;
// For each slot: the open handle of the kept library (or null), and the value its version function
// returned.
void* g_handle[kSlots] = {};
uint32_t g_version[kSlots] = {};

// A symbol the library itself defines.  The dynamic loader's lookup also
// searches the libraries a library depends on (avformat would answer for
// avcodec_version); an entry point counts only when it lies in the library.
void* own_symbol(void* library, const char* name) {
    void* address = kr_resolve_symbol(library, name);
    if (!address) return nullptr;
    return korvos::library_defines(library, address) ? address : nullptr;
}

// lib<name>.so.<major> of one of the eight libraries.
bool is_library_file(const char* path) {
    // Only the base name is checked. "libavcodec.so.58" passes. "libavcodec.so",
    // "libavcodec.so.58.134.100" and "libavcodec.so.58a" fail, because after "lib", a library name
    // and ".so.", one or more digits and nothing else must follow.
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (std::strncmp(base, "lib", 3) != 0) return false;
    for (const char* name : kLibraryNames) {
        size_t n = std::strlen(name);
        if (std::strncmp(base + 3, name, n) != 0 || std::strncmp(base + 3 + n, ".so.", 4) != 0) continue;
        const char* major = base + 3 + n + 4;
        if (!*major) return false;
        for (const char* c = major; *c; ++c) {
            if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
        }
        return true;
    }
    return false;
}

// Opens the libraries of one folder; true when at least one slot is filled.
bool search_folder(const std::string& folder) {
    for (const char* pattern : kPatterns) {
        dir_list* list = flist_findfiles(folder.c_str(), pattern, false, 0);
        if (!list) continue;
        for (int i = 0; i < list->count; ++i) {
            const char* path = list->files[i];
            if (!is_library_file(path)) continue;
            void* handle = kr_open_library(path, 1);
            if (!handle) continue;
            int slot = -1;
            uint32_t version = 0;
            // Slots are tried in order, and the first version function the library itself defines
            // decides its slot.
            for (int s = 0; s < kSlots; ++s) {
                void* function = own_symbol(handle, kVersionFunctions[s]);
                if (function) {
                    slot = s;
                    version = reinterpret_cast<unsigned (*)(void)>(function)();
                    break;
                }
            }
            // A file that exports none of the version functions is closed again. Of several files
            // for one slot, the one with the larger version stays open and the other is closed;
            // when versions are equal, the one found first is kept.
            if (slot < 0) {
                kr_close_library(handle, false);
            } else if (!g_handle[slot]) {
                g_handle[slot] = handle;
                g_version[slot] = version;
            } else if (g_version[slot] < version) {
                kr_close_library(g_handle[slot], false);
                g_handle[slot] = handle;
                g_version[slot] = version;
            } else {
                kr_close_library(handle, false);
            }
        }
        flist_delete(list);
    }
    // Counts the slots filled by any pattern in this folder. first_load empties g_handle before
    // searching and stops at the first folder that returns true, so no earlier folder has filled a
    // slot.
    for (void* handle : g_handle) {
        if (handle) return true;
    }
    return false;
}

void clear_entries() {
    for (const Entry& entry : kEntries) entry.store(nullptr);
}

void report_versions() {
    msginfo("FFmpeg: Successfully loaded the libraries.");
    for (int s = 0; s < kSlots; ++s) {
        if (!g_handle[s]) continue;
        // The version is packed as major << 16 | minor << 8 | micro, so 0x3A0B64 prints as
        // 58.11.100. The same packing makes the comparison in search_folder rank by major, then
        // minor, then micro.
        int major = (g_version[s] >> 16) & 0xff, minor = (g_version[s] >> 8) & 0xff, micro = g_version[s] & 0xff;
        if (s == AVBIND_POSTPROC) {
            msgcont("     : postproc version: %d.%d.%d", major, minor, micro);
        } else {
            msgcont(kVersionLines[s], major, minor, micro);
        }
    }
}

void silent_log(void*, int, const char*, va_list) {}

// The first load: steps through the folders, resolves and sets up.
bool first_load(const char* folder) {
    // Set first, so later avbind_load calls skip the search even when this load fails.
    g_attempted = true;
    for (int s = 0; s < kSlots; ++s) {
        g_handle[s] = nullptr;
        g_version[s] = 0;
    }
    clear_entries();

    // At most three folders come before the system ones: the given folder, the program's folder
    // plus "bin64/FFmpeg", and $COMMONPROGRAMFILES/FFmpeg.
    std::string candidates[4];
    int count = 0;
    if (folder && *folder) candidates[count++] = folder;
    if (const char* code = file_get_code()) candidates[count++] = std::string(code) + "bin64/FFmpeg";
    if (const char* common = std::getenv("COMMONPROGRAMFILES")) candidates[count++] = std::string(common) + "/FFmpeg";

    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        found = search_folder(candidates[i]);
        if (!found) msgerror("FFmpeg: Failed to load libraries");
    }
    // The libraries the system installed.  Only folders that exist count as
    // searched.
    static const char* const kSystemFolders[] = {
        "/usr/local/lib/" AVBIND_LIBRARY_ARCH, "/usr/local/lib", "/usr/lib/" AVBIND_LIBRARY_ARCH,
        "/lib/" AVBIND_LIBRARY_ARCH,           "/usr/lib64",     "/usr/lib",
        "/lib64",                              "/lib",
    };
    for (const char* system : kSystemFolders) {
        if (found) break;
        dir_list* probe = flist_findfiles(system, "*.so.*", false, 0);
        if (!probe) continue;
        flist_delete(probe);
        found = search_folder(system);
        if (!found) msgerror("FFmpeg: Failed to load libraries");
    }
    if (!found) return false;
    report_versions();

    // Every entry point of every loaded library; a missing one fails the load
    // (the others are still bound).
    bool complete = true;
    // An entry is resolved only when its slot is filled, so entry points of libraries that were
    // not found keep the null set by clear_entries. A failed lookup also stores null, so a failed
    // load can leave some pointers null.
    for (const Entry& entry : kEntries) {
        if (!g_handle[entry.slot]) continue;
        void* address = own_symbol(g_handle[entry.slot], entry.name);
        if (!address) {
            msgdebug("FFmpeg: %s has no entry point %s", kLibraryNames[entry.slot], entry.name);
            complete = false;
        }
        entry.store(address);
    }
    if (!complete) {
        msgerror("FFmpeg: Failed to resolve all symbols...");
        return false;
    }

    // FFmpeg's own logging stays silent.
    if (g_handle[AVBIND_AVUTIL]) {
        _av_log_set_callback(silent_log);
        _av_log_set_level(48);
        _av_log_set_flags(1);
    }
    // These calls are reached only after every entry of every loaded library has resolved, so none
    // of the pointers used here is null.
    if (g_handle[AVBIND_AVCODEC]) _avcodec_register_all();
    if (g_handle[AVBIND_AVFORMAT]) _av_register_all();
    if (g_handle[AVBIND_AVDEVICE]) _avdevice_register_all();
    if (g_handle[AVBIND_AVFILTER]) _avfilter_register_all();
    return true;
}

}  // namespace

// The required list is checked even when the load failed. A true result always adds one user and a
// false one never does. For example, {AVBIND_AVCODEC, AVBIND_SWSCALE, AVBIND_END} needs slots 0
// and 3 open.
bool avbind_load(AVBIND_LIB* required, const char* folder) {
    if (!g_attempted) g_loaded = first_load(folder);
    if (required) {
        for (const AVBIND_LIB* lib = required; *lib >= 0 && *lib < kSlots; ++lib) {
            if (!g_handle[*lib]) {
                msgerror("FFmpeg: required lib not loaded");
                return false;
            }
        }
    }
    if (!g_loaded) return false;
    ++g_users;
    return true;
}

// Calls made when there are no users are ignored. Only the last user closes the handles and nulls
// every _name variable, and resetting g_attempted lets the next avbind_load search again.
void avbind_unload() {
    if (!g_attempted || g_users <= 0) return;
    if (--g_users > 0) return;
    for (int s = 0; s < kSlots; ++s) {
        if (g_handle[s]) kr_close_library(g_handle[s], false);
        g_handle[s] = nullptr;
        g_version[s] = 0;
    }
    clear_entries();
    g_attempted = false;
    g_loaded = false;
}
