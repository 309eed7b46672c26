// A publish job run by the real background process: bgthost starts
// LumethBGT, adds the job file and waits for its end, while the publication
// server is a scripted HTTPS server.
#include <sys/wait.h>
#include <unistd.h>

#include "exchange_fixture.h"

using namespace pjt;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

std::string Bin(const char* name) { return std::string(std::getenv("KORV_BIN_DIR")) + "/" + name; }

// Runs a command; its output (both streams) and exit code.
int RunCommand(const std::string& command, std::string* output) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Exchange, LumethBgtRunsAPublishJob) {
    // Named objects of this run stay apart from those of other tests.
    setenv("KORV_OS_NAMESPACE", ("pubjob" + std::to_string(getpid())).c_str(), 1);
    Start({login_ok(), kEmptyListing, reply(200, "ok"), reply(200, "Invalid user")});
    write_file(cache_ + "/post.xml", PostXml().Text());
    write_file(dir_ + "/web.job", publish_job_xml(cache_));
    const std::string base = dir_ + "/base";
    std::string out;
    int code = RunCommand(peers::quote(Bin("bgthost")) + " run --base " + peers::quote(base) + " --program " +
                              peers::quote(Bin("LumethBGT")) + " " + peers::quote(dir_ + "/web.job"),
                          &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(out.find("job web (") != std::string::npos && out.find("): completed") != std::string::npos) << out;
    const std::string log = read_file(base + "/logs/bgprocess.log");
    EXPECT_NE(log.find("Started uploading (Publisher), job id <web>"), std::string::npos) << log;
    EXPECT_NE(log.find("Publication was activated successfully"), std::string::npos) << log;
    EXPECT_NE(read_file(cache_ + "/post.xml").find("id=\"P42\""), std::string::npos);
    EXPECT_EQ(Requests().size(), 3u);

    // Resumed by a new process: the server now refuses the user.
    out.clear();
    code = RunCommand(peers::quote(Bin("bgthost")) + " run --base " + peers::quote(base) + " --program " +
                          peers::quote(Bin("LumethBGT")) + " --resume web",
                      &out);
    EXPECT_EQ(code, 4) << out;
    EXPECT_NE(out.find("Login credentials verification failed"), std::string::npos) << out;
    EXPECT_NE(read_file(base + "/Jobs/web.stat").find("code=\"29\""), std::string::npos);
    std::vector<json> reqs = Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(std::string(reqs[3]["body"]).find("action=\"update\""), std::string::npos);
    unsetenv("KORV_OS_NAMESPACE");
}

}  // namespace
