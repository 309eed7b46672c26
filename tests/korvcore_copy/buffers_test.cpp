// fReadBuffer and fWriteBuffer: byte order, reading past the end, skipping
// and positioning, and the writer's temporary file.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "korvcore/korvcore.h"
#include "standin/file_buffers.h"
#include "test_util.h"

using namespace copytest;

namespace {

// Byte order of the readers: none set = little-endian.
enum class Order { Unset, Big, Little };

void apply(fReadBuffer& r, Order o) {
    if (o != Order::Unset) r.set_endian(o == Order::Little);
}
void apply(fWriteBuffer& w, Order o) {
    if (o != Order::Unset) w.set_endian(o == Order::Little);
}

struct EndianCase {
    Order order;
    int short_value;         // read_short of 80 01
    unsigned int word_value; // read_word of 80 01
    int int_value;           // read_int of FE DC BA 98
};

class Endianness : public ::testing::TestWithParam<EndianCase> {};

TEST_P(Endianness, ReadAndWriteInTheChosenOrder) {
    const EndianCase c = GetParam();
    ScratchDir dir;
    const unsigned char bytes[] = {0x80, 0x01, 0x80, 0x01, 0xFE, 0xDC, 0xBA, 0x98};
    write_file(dir / "in.bin", bytes, sizeof bytes);

    korvcore::ReadFile r;
    ASSERT_TRUE(r.open((dir / "in.bin").c_str()));
    apply(r, c.order);
    EXPECT_EQ(r.read_short(), c.short_value);
    EXPECT_EQ(r.read_word(), c.word_value);
    EXPECT_EQ(r.read_int(), c.int_value);
    EXPECT_FALSE(r.eof());

    // The writer puts the same values back as the same bytes.
    korvcore::WriteFile w;
    ASSERT_TRUE(w.open((dir / "out.bin").c_str(), 0, true));
    apply(w, c.order);
    w.put_short(c.short_value);
    w.put_short(int(c.word_value));
    w.put_int(c.int_value);
    ASSERT_EQ(w.close(), 0);
    EXPECT_EQ(read_text(dir / "out.bin"), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

INSTANTIATE_TEST_SUITE_P(Orders, Endianness,
                         ::testing::Values(EndianCase{Order::Unset, 0x0180, 0x0180, int(0x98BADCFEu)},
                                           EndianCase{Order::Little, 0x0180, 0x0180, int(0x98BADCFEu)},
                                           EndianCase{Order::Big, -32767, 0x8001u, int(0xFEDCBA98u)}));

TEST(ReadBuffer, ReopenStartsLittleEndianAgain) {
    ScratchDir dir;
    const unsigned char bytes[] = {0x01, 0x02};
    write_file(dir / "a", bytes, 2);
    korvcore::ReadFile r;
    ASSERT_TRUE(r.open((dir / "a").c_str()));
    r.set_endian(false);
    EXPECT_EQ(r.read_word(), 0x0102u);
    ASSERT_TRUE(r.open((dir / "a").c_str()));
    EXPECT_EQ(r.read_word(), 0x0201u);
}

TEST(ReadBuffer, ReadingPastTheEndYieldsZeroAndSetsEof) {
    ScratchDir dir;
    write_file(dir / "short", "\x07\x08\x09", 3);
    korvcore::ReadFile r((dir / "short").c_str());
    ASSERT_TRUE(r.is_open());
    EXPECT_EQ(r.size(), 3);
    unsigned char two[2];
    EXPECT_EQ(r.read_file(two, 2, 1), 2u);
    EXPECT_EQ(r.read_byte(), 9);
    EXPECT_FALSE(r.eof());
    EXPECT_EQ(r.read_byte(), 0);
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.read_int(), 0);

    // A read_file that cannot be completed gives 0.
    ASSERT_TRUE(r.set_position(1));
    EXPECT_FALSE(r.eof());
    unsigned char three[3];
    EXPECT_EQ(r.read_file(three, 1, 3), 0u);
    EXPECT_TRUE(r.eof());

    // An empty file and a missing one.
    write_file(dir / "empty", "");
    korvcore::ReadFile e;
    ASSERT_TRUE(e.open((dir / "empty").c_str()));
    EXPECT_EQ(e.read_short(), 0);
    EXPECT_TRUE(e.eof());
    EXPECT_FALSE(e.open((dir / "missing").c_str()));
    EXPECT_FALSE(e.open(dir.path().c_str()));
}

// A file larger than the read buffer, read by bytes, small and large pieces,
// with skips and jumps back and forth.
TEST(ReadBuffer, SkipAndSetPositionOverALargeFile) {
    ScratchDir dir;
    const size_t size = 300000;
    auto bytes = pattern_bytes(size, 11);
    write_file(dir / "big", bytes.data(), size);
    korvcore::ReadFile r;
    ASSERT_TRUE(r.open((dir / "big").c_str()));
    EXPECT_EQ(r.size(), int64_t(size));

    EXPECT_EQ(r.read_byte(), bytes[0]);
    ASSERT_TRUE(r.skip_file(10, 3));
    EXPECT_EQ(r.position(), 31);
    EXPECT_EQ(r.read_byte(), bytes[31]);

    // A large read straight past the buffer.
    std::vector<unsigned char> big(200000);
    ASSERT_EQ(r.read_file(big.data(), 1, big.size()), big.size());
    EXPECT_EQ(memcmp(big.data(), &bytes[32], big.size()), 0);
    EXPECT_EQ(r.position(), 200032);
    EXPECT_EQ(r.read_byte(), bytes[200032]);

    // Back to an earlier position, then forward beyond the buffer.
    ASSERT_TRUE(r.set_position(5));
    EXPECT_EQ(r.read_byte(), bytes[5]);
    ASSERT_TRUE(r.set_position(250000));
    unsigned char piece[7];
    ASSERT_EQ(r.read_file(piece, 7, 1), 7u);
    EXPECT_EQ(memcmp(piece, &bytes[250000], 7), 0);
    ASSERT_TRUE(r.skip_file(-7, 1));
    EXPECT_EQ(r.read_byte(), bytes[250000]);

    // Positions beyond the file are refused; a skip beyond it stops at the end.
    EXPECT_FALSE(r.set_position(int64_t(size) + 1));
    EXPECT_FALSE(r.set_position(-1));
    EXPECT_EQ(r.position(), 250001);
    ASSERT_TRUE(r.set_position(int64_t(size)));
    EXPECT_EQ(r.read_byte(), 0);
    EXPECT_TRUE(r.eof());
    ASSERT_TRUE(r.set_position(int64_t(size) - 2));
    EXPECT_FALSE(r.skip_file(1, 3));
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.position(), int64_t(size));
}

// ---------------------------------------------------------------------------
// fWriteBuffer
// ---------------------------------------------------------------------------

TEST(WriteBuffer, CloseRenamesIntoPlace) {
    ScratchDir dir;
    const std::string target = dir / "image.tga";
    write_file(target, "older image");
    korvcore::WriteFile w;
    ASSERT_TRUE(w.open(target.c_str(), 0, true));
    EXPECT_TRUE(w.is_open());
    auto bytes = pattern_bytes(600000, 5);  // past the write buffer, in small and large pieces
    EXPECT_EQ(w.write(bytes.data(), 1, 100), 100u);
    EXPECT_EQ(w.write(bytes.data() + 100, 100, 4000), 4000u);
    EXPECT_EQ(w.write(bytes.data() + 400100, 199900, 1), 1u);

    // Until close the target keeps its old contents; the new one is a
    // temporary beside it.
    EXPECT_EQ(read_text(target), "older image");
    EXPECT_EQ(tree(dir.path()).size(), 2u);

    ASSERT_EQ(w.close(), 0);
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(read_text(target), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"image.tga"});
    EXPECT_NE(w.close(), 0) << "a second close has nothing to close";
}

TEST(WriteBuffer, AbortAndDestructorLeaveNothing) {
    ScratchDir dir;
    {
        korvcore::WriteFile w;
        ASSERT_TRUE(w.open((dir / "aborted").c_str(), 0, true));
        w.put_int(42);
        w.abort(true);
        EXPECT_FALSE(w.is_open());
        EXPECT_NE(w.close(), 0);
    }
    {
        korvcore::WriteFile w;
        ASSERT_TRUE(w.open((dir / "dropped").c_str(), 0, true));
        w.write("abc", 1, 3);
    }  // destroyed while open
    write_file(dir / "kept", "old");
    {
        korvcore::WriteFile w;
        ASSERT_TRUE(w.open((dir / "kept").c_str(), 0, true));
        w.write("new", 1, 3);
        w.abort(true);
    }
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"kept"});
    EXPECT_EQ(read_text(dir / "kept"), "old");
}

TEST(WriteBuffer, OpenRefusals) {
    ScratchDir dir;
    write_file(dir / "exists", "x");
    korvcore::WriteFile w;
    EXPECT_FALSE(w.open((dir / "exists").c_str(), 0, false)) << "not replaced unless asked";
    EXPECT_FALSE(w.open(dir.path().c_str(), 0, true)) << "a folder";
    EXPECT_FALSE(w.open((dir / "no/such/folder/f").c_str(), 0, true));
    EXPECT_FALSE(w.open("", 0, true));
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"exists"});
    EXPECT_EQ(read_text(dir / "exists"), "x");
}

// A write that fails (file size limit) makes close report failure and
// leaves neither the target nor a temporary.
TEST(WriteBuffer, FailedWriteLeavesNothing) {
    ScratchDir dir;
    const std::string target = dir / "big.sgi";
    int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &rl);
        korvcore::WriteFile w;
        if (!w.open(target.c_str(), 0, true)) return 1;
        auto bytes = pattern_bytes(500000, 1);
        w.write(bytes.data(), 1, bytes.size());
        if (!w.failed()) return 2;
        return w.close() != 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{});
}

}  // namespace
