// bgthost: plays the host of the background jobs process.  It creates the
// shared-memory link, starts LumethBGT, sends it requests and prints the
// answers as JSON.  Run `bgthost help` for the sub-commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bgt_host_link.h"
#include "bgt_host_run.h"

namespace {

// Printed to stdout with exit 0 by any help word, and to stderr with exit 1 by Usage. The exit
// codes listed at its end are the ones returned by Usage (1), by the link failures (2) and by
// Answer (0 or 3).
const char kUsage[] =
    "usage: bgthost [--link NAME] [--timeout MS] <sub-command> [arguments]\n"
    "\n"
    "sub-commands:\n"
    "  open [--size BYTES]         create the link (mapping and events) and keep it\n"
    "  close                       remove the link's objects\n"
    "  start LOGDIR [--program PATH] [--console FILE] [--size BYTES]\n"
    "                              create the link when needed and start LumethBGT\n"
    "                              with its log in LOGDIR; prints {\"pid\": N}\n"
    "  send CODE [--flags N] [--job-id TEXT] [--extra TEXT] [--index N]\n"
    "            [--message TEXT] [--value N]\n"
    "                              send one request (flags default 0x8000, the host's)\n"
    "                              and print the answer\n"
    "  query [--job-id TEXT | --index N]\n"
    "                              ask for one job (command 13) and print the answer\n"
    "  signal                      set Start and wait for Done, for a request written\n"
    "                              into the record by another program\n"
    "  run --base DIR [JOBFILE]... start LumethBGT, add the job files, show progress\n"
    "                              until they end, shut it down (run --help)\n"
    "  consolidate --source DIR --dest D1 [...]\n"
    "                              build a job from a folder of media and run it\n"
    "                              (consolidate --help)\n"
    "\n"
    "--link defaults to the setting KORV_BGT_LINK_NAME, else BGTMemShare;\n"
    "--timeout (how long to wait for Done) defaults to 10000 ms.\n"
    "Exit codes: 0 answered, 1 usage, 2 link error, 3 no answer in time.\n";

// Filled by main. The global --link and --timeout may come before or after the sub-command. Named
// holds only options listed for the sub-command in kValueOptions; when one is repeated, the last
// value wins because the map entry is overwritten.
struct Options {
    std::string link = bgthost::DefaultLinkName();
    int64_t timeout_ms = 10000;
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
};

// Base 0 lets strtoll read "0x8000" as hex and "010" as octal 8. Empty text, trailing characters
// ("12ms") and out-of-range values (errno set) are all rejected, leaving *out unchanged.
bool ParseNumber(const std::string& text, long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll only sets errno on failure, so it is cleared first; otherwise a stale value from an
    // earlier call would reject a good number.
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = value;
    return true;
}

// Returns 1 so callers can write `return Usage(...)`; a null problem prints only the usage text.
int Usage(const char* problem) {
    if (problem) fprintf(stderr, "bgthost: %s\n\n", problem);
    fputs(kUsage, stderr);
    return 1;
}

// Options that take a value, by sub-command; the global ones everywhere.
const std::map<std::string, std::vector<std::string>> kValueOptions = {
    {"open", {"--size"}},
    {"close", {}},
    {"start", {"--program", "--console", "--size"}},
    {"send", {"--flags", "--job-id", "--extra", "--index", "--message", "--value"}},
    {"query", {"--job-id", "--index"}},
    {"signal", {}},
};

// Linear search; the per-command option lists hold at most six entries.
bool Has(const std::vector<std::string>& list, const std::string& item) {
    for (const auto& entry : list)
        if (entry == item) return true;
    return false;
}

// An absent option returns true and leaves *out as the caller preset it, which is how defaults
// such as BGT_RECORD_SIZE survive. For example, "--size 0" fails the range 1..2^30 and the caller
// exits with 1.
bool GetNumber(const Options& options, const char* name, long long low, long long high, long long* out) {
    auto found = options.named.find(name);
    if (found == options.named.end()) return true;
    if (!ParseNumber(found->second, out) || *out < low || *out > high) {
        fprintf(stderr, "bgthost: %s wants a number from %lld to %lld, not '%s'\n", name, low, high,
                found->second.c_str());
        return false;
    }
    return true;
}

// An absent option and one given as an empty string both yield "", so callers that treat "" as
// "use the default" cannot tell them apart.
std::string Named(const Options& options, const char* name) {
    auto found = options.named.find(name);
    return found == options.named.end() ? std::string() : found->second;
}

// The reply JSON is printed even when Done did not come in time, then the link's error goes to
// stderr and the exit code is 3.
int Answer(bgthost::HostLink& link, bool done) {
    printf("%s\n", bgthost::ReplyJson(link, done).c_str());
    if (!done) fprintf(stderr, "bgthost: %s\n", link.Error().c_str());
    return done ? 0 : 3;
}

// Only attaches to an existing link and never creates one; if the link is missing, the exit code
// is 2 with nothing sent.
int SendRequest(const Options& options, const bgthost::Request& request) {
    bgthost::HostLink link;
    if (!link.Attach(options.link)) {
        fprintf(stderr, "bgthost: link %s: %s\n", options.link.c_str(), link.Error().c_str());
        return 2;
    }
    return Answer(link, link.Send(request, options.timeout_ms));
}

// The size accepts 1 to 2^30 bytes. The printed mapping name is the platform object name derived
// from the link name, not the link name itself.
int CommandOpen(const Options& options) {
    long long size = BGT_RECORD_SIZE;
    if (!GetNumber(options, "--size", 1, 1 << 30, &size)) return 1;
    bgthost::HostLink link;
    if (!link.Create(options.link, static_cast<size_t>(size), true)) {
        fprintf(stderr, "bgthost: link %s: %s\n", options.link.c_str(), link.Error().c_str());
        return 2;
    }
    printf("{\"link\": %s, \"mapping\": %s}\n", bgthost::JsonString(options.link).c_str(),
           bgthost::JsonString(korvos::object_name(bgthost::MappingName(options.link).c_str())).c_str());
    return 0;
}

// Always exits with 0, whatever Remove found or failed to do.
int CommandClose(const Options& options) {
    bgthost::HostLink::Remove(options.link);
    return 0;
}

// A link is created only when attaching to one by that name fails, so a running link keeps its
// size and any --size is then ignored.
int CommandStart(const Options& options) {
    if (options.positional.size() != 1) return Usage("start wants the log folder");
    long long size = BGT_RECORD_SIZE;
    if (!GetNumber(options, "--size", 1, 1 << 30, &size)) return 1;
    {
        bgthost::HostLink probe;
        if (!probe.Attach(options.link)) {
            bgthost::HostLink link;
            if (!link.Create(options.link, static_cast<size_t>(size), true)) {
                fprintf(stderr, "bgthost: link %s: %s\n", options.link.c_str(), link.Error().c_str());
                return 2;
            }
        }
    }
    std::string program = Named(options, "--program");
    // Without --program, LumethBGT is looked for beside this program; without --console, its
    // output is discarded to /dev/null.
    if (program.empty()) program = bgthost::ProgramFolder() + "/LumethBGT";
    std::string console = Named(options, "--console");
    if (console.empty()) console = "/dev/null";
    const std::string& log_folder = options.positional[0];

    // With false, the child gets no forced default handling of interrupt and termination, so it
    // keeps whatever this process ignores.
    pid_t pid = bgthost::StartBackgroundProcess(program, log_folder, console, options.link, false);
    if (pid < 0) return 2;
    printf("{\"pid\": %d}\n", static_cast<int>(pid));
    return 0;
}

// The code must be 0..UINT32_MAX; index and value must fit int32. For example, "send 13 --index
// -1" gives command 13, flags 0x8000 (the BGT_FLAG_FROM_HOST preset), job_index -1.
int CommandSend(const Options& options) {
    if (options.positional.size() != 1) return Usage("send wants one command code");
    long long code = 0, flags = BGT_FLAG_FROM_HOST, index = 0, value = 0;
    if (!ParseNumber(options.positional[0], &code) || code < 0 || code > UINT32_MAX)
        return Usage("the command code must be a number");
    if (!GetNumber(options, "--flags", 0, UINT32_MAX, &flags) ||
        !GetNumber(options, "--index", INT32_MIN, INT32_MAX, &index) ||
        !GetNumber(options, "--value", INT32_MIN, INT32_MAX, &value))
        return 1;
    bgthost::Request request;
    request.command = static_cast<uint32_t>(code);
    request.flags = static_cast<uint32_t>(flags);
    request.job_id = Named(options, "--job-id");
    request.extra = Named(options, "--extra");
    request.job_index = static_cast<int32_t>(index);
    request.message = Named(options, "--message");
    request.value = static_cast<int32_t>(value);
    return SendRequest(options, request);
}

// Both --job-id and --index may be given and both go into the request; index defaults to 0.
int CommandQuery(const Options& options) {
    if (!options.positional.empty()) return Usage("query takes no arguments but its options");
    long long index = 0;
    if (!GetNumber(options, "--index", INT32_MIN, INT32_MAX, &index)) return 1;
    bgthost::Request request;
    request.command = BGT_CMD_QUERY_JOB;
    request.job_id = Named(options, "--job-id");
    request.job_index = static_cast<int32_t>(index);
    return SendRequest(options, request);
}

// Writes nothing into the record: it only sets Start and waits, answering whatever request another
// program left there.
int CommandSignal(const Options& options) {
    bgthost::HostLink link;
    if (!link.Attach(options.link)) {
        fprintf(stderr, "bgthost: link %s: %s\n", options.link.c_str(), link.Error().c_str());
        return 2;
    }
    return Answer(link, link.Signal(options.timeout_ms));
}

}  // namespace

// Any help word anywhere wins with exit 0. The first word that is not a global option names the
// sub-command, so an option such as "--size" placed before it is reported as an unknown
// sub-command.
int main(int argc, char** argv) {
    if (argc < 2) return Usage(nullptr);
    const std::map<std::string, std::function<int(const Options&)>> commands = {
        {"open", CommandOpen},   {"close", CommandClose}, {"start", CommandStart},
        {"send", CommandSend},   {"query", CommandQuery}, {"signal", CommandSignal},
    };
    Options options;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "help" || arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--link" || arg == "--timeout") {
            if (i + 1 >= argc) return Usage((arg + " wants a value").c_str());
            std::string value = argv[++i];
            if (arg == "--link") {
                if (value.empty()) return Usage("--link wants a name");
                options.link = value;
            } else {
                long long ms = 0;
                if (!ParseNumber(value, &ms) || ms < 0) return Usage("--timeout wants milliseconds");
                options.timeout_ms = ms;
            }
            continue;
        }
        if (command.empty()) {
            // run and consolidate take every argument after them unparsed; only a --link seen
            // earlier is passed on, and --timeout is not passed on.
            if (arg == "run" || arg == "consolidate")
                return bgthost::RunJobsCommand(arg, options.link, argc - i - 1, argv + i + 1);
            if (!commands.count(arg)) return Usage(("unknown sub-command: " + arg).c_str());
            command = arg;
            continue;
        }
        // After the sub-command, any word starting with "--" must be one of its value options. The
        // next word is taken as the value even if it looks like an option; other words, including
        // "-5", are positional.
        if (arg.rfind("--", 0) == 0) {
            if (!Has(kValueOptions.at(command), arg)) return Usage(("unknown option for " + command + ": " + arg).c_str());
            if (i + 1 >= argc) return Usage((arg + " wants a value").c_str());
            options.named[arg] = argv[++i];
            continue;
        }
        options.positional.push_back(arg);
    }
    if (command.empty()) return Usage("no sub-command");
    // Each handler checks its own positional count, so extra words fail there rather than in the
    // loop.
    return commands.at(command)(options);
}
