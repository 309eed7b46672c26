// The Broadcast Wave writer plug-in, loaded as the host loads it, writing
// files that real readers (sox, ffprobe, mediainfo, xmllint) check.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_host.h"
#include "kpx_record.h"
#include "wave_reader.h"

namespace {

// True when `text` has the shape of `pattern`, where '9' stands for a digit.
bool has_shape(const std::string& text, const std::string& pattern) {
    // A length mismatch fails at once, so each pattern position lines up with exactly one text
    // position; for example "a1" against "99" fails on the 'a'.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127. A '9' in the
        // pattern accepts any digit, and every other pattern byte must match the text exactly.
        if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    }
    return true;
}

// Reads a fixed-width text field from a bext body; the caller must keep at + width within the
// vector's size.
std::string text_field(const std::vector<uint8_t>& f, size_t at, size_t width) {
    std::string s(reinterpret_cast<const char*>(&f[at]), width);
    // The field ends at its first NUL byte. When there is no NUL, find returns npos and all width
    // bytes are kept.
    return s.substr(0, s.find('\0'));
}

// Writes `frames` frames from frame 0 into `path` and finishes the file with
// an empty name.
void write_frames(BwfNode& n, const std::string& path, int frames, double r, const char* timecode = nullptr,
                  const char* tape = nullptr) {
    // ASSERT_TRUE inside a void helper returns only from this helper, so the calling test goes on
    // after a failed frame and must check the file itself.
    for (int f = 0; f < frames; ++f) ASSERT_TRUE(n.Frame(f, path.c_str(), r, timecode, tape)) << "frame " << f;
    // The finishing call uses the next frame index after the last written frame and an empty name,
    // which closes the file that is being written.
    ASSERT_TRUE(n.Frame(frames, "", r));
}

// Returns the iXML chunk's body, including any pad space the writer added to reach an even size,
// or an empty string when the file has no iXML chunk.
std::string ixml_of(const std::vector<uint8_t>& bytes, const WaveFile& w) {
    const WaveChunk* c = w.Find("iXML");
    return c ? std::string(reinterpret_cast<const char*>(&bytes[c->body]), c->size) : std::string();
}

// A finished file: its bytes and its chunks.
struct Written {
    std::vector<uint8_t> bytes;
    WaveFile wave;
};

class BwfPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake host's state is shared by every node, so it is reset here: missing suites,
        // logged errors and reads from an earlier test would otherwise leak into this one.
        fake_host() = FakeHostState{};
        // Every test needs the plug-in library loaded with an entry point; without one nothing
        // else can run.
        ASSERT_NE(BwfLibrary::Get().entry, nullptr);
    }
    // Creates `n`, writes `frames` frames into the folder's file `name` as
    // write_frames does and reads the file back (not ok when Create fails).
    Written write_new(BwfNode& n, const std::string& name, int frames, double r, const char* timecode = nullptr,
                      const char* tape = nullptr) {
        if (!n.Create()) {
            ADD_FAILURE() << "Create";
            return {};
        }
        // The fixture's temporary folder gives each test its own files, so names such as
        // "tracks.wav" can be reused inside one test.
        const std::string path = folder.Path(name);
        write_frames(n, path, frames, r, timecode, tape);
        std::vector<uint8_t> bytes = read_file(path);
        WaveFile wave = parse_wave(bytes);
        return {std::move(bytes), std::move(wave)};
    }
    // xmllint finds `xml` well-formed (handed to it as the folder's file `name`).
    void expect_well_formed(const std::string& xml, const std::string& name) {
        const std::string xml_path = folder.Path(name);
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before xmllint reads it.
        std::ofstream(xml_path, std::ios::binary) << xml;
        // With --noout, xmllint prints only problems, and its exit status is nonzero when the text
        // is not well-formed.
        CommandResult lint = run_command("xmllint --noout " + quoted(xml_path));
        EXPECT_EQ(lint.status, 0) << lint.output;
    }
    TempFolder folder;
};

// ---------------------------------------------------------------------------
// Record and actions
// ---------------------------------------------------------------------------

TEST_F(BwfPlugin, DescriptionRecord) {
    const KpxInformation* info = BwfLibrary::Get().info;
    ASSERT_NE(info, nullptr);
    // The record's fields are compared as literal values; the flags and plugin type numbers are
    // checked as they stand.
    expect_record(info, {.category = "Encoders",
                         .name = "BWF Audio Writer",
                         .description = "Write Broadcast Wave Audio files",
                         .plugin_id = "17ec0505-f565-4874-944b-e18f8a4f382c",
                         .flags = 48,
                         .input_names = "Input",
                         .plugin_type = 2});
    // Only the presence of the rights notice is checked, not its text.
    ASSERT_NE(info->rights_notice, nullptr);
}

TEST_F(BwfPlugin, CreateNeedsEverySuiteAndLeavesNoInstanceWithoutOne) {
    // A live instance writes the same audio before and after every creation
    // the host refuses a suite.
    BwfNode live;
    // The live instance is created before any suite goes missing, so it shows whether a refused
    // creation disturbs an instance that already exists.
    ASSERT_TRUE(live.Create());
    // Each call writes two frames from frame 0 with the live instance and returns only the data
    // chunk's bytes. Because every call starts at frame 0, equal output means nothing in the
    // instance changed.
    auto audio_of = [&](const std::string& name) {
        const std::string path = folder.Path(name);
        write_frames(live, path, 2, 25.0);
        const std::vector<uint8_t> bytes = read_file(path);
        const WaveFile wave = parse_wave(bytes);
        const WaveChunk* data = wave.Find("data");
        EXPECT_NE(data, nullptr) << name;
        return data ? std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(data->body),
                                           bytes.begin() + std::ptrdiff_t(data->body + data->size))
                    : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> before = audio_of("before.wav");
    ASSERT_FALSE(before.empty());
    // Each case removes exactly one suite, so a refusal cannot be caused by the other two.
    for (const char* suite : {"Log", "Ctrl", "NodeV2"}) {
        fake_host().missing_suites = {suite};
        BwfNode n;
        EXPECT_FALSE(n.Create()) << suite;
        // A refused Create must leave no instance behind in the record.
        EXPECT_EQ(n.record.instance, nullptr) << suite;
        // The suite is restored before the live instance writes again, so any difference in its
        // audio comes from the refused creation and not from the missing suite.
        fake_host().missing_suites.clear();
        EXPECT_EQ(audio_of(std::string("after_") + suite + ".wav"), before) << suite;
    }
    EXPECT_TRUE(live.Destroy());
    fake_host().missing_suites.clear();
    BwfNode n;
    ASSERT_TRUE(n.Create());
    EXPECT_NE(n.record.instance, nullptr);
    EXPECT_TRUE(n.Destroy());
    EXPECT_EQ(n.record.instance, nullptr);
    // Destroy is called a second time on an empty record and must still succeed.
    EXPECT_TRUE(n.Destroy()) << "destroy without an instance";
}

TEST_F(BwfPlugin, EncoderQueryFollowsHostVersion) {
    struct Case {
        int major, minor;
        uint8_t second;
    } cases[] = {{6, 1, 0}, {6, 2, 1}, {5, 9, 0}, {7, 0, 1}};
    for (const Case& c : cases) {
        BwfNode n;
        ASSERT_TRUE(n.Create(c.major, c.minor));
        KpxEncoderInfo e{};
        // The query needs an instance and a payload; the extension and the first flag do not
        // depend on the host version.
        ASSERT_TRUE(n.Action(KPX_ACTION_QUERY_ENCODER, &e));
        EXPECT_STREQ(e.extension, "wav");
        EXPECT_EQ(e.flag_a, 1);
        EXPECT_EQ(e.flag_b, c.second) << c.major << "." << c.minor;
    }
}

TEST_F(BwfPlugin, UnhandledActionsAndMissingInstance) {
    BwfNode n;
    KpxWriteFrame w{};
    w.file_name = "x.wav";
    w.frame_rate = 25;
    // Writing a frame before Create fails even with a complete frame record.
    EXPECT_FALSE(n.Action(KPX_ACTION_WRITE_FRAME, &w)) << "no instance";
    ASSERT_TRUE(n.Create());
    uint8_t caps[4] = {};
    // The caps query, render and a query without a payload are not handled, so each returns false.
    EXPECT_FALSE(n.Action(KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_FALSE(n.Action(KPX_ACTION_RENDER, nullptr));
    EXPECT_FALSE(n.Action(KPX_ACTION_QUERY_ENCODER, nullptr));
}

// ---------------------------------------------------------------------------
// Sample formats, read back by real readers
// ---------------------------------------------------------------------------

struct FormatCase {
    const char* label;
    double rate;
    int bits;
    int channels;
    // Host audio flags passed through to FakeAudio; bit 0x80 marks floating-point samples, and the
    // plug-in clears bit 0 on its reads.
    uint32_t flags;
    double frame_rate;
    int frames;
    const char* timecode;
    // Samples since midnight at the timestamp rate, with the timecode read at the whole-number
    // frame rate. For "01:00:00:12" at 25 fps: 3600 s × 48000 + 12 × 1920 = 172823040.
    uint64_t time_reference;
    const char* codec;         // ffprobe
    const char* sox_encoding;  // soxi -e
    std::string fraction;      // iXML speed
    // The sample rate, except for a 1001-divided frame rate: there it is 48000 × 1.001 = 48048,
    // and the NTSC case's 12 frames count as 12/30 s × 48048 = 19219.2, written as 19219.
    uint64_t timestamp_rate;
};

// The 6-channel case has no timecode, so its time reference is 0. The float case's "10:20:30:15"
// is 37230 s plus 15/30 s, giving 96000 × 37230 + 48000.
const FormatCase kFormats[] = {
    {"s16_stereo_25", 48000, 16, 2, 0, 25.0, 75, "01:00:00:12", 48000ull * 3600 + 23040, "pcm_s16le",
     "Signed Integer PCM", "25/1", 48000},
    {"s24_mono_2997", 48000, 24, 1, 0, 30000.0 / 1001, 90, "01:00:00:12", 48048ull * 3600 + 19219, "pcm_s24le",
     "Signed Integer PCM", "30000/1001", 48048},
    {"s32_6ch_24", 44100, 32, 6, 0, 24.0, 72, nullptr, 0, "pcm_s32le", "Signed Integer PCM", "24/1", 44100},
    {"f32_stereo_30", 96000, 32, 2, 0x81, 30.0, 90, "10:20:30:15", 96000ull * 37230 + 48000, "pcm_f32le",
     "Floating Point PCM", "30/1", 96000},
};

class BwfFormats : public BwfPlugin, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(BwfFormats, WritesAFileThatReadersAgreeOn) {
    const FormatCase& c = GetParam();
    FakeAudio audio;
    audio.sample_rate = c.rate;
    audio.bits = c.bits;
    // The byte count is deliberately impossible; a file written from it instead of the bits would
    // fail the fmt checks below.
    audio.bytes = 99;  // the plug-in derives bytes per sample from the bits
    audio.channels = c.channels;
    audio.flags = c.flags;
    audio.scene = "12A";
    audio.take = "3";
    BwfNode n(audio);
    ASSERT_TRUE(n.Create());
    const std::string path = folder.Path(std::string(c.label) + ".wav");
    write_frames(n, path, c.frames, c.frame_rate, c.timecode, "ROLL 1");
    // A streamed gtest message is evaluated only on failure, so errors.front() runs only when the
    // list is not empty.
    EXPECT_TRUE(fake_host().errors.empty()) << fake_host().errors.front();

    // Bytes per sample round up: 16 bits give 2 and 24 bits give 3.
    const int bytes = (c.bits + 7) / 8;
    // The total sample count rounds the stream's length. For 90 frames at 30000/1001 fps and 48
    // kHz: 48000 × 90 × 1001 / 30000 = 144144.
    const int64_t samples = std::llround(c.rate * c.frames / c.frame_rate);
    const std::vector<uint8_t> expected = fake_samples(audio, 0, samples, c.channels);

    // Our own walk over the chunks.
    std::vector<uint8_t> file = read_file(path);
    WaveFile w = parse_wave(file);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.form, "RIFF");
    EXPECT_EQ(w.riff_size, file.size() - 8);
    ASSERT_EQ(w.chunks.size(), 5u);
    const char* order[] = {"JUNK", "fmt ", "bext", "iXML", "data"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w.chunks[i].id, order[i]);
    // A 12-byte RIFF header and JUNK's 8-byte chunk header put its body at byte 20, so bytes 20 to
    // 48 must be zero.
    EXPECT_EQ(w.chunks[0].body, 20u);
    EXPECT_EQ(w.chunks[0].size, 28u) << "room for the ds64 chunk";
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 20, file.begin() + 48), std::vector<uint8_t>(28, 0));
    const bool floating = c.flags & 0x80;
    const WaveChunk& fmt = w.chunks[1];
    // Float files carry an 18-byte fmt body with a trailing extension size of 0; PCM files use the
    // 16-byte form.
    ASSERT_EQ(fmt.size, floating ? 18u : 16u);
    // The WAVE format tag is 3 for IEEE float and 1 for integer PCM.
    EXPECT_EQ(le16(&file[fmt.body]), floating ? 3 : 1);
    EXPECT_EQ(le16(&file[fmt.body + 2]), c.channels);
    EXPECT_EQ(le32(&file[fmt.body + 4]), uint32_t(c.rate));
    // The byte rate is rate × bytes × channels; for 48 kHz 16-bit stereo that is 48000 × 2 × 2 =
    // 192000.
    EXPECT_EQ(le32(&file[fmt.body + 8]), uint32_t(c.rate) * bytes * c.channels);
    EXPECT_EQ(le16(&file[fmt.body + 12]), bytes * c.channels);
    EXPECT_EQ(le16(&file[fmt.body + 14]), c.bits);
    if (floating) {
        EXPECT_EQ(le16(&file[fmt.body + 16]), 0);
    }
    // The bext body is 256 description + 32 originator + 32 reference + 10 date + 8 time + 8 time
    // reference + 2 version + 254 zero bytes + 256 coding history = 858, the offsets the tests
    // below read.
    EXPECT_EQ(w.chunks[2].size, 858u);
    // The iXML chunk is padded to an even size, so no pad byte follows it.
    EXPECT_EQ(w.chunks[3].size % 2, 0u);
    const WaveChunk& data = w.chunks[4];
    ASSERT_EQ(data.size, expected.size());
    // The sample bytes must match the fake host's samples exactly, in interleaved order.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + long(data.body)));
    // An odd data chunk is followed by one zero pad byte, which ends the file.
    if (data.size % 2) {
        EXPECT_EQ(file.back(), 0) << "pad byte";
    }

    // The host's flag bit 0 is cleared, the others pass through.
    ASSERT_FALSE(n.node.reads.empty());
    EXPECT_EQ(uint32_t(n.node.reads[0].flags), c.flags & ~1u);
    EXPECT_EQ(n.node.reads[0].bytes_per_sample, bytes);
    // The channel mask has one bit for each channel; 6 channels give 0x3F.
    EXPECT_EQ(n.node.reads[0].mask, (1ull << c.channels) - 1);
    EXPECT_EQ(n.node.clips_open, 0) << "clip handles are given back";

    // sox: the format, and the samples byte for byte.
    CommandResult soxi = run_command("soxi -r " + quoted(path) + " && soxi -c " + quoted(path) + " && soxi -b " +
                                     quoted(path) + " && soxi -s " + quoted(path) + " && soxi -e " + quoted(path));
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    EXPECT_EQ(soxi.output, std::to_string(int(c.rate)) + "\n" + std::to_string(c.channels) + "\n" +
                               std::to_string(c.bits) + "\n" + std::to_string(samples) + "\n" + c.sox_encoding +
                               "\n");
    const std::string raw = folder.Path(std::string(c.label) + ".raw");
    // sox decodes the file to headerless raw samples, which must equal the bytes the host
    // delivered.
    CommandResult sox = run_command("sox " + quoted(path) + " -t raw " + quoted(raw));
    ASSERT_EQ(sox.status, 0) << sox.output;
    EXPECT_TRUE(read_file(raw) == expected) << "sox decodes other samples";

    // ffprobe: stream format and the bext fields it reports.
    CommandResult probe = run_command("ffprobe -v error -show_streams -show_format -of json " + quoted(path));
    ASSERT_EQ(probe.status, 0) << probe.output;
    auto j = nlohmann::json::parse(probe.output);
    const auto& stream = j["streams"][0];
    EXPECT_EQ(stream["codec_name"], c.codec);
    EXPECT_EQ(stream["channels"], c.channels);
    EXPECT_EQ(stream["sample_rate"], std::to_string(int(c.rate)));
    // duration_ts counts sample frames, matching the rounded total computed above.
    EXPECT_EQ(stream["duration_ts"], samples);
    const auto& tags = j["format"]["tags"];
    // ffprobe names the bext fields after its own metadata keys.
    ASSERT_TRUE(tags.is_object()) << probe.output;
    EXPECT_EQ(tags["encoded_by"], "Korvane Lumeth");
    EXPECT_EQ(tags["time_reference"], std::to_string(c.time_reference));
    // The coding history text holds rate, word length and channel count, as written in the bext
    // chunk.
    EXPECT_EQ(tags["coding_history"], "A=PCM,F=" + std::to_string(int(c.rate)) + ",W=" + std::to_string(c.bits) +
                                          ",M=" + std::to_string(c.channels) + ",T=Lumeth");
    ASSERT_TRUE(tags["comment"].is_string()) << probe.output;
    std::string description = tags["comment"];
    // The description lines are checked as a run, so the scene, take and tape lines must appear in
    // this order.
    EXPECT_NE(description.find("sSCENE=12A\nsTAKE=3\nsTAPE=ROLL 1\n"), std::string::npos) << description;

    // mediainfo sees the Broadcast Wave metadata and the iXML chunk.
    CommandResult info = run_command("mediainfo --Output=JSON -f " + quoted(path));
    ASSERT_EQ(info.status, 0) << info.output;
    auto mi = nlohmann::json::parse(info.output);
    const auto& general = mi["media"]["track"][0];
    EXPECT_EQ(general["Format"], "Wave");
    EXPECT_EQ(general["Producer"], "Korvane Lumeth") << general.dump();
    const auto& audio_track = mi["media"]["track"][1];
    EXPECT_EQ(audio_track["Channels"], std::to_string(c.channels));
    EXPECT_EQ(audio_track["SamplingRate"], std::to_string(int(c.rate)));
    EXPECT_EQ(general["extra"]["bext_Present"], "Yes") << general.dump();
    ASSERT_TRUE(general["Description"].is_string()) << general.dump();
    // mediainfo shows the description lines joined by " / " instead of newlines.
    EXPECT_NE(std::string(general["Description"]).find("sSCENE=12A / sTAKE=3 / sTAPE=ROLL 1"), std::string::npos);
    // mediainfo reports a delay only when the time reference is not zero; for the 25 fps case it
    // is 172823040 / 48000 = 3600.48 seconds.
    if (c.time_reference) {
        ASSERT_TRUE(audio_track["Delay"].is_string()) << audio_track.dump();
        EXPECT_NEAR(std::stod(std::string(audio_track["Delay"])), double(c.time_reference) / c.rate, 1e-6);
    }
    // The detailed dump lists every chunk, which shows that mediainfo found the iXML chunk and
    // read its version element.
    CommandResult details = run_command("mediainfo --Details=1 " + quoted(path));
    ASSERT_EQ(details.status, 0) << details.output;
    EXPECT_NE(details.output.find("iXML ("), std::string::npos) << "mediainfo sees no iXML chunk";
    EXPECT_NE(details.output.find("<IXML_VERSION>1.61</IXML_VERSION>"), std::string::npos);

    // The iXML text is well-formed and carries the speed and time stamp.
    const std::string ixml = ixml_of(file, w);
    expect_well_formed(ixml, std::string(c.label) + ".xml");
    for (const char* speed : {"MASTER_SPEED", "CURRENT_SPEED", "TIMECODE_RATE"})
        EXPECT_NE(ixml.find(std::string("<") + speed + ">" + c.fraction + "</"), std::string::npos) << speed;
    EXPECT_NE(ixml.find("<TIMESTAMP_SAMPLE_RATE>" + std::to_string(c.timestamp_rate) + "</"), std::string::npos);
    // Only the low 32 bits of the time reference are checked; for these cases the high word is 0.
    EXPECT_NE(ixml.find("<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>" + std::to_string(uint32_t(c.time_reference)) + "</"),
              std::string::npos);
    EXPECT_NE(ixml.find("<TRACK_COUNT>" + std::to_string(c.channels) + "</TRACK_COUNT>"), std::string::npos);
    EXPECT_NE(ixml.find("<AUDIO_BIT_DEPTH>" + std::to_string(c.bits) + "</"), std::string::npos);
}

// gtest prints a failing parameter through this overload, which shows only the case label.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

// Test names come from the labels, which contain only letters, digits and underscores as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Formats, BwfFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Chunk contents
// ---------------------------------------------------------------------------

TEST_F(BwfPlugin, BextAndIxmlTextsByteForByte) {
    FakeAudio audio;
    audio.channels = 2;
    audio.scene = "12A";
    audio.take = "3";
    // One readable item covering two channels and naming them, as in the cases of the track-name
    // test.
    audio.tracks = {FakeTrack{2, {"Boom", "Lav"}, true}};
    BwfNode n(audio);
    auto [f, w] = write_new(n, "texts.wav", 2, 25.0, "01:00:00:12", "ROLL1");
    ASSERT_TRUE(w.ok) << w.error;
    const size_t b = w.Find("bext")->body;

    // The date starts at bext offset 320 (256 + 32 + 32) and runs 10 bytes; the time follows at
    // 330 for 8 bytes. Their shapes are checked because their values depend on the clock.
    const std::string date = text_field(f, b + 320, 10), time = text_field(f, b + 330, 8);
    ASSERT_TRUE(has_shape(date, "9999-99-99")) << date;
    ASSERT_TRUE(has_shape(time, "99:99:99")) << time;
    // The user bits carry month, day and two-digit year of the same date.
    const std::string ubits = "sUBITS=$" + date.substr(5, 2) + date.substr(8, 2) + date.substr(2, 2) + "00\n";
    // At 25 fps without drop frames, the speed line reads "025.000-ND"; track lines follow in
    // channel order.
    EXPECT_EQ(text_field(f, b, 256),
              ubits + "sSCENE=12A\nsTAKE=3\nsTAPE=ROLL1\nsSPEED=025.000-ND\nsTRK1=Boom\nsTRK2=Lav\n");
    EXPECT_EQ(text_field(f, b + 256, 32), "Korvane Lumeth");
    // The originator reference is left as 32 zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(b) + 288, f.begin() + long(b) + 320), std::vector<uint8_t>(32, 0));
    const uint64_t tref = 48000ull * 3600 + 23040;
    // The 64-bit time reference is stored as two little-endian words at offsets 338 and 342;
    // 172823040 fits in the low word, so the high word is 0.
    EXPECT_EQ(le32(&f[b + 338]), uint32_t(tref));
    EXPECT_EQ(le32(&f[b + 342]), uint32_t(tref >> 32));
    EXPECT_EQ(le16(&f[b + 346]), 1);
    // Bytes 348 to 602 are all zero, which puts the coding history at 602.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(b) + 348, f.begin() + long(b) + 602),
              std::vector<uint8_t>(254, 0));
    EXPECT_EQ(text_field(f, b + 602, 256), "A=PCM,F=48000,W=16,M=2,T=Lumeth");

    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<BWFXML>\n"
        "\t<IXML_VERSION>1.61</IXML_VERSION>\n"
        "\t<SCENE>12A</SCENE>\n"
        "\t<TAKE>3</TAKE>\n"
        "\t<TAPE>ROLL1</TAPE>\n"
        "\t<SPEED>\n"
        "\t\t<MASTER_SPEED>25/1</MASTER_SPEED>\n"
        "\t\t<CURRENT_SPEED>25/1</CURRENT_SPEED>\n"
        "\t\t<TIMECODE_RATE>25/1</TIMECODE_RATE>\n"
        "\t\t<TIMECODE_FLAG>NDF</TIMECODE_FLAG>\n"
        "\t\t<FILE_SAMPLE_RATE>48000</FILE_SAMPLE_RATE>\n"
        "\t\t<DIGITIZER_SAMPLE_RATE>48000</DIGITIZER_SAMPLE_RATE>\n"
        "\t\t<AUDIO_BIT_DEPTH>16</AUDIO_BIT_DEPTH>\n"
        "\t\t<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>0</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>\n"
        "\t\t<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>172823040</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>\n"
        "\t\t<TIMESTAMP_SAMPLE_RATE>48000</TIMESTAMP_SAMPLE_RATE>\n"
        "\t</SPEED>\n"
        "\t<TRACK_LIST>\n"
        "\t\t<TRACK_COUNT>2</TRACK_COUNT>\n"
        "\t\t<TRACK>\n"
        "\t\t\t<CHANNEL_INDEX>1</CHANNEL_INDEX>\n"
        "\t\t\t<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX>\n"
        "\t\t\t<NAME>Boom</NAME>\n"
        "\t\t</TRACK>\n"
        "\t\t<TRACK>\n"
        "\t\t\t<CHANNEL_INDEX>2</CHANNEL_INDEX>\n"
        "\t\t\t<INTERLEAVE_INDEX>2</INTERLEAVE_INDEX>\n"
        "\t\t\t<NAME>Lav</NAME>\n"
        "\t\t</TRACK>\n"
        "\t</TRACK_LIST>\n"
        "\t<BEXT>\n"
        "\t\t<BWF_ORIGINATOR>Korvane Lumeth</BWF_ORIGINATOR>\n"
        "\t\t<BWF_ORIGINATOR_REFERENCE></BWF_ORIGINATOR_REFERENCE>\n"
        "\t\t<BWF_ORIGINATION_DATE>" + date + "</BWF_ORIGINATION_DATE>\n"
        "\t\t<BWF_ORIGINATION_TIME>" + time + "</BWF_ORIGINATION_TIME>\n"
        "\t\t<BWF_TIME_REFERENCE_LOW>172823040</BWF_TIME_REFERENCE_LOW>\n"
        "\t\t<BWF_TIME_REFERENCE_HIGH>0</BWF_TIME_REFERENCE_HIGH>\n"
        "\t\t<BWF_VERSION>1.0</BWF_VERSION>\n"
        "\t\t<BWF_CODING_HISTORY>A=PCM,F=48000,W=16,M=2,T=Lumeth</BWF_CODING_HISTORY>\n"
        "\t</BEXT>\n"
        "</BWFXML>\n";
    const std::string ixml = ixml_of(f, w);
    // An iXML text of odd length is padded with one space so the chunk size stays even.
    EXPECT_EQ(ixml, expected.size() % 2 ? expected + " " : expected);
}

TEST_F(BwfPlugin, TrackNamesFromTheHostsTrackList) {
    const char* long_name = "a-very-long-track-name-that-eats-the-description-space";
    struct Case {
        const char* label;
        int channels;
        std::vector<FakeTrack> tracks;
        // One name per channel, where "" means the channel has no name line value and no NAME
        // element.
        std::vector<std::string> names;  // per channel, "" none
    };
    // In the second case the first item names nothing, so naming starts at the second item's
    // channels 3 and 4, and its null name leaves channel 4 empty. In the third case the unreadable
    // item is skipped and numbering begins at channel 1 with the next item.
    const Case cases[] = {
        {"named from the first item", 3, {{2, {"L", "R"}, true}, {1, {"C"}, true}}, {"L", "R", "C"}},
        {"names start at the first named item, at its channels", 4,
         {{2, {nullptr, ""}, true}, {2, {"L", nullptr}, true}}, {"", "", "L", ""}},
        {"unreadable item skipped", 3, {{1, {"X"}, false}, {1, {"A"}, true}, {2, {"B", "C"}, true}},
         {"A", "B", "C"}},
        {"no track list", 2, {}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeAudio audio;
        audio.channels = c.channels;
        audio.tracks = c.tracks;
        BwfNode n(audio);
        auto [f, w] = write_new(n, "tracks.wav", 1, 25.0);
        ASSERT_TRUE(w.ok) << w.error;
        const std::string description = text_field(f, w.Find("bext")->body, 256);
        const std::string ixml = ixml_of(f, w);
        for (int i = 0; i < c.channels; ++i) {
            const std::string& name = c.names[size_t(i)];
            // Every channel gets an "sTRKn=" line, even one without a name.
            EXPECT_NE(description.find("sTRK" + std::to_string(i + 1) + "=" + name + "\n"), std::string::npos)
                << description;
            // The channel and interleave indexes together mark each track's block in the iXML
            // text, with the tabs the writer uses.
            std::string track = "<CHANNEL_INDEX>" + std::to_string(i + 1) + "</CHANNEL_INDEX>\n\t\t\t<INTERLEAVE_INDEX>" +
                                std::to_string(i + 1) + "</INTERLEAVE_INDEX>\n";
            size_t at = ixml.find(track);
            ASSERT_NE(at, std::string::npos);
            // A NAME element appears directly after the indexes only for named tracks; unnamed
            // tracks have none.
            bool has_name = ixml.compare(at + track.size(), 9, "\t\t\t<NAME>") == 0;
            EXPECT_EQ(has_name, !name.empty()) << "track " << i + 1;
        }
    }

    // Long names: the description keeps whole lines up to 256 bytes and
    // drops the first line that does not fit and all after it; iXML has all.
    // 64 long names make an iXML text of more than 8 KiB, kept whole.
    FakeAudio audio;
    audio.channels = 64;
    // A single readable item covers all 64 channels, each with the same 54-character name, so each
    // description line is 61 bytes.
    audio.tracks = {{64, std::vector<const char*>(64, long_name), true}};
    BwfNode n(audio);
    auto [f, w] = write_new(n, "long.wav", 1, 25.0);
    ASSERT_TRUE(w.ok);
    const std::string description = text_field(f, w.Find("bext")->body, 256);
    EXPECT_LE(description.size(), 256u);
    EXPECT_EQ(description.back(), '\n');
    EXPECT_NE(description.find("sTRK1="), std::string::npos);
    // The last track line kept in the description is found from the end, and atoi reads its
    // channel number after "sTRK".
    const size_t kept = description.rfind("sTRK");
    const int last = std::atoi(description.c_str() + kept + 4);
    // The next line would not have fit.
    const std::string next = "sTRK" + std::to_string(last + 1) + "=" + long_name + "\n";
    // The line for the next channel would push the description past 256 bytes, which shows that
    // the cut falls at the first line that does not fit.
    EXPECT_GT(description.size() + next.size(), 256u);
    EXPECT_LT(last, 64);
    const std::string ixml = ixml_of(f, w);
    // More than 8 KiB of iXML is kept whole, and the loop below finds each of the 64 names in it.
    EXPECT_GT(ixml.size(), 8192u);
    size_t count = 0;
    for (size_t at = ixml.find(long_name); at != std::string::npos; at = ixml.find(long_name, at + 1)) ++count;
    EXPECT_EQ(count, 64u);
    expect_well_formed(ixml, "long.xml");
}

TEST_F(BwfPlugin, ClipTextsAreCutAndEscaped) {
    FakeAudio audio;
    audio.channels = 1;
    // Forty 'S' bytes are cut to 31, the number checked below.
    audio.scene = std::string(40, 'S');
    // 30 ASCII bytes and a two-byte character: 32 bytes, cut before the character.
    audio.take = std::string(30, 'T') + "\xC3\xA9";
    audio.tracks = {{1, {"Dialog <L&R>"}, true}};
    BwfNode n(audio);
    auto [f, w] = write_new(n, "cut.wav", 1, 25.0, nullptr, "Tape & <reel>");
    ASSERT_TRUE(w.ok);
    const std::string description = text_field(f, w.Find("bext")->body, 256);
    // The scene keeps 31 bytes. The take's 30 ASCII bytes plus a two-byte character would reach
    // 32, and cutting at 31 would split the character, so it keeps 30.
    EXPECT_NE(description.find("sSCENE=" + std::string(31, 'S') + "\n"), std::string::npos);
    EXPECT_NE(description.find("sTAKE=" + std::string(30, 'T') + "\n"), std::string::npos);
    // The description keeps &, < and > as they are; only the iXML text escapes them.
    EXPECT_NE(description.find("sTAPE=Tape & <reel>\n"), std::string::npos);
    EXPECT_NE(description.find("sTRK1=Dialog <L&R>\n"), std::string::npos);
    const std::string ixml = ixml_of(f, w);
    EXPECT_NE(ixml.find("<TAPE>Tape &amp; &lt;reel&gt;</TAPE>"), std::string::npos) << ixml;
    EXPECT_NE(ixml.find("<NAME>Dialog &lt;L&amp;R&gt;</NAME>"), std::string::npos);
    expect_well_formed(ixml, "cut.xml");
}

TEST_F(BwfPlugin, MoreThan64ChannelsAreWrittenAs64) {
    FakeAudio audio;
    audio.channels = 70;
    BwfNode n(audio);
    ASSERT_TRUE(n.Create());
    const std::string path = folder.Path("wide.wav");
    write_frames(n, path, 2, 25.0);
    ASSERT_FALSE(n.node.reads.empty());
    // With more than 64 channels every one of the 64 mask bits is set.
    EXPECT_EQ(n.node.reads[0].mask, ~0ull);
    std::vector<uint8_t> f = read_file(path);
    WaveFile w = parse_wave(f);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(le16(&f[w.Find("fmt ")->body + 2]), 64);
    // Two frames of 1920 samples × 64 channels × 2 bytes give 491520 data bytes.
    EXPECT_EQ(w.Find("data")->size, 2u * 1920 * 64 * 2);
    EXPECT_EQ(text_field(f, w.Find("bext")->body + 602, 256), "A=PCM,F=48000,W=16,M=64,T=Lumeth");
    EXPECT_NE(ixml_of(f, w).find("<TRACK_COUNT>64</TRACK_COUNT>"), std::string::npos);
    CommandResult soxi = run_command("soxi -c " + quoted(path));
    EXPECT_EQ(soxi.output, "64\n");
}

// ---------------------------------------------------------------------------
// Frames and samples
// ---------------------------------------------------------------------------

TEST_F(BwfPlugin, EachFrameReadsTheSamplesBetweenItsRoundedBounds) {
    struct Case {
        double frame_rate;
        std::vector<uint64_t> counts;
    } cases[] = {{25.0, {1920, 1920, 1920}}, {29.97, {1602, 1601, 1602}}, {30000.0 / 1001, {1602, 1601, 1602}}};
    for (const Case& c : cases) {
        BwfNode n;
        ASSERT_TRUE(n.Create());
        const std::string path = folder.Path("frames.wav");
        write_frames(n, path, 3, c.frame_rate);
        ASSERT_EQ(n.node.reads.size(), 3u);
        uint64_t total = 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(n.node.reads[i].samples, c.counts[i]) << c.frame_rate << " frame " << i;
            // Each read starts at the frame's time in seconds, frame index / frame rate.
            EXPECT_DOUBLE_EQ(n.node.reads[i].start, double(i) / c.frame_rate);
            // The default audio is 16-bit stereo, so every sample frame takes 4 buffer bytes.
            EXPECT_EQ(n.node.reads[i].buffer_bytes, c.counts[i] * 4);
            total += c.counts[i];
        }
        WaveFile w = parse_wave(read_file(path));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.Find("data")->size, total * 4);
    }
}

TEST_F(BwfPlugin, OddDataGetsAPadByteCountedInTheRiffSizeOnly) {
    // 24-bit mono at 1 frame per second and 3 Hz: three samples, nine bytes.
    FakeAudio audio;
    audio.sample_rate = 3;
    audio.bits = 24;
    audio.channels = 1;
    BwfNode n(audio);
    auto [f, w] = write_new(n, "odd.wav", 1, 1.0);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.Find("data")->size, 9u);
    // Three 3-byte samples make 9 data bytes; the pad byte makes the file end 10 bytes after the
    // data body while the data chunk size stays 9.
    EXPECT_EQ(f.size(), w.Find("data")->body + 10);
    EXPECT_EQ(f.back(), 0);
    // The RIFF size counts the pad byte, since it is the whole file less its first 8 bytes.
    EXPECT_EQ(w.riff_size, f.size() - 8);

    // 16-bit stereo, three samples: twelve bytes and no pad.
    FakeAudio even;
    even.sample_rate = 3;
    BwfNode m(even);
    auto [g, v] = write_new(m, "even.wav", 1, 1.0);
    ASSERT_TRUE(v.ok);
    // Three 16-bit stereo samples make 12 bytes, an even count, so no pad byte is written.
    EXPECT_EQ(v.Find("data")->size, 12u);
    EXPECT_EQ(g.size(), v.Find("data")->body + 12);
}

TEST_F(BwfPlugin, SamplesTheHostDoesNotDeliverAreSilence) {
    FakeAudio audio;
    // The host delivers at most 1000 samples a read, fewer than the 1920 a 25 fps frame needs.
    audio.deliver_limit = 1000;
    BwfNode n(audio);
    auto [f, w] = write_new(n, "short.wav", 2, 25.0);
    ASSERT_TRUE(w.ok);
    const WaveChunk* data = w.Find("data");
    ASSERT_EQ(data->size, 2u * 1920 * 4);
    for (int frame = 0; frame < 2; ++frame) {
        const size_t at = data->body + size_t(frame) * 1920 * 4;
        // Each frame begins with the host's first 1000 samples at that frame's start; the
        // remaining 920 samples, bytes 4000 to 7680, must be zero.
        std::vector<uint8_t> delivered = fake_samples(audio, frame * 1920, 1000, 2);
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), f.begin() + long(at)));
        EXPECT_TRUE(std::all_of(f.begin() + long(at) + 4000, f.begin() + long(at) + 1920 * 4,
                                [](uint8_t b) { return b == 0; }));
    }
}

// ---------------------------------------------------------------------------
// File life: names, temporary file, finishing
// ---------------------------------------------------------------------------

TEST_F(BwfPlugin, FileAppearsUnderItsNameOnlyWhenFinished) {
    const std::string path = folder.Path("take.wav");
    {
        std::ofstream(path) << "previous render";
    }
    BwfNode n;
    ASSERT_TRUE(n.Create());
    ASSERT_TRUE(n.Frame(0, path.c_str(), 25.0));
    ASSERT_TRUE(n.Frame(1, path.c_str(), 25.0));
    // While frames are written, the audio goes to the name with ".partial" added.
    EXPECT_TRUE(file_exists_at(path + ".partial"));
    EXPECT_EQ(read_file(path), std::vector<uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 'r', 'e', 'n',
                                                     'd', 'e', 'r'}))
        << "the earlier file stays until the new one is complete";
    // An empty name finishes the file and starts none; finishing needs no
    // frame rate.
    EXPECT_TRUE(n.Frame(2, "", 0.0));
    // At the finish, the temporary file replaces the earlier file under the real name.
    EXPECT_FALSE(file_exists_at(path + ".partial"));
    WaveFile w = parse_wave(read_file(path));
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.Find("data")->size, 2u * 1920 * 4);
    EXPECT_TRUE(n.Frame(3, "", 25.0)) << "frames without a name write nothing";
    // Only the two named frames read samples; the frame without a name reads none.
    EXPECT_EQ(n.node.reads.size(), 2u);
}

TEST_F(BwfPlugin, ANewNameFinishesTheFileAndStartsTheNext) {
    BwfNode n;
    ASSERT_TRUE(n.Create());
    const std::string a = folder.Path("a.wav"), b = folder.Path("b.wav");
    ASSERT_TRUE(n.Frame(0, a.c_str(), 25.0));
    // The new name finishes a.wav after one frame and starts b.wav with this same frame.
    ASSERT_TRUE(n.Frame(1, b.c_str(), 25.0));
    ASSERT_TRUE(n.Frame(2, b.c_str(), 25.0));
    WaveFile wa = parse_wave(read_file(a));
    ASSERT_TRUE(wa.ok) << wa.error;
    EXPECT_EQ(wa.Find("data")->size, 1920u * 4);
    EXPECT_FALSE(file_exists_at(b)) << "b is still being written";
    // Destroying the instance finishes b.
    ASSERT_TRUE(n.Destroy());
    std::vector<uint8_t> fb = read_file(b);
    WaveFile wb = parse_wave(fb);
    ASSERT_TRUE(wb.ok) << wb.error;
    ASSERT_EQ(wb.Find("data")->size, 2u * 1920 * 4);
    // b.wav starts at frame 1, so it holds the 3840 samples from sample 1920 on.
    std::vector<uint8_t> expected = fake_samples(n.node.audio, 1920, 2 * 1920, 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fb.begin() + long(wb.Find("data")->body)));
    EXPECT_FALSE(file_exists_at(b + ".partial"));
}

TEST_F(BwfPlugin, LongPathsAreWrittenWhereTheyPoint) {
    // A path of more than 259 characters is used whole, never cut short into
    // another name.
    std::string dir = folder.path();
    // Folders of 40 characters are nested until the path passes 300 characters, and each level
    // must be created for the path to exist.
    while (dir.size() < 300) {
        dir += "/" + std::string(40, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/long-path-take.wav";
    BwfNode n;
    ASSERT_TRUE(n.Create());
    write_frames(n, path, 1, 25.0);
    EXPECT_TRUE(parse_wave(read_file(path)).ok);
    EXPECT_TRUE(fake_host().errors.empty());
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(BwfPlugin, UnwritableFolderFailsAndLaterFramesReportIt) {
    const std::string missing = folder.Path("no-such-folder/x.wav");
    {
        std::ofstream(folder.Path("plain-file")) << "x";
    }
    const std::string under_file = folder.Path("plain-file/x.wav");
    // A missing folder and a path under a plain file both fail when the file is opened.
    for (const std::string& path : {missing, under_file}) {
        // The host is reset for each path, so the Logged checks see only that path's messages.
        fake_host() = FakeHostState{};
        BwfNode n;
        ASSERT_TRUE(n.Create());
        EXPECT_FALSE(n.Frame(0, path.c_str(), 25.0));
        EXPECT_TRUE(fake_host().Logged("BWF: Failed to open file"));
        // After the open failed, later frames under the same name fail too and log a write
        // failure.
        EXPECT_FALSE(n.Frame(1, path.c_str(), 25.0));
        EXPECT_TRUE(fake_host().Logged("BWF: Failed to write samples"));
        const std::string next = folder.Path("next.wav");
        // Moving to a new name first closes the failed file; that close fails, the frame returns
        // false and the next file is not started, as the check after the loop shows.
        EXPECT_FALSE(n.Frame(2, next.c_str(), 25.0));
        EXPECT_TRUE(fake_host().Logged("BWF: Failed to close file"));
        EXPECT_TRUE(n.Destroy());
    }
    EXPECT_FALSE(file_exists_at(folder.Path("next.wav")));
}

TEST_F(BwfPlugin, BadAudioInfoAndFrameRecordsAreRefused) {
    struct AudioCase {
        const char* label;
        FakeAudio audio;
    };
    FakeAudio no_info;
    no_info.info_ok = false;
    FakeAudio no_channels;
    no_channels.channels = 0;
    FakeAudio no_rate;
    no_rate.sample_rate = 0;
    FakeAudio nan_rate;
    nan_rate.sample_rate = std::nan("");
    FakeAudio no_bits;
    no_bits.bits = 0;
    // Missing info, zero channels, zero or NaN rate and zero bits are all refused on the first
    // frame, before any file or temporary file exists.
    const AudioCase audio_cases[] = {{"no info", no_info},     {"no channels", no_channels}, {"rate 0", no_rate},
                                     {"rate NaN", nan_rate},   {"bits 0", no_bits}};
    for (const AudioCase& c : audio_cases) {
        fake_host() = FakeHostState{};
        BwfNode n(c.audio);
        ASSERT_TRUE(n.Create());
        const std::string path = folder.Path("bad.wav");
        EXPECT_FALSE(n.Frame(0, path.c_str(), 25.0)) << c.label;
        EXPECT_TRUE(fake_host().Logged("BWF: No Audio info")) << c.label;
        EXPECT_FALSE(file_exists_at(path)) << c.label;
        EXPECT_FALSE(file_exists_at(path + ".partial")) << c.label;
    }

    struct FrameCase {
        const char* label;
        double frame, frame_rate;
    } frame_cases[] = {{"rate 0", 0, 0.0},     {"rate negative", 0, -25.0}, {"rate below one", 0, 0.3},
                       {"rate NaN", 0, NAN},   {"rate infinite", 0, INFINITY}, {"frame NaN", NAN, 25.0}};
    for (const FrameCase& c : frame_cases) {
        fake_host() = FakeHostState{};
        BwfNode n;
        ASSERT_TRUE(n.Create());
        const std::string path = folder.Path("bad-frame.wav");
        EXPECT_FALSE(n.Frame(c.frame, path.c_str(), c.frame_rate)) << c.label;
        EXPECT_TRUE(fake_host().Logged("BWF: Failed to write samples")) << c.label;
        EXPECT_FALSE(file_exists_at(path)) << c.label;
        EXPECT_FALSE(file_exists_at(path + ".partial")) << c.label;
    }

    fake_host() = FakeHostState{};
    BwfNode n;
    ASSERT_TRUE(n.Create());
    // A write-frame action without a payload is refused.
    EXPECT_FALSE(n.Action(KPX_ACTION_WRITE_FRAME, nullptr));
    // A frame rate so small that a frame has no samples at 3 Hz.
    FakeAudio slow;
    slow.sample_rate = 3;
    BwfNode m(slow);
    ASSERT_TRUE(m.Create());
    const std::string path = folder.Path("empty-frame.wav");
    // At 3 Hz and 25 fps, frame 0 spans round(3 / 25) = round(0.12) = 0 samples, and a frame with
    // no samples is refused.
    EXPECT_FALSE(m.Frame(0, path.c_str(), 25.0));
    EXPECT_TRUE(fake_host().Logged("BWF: Failed to write samples"));
}

TEST_F(BwfPlugin, FinishingOntoAFolderFailsAndKeepsTheTemporaryFile) {
    const std::string path = folder.Path("taken");
    // The target name is a non-empty folder, so replacing it with the finished file fails.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((path + "/inside").c_str(), 0755), 0);
    BwfNode n;
    ASSERT_TRUE(n.Create());
    ASSERT_TRUE(n.Frame(0, path.c_str(), 25.0));
    EXPECT_FALSE(n.Frame(1, "", 25.0));
    EXPECT_TRUE(fake_host().Logged("BWF: Failed to close file"));
    // The finished audio stays in the temporary file, and the log says so.
    EXPECT_TRUE(fake_host().Logged("BWF: The audio written so far is kept in " + path + ".partial"));
    WaveFile kept = parse_wave(read_file(path + ".partial"));
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.Find("data")->size, 1920u * 4);
    // The folder and its contents are left as they were.
    EXPECT_TRUE(file_exists_at(path + "/inside"));
    // The instance goes on with the next file.
    const std::string next = folder.Path("next.wav");
    // After a failed finish the instance starts the next file normally.
    EXPECT_TRUE(n.Frame(2, next.c_str(), 25.0));
    EXPECT_TRUE(n.Frame(3, "", 25.0));
    EXPECT_TRUE(parse_wave(read_file(next)).ok);
}

// A full disk (here: a file-size limit) while the file is written: the frame
// or the finish whose write fails reports it, and the temporary file keeps
// every whole sample frame written, with sizes that match what it holds, and
// the log says where it is.
TEST_F(BwfPlugin, FailedWriteKeepsTheAudioWrittenSoFar) {
    FakeAudio s16;  // 48 kHz 16-bit stereo: 7680 bytes a frame at 25 fps
    FakeAudio s24;  // 48 kHz 24-bit mono at 29.97 fps: 4806, 4803, 4806 bytes
    s24.bits = 24;
    s24.channels = 1;
    // At this rate each frame is 1602, 1601 and 1602 samples of 3 bytes, so two frames hold 4806 +
    // 4803 = 9609 bytes.
    const double ntsc = 30000.0 / 1001;
    struct Case {
        const char* label;
        FakeAudio audio;
        double fps;
        int frames;        // frames written before the finish
        int64_t room;      // bytes the limit allows behind the header
        const char* failure;
        uint64_t kept;     // sample bytes the file keeps
    };
    // Case 1: fault in frame 3 after 1001 of its bytes; whole 4-byte sample frames give 1000. Case
    // 2: third frame gets 2 bytes, less than a 3-byte sample frame, so 9609 odd bytes stay and the
    // pad byte fits. Case 3: 9609 bytes fill the limit, the pad byte does not fit at the finish,
    // and the file keeps 9606 bytes, one sample frame fewer, an even count needing no pad.
    const Case cases[] = {
        {"a frame cut short", s16, 25.0, 10, 3 * 7680 + 1001, "BWF: Failed to write samples", 3 * 7680 + 1000},
        {"odd data with room for its pad byte", s24, ntsc, 3, 9609 + 2, "BWF: Failed to write samples", 9609},
        {"no room for the pad byte at the finish", s24, ntsc, 2, 9609, "BWF: Failed to close file", 9606},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The header's length, from the same audio written without a limit.
        const std::string reference = folder.Path("reference.wav");
        {
            BwfNode n(c.audio);
            ASSERT_TRUE(n.Create());
            write_frames(n, reference, 1, c.fps);
        }
        WaveFile r = parse_wave(read_file(reference));
        ASSERT_TRUE(r.ok) << r.error;
        // The data body's offset gives the header length, so the limit can be set to a number of
        // bytes past it.
        const uint64_t header = r.Find("data")->body;
        // Bytes per sample frame, used to turn kept bytes into a sample count.
        const uint32_t block = uint32_t((c.audio.bits + 7) / 8 * c.audio.channels);

        const std::string path = folder.Path("full.wav"), log = folder.Path("full.log");
        std::remove(path.c_str());
        std::remove((path + ".partial").c_str());
        // Output buffers are flushed before fork, so the child cannot write the parent's buffered
        // text a second time.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The size limit applies only to the child. With SIGXFSZ ignored, a write past the
            // limit fails with an error instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlim_t size = rlim_t(header) + rlim_t(c.room);
            struct rlimit limit = {size, size};
            setrlimit(RLIMIT_FSIZE, &limit);
            fake_host() = FakeHostState{};
            BwfNode n(c.audio);
            // _exit leaves the child without running the test framework's exit handlers. Exit code
            // 10 marks a failed Create and 11 a run where no write failed or a later frame was
            // accepted.
            if (!n.Create()) _exit(10);
            bool failed = false, later = true;
            for (int f = 0; f < c.frames && !failed; ++f) {
                if (n.Frame(f, path.c_str(), c.fps)) continue;
                failed = true;
                // Later frames under the name write nothing and say so.
                later = !n.Frame(f + 1, path.c_str(), c.fps);
            }
            // When no frame failed, the finish itself must fail.
            if (!failed) failed = !n.Frame(c.frames, "", c.fps);
            n.Destroy();
            {
                // The child's host state is lost when it exits, so its logged errors go to a file
                // the parent reads.
                std::ofstream out(log);
                for (const std::string& e : fake_host().errors) out << e << "\n";
            }
            _exit(failed && later ? 0 : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a write failed without the frame or finish failing";
        std::ifstream in(log);
        const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(logged.find(std::string(c.failure) + "\n"), std::string::npos) << logged;
        EXPECT_NE(logged.find("BWF: The audio written so far is kept in " + path + ".partial\n"), std::string::npos)
            << logged;

        EXPECT_FALSE(file_exists_at(path));
        ASSERT_TRUE(file_exists_at(path + ".partial"));
        std::vector<uint8_t> f = read_file(path + ".partial");
        WaveFile w = parse_wave(f);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.form, "RIFF");
        EXPECT_EQ(w.riff_size, f.size() - 8);
        const WaveChunk* data = w.Find("data");
        ASSERT_NE(data, nullptr);
        // The kept file has the same header length as the reference file, so only the data was
        // cut.
        EXPECT_EQ(data->body, header);
        ASSERT_EQ(data->size, c.kept);
        // The kept bytes are divided into whole sample frames and compared with the host's samples
        // from sample 0.
        const std::vector<uint8_t> expected = fake_samples(c.audio, 0, int64_t(c.kept / block), c.audio.channels);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin() + long(header)));
        if (c.kept % 2) {
            EXPECT_EQ(f.back(), 0) << "pad byte";
        }
        CommandResult soxi = run_command("soxi -s " + quoted(path + ".partial"));
        ASSERT_EQ(soxi.status, 0) << soxi.output;
        // soxi must count the same number of samples, kept bytes / bytes per sample frame; 9606 /
        // 3 gives 3202.
        EXPECT_EQ(soxi.output, std::to_string(c.kept / block) + "\n");
    }
}

}  // namespace
