// Memory helpers: resident page-aligned buffers, aligned allocation, a
// multi-threaded memcpy, and today's date.

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "korvcore/korvcore.h"

namespace {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

// The mapping starts one page before the buffer; that page records the
// mapping's length so that mem_free_locked_buffer can unmap it whole.
void* mem_alloc_locked_buffer(size_t size, int) {
    if (size == 0) return nullptr;
    size_t page = page_size();
    if (size > SIZE_MAX - 2 * page) return nullptr;
    size_t length = page + (size + page - 1) / page * page;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(base) = length;
    char* buffer = static_cast<char*>(base) + page;
    // Keeping the pages resident is a wish, not a need: the memory lock limit
    // of an ordinary user is small, so a refusal is not a failure.
    mlock(buffer, length - page);
    return buffer;
}

void mem_free_locked_buffer(void* buffer) {
    if (!buffer) return;
    char* base = static_cast<char*>(buffer) - page_size();
    size_t length = *reinterpret_cast<size_t*>(base);
    munlock(buffer, length - page_size());
    munmap(base, length);
}

void* a_alloc(size_t size, int alignment) {
    size_t align = alignment <= 0 ? 64 : static_cast<size_t>(alignment);
    if (align < sizeof(void*)) align = sizeof(void*);
    if ((align & (align - 1)) != 0) return nullptr;  // not a power of two
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    return p;
}

void a_free(void* buffer) { std::free(buffer); }

void* memcpy_mt(void* dst, const void* src, size_t size) {
    // Below a few MiB, starting threads costs more than it saves.
    constexpr size_t kMinPerThread = 4u << 20;
    size_t hw = std::thread::hardware_concurrency();
    size_t parts = size / kMinPerThread;
    if (parts > 4) parts = 4;
    if (hw && parts > hw) parts = hw;
    if (parts < 2) return std::memcpy(dst, src, size);
    size_t chunk = (size / parts + 63) & ~static_cast<size_t>(63);
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    std::vector<std::thread> workers;
    size_t offset = chunk;  // the first chunk is copied by the calling thread
    while (offset < size) {
        size_t n = size - offset < chunk ? size - offset : chunk;
        try {
            workers.emplace_back([d, s, offset, n] { std::memcpy(d + offset, s + offset, n); });
        } catch (...) {
            std::memcpy(d + offset, s + offset, n);
        }
        offset += n;
    }
    std::memcpy(d, s, chunk < size ? chunk : size);
    for (std::thread& t : workers) t.join();
    return dst;
}

date::date() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    year_ = tm.tm_year + 1900;
    month_ = tm.tm_mon + 1;
    day_ = tm.tm_mday;
}

int date::year() const { return year_; }
int date::month() const { return month_; }
int date::day() const { return day_; }
