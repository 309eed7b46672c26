// A host for the Broadcast Wave writer tests: loads the built .kpx the way
// the host does (local binding, the two exports), copies its record per node,
// and answers the suites the plug-in fetches with a node whose audio is known
// sample for sample.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kpx/audio_tracks.h"
#include "kpx/korvservices.h"
#include "kpx/kpx.h"

// One source track of the node: its channels and their names.
struct FakeTrack {
    int channels = 1;
    std::vector<const char*> names;  // per channel; null when unnamed
    bool readable = true;            // false: GetInfo fails
};

// The audio a node delivers and the clip it sits in.
struct FakeAudio {
    bool info_ok = true;
    double sample_rate = 48000;
    int bits = 16;
    int bytes = 2;          // what GetAudioInfo reports (the plug-in recomputes it)
    int channels = 2;
    uint32_t flags = 0;     // 0x80: floating point
    std::optional<std::string> scene, take;
    std::vector<FakeTrack> tracks;
    int64_t deliver_limit = -1;  // ReadAudio delivers at most this many samples (-1: all)
};

// Bytes of one sample: integer formats use the low `bytes` bytes of a hash of
// (sample index, channel); 32-bit float uses k / 2^20 for k in [-2^20, 2^20),
// which survives a round trip through 32-bit integers exactly.
void fake_sample(const FakeAudio& audio, int64_t index, int channel, int channels, uint8_t* out);
// The bytes of `count` sample frames from `first`, `channels` channels each.
std::vector<uint8_t> fake_samples(const FakeAudio& audio, int64_t first, int64_t count, int channels);

class FakeNode : public KpxFXNode {
public:
    explicit FakeNode(FakeAudio audio);
    void* GetAudioTracks(double time, void* out) override;

    FakeAudio audio;
    // What the plug-in asked for.
    struct Read {
        double rate;
        int bits, bytes_per_sample, flags;
        uint64_t mask;
        double start;
        uint64_t samples, buffer_bytes;
    };
    std::vector<Read> reads;
    int clips_open = 0;

private:
    class List;
    std::unique_ptr<List> list_;
};

// Messages the plug-in logged, and suites the host refuses.
struct FakeHostState {
    std::vector<std::string> errors;
    std::set<std::string> missing_suites;
    bool Logged(const std::string& message) const;
};
FakeHostState& fake_host();

// The loaded plug-in library.
struct BwfLibrary {
    void* handle = nullptr;
    const KpxInformation* info = nullptr;
    KpxActionEntry entry = nullptr;
    static const BwfLibrary& Get();  // loaded once per test program
};

// One node running the plug-in.
class BwfNode {
public:
    explicit BwfNode(FakeAudio audio = {});
    ~BwfNode();
    bool Create(int major = 7, int minor = 0);
    bool Destroy();
    bool Frame(double frame, const char* file_name, double frame_rate, const char* timecode = nullptr,
               const char* tape = nullptr);
    bool Action(int action, void* data);
    KpxInformation record{};
    FakeNode node;
};

// A fresh folder under the temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command; its standard output (and error) and exit code.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);
std::string quoted(const std::string& text);  // for the shell
std::vector<uint8_t> read_file(const std::string& path);
bool file_exists_at(const std::string& path);
