// Named shared memory, events and the single-instance guard, across real
// processes made with fork().

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "family_members.h"
#include "korvos/korv_os.h"

namespace {

using korvos::InstanceGuard;
using korvos::NamedEvent;
using korvos::SharedMemory;

// Every run gets a namespace of its own, so parallel runs do not meet.
class Os : public ::testing::Test {
protected:
    void SetUp() override { setenv("KORV_OS_NAMESPACE", ("ostest" + std::to_string(getpid())).c_str(), 1); }
};

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs `body` in a child process and returns its exit code.
template <typename F>
pid_t spawn(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Os, ObjectNames) {
    unsetenv("KORV_OS_NAMESPACE");
    // An object's name, and the POSIX name it gets.
    const std::pair<const char*, const char*> cases[] = {
        {"Local\\ShMem_BGTMemShare", "korv.Local_ShMem_BGTMemShare"},
        {"ShMem_BGTMemShare_Start", "korv.ShMem_BGTMemShare_Start"},
        {"{8F0C2A55-3B1E-4C7A-9D2E-5A6B7C8D9E0F}", "korv._8F0C2A55-3B1E-4C7A-9D2E-5A6B7C8D9E0F_"},
        {"a/b c", "korv.a_b_c"},
    };
    for (const auto& [name, posix] : cases) EXPECT_EQ(posix, korvos::object_name(name));
    setenv("KORV_OS_NAMESPACE", "run 7", 1);
    EXPECT_EQ("korv.run_7.Local_X", korvos::object_name("Local\\X"));
    // Long names stay within the limit and apart.
    std::string a(400, 'a'), b = a + "b";
    EXPECT_LE(korvos::object_name(a.c_str()).size(), 200u);
    EXPECT_NE(korvos::object_name(a.c_str()), korvos::object_name(b.c_str()));
}

TEST_F(Os, SharedMemoryAcrossProcesses) {
    SharedMemory host;
    ASSERT_TRUE(host.create("Local\\ShMem_Test", 4096)) << strerror(host.last_error());
    ASSERT_GE(host.size(), 4096u);
    std::strcpy(static_cast<char*>(host.data()), "from the host");

    // Mode 0600: private to the user.
    struct stat st;
    std::string file = "/dev/shm/" + korvos::object_name("Local\\ShMem_Test");
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    pid_t child = spawn([] {
        SharedMemory link;
        if (!link.open("Local\\ShMem_Test", 4096)) return 1;
        char* data = static_cast<char*>(link.data());
        if (std::strcmp(data, "from the host") != 0) return 2;
        std::strcpy(data + 1024, "from the child");
        return 0;
    });
    ASSERT_EQ(0, wait_exit(child));
    EXPECT_STREQ("from the child", static_cast<char*>(host.data()) + 1024);

    // The creator removes the name when it closes.
    host.close();
    SharedMemory late;
    EXPECT_FALSE(late.open("Local\\ShMem_Test", 1));
    EXPECT_EQ(ENOENT, late.last_error());
}

TEST_F(Os, OpenerRefusesTooSmallAndForeignObjects) {
    SharedMemory host;
    ASSERT_TRUE(host.create("small", 4096));
    SharedMemory opener;
    EXPECT_FALSE(opener.open("small", 8192));
    EXPECT_EQ(EINVAL, opener.last_error());
    EXPECT_FALSE(opener.is_open());
    EXPECT_TRUE(opener.open("small", 4096));
    opener.close();

    // An object that belongs to another user is refused, as root too.
    if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    std::string file = "/dev/shm/" + korvos::object_name("small");
    ASSERT_EQ(0, chown(file.c_str(), 12345, 12345));
    EXPECT_FALSE(opener.open("small", 1));
    EXPECT_EQ(EACCES, opener.last_error());
    SharedMemory again;
    EXPECT_FALSE(again.create("small", 4096));
    EXPECT_EQ(EACCES, again.last_error());
}

TEST_F(Os, EventIsAutoResetAndBinary) {
    NamedEvent event;
    bool existed = true;
    ASSERT_TRUE(event.create_or_open("ShMem_Test_Start", &existed));
    EXPECT_FALSE(existed);

    int64_t start = now_ms();
    EXPECT_EQ(NamedEvent::TIMEOUT, event.wait(100));
    EXPECT_GE(now_ms() - start, 95);

    ASSERT_TRUE(event.set());
    ASSERT_TRUE(event.set());  // setting a set event leaves it set once
    EXPECT_EQ(NamedEvent::SIGNALED, event.wait(0));
    EXPECT_EQ(NamedEvent::TIMEOUT, event.wait(0));

    NamedEvent second;
    ASSERT_TRUE(second.create_or_open("ShMem_Test_Start", &existed));
    EXPECT_TRUE(existed);
    ASSERT_TRUE(second.set());
    EXPECT_EQ(NamedEvent::SIGNALED, event.wait(1000));

    NamedEvent missing;
    EXPECT_FALSE(missing.open("no such event"));
    EXPECT_EQ(NamedEvent::FAILED, missing.wait(0));
    NamedEvent::remove("ShMem_Test_Start");
}

TEST_F(Os, HalfMadeEventIsReplaced) {
    // What a creator that died between creating and sizing the object leaves.
    std::string posix = "/" + korvos::object_name("half") + ".event";
    int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    NamedEvent opener;
    EXPECT_FALSE(opener.open("half"));
    NamedEvent event;
    bool existed = true;
    ASSERT_TRUE(event.create_or_open("half", &existed));
    EXPECT_FALSE(existed);
    ASSERT_TRUE(event.set());
    EXPECT_EQ(NamedEvent::SIGNALED, event.wait(0));
    NamedEvent::remove("half");
}

TEST_F(Os, EventsAcrossProcesses) {
    NamedEvent start, done;
    ASSERT_TRUE(start.create_or_open("ShMem_X_Start"));
    ASSERT_TRUE(done.create_or_open("ShMem_X_Done"));

    // The child answers each start with a done, three times.
    pid_t child = spawn([] {
        NamedEvent s, d;
        if (!s.open("ShMem_X_Start") || !d.open("ShMem_X_Done")) return 1;
        for (int i = 0; i < 3; ++i) {
            if (s.wait(120000) != NamedEvent::SIGNALED) return 2;
            if (!d.set()) return 3;
        }
        return 0;
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start.set());
        ASSERT_EQ(NamedEvent::SIGNALED, done.wait(120000)) << i;
    }
    EXPECT_EQ(0, wait_exit(child));
    // Nothing more was set.
    EXPECT_EQ(NamedEvent::TIMEOUT, done.wait(0));

    // A child waiting for ever is released by a set from here.
    child = spawn([] {
        NamedEvent s;
        if (!s.open("ShMem_X_Start")) return 1;
        return s.wait(-1) == NamedEvent::SIGNALED ? 0 : 2;
    });
    usleep(50000);
    ASSERT_TRUE(start.set());
    EXPECT_EQ(0, wait_exit(child));

    NamedEvent::remove("ShMem_X_Start");
    NamedEvent::remove("ShMem_X_Done");
}

namespace {

// The state letter of a process ('S' while it sleeps in the kernel).
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Waits for a process to exit within `seconds`; kills its whole process
// group and gives -1 when it has not.
int wait_exit_within(pid_t pid, int seconds) {
    int64_t until = now_ms() + seconds * 1000LL;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (now_ms() > until) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

}  // namespace

// Peers killed (kill -9) while they wait on a pair of events, at any point
// of a wait or a set, never keep the survivors from using the events: a new
// pair of processes then plays request and answer over them many times.  A
// waiter killed asleep in the event is the case that matters most; busy
// peers killed wherever they stand are the rest.  Every use of the events
// after the kills runs in children with a generous limit, so that a hang is
// a failure, never a test that does not end.
TEST_F(Os, PeersKilledAnywhereInAnEventBlockNoOne) {
    unsigned seed = static_cast<unsigned>(now_ms());
    if (const char* s = getenv("KORV_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    for (int round = 0; round < family_members(12); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string start_name = "Dead_" + std::to_string(round) + "_Start";
        const std::string done_name = "Dead_" + std::to_string(round) + "_Done";
        NamedEvent start, done;
        ASSERT_TRUE(start.create_or_open(start_name.c_str()));
        ASSERT_TRUE(done.create_or_open(done_name.c_str()));

        // Sleepers wait for ever on one of the events; busy peers wait
        // briefly and set, over and over.  Each says it has begun.
        const int sleepers = 1 + static_cast<int>(rng() % 3), busy = static_cast<int>(rng() % 4);
        std::vector<pid_t> peers;
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        for (int i = 0; i < sleepers + busy; ++i) {
            const bool sleeper = i < sleepers;
            const bool on_start = rng() % 2 == 0;
            const unsigned peer_seed = static_cast<unsigned>(rng());
            peers.push_back(spawn([&] {
                close(ready[0]);
                NamedEvent s, d;
                if (!s.open(start_name.c_str()) || !d.open(done_name.c_str())) return 1;
                NamedEvent& mine = on_start ? s : d;
                char c = sleeper ? 's' : 'b';
                if (write(ready[1], &c, 1) != 1) return 2;
                // A sleeper that a busy peer wakes goes back to sleep.
                while (sleeper) mine.wait(-1);
                std::mt19937 r(peer_seed);
                for (;;) {
                    switch (r() % 4) {
                        case 0: s.set(); break;
                        case 1: d.set(); break;
                        default: mine.wait(r() % 2); break;
                    }
                }
            }));
        }
        close(ready[1]);
        for (size_t i = 0; i < peers.size(); ++i) {
            char c = 0;
            ASSERT_EQ(1, read(ready[0], &c, 1));
        }
        close(ready[0]);
        // Every sleeper is asleep in its wait (its only sleep after it said
        // it had begun), then all are killed.
        for (int i = 0; i < sleepers; ++i) {
            // A busy peer's set wakes it for a moment: the state seen
            // asleep once is what counts, not a second look.
            int64_t until = now_ms() + 120000;
            char state = '?';
            while ((state = process_state(peers[static_cast<size_t>(i)])) != 'S' && now_ms() < until) usleep(1000);
            EXPECT_EQ('S', state) << "sleeper " << i;
        }
        for (pid_t p : peers) kill(p, SIGKILL);
        for (pid_t p : peers) EXPECT_EQ(128 + SIGKILL, wait_exit(p));

        // A new pair plays request and answer over the same events.
        pid_t pair = spawn([&] {
            setpgid(0, 0);
            NamedEvent s, d;
            if (!s.open(start_name.c_str()) || !d.open(done_name.c_str())) return 10;
            // What the killed peers left set is taken first.
            s.wait(0);
            d.wait(0);
            pid_t answerer = spawn([&] {
                for (int i = 0; i < 50; ++i) {
                    if (s.wait(-1) != NamedEvent::SIGNALED) return 11;
                    if (!d.set()) return 12;
                }
                return 0;
            });
            for (int i = 0; i < 50; ++i) {
                if (!s.set()) return 13;
                if (d.wait(-1) != NamedEvent::SIGNALED) return 14;
            }
            int answered = wait_exit(answerer);
            if (answered != 0) return answered;
            // Nothing more is set: both waits time out.
            return s.wait(0) == NamedEvent::TIMEOUT && d.wait(1) == NamedEvent::TIMEOUT ? 0 : 15;
        });
        setpgid(pair, pair);
        int result = wait_exit_within(pair, 120);
        EXPECT_NE(-1, result) << "a wait or set on the events blocked after " << sleepers << " sleepers and " << busy
                              << " busy peers were killed";
        EXPECT_EQ(0, result);
        NamedEvent::remove(start_name.c_str());
        NamedEvent::remove(done_name.c_str());
    }
}

TEST_F(Os, GuardRefusesSecondHolderAndIsFreedByKill) {
    const char* name = "{8F0C2A55-3B1E-4C7A-9D2E-5A6B7C8D9E0F}";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = spawn([&] {
        close(ready[0]);
        InstanceGuard guard;
        if (guard.acquire(name) != InstanceGuard::ACQUIRED) return 1;
        char ok = 'k';
        if (write(ready[1], &ok, 1) != 1) return 2;
        for (;;) pause();
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);

    // Another process is refused while the holder lives.
    pid_t other = spawn([&] {
        InstanceGuard guard;
        return guard.acquire(name) == InstanceGuard::ALREADY_HELD ? 0 : 1;
    });
    EXPECT_EQ(0, wait_exit(other));
    InstanceGuard mine;
    EXPECT_EQ(InstanceGuard::ALREADY_HELD, mine.acquire(name));
    EXPECT_FALSE(mine.held());

    // kill -9: the kernel drops the lock with the process.
    ASSERT_EQ(0, kill(holder, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, wait_exit(holder));
    EXPECT_EQ(InstanceGuard::ACQUIRED, mine.acquire(name));
    EXPECT_TRUE(mine.held());

    // A second guard in the same process is refused too; release frees it.
    InstanceGuard second;
    EXPECT_EQ(InstanceGuard::ALREADY_HELD, second.acquire(name));
    mine.release();
    EXPECT_EQ(InstanceGuard::ACQUIRED, second.acquire(name));
    second.release();

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string lock = std::string(runtime && *runtime ? runtime : "/tmp") + "/" + korvos::object_name(name) + ".lock";
    EXPECT_EQ(0, unlink(lock.c_str()));
}

}  // namespace
