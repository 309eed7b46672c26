// The call record and the fault injection that the KorvServices and
// KorvComponents stand-ins share (standin/korvservices_standin.h).

#include "standin/korvservices_standin.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvservices_standin {
namespace {

void escape_into(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
}

std::string thread_tag() {
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
    char name[32] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "thread";
    return name;
}

// An exception type nothing in the application knows.
struct StandInFault {
    int code;
};

// Sanitizers would report the faults themselves instead of letting the
// signal reach the application's handlers, so they stay out of here.
[[noreturn]] __attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void raise_fault(
    const std::string& kind) {
    if (kind == "divzero") {
        volatile int dividend = 7, zero = 0;
        volatile int result = dividend / zero;
        (void)result;
    } else if (kind == "segv") {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (kind == "bus") {
        // A mapped page of an empty file: touching it is a bus error.
        char name[] = "/tmp/korvcomponents-bus-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            unlink(name);
            void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (page != MAP_FAILED) {
                volatile char c = *static_cast<volatile char*>(page);
                (void)c;
            }
        }
    } else if (kind == "ill") {
        __builtin_trap();
    } else if (kind == "throw") {
        throw StandInFault{1};
    }
    // An unknown kind, or a fault that did not happen: say so loudly.
    static const char text[] = "korvcomponents: fault of KORVCOMPONENTS_FAULT did not happen\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    std::abort();
}

}  // namespace

void record_call(const char* call, std::initializer_list<std::string> arguments) {
    const char* log = std::getenv("KORVCOMPONENTS_LOG");
    if (log && *log) {
        std::string line = thread_tag();
        line += '\t';
        line += call;
        for (const std::string& a : arguments) {
            line += '\t';
            escape_into(line, a);
        }
        line += '\n';
        // One append per line keeps lines of different threads (and of other
        // processes writing the same record) whole and in call order.
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const char* p = line.data();
            size_t left = line.size();
            while (left > 0) {
                ssize_t n = write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                p += n;
                left -= static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    std::string fault = setting_text("KORVCOMPONENTS_FAULT");
    size_t colon = fault.find(':');
    if (colon != std::string::npos && fault.compare(0, colon, call) == 0) raise_fault(fault.substr(colon + 1));
}

long setting_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (errno != 0 || end == value || *end) return fallback;
    return n;
}

std::string setting_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace korvservices_standin
