// KorvCore of the contract host.  Threads, locks, messages, files, libraries
// and memory behave as their callers rely on; every call a deliverable makes
// is noted in the ledger.  The file reader and writer are host objects of
// poison: the reader is reached through its functions, the writer through
// those and the four slots of its table.
#include "korvcore.h"

#include <dlfcn.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"
#include "ledger.h"

namespace {

// Guards the thread table and its id counter, the open-library table and the reader and writer
// tables. Calls into a thread entry, a file or a library are made outside it wherever the code
// allows.
std::mutex g_lock;

// ---- threads --------------------------------------------------------------
struct Thread {
    pthread_t handle{};
    int (*entry)(void*) = nullptr;
    void* argument = nullptr;
    std::string name;
    // Set by thread_main once the entry returns. RunningThreads counts threads whose flag is still
    // false, so a thread that has ended but was never joined is not counted.
    std::atomic<bool> ended{false};
};
// Thread ids start at 1 and are never reused. An entry leaves the table only when mp_join_thread
// succeeds, which also deletes the Thread.
std::map<int, Thread*> g_threads;
int g_next_thread = 1;

void* thread_main(void* p) {
    auto* t = static_cast<Thread*>(p);
    // Linux thread names hold at most 15 characters plus the terminator, so a longer name is cut.
    // For example, "KR-Main" passes whole.
    pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    // The entry's return value is dropped. A joiner learns only whether the thread ended, not what
    // it returned.
    t->entry(t->argument);
    t->ended = true;
    return nullptr;
}

// ---- messages -------------------------------------------------------------
void message(const char* kind, const char* format, va_list args) {
    // Longer messages are cut to 4095 characters by vsnprintf.
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    ledger::note("%s: %s", kind, text);
    // A newline is added only when the text does not already end in one. An empty text gets one
    // too, since *text is false.
    std::fprintf(stderr, "[host %s] %s%s", kind, text, *text && text[std::strlen(text) - 1] == '\n' ? "" : "\n");
}

// ---- libraries ------------------------------------------------------------
std::map<void*, std::string> g_libraries;

std::string program_folder() {
    char path[4096];
    // readlink does not terminate its result, so one byte is kept free for the terminator written
    // below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    std::string p(path);
    // Keeps the trailing slash so that callers can append a file name directly. For example,
    // "/opt/k/bin/prog" gives "/opt/k/bin/".
    return p.substr(0, p.rfind('/') + 1);
}

// ---- file reader and writer -------------------------------------------------
struct Reader {
    FILE* file = nullptr;
    bool little = true;
};
// Keyed by the poisoned object the ledger made. The fReadBuffer methods find their FILE and byte
// order here, not in the object's own bytes.
std::map<const void*, Reader> g_readers;
constexpr size_t kReaderSize = 256;

// The lock covers only the lookup. The returned reference stays valid while other readers are
// added or removed, because std::map does not move its elements.
Reader& reader(const void* self) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_readers.find(self);
    // A pointer that OpenReader did not hand out, or one already closed, stops the run here.
    if (found == g_readers.end()) ledger::fatal("fReadBuffer function called on %p, which is no reader of the host", self);
    return found->second;
}

struct Writer {
    FILE* file = nullptr;
    bool little = true;
    std::string path;
};
std::map<const void*, Writer> g_writers;
constexpr size_t kWriterSize = 256;

Writer& writer(const void* self) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_writers.find(self);
    if (found == g_writers.end()) ledger::fatal("fWriteBuffer function called on %p, which is no writer of the host", self);
    return found->second;
}

bool writer_open(void* self, const char* path, int flags, bool truncate) {
    Writer& w = writer(self);
    ledger::note("fWriteBuffer::open %s %d %d", path ? path : "(null)", flags, truncate);
    // Refuses a second open on a writer that already holds a file. The path is recorded only when
    // fopen is actually tried.
    if (!path || w.file) return false;
    // Without truncate the mode is "r+b", which writes over an existing file in place and fails
    // when the file does not exist.
    w.file = std::fopen(path, truncate ? "wb" : "r+b");
    w.path = path;
    return w.file != nullptr;
}
void writer_abort(void* self, bool remove) {
    Writer& w = writer(self);
    ledger::note("fWriteBuffer::abort %d", remove);
    if (w.file) std::fclose(w.file);
    w.file = nullptr;
    // Removes the file by the path the last open recorded, even when that open failed.
    if (remove && !w.path.empty()) std::remove(w.path.c_str());
}
size_t writer_write(void* self, const void* data, size_t size, size_t count) {
    Writer& w = writer(self);
    if (!w.file) {
        ledger::fault("fWriteBuffer::write (slot 11) on a writer that is not open");
        return 0;
    }
    return std::fwrite(data, size, count, w.file);
}
int writer_close(void* self) {
    Writer& w = writer(self);
    ledger::note("fWriteBuffer::close");
    // Closing a writer that holds no file answers -1, which FinishWriter turns into false.
    if (!w.file) return -1;
    int result = std::fclose(w.file) == 0 ? 0 : -1;
    w.file = nullptr;
    return result;
}

void put(fWriteBuffer* self, uint32_t value, int bytes) {
    Writer& w = writer(self);
    if (!w.file) {
        ledger::fault("fWriteBuffer::put_* on a writer that is not open");
        return;
    }
    unsigned char b[4];
    // Byte i of the value goes first when little-endian and last otherwise. For example,
    // 0x11223344 with 4 bytes is written as 44 33 22 11 little-endian and as 11 22 33 44
    // big-endian.
    for (int i = 0; i < bytes; ++i) b[w.little ? i : bytes - 1 - i] = uint8_t(value >> (8 * i));
    std::fwrite(b, 1, size_t(bytes), w.file);
}

class CoreControl final : public bench::Core {
public:
    fReadBuffer* OpenReader(const char* path) override {
        FILE* file = std::fopen(path, "rb");
        if (!file) return nullptr;
        // The ledger makes and poisons the object. Its pointer only keys g_readers, so the
        // reader's bytes are never written by the host.
        void* object = ledger::make_object("fReadBuffer", kReaderSize);
        std::lock_guard<std::mutex> hold(g_lock);
        g_readers[object] = Reader{file, true};
        return static_cast<fReadBuffer*>(object);
    }
    void CloseReader(fReadBuffer* r) override {
        ledger::check_poison(r, kReaderSize, {}, "fReadBuffer");
        {
            std::lock_guard<std::mutex> hold(g_lock);
            auto found = g_readers.find(r);
            if (found != g_readers.end()) {
                std::fclose(found->second.file);
                g_readers.erase(found);
            }
        }
        ledger::drop(r);
    }
    fWriteBuffer* NewWriter() override {
        void* object = ledger::make_object("fWriteBuffer", kWriterSize);
        // The table is built once, on the first NewWriter, and is shared by every writer. Only the
        // four contract slots are filled; the other slots come from trap_table as given.
        static void** table = [] {
            void** t = ledger::trap_table(24);
            t[WRITE_SLOT_OPEN] = reinterpret_cast<void*>(&writer_open);
            t[WRITE_SLOT_ABORT] = reinterpret_cast<void*>(&writer_abort);
            t[WRITE_SLOT_WRITE] = reinterpret_cast<void*>(&writer_write);
            t[WRITE_SLOT_CLOSE] = reinterpret_cast<void*>(&writer_close);
            return t;
        }();
        // The first 8 bytes of each writer hold the table pointer. This is where a caller's
        // virtual dispatch lands on the writer_* functions.
        std::memcpy(object, &table, sizeof table);
        std::lock_guard<std::mutex> hold(g_lock);
        g_writers[object] = Writer{};
        return static_cast<fWriteBuffer*>(object);
    }
    bool FinishWriter(fWriteBuffer* w) override { return writer_close(w) == 0; }
    void FreeWriter(fWriteBuffer* w) override {
        // The range {0, 8} is the table pointer that NewWriter wrote over the poison. CloseReader
        // passes no range, because a reader has no table.
        ledger::check_poison(w, kWriterSize, {{0, 8}}, "fWriteBuffer");
        {
            std::lock_guard<std::mutex> hold(g_lock);
            auto found = g_writers.find(w);
            if (found != g_writers.end()) {
                // A file still open at free time is closed but not removed.
                if (found->second.file) std::fclose(found->second.file);
                g_writers.erase(found);
            }
        }
        ledger::drop(w);
    }
    int RunningThreads() override {
        std::lock_guard<std::mutex> hold(g_lock);
        int n = 0;
        for (auto& [id, t] : g_threads) n += !t->ended;
        return n;
    }
    int OpenLibraries() override {
        std::lock_guard<std::mutex> hold(g_lock);
        return int(g_libraries.size());
    }
};

CoreControl g_control;
// Runs when the library is loaded, before any driver call, so bench::core() finds this object
// under "KorvCore".
__attribute__((constructor)) void register_control() { ledger::set_control("KorvCore", &g_control); }

}  // namespace

// ---- threads, locks, clocks -------------------------------------------------
int mp_start_thread(const char* name, int (*entry)(void*), void* argument) {
    ledger::note("mp_start_thread %s", name ? name : "(null)");
    // The Thread lives until mp_join_thread succeeds. A thread that is never joined keeps its
    // Thread and its map entry.
    auto* t = new Thread;
    t->entry = entry;
    t->argument = argument;
    t->name = name ? name : "";
    // The lock is taken before pthread_create, so the new thread may run before its id is
    // recorded; entry and argument are already set at that point.
    std::lock_guard<std::mutex> hold(g_lock);
    if (pthread_create(&t->handle, nullptr, thread_main, t) != 0) {
        delete t;
        return -1;
    }
    // The id is taken only after the thread starts, so a failed start uses up no id.
    int id = g_next_thread++;
    g_threads[id] = t;
    return id;
}

int mp_join_thread(int id, long milliseconds) {
    ledger::note("mp_join_thread %ld", milliseconds);
    Thread* t = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        auto found = g_threads.find(id);
        if (found == g_threads.end()) return -1;
        t = found->second;
    }
    // The deadline is absolute on CLOCK_REALTIME, as pthread_timedjoin_np expects. For example,
    // with now at x.800000000 s and 1500 ms, tv_nsec becomes 1300000000, which carries to x+2 s
    // and 300000000 ns.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // A timeout or another join error answers 1 and leaves the thread in the table, so it can be
    // joined again later.
    if (pthread_timedjoin_np(t->handle, nullptr, &until) != 0) return 1;
    std::lock_guard<std::mutex> hold(g_lock);
    g_threads.erase(id);
    delete t;
    return 0;
}

void mp_schedule_low() {}
void mp_yield() { sched_yield(); }
void mp_timedwait(long nanoseconds) {
    // The nanosecond count is split into seconds and remainder. For example, 1500000000 becomes
    // {1, 500000000}.
    timespec t{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    // nanosleep writes the time still left back into t, so a sleep cut short by a signal resumes
    // for only the rest of the time.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

struct mp_mutex_s {
    // Recursive, so a thread that already holds the mutex can take it again.
    std::recursive_mutex m;
};
struct mp_cond_s {
    std::condition_variable_any c;
};
mp_mutex_s* mp_new_mutex(int, int) { return new mp_mutex_s; }
void mp_get_mutex(mp_mutex_s* m) { m->m.lock(); }
void mp_release_mutex(mp_mutex_s* m) { m->m.unlock(); }
void mp_delete_mutex(mp_mutex_s* m) { delete m; }
mp_cond_s* mp_new_cond_block() { return new mp_cond_s; }
void mp_cond_wait(mp_cond_s* c, mp_mutex_s* m) { c->c.wait(m->m); }
void mp_cond_signal(mp_cond_s* c) { c->c.notify_one(); }
void mp_delete_cond_block(mp_cond_s* c) { delete c; }
int64_t mp_getclock() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Nanoseconds on the monotonic clock, which matches the frequency of 1000000000 answered
    // below.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t mp_getclockfrequency() { return 1000000000; }

// ---- messages ---------------------------------------------------------------
#define CONTRACT_MESSAGE(fn)                \
    void fn(const char* format, ...) {     \
        va_list args;                       \
        va_start(args, format);             \
        message(#fn, format, args);         \
        va_end(args);                       \
    }
// Each message function notes "<name>: <text>" in the ledger and prints it to stderr tagged with
// the same name.
CONTRACT_MESSAGE(msgerror)
CONTRACT_MESSAGE(msgwarn)
CONTRACT_MESSAGE(msginfo)
CONTRACT_MESSAGE(msgcont)
CONTRACT_MESSAGE(msgdebug)
CONTRACT_MESSAGE(msg_trace)
#undef CONTRACT_MESSAGE

const char* kr_pgettext(const char* context, const char* text) {
    if (context) ledger::fault("kr_pgettext with a context (\"%s\"): the texts are translated with none", context);
    ledger::note("kr_pgettext %s", text ? text : "(null)");
    // Answers the text unchanged. The context is only checked.
    return text;
}

// ---- files --------------------------------------------------------------------
int file_exists(const char* path) {
    struct stat st {};
    // A null path counts as absent instead of being passed to stat.
    return path && stat(path, &st) == 0;
}
int64_t file_size(const char* path) {
    struct stat st {};
    // Answers -1 both for a null path and for a file stat cannot reach.
    return path && stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
}
int file_delete(const char* path) {
    ledger::note("file_delete %s", path ? path : "(null)");
    return path && std::remove(path) == 0 ? 0 : -1;
}
int file_move(const char* from, const char* to, bool replace) {
    ledger::note("file_move %s %s %d", from, to, replace);
    if (!from || !to) return -1;
    // Without replace, an existing destination makes the move fail before rename is tried.
    if (!replace && file_exists(to)) return -1;
    return std::rename(from, to) == 0 ? 0 : -1;
}
const char* file_extension(const char* path, const char* extension) {
    ledger::note("file_extension %s %s", path ? path : "(null)", extension ? extension : "(null)");
    if (!path || !extension) return nullptr;
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot that comes before the last slash belongs to a folder name. For example, "/a.b/c" has
    // no extension.
    if (!dot || (slash && dot < slash)) return nullptr;
    if (*extension == '.') ++extension;
    // The comparison ignores case, and a leading dot on the wanted extension is optional. For
    // example, "x.TGA" with ".tga" answers a pointer to ".TGA" inside path.
    return strcasecmp(dot + 1, extension) == 0 ? dot : nullptr;
}
const char* file_get_code() {
    // The folder is read once, on the first call, and the same string is answered afterwards.
    static std::string folder = program_folder();
    return folder.empty() ? nullptr : folder.c_str();
}
FILE* kr_utf8_fopen(const char* path, const char* mode) {
    ledger::note("kr_utf8_fopen %s %s", path ? path : "(null)", mode ? mode : "(null)");
    return path && mode ? std::fopen(path, mode) : nullptr;
}
dir_list* flist_findfiles(const char* folder, const char* pattern, bool recursive, int flags) {
    ledger::note("flist_findfiles %s %s %d %d", folder ? folder : "(null)", pattern ? pattern : "(null)", recursive,
                 flags);
    std::error_code error;
    std::vector<std::string> found;
    if (!folder) return nullptr;
    // Lists only the folder's own regular files. A null or empty pattern takes every file, and
    // matching ignores case.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error)) continue;
        std::string name = entry.path().filename().string();
        if (!pattern || !*pattern || fnmatch(pattern, name.c_str(), FNM_CASEFOLD) == 0)
            found.push_back(entry.path().string());
    }
    // Any error from the iterator or from an entry's type check answers null, even if some files
    // were already found.
    if (error) return nullptr;
    std::sort(found.begin(), found.end());
    // paths holds count entries plus a closing null. Each path is strdup'ed, which is why
    // flist_delete frees them with free and the array with delete[].
    auto* list = new dir_list{int(found.size()), new char*[found.size() + 1]};
    for (size_t i = 0; i < found.size(); ++i) list->paths[i] = strdup(found[i].c_str());
    list->paths[found.size()] = nullptr;
    return list;
}
void flist_delete(dir_list* list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) std::free(list->paths[i]);
    delete[] list->paths;
    delete list;
}

// For example, with count 3: path.3 is removed, path.2 becomes path.3, path.1 becomes path.2, and
// path becomes path.1.
int file_backup(const char* path, int count) {
    ledger::note("file_backup %s %d", path ? path : "(null)", count);
    if (!path || count < 1) return -1;
    // A missing file counts as success, and nothing is rotated.
    if (!file_exists(path)) return 0;
    // path.count is dropped; each older copy moves one place; path becomes path.1.
    std::string base = path;
    std::remove((base + "." + std::to_string(count)).c_str());
    for (int n = count - 1; n >= 1; --n) {
        std::string from = base + "." + std::to_string(n);
        // Gaps in the numbering are skipped. Only a failed rename stops the rotation with -1.
        if (file_exists(from.c_str()) && std::rename(from.c_str(), (base + "." + std::to_string(n + 1)).c_str()) != 0)
            return -1;
    }
    return std::rename(path, (base + ".1").c_str()) == 0 ? 0 : -1;
}
const char* file_ensure_directory(const char* folder, void* zero_a, void* zero_b) {
    ledger::note("file_ensure_directory %s", folder ? folder : "(null)");
    if (zero_a || zero_b) ledger::fault("file_ensure_directory with arguments other than null");
    if (!folder) return nullptr;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Answers the caller's own pointer when the folder exists afterwards, including when it
    // already existed.
    return std::filesystem::is_directory(folder, error) ? folder : nullptr;
}
bool file_get_mod_date_str(const char* path, char*, int, int format) {
    ledger::fault("file_get_mod_date_str %s %d called: the host's date formats are not driven here",
                  path ? path : "(null)", format);
    return false;
}
bool kr_computername(char* buffer, int size) {
    ledger::note("kr_computername");
    if (!buffer || size < 1) return false;
    if (gethostname(buffer, size_t(size)) != 0) return false;
    // gethostname need not terminate a name that was cut, so the last byte is forced to zero.
    buffer[size - 1] = 0;
    return true;
}

// ---- the copy -----------------------------------------------------------------------
// Reads the source once, block by block, handing each block to the callback
// and writing it to every destination; a destination is complete or absent.
int file_copy(const char* source, const char* destination, const char* const* destinations, bool false_a,
              int64_t* bytes_out, void* null_a, void* null_b,
              void (*callback)(void* user, const void* data, size_t size), void* user, bool false_b) {
    ledger::note("file_copy %s", source ? source : "(null)");
    // Reserved arguments are faulted but the copy still goes ahead.
    if (false_a || false_b || null_a || null_b) ledger::fault("file_copy with a reserved argument other than false or null");
    if (bytes_out) *bytes_out = 0;
    std::vector<std::string> targets;
    if (destination && *destination) targets.push_back(destination);
    for (int i = 0; destinations && destinations[i]; ++i) {
        // At most three extra destinations are accepted. A fourth answers -1 before the source is
        // opened.
        if (i == 3) return -1;
        targets.push_back(destinations[i]);
    }
    if (!source || !*source) return -1;
    FILE* in = std::fopen(source, "rb");
    if (!in) return -1;
    std::vector<FILE*> outs;
    bool ok = true;
    for (const std::string& t : targets) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(t).parent_path(), error);
        // Each target is first written to "<target>.contract-copy" and only renamed into place
        // once every write and close has succeeded.
        FILE* out = std::fopen((t + ".contract-copy").c_str(), "wb");
        ok = ok && out;
        if (out) outs.push_back(out);
    }
    std::vector<unsigned char> block(1 << 16);
    // Reading stops at the first failed write. bytes_out counts what was read and handed to the
    // callback, not what reached the destinations.
    for (size_t n; ok && (n = std::fread(block.data(), 1, block.size(), in)) > 0;) {
        if (callback) callback(user, block.data(), n);
        if (bytes_out) *bytes_out += int64_t(n);
        for (FILE* out : outs) ok = ok && std::fwrite(block.data(), 1, n, out) == n;
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    // Every output is closed even after a failure, and a failed close fails the whole copy.
    for (FILE* out : outs) ok = std::fclose(out) == 0 && ok;
    for (const std::string& t : targets) {
        std::string temp = t + ".contract-copy";
        // Once one rename fails, ok stays false, so the remaining temporaries are removed instead
        // of renamed.
        if (!ok || std::rename(temp.c_str(), t.c_str()) != 0) {
            std::remove(temp.c_str());
            ok = false;
        }
    }
    return ok ? 0 : -1;
}

// ---- digests: not driven here --------------------------------------------------------
#define CONTRACT_UNDRIVEN(call) ledger::fault("%s called: digests are not driven on this host", call)
// Every digest function only records a fault; results are null, false or 0.
void kr_md5_init(kr_md5_ctx*) { CONTRACT_UNDRIVEN("kr_md5_init"); }
void kr_md5_append(kr_md5_ctx*, const void*, size_t) { CONTRACT_UNDRIVEN("kr_md5_append"); }
void kr_md5_finish(kr_md5_ctx*, unsigned char*) { CONTRACT_UNDRIVEN("kr_md5_finish"); }
void kr_SHA1Reset(SHA1Context*) { CONTRACT_UNDRIVEN("kr_SHA1Reset"); }
void kr_SHA1Input(SHA1Context*, const void*, size_t) { CONTRACT_UNDRIVEN("kr_SHA1Input"); }
bool kr_SHA1Result(SHA1Context*) {
    CONTRACT_UNDRIVEN("kr_SHA1Result");
    return false;
}
kr_XXH64_state_s* kr_XXH64_createState() {
    CONTRACT_UNDRIVEN("kr_XXH64_createState");
    return nullptr;
}
void kr_XXH64_reset(kr_XXH64_state_s*, uint64_t) { CONTRACT_UNDRIVEN("kr_XXH64_reset"); }
void kr_XXH64_update(kr_XXH64_state_s*, const void*, size_t) { CONTRACT_UNDRIVEN("kr_XXH64_update"); }
uint64_t kr_XXH64_digest(const kr_XXH64_state_s*) {
    CONTRACT_UNDRIVEN("kr_XXH64_digest");
    return 0;
}
void kr_XXH64_freeState(kr_XXH64_state_s*) { CONTRACT_UNDRIVEN("kr_XXH64_freeState"); }
#undef CONTRACT_UNDRIVEN

// ---- requests: the socket is the caller's object; the host keeps nothing in it -------
kr_http_socket::kr_http_socket() { ledger::note("kr_http_socket::kr_http_socket"); }
kr_http_socket::~kr_http_socket() { ledger::note("kr_http_socket::~kr_http_socket"); }
char* kr_http_socket::GetHttpData(const char* url, int type, const char*, int64_t, const char*, int64_t*) {
    ledger::fault("kr_http_socket::GetHttpData %s %d called: no exchange is driven on this host", url ? url : "(null)",
                  type);
    return nullptr;
}
// No exchange takes place, so the status is always 0.
int kr_http_socket::GetStatusCode() const { return 0; }
const char* kr_http_socket::LastErrorString() const { return "no exchange on the contract host"; }

// ---- dates -----------------------------------------------------------------------------
date::date() {
    ledger::note("date");
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // struct tm counts years from 1900 and months from 0. These lines turn them into the calendar
    // year and a month from 1 to 12.
    year_ = local.tm_year + 1900;
    month_ = local.tm_mon + 1;
    day_ = local.tm_mday;
}

int date::year() const { return year_; }
int date::month() const { return month_; }
int date::day() const { return day_; }

// ---- libraries ------------------------------------------------------------------
void* kr_open_library(const char* path, int flags) {
    ledger::note("kr_open_library %s %d", path ? path : "(null)", flags);
    // RTLD_NOW resolves every symbol while opening, so a missing dependency fails here and not at
    // the first call.
    void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (handle) {
        std::lock_guard<std::mutex> hold(g_lock);
        // Only handles recorded here count in OpenLibraries and can be closed with
        // kr_close_library.
        g_libraries[handle] = path;
    }
    return handle;
}
void* kr_resolve_symbol(void* library, const char* name) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // An unknown handle is faulted but still looked up with dlsym.
        if (!g_libraries.count(library)) ledger::fault("kr_resolve_symbol on %p, which kr_open_library did not give", library);
    }
    return library && name ? dlsym(library, name) : nullptr;
}
void kr_close_library(void* library, bool flag) {
    ledger::note("kr_close_library %d", flag);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // The record is erased before dlclose. An unknown handle is faulted and not closed.
        if (!g_libraries.erase(library)) {
            ledger::fault("kr_close_library on %p, which kr_open_library did not give", library);
            return;
        }
    }
    dlclose(library);
}

// ---- start and end ----------------------------------------------------------------
bool kr_initialize(const char* program, const char* home_variable, int argc, char**) {
    ledger::note("kr_initialize %s %s %d", program ? program : "(null)", home_variable ? home_variable : "(null)", argc);
    // Always answers true; the call is only noted.
    return true;
}
bool kr_fast_initialize(const char* program, bool flag) {
    ledger::note("kr_fast_initialize %s %d", program ? program : "(null)", flag);
    return true;
}
int setargv(const char* program_path, const char* command_line, int* argc, char*** argv) {
    ledger::note("setargv %s %s", program_path ? program_path : "(null)", command_line ? command_line : "(null)");
    std::vector<std::string> words{program_path ? program_path : ""};
    std::string word;
    bool in_word = false;
    for (const char* c = command_line ? command_line : ""; *c; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += *c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    // The pointer array, its closing null and all the words share one malloc block. The words are
    // copied in right after the pointers.
    size_t bytes = (words.size() + 1) * sizeof(char*);
    for (const auto& w : words) bytes += w.size() + 1;
    // For example, "prog" with "  a  b" gives the words prog, a and b, with argc 3. Runs of spaces
    // or tabs make no empty words.
    auto** vector = static_cast<char**>(std::malloc(bytes));
    char* text = reinterpret_cast<char*>(vector + words.size() + 1);
    for (size_t i = 0; i < words.size(); ++i) {
        vector[i] = text;
        std::memcpy(text, words[i].c_str(), words[i].size() + 1);
        text += words[i].size() + 1;
    }
    vector[words.size()] = nullptr;
    *argc = int(words.size());
    *argv = vector;
    return *argc;
}
int kr_rundll(const char* library, const char* export_name, int argc, char** argv) {
    ledger::note("kr_rundll %s %s %d", library ? library : "(null)", export_name ? export_name : "(null)", argc);
    // Only a bare name is taken and loaded from the program's folder. For example, "Vantor" opens
    // "<folder>/Vantor.so".
    if (!library || !export_name || std::strchr(library, '/')) return -1;
    std::string path = program_folder() + library + ".so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "[host] kr_rundll: %s\n", dlerror());
        return -1;
    }
    auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, export_name));
    if (!entry) return -1;
    // The library stays open after the entry returns, and its handle is not recorded in
    // g_libraries.
    return entry(argc, argv);
}
int korvExceptionFilter(unsigned int code, void*) {
    ledger::note("korvExceptionFilter %u", code);
    // Always answers 1; only the code is noted.
    return 1;
}
void kr_closedown() {
    ledger::note("kr_closedown");
    // Flushes both streams so output a child process wrote is complete before it exits.
    std::fflush(stdout);
    std::fflush(stderr);
}
void kr_set_systemdisk(int disk) { ledger::note("kr_set_systemdisk %d", disk); }

// ---- memory -------------------------------------------------------------------------
void* mem_alloc_locked_buffer(size_t size, int heap) {
    ledger::note("mem_alloc_locked_buffer %zu %d", size, heap);
    if (!size) return nullptr;
    // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to
    // whole pages. For example, 5000 becomes 8192.
    return std::aligned_alloc(4096, (size + 4095) / 4096 * 4096);
}
void mem_free_locked_buffer(void* buffer) { std::free(buffer); }
void* a_alloc(size_t size, int alignment) {
    ledger::note("a_alloc %zu %d", size, alignment);
    // A negative alignment means 64. Zero or any value that is not a power of two answers null.
    size_t a = alignment < 0 ? 64 : size_t(alignment);
    if (!a || (a & (a - 1))) return nullptr;
    // The alignment is raised to at least sizeof(void*). The size is then rounded up: for example,
    // 100 bytes at 16 becomes 112.
    a = std::max<size_t>(a, sizeof(void*));
    return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void a_free(void* memory) { std::free(memory); }
void* memcpy_mt(void* destination, const void* source, size_t size) {
    ledger::note("memcpy_mt %zu", size);
    return std::memcpy(destination, source, size);
}

// ---- the file reader ---------------------------------------------------------------
size_t fReadBuffer::read_file(void* destination, size_t size, size_t count) {
    Reader& r = reader(this);
    size_t want = size * count;
    size_t got = std::fread(destination, 1, want, r.file);
    // All or nothing: answers size*count bytes when the whole amount was read, and 0 otherwise.
    return got == want ? want : 0;
}
int fReadBuffer::read_byte() {
    Reader& r = reader(this);
    int c = std::fgetc(r.file);
    // The end of the file reads as 0, the same as a zero byte.
    return c == EOF ? 0 : c;
}
static uint32_t read_value(Reader& r, int bytes) {
    unsigned char b[4] = {};
    size_t got = std::fread(b, 1, size_t(bytes), r.file);
    // Bytes missing at the end of the file count as zero.
    if (got < size_t(bytes)) std::memset(b + got, 0, size_t(bytes) - got);
    uint32_t v = 0;
    // For example, the bytes 01 02 read as 0x0201 little-endian and as 0x0102 big-endian.
    for (int i = 0; i < bytes; ++i) v |= uint32_t(b[r.little ? i : bytes - 1 - i]) << (8 * i);
    return v;
}
// Sign-extends: FF FF reads as -1 here but as 65535 through read_word.
int fReadBuffer::read_short() { return int16_t(read_value(reader(this), 2)); }
unsigned int fReadBuffer::read_word() { return read_value(reader(this), 2); }
int fReadBuffer::read_int() { return int32_t(read_value(reader(this), 4)); }
bool fReadBuffer::skip_file(int64_t size, int64_t count) {
    Reader& r = reader(this);
    // Moves size*count bytes forward from the current position.
    return std::fseek(r.file, long(size * count), SEEK_CUR) == 0;
}
bool fReadBuffer::set_position(int64_t position) {
    Reader& r = reader(this);
    return std::fseek(r.file, long(position), SEEK_SET) == 0;
}
void fReadBuffer::set_endian(bool little) { reader(this).little = little; }

// ---- the file writer's named functions ------------------------------------------------
void fWriteBuffer::set_endian(bool little) { writer(this).little = little; }
// Each put writes the low 1, 2 or 4 bytes of the value in the writer's byte order, so put_byte of
// 0x1FF writes FF.
void fWriteBuffer::put_byte(int value) { put(this, uint32_t(value), 1); }
void fWriteBuffer::put_short(int value) { put(this, uint32_t(value), 2); }
void fWriteBuffer::put_int(int value) { put(this, uint32_t(value), 4); }
