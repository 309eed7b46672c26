// Round trip of one host request (command 13, query a job) to a running
// LumethBGT, in microseconds, against a baseline measured in the same run:
// a bare Start/Done ping-pong with a child process that does nothing else.
//   bgt_link_bench [requests]        (default 100000)
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bgt_host_link.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latencies in microseconds at the 50th and 99th percentile of one set of samples.
struct Stats {
    double median_us;
    double p99_us;
};

// Sorts the caller's vector in place and picks the element at index q*(n-1), truncated. For 100
// samples, the median is element 49 (0.5*99=49.5) and p99 is element 98 (0.99*99=98.01).
Stats Summarise(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

std::string ProgramFolder() {
    char path[4096];
    // readlink does not terminate the text, so one byte is kept free for the terminator written
    // below. The result is the executable's folder, or "." when the link can't be read.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    path[length] = 0;
    std::string text = path;
    return text.substr(0, text.rfind('/'));
}

// The floor: the same two events, answered by a process that only echoes.
std::vector<double> EventPingPong(int count) {
    // The parent creates both events before fork, and the child only opens them by these names.
    const char* start_name = "BenchEcho_Start";
    const char* done_name = "BenchEcho_Done";
    korvos::NamedEvent start, done;
    start.create_or_open(start_name);
    done.create_or_open(done_name);
    pid_t child = fork();
    if (child == 0) {
        korvos::NamedEvent child_start, child_done;
        child_start.open(start_name);
        child_done.open(done_name);
        // The child echoes each Start with Done until a wait ends in anything other than SIGNALED,
        // and it leaves only through _exit.
        for (;;) {
            if (child_start.wait(-1) != korvos::NamedEvent::SIGNALED) _exit(1);
            child_done.set();
        }
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        start.set();
        // The wait result is not checked, so a timed-out wait still adds its elapsed time as a
        // sample.
        done.wait(10000);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    // The child never exits on its own, so it is killed and reaped, and the named events are
    // removed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    korvos::NamedEvent::remove(start_name);
    korvos::NamedEvent::remove(done_name);
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? atoi(argv[1]) : 100000;
    // Counts below 100, including a non-number that atoi turns into 0, are raised to 100.
    if (count < 100) count = 100;
    std::string ns = "bench" + std::to_string(getpid());
    // The namespace is unique to this process id and is set in the environment before the link is
    // created and before fork, so the exec'd program inherits it. The same name also names the
    // scratch log folder under /tmp.
    setenv("KORV_OS_NAMESPACE", ns.c_str(), 1);
    const char* bin = getenv("KORV_BIN_DIR");
    // KORV_BIN_DIR overrides where LumethBGT is looked up; otherwise it is expected beside this
    // benchmark.
    std::string program = std::string(bin ? bin : ProgramFolder().c_str()) + "/LumethBGT";
    std::string log_dir = "/tmp/" + ns;
    mkdir(log_dir.c_str(), 0700);

    bgthost::HostLink link;
    if (!link.Create(BGT_LINK_NAME)) {
        fprintf(stderr, "bgt_link_bench: %s\n", link.Error().c_str());
        return 2;
    }
    pid_t process = fork();
    if (process == 0) {
        // The log folder is LumethBGT's only argument, and exit status 127 marks a failed exec.
        execl(program.c_str(), program.c_str(), log_dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    bgthost::Request query;
    query.command = BGT_CMD_QUERY_JOB;
    query.job_id = "bench-job";
    // Warm up (and make sure the process answers) before measuring.
    for (int i = 0; i < 1000; ++i) {
        // Any failed Send during warm-up aborts the run, so the timed loop below ignores Send's
        // result.
        if (!link.Send(query, 10000)) {
            fprintf(stderr, "bgt_link_bench: LumethBGT does not answer (%s)\n", program.c_str());
            kill(process, SIGKILL);
            return 2;
        }
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        link.Send(query, 10000);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    bgthost::Request quit;
    quit.command = BGT_CMD_HOST_QUIT;
    // The quit request lets LumethBGT end on its own, and waitpid reaps it before the baseline
    // runs, so the two measurements do not overlap.
    link.Send(quit, 10000);
    int status = 0;
    waitpid(process, &status, 0);

    std::vector<double> floor = EventPingPong(count);
    Stats request = Summarise(samples);
    Stats baseline = Summarise(floor);
    printf("requests: %d\n", count);
    printf("command 13 round trip:   median %8.2f us   p99 %8.2f us\n", request.median_us, request.p99_us);
    printf("bare event ping-pong:    median %8.2f us   p99 %8.2f us\n", baseline.median_us, baseline.p99_us);
    printf("ratio to the baseline:   median %8.2f      p99 %8.2f\n", request.median_us / baseline.median_us,
           request.p99_us / baseline.p99_us);
    printf("goal: median under 20 us: %s\n", request.median_us < 20.0 ? "met" : "NOT met");
    std::string cleanup = "rm -rf '" + log_dir + "'";
    if (system(cleanup.c_str()) != 0) return 0;
    return 0;
}
