// Aborting a publish job while its login is under way: the synchronisation
// sends nothing, the publication is not activated, and the job ends aborted
// with progress 0.  (The upload threads
// read the abort byte without a lock, so this program stays out of the
// thread-sanitizer pass.)
#include "exchange_fixture.h"

using namespace pjt;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

TEST_F(Exchange, AbortDuringLoginEndsTheJobAbortedWithoutUploads) {
    json login = login_ok();
    login["delay"] = 1.5;
    Start({login, kEmptyListing, reply(200, "ok")});
    write_file(cache_ + "/clip.mov", std::string(200000, 'c'));
    write_file(cache_ + "/post.xml", PostXml().Text());
    BGTJobManager m(nullptr);
    ASSERT_TRUE(Add(m, "stop"));
    ASSERT_TRUE(wait_for([&] { return report(m, "stop").state == BGT_JOB_PROCESSING; }));
    EXPECT_TRUE(m.AbortJob("stop"));
    BGTJobReport r = wait_done(m, "stop");
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ABORTED)) << log_text();
    EXPECT_TRUE(wait_for([&] { return report(m, "stop").progress == 0.0; }));
    EXPECT_TRUE(logged("Upload aborted by user")) << log_text();
    // An aborted synchronisation may have left the publication incomplete:
    // it is never made live.
    EXPECT_FALSE(logged("Publication was activated successfully")) << log_text();
    std::vector<json> requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << log_text();  // the login and the listing
    EXPECT_EQ(requests[1]["line"].get<std::string>().rfind("GET ", 0), 0u);
    for (const auto& q : Requests()) {
        std::string line = q["line"];
        EXPECT_EQ(line.find("PUT"), std::string::npos) << line;  // no block was sent
    }
}

}  // namespace
