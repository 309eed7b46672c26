// A publish job's end state against its status file: whoever sees the job
// completed, failed or aborted finds the status file saying it already.
// Every status file write is held before it replaces the old file while the
// job is queried.  (Jobs are aborted while the upload threads read the abort
// byte without a lock, so this program stays out of the thread-sanitizer
// pass.)
#include <random>
#include <set>

#include "../bgt_support/status_write_gate.h"
#include "exchange_fixture.h"

using namespace pjt;
using bgtrig::EndState;
using bgtrig::StatusWriteGate;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

TEST_F(Exchange, EndStateIsSeenOnlyOnceTheStatusFileSaysIt) {
    enum Outcome { kDone, kFail, kAbort };
    // Server exchanges that end the job with an error, and that error.
    const std::vector<std::pair<json, int32_t>> failures = {
        {json::array({reply(503, "Busy")}), BGT_ERR_LOGIN},
        {json::array({reply(200, "Invalid user")}), BGT_ERR_INVALID_USER},
        {json::array({reply(200, "<publish id=\"P1\" quota=\"5\"/>")}), BGT_ERR_SERVER_INCOMPLETE},
        {json::array({login_ok(), reply(403, "")}), BGT_ERR_UPLOAD},
        {json::array({login_ok(), kEmptyListing, reply(500, "no")}), BGT_ERR_UNEXPECTED_RESPONSE},
        {json::array({login_ok(), kEmptyListing, reply(500, "")}), BGT_ERR_ACTIVATE},
    };
    StatusWriteGate::Scope hooked;
    StatusWriteGate& gate = StatusWriteGate::Get();
    std::set<uint32_t> ends;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Outcome outcome = static_cast<Outcome>(seed % 3);
        int32_t error = BGT_ERR_NONE;
        json replies = json::array({login_ok(), kEmptyListing, reply(200, "ok")});
        if (outcome == kFail) {
            const auto& failure = failures[rng() % failures.size()];
            replies = failure.first;
            error = failure.second;
        } else if (outcome == kAbort) {
            // The abort comes while the login is under way.
            replies[0]["delay"] = 0.2 + 0.1 * static_cast<double>(rng() % 4);
        }
        clear_log();
        Start(replies);
        write_file(cache_ + "/post.xml",
                   PostXml{.publishto = rng() % 2 ? "lumethweb" : "lumethqmk", .attributes = "vpriv=\"x\""}.Text());
        std::string id = "end" + std::to_string(seed);
        std::string stat = dir_ + "/Jobs/" + id + ".stat";
        gate.Open();
        {
            BGTJobManager m(nullptr);
            ASSERT_TRUE(Add(m, id));
            bool abort_sent = false;
            // Looks at the job; true once its end is seen.
            auto look = [&] {
                uint32_t state = report(m, id.c_str()).state;
                if (outcome == kAbort && !abort_sent && state == BGT_JOB_PROCESSING) {
                    abort_sent = true;
                    EXPECT_TRUE(m.AbortJob(id.c_str()));
                }
                if (!EndState(state)) return false;
                std::string word = std::string("status=\"") + BGTJobStateWord(static_cast<int32_t>(state)) + "\"";
                std::string file = read_file(stat);
                EXPECT_NE(file.find(word), std::string::npos) << "state " << state << "\n" << file << log_text();
                return true;
            };
            EXPECT_TRUE(gate.WatchUntilEnd(look)) << log_text();
            BGTJobReport r = report(m, id.c_str());
            ends.insert(r.state);
            uint32_t expected = outcome == kDone ? BGT_JOB_COMPLETED : outcome == kFail ? BGT_JOB_ERROR : BGT_JOB_ABORTED;
            EXPECT_EQ(r.state, expected) << log_text();
            EXPECT_EQ(r.progress, outcome == kDone ? 1.0 : 0.0);
            EXPECT_EQ(StatusFileError(id), error);
            if (outcome == kAbort) {
                EXPECT_TRUE(logged("Upload aborted by user")) << log_text();
            }
            if (outcome == kDone) {
                EXPECT_TRUE(logged("Upload OK")) << log_text();
            }
            gate.Close();  // the manager's end joins the worker
        }
    }
    EXPECT_EQ(ends, (std::set<uint32_t>{BGT_JOB_COMPLETED, BGT_JOB_ERROR, BGT_JOB_ABORTED}));
}

}  // namespace
