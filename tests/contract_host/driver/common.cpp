// The driver's common part: folders, checks, loading a deliverable as the
// host does, the check that no stand-in library is in the process, programs
// run on the contract host, and main().
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "drive.h"

// The driver's own environment; run_on_host copies it into each child, minus the two variables it
// sets itself.
extern char** environ;

namespace drive {
namespace {

// Returns the variable's value only when it is set and non-empty. An empty value counts as unset,
// so CONTRACT_SCRATCH= falls back to the default just as an absent variable would.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The host libraries, by file name.
const char* const kHostLibraries[] = {"libKorvCore.so", "libKorvServices.so", "libKorvComponents.so"};

// Carries the wanted file name into the dl_iterate_phdr callback and collects every loaded object
// whose path ends in that name. More than one entry means copies from several folders are mapped
// at once.
struct LoadedScan {
    std::string name;
    std::vector<std::string> paths;
};
// Compares only the file-name part, so the same library from any folder matches. A null dlpi_name
// is treated as empty and matches no real name. Returning 0 keeps the walk going over all objects.
int scan_loaded(dl_phdr_info* info, size_t, void* p) {
    auto* scan = static_cast<LoadedScan*>(p);
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (std::filesystem::path(path).filename() == scan->name) scan->paths.push_back(path);
    return 0;
}
// An empty result means no object of that name is mapped; main treats that as fatal for the host
// libraries.
std::vector<std::string> loaded_paths(const std::string& file_name) {
    LoadedScan scan{file_name, {}};
    dl_iterate_phdr(scan_loaded, &scan);
    return scan.paths;
}

// Resolves symlinks and dot parts so two spellings of one folder compare equal. On error the path
// comes back unchanged, and the comparison falls back to plain text.
std::string canonical(const std::string& path) {
    std::error_code error;
    auto c = std::filesystem::weakly_canonical(path, error);
    return error ? path : c.string();
}

// The host libraries in the process come from the contract host's folder.
void check_host_libraries(const char* when) {
    // Every loaded copy of each host library must sit in folders().host. A library that is not
    // loaded at all passes here, because main checks presence separately. The first copy found
    // elsewhere ends the run, with when naming the moment of the check.
    for (const char* name : kHostLibraries)
        for (const std::string& path : loaded_paths(name))
            if (canonical(std::filesystem::path(path).parent_path().string()) != canonical(folders().host))
                ledger::fatal("%s: %s is loaded from %s, not from the contract host", when, name, path.c_str());
}

// The dynamic symbols a file imports and the libraries it names.
struct Imports {
    // needed holds the DT_NEEDED names from the dynamic section. undefined holds the global
    // symbols the file leaves unbound, in table order with duplicates kept.
    std::vector<std::string> needed, undefined;
};
// Reads the whole file into memory and walks its section headers. Only 64-bit ELF is accepted: a
// file shorter than a header, or with the wrong magic or class, ends the run.
Imports read_imports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Imports result;
    if (bytes.size() < sizeof(Elf64_Ehdr)) ledger::fatal("%s is no ELF file", path.c_str());
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
        ledger::fatal("%s is no 64-bit ELF file", path.c_str());
    // Section i's header sits at e_shoff plus i times e_shentsize. The file's own entry size is
    // used, so its layout is followed as written.
    auto section = [&](size_t i) { return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff + i * eh->e_shentsize); };
    for (size_t i = 0; i < eh->e_shnum; ++i) {
        const Elf64_Shdr* sh = section(i);
        // Both symbol tables and dynamic sections name their string table through sh_link. The
        // pointer is therefore taken for every section but only read for the two types below.
        const char* strings = bytes.data() + section(sh->sh_link)->sh_offset;
        if (sh->sh_type == SHT_DYNSYM) {
            const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh->sh_offset);
            // Weak undefined symbols are left out, so optional imports never count as taken from a
            // host library.
            for (size_t k = 0; k < sh->sh_size / sizeof(Elf64_Sym); ++k)
                if (sym[k].st_shndx == SHN_UNDEF && sym[k].st_name && ELF64_ST_BIND(sym[k].st_info) == STB_GLOBAL)
                    result.undefined.push_back(strings + sym[k].st_name);
        } else if (sh->sh_type == SHT_DYNAMIC) {
            const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(bytes.data() + sh->sh_offset);
            // The walk stops at the first DT_NULL even if the section is longer. A DT_NEEDED value
            // is an offset into the linked string table.
            for (size_t k = 0; k < sh->sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
                if (dyn[k].d_tag == DT_NEEDED) result.needed.push_back(strings + dyn[k].d_un.d_val);
        }
    }
    return result;
}

}  // namespace

// Lists the names a file defines for other objects: defined (not SHN_UNDEF), global or weak, and
// of default visibility, so protected and hidden symbols are left out. The set drops duplicates
// and keeps the names sorted.
std::set<std::string> exported_symbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> result;
    if (bytes.size() < sizeof(Elf64_Ehdr)) ledger::fatal("%s is no ELF file", path.c_str());
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    auto section = [&](size_t i) { return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff + i * eh->e_shentsize); };
    for (size_t i = 0; i < eh->e_shnum; ++i) {
        const Elf64_Shdr* sh = section(i);
        if (sh->sh_type != SHT_DYNSYM) continue;
        const char* strings = bytes.data() + section(sh->sh_link)->sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh->sh_offset);
        for (size_t k = 0; k < sh->sh_size / sizeof(Elf64_Sym); ++k) {
            int bind = ELF64_ST_BIND(sym[k].st_info);
            if (sym[k].st_shndx != SHN_UNDEF && sym[k].st_name && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                ELF64_ST_VISIBILITY(sym[k].st_other) == STV_DEFAULT)
                result.insert(strings + sym[k].st_name);
        }
    }
    return result;
}

// Gives only the undefined list; the DT_NEEDED names stay internal to check_import_sources.
std::vector<std::string> imported_symbols(const std::string& path) { return read_imports(path).undefined; }

// Runs c++filt on the name through a shell and returns its first output line without the trailing
// newline. If the pipe cannot be opened or gives no output, the name comes back as given.
std::string demangle(const std::string& name) {
    std::string command = "c++filt '" + name + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return name;
    // fgets cuts output longer than 1023 characters.
    char line[1024] = {};
    std::string text = std::fgets(line, sizeof line, p) ? line : name;
    pclose(p);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Built once, on the first call. Each folder comes from its environment variable, or else from the
// value compiled in. Because f is static, the scratch folder is settled on that first call and
// reused afterwards.
const Folders& folders() {
    static Folders f{env_or("CONTRACT_BIN_DIR", CONTRACT_BIN_DIR), env_or("CONTRACT_HOST_DIR", CONTRACT_HOST_DIR),
                     env_or("KORV_SOURCE_DIR", CONTRACT_SOURCE_DIR), ""};
    if (f.scratch.empty()) {
        // The test hands each run a folder it removes afterwards, also when
        // the run ends on a fatal fault; a run by hand makes its own.
        f.scratch = env_or("CONTRACT_SCRATCH", "");
        if (f.scratch.empty()) {
            // mkdtemp rewrites the six X's in place, so the pattern must be a writable array. main
            // removes a folder made here at the end of the run.
            char pattern[] = "/tmp/contract_host.XXXXXX";
            const char* made = mkdtemp(pattern);
            if (!made) ledger::fatal("no scratch folder");
            f.scratch = made;
        }
    }
    return f;
}

std::string scratch(const std::string& name) {
    std::string path = folders().scratch + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

// Returns ok, so callers can branch on the outcome. On failure the message is formatted into 2048
// bytes, with longer text cut. It is then passed through "%s" so that percent signs in it are not
// read as format again.
bool check(bool ok, const char* format, ...) {
    if (ok) return true;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ledger::fault("%s", text);
    return false;
}

// Marks a stage on stderr behind a == prefix; messages past 1023 characters are cut.
void step(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "== %s\n", text);
}

// True if any mapped copy of file_name sits in folder. unload uses this to see that the
// deliverable is gone from folders().bin.
bool loaded_from(const std::string& folder, const std::string& file_name) {
    for (const std::string& path : loaded_paths(file_name))
        if (canonical(std::filesystem::path(path).parent_path().string()) == canonical(folder)) return true;
    return false;
}

// Faults each undefined symbol that resolves into a host library missing from the file's DT_NEEDED
// list. Such a symbol is found only because some other object in the process already has that
// library loaded.
void check_import_sources(const std::string& path) {
    Imports imports = read_imports(path);
    std::set<std::string> needed(imports.needed.begin(), imports.needed.end());
    // RTLD_NOLOAD returns a handle only for an object already mapped, adding a reference that the
    // dlclose below drops. load calls this right after its own dlopen.
    void* self = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!self) ledger::fatal("%s is not loaded", path.c_str());
    for (const std::string& name : imports.undefined) {
        // Where the dynamic linker bound it: the process's global scope
        // first, then the library's own dependencies.
        void* address = dlsym(RTLD_DEFAULT, name.c_str());
        if (!address) address = dlsym(self, name.c_str());
        Dl_info where{};
        // Symbols that resolve nowhere, or whose address maps to no file, are skipped rather than
        // faulted.
        if (!address || !dladdr(address, &where) || !where.dli_fname) continue;
        std::string file = std::filesystem::path(where.dli_fname).filename().string();
        bool host = false;
        // Matches by file name only; check_host_libraries has already checked the folder.
        for (const char* h : kHostLibraries) host |= file == h;
        if (host && !needed.count(file))
            ledger::fault("%s takes %s from %s, a host library it does not link",
                          std::filesystem::path(path).filename().c_str(), demangle(name).c_str(), file.c_str());
    }
    dlclose(self);
}

// A missing required symbol ends the run. With required false, the caller gets null and decides
// what to do.
void* Library::symbol(const char* name, bool required) const {
    void* s = dlsym(handle, name);
    if (!s && required) ledger::fatal("%s exports no %s", path.c_str(), name);
    return s;
}

// A bare file name is looked up in folders().bin; a name with a slash is used as given. RTLD_LOCAL
// keeps the library's symbols out of the global scope, so libraries loaded later cannot bind to
// them.
Library load(const std::string& file) {
    Library library;
    library.path = file.find('/') == std::string::npos ? folders().bin + "/" + file : file;
    step("load %s", file.c_str());
    library.handle = dlopen(library.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) ledger::fatal("%s does not load on the contract host: %s", file.c_str(), dlerror());
    // The order matters. The host check runs after dlopen, so it catches a copy pulled in by the
    // deliverable's dependencies. The import check needs the library mapped so that dladdr can
    // place each symbol.
    check_host_libraries("after loading the deliverable");
    check_import_sources(library.path);
    return library;
}

// A failed dlclose is recorded as a fault rather than ending the run, and the handle is nulled
// either way. The file name must then no longer be mapped from folders().bin, which catches a
// library that something else still holds open.
void unload(Library& library) {
    step("unload %s", std::filesystem::path(library.path).filename().c_str());
    if (dlclose(library.handle) != 0) check(false, "dlclose: %s", dlerror());
    library.handle = nullptr;
    check(!loaded_from(folders().bin, std::filesystem::path(library.path).filename().string()),
          "%s stays loaded after it was unloaded", library.path.c_str());
}

// Starts argv[0] with the driver's environment, LD_LIBRARY_PATH set to the host folder and
// CONTRACT_LEDGER_OUT set to a scratch file. It waits for the child, then reads back its output
// and its ledger lines. Every call uses the same two scratch files, so calls must not overlap.
ChildLedger run_on_host(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ChildLedger result;
    std::string ledger_file = scratch("child_ledger.txt"), output_file = scratch("child_output.txt");
    // The old ledger is removed, so a child that writes none yields empty lists rather than the
    // previous run's.
    std::remove(ledger_file.c_str());
    std::vector<std::string> env;
    // Inherited values of the two variables set below are dropped, so the child gets exactly the
    // driver's settings. The entries in environment are appended after them.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && std::strncmp(*e, "CONTRACT_LEDGER_OUT=", 20) != 0)
            env.push_back(*e);
    env.push_back("LD_LIBRARY_PATH=" + folders().host);
    env.push_back("CONTRACT_LEDGER_OUT=" + ledger_file);
    for (const std::string& e : environment) env.push_back(e);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into env's strings, so env must outlive posix_spawn; data() gives the non-const
    // char* the call needs.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout goes to the output file, truncated on each run, and dup2(1, 2) sends stderr to the
    // same file, so both streams are read back together.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn takes args[0] as a path with no PATH search, so argv must start with a usable
    // path.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        ledger::fatal("cannot start %s", args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus the signal number, so SIGSEGV (11) gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream out(output_file);
    result.output.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    std::ifstream in(ledger_file);
    // Each ledger line is tag, tab, text. Lines without a tab and unknown tags are ignored.
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string tag = line.substr(0, tab), text = line.substr(tab + 1);
        if (tag == "note") result.notes.push_back(text);
        if (tag == "fault") result.faults.push_back(text);
        if (tag == "library") result.libraries.push_back(text);
    }
    return result;
}

}  // namespace drive

using namespace drive;

// Takes a drive kind and a file. A wrong argument count or an unknown kind returns 2 before
// anything is loaded.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: contract_host_driver KIND FILE\n");
        return 2;
    }
    const std::map<std::string, Drive> drives = {
        {"kpx", drive_kpx},           {"format", drive_format},          {"panel", drive_panel_driver},
        {"video", drive_video},       {"dmx", drive_dmx},                {"ffmpeg", drive_ffmpeg_loader},
        {"main-entry", drive_main_entry}, {"launcher", drive_launcher}, {"probe", drive_probe},
        {"background", drive_background},
    };
    auto found = drives.find(argv[1]);
    if (found == drives.end()) {
        std::fprintf(stderr, "contract_host_driver: no drive for \"%s\"\n", argv[1]);
        return 2;
    }
    // Checked before the drive, so a host library from the wrong folder is laid to the driver's
    // own setup rather than to the deliverable.
    check_host_libraries("at start");
    // The host's own libraries are linked into the driver; nothing of the
    // stand-ins' folder may be in the process.
    for (const char* name : kHostLibraries)
        if (loaded_paths(name).empty()) ledger::fatal("%s of the contract host is not loaded", name);
    // The drive records faults in the ledger; a fatal one ends the process inside the drive.
    found->second(argv[2]);
    check_host_libraries("at the end");
    // Scratch is removed only when the driver made it; a folder handed in through CONTRACT_SCRATCH
    // is left to the caller. Errors from remove_all are ignored.
    if (!std::getenv("CONTRACT_SCRATCH")) {
        std::error_code error;
        std::filesystem::remove_all(folders().scratch, error);
    }
    std::vector<std::string> faults = ledger::faults();
    if (faults.empty()) {
        std::printf("%s: main path driven on the contract host\n", argv[2]);
        return 0;
    }
    // What the host saw last, to place the faults.
    std::vector<std::string> notes = ledger::notes();
    std::printf("%s: the host's last calls:\n", argv[2]);
    // Prints at most the last 60 notes: with 100 notes, i starts at 40; with 20, it starts at 0.
    for (size_t i = notes.size() > 60 ? notes.size() - 60 : 0; i < notes.size(); ++i)
        std::printf("    %s\n", notes[i].c_str());
    std::printf("%s: %zu contract faults\n", argv[2], faults.size());
    for (const std::string& f : faults) std::printf("  %s\n", f.c_str());
    // Exit status 1 reports contract faults, apart from 2 for bad usage.
    return 1;
}
