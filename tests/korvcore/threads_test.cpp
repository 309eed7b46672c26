// Threads, timed joins, recursive mutexes, condition blocks and the clock.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include "korvcore/korvcore.h"

namespace {

// This converts ticks to milliseconds. With the 1e9 frequency checked in the Clock test, the
// divisor is 1000000.
int64_t now_ms() { return mp_getclock() / (mp_getclockfrequency() / 1000); }

// A thread body that runs until the test lets it go.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
};

int wait_at_gate(void* arg) {
    Gate* gate = static_cast<Gate*>(arg);
    // started tells the test that the body has run. The loop polls open every 1 ms, because
    // mp_timedwait takes nanoseconds.
    gate->started = true;
    while (!gate->open) mp_timedwait(1000000);
    return 42;
}

int return_seven(void*) { return 7; }

TEST(Threads, TimedJoinTimesOutOnLongThreadThenSucceeds) {
    Gate gate;
    int id = mp_start_thread("long runner", wait_at_gate, &gate);
    ASSERT_GE(id, 0);
    int64_t start = now_ms();
    int result = -1;
    // A 150 ms timed join of a blocked thread returns MP_JOIN_TIMEOUT after at least about 140 ms
    // and does not write result.
    EXPECT_EQ(MP_JOIN_TIMEOUT, mp_join_thread(id, 150, &result));
    EXPECT_GE(now_ms() - start, 140);
    EXPECT_EQ(-1, result);
    // A timed-out join leaves the thread joinable.
    EXPECT_STREQ("long runner", mp_thread_name(id));
    gate.open = true;
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(id, 10000, &result));
    EXPECT_EQ(42, result);
}

TEST(Threads, ShortThreadJoinsInTimeWithItsResult) {
    int id = mp_start_thread("short", return_seven, nullptr);
    ASSERT_GE(id, 0);
    int result = 0;
    // After MP_JOIN_DONE the id is released. The two-argument join takes no result pointer.
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(id, 10000, &result));
    EXPECT_EQ(7, result);
    // The id is free now: a second join knows no such thread.
    EXPECT_EQ(MP_JOIN_UNKNOWN, mp_join_thread(id, 0));
    EXPECT_EQ(nullptr, mp_thread_name(id));
}

struct JoinRace {
    int target = -1;
    // Both joiner threads increment these counters concurrently, so they are atomic.
    std::atomic<int> done{0}, unknown{0};
};

int join_target(void* arg) {
    JoinRace* race = static_cast<JoinRace*>(arg);
    int rc = mp_join_thread(race->target, 10000);
    if (rc == MP_JOIN_DONE) ++race->done;
    if (rc == MP_JOIN_UNKNOWN) ++race->unknown;
    return 0;
}

TEST(Threads, TwoJoinsOfOneThreadReapItOnce) {
    Gate gate;
    JoinRace race;
    race.target = mp_start_thread("joined twice", wait_at_gate, &gate);
    ASSERT_GE(race.target, 0);
    int a = mp_start_thread("joiner a", join_target, &race);
    int b = mp_start_thread("joiner b", join_target, &race);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The 20 ms wait gives both joiners time to begin joining the target before it finishes.
    // Exactly one must reap it and the other must find it gone.
    mp_timedwait(20000000);
    gate.open = true;
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(a, 20000));
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(b, 20000));
    EXPECT_EQ(1, race.done);
    EXPECT_EQ(1, race.unknown);
}

TEST(Threads, UnknownIdsAndNullEntry) {
    EXPECT_EQ(MP_JOIN_UNKNOWN, mp_join_thread(-1, 0));
    EXPECT_EQ(MP_JOIN_UNKNOWN, mp_join_thread(100000, 0));
    // A null entry function is refused with a negative id.
    EXPECT_LT(mp_start_thread("none", nullptr, nullptr), 0);
}

TEST(Threads, IdsAreReusedOnlyAfterJoin) {
    Gate gate;
    int first = mp_start_thread("first", wait_at_gate, &gate);
    ASSERT_GE(first, 0);
    // Even once the body has returned, the id stays taken until it is joined.
    int second = mp_start_thread("second", return_seven, nullptr);
    ASSERT_GE(second, 0);
    while (!gate.started) mp_yield();
    // The 20 ms wait below lets "second" return, yet its id stays taken until the join, so "third"
    // gets a different id. After the join, "fourth" receives that id back.
    EXPECT_NE(first, second);
    mp_timedwait(20000000);
    int third = mp_start_thread("third", return_seven, nullptr);
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(second, 10000));
    int fourth = mp_start_thread("fourth", return_seven, nullptr);
    EXPECT_EQ(second, fourth);
    gate.open = true;
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(first, 10000));
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(third, 10000));
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(fourth, 10000));
}

struct NameProbe {
    char os_name[32] = {0};
};

// The system-level name is read from inside the thread itself. It is valid to read after the join
// returns MP_JOIN_DONE.
int read_own_name(void* arg) {
    NameProbe* probe = static_cast<NameProbe*>(arg);
    pthread_getname_np(pthread_self(), probe->os_name, sizeof probe->os_name);
    return 0;
}

// mp_thread_name keeps the full name, but the system name is cut to 15 bytes, since pthread names
// hold 16 bytes including the NUL.
TEST(Threads, FullNameKeptSystemNameCutTo15Bytes) {
    struct Case {
        const char* name;
        const char* os_name;
    } cases[] = {
        {"Publish-Process", "Publish-Process"},             // exactly 15
        {"Consolidate-Worker-3", "Consolidate-Wor"},        // longer: cut
        {"KR-Main", "KR-Main"},
    };
    for (const Case& c : cases) {
        NameProbe probe;
        Gate gate;
        int id = mp_start_thread(c.name, read_own_name, &probe);
        ASSERT_GE(id, 0);
        EXPECT_STREQ(c.name, mp_thread_name(id));
        EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(id, 10000));
        EXPECT_STREQ(c.os_name, probe.os_name) << c.name;
    }
}

struct MutexProbe {
    mp_mutex mutex;
    std::atomic<bool> got{false};
};

int take_mutex(void* arg) {
    MutexProbe* p = static_cast<MutexProbe*>(arg);
    mp_get_mutex(p->mutex);
    p->got = true;
    mp_release_mutex(p->mutex);
    return 0;
}

TEST(Locks, MutexIsRecursiveAndHeldUntilLastRelease) {
    MutexProbe probe;
    // The mutex is taken twice and released once, so it is still held when the probe thread tries
    // to take it. The 100 ms join therefore times out, and got stays false until the final
    // release.
    probe.mutex = mp_new_mutex(0, 0);
    mp_get_mutex(probe.mutex);
    mp_get_mutex(probe.mutex);  // would dead-lock if not recursive
    mp_release_mutex(probe.mutex);
    int id = mp_start_thread("mutex probe", take_mutex, &probe);
    ASSERT_GE(id, 0);
    EXPECT_EQ(MP_JOIN_TIMEOUT, mp_join_thread(id, 100));
    EXPECT_FALSE(probe.got);  // still held once
    mp_release_mutex(probe.mutex);
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(id, 10000));
    EXPECT_TRUE(probe.got);
    mp_delete_mutex(probe.mutex);
}

struct CondProbe {
    mp_mutex mutex;
    mp_cond cond;
    bool ready = false;  // under mutex
};

// The 20 ms sleep makes it likely the main thread is already waiting. ready is set under the mutex
// before signalling, so the main thread's check cannot miss it.
int signal_ready(void* arg) {
    CondProbe* p = static_cast<CondProbe*>(arg);
    mp_timedwait(20000000);
    mp_get_mutex(p->mutex);
    p->ready = true;
    mp_cond_signal(p->cond);
    mp_release_mutex(p->mutex);
    return 0;
}

TEST(Locks, CondWaitWakesOnSignalWithTheMutexHeld) {
    CondProbe probe;
    probe.mutex = mp_new_mutex();
    probe.cond = mp_new_cond_block();

    // mp_cond_wait returns with the mutex held again.
    int id = mp_start_thread("signaller", signal_ready, &probe);
    // The loop around mp_cond_wait copes both with wakeups that arrive before ready is set and
    // with a signal sent before the wait began.
    mp_get_mutex(probe.mutex);
    while (!probe.ready) mp_cond_wait(probe.cond, probe.mutex);
    mp_release_mutex(probe.mutex);
    EXPECT_EQ(MP_JOIN_DONE, mp_join_thread(id, 10000));

    mp_delete_cond_block(probe.cond);
    mp_delete_mutex(probe.mutex);
}

TEST(Clock, MonotonicNanosecondTicksAndSleep) {
    // A frequency of 1e9 means one tick is one nanosecond, so a 30 ms sleep spans at least
    // 30000000 ticks. Zero and negative waits, and mp_schedule_low, only have to return.
    EXPECT_EQ(1000000000LL, mp_getclockfrequency());
    int64_t a = mp_getclock();
    mp_timedwait(30000000);  // 30 ms
    int64_t b = mp_getclock();
    EXPECT_GE(b - a, 30000000);
    mp_timedwait(0);
    mp_timedwait(-5);  // returns at once
    mp_schedule_low();
}

}  // namespace
