// The Broadcast Wave builders on their own: timing arithmetic, the header in
// its RIFF and RF64 forms (the latter checked by real readers on a sparse file
// instead of 4 GiB of samples).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bwf_chunks.h"
#include "fake_host.h"
#include "wave_reader.h"

namespace {

// The rounded rates 29.97 and 23.976 must give the same exact fractions as 30000/1001. For the
// 1001 rates at 48000 and 96000 the timestamp rate becomes rate × 1001/1000 (48048, 96096). At
// 44100, 29.97 keeps 44100.
TEST(BwfTiming, RateFractionsAndTimestampRates) {
    struct Case {
        double r;
        int64_t num, den;
        uint32_t rate;
        uint64_t k;
    } cases[] = {
        {25.0, 25, 1, 48000, 48000},         {29.97, 30000, 1001, 48000, 48048},
        {30000.0 / 1001, 30000, 1001, 48000, 48048}, {23.976, 24000, 1001, 48000, 48048},
        {24.0, 24, 1, 44100, 44100},         {59.94, 60000, 1001, 96000, 96096},
        {29.97, 30000, 1001, 44100, 44100},  {50.0, 50, 1, 48000, 48000},
    };
    for (const Case& c : cases) {
        bwf::RateFraction f = bwf::rate_fraction(c.r);
        EXPECT_EQ(f.numerator, c.num) << c.r;
        EXPECT_EQ(f.denominator, c.den) << c.r;
        EXPECT_EQ(bwf::timestamp_rate(c.rate, f.m), c.k) << c.r << " at " << c.rate;
    }
}

// Expected values are hours, minutes and seconds times the timestamp rate, plus the frames'
// samples. At 25 fps and 48000, 12 frames are 12 × 1920 = 23040. At 192000, frame 24 is 24 × 7680
// = 184320. A semicolon separator, an empty or null text, or a sign gives 0.
TEST(BwfTiming, TimeReferenceFromTimecode) {
    struct Case {
        const char* timecode;
        uint64_t k;
        double r;
        uint64_t expected;
    } cases[] = {
        {"01:00:00:12", 48000, 25.0, 48000ull * 3600 + 23040},
        {"01:00:00:12", 48048, 29.97, 48048ull * 3600 + 19219},
        {"00:00:00:00", 48000, 25.0, 0},
        {"23:59:59:24", 192000, 25.0, 192000ull * 86399 + 184320},
        {"10:00:00;00", 48000, 25.0, 0},  // drop-frame separator: no timecode
        {"", 48000, 25.0, 0},
        {nullptr, 48000, 25.0, 0},
        {"-01:00:00:00", 48000, 25.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bwf::time_reference(c.timecode, c.k, c.r), c.expected) << (c.timecode ? c.timecode : "null");
    // Beyond 32 bits the high half is used.
    EXPECT_GT(bwf::time_reference("23:59:59:00", 96096, 29.97), 0xFFFFFFFFull);
}

// 0.5 is accepted and 0.49 is not, so the lower bound is inclusive at 0.5. Zero, negatives, NaN,
// infinity and a huge rate are all refused.
TEST(BwfTiming, FrameRatesThatCanBeUsed) {
    EXPECT_TRUE(bwf::valid_frame_rate(25.0));
    EXPECT_TRUE(bwf::valid_frame_rate(0.5));
    EXPECT_FALSE(bwf::valid_frame_rate(0.49));
    EXPECT_FALSE(bwf::valid_frame_rate(0.0));
    EXPECT_FALSE(bwf::valid_frame_rate(-25.0));
    EXPECT_FALSE(bwf::valid_frame_rate(NAN));
    EXPECT_FALSE(bwf::valid_frame_rate(INFINITY));
    EXPECT_FALSE(bwf::valid_frame_rate(1e9));
}

// A three-byte UTF-8 character after 30 bytes would end at byte 33, past the 31-byte limit, so it
// is dropped whole. After 28 bytes it ends at exactly 31 and stays.
TEST(BwfTiming, CutTextKeepsCharactersWhole) {
    EXPECT_EQ(bwf::cut_text(nullptr, 31), "");
    EXPECT_EQ(bwf::cut_text("short", 31), "short");
    EXPECT_EQ(bwf::cut_text(std::string(40, 'x').c_str(), 31), std::string(31, 'x'));
    EXPECT_EQ(bwf::cut_text((std::string(30, 'x') + "\xE2\x82\xAC").c_str(), 31), std::string(30, 'x'));
    EXPECT_EQ(bwf::cut_text((std::string(28, 'x') + "\xE2\x82\xAC").c_str(), 31), std::string(28, 'x') + "\xE2\x82\xAC");
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

struct Bodies {
    // Bodies holds shared chunk bodies for a two-channel, 48000 Hz, 24-bit file with two named
    // tracks, so each header test builds the same chunks.
    std::vector<uint8_t> format = bwf::format_body(0, 2, 48000, 24, 3);
    std::vector<uint8_t> bext;
    std::string ixml;
    Bodies() {
        bwf::Metadata meta;
        meta.rate = 48000;
        meta.bits = 24;
        meta.channels = 2;
        meta.local_time.tm_year = 126;
        meta.local_time.tm_mon = 11;
        meta.local_time.tm_mday = 13;
        meta.track_names = {"L", "R"};
        meta.fraction = bwf::rate_fraction(25.0);
        bext = bwf::bext_body(meta);
        ixml = bwf::ixml_body(meta);
    }
};

TEST(BwfHeader, RiffSizesWhileWritingAndWhenDone) {
    Bodies b;
    std::vector<uint8_t> writing = bwf::file_header(0, 0, 6, b.format, b.bext, b.ixml);
    const size_t length = writing.size();
    // The sum is 12 for the RIFF/WAVE start, then 36 of JUNK (room for a 28-byte ds64 body), then
    // fmt, bext and iXML each with an 8-byte chunk header, then the 8-byte data chunk header.
    EXPECT_EQ(length, 12 + 36 + 8 + 16 + 8 + 858 + 8 + b.ixml.size() + 8);
    EXPECT_EQ(std::string(writing.begin(), writing.begin() + 4), "RIFF");
    // Total length 0 means the file is still being written. The RIFF size reads 0xFFFFFFFF and the
    // data size, the last four header bytes, reads 0.
    EXPECT_EQ(le32(&writing[4]), 0xFFFFFFFFu) << "size unknown while writing";
    EXPECT_EQ(le32(&writing[length - 4]), 0u);

    // Given a finished length, the RIFF size is the length minus the 8 bytes of the RIFF id and
    // size. The JUNK chunk still holds the place ds64 would take.
    std::vector<uint8_t> done = bwf::file_header(length + 600, 600, 6, b.format, b.bext, b.ixml);
    EXPECT_EQ(done.size(), length);
    EXPECT_EQ(le32(&done[4]), length + 600 - 8);
    EXPECT_EQ(std::string(done.begin() + 12, done.begin() + 16), "JUNK");
    EXPECT_EQ(le32(&done[length - 4]), 600u);

    // The largest RIFF file, and one byte more.
    std::vector<uint8_t> largest = bwf::file_header(0xFFFFFFFFull, 0xFFFFFFFFull - length, 6, b.format, b.bext, b.ixml);
    EXPECT_EQ(std::string(largest.begin(), largest.begin() + 4), "RIFF");
    // A total of 0xFFFFFFFF is the largest that fits, with a size of 0xFFFFFFFF − 8. One byte
    // more, 2^32, switches the form to RF64.
    EXPECT_EQ(le32(&largest[4]), 0xFFFFFFF7u);
    std::vector<uint8_t> beyond = bwf::file_header(0x100000000ull, 0x100000000ull - length, 6, b.format, b.bext, b.ixml);
    EXPECT_EQ(std::string(beyond.begin(), beyond.begin() + 4), "RF64");
}

TEST(BwfHeader, Rf64KeepsTheLayoutAndCarriesSizesInDs64) {
    Bodies b;
    const uint32_t block_align = 6;
    std::vector<uint8_t> riff = bwf::file_header(0, 0, block_align, b.format, b.bext, b.ixml);
    const size_t header = riff.size();
    // 900,000,000 samples × 6 bytes = 5,400,000,000 bytes, beyond what a 32-bit size holds.
    const uint64_t samples = 900000000;  // 5.4e9 bytes of 24-bit stereo
    const uint64_t data = samples * block_align;
    const uint64_t length = header + data;
    std::vector<uint8_t> h = bwf::file_header(length, data, block_align, b.format, b.bext, b.ixml);
    ASSERT_EQ(h.size(), header) << "the header keeps its length";
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RF64");
    EXPECT_EQ(le32(&h[4]), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEds64");
    // RIFF size, data size, sample count, and a table length of 0.
    EXPECT_EQ(le32(&h[16]), 28u);
    EXPECT_EQ(le64(&h[20]), length - 8);
    EXPECT_EQ(le64(&h[28]), data);
    EXPECT_EQ(le64(&h[36]), samples);
    EXPECT_EQ(le32(&h[44]), 0u);
    EXPECT_EQ(std::string(h.begin() + 48, h.begin() + 52), "fmt ");
    // Every byte from fmt up to, but not including, the data size field matches the RIFF form.
    // Only the 32-bit sizes and the first chunk change.
    EXPECT_TRUE(std::equal(h.begin() + 48, h.end() - 4, riff.begin() + 48)) << "chunks after ds64 do not move";
    EXPECT_EQ(std::string(h.end() - 8, h.end() - 4), "data");
    EXPECT_EQ(le32(&h[header - 4]), 0xFFFFFFFFu);

    // Readers on a sparse file of that length: the header, then a hole.
    TempFolder folder;
    const std::string path = folder.Path("large.wav");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, h.data(), h.size()), ssize_t(h.size()));
    // ftruncate extends the file to its full length without writing samples, so the rest of the
    // file is a hole that reads as zeros.
    ASSERT_EQ(ftruncate(fd, off_t(length)), 0);
    close(fd);

    std::vector<uint8_t> head(h.begin(), h.end());
    // The parser sees only the header bytes. The 32-bit data size is 0xFFFFFFFF, so the size of
    // 5,400,000,000 it reports has to come from ds64.
    WaveFile w = parse_wave(head, true);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.Find("data")->size, data);

    CommandResult probe = run_command("ffprobe -v error -show_streams -show_format -of json " + quoted(path));
    ASSERT_EQ(probe.status, 0) << probe.output;
    auto j = nlohmann::json::parse(probe.output);
    EXPECT_EQ(j["format"]["format_name"], "wav");
    EXPECT_EQ(j["streams"][0]["codec_name"], "pcm_s24le");
    // ffprobe must find the whole sample count, which shows it took the sizes from ds64.
    EXPECT_EQ(j["streams"][0]["duration_ts"], samples);

    CommandResult info = run_command("mediainfo --Output=JSON " + quoted(path));
    ASSERT_EQ(info.status, 0) << info.output;
    auto mi = nlohmann::json::parse(info.output);
    EXPECT_EQ(mi["media"]["track"][0]["Format"], "Wave");
    EXPECT_EQ(mi["media"]["track"][0]["Format_Profile"], "RF64") << mi.dump();
    EXPECT_EQ(mi["media"]["track"][1]["StreamSize"], std::to_string(data));

    // libsndfile (through sox) reads the header and the first sample.
    CommandResult sndfile = run_command("sox -V3 -t sndfile " + quoted(path) + " -n trim 0 1");
    ASSERT_EQ(sndfile.status, 0) << sndfile.output;
    // With -V3, sox prints the stream length as "= N samples". The check looks for the full
    // 900,000,000.
    EXPECT_NE(sndfile.output.find("= " + std::to_string(samples) + " samples"), std::string::npos) << sndfile.output;
}

TEST(BwfHeader, DescriptionDropsTrackLinesThatDoNotFit) {
    bwf::Metadata meta;
    meta.channels = 64;
    meta.local_time.tm_year = 126;
    meta.local_time.tm_mon = 0;
    meta.local_time.tm_mday = 2;
    // Empty names leave each track line as just "sTRKn=" and a newline. The description then holds
    // as many lines as the 256-byte field allows.
    meta.track_names.assign(64, "");
    std::vector<uint8_t> bext = bwf::bext_body(meta);
    std::string description(reinterpret_cast<const char*>(bext.data()), 256);
    description = description.substr(0, description.find('\0'));
    // The five fixed lines take 57 bytes, which leaves 199 bytes for track lines.
    const std::string fixed = "sUBITS=$01022600\nsSCENE=\nsTAKE=\nsTAPE=\nsSPEED=025.000-ND\n";
    ASSERT_EQ(description.substr(0, fixed.size()), fixed);
    // Lines of "sTRKn=\n": 7 bytes up to 9, 8 bytes from 10: the last that fits.
    std::string tracks;
    int i = 1;
    for (;; ++i) {
        std::string line = "sTRK" + std::to_string(i) + "=\n";
        if (fixed.size() + tracks.size() + line.size() > 256) break;
        tracks += line;
    }
    EXPECT_EQ(description, fixed + tracks);
    EXPECT_LT(i, 64);
}

}  // namespace
