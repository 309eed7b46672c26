// bgthost run and bgthost consolidate: the host's side of whole jobs.
#include "bgt_host_run.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bgt_host_link.h"

namespace fs = std::filesystem;

namespace bgthost {

namespace {

// The whole content of a file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

const char kRunUsage[] =
    "usage: bgthost [--link NAME] run --base DIR [--program PATH] [--version TEXT]\n"
    "                                 [--resume ID]... [JOBFILE]...\n"
    "  Starts LumethBGT with its log in DIR/logs, initialises it with the base\n"
    "  folder DIR (it loads the job files of DIR/Jobs and resumes interrupted\n"
    "  jobs), copies each JOBFILE into DIR/Jobs and adds it, resumes the jobs\n"
    "  named with --resume, shows progress until no job is waiting or running,\n"
    "  shuts the process down and prints a summary.\n"
    "\n"
    "usage: bgthost [--link NAME] consolidate --source DIR --dest D1 [--dest D2 --dest D3]\n"
    "                 [--checksum md5|sha1|xxh64] [--verify] [--mhl ascmhl|mhl]\n"
    "                 [--skip] [--relink] [--backup] [--id NAME] [--base DIR]\n"
    "                 [--project DIR] [--program PATH] [--version TEXT]\n"
    "  Builds a consolidation job (a media backup job with --backup) of every\n"
    "  file below DIR, hidden ones too, and runs it as `run` does.  Numbered\n"
    "  image files of one name become the frame table of a shot, every clip a\n"
    "  shot of its own; audio and sidecar files join the shot of the same name,\n"
    "  hidden files are sidecars.  The summary names what the job does not\n"
    "  copy: the source's own ascmhl folders, links, pipes, devices and empty\n"
    "  folders by choice; files and folders whose names are not UTF-8 or hold a\n"
    "  control character (other than tab, line feed, carriage return), which no\n"
    "  job file can carry, as not copied.  --base defaults\n"
    "  to $XDG_STATE_HOME/bgthost (or ~/.local/state/bgthost), --project (the\n"
    "  folder of the Init XML files) to BASE/project.  A manifest (--mhl) lists\n"
    "  each file's digest and needs --checksum.\n"
    "  Progress, summary and exit code are those of this job alone; other jobs\n"
    "  of the base folder are waited for before the process is shut down.\n"
    "\n"
    "When another run on the same link is going on, the jobs are handed to the\n"
    "background process it started, and this run follows them to their end.\n"
    "Ctrl-C (or SIGTERM) aborts the running jobs after the file each is copying\n"
    "and waits for the background process to end; the jobs resume with\n"
    "`bgthost run --base DIR --resume ID`.  A second Ctrl-C stops the process at once.\n"
    "\n"
    "Exit codes: 0 every job completed, 1 usage or input error, 2 the background\n"
    "process could not be run or ended unexpectedly, 4 a job failed or was aborted\n"
    "or files of the source were not copied, 128 + the signal after an interrupt.\n";

// The first interrupting signal, and how many came.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signals = 0;

void OnInterrupt(int signal) {
    if (!g_signal) g_signal = signal;
    if (g_signals < 2) g_signals = g_signals + 1;
}

// Takes a lock on an open file; false when an interrupt came while waiting.
bool LockFile(int fd, int operation) {
    for (;;) {
        if (flock(fd, operation) == 0) return true;
        if (errno != EINTR || g_signal) return false;
    }
}

// Decimal units, as the throughput is given.
std::string Bytes(double bytes) {
    static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1000.0 && unit < 4) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// h:mm:ss or m:ss; "--:--" when unknown.
std::string Duration(double seconds) {
    if (!(seconds >= 0.0) || seconds > 360000.0) return "--:--";
    long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// The lock files that the bgthost runs of one link share, in the folder of
// the single-instance guard.  "start" orders joining against shutting down,
// "owner" is held by the run that started the background process, "members"
// (shared) by the runs that joined it, "request" around each request.
std::string LockPath(const std::string& link, const char* what) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime ? runtime : "/tmp";
    return folder + "/" + korvos::object_name(("bgthost." + link + "." + what).c_str()) + ".lock";
}

int Usage(const std::string& problem) {
    if (!problem.empty()) fprintf(stderr, "bgthost: %s\n\n", problem.c_str());
    fputs(kRunUsage, stderr);
    return 1;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

std::string NoTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The jobs are asked for their state this often, so that the end of a job
// is seen soon after it; the progress bar is redrawn at most every
// kRedrawMs.  A job missing from the answers for kMissingMs was removed.
constexpr int kPollMs = 20;
constexpr int kRedrawMs = 100;
constexpr int kMissingMs = 5000;

const char* StateWord(uint32_t state) {
    static const char* const kWords[] = {"completed", "error", "aborted", "waiting", "processing"};
    return state <= 4 ? kWords[state] : "unknown";
}

const char* TypeWord(uint32_t type) {
    switch (type) {
        case 1: return "consolidation";
        case 2: return "publish";
        case 3: return "media backup";
        default: return "unknown";
    }
}

struct JobInfo {
    std::string id;
    std::string name;
    std::string destination;
    std::string message;
    uint32_t state = 1;
    uint32_t type = 0;
    double progress = 0.0;
    uint64_t bytes = 0;
    uint32_t pending = 0;
};

// A job to add: its file name in the Jobs folder and its content, or an
// existing job file.
struct NewJob {
    std::string name;
    std::string content;
    std::string source_file;  // empty when the content is given
    bool generated_name = false;  // a made-up id: another is taken when it is in use
};

struct RunConfig {
    std::string link;
    std::string base;
    std::string program;
    std::string version = "9.8";
    std::vector<std::string> resume;
    std::vector<NewJob> jobs;
    // `run` follows, reports and exits by every job of the process it
    // started; `consolidate` by its own job only (it still waits for the
    // others before it shuts the process down).
    bool follow_all = false;
    // For consolidate: where to look for the manifests afterwards.
    std::vector<std::string> manifest_folders;
    std::string manifest_kind;
    // For consolidate: what below the source its job does not copy.
    std::vector<LeftOut> left_out;
    time_t started = 0;
};

class Session {
public:
    explicit Session(const RunConfig& config) : c_(config) {}
    ~Session() {
        if (pid_ > 0 && !exited_) {
            // Leave no process behind that nobody can talk to any more.  One
            // that does not end on SIGTERM (stopped, or hanging) is killed.
            kill(pid_, SIGTERM);
            if (!WaitForExit(kTermGraceMs)) {
                fprintf(stderr,
                        "bgthost: the background process (pid %d) did not end within %d s of SIGTERM; killed it\n",
                        static_cast<int>(pid_), kTermGraceMs / 1000);
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &exit_status_, 0) < 0 && errno == EINTR) {
                }
                exited_ = true;
            }
        }
        for (int fd : {start_fd_, owner_fd_, members_fd_, request_fd_})
            if (fd >= 0) close(fd);
    }

    int Run();

private:
    // How long a background process that was sent SIGTERM gets to end.
    static constexpr int kTermGraceMs = 5000;

    // Polls for the background process's end at most `ms`; true when it ended.
    bool WaitForExit(int ms);
    bool OpenLocks();
    bool Start();
    // Sends one request and waits for its answer, which it copies into
    // answer_ and answer_message_ before another run may use the record.
    bool Send(const Request& request, int64_t timeout_ms = 15000);
    bool Alive();
    bool Query(int32_t index, const std::string& id, JobInfo* info);
    // Every job of the process; false when the process did not answer.
    bool QueryAll(std::vector<JobInfo>* jobs);
    std::vector<JobInfo> Mine(const std::vector<JobInfo>& jobs) const;
    bool AddJob(const NewJob& job);
    bool PublishJobFile(const NewJob& job, std::string* name);
    bool MayEnd(std::vector<JobInfo>* jobs);
    void Show(const std::vector<JobInfo>& jobs, bool final);
    void PrintManifests(const std::vector<JobInfo>& jobs);
    int Finish(int code);

    const RunConfig& c_;
    HostLink link_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = 0;
    bool tty_ = false;
    bool guest_ = false;                 // joined the process another run started
    std::set<std::string> own_;          // ids of the jobs this run follows
    std::set<std::string> aborted_;      // ids asked to abort after an interrupt
    std::map<std::string, JobInfo> last_;  // every job as last listed
    int missing_polls_ = 0;              // answered polls in a row that left out a job of ours
    BGTReplyBlock answer_{};             // the reply to this run's last request
    std::string answer_message_;         // the message the process left with it
    int start_fd_ = -1, owner_fd_ = -1, members_fd_ = -1, request_fd_ = -1;
    // Throughput and time left of a job (or of all), measured from the last
    // sample before bytes were seen to move: a job that waits, or is first
    // seen part-way, is timed from the last moment it stood still, so the
    // first sample after its bytes moved gives a rate.
    struct Pace {
        bool started = false, moved = false;
        double base_bytes = 0.0;
        std::chrono::steady_clock::time_point base_time;
        void Sample(double done, double total, std::chrono::steady_clock::time_point now, double* rate,
                    double* left);
    };
    std::map<std::string, Pace> pace_;   // job id -> its pace in this run
    Pace total_pace_;
    std::map<std::string, int> shown_;   // job id -> state * 1000 + tenth last shown
    bool add_failed_ = false;
};

bool Session::Alive() {
    if (guest_) return true;
    if (exited_) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exited_ = true;
        exit_status_ = status;
        return false;
    }
    return true;
}

bool Session::WaitForExit(int ms) {
    for (int waited = 0; Alive(); waited += 10) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Session::OpenLocks() {
    int* fds[] = {&start_fd_, &owner_fd_, &members_fd_, &request_fd_};
    const char* names[] = {"start", "owner", "members", "request"};
    for (int i = 0; i < 4; ++i) {
        std::string path = LockPath(c_.link, names[i]);
        *fds[i] = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (*fds[i] < 0) {
            fprintf(stderr, "bgthost: cannot open the lock file %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool Session::Start() {
    std::error_code ec;
    fs::create_directories(c_.base + "/Jobs", ec);
    fs::create_directories(c_.base + "/logs", ec);
    if (!fs::is_directory(c_.base + "/Jobs") || !fs::is_directory(c_.base + "/logs")) {
        fprintf(stderr, "bgthost: cannot create the folders Jobs and logs in %s\n", c_.base.c_str());
        return false;
    }
    if (guest_) {
        if (!link_.Attach(c_.link)) {
            fprintf(stderr, "bgthost: link %s: %s\n", c_.link.c_str(), link_.Error().c_str());
            return false;
        }
        return true;
    }
    // No background process holds the guard: whatever objects of this link
    // exist were left by processes that were killed, possibly with a waiter
    // inside an event that never returns and would hang every later set.
    // They are nobody's any more; start afresh.
    {
        std::string guard_name = DefaultGuardName();
        korvos::InstanceGuard guard;
        if (guard.acquire(guard_name.c_str()) == korvos::InstanceGuard::ACQUIRED) {
            HostLink::Remove(c_.link);
            guard.release();
        }
    }
    if (!link_.Create(c_.link, BGT_RECORD_SIZE, false)) {
        fprintf(stderr, "bgthost: link %s: %s\n", c_.link.c_str(), link_.Error().c_str());
        return false;
    }
    std::string program = c_.program.empty() ? ProgramFolder() + "/LumethBGT" : c_.program;
    std::string logs = c_.base + "/logs";
    std::string console = logs + "/console.log";
    // Its own session: an interrupt of the terminal reaches bgthost only,
    // which then aborts the jobs in order.
    pid_ = StartBackgroundProcess(program, logs, console, c_.link, true);
    return pid_ > 0;
}

bool Session::Send(const Request& request, int64_t timeout_ms) {
    // One request at a time in the record, also with other runs on the link.
    while (flock(request_fd_, LOCK_EX) != 0)
        if (errno != EINTR) break;
    // The process clears a request's flags before it sets Done.  A Done that
    // finds our flags still set answered an earlier request (one whose wait
    // ended otherwise): our answer is not in the record yet, so wait on.
    // Host-quit is answered without being cleared.
    auto served = [&] {
        uint32_t* flags = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(link_.Request()) +
                                                      offsetof(BGTRequestBlock, flags));
        uint32_t now = std::atomic_ref<uint32_t>(*flags).load(std::memory_order_acquire);
        return request.command == BGT_CMD_HOST_QUIT || (now & (BGT_FLAG_FROM_HOST | BGT_FLAG_FROM_WORKER)) == 0;
    };
    link_.Write(request);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool done = link_.Signal(0) && served();
    // Wait in short steps so that a process that died is noticed.
    while (!done) {
        if (!Alive() || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = link_.DonePending() && served();
    }
    // The record is ours only while the lock is held: another run's request
    // may overwrite it as soon as it is released.
    if (done) {
        std::memcpy(&answer_, link_.Reply(), sizeof answer_);
        answer_message_ = FieldText(link_.Request()->message, BGT_SHM_MESSAGE_LEN);
    }
    flock(request_fd_, LOCK_UN);
    return done;
}

bool Session::Query(int32_t index, const std::string& id, JobInfo* info) {
    Request r;
    r.command = BGT_CMD_QUERY_JOB;
    r.job_id = id;
    r.job_index = index;
    if (!Send(r)) return false;
    const BGTReplyBlock* reply = &answer_;
    info->id = FieldText(reply->job_id, BGT_SHM_JOB_ID_LEN);
    info->name = FieldText(reply->name, BGT_SHM_NAME_LEN);
    info->destination = FieldText(reply->destination, BGT_SHM_DESTINATION_LEN);
    info->message = answer_message_;
    info->state = reply->state;
    info->type = reply->job_type;
    double progress = reply->progress;
    info->progress = progress;
    uint64_t bytes = reply->bytes_to_copy;
    info->bytes = bytes;
    info->pending = reply->pending_jobs;
    return true;
}

bool Session::QueryAll(std::vector<JobInfo>* jobs) {
    jobs->clear();
    for (int32_t i = 0; i < 100000; ++i) {
        JobInfo info;
        if (!Query(i, "", &info)) return false;
        if (info.id.empty()) break;
        jobs->push_back(info);
    }
    return true;
}

std::vector<JobInfo> Session::Mine(const std::vector<JobInfo>& jobs) const {
    std::vector<JobInfo> mine;
    for (const JobInfo& j : jobs)
        if (own_.count(j.id)) mine.push_back(j);
    return mine;
}

// Writes a job file into the Jobs folder under another name first, then
// links it to its name, which never replaces a file that is there: the job
// file appears whole, and two runs cannot take the same name.  A made-up
// name that is taken is followed by -2, -3, ...  `name` receives the name
// used.
bool Session::PublishJobFile(const NewJob& job, std::string* name) {
    std::string content = job.content;
    if (!job.source_file.empty() && !ReadWholeFile(job.source_file, &content)) {
        fprintf(stderr, "bgthost: cannot read the job file %s\n", job.source_file.c_str());
        return false;
    }
    std::error_code ec;
    std::string temp = c_.base + "/Jobs/." + job.name + "." + std::to_string(getpid()) + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) {
            fprintf(stderr, "bgthost: cannot write %s\n", temp.c_str());
            fs::remove(temp, ec);
            return false;
        }
    }
    std::string stem = fs::path(job.name).stem().string();
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        *name = attempt == 1 ? job.name : stem + "-" + std::to_string(attempt) + ".job";
        std::string target = c_.base + "/Jobs/" + *name;
        if (link(temp.c_str(), target.c_str()) == 0) {
            fs::remove(temp, ec);
            return true;
        }
        if (errno != EEXIST) {
            fprintf(stderr, "bgthost: cannot write %s: %s\n", target.c_str(), strerror(errno));
            break;
        }
        if (!job.generated_name) {
            fprintf(stderr, "bgthost: a job file %s exists already; not replaced\n", target.c_str());
            break;
        }
    }
    fs::remove(temp, ec);
    return false;
}

bool Session::AddJob(const NewJob& job) {
    std::string name = job.name;
    std::string target = c_.base + "/Jobs/" + job.name;
    std::error_code ec;
    bool in_place = !job.source_file.empty() && fs::equivalent(job.source_file, target, ec);
    if (!in_place) {
        if (!PublishJobFile(job, &name)) return false;
        target = c_.base + "/Jobs/" + name;
    }
    std::string id = fs::path(name).stem().string();
    own_.insert(id);
    JobInfo listed;
    if (in_place && Query(0, id, &listed) && listed.id == id) return true;  // loaded by the scan
    Request r;
    r.command = BGT_CMD_ADD_JOB;
    r.job_id = target;
    if (!Send(r)) {
        fprintf(stderr, "bgthost: no answer from the background process to adding %s\n", target.c_str());
        return false;
    }
    std::string message = answer_message_;
    if (!message.empty()) {
        fprintf(stderr, "bgthost: %s\n", message.c_str());
        return Query(0, id, &listed) && listed.id == id;
    }
    return true;
}

void Session::Pace::Sample(double done, double total, std::chrono::steady_clock::time_point now, double* rate,
                           double* left) {
    // Until bytes move (and whenever the count goes back, as when a job
    // starts again), the latest sample is where the measurement starts.
    if (!started || done < base_bytes || (!moved && done == base_bytes)) {
        started = true;
        moved = false;
        base_bytes = done;
        base_time = now;
    } else {
        moved = true;
    }
    double seconds = std::chrono::duration<double>(now - base_time).count();
    *rate = moved && seconds > 0 ? (done - base_bytes) / seconds : 0.0;
    *left = *rate > 0 ? (total - done) / *rate : -1.0;
}

void Session::Show(const std::vector<JobInfo>& jobs, bool final) {
    auto now = std::chrono::steady_clock::now();
    if (tty_) {
        double done = 0, total = 0, weight_done = 0, weight_total = 0;
        int running = 0;
        for (const JobInfo& j : jobs) {
            double fraction = j.state == 0 ? 1.0 : j.progress;
            double weight = j.bytes ? static_cast<double>(j.bytes) : 1.0;
            weight_total += weight;
            weight_done += weight * fraction;
            total += static_cast<double>(j.bytes);
            done += static_cast<double>(j.bytes) * fraction;
            if (j.state == 3 || j.state == 4) ++running;
        }
        double fraction = weight_total > 0 ? weight_done / weight_total : 1.0;
        double rate = 0, left = -1;
        total_pace_.Sample(done, total, now, &rate, &left);
        int width = 30;
        struct winsize ws;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 60)
            width = std::max(10, std::min(50, ws.ws_col - 75));
        int filled = static_cast<int>(fraction * width + 0.5);
        printf("\r[%s%s] %5.1f%%  %s of %s  %s/s  %s left  %d of %zu job%s running   ",
               std::string(filled, '#').c_str(), std::string(width - filled, '-').c_str(), fraction * 100.0,
               Bytes(done).c_str(), Bytes(total).c_str(), Bytes(rate).c_str(), Duration(left).c_str(), running,
               jobs.size(), jobs.size() == 1 ? "" : "s");
        if (final) printf("\n");
        fflush(stdout);
        return;
    }
    for (const JobInfo& j : jobs) {
        int step = static_cast<int>(j.progress * 10.0) * 10;
        bool active = j.state == 3 || j.state == 4;
        double total = static_cast<double>(j.bytes), done = total * (j.state == 0 ? 1.0 : j.progress);
        double rate = 0, left = -1;
        if (active) pace_[j.id].Sample(done, total, now, &rate, &left);
        int key = static_cast<int>(j.state) * 1000 + (active ? step : 0);
        auto last = shown_.find(j.id);
        if (last != shown_.end() && last->second == key) continue;
        shown_[j.id] = key;
        if (active)
            printf("job %s: %s %d%%, %s of %s, %s/s, %s left\n", j.id.c_str(), StateWord(j.state), step,
                   Bytes(done).c_str(), Bytes(total).c_str(), Bytes(rate).c_str(), Duration(left).c_str());
        else
            printf("job %s: %s\n", j.id.c_str(), StateWord(j.state));
        fflush(stdout);
    }
}

// The media hash lists of this run's job: those the job names beside its
// status file once it completed (a list in the same folder may be another
// job's); none for a job that did not complete.
void Session::PrintManifests(const std::vector<JobInfo>& jobs) {
    if (c_.manifest_folders.empty()) return;
    std::vector<std::string> lists;
    for (const JobInfo& j : jobs) {
        if (j.state != 0) continue;
        std::string text;
        if (!ReadWholeFile(c_.base + "/Jobs/" + j.id + ".manifests", &text)) continue;
        for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            lists.push_back(text.substr(at, end - at));
    }
    for (const std::string& folder : c_.manifest_folders) {
        std::string where = c_.manifest_kind == "ascmhl" ? folder + "/ascmhl" : folder;
        bool named = false;
        for (const std::string& list : lists) {
            if (fs::path(list).parent_path() != fs::path(where)) continue;
            printf("manifest: %s\n", list.c_str());
            named = true;
        }
        if (!named) printf("manifest: none in %s\n", where.c_str());
    }
}

// The run that started the process ends it once no job is waiting or
// running and no other run follows jobs in it; it holds the start lock from
// then on, so that no run joins a process that is shutting down.
bool Session::MayEnd(std::vector<JobInfo>* jobs) {
    // A guest waits for its own jobs, the run that started the process for all.
    for (const JobInfo& j : guest_ ? Mine(*jobs) : *jobs)
        if (j.state == 3 || j.state == 4) return false;
    // A job of ours the list does not show (yet) has not ended either.
    if (guest_) return Mine(*jobs).size() == own_.size();
    if (flock(start_fd_, LOCK_EX | LOCK_NB) != 0) return false;
    // Asked again under the lock: every job listed so far must be there.
    bool idle = QueryAll(jobs) && jobs->size() >= last_.size();
    for (const JobInfo& j : *jobs)
        if (j.state == 3 || j.state == 4) idle = false;
    if (idle && flock(members_fd_, LOCK_EX | LOCK_NB) == 0) return true;
    flock(start_fd_, LOCK_UN);
    return false;
}

// The exit code after an interrupt is 128 + the signal.
int Session::Finish(int code) { return g_signal ? 128 + g_signal : code; }

int Session::Run() {
    tty_ = isatty(STDOUT_FILENO);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!OpenLocks()) return 2;
    // Either start the background process or join the one another run of
    // this link started (the background process runs once per user).
    if (!LockFile(start_fd_, LOCK_EX)) return Finish(2);
    guest_ = flock(owner_fd_, LOCK_EX | LOCK_NB) != 0;
    if (guest_ && !LockFile(members_fd_, LOCK_SH)) return Finish(2);
    if (!Start()) return 2;
    if (guest_) {
        printf("background process: started by another bgthost run, log %s/logs/bgprocess.log\n", c_.base.c_str());
    } else {
        printf("background process: pid %d, log %s/logs/bgprocess.log\n", static_cast<int>(pid_), c_.base.c_str());
    }
    fflush(stdout);
    if (!guest_) {
        Request init;
        init.command = BGT_CMD_INIT;
        init.job_id = c_.base;
        init.extra = c_.version;
        if (!Send(init, 30000)) {
            if (Alive()) {
                fprintf(stderr, "bgthost: the background process did not answer (see %s/logs)\n", c_.base.c_str());
            } else if (WIFEXITED(exit_status_) && static_cast<signed char>(WEXITSTATUS(exit_status_)) == -1) {
                // One that was killed a moment ago may still be ending.
                fprintf(stderr,
                        "bgthost: the background process ended at start-up: another one holds its single-instance "
                        "guard (it may still be ending; see %s/logs)\n",
                        c_.base.c_str());
            } else {
                fprintf(stderr, "bgthost: the background process ended at start-up (see %s/logs)\n", c_.base.c_str());
            }
            return 2;
        }
    }
    for (const NewJob& job : c_.jobs) {
        if (g_signal) {
            fprintf(stderr, "bgthost: interrupted; %s not added\n", job.name.c_str());
            add_failed_ = true;
            continue;
        }
        if (!AddJob(job)) add_failed_ = true;
    }
    for (const std::string& id : c_.resume) {
        if (g_signal) break;
        own_.insert(id);
        Request r;
        r.command = BGT_CMD_RESUME_JOB;
        r.job_id = id;
        if (!Send(r)) break;
    }
    std::vector<JobInfo> jobs;
    if (!guest_ && c_.follow_all) {
        // `run` follows every job the process holds now (also those its
        // scan resumed); jobs that other runs add later are theirs to follow.
        if (QueryAll(&jobs))
            for (const JobInfo& j : jobs) own_.insert(j.id);
    }
    flock(start_fd_, LOCK_UN);

    bool quit_sent = false, said = false, lost = false, silent = false;
    std::chrono::steady_clock::time_point last_redraw;
    for (;;) {
        bool answered = QueryAll(&jobs);
        if (!Alive()) break;
        if (!answered) {
            silent = true;
            break;
        }
        if (g_signal) {
            // As the host does: abort each waiting or running job; it stops
            // after the file it is copying and can be resumed.  The run that
            // started the process aborts all of them, as it must end it.
            if (!said) {
                if (tty_) printf("\n");
                printf("bgthost: interrupted, aborting the jobs after the files being copied\n");
                fflush(stdout);
                said = true;
            }
            for (const JobInfo& j : guest_ ? Mine(jobs) : jobs) {
                if ((j.state != 3 && j.state != 4) || aborted_.count(j.id)) continue;
                Request r;
                r.command = BGT_CMD_ABORT_JOB;
                r.job_id = j.id;
                if (Send(r)) aborted_.insert(j.id);
            }
            if (g_signals > 1) {
                if (guest_) break;
                // A second interrupt: the host quits, and the process ends
                // after giving its workers a short time.
                printf("bgthost: interrupted again, stopping the background process\n");
                fflush(stdout);
                Request quit;
                quit.command = BGT_CMD_HOST_QUIT;
                Send(quit, 2000);
                quit_sent = true;
                break;
            }
        }
        // A job left out of one answer keeps its last state; one that stays
        // out of the list for a few seconds was removed (and is lost to the
        // run that follows it).
        std::vector<JobInfo> fresh = jobs;
        auto listed = [&](const std::string& id) {
            return std::any_of(fresh.begin(), fresh.end(), [&](const JobInfo& j) { return j.id == id; });
        };
        bool missing = false, own_missing = false;
        for (const auto& [id, info] : last_) {
            if (listed(id)) continue;
            missing = true;
            if (own_.count(id)) {
                jobs.push_back(info);
                own_missing = true;
            }
        }
        for (const std::string& id : own_)
            if (!listed(id) && !last_.count(id)) missing = own_missing = true;
        missing_polls_ = missing ? missing_polls_ + 1 : 0;
        if (missing_polls_ >= kMissingMs / kPollMs) {
            lost = guest_ && own_missing;
            last_.clear();
            missing_polls_ = 0;
        }
        for (const JobInfo& j : fresh) last_[j.id] = j;
        bool end = MayEnd(&jobs);
        auto now = std::chrono::steady_clock::now();
        if (end || lost || !tty_ || now - last_redraw >= std::chrono::milliseconds(kRedrawMs)) {
            Show(Mine(jobs), end);
            last_redraw = now;
        }
        if (end || lost) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (silent) {
        if (tty_) printf("\n");
        fprintf(stderr, "bgthost: the background process does not answer any more (see %s/logs)\n", c_.base.c_str());
        return Finish(2);
    }
    if (exited_ && !quit_sent) {
        if (tty_) printf("\n");
        if (WIFSIGNALED(exit_status_))
            fprintf(stderr, "bgthost: the background process ended by signal %d\n", WTERMSIG(exit_status_));
        else
            fprintf(stderr, "bgthost: the background process ended unexpectedly (exit code %d)\n",
                    static_cast<signed char>(WEXITSTATUS(exit_status_)));
        return Finish(2);
    }

    if (guest_) {
        flock(members_fd_, LOCK_UN);
    } else {
        if (!quit_sent) {
            Request shutdown;
            shutdown.command = BGT_CMD_SHUTDOWN;
            Send(shutdown);
        }
        // Wait for the process to end; it is never left running alone.
        if (!WaitForExit(60000)) {
            fprintf(stderr, "bgthost: the background process is still running after the shut-down request; stopping it\n");
            kill(pid_, SIGKILL);
            waitpid(pid_, &exit_status_, 0);
            exited_ = true;
        }
        link_.Close();
        flock(owner_fd_, LOCK_UN);
        flock(start_fd_, LOCK_UN);
    }

    bool all_completed = !add_failed_ && !lost;
    jobs = Mine(jobs);
    printf("summary:\n");
    for (const JobInfo& j : jobs) {
        printf("  job %s (%s): %s", j.id.c_str(), TypeWord(j.type), StateWord(j.state));
        if (!j.destination.empty()) printf(", destination %s", j.destination.c_str());
        if (j.state != 0 && !j.message.empty()) printf(": %s", j.message.c_str());
        printf("\n");
        if (j.state != 0) all_completed = false;
    }
    // A job this run follows that was never seen to end is no success.
    for (const std::string& id : own_) {
        if (std::any_of(jobs.begin(), jobs.end(), [&](const JobInfo& j) { return j.id == id; })) continue;
        if (!lost) printf("  job %s: not listed by the background process\n", id.c_str());
        all_completed = false;
    }
    if (lost) printf("  the jobs of this run are no longer listed by the background process\n");
    // What the job was not given to copy: left out by choice, or (a
    // failure of the run) not copied because no job file can name it.
    for (const LeftOut& l : c_.left_out) {
        printf("  %s: %s (%s)\n", l.failure ? "not copied" : "left out", ShownPath(l.path).c_str(), l.reason.c_str());
        if (l.failure) all_completed = false;
    }
    printf("log: %s/logs/bgprocess.log\n", c_.base.c_str());
    bool resumable = false;
    for (const JobInfo& j : jobs) {
        // Any job that did not complete can be resumed, a failed one too.
        if (j.state == 0) continue;
        if (!resumable) printf("resume with: bgthost run --base %s", c_.base.c_str());
        printf(" --resume %s", j.id.c_str());
        resumable = true;
    }
    if (resumable) printf("\n");
    PrintManifests(jobs);
    return Finish(all_completed ? 0 : 4);
}

std::string DefaultBase() {
    const char* state = getenv("XDG_STATE_HOME");
    if (state && *state) return std::string(state) + "/bgthost";
    const char* home = getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/bgthost";
    return "/tmp/bgthost-" + std::to_string(getuid());
}

// Takes the value of an option; false with a usage message when missing.
bool Value(int argc, char** argv, int* i, std::string* out) {
    if (*i + 1 >= argc) return false;
    *out = argv[++*i];
    return true;
}

bool Inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

int CommandRun(const std::string& link, int argc, char** argv) {
    RunConfig config;
    config.link = link;
    config.follow_all = true;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i], value;
        if (arg == "--base" || arg == "--program" || arg == "--version" || arg == "--resume") {
            if (!Value(argc, argv, &i, &value) || value.empty()) return Usage(arg + " wants a value");
            if (arg == "--base") config.base = NoTrailingSlash(Absolute(value));
            else if (arg == "--program") config.program = value;
            else if (arg == "--version") config.version = value;
            else config.resume.push_back(value);
        } else if (arg.rfind("--", 0) == 0) {
            return Usage("unknown option for run: " + arg);
        } else {
            NewJob job;
            job.source_file = Absolute(arg);
            job.name = fs::path(arg).filename().string();
            if (fs::path(job.name).extension() != ".job") return Usage("a job file's name ends in .job: " + arg);
            config.jobs.push_back(job);
        }
    }
    if (config.base.empty()) return Usage("run wants --base DIR");
    Session session(config);
    return session.Run();
}

int CommandConsolidate(const std::string& link, int argc, char** argv) {
    RunConfig config;
    config.link = link;
    JobFileOptions job;
    std::string id, base, project;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i], value;
        if (arg == "--verify") job.verify = true;
        else if (arg == "--skip") job.skip = true;
        else if (arg == "--relink") job.relink = true;
        else if (arg == "--backup") job.backup = true;
        else if (arg == "--source" || arg == "--dest" || arg == "--checksum" || arg == "--mhl" || arg == "--id" ||
                 arg == "--base" || arg == "--project" || arg == "--program" || arg == "--version") {
            if (!Value(argc, argv, &i, &value) || value.empty()) return Usage(arg + " wants a value");
            if (arg == "--source") job.source = NoTrailingSlash(Absolute(value));
            else if (arg == "--dest") job.destinations.push_back(NoTrailingSlash(Absolute(value)));
            else if (arg == "--checksum") job.checksum = value;
            else if (arg == "--mhl") job.mhl = value;
            else if (arg == "--id") id = value;
            else if (arg == "--base") base = NoTrailingSlash(Absolute(value));
            else if (arg == "--project") project = NoTrailingSlash(Absolute(value));
            else if (arg == "--program") config.program = value;
            else config.version = value;
        } else {
            return Usage("unknown argument for consolidate: " + arg);
        }
    }
    if (job.source.empty()) return Usage("consolidate wants --source DIR");
    if (job.destinations.empty() || job.destinations.size() > 3) return Usage("consolidate wants one to three --dest");
    if (!job.checksum.empty() && job.checksum != "md5" && job.checksum != "sha1" && job.checksum != "xxh64")
        return Usage("--checksum is md5, sha1 or xxh64");
    if (!job.mhl.empty() && job.mhl != "ascmhl" && job.mhl != "mhl") return Usage("--mhl is ascmhl or mhl");
    // A manifest lists each file's digest: without one it would list nothing.
    if (!job.mhl.empty() && job.checksum.empty()) return Usage("--mhl needs --checksum md5, sha1 or xxh64");
    std::error_code ec;
    if (!fs::is_directory(job.source, ec)) {
        fprintf(stderr, "bgthost: the source %s is not a folder\n", job.source.c_str());
        return 1;
    }
    if (job.source == "/") {
        fprintf(stderr, "bgthost: the source cannot be the root folder\n");
        return 1;
    }
    config.base = base.empty() ? DefaultBase() : base;
    job.project_path = project.empty() ? config.base + "/project" : project;
    // The folders go into the job file as they are named; a name it cannot
    // carry would name another folder.
    std::vector<std::string> folders = job.destinations;
    folders.push_back(job.source);
    folders.push_back(job.project_path);
    for (const std::string& folder : folders) {
        if (!JobFileCarries(folder)) {
            fprintf(stderr, "bgthost: the folder %s cannot go into a job file: its name is not UTF-8 or holds a "
                            "control character\n",
                    ShownPath(folder).c_str());
            return 1;
        }
    }
    std::string media_root = fs::path(job.source).parent_path().string();
    for (size_t i = 0; i < job.destinations.size(); ++i) {
        const std::string& d = job.destinations[i];
        // A destination inside the source (or the media root itself) would
        // copy files onto themselves or into the folder being read.
        if (Inside(d, job.source) || (!job.backup && d == media_root)) {
            fprintf(stderr, "bgthost: the destination %s lies in the source or is its folder\n", d.c_str());
            return 1;
        }
        // A job copies only into folders that exist (a drive that is not
        // mounted must not turn into a folder on another one).
        if (!fs::is_directory(d, ec)) {
            fprintf(stderr, "bgthost: the destination %s is not a folder; create it first\n", d.c_str());
            return 1;
        }
        for (size_t k = 0; k < i; ++k) {
            if (job.destinations[k] == d) {
                fprintf(stderr, "bgthost: the destination %s is given twice\n", d.c_str());
                return 1;
            }
        }
    }
    bool generated = id.empty();
    if (generated) {
        // The folder's name, the time and this process: runs started in the
        // same second get ids of their own (and a name that is taken in the
        // Jobs folder all the same is followed by -2, -3, ...).
        char stamp[32];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        id = fs::path(job.source).filename().string() + "-" + stamp + "-" + std::to_string(getpid());
    }
    for (char& ch : id)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';

    NewJob nj;
    nj.name = id + ".job";
    nj.generated_name = generated;
    uint64_t bytes = 0;
    size_t files = 0;
    std::string error;
    if (!BuildJobFile(job, &nj.content, &bytes, &files, &config.left_out, &error)) {
        fprintf(stderr, "bgthost: %s\n", error.c_str());
        return 1;
    }
    printf("job %s: %zu file%s, %.1f MB, to %zu destination%s", id.c_str(), files, files == 1 ? "" : "s",
           static_cast<double>(bytes) / 1e6, job.destinations.size(), job.destinations.size() == 1 ? "" : "s");
    if (!config.left_out.empty()) printf("; %zu left out, named in the summary", config.left_out.size());
    printf("\n");
    fflush(stdout);
    config.jobs.push_back(nj);
    if (!job.mhl.empty()) {
        config.manifest_folders = job.destinations;
        config.manifest_kind = job.mhl;
    }
    Session session(config);
    return session.Run();
}

}  // namespace

std::string ProgramFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    path[length] = 0;
    return fs::path(path).parent_path().string();
}

pid_t StartBackgroundProcess(const std::string& program, const std::string& log_folder, const std::string& console,
                             const std::string& link, bool default_signals) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("bgthost: fork");
        return -1;
    }
    if (pid == 0) {
        setsid();
        if (default_signals) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
        }
        setenv(BGT_LINK_NAME_SETTING, link.c_str(), 1);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        if (in >= 0) dup2(in, STDIN_FILENO);
        execl(program.c_str(), program.c_str(), log_folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int RunJobsCommand(const std::string& name, const std::string& link, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kRunUsage, stdout);
            return 0;
        }
    }
    return name == "run" ? CommandRun(link, argc, argv) : CommandConsolidate(link, argc, argv);
}

}  // namespace bgthost
