// MD5, SHA-1 and XXH64 against md5sum, sha1sum and xxhsum, fed through
// file_copy's block callback so that the block path is what is checked.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "korvcore/korvcore.h"
#include "test_util.h"

using namespace copytest;

namespace {

// 8 MiB, the size of the block the callback receives.
constexpr size_t kBlock = size_t(8) << 20;  // file_copy's read block

// This feeds MD5, SHA-1 and XXH64 (seed 0) from one stream of callback blocks, and counts the
// bytes.
struct AllDigests {
    kr_md5_ctx md5;
    SHA1Context sha1;
    kr_XXH64_state_t* xxh;
    int64_t bytes = 0;

    AllDigests() : xxh(kr_XXH64_createState()) {
        kr_md5_init(&md5);
        kr_SHA1Reset(&sha1);
        kr_XXH64_reset(xxh, 0);
    }
    ~AllDigests() { kr_XXH64_freeState(xxh); }

    static void feed(void* user, const void* data, size_t size) {
        auto* self = static_cast<AllDigests*>(user);
        kr_md5_append(&self->md5, data, size);
        kr_SHA1Input(&self->sha1, data, size);
        kr_XXH64_update(self->xxh, data, size);
        self->bytes += int64_t(size);
    }

    std::string md5_hex() {
        unsigned char out[16];
        kr_md5_finish(&md5, out);
        char hex[33];
        // Each snprintf writes two hex digits and a NUL. The last one, at offset 30, ends the
        // string at hex[32].
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", out[i]);
        EXPECT_EQ(memcmp(out, md5.digest, 16), 0) << "ctx->digest holds the digest bytes in order";
        return hex;
    }
    std::string sha1_hex() {
        // This must succeed before Message_Digest holds the five words. Printing them in order
        // with %08x gives sha1sum's hex.
        EXPECT_TRUE(kr_SHA1Result(&sha1));
        char hex[41];
        snprintf(hex, sizeof hex, "%08x%08x%08x%08x%08x", sha1.Message_Digest[0], sha1.Message_Digest[1],
                 sha1.Message_Digest[2], sha1.Message_Digest[3], sha1.Message_Digest[4]);
        return hex;
    }
    std::string xxh_hex() {
        char hex[17];
        // The digest is padded to 16 hex digits, the 64-bit form printed by `xxhsum -H1`.
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kr_XXH64_digest(xxh)));
        return hex;
    }
};

// Hashes `path` with the three tools at once and with the three digests in
// one read pass, and compares.
void expect_digests_match_tools(const std::string& path, int64_t size) {
    // The three tools run on their own threads while file_copy reads the file. The lambdas hold
    // `path` by reference, and it lives until each get().
    auto md5 = std::async(std::launch::async, [&] { return first_word(run("md5sum " + quote(path))); });
    auto sha1 = std::async(std::launch::async, [&] { return first_word(run("sha1sum " + quote(path))); });
    auto xxh = std::async(std::launch::async, [&] { return first_word(run("xxhsum -H1 " + quote(path))); });

    AllDigests d;
    int64_t bytes_out = -1;
    // With no destinations, file_copy only reads and hands each block to the callback.
    ASSERT_EQ(file_copy(path.c_str(), nullptr, nullptr, false, &bytes_out, nullptr, nullptr, AllDigests::feed, &d,
                        false),
              0);
    EXPECT_EQ(bytes_out, size);
    EXPECT_EQ(d.bytes, size);
    EXPECT_EQ(d.md5_hex(), md5.get());
    EXPECT_EQ(d.sha1_hex(), sha1.get());
    EXPECT_EQ(d.xxh_hex(), xxh.get());
}

class DigestSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(DigestSizes, AgreeWithSystemTools) {
    ScratchDir dir;
    std::string path = dir / "data.bin";
    auto bytes = pattern_bytes(GetParam(), GetParam() + 7);
    write_file(path, bytes.data(), bytes.size());
    expect_digests_match_tools(path, int64_t(bytes.size()));
}

// 55 bytes is the longest input whose MD5/SHA-1 padding fits one 64-byte block (55 + 1 + 8 = 64).
// 64 is one whole hash block. The rest sit around file_copy's read block.
INSTANTIATE_TEST_SUITE_P(Sizes, DigestSizes,
                         ::testing::Values(size_t(0), size_t(1), size_t(55), size_t(64), kBlock - 1, kBlock,
                                           kBlock + 1, 3 * kBlock + 4097));

// A sparse file over 4 GiB: offsets and counts above 32 bits.
TEST(Digests, SparseFileOver4GiB) {
    ScratchDir dir;
    std::string path = dir / "sparse.bin";
    // 2^32 + 3 MiB + 5 = 4298113029 bytes.
    const int64_t size = (int64_t(1) << 32) + 3 * 1048576 + 5;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate makes a sparse file that reads as zeros apart from the markers.
    ASSERT_EQ(ftruncate(fd, size), 0);
    // The 7-byte marker at 2^32 - 2 crosses the 32-bit boundary. The one at size - 9 ends 2 bytes
    // before the end of the file.
    const int64_t offsets[] = {0, 12345, (int64_t(1) << 32) - 2, int64_t(1) << 32, size - 9};
    for (int64_t off : offsets) {
        const char mark[] = "marker!";
        ASSERT_EQ(pwrite(fd, mark, 7, off), 7);
    }
    ASSERT_EQ(close(fd), 0);
    expect_digests_match_tools(path, size);
}

// The contexts are plain values: they may be copied, zero-filled and reset
// any number of times without harm.
TEST(Digests, ContextsArePlainValues) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // Known digests of `text`.
    const char* md5_text = "9e107d9d372bb6826bd81d3542a419d6";
    const uint32_t sha1_text[5] = {0x2fd4e1c6, 0x7a2d28fc, 0xed849ee1, 0xbb76e739, 0x1b93eb12};

    kr_md5_ctx a;
    kr_md5_init(&a);
    kr_md5_append(&a, text.data(), 10);
    // Copied after 10 bytes, `b` then takes a different tail from `a`.
    kr_md5_ctx b = a;  // a copy continues on its own
    kr_md5_append(&a, text.data() + 10, text.size() - 10);
    kr_md5_append(&b, "x", 1);
    unsigned char out[16];
    kr_md5_finish(&a, out);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", out[i]);
    EXPECT_STREQ(hex, md5_text);
    // The one-argument finish leaves the digest in b.digest, which is compared below.
    kr_md5_finish(&b);
    EXPECT_NE(memcmp(a.digest, b.digest, 16), 0);

    // Finishing again gives the same digest; reset many times, no leak.
    unsigned char again[16];
    kr_md5_finish(&a, again);
    EXPECT_EQ(memcmp(out, again, 16), 0);
    for (int i = 0; i < 1000; ++i) kr_md5_init(&b);

    // A zero-filled context starts a new digest.
    kr_md5_ctx z;
    // A context zero-filled and fed the same text gives a's digest.
    memset(&z, 0, sizeof z);
    kr_md5_append(&z, text.data(), text.size());
    kr_md5_finish(&z);
    EXPECT_EQ(memcmp(z.digest, a.digest, 16), 0);

    SHA1Context s;
    // Garbage is written first, so the reset must set every field itself.
    memset(&s, 0xAB, sizeof s);  // garbage before the reset
    for (int i = 0; i < 1000; ++i) kr_SHA1Reset(&s);
    kr_SHA1Input(&s, text.data(), 3);
    // A copy taken after 3 bytes and fed the same tail must reach the known digest, just like the
    // original.
    SHA1Context t = s;
    kr_SHA1Input(&s, text.data() + 3, text.size() - 3);
    kr_SHA1Input(&t, text.data() + 3, text.size() - 3);
    ASSERT_TRUE(kr_SHA1Result(&s));
    ASSERT_TRUE(kr_SHA1Result(&t));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.Message_Digest[i], sha1_text[i]);
        EXPECT_EQ(t.Message_Digest[i], sha1_text[i]);
    }
    ASSERT_TRUE(kr_SHA1Result(&s));  // a second result keeps the words
    EXPECT_EQ(s.Message_Digest[0], sha1_text[0]);
}

TEST(Digests, Xxh64CopyAndCompare) {
    kr_XXH64_state_t* a = kr_XXH64_createState();
    kr_XXH64_state_t* b = kr_XXH64_createState();
    ASSERT_TRUE(a && b);
    kr_XXH64_reset(a);
    EXPECT_EQ(kr_XXH64_digest(a), 0xef46db3751d8e999ull);  // XXH64 of nothing, seed 0
    kr_XXH64_update(a, "abc", 3);
    // The destination comes first, so `b` takes a's state after "abc".
    kr_XXH64_copyState(b, a);
    EXPECT_EQ(kr_XXH64_compareState(a, b), 0);
    EXPECT_EQ(kr_XXH64_digest(b), 0x44bc2cf5ad770999ull);  // XXH64("abc")
    kr_XXH64_update(b, "d", 1);
    EXPECT_NE(kr_XXH64_compareState(a, b), 0);
    // This is fed the same bytes split differently. A compareState of 0 means the state does not
    // depend on how the input was cut.
    kr_XXH64_reset(b, 0);
    kr_XXH64_update(b, "ab", 2);
    kr_XXH64_update(b, "c", 1);
    EXPECT_EQ(kr_XXH64_compareState(a, b), 0);
    kr_XXH64_freeState(a);
    kr_XXH64_freeState(b);
}

}  // namespace
