// KorvCore: the maker's core library, as the system's deliverables call it.
//
// This header declares every service the deliverables rely on: threads and
// locks, messages, files, the multi-destination copy, digests, library
// loading, start-up and close-down, memory helpers, buffered file reading
// and writing, dates and the HTTP socket.  The implementation lives in
// host/korvcore (shared library KorvCore).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__GNUC__)
#define KORVCORE_API __attribute__((visibility("default")))
#define KR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KORVCORE_API
#define KR_PRINTF(f, a)
#endif

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// A thread body: gets the argument given to mp_start_thread, its result is
// kept until the thread is joined.
typedef int (*mp_thread_entry)(void* argument);

// Starts a thread.  The full name is kept in KorvCore's own thread table; the
// operating system's name is the first 15 bytes of it.  Returns a thread id
// (0 or more), or a negative value when the thread could not be started.
// An id is given out again only after its thread has been joined.
KORVCORE_API int mp_start_thread(const char* name, mp_thread_entry entry, void* argument);

// Results of mp_join_thread.
enum {
    MP_JOIN_DONE = 0,      // the thread has ended and its id is free again
    MP_JOIN_TIMEOUT = 1,   // the thread still runs after the time given
    MP_JOIN_UNKNOWN = -1,  // no thread with that id
};
// Waits at most `milliseconds` (negative: for ever) for the thread to end.
// After MP_JOIN_TIMEOUT the thread can be joined again later.  The libraries
// the host loads call this form, the one the host's KorvCore offers them.
KORVCORE_API int mp_join_thread(int id, int64_t milliseconds);
// The same; on MP_JOIN_DONE the thread's result is stored in *result when
// given.
KORVCORE_API int mp_join_thread(int id, int64_t milliseconds, int* result);
// The full name of a running thread started by mp_start_thread, or null.
KORVCORE_API const char* mp_thread_name(int id);
// Lowers the calling thread's scheduling priority.
KORVCORE_API void mp_schedule_low();
KORVCORE_API void mp_yield();
// Sleeps the calling thread for the given number of nanoseconds (0 or less:
// yields).  mp_schedule_low raises the calling thread's nice value to 10.
KORVCORE_API void mp_timedwait(int64_t nanoseconds);

// Mutexes are recursive: the thread that holds one may take it again.
typedef struct mp_mutex_s* mp_mutex;
KORVCORE_API mp_mutex mp_new_mutex(int reserved1 = 0, int reserved2 = 0);
KORVCORE_API void mp_get_mutex(mp_mutex mutex);
KORVCORE_API void mp_release_mutex(mp_mutex mutex);
KORVCORE_API void mp_delete_mutex(mp_mutex mutex);

// Condition blocks.  mp_cond_wait releases the held mutex (taken once) while
// it waits and takes it again before it returns.
typedef struct mp_cond_s* mp_cond;
KORVCORE_API mp_cond mp_new_cond_block();
KORVCORE_API void mp_cond_wait(mp_cond cond, mp_mutex held);
KORVCORE_API void mp_cond_signal(mp_cond cond);
KORVCORE_API void mp_delete_cond_block(mp_cond cond);

// A monotonic clock in ticks; mp_getclockfrequency gives ticks per second
// (nanosecond ticks: 1,000,000,000).
KORVCORE_API int64_t mp_getclock();
KORVCORE_API int64_t mp_getclockfrequency();

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

enum kr_msg_level {
    KR_MSG_ERROR = 0,
    KR_MSG_WARN = 1,
    KR_MSG_INFO = 2,
    KR_MSG_CONT = 3,   // continuation of the message before it
    KR_MSG_DEBUG = 4,
    KR_MSG_TRACE = 5,
};
// Receives every formatted message.  The default sink writes to stderr as
// "<level>: <text>" (continuations indented); debug and trace messages are
// shown only when the environment variable KORV_MSG_DEBUG is set.
typedef void (*kr_msg_sink)(int level, const char* text, void* user);
// Installs a sink (null restores the default) and returns the previous one.
KORVCORE_API kr_msg_sink kr_set_message_sink(kr_msg_sink sink, void* user, void** previous_user = nullptr);

KORVCORE_API void msgerror(const char* format, ...) KR_PRINTF(1, 2);
KORVCORE_API void msgwarn(const char* format, ...) KR_PRINTF(1, 2);
KORVCORE_API void msginfo(const char* format, ...) KR_PRINTF(1, 2);
KORVCORE_API void msgcont(const char* format, ...) KR_PRINTF(1, 2);
KORVCORE_API void msgdebug(const char* format, ...) KR_PRINTF(1, 2);
KORVCORE_API void msg_trace(const char* format, ...) KR_PRINTF(1, 2);

// Translation: the suite ships in English, so the English text is returned.
KORVCORE_API const char* kr_pgettext(const char* context, const char* text);

// ---------------------------------------------------------------------------
// Files and folders (paths are UTF-8 and use '/')
// ---------------------------------------------------------------------------

KORVCORE_API int file_exists(const char* path);            // non-zero if present
KORVCORE_API int64_t file_size(const char* path);          // -1 when it cannot be read
KORVCORE_API int file_delete(const char* path);            // 0 when done
// Moves (renames) a file; across file systems it copies to a temporary file
// beside the destination (mode and times kept), renames that into place and
// deletes the source.  An existing destination is replaced only when
// `overwrite` is true.  0 when done.
KORVCORE_API int file_move(const char* from, const char* to, bool overwrite);
// Keeps `count` older copies of `path`: path.1 is the newest older copy,
// path.<count> the oldest; path itself is moved to path.1.  0 when done
// (also when path does not exist).
KORVCORE_API int file_backup(const char* path, int count);
// Creates the folder and every missing folder above it.  Returns `folder`,
// or null on failure.  The two reserved arguments are ignored.
KORVCORE_API const char* file_ensure_directory(const char* folder, void* reserved1 = nullptr,
                                               void* reserved2 = nullptr);
// Modification time of a file as text, in UTC:
//   format 0: "%Y-%m-%d %H:%M:%S"
//   format 1: "%Y-%m-%dT%H:%M:%SZ"
//   format 2: "%Y-%m-%dT%H:%M:%S+00:00"
// Returns true when written.
KORVCORE_API bool file_get_mod_date_str(const char* path, char* out, int size, int format);
// Modification time in nanoseconds since 1970-01-01 UTC; 0 when unknown.
KORVCORE_API uint64_t file_get_modified_ts(const char* path);
// Pointer to the extension of the path's last component (the text after its
// last '.', without the dot), or to the terminating NUL when it has none.
// A name that only begins with a dot (".profile") has no extension.
KORVCORE_API const char* file_extension(const char* path);
// Tests for one extension: `extension` with or without its dot, compared
// without regard to case.  Returns a pointer to the path's dot when the path
// has that extension, else null.
KORVCORE_API const char* file_extension(const char* path, const char* extension);
// The folder of the running program, ending in '/'.
KORVCORE_API const char* file_get_code();
// The machine's name; returns true when one was written.
KORVCORE_API bool kr_computername(char* buffer, int size);
// fopen for UTF-8 paths; the file is opened with close-on-exec.
KORVCORE_API FILE* kr_utf8_fopen(const char* path, const char* mode);

// flist_findfiles flag: give null unless every entry of the folder could be
// examined (an entry that vanished while the folder was read is passed over;
// one that is there but cannot be examined, such as in a folder that may be
// read but not searched, fails the listing).
constexpr int KR_FLIST_COMPLETE = 1;
// flist_findfiles flag: an entry that is there but cannot be examined (a link
// to nothing, say) is listed like a file instead of being passed over or
// failing the listing, so that the caller can name it.
constexpr int KR_FLIST_UNEXAMINED = 2;

struct dir_list {
    int count;
    char** files;  // full paths, sorted
};
// Lists the regular files of `folder` whose names match `pattern` ('*' and
// '?' wildcards, no other special characters, compared without regard to
// case; null or empty means "*"), sorted by full path without regard to case
// (byte order breaks ties); with `recursive`, sub-folders too (linked folders
// are not followed).  Null when the folder cannot be read, also when reading
// it fails part way.  `flags`: 0, or KR_FLIST_COMPLETE and KR_FLIST_UNEXAMINED
// (alone or together).
KORVCORE_API dir_list* flist_findfiles(const char* folder, const char* pattern, bool recursive, int flags);
KORVCORE_API void flist_delete(dir_list* list);

// ---------------------------------------------------------------------------
// Multi-destination copy
// ---------------------------------------------------------------------------

// Block callback of file_copy: each block read from the source, in order.
typedef void (*file_copy_callback)(void* user, const void* data, size_t size);

// Results of file_copy.  Every code file_copy gives comes from a real
// failure; the codes marked "not given" are never returned by file_copy.
enum {
    KR_COPY_OK = 0,
    KR_COPY_OPEN_SOURCE = -1,        // the source cannot be opened (missing, ...)
    KR_COPY_CREATE_DEST = -2,        // a temporary file cannot be created in a destination folder
    KR_COPY_READ = -3,               // reading the source failed (I/O error)
    KR_COPY_BAD_NAME = -4,           // a destination has no usable file name (ends in '/', "." or
                                     // "..", too long) or names an existing folder
    KR_COPY_CREATE_DIR = -5,         // a destination folder cannot be created (a file stands
                                     // where a folder is needed, ...)
    KR_COPY_NO_SOURCE = -6,          // no source path given (null or empty)
    KR_COPY_DEST_EXISTS = -7,        // not given: a final name was taken (the copy layer's
                                     // placements that never replace a file)
    KR_COPY_WRITE = -8,              // writing a destination failed (disk full, file size limit)
    KR_COPY_SAME_FILE = -9,          // a destination is the source itself (same device and inode)
    KR_COPY_NO_DEST_LIST = -10,      // not given: no list means only reading
    KR_COPY_RENAME = -11,            // a finished file could not be renamed into place
    KR_COPY_BUFFER_COUNT = -12,      // not given
    KR_COPY_NO_DEST = -13,           // a destination entry is an empty text
    KR_COPY_TOO_MANY = -14,          // more than three destinations
    KR_COPY_NO_MEMORY = -15,         // the copy buffers cannot be had
    KR_COPY_SOURCE_TYPE = -16,       // the source is not a regular file (a folder, a FIFO, ...)
    KR_COPY_SYNC = -17,              // flushing or closing a destination failed
    KR_COPY_ABORTED = -18,           // not given
    KR_COPY_INTERNAL = -19,          // unexpected system failure (a writer thread cannot start,
                                     // the open source cannot be inspected)
    KR_COPY_SHORT_READ = -20,        // not given: callers use it for a verification mismatch
    KR_COPY_DELETE = -21,            // the final name became a folder or busy before the rename
};

// Copies `source` to `destination` and/or to every path of `destinations`
// (an array ended by a null entry, at most three entries), reading the source
// once and handing every block, in order, to `callback`.  With no destination
// at all the source is only read (and fed to the callback).
//
// Missing destination folders are created.  Each destination is written
// under a temporary name in its folder (".kr-<16 hex digits>.tmp", permissions
// of a normal file, held under an exclusive flock() until it is renamed) and
// all are renamed into place only when every byte of
// every destination is written and flushed.  On any failure every temporary
// is removed and no destination is left under its final name (a destination
// already renamed when a later rename fails is removed again); an older file
// at a final name is replaced only by that last rename.
// The source is read in blocks of up to 8 MiB; a writer thread per
// destination writes block N while the calling thread reads block N+1 and
// calls `callback`, which always runs on the calling thread.  A file of 8 MiB
// or more goes to its destinations with direct I/O where their file system
// allows it.
// `bytes_out`, when given, receives the number of bytes read (also on
// failure).  The reserved arguments are ignored.
KORVCORE_API int file_copy(const char* source, const char* destination, const char* const* destinations,
                           bool reserved1, int64_t* bytes_out, void* reserved2, void* reserved3,
                           file_copy_callback callback, void* user, bool reserved4);

// ---------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------

// The MD5 and SHA-1 contexts are plain values that hold no pointer: they may
// be copied, reset any number of times or dropped without a finish.  A
// context that was never initialised (zero-filled) or whose digest was taken
// starts a new digest on its next input; finishing twice gives the same
// digest again.
struct kr_md5_ctx {
    unsigned char opaque[256];
    uint32_t digest[4];  // after kr_md5_finish: the 16 digest bytes, in digest order
};
KORVCORE_API void kr_md5_init(kr_md5_ctx* ctx);
KORVCORE_API void kr_md5_append(kr_md5_ctx* ctx, const void* data, size_t size);
// Writes the 16-byte digest to `out` (when given) and to ctx->digest.
KORVCORE_API void kr_md5_finish(kr_md5_ctx* ctx, unsigned char out[16] = nullptr);

struct SHA1Context {
    unsigned char opaque[256];
    uint32_t Message_Digest[5];  // after kr_SHA1Result: the five 32-bit words
};
KORVCORE_API void kr_SHA1Reset(SHA1Context* ctx);
KORVCORE_API void kr_SHA1Input(SHA1Context* ctx, const void* data, size_t size);
// Finishes the digest into ctx->Message_Digest; returns true on success.
KORVCORE_API bool kr_SHA1Result(SHA1Context* ctx);

typedef struct kr_XXH64_state_s kr_XXH64_state_t;
KORVCORE_API kr_XXH64_state_t* kr_XXH64_createState();
KORVCORE_API void kr_XXH64_reset(kr_XXH64_state_t* state, uint64_t seed = 0);
KORVCORE_API void kr_XXH64_update(kr_XXH64_state_t* state, const void* data, size_t size);
KORVCORE_API uint64_t kr_XXH64_digest(const kr_XXH64_state_t* state);
KORVCORE_API void kr_XXH64_copyState(kr_XXH64_state_t* dst, const kr_XXH64_state_t* src);
// 0 when the two states give the same digest.
KORVCORE_API int kr_XXH64_compareState(const kr_XXH64_state_t* a, const kr_XXH64_state_t* b);
KORVCORE_API void kr_XXH64_freeState(kr_XXH64_state_t* state);

// ---------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------

// Opens a shared library with local binding (its symbols do not serve other
// libraries).  Null on failure; kr_library_error tells why.
KORVCORE_API void* kr_open_library(const char* path, int flags);
KORVCORE_API void* kr_resolve_symbol(void* library, const char* name);
KORVCORE_API void kr_close_library(void* library);
// The form the libraries the host loads call; `flag` is passed as false by
// every caller and changes nothing here.
KORVCORE_API void kr_close_library(void* library, bool flag);
KORVCORE_API const char* kr_library_error();

// ---------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------

// Starts KorvCore for a program.  `home_variable` names the environment
// variable that holds the suite's home folder; when it is unset the home is
// the program's own folder, when it names no existing folder the start fails
// (an error message, false).  False stops the caller.  The arguments are not
// otherwise used.
KORVCORE_API bool kr_initialize(const char* program, const char* home_variable, int argc, char** argv);
// Starts KorvCore without the application's services (home from KORV_HOME,
// else the program's folder; never fails).
KORVCORE_API bool kr_fast_initialize(const char* program, bool with_services);
// Flushes the standard streams; safe to call more than once.
KORVCORE_API void kr_closedown();
// The suite's home folder chosen at start-up, or null before it.
KORVCORE_API const char* kr_home();
// The system disk chosen on the command line (-1: none chosen).
KORVCORE_API void kr_set_systemdisk(int disk);
KORVCORE_API int kr_get_systemdisk();

// Builds an argument vector: argument 0 is `program_path`, the rest is split
// from `command_line` by the rules of the suite's command line: blanks
// (space, tab, CR, LF) separate; a double quote starts or ends a quoted run
// in which blanks are kept ("" alone is an empty argument); 2n backslashes
// before a quote give n backslashes and the quote keeps its meaning, 2n+1
// give n backslashes and a literal quote; other backslashes stay as written.
// The vector (null-terminated) and its texts are one block freed with free().
// Returns argc, or -1.
KORVCORE_API int setargv(const char* program_path, const char* command_line, int* argc, char*** argv);

// Loads the library `library` (a base name, looked up as lib<name>.so and
// <name>.so in the calling program's own folder only, the folder of
// /proc/self/exe; a name with a '/' is refused), resolves `export_name` as
// int (*)(int, char**) and runs it.  Returns its result, or -1 (with an error
// message) when the library or the export cannot be found.  The library stays
// loaded.
KORVCORE_API int kr_rundll(const char* library, const char* export_name, int argc, char** argv);

// Fault filter: decides what happens with a fault.  On Linux the fault is a
// signal number; `info` is the siginfo_t.  Returns KR_EXCEPTION_EXECUTE_HANDLER
// (1) when the caller should run its handler, 0 to continue the search.
// The fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS) are
// reported through msgerror and select the handler; any other code continues
// the search.
enum { KR_EXCEPTION_CONTINUE_SEARCH = 0, KR_EXCEPTION_EXECUTE_HANDLER = 1 };
KORVCORE_API int korvExceptionFilter(unsigned int code, void* info);

// A fault turned into a C++ exception; carries the fault's code.
class KORVCORE_API SE_Exception {
public:
    explicit SE_Exception(unsigned int code);
    unsigned int getSeNumber() const;
private:
    unsigned int code_;
};

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Page-aligned buffers kept resident where the system allows it (mlock is
// tried; a refusal is not a failure).  `heap` is unused.  Null for size 0.
KORVCORE_API void* mem_alloc_locked_buffer(size_t size, int heap);
KORVCORE_API void mem_free_locked_buffer(void* buffer);
// Aligned allocation; `alignment` -1 means the default (64 bytes); an
// alignment that is not a power of two gives null.
KORVCORE_API void* a_alloc(size_t size, int alignment);
KORVCORE_API void a_free(void* buffer);
// memcpy that splits copies of 8 MiB and more over up to four threads.
KORVCORE_API void* memcpy_mt(void* dst, const void* src, size_t size);

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------

class KORVCORE_API date {
public:
    date();  // today, local time
    int year() const;
    int month() const;  // 1-12
    int day() const;    // 1-31
private:
    int year_, month_, day_;
};

// ---------------------------------------------------------------------------
// Buffered file reader and writer
// ---------------------------------------------------------------------------

// KorvCore's buffered file reader, as the image readers call it.  The host
// makes and opens it and hands it to a reader,
// which only calls these functions of KorvCore (plain functions, no table of
// virtual operations).  Multi-byte values follow the byte order chosen with
// set_endian: little-endian until set (every file starts little-endian);
// set_endian(false) selects big-endian, set_endian(true) little-endian.
//
// An early end of the file shows in what these functions return: read_file
// gives 0, skip_file and set_position false.  read_byte yields 0 past the end
// (and the 16- and 32-bit reads are made of such bytes).
class KORVCORE_API fReadBuffer {
public:
    fReadBuffer(const fReadBuffer&) = delete;
    fReadBuffer& operator=(const fReadBuffer&) = delete;

    void set_endian(bool little);
    // Reads size*count bytes; returns size*count when all of them were read,
    // else 0.
    size_t read_file(void* dst, size_t size, size_t count);
    // Reads one byte; past the end of the file it yields 0.
    int read_byte();
    int read_short();             // signed 16 bits
    unsigned int read_word();     // unsigned 16 bits
    int read_int();               // signed 32 bits
    // Skips size*count bytes; false when that passes the end of the file.
    bool skip_file(int64_t size, int64_t count);
    // Moves to a position from the start of the file (its size included);
    // false, without moving, for a position outside the file.
    bool set_position(int64_t position);

protected:
    // Only the host makes one (our stand-in: standin/file_buffers.h).
    fReadBuffer() = default;
    ~fReadBuffer() = default;
};

// KorvCore's buffered writer, as the image writers call it.
// Writers reach open, abort, write and close through the table of virtual
// operations, at the fixed slots 9, 10, 11 and 16; the declarations below put
// them there.  The other slots up to 16 belong to operations writers never
// call: each is a placeholder that reports the unexpected call (msgerror) and
// answers 0.  set_endian and the put_* calls are plain functions of KorvCore.
// Byte order of the put_* calls as fReadBuffer::set_endian.  A failed write
// shows in what write and close return.
class KORVCORE_API fWriteBuffer {
public:
    fWriteBuffer(const fWriteBuffer&) = delete;
    fWriteBuffer& operator=(const fWriteBuffer&) = delete;

    virtual int64_t Slot00();  // slots 0 to 8: placeholders
    virtual int64_t Slot01();  // slot 1
    virtual int64_t Slot02();  // slot 2
    virtual int64_t Slot03();  // slot 3
    virtual int64_t Slot04();  // slot 4
    virtual int64_t Slot05();  // slot 5
    virtual int64_t Slot06();  // slot 6
    virtual int64_t Slot07();  // slot 7
    virtual int64_t Slot08();  // slot 8
    // slot 9: opens `path` for writing (its folder must exist; `flags` is
    // ignored).  False when it cannot be created, when it names a folder, or
    // when it exists and `truncate` is false.
    virtual bool open(const char* path, int flags, bool truncate) = 0;
    // slot 10: drops the file being written; nothing of it is left and the
    // target is untouched.
    virtual void abort(bool remove) = 0;
    // slot 11: writes size*count bytes; returns `count` when all were
    // written, else 0.
    virtual size_t write(const void* data, size_t size, size_t count) = 0;
    virtual int64_t Slot12();  // slots 12 to 15: placeholders
    virtual int64_t Slot13();  // slot 13
    virtual int64_t Slot14();  // slot 14
    virtual int64_t Slot15();  // slot 15
    // slot 16: finishes the file; 0 on success.  On failure (a write failed,
    // no file open) nothing is left.
    virtual int close() = 0;

    void set_endian(bool little);
    void put_byte(int value);
    void put_short(int value);
    void put_int(int value);

protected:
    // Only the host makes one (our stand-in: standin/file_buffers.h); no
    // C++ virtual destructor, whose two slots the host's table does not have.
    fWriteBuffer() = default;
    ~fWriteBuffer() = default;
};

// ---------------------------------------------------------------------------
// HTTP socket
// ---------------------------------------------------------------------------

// One HTTP(S) exchange at a time over libcurl, HTTP/1.1, with TLS peer and
// host verification always on.  The CA file is the one given to SetCaFile,
// else the environment variable KORV_CA_FILE, else the system's store.
// Only http and https URLs are accepted; redirects are not followed; a reply
// over 512 MiB is refused.  Time-outs default to 30 s to connect and 300 s
// for the whole exchange (0: none).  GetStatusCode is the HTTP status of the
// last exchange (0 when no reply came); LastErrorString is empty after a
// successful transfer.
class KORVCORE_API kr_http_socket {
public:
    kr_http_socket();
    ~kr_http_socket();
    kr_http_socket(const kr_http_socket&) = delete;
    kr_http_socket& operator=(const kr_http_socket&) = delete;

    // type 0 = GET, 1 = POST.  `extra_headers` is a list of header lines
    // separated by "\r\n" (or null).  Returns the reply body, NUL-terminated,
    // owned by the socket and valid until the next call, or null on a
    // transfer failure.  *reply_length (when given) receives its length.
    char* GetHttpData(const char* url, int type, const char* body, int64_t length,
                      const char* extra_headers, int64_t* reply_length);
    int GetStatusCode() const;
    const char* LastErrorString() const;

    void SetCaFile(const char* path);
    void SetTimeouts(long connect_seconds, long total_seconds);

private:
    char* reply_ = nullptr;
    int64_t reply_length_ = 0;
    int status_ = 0;
    char error_[256] = {0};
    char* ca_file_ = nullptr;
    long connect_timeout_ = 30;
    long total_timeout_ = 300;
};
