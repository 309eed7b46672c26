// Request utilities, request preparation and reply parsing, without a server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "azure_api.h"
#include "content_digest.h"
#include "log_capture.h"
#include "request_util.h"


namespace {

// Turns a null name into "<absent>" so a list can be compared as a vector of strings, since a
// std::string cannot be built from a null pointer.
std::vector<std::string> names(const VParameterList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.count; ++i) out.push_back(l.pairs[i].name ? l.pairs[i].name : "<absent>");
    return out;
}

// Adding two nulls stores nothing and allocates nothing, while two empty texts do add a pair, kept
// as null pointers. The first pair allocates room for 16, and the seventeenth pair makes room for
// 32.
TEST(ParameterList, AddStoresEmptyTextsAsAbsentAndGrowsBySixteen) {
    VParameterList l;
    l.Add(nullptr, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.capacity, 0);
    l.Add("", "");
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.pairs[0].name, nullptr);
    EXPECT_EQ(l.pairs[0].value, nullptr);
    l.Add("only-name", nullptr);
    l.Add(nullptr, "only-value");
    EXPECT_STREQ(l.pairs[1].name, "only-name");
    EXPECT_EQ(l.pairs[1].value, nullptr);
    EXPECT_EQ(l.pairs[2].name, nullptr);
    EXPECT_STREQ(l.pairs[2].value, "only-value");
    // Adds 13 more pairs to the 3 already held, so the list holds exactly 16 and the next Add must
    // grow it.
    for (int i = 3; i < 16; ++i) l.Add("n", "v");
    EXPECT_EQ(l.capacity, 16);
    l.Add("seventeenth", "v");
    EXPECT_EQ(l.count, 17);
    EXPECT_EQ(l.capacity, 32);
}

// Resize cuts the list to its leading pairs and sets the capacity to the new count. Resizing to 0
// releases the storage, so pairs becomes null.
TEST(ParameterList, ResizeKeepsLeadingPairs) {
    VParameterList l;
    l.Add("a", "1");
    l.Add("b", "2");
    l.Add("c", "3");
    l.Resize(1);
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(l.capacity, 1);
    EXPECT_STREQ(l.pairs[0].name, "a");
    l.Resize(0);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.pairs, nullptr);
}

// The range runs from first up to but not including end. In the second case only indices 1 to 3
// are sorted, so "z" and "y" stay where they are.
TEST(ParameterList, SortRangeOrdersAsStrcmpAndLeavesOutsideAlone) {
    struct Case {
        std::vector<std::string> in;
        int first, end;
        std::vector<std::string> out;
    } cases[] = {
        {{"b", "a", "B", "ab"}, 0, 4, {"B", "a", "ab", "b"}},
        {{"z", "c", "b", "a", "y"}, 1, 4, {"z", "a", "b", "c", "y"}},
        {{"x-ms-version", "Content-Length", "x-ms-date", "Accept"}, 0, 4,
         {"Accept", "Content-Length", "x-ms-date", "x-ms-version"}},
        {{"\xe9", "z"}, 0, 2, {"z", "\xe9"}},  // bytes compare unsigned
        {{"one"}, 0, 1, {"one"}},
    };
    for (const auto& c : cases) {
        VParameterList l;
        for (const auto& n : c.in) l.Add(n.c_str(), "v");
        // strcmp order puts uppercase before lowercase ("B" before "a") and a prefix before its
        // longer text ("a" before "ab"). The same order applies to header names, as the third case
        // shows.
        VParameterList::SortRange(l.pairs, c.first, c.end);
        EXPECT_EQ(names(l), c.out);
    }
}

// Output is padded with '=' to a multiple of 4, and empty input gives empty output. 32 bytes make
// 11 groups of up to 3 bytes, so 11 * 4 = 44 characters.
TEST(Coding, Base64AndUrlTables) {
    struct B64 {
        std::string plain, coded;
    } enc[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& c : enc) EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_encode(std::string(32, 'x')).size(), 44u);

    struct Dec {
        std::string coded, plain;
    } dec[] = {{"YWJj", "abc"}, {"YWI", "ab"}, {"Y", ""}, {"YW Jj", "a"}, {"YQ==junk", "a"}, {"YW-J", "a"}};
    // Decoding stops at the first character outside the alphabet, and it works without padding.
    // "YWI" gives 18 bits, which is two whole bytes. "Y" gives 6 bits, which is no whole byte. "YW
    // Jj" and "YW-J" decode only "YW", which is one byte, and "YQ==junk" stops at the padding.
    for (const auto& c : dec) EXPECT_EQ(base64_decode(c.coded), c.plain) << c.coded;

    struct Url {
        const char* in;
        std::string out;
    } udec[] = {{"a+b%2Fc", "a b/c"}, {"100%", "100?"}, {"x%00y", "x"}, {"%4g", "?4g"}, {"%%41", "?A"}, {"%e9", "\xe9"}};
    for (const auto& c : udec) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    struct UrlE {
        const char* in;
        std::string out;
    } uenc[] = {{"a b~c/d", "a%20b~c%2Fd"}, {"\xe9", "%E9"}, {"A-Z_a.z~09", "A-Z_a.z~09"}, {"+%", "%2B%25"}};
    for (const auto& c : uenc) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

// The fixed seed makes each run use the same 2000 inputs of 0 to 299 bytes. base64 is checked
// against EVP_EncodeBlock in both directions, and URL escaping against libcurl.
TEST(Coding, AgreesWithOpenSslAndLibcurlOnRandomInput) {
    std::mt19937 rng(20261213);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    for (int round = 0; round < 2000; ++round) {
        size_t n = rng() % 300;
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        // The buffer holds 4 characters per started group of 3 bytes, plus one byte for the
        // terminating NUL that EVP_EncodeBlock writes. For n = 4 that is 4 * 2 + 1 = 9.
        std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
        int len = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        std::string expected(reinterpret_cast<char*>(ref.data()), static_cast<size_t>(len));
        ASSERT_EQ(base64_encode(bytes), expected);
        ASSERT_EQ(base64_decode(expected), bytes);

        std::string text;
        // url_encode takes a C string, so a zero byte would cut the text short. Bytes are
        // therefore drawn from 1 to 255.
        for (size_t i = 0; i < n; ++i) text += static_cast<char>(1 + rng() % 255);  // no zero byte
        char* esc = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
        ASSERT_EQ(url_encode(text.c_str()), esc);
        // libcurl leaves '+' alone; this decoder turns it into a blank.
        int out_len = 0;
        // A length of 0 makes libcurl measure esc up to its NUL. The decoded results can only
        // agree because the escaped text holds no '+': both encoders write it as %2B.
        char* unesc = curl_easy_unescape(curl, esc, 0, &out_len);
        ASSERT_EQ(url_decode(esc), std::string(unesc, static_cast<size_t>(out_len)));
        curl_free(unesc);
        curl_free(esc);
    }
    curl_easy_cleanup(curl);
}

// Backslashes become slashes, and separators at either end are dropped, so "///" normalizes to the
// empty path. Block ids for different indexes keep the same length.
TEST(BlobPaths, NormalizeAndBlockIds) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {{"\\a\\b\\", "a/b"}, {"///", ""}, {"a/b", "a/b"}, {"", ""}, {"/x\\y/", "x/y"}};
    for (const auto& c : cases) EXPECT_EQ(NormalizeBlobPath(c.in), c.out) << c.in;
    EXPECT_EQ(MakeBlockId(0), "MDAwMDAwMDAwMDAwMDAwMA==");
    EXPECT_EQ(MakeBlockId(5), "MDAwMDAwMDAwMDAwMDAwNQ==");
    // Only a flag byte of exactly 1 makes IsAbortRequested return 1; a value of 2 counts as no
    // abort. The four trailing arguments are zero here.
    unsigned char flag = 0;
    EXPECT_EQ(IsAbortRequested(&flag, 0, 0, 0, 0), 0);
    flag = 1;
    EXPECT_EQ(IsAbortRequested(&flag, 0, 0, 0, 0), 1);
    flag = 2;
    EXPECT_EQ(IsAbortRequested(&flag, 0, 0, 0, 0), 0);
}

// A URL without a query is NotSAS, and a scheme other than http or https is NoProtocol. Plain http
// is InsecureProtocol. The resource is URL-decoded ("a%20b/c" becomes "a b/c") while the query is
// kept as written. A URL with no path yields an empty resource.
TEST(SasUrl, ParseTable) {
    // The parts a URL splits into; looked at only where it parses.
    struct Parts {
        const char* endpoint = "";
        const char* resource = "";
        const char* query = "";
    };
    struct Case {
        const char* url;
        const char* code;  // "" for success
        Parts parts{};
    } cases[] = {
        {"https://acct.example/cont?a=1&b=c%2Bd", "", {"https://acct.example", "cont", "a=1&b=c%2Bd"}},
        {"https://acct.example/cont", "NotSAS"},
        {"https://acct.example", "NotSAS"},
        {"ftp://acct.example/cont?x", "NoProtocol"},
        {"https://acct.example?x", "", {"https://acct.example", "", "x"}},
        {"https://acct.example/a%20b/c?sig=1", "", {"https://acct.example", "a b/c", "sig=1"}},
        {"http://acct.example/cont?x", "InsecureProtocol"},
    };
    for (const auto& c : cases) {
        std::string e, r, q;
        az_error err = ParseSasUrl(c.url, e, r, q);
        EXPECT_EQ(err.code, c.code) << c.url;
        // failed must be true exactly when a code is expected, which ties the flag to the code's
        // presence.
        EXPECT_EQ(err.failed, *c.code != 0) << c.url;
        if (!err.failed) {
            EXPECT_EQ(e, c.parts.endpoint);
            EXPECT_EQ(r, c.parts.resource);
            EXPECT_EQ(q, c.parts.query);
        }
    }
    // The emulator setting lets plain http through.
    setenv("KORV_ALLOW_PLAIN_HTTP", "1", 1);
    std::string e, r, q;
    // The variable is removed again afterwards, so later tests once more require https.
    EXPECT_FALSE(ParseSasUrl("http://127.0.0.1:1/devstoreaccount1/c?x", e, r, q).failed);
    unsetenv("KORV_ALLOW_PLAIN_HTTP");
}

// Set counts a null, empty or "0" code as success, and a null explanation becomes "". FromResponse
// on a request that never got a reply names the expected status in its message.
TEST(Errors, SetFromResponseAndPrint) {
    struct Case {
        const char* code;
        bool failed;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"404", true}, {"NotSAS", true}};
    for (const auto& c : cases) {
        az_error e;
        e.Set(c.code, "m", nullptr);
        EXPECT_EQ(e.failed, c.failed);
        EXPECT_EQ(e.explanation, "");
    }
    RequestObj none;
    az_error nothing = az_error::FromResponse(none, 202);
    EXPECT_EQ(nothing.code, "NoResponseCode");
    EXPECT_EQ(nothing.message, "Expected response code <202> but got nothing!");

    // Print drops the control byte and the CR LF from the code and the message without putting a
    // blank in their place. An empty explanation adds no third line.
    ClearTestLog();
    az_error e;
    e.Set("Bl\x01obNotFound", "line\r\nbreak", "");
    e.Print();
    std::vector<std::string> log = TestLogLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Error: BlobNotFound");
    EXPECT_EQ(log[1], "Msg: linebreak");
}

// Feeds the body through OnRequestBody in the shape of a libcurl write callback: items of size 1,
// body.size() of them. The cast is needed because the callback takes a non-const pointer.
void fill_body(RequestObj& r, const std::string& body) {
    OnRequestBody(const_cast<char*>(body.data()), 1, body.size(), &r.body);
}

// An XML Error body gives its Code and Message, with AuthenticationErrorDetail as the explanation.
// XML that is not an Error, or does not parse, gives an empty error. JSON, HTML and other known
// types give "Error" with the caller's message and an explanation naming the type. The "none" type
// and an empty body give nothing.
TEST(Replies, StorageErrorKinds) {
    struct Case {
        const char* content_type;
        std::string body;
        const char* code;
        const char* message;
        const char* explanation;
    } cases[] = {
        {"application/xml", "<?xml version=\"1.0\"?><Error><Code>BlobNotFound</Code><Message>gone</Message></Error>",
         "BlobNotFound", "gone", ""},
        {"application/xml", "<Error><Code>AuthenticationFailed</Code><Message>m</Message>"
                            "<AuthenticationErrorDetail>sig</AuthenticationErrorDetail></Error>",
         "AuthenticationFailed", "m", "sig"},
        {"application/xml", "<EnumerationResults/>", "", "", ""},
        {"application/xml", "not xml at all", "", "", ""},
        {"application/json; charset=utf-8", "{}", "Error", "Failed to delete file", "Expected XML response, but received JSON"},
        {"text/html", "<html/>", "Error", "Failed to delete file", "Expected XML response, but received HTML"},
        {"text/plain", "x", "Error", "Failed to delete file", "Received unexpected response of type <text/plain>"},
        {"none", "x", "", "", ""},
        {"text/html", "", "", "", ""},
    };
    for (const auto& c : cases) {
        RequestObj r;
        fill_body(r, c.body);
        az_error e = ParseStorageErrorResponse(r, c.content_type, "Failed to delete file");
        EXPECT_EQ(e.code, c.code) << c.body;
        EXPECT_EQ(e.message, c.message) << c.body;
        EXPECT_EQ(e.explanation, c.explanation) << c.body;
    }
}

// Element names are matched without regard to case ("blob", "name"). A Blob without an Etag leaves
// etag null, and NextMarker is copied into marker for the next page.
TEST(Replies, BlobListPage) {
    RequestObj r;
    fill_body(r, "<?xml version=\"1.0\"?><EnumerationResults><Blobs>"
                 "<Blob><Name>a/one.jpg</Name><Properties><Content-Length>12</Content-Length><Etag>e1</Etag>"
                 "<Content-Type>image/jpeg</Content-Type><BlobType>BlockBlob</BlobType></Properties></Blob>"
                 "<blob><name>two</name><Metadata><x>1</x></Metadata></blob>"
                 "</Blobs><NextMarker>m2</NextMarker></EnumerationResults>");
    AzBlobList list;
    std::string marker;
    EXPECT_FALSE(ParseBlobList(r, list, marker).failed);
    EXPECT_EQ(marker, "m2");
    ASSERT_EQ(list.entries.count(), 2u);
    EXPECT_STREQ(list.entries[0].name, "a/one.jpg");
    EXPECT_EQ(list.entries[0].content_length, 12);
    EXPECT_STREQ(list.entries[0].etag, "e1");
    EXPECT_STREQ(list.entries[0].blob_type, "BlockBlob");
    EXPECT_STREQ(list.entries[1].name, "two");
    EXPECT_EQ(list.entries[1].etag, nullptr);

    RequestObj empty;
    // A request with no body fails with EmptyList.
    EXPECT_EQ(ParseBlobList(empty, list, marker).code, "EmptyList");
    // A reply that is not well-formed is no page (a cut one would look
    // like an empty listing): it fails and adds nothing.
    RequestObj bad;
    fill_body(bad, "<<<");
    EXPECT_EQ(ParseBlobList(bad, list, marker).code, "InvalidList");
    EXPECT_EQ(list.entries.count(), 2u);
}

// SetUploadFile refuses any verb other than PUT and sets result code 2. An empty verb leaves two
// blanks in the message.
TEST(Requests, UploadOnlyWithPut) {
    RequestObj r;
    r.verb = "POST";
    EXPECT_FALSE(r.SetUploadFile(stdin, 10));
    EXPECT_EQ(r.result.code, 2);
    EXPECT_EQ(r.result.text, "Failed to initialize upload (HTTP): can't upload by using POST method/verb!");
    RequestObj e;
    EXPECT_FALSE(e.SetUploadFile(stdin, 10));
    EXPECT_EQ(e.result.text, "Failed to initialize upload (HTTP): can't upload by using  method/verb!");
}

// Instance gives the same object on each call. A SAS text that does not parse leaves no way to
// authenticate, so PrepareRequest fails before setting the verb or a header list. DestroyInstance
// lets later tests start from a new instance.
TEST(Requests, PrepareWithoutSasTouchesNothing) {
    AzurePublishAPI* api = AzurePublishAPI::Instance();
    EXPECT_EQ(api, AzurePublishAPI::Instance());
    api->SetSas("not a url");
    RequestObj r;
    VParameterList h, p;
    az_error e = api->PrepareRequest(r, AZ_GET, h, p, "cont", "", nullptr);
    EXPECT_EQ(e.code, "NoAuthMethod");
    EXPECT_EQ(r.verb, "");
    EXPECT_EQ(r.header_list, nullptr);
    AzurePublishAPI::DestroyInstance();
}

}  // namespace

namespace {

// One character of a text for the log: its bytes and how the log shows it.
struct Piece {
    // bytes is what goes into LogText, and shown is what must come out for it.
    std::string bytes, shown;
};

// Whether `text` is valid UTF-8 that no viewer breaks into lines: no
// control character (C0, DEL, C1 with NEL), no line or paragraph separator.
bool OneLineUtf8(const std::string& text) {
    // The lead byte decides the sequence length: 0xC2 to 0xDF gives 2, 0xE0 to 0xEF gives 3, and
    // 0xF0 to 0xF4 gives 4. Continuation bytes, 0xC0, 0xC1 and 0xF5 and above give 0, which counts
    // as invalid. A sequence cut off by the end of the text is invalid too.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three
        // and 0x07 for four. Each continuation byte then adds 6 bits.
        uint32_t cp = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values above 0x10FFFF and surrogates.
        // Two-byte overlong forms are already excluded because the lead byte must be at least
        // 0xC2.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
            cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF)
            return false;
        i += n;
    }
    return true;
}

}  // namespace

// An outside text reaches the log on one line in every viewer, as valid
// UTF-8, shown in the order it is written: control characters (NEL and the
// other C1 ones too), the line and paragraph separators, the bidirectional
// marks, embeddings, overrides and isolates and the byte order mark become
// blanks, a byte that is not part of valid UTF-8 is shown as \xNN, and every
// other character stays as it is.
TEST(LogText, OneLineOfValidUtf8) {
    const std::vector<Piece> kept = {{"a", "a"}, {"\\", "\\"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xc2\xa0", "\xc2\xa0"},
                                     {"\xe2\x80\xa7", "\xe2\x80\xa7"}, {"\xe2\x80\x8d", "\xe2\x80\x8d"},
                                     {"\xe2\x81\xa5", "\xe2\x81\xa5"}, {"\xe2\x81\xaa", "\xe2\x81\xaa"},
                                     {"\xef\xbb\xbe", "\xef\xbb\xbe"},
                                     {"\xef\xbf\xbe", "\xef\xbf\xbe"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                     {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, {"\xed\x9f\xbf", "\xed\x9f\xbf"}};
    const std::vector<Piece> blanked = {{"\n", " "},          {"\r", " "},         {"\t", " "},
                                        {"\x7f", " "},        {"\x01", " "},       {"\xc2\x85", " "},
                                        {"\xc2\x80", " "},    {"\xc2\x9f", " "},   {"\xe2\x80\xa8", " "},
                                        {"\xe2\x80\xa9", " "}, {"\x1b", " "},
                                        // bidirectional marks, embeddings, overrides, isolates; the byte order mark
                                        {"\xd8\x9c", " "},    {"\xe2\x80\x8e", " "}, {"\xe2\x80\x8f", " "},
                                        {"\xe2\x80\xaa", " "}, {"\xe2\x80\xab", " "}, {"\xe2\x80\xac", " "},
                                        {"\xe2\x80\xad", " "}, {"\xe2\x80\xae", " "}, {"\xe2\x81\xa6", " "},
                                        {"\xe2\x81\xa7", " "}, {"\xe2\x81\xa8", " "}, {"\xe2\x81\xa9", " "},
                                        {"\xef\xbb\xbf", " "}};
    // Each is followed by an ASCII character, so it never joins what follows.
    const std::vector<Piece> invalid = {
        {"\x80", "\\x80"},         {"\xbf", "\\xBF"},
        {"\xc0\xaf", "\\xC0\\xAF"}, {"\xc1\xbf", "\\xC1\\xBF"},
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"}, {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
        {"\xfe", "\\xFE"},         {"\xff", "\\xFF"},
        {"\xc3", "\\xC3"},         {"\xe2\x82", "\\xE2\\x82"},
        {"\xf0\x9f\x98", "\\xF0\\x9F\\x98"}};
    for (const auto* family : {&kept, &blanked, &invalid})
        for (const Piece& p : *family) {
            // Each piece is checked twice, for the exact output and for the result being one line
            // of valid UTF-8.
            EXPECT_EQ(LogText(p.bytes + "x"), p.shown + "x") << ::testing::PrintToString(p.bytes);
            EXPECT_TRUE(OneLineUtf8(LogText(p.bytes + "x"))) << ::testing::PrintToString(p.bytes);
        }
    // Seeded texts of all three kinds; and texts of random bytes, which
    // always come out as one line of valid UTF-8.
    std::mt19937 rng(4305);
    // Each of 500 rounds joins 1 to 8 pieces with '-'. Because the separator is ASCII, the
    // expected output is simply the pieces' shown forms joined the same way.
    for (int i = 0; i < 500; ++i) {
        std::string text, shown;
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) {
            // kept is chosen when the first draw is divisible by 3. Otherwise a second draw
            // chooses between blanked and invalid, so each family comes up about a third of the
            // time.
            const std::vector<Piece>& family = rng() % 3 == 0 ? kept : rng() % 2 ? blanked : invalid;
            const Piece& p = family[rng() % family.size()];
            text += p.bytes + "-";
            shown += p.shown + "-";
        }
        EXPECT_EQ(LogText(text), shown) << ::testing::PrintToString(text);
        std::string noise;
        // Random bytes of 0 to 39, never zero, have no predicted output, so only the one-line,
        // valid UTF-8 property is checked.
        for (int k = static_cast<int>(rng() % 40); k > 0; --k) noise += static_cast<char>(1 + rng() % 255);
        EXPECT_TRUE(OneLineUtf8(LogText(noise))) << ::testing::PrintToString(noise);
    }
}

// The digest of a file's content is the same whether its pieces are taken
// from blocks of 1 or of 4 MiB as they are sent, in chunks of any size, or
// from a read of the whole file; a file that is shorter, longer or holds
// other bytes gives another.  sync.xml takes a digest back only as exactly
// 16 hexadecimal digits.
TEST(ContentDigest, BlocksAsSentAndTheWholeFileAgree) {
    const unsigned seed = 5310;
    // The seed is printed with any failure so the run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("korv-digest-" + std::to_string(getpid()))).string();
    // The sizes sit on both sides of a piece boundary, plus an empty file, one byte, a tail after
    // several pieces and an exact multiple of pieces.
    for (int64_t size : {int64_t{0}, int64_t{1}, kDigestPiece - 1, kDigestPiece, kDigestPiece + 1,
                         4 * kDigestPiece + 777, 9 * kDigestPiece}) {
        SCOPED_TRACE(size);
        std::string data(static_cast<size_t>(size), '\0');
        for (char& c : data) c = static_cast<char>(rng());
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(size));
        std::vector<uint64_t> whole;
        ASSERT_TRUE(DigestFilePieces(path.c_str(), size, &whole));
        ASSERT_EQ(whole.size(), DigestPieceCount(size));
        for (int64_t block : {kDigestPiece, 4 * kDigestPiece}) {
            std::vector<uint64_t> sent;
            PieceDigester d;
            // Each block starts the digester at its offset. It then feeds chunks of 1 to 300000
            // bytes, which may end inside a piece and run across piece boundaries. Bytes must
            // equal the block's length afterwards.
            for (int64_t at = 0; at < size; at += block) {
                d.Start(at);
                const int64_t end = std::min(size, at + block);
                for (int64_t p = at; p < end;) {
                    const int64_t n = std::min<int64_t>(end - p, 1 + static_cast<int64_t>(rng() % 300000));
                    PieceDigester::Seen(&d, data.data() + p, static_cast<size_t>(n));
                    p += n;
                }
                ASSERT_EQ(d.Bytes(), end - at);
                // Both block sizes are whole multiples of kDigestPiece, so the pieces from
                // consecutive blocks must line up with the pieces read from the whole file.
                for (uint64_t v : d.Pieces()) sent.push_back(v);
            }
            EXPECT_EQ(sent, whole) << block;
        }
        uint64_t digest = 0;
        ASSERT_TRUE(DigestFile(path.c_str(), size, &digest));
        EXPECT_EQ(digest, ContentDigest(whole));
        // Passing a size one byte too large or one too small makes the read fail. Flipping bit
        // 0x20 of one random byte must change the digest.
        EXPECT_FALSE(DigestFilePieces(path.c_str(), size + 1, &whole)) << "a shorter file";
        if (size > 0) {
            EXPECT_FALSE(DigestFilePieces(path.c_str(), size - 1, &whole)) << "a longer file";
            data[static_cast<size_t>(rng() % static_cast<uint64_t>(size))] ^= 0x20;
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(size));
            uint64_t other = 0;
            ASSERT_TRUE(DigestFile(path.c_str(), size, &other));
            EXPECT_NE(other, digest);
        }
    }
    std::filesystem::remove(path);
    // Once the file is removed, reading fails even for size 0.
    std::vector<uint64_t> none;
    EXPECT_FALSE(DigestFilePieces(path.c_str(), 0, &none)) << "no file";

    uint64_t v = 0;
    // DigestText writes 16 hex digits with leading zeros, and ParseDigestText reads them back to
    // the same value.
    EXPECT_TRUE(ParseDigestText(DigestText(0x0123456789abcdefull), &v));
    EXPECT_EQ(v, 0x0123456789abcdefull);
    EXPECT_EQ(DigestText(5), "0000000000000005");
    // Parsing rejects texts of the wrong length (15 or 17 digits), non-hex digits, a leading
    // blank, a sign and a 0x prefix.
    for (const char* bad : {"", "5", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", " 123456789abcdef",
                            "-123456789abcdef", "0x23456789abcdef"})
        EXPECT_FALSE(ParseDigestText(bad, &v)) << bad;
}
