// KorvCore as its callers know it: the functions by name and argument list,
// and the two file classes, the reader with plain member functions and the
// writer with the four operations its table numbers.  Nothing of the
// library's own declarations is used: the argument types are the natural
// ones for what each argument is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define HOST_API __attribute__((visibility("default")))

// Threads, locks and clocks.
struct mp_mutex_s;
struct mp_cond_s;
HOST_API int mp_start_thread(const char* name, int (*entry)(void*), void* argument);
HOST_API int mp_join_thread(int id, long milliseconds);
HOST_API void mp_schedule_low();
HOST_API void mp_yield();
HOST_API void mp_timedwait(long nanoseconds);
HOST_API mp_mutex_s* mp_new_mutex(int zero_a, int zero_b);
HOST_API void mp_get_mutex(mp_mutex_s* mutex);
HOST_API void mp_release_mutex(mp_mutex_s* mutex);
HOST_API void mp_delete_mutex(mp_mutex_s* mutex);
HOST_API mp_cond_s* mp_new_cond_block();
HOST_API void mp_cond_wait(mp_cond_s* condition, mp_mutex_s* held);
HOST_API void mp_cond_signal(mp_cond_s* condition);
HOST_API void mp_delete_cond_block(mp_cond_s* condition);
HOST_API int64_t mp_getclock();
HOST_API int64_t mp_getclockfrequency();

// Messages.
HOST_API void msgerror(const char* format, ...);
HOST_API void msgwarn(const char* format, ...);
HOST_API void msginfo(const char* format, ...);
HOST_API void msgcont(const char* format, ...);
HOST_API void msgdebug(const char* format, ...);
HOST_API void msg_trace(const char* format, ...);
HOST_API const char* kr_pgettext(const char* context, const char* text);

// Files and folders.
struct dir_list {
    int count;
    char** paths;
};
HOST_API int file_exists(const char* path);
HOST_API int64_t file_size(const char* path);
HOST_API int file_delete(const char* path);
HOST_API int file_move(const char* from, const char* to, bool replace);
HOST_API const char* file_extension(const char* path, const char* extension);
HOST_API const char* file_get_code();
HOST_API FILE* kr_utf8_fopen(const char* path, const char* mode);
HOST_API dir_list* flist_findfiles(const char* folder, const char* pattern, bool recursive, int flags);
HOST_API void flist_delete(dir_list* list);
HOST_API int file_backup(const char* path, int count);
HOST_API const char* file_ensure_directory(const char* folder, void* zero_a, void* zero_b);
HOST_API bool file_get_mod_date_str(const char* path, char* out, int size, int format);
HOST_API bool kr_computername(char* buffer, int size);

// The copy: each block read from the source goes to callback(user, data,
// size); 0, or -1 to -21.
HOST_API int file_copy(const char* source, const char* destination, const char* const* destinations, bool false_a,
                       int64_t* bytes_out, void* null_a, void* null_b,
                       void (*callback)(void* user, const void* data, size_t size), void* user, bool false_b);

// Digests.  The contexts are the caller's; what the host keeps in them is
// its own affair, except the five words of the SHA-1 digest.
struct kr_md5_ctx;
struct SHA1Context;
struct kr_XXH64_state_s;
HOST_API void kr_md5_init(kr_md5_ctx* context);
HOST_API void kr_md5_append(kr_md5_ctx* context, const void* data, size_t size);
HOST_API void kr_md5_finish(kr_md5_ctx* context, unsigned char* digest);
HOST_API void kr_SHA1Reset(SHA1Context* context);
HOST_API void kr_SHA1Input(SHA1Context* context, const void* data, size_t size);
HOST_API bool kr_SHA1Result(SHA1Context* context);
HOST_API kr_XXH64_state_s* kr_XXH64_createState();
HOST_API void kr_XXH64_reset(kr_XXH64_state_s* state, uint64_t seed);
HOST_API void kr_XXH64_update(kr_XXH64_state_s* state, const void* data, size_t size);
HOST_API uint64_t kr_XXH64_digest(const kr_XXH64_state_s* state);
HOST_API void kr_XXH64_freeState(kr_XXH64_state_s* state);

// Requests: one exchange at a time; the reply or null, then its status and
// the text of a failure.
class HOST_API kr_http_socket {
public:
    kr_http_socket();
    ~kr_http_socket();
    char* GetHttpData(const char* url, int type, const char* body, int64_t length, const char* headers,
                      int64_t* reply_length);
    int GetStatusCode() const;
    const char* LastErrorString() const;
};

// Today's date.
class HOST_API date {
public:
    date();
    // Year, month (1-12) and day (1-31) of the date.
    int year() const;
    int month() const;
    int day() const;

private:
    int year_, month_, day_;
};

// Libraries.
HOST_API void* kr_open_library(const char* path, int flags);
HOST_API void* kr_resolve_symbol(void* library, const char* name);
HOST_API void kr_close_library(void* library, bool flag);

// Start and end.
HOST_API bool kr_initialize(const char* program, const char* home_variable, int argc, char** argv);
HOST_API bool kr_fast_initialize(const char* program, bool flag);
HOST_API int setargv(const char* program_path, const char* command_line, int* argc, char*** argv);
HOST_API int kr_rundll(const char* library, const char* export_name, int argc, char** argv);
HOST_API int korvExceptionFilter(unsigned int code, void* pointers);
HOST_API void kr_closedown();
HOST_API void kr_set_systemdisk(int disk);

// Memory.
HOST_API void* mem_alloc_locked_buffer(size_t size, int heap);
HOST_API void mem_free_locked_buffer(void* buffer);
HOST_API void* a_alloc(size_t size, int alignment);
HOST_API void a_free(void* memory);
HOST_API void* memcpy_mt(void* destination, const void* source, size_t size);

// The buffered reader the host hands an image reader: a host object reached
// through these functions alone.
class HOST_API fReadBuffer {
public:
    size_t read_file(void* destination, size_t size, size_t count);
    int read_byte();
    int read_short();
    unsigned int read_word();
    int read_int();
    bool skip_file(int64_t size, int64_t count);
    bool set_position(int64_t position);
    void set_endian(bool little);

    fReadBuffer() = delete;
};

// The buffered writer the host hands an image writer: a host object whose
// table numbers open (9), abort (10), write (11) and close (16); the
// functions below are called by name.
class HOST_API fWriteBuffer {
public:
    void set_endian(bool little);
    void put_byte(int value);
    void put_short(int value);
    void put_int(int value);

    fWriteBuffer() = delete;
};
enum { WRITE_SLOT_OPEN = 9, WRITE_SLOT_ABORT = 10, WRITE_SLOT_WRITE = 11, WRITE_SLOT_CLOSE = 16 };
