// A source file that changes while the real LumethBGT copies it (it grows,
// shrinks or is written over in place) fails that file, saying so, and no
// copy of it is left; a resume once it is still copies it whole.
#include <gtest/gtest.h>

#include <atomic>

#include "consolidate_util.h"

namespace {

using namespace ct;

// Each case runs with one of these: Grows appends to the file, Shrinks cuts it, Overwritten writes
// inside it without changing its size.
enum class Change { Grows, Shrinks, Overwritten };

// Changes a file again and again until stopped.
class Changer {
public:
    // The thread starts at once and changes the file until Stop. If the file cannot be opened, the
    // thread just ends and the file stays as it was.
    Changer(const std::string& path, Change how, uint32_t seed) {
        thread_ = std::thread([this, path, how, seed] {
            std::mt19937 rng(seed);
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            char chunk[100];
            while (!stop_.load()) {
                // Fresh bytes every round come from a seeded generator, so a run repeats the same
                // changes.
                for (char& c : chunk) c = static_cast<char>(rng());
                // The size is read again each round because Grows and Shrinks change it.
                off_t size = lseek(fd, 0, SEEK_END);
                switch (how) {
                    case Change::Grows: (void)!write(fd, chunk, sizeof chunk); break;
                    case Change::Shrinks:
                        // Cutting stops once the file is 100 bytes or less, so the new size is
                        // never below one byte.
                        if (size > static_cast<off_t>(sizeof chunk)) (void)!ftruncate(fd, size - sizeof chunk);
                        break;
                    case Change::Overwritten:
                        (void)!pwrite(fd, chunk, sizeof chunk, static_cast<off_t>(rng() % (size - sizeof chunk)));
                        break;
                }
                // Even with 100 microseconds between changes, many changes land while the 48 MiB
                // file is read.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            close(fd);
        });
    }
    // Leaving the scope of a Changer ends its changes, so checks made after that see a file that
    // no longer moves.
    ~Changer() { Stop(); }
    // The flag is set before the join so the loop can end. A second call finds the thread already
    // joined and does nothing.
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ConsolidateSourceChange, AFileChangedWhileCopiedFailsWithItsCopiesRemoved) {
    struct Case {
        const char* name;
        Change how;
        const char* options;
    };
    const Case cases[] = {
        {"grows", Change::Grows, "xxh64,ascmhl"},
        {"shrinks", Change::Shrinks, "md5,secure"},
        {"overwritten", Change::Overwritten, ""},
    };
    // Every file and every Changer draws its own seed. In the first case the files get 6, 7 and 8
    // and the Changer gets 9; the second case starts at 10.
    uint32_t seed = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch(c.name);
        std::string root = scratch.Path("media");
        std::vector<std::string> files;
        std::vector<Shot> shots;
        for (int i = 0; i < 3; ++i) {
            // The middle file is large enough to be changed many times while
            // it is read.
            files.push_back(root + "/Day1/clip" + std::to_string(i) + ".mov");
            // 48u << 20 is 50331648 bytes. The other two files are 200000 and 201998 bytes.
            RandomFile(files.back(), i == 1 ? 48u << 20 : 200000 + 999 * i, ++seed);
            shots.push_back(Shot{"s" + std::to_string(i), {files.back()}, {}, {}});
        }
        const std::string& changing = files[1];
        std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        std::string base = scratch.Path("base");
        std::string job = scratch.Path("in/cons.job");
        WriteFile(job, ConsolidationJobXml(root, scratch.Path("project"), c.options, dests, shots));

        RunResult run;
        {
            Changer changer(changing, c.how, ++seed);
            run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run1.txt"));
        }
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(run.exit_code, 4) << run.out << log;
        EXPECT_NE(run.out.find("Source file changed during the copy"), std::string::npos) << run.out;
        EXPECT_NE(log.find("Failed to copy file <" + changing + ">"), std::string::npos) << log;
        // The copy of the failed file was removed by the job itself, so it must not be reported as
        // a missing copy.
        EXPECT_EQ(log.find("Copied file is missing from its destination"), std::string::npos) << log;
        for (const std::string& d : dests) {
            EXPECT_TRUE(SameBytes(files[0], d + files[0].substr(root.size()))) << d;
            // After the first run, neither the changed file nor the file after it has a copy in
            // any destination.
            EXPECT_FALSE(fs::exists(d + changing.substr(root.size()))) << d;
            EXPECT_FALSE(fs::exists(d + files[2].substr(root.size()))) << d;
        }

        // Left alone, it is copied whole on resume.
        RunResult again = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run2.txt"));
        // The resume names the job by its id, cons, taken from the file name cons.job. A failure
        // here ends the whole loop over cases.
        ASSERT_EQ(again.exit_code, 0) << again.out << ReadFile(base + "/logs/bgprocess.log");
        for (const std::string& d : dests)
            for (const std::string& f : files) EXPECT_TRUE(SameBytes(f, d + f.substr(root.size()))) << d << f;
    }
}

}  // namespace
