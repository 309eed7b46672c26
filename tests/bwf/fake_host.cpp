/*
 * Provides the fake host behind the Broadcast Wave writer tests. BwfLibrary::Get loads the plug-in
 * once; each BwfNode copies its information record and points it at get_suite and its own
 * FakeNode, then passes actions to the plug-in's entry. The plug-in fetches suites by name, and
 * the NodeV2 functions find the FakeNode by dynamic_cast and answer from its FakeAudio, recording
 * each read and counting open clips. All log messages collect in one process-wide FakeHostState
 * shared by every node. Shell, file and temporary-folder helpers for checking the written files
 * follow.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

// Scrambles a 64-bit value so that neighbouring sample indices give unrelated bits; it is pure, so
// a test can recompute any expected sample.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Nothing here clears this state, so errors from every node in the process accumulate.
FakeHostState g_state;

// Info, Warning and Error all route here, so Logged cannot tell levels apart; vsnprintf truncates
// text past 1023 characters.
void log_error(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_state.errors.emplace_back(text);
}

// Yields null for a null node or one of another type, which each suite function checks before use.
FakeNode* as_fake(KpxFXNode* node) { return dynamic_cast<FakeNode*>(node); }

// Fails without touching the outputs when info_ok is false; otherwise reports the fields verbatim,
// even a bytes value that disagrees with bits.
bool get_audio_info(KpxFXNode* node, double, double* rate, int* bits, int* bytes, int* channels,
                    uint32_t* flags) {
    FakeNode* fake = as_fake(node);
    if (!fake || !fake->audio.info_ok) return false;
    *rate = fake->audio.sample_rate;
    *bits = fake->audio.bits;
    *bytes = fake->audio.bytes;
    *channels = fake->audio.channels;
    *flags = fake->audio.flags;
    return true;
}

uint64_t read_audio(KpxFXNode* node, double rate, int bits, int bytes_per_sample, int flags, uint64_t mask,
                    double start, uint64_t samples, void* buffer, uint64_t buffer_bytes) {
    FakeNode* fake = as_fake(node);
    if (!fake) return 0;
    fake->reads.push_back({rate, bits, bytes_per_sample, flags, mask, start, samples, buffer_bytes});
    // Channels come from the mask's bit count: mask 0b101 gives 2 channels, generated as channels
    // 0 and 1.
    int channels = __builtin_popcountll(mask);
    uint64_t deliver = samples;
    // A negative limit means no cap; with limit 100 and 480 samples asked, 100 are filled and
    // returned.
    if (fake->audio.deliver_limit >= 0 && uint64_t(fake->audio.deliver_limit) < deliver)
        deliver = uint64_t(fake->audio.deliver_limit);
    // A host fills only what it delivers; mark the rest so that a plug-in
    // that forgets to clear it is caught.
    std::memset(buffer, 0xA5, buffer_bytes);
    // Start is in seconds: 0.5 at 48000 Hz gives first index 24000; sample width follows
    // FakeAudio.bits, not the requested bits.
    std::vector<uint8_t> bytes =
        fake_samples(fake->audio, std::llround(start * fake->audio.sample_rate), int64_t(deliver), channels);
    // The copy stops at buffer_bytes so a small buffer is not overrun, while the return still
    // reports the delivered count.
    std::memcpy(buffer, bytes.data(), std::min<uint64_t>(bytes.size(), buffer_bytes));
    return deliver;
}

struct FakeClip {
    FakeNode* node;
};

// Returns null when neither scene nor take is set; each clip raises clips_open so a test can check
// that every clip is released.
KpxClip get_clip(KpxFXNode* node, double) {
    FakeNode* fake = as_fake(node);
    if (!fake || (!fake->audio.scene && !fake->audio.take)) return nullptr;
    ++fake->clips_open;
    return reinterpret_cast<KpxClip>(new FakeClip{fake});
}

// Indices 10 and 20 are the ones get_clip_text accepts; -1 means the field is absent.
int find_clip_field(KpxClip clip, int field) {
    auto* c = reinterpret_cast<FakeClip*>(clip);
    if (field == KPX_CLIP_FIELD_SCENE && c->node->audio.scene) return 10;
    if (field == KPX_CLIP_FIELD_TAKE && c->node->audio.take) return 20;
    return -1;
}

const char* get_clip_text(KpxClip clip, int index) {
    auto* c = reinterpret_cast<FakeClip*>(clip);
    if (index == 10) return c->node->audio.scene->c_str();
    if (index == 20) return c->node->audio.take->c_str();
    return nullptr;
}

// Balances get_clip: the count drops and the handle is freed.
void release_clip(KpxFXNode* node, KpxClip clip) {
    if (FakeNode* fake = as_fake(node)) --fake->clips_open;
    delete reinterpret_cast<FakeClip*>(clip);
}

// Members not named stay null, so the Ctrl suite offers no functions at all.
KpxLogSuite g_log_suite{.Info = log_error, .Warning = log_error, .Error = log_error};
KpxCtrlSuite g_ctrl_suite{};
KpxNodeV2Suite g_nodev2_suite{.ReadAudio = read_audio, .GetClip = get_clip, .GetClipText = get_clip_text,
                              .FindClipField = find_clip_field, .ReleaseClip = release_clip,
                              .GetAudioInfo = get_audio_info};

void* get_suite(const char* name) {
    // Checked first so a test can refuse a suite this host would otherwise give; unknown names
    // also get null.
    if (g_state.missing_suites.count(name)) return nullptr;
    if (!std::strcmp(name, "Log")) return &g_log_suite;
    if (!std::strcmp(name, "Ctrl")) return &g_ctrl_suite;
    if (!std::strcmp(name, "NodeV2")) return &g_nodev2_suite;
    return nullptr;
}

}  // namespace

void fake_sample(const FakeAudio& audio, int64_t index, int channel, int, uint8_t* out) {
    uint64_t h = mix(uint64_t(index) * 131 + uint64_t(channel));
    // Bytes round bits up: 24 or 20 bits give 3.
    int bytes = (audio.bits + 7) / 8;
    if (audio.flags & 0x80) {
        // h modulo 2^21, less 2^20, lies in [-2^20, 2^20), so the value lies in [-1, 1) in steps
        // of 2^-20.
        float value = float(int64_t(h % (1u << 21)) - (1 << 20)) / float(1 << 20);
        std::memcpy(out, &value, 4);
        return;
    }
    // Integer samples take h's low bytes in little-endian order.
    for (int b = 0; b < bytes; ++b) out[b] = uint8_t(h >> (8 * b));
}

std::vector<uint8_t> fake_samples(const FakeAudio& audio, int64_t first, int64_t count, int channels) {
    int bytes = (audio.bits + 7) / 8;
    // Frames are interleaved: 2 frames of 2 channels at 16 bits fill 8 bytes.
    std::vector<uint8_t> out(size_t(count) * size_t(channels) * size_t(bytes));
    uint8_t* p = out.data();
    for (int64_t s = 0; s < count; ++s)
        for (int c = 0; c < channels; ++c, p += bytes) fake_sample(audio, first + s, c, channels, p);
    return out;
}

// Holds copies of the node's tracks; the Item pointers it hands out point into items.
class FakeNode::List : public KpxAudioTrackList {
public:
    class Item : public KpxAudioTrack {
    public:
        explicit Item(const FakeTrack& t) : track(t) {}
        bool GetInfo(KpxAudioTrackInfo* info) override {
            if (!track.readable) return false;
            info->channels = track.channels;
            info->flags = 0;
            return true;
        }
        const char* GetChannelName(int channel) override {
            // The unsigned cast turns a negative channel into a huge index, so it gets null too.
            return size_t(channel) < track.names.size() ? track.names[size_t(channel)] : nullptr;
        }
        FakeTrack track;
    };
    explicit List(const std::vector<FakeTrack>& tracks) {
        for (const FakeTrack& t : tracks) items.emplace_back(t);
    }
    int Count() override { return int(items.size()); }
    KpxAudioTrack* Item(int index) override {
        return index >= 0 && size_t(index) < items.size() ? &items[size_t(index)] : nullptr;
    }
    std::vector<class Item> items;
};

FakeNode::FakeNode(FakeAudio a) : audio(std::move(a)) {}

// Returns null with no tracks; each call replaces the list built by the previous one.
void* FakeNode::GetAudioTracks(double, void*) {
    if (audio.tracks.empty()) return nullptr;
    list_ = std::make_unique<List>(audio.tracks);
    return static_cast<KpxAudioTrackList*>(list_.get());
}

bool FakeHostState::Logged(const std::string& message) const {
    for (const std::string& e : errors)
        if (e == message) return true;
    return false;
}

FakeHostState& fake_host() { return g_state; }

const BwfLibrary& BwfLibrary::Get() {
    // A function-local static runs this once per process; on a load failure info and entry stay
    // null, so every Action returns false.
    static BwfLibrary library = [] {
        BwfLibrary l;
        // KORV_BIN_DIR defaults to the working folder.
        const char* dir = std::getenv("KORV_BIN_DIR");
        std::string path = std::string(dir ? dir : ".") + "/KpxBwfWriter.kpx";
        l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
            return l;
        }
        l.info = static_cast<const KpxInformation*>(dlsym(l.handle, KPX_INFO_SYMBOL));
        l.entry = reinterpret_cast<KpxActionEntry>(dlsym(l.handle, KPX_ACTION_SYMBOL));
        return l;
    }();
    return library;
}

BwfNode::BwfNode(FakeAudio audio) : node(std::move(audio)) {
    const BwfLibrary& l = BwfLibrary::Get();
    // The plug-in's own record is copied, then get_suite and node are overwritten so calls reach
    // this host and this node.
    if (l.info) record = *l.info;
    record.get_suite = get_suite;
    record.node = &node;
}

BwfNode::~BwfNode() {
    // Only destroys when the plug-in has set an instance.
    if (record.instance) Destroy();
}

bool BwfNode::Action(int action, void* data) {
    const BwfLibrary& l = BwfLibrary::Get();
    return l.entry && l.entry(&record, action, data);
}

bool BwfNode::Create(int major, int minor) {
    KpxHostVersion version{major, minor};
    return Action(KPX_ACTION_CREATE, &version);
}

bool BwfNode::Destroy() { return Action(KPX_ACTION_DESTROY, nullptr); }

bool BwfNode::Frame(double frame, const char* file_name, double frame_rate, const char* timecode,
                    const char* tape) {
    KpxWriteFrame w{.frame = frame, .file_name = file_name, .timecode = timecode, .tape_name = tape,
                    .frame_rate = frame_rate};
    return Action(KPX_ACTION_WRITE_FRAME, &w);
}

TempFolder::TempFolder() {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy; on
    // failure path_ stays empty and the destructor does nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "bwf-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Restore permissions a test took away, then remove everything.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec))
        if (entry.is_directory(ec)) chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

CommandResult run_command(const std::string& command) {
    CommandResult r;
    // Standard error is merged into the output; status stays -1 when the pipe fails or the command
    // does not exit normally.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Wraps in single quotes, each embedded quote becoming '\'': it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// True for any existing entry, folders included.
bool file_exists_at(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
