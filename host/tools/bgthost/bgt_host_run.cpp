// bgthost run and bgthost consolidate: the host's side of whole jobs.
#include "bgt_host_run.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bgt_host_link.h"

namespace fs = std::filesystem;

namespace bgthost {

namespace {

// Usage text for both commands. Usage prints it to stderr after a problem, and RunJobsCommand
// prints it to stdout for --help. The exit codes it lists are the values returned by Usage and the
// input checks (1), by Run when the process cannot start or ends early (2), and by Run when a job
// is not completed or could not be added (4).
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
    "  file below DIR and runs it as `run` does.  Numbered image files of one\n"
    "  name become the frame table of a shot, every clip a shot of its own;\n"
    "  audio and sidecar files join the shot of the same name.  --base defaults\n"
    "  to $XDG_STATE_HOME/bgthost (or ~/.local/state/bgthost), --project (the\n"
    "  folder of the Init XML files) to BASE/project.\n"
    "\n"
    "Exit codes: 0 every job completed, 1 usage or input error, 2 the background\n"
    "process could not be run or ended unexpectedly, 4 a job failed or was aborted.\n";

// Set by OnInterrupt and read by the polling loop in Session::Run, which then sends the aborts
// once.
volatile sig_atomic_t g_interrupted = 0;

// A first SIGINT or SIGTERM only sets the flag, so Run can abort the jobs through the link. A
// second one ends bgthost at once with 130 through _exit. That skips destructors, so the Session
// does not send its SIGTERM to the background process.
void OnInterrupt(int) {
    if (g_interrupted) _exit(130);
    g_interrupted = 1;
}

// Returns 1 so that a caller can return its result directly; an empty problem prints the usage
// text alone.
int Usage(const std::string& problem) {
    if (!problem.empty()) fprintf(stderr, "bgthost: %s\n\n", problem.c_str());
    fputs(kRunUsage, stderr);
    return 1;
}

// readlink does not terminate its result, hence the room kept for the NUL and the explicit
// terminator. Any failure falls back to ".", so the default program is then looked for relative to
// the working folder.
std::string ProgramFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    path[length] = 0;
    return fs::path(path).parent_path().string();
}

// lexically_normal removes "." and ".." without touching the file system, e.g. "a/../b" run from
// /home/u gives "/home/u/b". A trailing slash survives, which NoTrailingSlash strips. When
// absolute fails, the path comes back unchanged.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

// "/data//" becomes "/data", while "/" stays "/". Inside and the destination checks compare these
// strings, so both sides must be stripped the same way.
std::string NoTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// State codes 0 to 4 index the table; anything larger reads "unknown". Run and Show treat 3 and 4
// as still pending and 0 as completed.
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

// One job as a query reported it. An entry never filled keeps state 1, which reads as "error".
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
    // The job's file name inside BASE/Jobs; its stem is the job id used to look the job up after
    // adding it.
    std::string name;
    std::string content;
    std::string source_file;  // empty when the content is given
};

// Settings shared by run and consolidate. Session keeps only a reference, so the config must
// outlive it, as the stack variables in CommandRun and CommandConsolidate do.
struct RunConfig {
    std::string link;
    std::string base;
    std::string program;
    // Sent with the init request in its extra field.
    std::string version = "9.8";
    // Job ids to resume after the adds, in command-line order.
    std::vector<std::string> resume;
    std::vector<NewJob> jobs;
    // For consolidate: where to look for the manifests afterwards.
    std::vector<std::string> manifest_folders;
    // "ascmhl" makes PrintManifests look in each destination's ascmhl subfolder; any other value
    // makes it look in the destination itself.
    std::string manifest_kind;
    time_t started = 0;
};

// Owns the background process and the link to it. Run drives everything in order: start, init,
// add, resume, poll until idle, shut down, summarise.
class Session {
public:
    explicit Session(const RunConfig& config) : c_(config) {}
    // Runs only while the child has not been reaped. It sends SIGTERM and then blocks until the
    // child ends.
    ~Session() {
        if (pid_ > 0 && !exited_) {
            // Leave no process behind that nobody can talk to any more.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    int Run();

private:
    bool Start();
    // Each call replaces the request in the shared record, so requests go one at a time.
    bool Send(const Request& request, int64_t timeout_ms = 15000);
    bool Alive();
    bool Query(int32_t index, const std::string& id, JobInfo* info);
    std::vector<JobInfo> QueryAll();
    bool AddJob(const NewJob& job);
    void Show(const std::vector<JobInfo>& jobs, bool final);
    void PrintManifests();

    const RunConfig& c_;
    // The shared record through which requests go to the background process and its answers come
    // back.
    HostLink link_;
    // Stays -1 until the fork succeeds, so the destructor leaves a process that was never started
    // alone.
    pid_t pid_ = -1;
    // Set once Alive has reaped the child; after that, waitpid is never called on that pid again.
    bool exited_ = false;
    int exit_status_ = 0;
    bool tty_ = false;
    // Only used without a terminal: a job's line is printed again only when its text changes.
    std::map<std::string, std::string> shown_;  // job id -> last plain line
    // Taken when the Session is built; the MB/s figure in Show divides by the time since then.
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    // Makes Run return 4 even when every listed job completed.
    bool add_failed_ = false;
};

// Uses WNOHANG, so it never blocks. Once the child is reaped its status is kept and every later
// call answers false at once. Any other waitpid result, including an error, counts as alive.
bool Session::Alive() {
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

// Creation errors are ignored on purpose: the is_directory checks afterwards decide. The link is
// created before the fork, so it exists before the program runs.
bool Session::Start() {
    std::error_code ec;
    fs::create_directories(c_.base + "/Jobs", ec);
    fs::create_directories(c_.base + "/logs", ec);
    if (!fs::is_directory(c_.base + "/Jobs") || !fs::is_directory(c_.base + "/logs")) {
        fprintf(stderr, "bgthost: cannot create the folders Jobs and logs in %s\n", c_.base.c_str());
        return false;
    }
    if (!link_.Create(c_.link, BGT_RECORD_SIZE, false)) {
        fprintf(stderr, "bgthost: link %s: %s\n", c_.link.c_str(), link_.Error().c_str());
        return false;
    }
    // Without --program, LumethBGT is looked for next to the bgthost executable.
    std::string program = c_.program.empty() ? ProgramFolder() + "/LumethBGT" : c_.program;
    std::string logs = c_.base + "/logs";
    std::string console = logs + "/console.log";
    pid_ = fork();
    if (pid_ < 0) {
        perror("bgthost: fork");
        return false;
    }
    if (pid_ == 0) {
        // Its own session: an interrupt of the terminal reaches bgthost only,
        // which then aborts the jobs in order.
        setsid();
        // O_APPEND keeps the output of earlier runs. O_CLOEXEC applies only to these original
        // descriptors: the dup2 copies on 0, 1 and 2 stay open across exec, while the originals
        // close.
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        if (in >= 0) dup2(in, STDIN_FILENO);
        // The logs folder is the program's only argument. If exec fails, _exit(127) ends the child
        // without touching the parent's copied stdio buffers; Run then reports it as an unexpected
        // end with exit code 127.
        execl(program.c_str(), program.c_str(), logs.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return true;
}

// When Signal(0) returns true, the request counts as answered at once. Otherwise DonePending is
// polled every 5 ms until it holds, the child has exited, or the timeout measured from before
// Signal has passed. The latter two return false.
bool Session::Send(const Request& request, int64_t timeout_ms) {
    // Wait in short steps so that a process that died is noticed.
    link_.Write(request);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!link_.Signal(0)) {
        while (!link_.DonePending()) {
            if (!Alive()) return false;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// The caller chooses the job: QueryAll gives an index and an empty id, while AddJob gives index 0
// and an id. The text is taken from the request block's message field, the other fields from the
// reply.
bool Session::Query(int32_t index, const std::string& id, JobInfo* info) {
    Request r;
    r.command = BGT_CMD_QUERY_JOB;
    r.job_id = id;
    r.job_index = index;
    if (!Send(r)) return false;
    const BGTReplyBlock* reply = link_.Reply();
    const BGTRequestBlock* request = link_.Request();
    info->id = FieldText(reply->job_id, BGT_SHM_JOB_ID_LEN);
    info->name = FieldText(reply->name, BGT_SHM_NAME_LEN);
    info->destination = FieldText(reply->destination, BGT_SHM_DESTINATION_LEN);
    info->message = FieldText(request->message, BGT_SHM_MESSAGE_LEN);
    info->state = reply->state;
    info->type = reply->job_type;
    double progress = reply->progress;
    info->progress = progress;
    uint64_t bytes = reply->bytes_to_copy;
    info->bytes = bytes;
    info->pending = reply->pending_jobs;
    return true;
}

// Walks indexes from 0 until a query fails or comes back with an empty id. The 100000 bound only
// limits the loop; a failure partway through yields a shorter list.
std::vector<JobInfo> Session::QueryAll() {
    std::vector<JobInfo> jobs;
    for (int32_t i = 0; i < 100000; ++i) {
        JobInfo info;
        if (!Query(i, "", &info) || info.id.empty()) break;
        jobs.push_back(info);
    }
    return jobs;
}

// A job is in place when its source file already is BASE/Jobs/NAME. The init scan has then loaded
// it, and it is neither copied nor refused. When the target is missing, equivalent fails through
// ec and yields false.
bool Session::AddJob(const NewJob& job) {
    std::string target = c_.base + "/Jobs/" + job.name;
    std::error_code ec;
    bool in_place = !job.source_file.empty() && fs::equivalent(job.source_file, target, ec);
    if (!in_place) {
        // An existing job file of the same name is never overwritten; the add fails instead.
        if (fs::exists(target, ec)) {
            fprintf(stderr, "bgthost: a job file %s exists already; not replaced\n", target.c_str());
            return false;
        }
        std::string content = job.content;
        if (!job.source_file.empty()) {
            std::ifstream in(job.source_file, std::ios::binary);
            if (!in) {
                fprintf(stderr, "bgthost: cannot read the job file %s\n", job.source_file.c_str());
                return false;
            }
            std::stringstream text;
            text << in.rdbuf();
            content = text.str();
        }
        // Written under another name first: the job file appears whole.
        std::string temp = target + ".part";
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
        fs::rename(temp, target, ec);
        if (ec) {
            fprintf(stderr, "bgthost: cannot write %s: %s\n", target.c_str(), ec.message().c_str());
            fs::remove(temp, ec);
            return false;
        }
    }
    std::string id = fs::path(job.name).stem().string();
    JobInfo listed;
    // For an in-place file, the add request is sent only when the scan did not list a job with
    // this id.
    if (in_place && Query(0, id, &listed) && listed.id == id) return true;  // loaded by the scan
    Request r;
    r.command = BGT_CMD_ADD_JOB;
    // For adding, the job_id field carries the full path of the job file, not an id.
    r.job_id = target;
    if (!Send(r)) {
        fprintf(stderr, "bgthost: no answer from the background process to adding %s\n", target.c_str());
        return false;
    }
    // A non-empty message is printed, but the add still counts as done when a query by id finds
    // the job. So a complaint about a job that was loaded anyway does not fail the run.
    std::string message = FieldText(link_.Request()->message, BGT_SHM_MESSAGE_LEN);
    if (!message.empty()) {
        fprintf(stderr, "bgthost: %s\n", message.c_str());
        return Query(0, id, &listed) && listed.id == id;
    }
    return true;
}

// With a terminal, one bar is redrawn in place. Jobs are weighted by their bytes (a job of 0 bytes
// weighs 1) and completed jobs count in full. Example: a 300 MB job at 0.5 and a completed 100 MB
// job give 250 of 400, which is 62.5%.
void Session::Show(const std::vector<JobInfo>& jobs, bool final) {
    if (tty_) {
        double done = 0, total = 0;
        int running = 0;
        for (const JobInfo& j : jobs) {
            double weight = j.bytes ? static_cast<double>(j.bytes) : 1.0;
            total += weight;
            done += weight * (j.state == 0 ? 1.0 : j.progress);
            if (j.state == 3 || j.state == 4) ++running;
        }
        double fraction = total > 0 ? done / total : 1.0;
        int width = 30;
        struct winsize ws;
        // Wider than 60 columns, the bar takes the width less 40, capped at 50: 80 columns give 40
        // and 120 give 50. Otherwise it is 30.
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 60) width = std::min(50, ws.ws_col - 40);
        int filled = static_cast<int>(fraction * width + 0.5);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        double bytes_done = 0;
        for (const JobInfo& j : jobs) bytes_done += static_cast<double>(j.bytes) * (j.state == 0 ? 1.0 : j.progress);
        // Counts bytes of completed jobs plus the progress of the others. It shows 0 during the
        // first 0.2 s to avoid huge figures.
        double rate = seconds > 0.2 ? bytes_done / seconds / 1e6 : 0.0;
        // The leading \r returns to the line start, and the trailing spaces cover what is left of
        // a longer earlier line.
        printf("\r[%s%s] %5.1f%%  %d of %zu job%s running  %.1f MB/s   ", std::string(filled, '#').c_str(),
               std::string(width - filled, '-').c_str(), fraction * 100.0, running, jobs.size(),
               jobs.size() == 1 ? "" : "s", rate);
        if (final) printf("\n");
        fflush(stdout);
        return;
    }
    for (const JobInfo& j : jobs) {
        // Progress is cut down to tens: 0.37 prints 30%, so a job prints at most about one line
        // per tenth.
        int step = static_cast<int>(j.progress * 10.0) * 10;
        char line[512];
        if (j.state == 3 || j.state == 4)
            snprintf(line, sizeof line, "job %s: %s %d%%", j.id.c_str(), StateWord(j.state), step);
        else
            snprintf(line, sizeof line, "job %s: %s", j.id.c_str(), StateWord(j.state));
        if (shown_[j.id] != line) {
            printf("%s\n", line);
            fflush(stdout);
            shown_[j.id] = line;
        }
    }
}

// Per destination, the newest .mhl by modification time is reported; on equal times the larger
// path string wins. A missing folder gives an empty iteration through ec, and so "none".
void Session::PrintManifests() {
    for (const std::string& folder : c_.manifest_folders) {
        std::error_code ec;
        std::string where = c_.manifest_kind == "ascmhl" ? folder + "/ascmhl" : folder;
        std::string newest;
        fs::file_time_type newest_time;
        for (const auto& entry : fs::directory_iterator(where, ec)) {
            if (entry.path().extension() != ".mhl") continue;
            fs::file_time_type t = entry.last_write_time(ec);
            if (newest.empty() || t > newest_time || (t == newest_time && entry.path().string() > newest)) {
                newest = entry.path().string();
                newest_time = t;
            }
        }
        if (!newest.empty()) printf("manifest: %s\n", newest.c_str());
        else printf("manifest: none in %s\n", where.c_str());
    }
}

int Session::Run() {
    // The choice between a bar and plain lines is made once, from stdout alone.
    tty_ = isatty(STDOUT_FILENO);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // Handlers are set before the fork. The child's own session keeps a terminal Ctrl-C away from
    // it, so the aborts reach it only through the link.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!Start()) return 2;
    printf("background process: pid %d, log %s/logs/bgprocess.log\n", static_cast<int>(pid_), c_.base.c_str());
    fflush(stdout);
    Request init;
    init.command = BGT_CMD_INIT;
    init.job_id = c_.base;
    init.extra = c_.version;
    // Init gets 30 s rather than the usual 15 s. Its job_id carries the base folder, which the
    // process scans for job files before the adds below.
    if (!Send(init, 30000)) {
        fprintf(stderr, "bgthost: the background process did not answer (see %s/logs)\n", c_.base.c_str());
        return 2;
    }
    // A failed add does not stop the others; it only makes the result 4.
    for (const NewJob& job : c_.jobs)
        if (!AddJob(job)) add_failed_ = true;
    for (const std::string& id : c_.resume) {
        Request r;
        r.command = BGT_CMD_RESUME_JOB;
        r.job_id = id;
        // The first unanswered resume stops the remaining ones.
        if (!Send(r)) break;
    }

    bool abort_sent = false;
    std::vector<JobInfo> jobs;
    for (;;) {
        // Aborts go out once, to the jobs that were waiting or processing at the previous poll.
        if (g_interrupted && !abort_sent) {
            for (const JobInfo& j : jobs) {
                if (j.state != 3 && j.state != 4) continue;
                Request r;
                r.command = BGT_CMD_ABORT_JOB;
                r.job_id = j.id;
                Send(r);
            }
            abort_sent = true;
            if (tty_) printf("\n");
            printf("bgthost: interrupted, aborting after the files being copied\n");
        }
        // Queried before the liveness check, so a child that died ends the loop with exited_ set
        // and its status saved.
        jobs = QueryAll();
        if (!Alive()) break;
        uint32_t pending = 0;
        for (const JobInfo& j : jobs)
            if (j.state == 3 || j.state == 4) ++pending;
        // With nothing pending, this is the final drawing, which ends the bar with a newline.
        Show(jobs, pending == 0);
        if (pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(tty_ ? 100 : 200));
    }
    if (exited_) {
        if (tty_) printf("\n");
        // The exit code is shown as a signed char, so exit(-1) reads -1 and not 255.
        if (WIFSIGNALED(exit_status_))
            fprintf(stderr, "bgthost: the background process ended by signal %d\n", WTERMSIG(exit_status_));
        else
            fprintf(stderr, "bgthost: the background process ended unexpectedly (exit code %d)\n",
                    static_cast<signed char>(WEXITSTATUS(exit_status_)));
        return 2;
    }

    Request shutdown;
    shutdown.command = BGT_CMD_SHUTDOWN;
    Send(shutdown);
    // Waits at most 6000 × 10 ms = 60 s. A process still running afterwards is sent SIGTERM by the
    // destructor.
    for (int i = 0; i < 6000 && Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!exited_) fprintf(stderr, "bgthost: the background process is still running after the shut-down request\n");

    bool all_completed = !add_failed_;
    printf("summary:\n");
    for (const JobInfo& j : jobs) {
        printf("  job %s (%s): %s", j.id.c_str(), TypeWord(j.type), StateWord(j.state));
        if (!j.destination.empty()) printf(", destination %s", j.destination.c_str());
        // The message is shown only for jobs that did not complete.
        if (j.state != 0 && !j.message.empty()) printf(": %s", j.message.c_str());
        printf("\n");
        if (j.state != 0) all_completed = false;
    }
    printf("log: %s/logs/bgprocess.log\n", c_.base.c_str());
    PrintManifests();
    return all_completed ? 0 : 4;
}

// Order: $XDG_STATE_HOME/bgthost, then ~/.local/state/bgthost, then /tmp/bgthost-UID when neither
// variable is set or both are empty.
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

// Matches only at a path component boundary: "/data/a" lies inside "/data", but "/database" does
// not. "/" contains every absolute path. Both arguments must be normalised without a trailing
// slash.
bool Inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// Every argument that is not an option is a job file. Its name must end in .job; it keeps its own
// path for reading and its file name inside BASE/Jobs.
int CommandRun(const std::string& link, int argc, char** argv) {
    RunConfig config;
    config.link = link;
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
    // Destinations are counted before the duplicate check, so three identical ones are refused as
    // duplicates below.
    if (job.destinations.empty() || job.destinations.size() > 3) return Usage("consolidate wants one to three --dest");
    if (!job.checksum.empty() && job.checksum != "md5" && job.checksum != "sha1" && job.checksum != "xxh64")
        return Usage("--checksum is md5, sha1 or xxh64");
    if (!job.mhl.empty() && job.mhl != "ascmhl" && job.mhl != "mhl") return Usage("--mhl is ascmhl or mhl");
    std::error_code ec;
    if (!fs::is_directory(job.source, ec)) {
        fprintf(stderr, "bgthost: the source %s is not a folder\n", job.source.c_str());
        return 1;
    }
    // A root source would leave no media root; every destination would also lie inside it.
    if (job.source == "/") {
        fprintf(stderr, "bgthost: the source cannot be the root folder\n");
        return 1;
    }
    // A plain consolidation may not write into the source's parent folder; a backup job may.
    std::string media_root = fs::path(job.source).parent_path().string();
    for (size_t i = 0; i < job.destinations.size(); ++i) {
        const std::string& d = job.destinations[i];
        // A destination inside the source (or the media root itself) would
        // copy files onto themselves or into the folder being read.
        if (Inside(d, job.source) || (!job.backup && d == media_root)) {
            fprintf(stderr, "bgthost: the destination %s lies in the source or is its folder\n", d.c_str());
            return 1;
        }
        // Paths are compared after Absolute and NoTrailingSlash, so "/mnt/a/" and "/mnt/a" count
        // as the same destination.
        for (size_t k = 0; k < i; ++k) {
            if (job.destinations[k] == d) {
                fprintf(stderr, "bgthost: the destination %s is given twice\n", d.c_str());
                return 1;
            }
        }
    }
    config.base = base.empty() ? DefaultBase() : base;
    job.project_path = project.empty() ? config.base + "/project" : project;
    // Without --id the id becomes the source folder's name plus local time, as
    // NAME-YYYYMMDD-HHMMSS.
    if (id.empty()) {
        char stamp[32];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        id = fs::path(job.source).filename().string() + "-" + stamp;
    }
    // Anything besides ASCII letters, digits, '-' and '_' becomes '_', e.g. "day 1" becomes
    // "day_1"; each byte of a multibyte character is replaced.
    for (char& ch : id)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';

    NewJob nj;
    nj.name = id + ".job";
    uint64_t bytes = 0;
    size_t files = 0;
    std::string error;
    // Builds the whole job file in memory and reports its file count and total bytes for the line
    // printed below.
    if (!BuildJobFile(job, &nj.content, &bytes, &files, &error)) {
        fprintf(stderr, "bgthost: %s\n", error.c_str());
        return 1;
    }
    // MB here are decimal: bytes / 1e6.
    printf("job %s: %zu file%s, %.1f MB, to %zu destination%s\n", id.c_str(), files, files == 1 ? "" : "s",
           static_cast<double>(bytes) / 1e6, job.destinations.size(), job.destinations.size() == 1 ? "" : "s");
    fflush(stdout);
    config.jobs.push_back(nj);
    // Manifests are listed after the run only when --mhl was given.
    if (!job.mhl.empty()) {
        config.manifest_folders = job.destinations;
        config.manifest_kind = job.mhl;
    }
    Session session(config);
    return session.Run();
}

}  // namespace

// --help or -h anywhere, even as an option's value, prints the usage to stdout and returns 0. Any
// command name other than "run" goes to consolidate.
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
