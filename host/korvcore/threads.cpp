// Threads, recursive mutexes, condition blocks and the monotonic clock.
//
// Threads are kept in our own table so that an id can be joined with a real
// time-out: each entry has a done flag set by the thread as its very last act
// and a condition the joiner waits on.  An id is given out again only after
// the thread has been joined.

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"

namespace {

struct ThreadEntry {
    bool in_use = false;
    bool done = false;
    bool joining = false;  // a join has reaped the thread (or is reaping it)
    uint64_t generation = 0;  // counts the threads that used this entry
    int result = 0;
    std::string name;
    pthread_t handle{};
    mp_thread_entry entry = nullptr;
    void* argument = nullptr;
    std::condition_variable done_cond;
};

// The table and its entries are never freed, not even at exit: threads
// left unjoined (the background process leaves its workers when the host has
// quit) still refer to their entry and to the table's mutex.
struct ThreadTable {
    std::mutex mutex;
    std::vector<ThreadEntry*> entries;
};
ThreadTable& thread_table() {
    static ThreadTable* table = new ThreadTable;
    return *table;
}

void* thread_main(void* raw) {
    ThreadTable& table = thread_table();
    ThreadEntry* e = static_cast<ThreadEntry*>(raw);
    mp_thread_entry entry;
    void* argument;
    // The system's thread name holds 15 bytes; the full name stays in the
    // table.  The thread names itself so the name is there before it runs.
    char os_name[16];
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        entry = e->entry;
        argument = e->argument;
        std::strncpy(os_name, e->name.c_str(), 15);
        os_name[15] = '\0';
    }
    if (os_name[0]) pthread_setname_np(pthread_self(), os_name);
    int result = entry(argument);
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        e->result = result;
        e->done = true;
    }
    e->done_cond.notify_all();
    return nullptr;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int mp_start_thread(const char* name, mp_thread_entry entry, void* argument) {
    ThreadTable& table = thread_table();
    if (!entry) return -1;
    std::unique_lock<std::mutex> lock(table.mutex);
    int id = -1;
    for (size_t i = 0; i < table.entries.size(); ++i) {
        if (!table.entries[i]->in_use) {
            id = static_cast<int>(i);
            break;
        }
    }
    if (id < 0) {
        table.entries.push_back(new ThreadEntry);
        id = static_cast<int>(table.entries.size() - 1);
    }
    ThreadEntry* e = table.entries[id];
    e->in_use = true;
    ++e->generation;
    e->done = false;
    e->joining = false;
    e->result = 0;
    e->name = name ? name : "";
    e->entry = entry;
    e->argument = argument;

    pthread_t handle;
    int rc = pthread_create(&handle, nullptr, thread_main, e);
    if (rc != 0) {
        e->in_use = false;
        e->name.clear();
        lock.unlock();
        msgerror("Failed to start thread \"%s\" (%s)", name ? name : "", strerror(rc));
        return -1;
    }
    e->handle = handle;
    return id;
}

int mp_join_thread(int id, int64_t milliseconds) { return mp_join_thread(id, milliseconds, nullptr); }

int mp_join_thread(int id, int64_t milliseconds, int* result) {
    ThreadTable& table = thread_table();
    std::unique_lock<std::mutex> lock(table.mutex);
    if (id < 0 || static_cast<size_t>(id) >= table.entries.size()) return MP_JOIN_UNKNOWN;
    ThreadEntry* e = table.entries[id];
    if (!e->in_use || e->joining) return MP_JOIN_UNKNOWN;
    // Two joins of one id: the one that wakes second finds the thread reaped
    // (or the entry given to another thread) and knows the id no more.
    const uint64_t generation = e->generation;
    auto ended = [e, generation] { return e->done || e->joining || e->generation != generation; };
    if (milliseconds < 0) {
        e->done_cond.wait(lock, ended);
    } else if (!e->done_cond.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
        return MP_JOIN_TIMEOUT;
    }
    if (e->joining || e->generation != generation || !e->in_use) return MP_JOIN_UNKNOWN;
    // The thread has set its flag; it only has to return from thread_main.
    e->joining = true;
    pthread_t handle = e->handle;
    int value = e->result;
    lock.unlock();
    pthread_join(handle, nullptr);
    lock.lock();
    e->in_use = false;
    e->joining = false;
    e->name.clear();
    lock.unlock();
    e->done_cond.notify_all();  // a second joiner, if any, gives up
    if (result) *result = value;
    return MP_JOIN_DONE;
}

const char* mp_thread_name(int id) {
    ThreadTable& table = thread_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (id < 0 || static_cast<size_t>(id) >= table.entries.size()) return nullptr;
    ThreadEntry* e = table.entries[id];
    if (!e->in_use) return nullptr;
    return e->name.c_str();
}

void mp_schedule_low() {
    // On Linux the nice value is per thread.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    int current = getpriority(PRIO_PROCESS, tid);
    if (current < 10) setpriority(PRIO_PROCESS, tid, 10);
}

void mp_yield() { sched_yield(); }

void mp_timedwait(int64_t nanoseconds) {
    if (nanoseconds <= 0) {
        sched_yield();
        return;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    ts.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Mutexes and condition blocks
// ---------------------------------------------------------------------------

struct mp_mutex_s {
    pthread_mutex_t mutex;
};

struct mp_cond_s {
    pthread_cond_t cond;
};

mp_mutex mp_new_mutex(int, int) {
    mp_mutex m = new mp_mutex_s;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

void mp_get_mutex(mp_mutex mutex) {
    if (mutex) pthread_mutex_lock(&mutex->mutex);
}

void mp_release_mutex(mp_mutex mutex) {
    if (mutex) pthread_mutex_unlock(&mutex->mutex);
}

void mp_delete_mutex(mp_mutex mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

mp_cond mp_new_cond_block() {
    mp_cond c = new mp_cond_s;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    return c;
}

void mp_cond_wait(mp_cond cond, mp_mutex held) {
    if (!cond || !held) return;
    pthread_cond_wait(&cond->cond, &held->mutex);
}

void mp_cond_signal(mp_cond cond) {
    if (cond) pthread_cond_signal(&cond->cond);
}

void mp_delete_cond_block(mp_cond cond) {
    if (!cond) return;
    pthread_cond_destroy(&cond->cond);
    delete cond;
}

// ---------------------------------------------------------------------------
// Clock: nanosecond ticks of the monotonic clock
// ---------------------------------------------------------------------------

int64_t mp_getclock() { return monotonic_ns(); }

int64_t mp_getclockfrequency() { return 1000000000LL; }
