// The publish job without a server: the stored credentials, the reading of
// post.xml, the job element, and the publish manager's handling of jobs that
// need no worker.
#include <algorithm>
#include <random>

#include "job_fixture.h"

using namespace pjt;

namespace {

// The environment object is handed to googletest, which owns it and runs its set-up before any
// test in this binary.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Installed);

TEST(Credentials, KnownCipherVector) {
    // The published XXTEA vector: zero key, two zero words.
    uint32_t words[2] = {0x053704abu, 0x575d8c80u};
    const uint32_t key[4] = {0, 0, 0, 0};
    // Deciphers the two words in place with a four-word key; both words are then checked against
    // the published plaintext.
    XxteaDecipher(words, 2, key);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
}

TEST(Credentials, RoundTripOfEveryLengthAndKey) {
    // A fixed seed makes the random keys and plaintexts the same on every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // Two fixed keys come first; four random ones are appended after them.
    std::vector<std::string> keys = {std::string(16, '\x01'), "0123456789abcdef"};
    for (int k = 0; k < 4; ++k) {
        std::string key(16, '\0');
        // Each byte is drawn from 1..255, so no random key holds a zero byte and none is cut short
        // by the first-zero rule tested below.
        for (char& c : key) c = static_cast<char>(1 + rng() % 255);
        keys.push_back(key);
    }
    for (const std::string& key : keys) {
        const unsigned char* kb = reinterpret_cast<const unsigned char*>(key.data());
        // Lengths 1 to 70 cover every remainder modulo four and many word counts, so each padding
        // case is deciphered.
        for (size_t n = 1; n <= 70; ++n) {
            std::string plain(n, '\0');
            for (char& c : plain) c = static_cast<char>(rng());  // zero bytes included
            // The length word written into the cipher text is the true plaintext length n, which
            // DecipherCredential must give back.
            std::string cipher = encipher_raw(plain, static_cast<uint32_t>(n), kb);
            // Preset to a value no case yields, so the check below proves the call wrote the
            // length.
            size_t length = 99;
            char* out = DecipherCredential(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), kb,
                                           &length);
            ASSERT_NE(out, nullptr) << n;
            EXPECT_EQ(length, n);
            EXPECT_EQ(std::string(out, length), plain);
            // The returned buffer holds one byte more than the length, a terminating zero, and is
            // released with delete[].
            EXPECT_EQ(out[length], 0);
            delete[] out;
        }
    }
}

// With eight bytes of text (L = 8), a length word is accepted only if it ends inside the last
// word: 5 to 8 pass, giving the first 5 to 8 bytes. 4 ends in the first word, and 9 or more runs
// past the text, so those fail.
TEST(Credentials, LengthWordMustFitTheLastWordOfText) {
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3};
    const std::string plain = "abcdefgh";  // two words of text: L = 8
    struct Case {
        uint32_t length_word;
        bool gives;
    } cases[] = {{0, false}, {4, false}, {5, true}, {8, true}, {9, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        std::string cipher = encipher_raw(plain, c.length_word, key);
        size_t length = 0;
        char* out =
            DecipherCredential(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), key, &length);
        // The length word is streamed into the failure message so the failing case can be
        // identified.
        EXPECT_EQ(out != nullptr, c.gives) << c.length_word;
        if (out) {
            // An accepted length word cuts the text: with 5, "abcdefgh" comes back as "abcde".
            EXPECT_EQ(std::string(out, length), plain.substr(0, c.length_word));
        }
        delete[] out;
    }
    // Four bytes or fewer never give a credential; neither does nothing.
    for (size_t n = 0; n <= 4; ++n) {
        const unsigned char zeros[4] = {0, 0, 0, 0};
        // A null length pointer is passed here; the call must return null for 0 to 4 bytes without
        // writing a length.
        EXPECT_EQ(DecipherCredential(zeros, n, key, nullptr), nullptr) << n;
    }
}

TEST(Credentials, KeySettingAndItsFirstZeroByte) {
    unsigned char builtin[16], key[16];
    // With the variable removed, the built-in key is read; it is kept so that each failed setting
    // below can be compared with it.
    unsetenv("KORV_PUBLISH_CREDENTIAL_KEY");
    ASSERT_TRUE(PublishCredentialKey(builtin));

    setenv("KORV_PUBLISH_CREDENTIAL_KEY", "000102030405060708090a0b0c0d0e0F", 1);
    EXPECT_TRUE(PublishCredentialKey(key));
    // A zero byte in the hex text ends the key: every byte from that one on is cleared, so here
    // all sixteen come out zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), std::string(16, '\0'));  // all after the first zero

    setenv("KORV_PUBLISH_CREDENTIAL_KEY", "4b6f72760011223344556677889900aa", 1);
    ASSERT_TRUE(PublishCredentialKey(key));
    const unsigned char expected[16] = {0x4b, 0x6f, 0x72, 0x76, 0};
    // Only the bytes before the first zero survive, and the twelve after it read as zero.
    EXPECT_EQ(memcmp(key, expected, 16), 0);
    // A host that enciphers with the bytes after the zero cleared is understood.
    PostXml post;
    // A credential stored while this key is set equals one enciphered with the cleared-tail key. A
    // host that clears those bytes itself produces cipher text this reader understands.
    EXPECT_EQ(stored("x"), encipher("x", expected));

    // The three texts are too short, hold non-hex characters, and are too long; each is rejected.
    for (const char* bad : {"4b6f7276", "zz6f72760011223344556677889900aa", "4b6f72760011223344556677889900aa00"}) {
        setenv("KORV_PUBLISH_CREDENTIAL_KEY", bad, 1);
        EXPECT_FALSE(PublishCredentialKey(key)) << bad;
        // A rejected setting still fills the output, with the built-in key, so callers get a
        // usable key even when the call returns false.
        EXPECT_EQ(memcmp(key, builtin, 16), 0) << bad;
    }
    // Removing the variable again keeps later tests on the built-in key.
    unsetenv("KORV_PUBLISH_CREDENTIAL_KEY");
}

// --- post.xml -------------------------------------------------------------

struct Read {
    // Members a case leaves out of its braces are value-initialised: false for the flags, null
    // (absent) for the texts.
    bool ok;
    int32_t target;
    bool offline;
    const char* title;  // null: absent
    const char* description;
    const char* category;
    const char* tags;
    const char* myal;
    const char* myap;
};

// Maps null to a marker so that absent and present texts compare with EXPECT_EQ without
// dereferencing null.
std::string Str(const char* p) { return p ? std::string(p) : std::string("<absent>"); }

TEST(PostXml, ReadsTargetsFlagsTextsAndCredentials) {
    // The credentials are stored in enciphered form, as a host writes them, and each must decipher
    // back to "ann" and "secret".
    const std::string al = stored("ann"), ap = stored("secret");
    const std::string creds = "<myal>" + al + "</myal><myap>" + ap + "</myap>";
    struct Case {
        std::string xml;
        Read want;
    } cases[] = {
        {"<publish publishto=\"lumethweb\">" + creds + "</publish>",
         {true, PUBLISH_TO_WEB, false, nullptr, nullptr, nullptr, nullptr, "ann", "secret"}},
        {"<publish publishto=\"VIMEO\"/>", {true, PUBLISH_TO_VIMEO, false}},
        {"<publish publishto=\"youtube\"/>", {true, PUBLISH_TO_YOUTUBE, false}},
        {"<publish publishto=\"Facebook\"/>", {true, PUBLISH_TO_FACEBOOK, false}},
        {"<publish publishto=\"lumethqmk\" offline=\"TRUE\"/>", {true, PUBLISH_TO_QMK, true}},
        {"<publish publishto=\"somewhere\" offline=\"yes\"/>", {true, PUBLISH_TO_WEB, false}},
        // Without publishto, or with the attribute in another case, nothing is read.
        {"<publish offline=\"true\"/>", {false, PUBLISH_TO_NONE, true}},
        {"<publish PublishTo=\"vimeo\"/>", {false, PUBLISH_TO_NONE, false}},
        // Element names in any case; texts from CDATA sections only, the last wins.
        {"<PUBLISH publishto=\"vimeo\"><Title><![CDATA[a]]> <![CDATA[b <&>]]></Title>"
         "<description>plain</description><category><![CDATA[Drama]]></category>"
         "<tags>x<![CDATA[t1,t2]]>y</tags></PUBLISH>",
         {true, PUBLISH_TO_VIMEO, false, "b <&>", nullptr, "Drama", "t1,t2"}},
        // Several publish elements: later values overwrite earlier ones.
        {"<publish publishto=\"vimeo\" offline=\"true\"><title><![CDATA[one]]></title>"
         "<category><![CDATA[c1]]></category></publish>",
         {true, PUBLISH_TO_VIMEO, true, "one", nullptr, "c1"}},
        // A credential with a leading line break decodes to nothing; one that
        // does not decipher stays absent; a CDATA credential is not read.
        {"<publish publishto=\"lumethweb\"><myal>\n" + al + "</myal><myap>" + base64_encode("0123456789ab") +
             "</myap></publish>",
         {true, PUBLISH_TO_WEB, false}},
        {"<publish publishto=\"lumethweb\"><myal><![CDATA[" + al + "]]></myal>" + creds + "<myal></myal></publish>",
         {true, PUBLISH_TO_WEB, false, nullptr, nullptr, nullptr, nullptr, nullptr, "secret"}},
    };
    // One post.xml in a scratch folder is overwritten for every case; a new job reads it each
    // time, so no case inherits state.
    std::string dir = temp_dir("post");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        write_file(dir + "/post.xml", c.xml);
        PublishJob job((dir + "/a.job").c_str(), false);
        // The return value is checked together with every field, because a failed read must still
        // leave target, flags and texts as expected.
        EXPECT_EQ(job.ReadPostXml((dir + "/post.xml").c_str()), c.want.ok);
        EXPECT_EQ(job.Target(), c.want.target);
        EXPECT_EQ(job.Offline(), c.want.offline);
        const BGTPublishJobDescr& d = job.Descr();
        EXPECT_EQ(Str(d.title), Str(c.want.title));
        EXPECT_EQ(Str(d.description), Str(c.want.description));
        EXPECT_EQ(Str(d.category), Str(c.want.category));
        EXPECT_EQ(Str(d.tags), Str(c.want.tags));
        EXPECT_EQ(Str(d.myal), Str(c.want.myal));
        EXPECT_EQ(Str(d.myap), Str(c.want.myap));
    }
    // Two publish elements in one document are no XML; one after another in a
    // wrapper are not top-level.  A file that does not parse gives false.
    write_file(dir + "/post.xml", "<publish publishto=\"vimeo\">");
    PublishJob job((dir + "/a.job").c_str(), false);
    // An element that is never closed does not parse, so the read gives false.
    EXPECT_FALSE(job.ReadPostXml((dir + "/post.xml").c_str()));
    // A file that does not exist also gives false.
    EXPECT_FALSE(job.ReadPostXml((dir + "/missing.xml").c_str()));
    // A later read replaces what the first gave.
    write_file(dir + "/post.xml", "<publish publishto=\"vimeo\"><title><![CDATA[one]]></title></publish>");
    // Two successful reads on the same job: the second must replace target and title, not merge
    // with the first.
    ASSERT_TRUE(job.ReadPostXml((dir + "/post.xml").c_str()));
    write_file(dir + "/post.xml", "<publish publishto=\"youtube\"><title><![CDATA[two]]></title></publish>");
    ASSERT_TRUE(job.ReadPostXml((dir + "/post.xml").c_str()));
    EXPECT_EQ(job.Target(), PUBLISH_TO_YOUTUBE);
    EXPECT_EQ(Str(job.Descr().title), "two");
    fs::remove_all(dir);
}

// --- The job element --------------------------------------------------------

class JobFiles : public ::testing::Test {
protected:
    // Each test gets its own folder and an empty log, so logged() sees only lines this test
    // produced.
    void SetUp() override {
        dir_ = temp_dir("jobs");
        clear_log();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(JobFiles, CacheFolderAndPostXmlPath) {
    const std::string cache = dir_ + "/cache";
    // The cache folder must hold a post.xml, or loading the job fails, as the test of missing
    // files below shows.
    write_file(cache + "/post.xml", PostXml().Text());
    struct Case {
        std::string given, folder, post;
    } cases[] = {
        {cache, cache, cache + "/post.xml"},
        {cache + "/", cache, cache + "/post.xml"},
        {cache + "\\", cache, cache + "/post.xml"},
        {cache + "//", cache + "/", cache + "//post.xml"},  // only the last separator goes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // An 80-character construct_uuid is written, and only its first 63 characters are kept
        // after loading.
        write_file(dir_ + "/Jobs/p1.job", publish_job_xml(c.given, std::string(80, 'u')));
        // Passing "NEW" as the second argument is what gives new_publication the value 1 checked
        // below.
        BGTJob* base = CreateJobFromFile((dir_ + "/Jobs/p1.job").c_str(), "NEW");
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(base->GetType(), BGT_JOB_TYPE_PUBLISH);
        // The static_cast relies on the type check just above.
        PublishJob* job = static_cast<PublishJob*>(base);
        ASSERT_TRUE(job->LoadJobFile()) << log_text();
        // Exactly one trailing '/' or '\' is removed from the folder. The post.xml path is then
        // the folder plus "/post.xml", so "cache//" keeps one '/' and yields "cache//post.xml".
        EXPECT_EQ(Str(job->Descr().cache_folder), c.folder);
        EXPECT_STREQ(job->Descr().post_xml_path, c.post.c_str());
        EXPECT_EQ(std::string(job->Descr().construct_uuid), std::string(63, 'u'));
        EXPECT_EQ(job->Descr().new_publication, 1);
        EXPECT_EQ(Str(job->Descr().myal), "ann@example.com");
        // The credentials from post.xml are deciphered, and their non-ASCII UTF-8 bytes pass
        // through unchanged.
        EXPECT_EQ(Str(job->Descr().myap), "p\xc3\xa4ss word");
        EXPECT_EQ(job->Status()->GetState(), BGT_JOB_WAITING);
        // Jobs made by CreateJobFromFile are released through BGTDeleteJob.
        BGTDeleteJob(base);
    }
    EXPECT_TRUE(logged("Publisher Job:"));
    EXPECT_TRUE(logged("    type: KORVANE Vellora "));
    EXPECT_TRUE(logged("    title: Dailies"));
    EXPECT_TRUE(logged("    project: Feature"));
    EXPECT_TRUE(logged("    cache directory: " + cache));
    // The credentials never reach the log.
    for (const auto& l : log_lines()) {
        EXPECT_EQ(l.find("ann@"), std::string::npos) << l;
        EXPECT_EQ(l.find("ss word"), std::string::npos) << l;
    }
}

// A path as an attribute value of a job file: its line breaks as character
// references, so that they survive the attribute value normalisation.
std::string AttrText(const std::string& text) {
    std::string out;
    // Example: "a\nb" becomes "a&#10;b", which the XML parser turns back into a line break instead
    // of a space.
    for (char c : text) out += c == '\n' ? std::string("&#10;") : c == '\r' ? std::string("&#13;") : std::string(1, c);
    return out;
}

// Texts of the job file and post.xml reach the log with their control
// bytes blanked: none of them can split a line or forge one.
TEST_F(JobFiles, JobTextsCannotForgeLogLines) {
    // A real folder whose name holds a line break, so the logged cache directory carries a control
    // byte.
    const std::string cache = dir_ + "/ca\nFake: folder";
    PostXml post;
    post.title = "Dailies\nFake: title";
    // The CDATA keeps the tab, but XML end-of-line handling turns "\r\n" into "\n" before parsing.
    // Two bytes are left to blank, which is why the expected category line shows two spaces.
    post.children = "  <category><![CDATA[Shorts\r\n\tFake: category]]></category>\n";
    write_file(cache + "/post.xml", post.Text());
    write_file(dir_ + "/Jobs/p3.job", "<?xml version=\"1.0\"?>\n<lumeth project=\"Feature&#10;Fake: project\">\n"
                                      "  <job action=\"publish\" construct_uuid=\"c-3\" pub_cache_path=\"" +
                                          AttrText(cache) + "\"/>\n</lumeth>\n");
    BGTJob* job = CreateJobFromFile((dir_ + "/Jobs/p3.job").c_str(), nullptr);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->LoadJobFile()) << log_text();
    BGTDeleteJob(job);
    // A cache folder without post.xml is named in the error line.
    const std::string missing = dir_ + "/gone\r\nFake: missing";
    // The missing path goes through AttrText, so its "\r\n" survives as two characters and shows
    // as two spaces in the error line.
    write_file(dir_ + "/Jobs/p4.job", publish_job_xml(AttrText(missing)));
    job = CreateJobFromFile((dir_ + "/Jobs/p4.job").c_str(), nullptr);
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(job->LoadJobFile());
    BGTDeleteJob(job);
    std::string blanked_cache = cache;
    // Only the '\n' in the cache path needs blanking; it holds no other control byte.
    std::replace(blanked_cache.begin(), blanked_cache.end(), '\n', ' ');
    for (const std::string& line : {std::string("    title: Dailies Fake: title"),
                                    std::string("    category: Shorts  Fake: category"),
                                    std::string("    project: Feature Fake: project"),
                                    "    cache directory: " + blanked_cache,
                                    "Error: Job file is referring to non-existent xml file. Missing Publisher Cache "
                                    "directory? Directory: " + dir_ + "/gone  Fake: missing"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
    for (const auto& l : log_lines()) {
        // A line that began with "Fake: " would show a forged log line. No line may start that way
        // or keep a carriage return or tab.
        EXPECT_NE(l.rfind("Fake: ", 0), 0u) << l;
        EXPECT_EQ(l.find('\r'), std::string::npos) << l;
        EXPECT_EQ(l.find('\t'), std::string::npos) << l;
    }
}

TEST_F(JobFiles, MissingOrBrokenPostXmlIsNotLoaded) {
    const std::string cache = dir_ + "/cache";
    const std::string job_path = dir_ + "/Jobs/p2.job";
    struct Case {
        const char* what;
        std::string job_xml;
        const char* post;  // null: no post.xml
        int32_t error;
        std::string line;
    } cases[] = {
        {"no cache folder attribute",
         "<lumeth><job action=\"publish\"/></lumeth>", nullptr, 0,
         "Error: Job file is referring to non-existent xml file. Missing Publisher Cache directory? Directory: "},
        {"no post.xml", publish_job_xml(cache), nullptr, 0,
         "Error: Job file is referring to non-existent xml file. Missing Publisher Cache directory? Directory: " +
             cache},
        {"no publishto", publish_job_xml(cache), "<publish offline=\"true\"/>", BGT_ERR_PUBLISH_XML,
         "XML parse error in Publish file. The file is corrupt or contains unsupported characters. File: " + cache +
             "/post.xml"},
        {"not XML", publish_job_xml(cache), "<publish publishto=", BGT_ERR_PUBLISH_XML,
         "XML parse error in Publish file. The file is corrupt or contains unsupported characters. File: " + cache +
             "/post.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        // The cache is cleared before each case, so a post.xml written for one case cannot satisfy
        // the next.
        fs::remove_all(cache);
        if (c.post) write_file(cache + "/post.xml", c.post);
        write_file(job_path, c.job_xml);
        BGTJob* job = CreateJobFromFile(job_path.c_str(), nullptr);
        ASSERT_NE(job, nullptr);
        EXPECT_FALSE(job->LoadJobFile());
        EXPECT_EQ(job->Status()->GetError(), c.error);
        if (c.error) {
            EXPECT_EQ(job->Status()->GetMessage(),
                      "XML parse error in Publish file. The file is corrupt or contains unsupported characters.");
        }
        EXPECT_TRUE(logged(c.line)) << log_text();
        // The "not loaded" line is expected only in the cases without a post.xml, the ones whose
        // error code stays 0.
        if (!c.error) {
            EXPECT_TRUE(logged("Publisher Job not loaded."));
        }
        BGTDeleteJob(job);
    }
}

// --- The publish manager without workers --------------------------------

TEST_F(JobFiles, ManagerListsFinishedJobsWithoutWorkersRefusesDuplicatesAndRemoves) {
    const std::string cache = dir_ + "/cache";
    write_file(cache + "/post.xml", PostXml().Text());
    const std::string job_path = dir_ + "/Jobs/done.job";
    write_file(job_path, publish_job_xml(cache, "uuid-7"));
    // The three finished states each have their own log line, given in the same order in the array
    // below.
    const char* states[] = {"completed", "aborted", "error"};
    const char* lines[] = {"Publisher Job already completed, job id <done>",
                           "Publisher Job was aborted previously, job id <done>",
                           "Publisher Job failed previously, job id <done>"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(states[i]);
        clear_log();
        // The job file is written again on every pass, because RemoveJob at the end of the pass
        // deletes it together with its .stat file.
        write_file(dir_ + "/Jobs/done.job", publish_job_xml(cache, "uuid-7"));
        // A .stat file beside the job, with the same base name, records a finished state. The
        // manager lists the job with its report but starts no upload.
        write_file(dir_ + "/Jobs/done.stat", std::string("<?xml version=\"1.0\"?>\n<job status=\"") + states[i] +
                                                 "\" time=\"2026-01-02 03:04:05.00\"/>\n");
        BGTJobManager manager(nullptr);
        ASSERT_NE(manager.PublishManager(), nullptr);
        bool accepted = false, keep = false;
        char id[260];
        EXPECT_EQ(manager.AddJob(job_path.c_str(), &accepted, nullptr, id, sizeof id, &keep), BGT_JOB_TYPE_PUBLISH);
        EXPECT_TRUE(accepted);
        // The job id is the job file's base name without its extension.
        EXPECT_STREQ(id, "done");
        EXPECT_TRUE(logged("Adding Publisher Job to the queue, id <done>"));
        EXPECT_TRUE(logged(lines[i])) << log_text();
        EXPECT_FALSE(logged("Started uploading (Publisher), job id <done>"));
        BGTJobReport r = report(manager, "done");
        EXPECT_EQ(r.job_type, static_cast<uint32_t>(BGT_JOB_TYPE_PUBLISH));
        EXPECT_EQ(r.name, "Dailies");
        EXPECT_EQ(r.construct_uuid, "uuid-7");
        EXPECT_EQ(r.destination, cache);
        // A finished job is listed but not counted as pending.
        EXPECT_EQ(manager.CountPendingJobs(), 0);

        // The same id again: refused, the file keeps its name, the list is unchanged.
        EXPECT_EQ(manager.AddJob(job_path.c_str(), &accepted, nullptr, id, sizeof id, &keep), BGT_JOB_TYPE_PUBLISH);
        EXPECT_FALSE(accepted);
        // A refused duplicate sets keep, so the caller leaves the file where it is; the record
        // count stays at one.
        EXPECT_TRUE(keep);
        EXPECT_TRUE(logged("Job was already loaded, id <done>"));
        EXPECT_EQ(manager.CountThreadRecords(), 1);

        manager.RemoveJob("done");
        EXPECT_EQ(manager.CountThreadRecords(), 0);
        EXPECT_FALSE(fs::exists(job_path));
        EXPECT_FALSE(fs::exists(dir_ + "/Jobs/done.stat"));
        // Removing the job deletes its job and status files but leaves the publication's cache
        // folder in place.
        EXPECT_TRUE(fs::exists(cache + "/post.xml"));  // the publication's files stay
    }
}

TEST_F(JobFiles, WithoutTheFactoriesPublishJobsAreRefusedAndKept) {
    const std::string cache = dir_ + "/cache";
    write_file(cache + "/post.xml", PostXml().Text());
    const std::string job_path = dir_ + "/Jobs/p3.job";
    write_file(job_path, publish_job_xml(cache));
    // With both factories cleared, a publish job can still be recognised by type but cannot be
    // made or run.
    BGTSetPublishJobFactory(nullptr);
    BGTSetPublishManagerFactory(nullptr);
    {
        // The manager lives in its own block, so it is destroyed before the factories are
        // installed again.
        BGTJobManager manager(nullptr);
        // accepted starts true so the test proves AddJob clears it.
        bool accepted = true, keep = false;
        EXPECT_EQ(manager.AddJob(job_path.c_str(), &accepted, nullptr, nullptr, 0, &keep), BGT_JOB_TYPE_PUBLISH);
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(keep);
    }
    // Reinstalls the factories for the tests that run after this one in the same process.
    BGTInstallPublishJobs();
}

}  // namespace
