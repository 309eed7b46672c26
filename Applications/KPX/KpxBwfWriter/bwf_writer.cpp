// KpxBwfWriter: an encoder plug-in that writes the audio of a render into
// Broadcast Wave files.
//
// The host calls action 7 once per video frame with the output file name and
// the frame's timing.  A new name starts a file: the audio format, the clip's
// scene and take, the tape name, the timecode and the track names go into the
// fmt, bext and iXML chunks, and the header is written.  Each frame then
// appends the samples that belong to it.  Another name (or an empty one, or
// destroying the instance) finishes the file: pad byte, final header, close.
//
// A file in progress is written under a temporary name (the final name with
// ".partial" added) and renamed to its final name only once its header is
// final and it is closed, so a file under the requested name is always
// complete.  When a write fails once samples are in the file (a full disk,
// say), the temporary file keeps every whole sample frame it holds, with
// sizes that match them, and the log says where it is.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bwf_chunks.h"
#include "korvcore/korvcore.h"
#include "kpx/audio_tracks.h"
#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/suite_fetch.h"
#include "kpx/kpx.h"
#include "kpx/translate_record.h"

extern "C" {
KPX_VISIBLE constinit KpxInformation KPX_Info = kpx::CodecRecord(
    {"Encoders", "BWF Audio Writer", "Write Broadcast Wave Audio files", "17ec0505-f565-4874-944b-e18f8a4f382c", 1,
     0, 48, "Input"},
    KPX_TYPE_ENCODER, 1, 1, "");
}

namespace {

// The record's category, name and description are shown by the host,
// translated at load time.
[[maybe_unused]] const bool g_record_translated =
    kpx::TranslateRecordTexts(KPX_Info, kpx::kCategory | kpx::kName | kpx::kDescription);

// Suites of the last action 0, shared by all instances.
const KpxLogSuite* g_log = nullptr;
const KpxCtrlSuite* g_ctrl = nullptr;
const KpxNodeV2Suite* g_nodev2 = nullptr;
// Set when the host's version is above 6.1.
bool g_host_above_6_1 = false;

constexpr const char* kTemporarySuffix = ".partial";

void log_error(const char* message) {
    if (g_log && g_log->Error) g_log->Error("%s", message);
}

void log_kept(const std::string& path) {
    if (g_log && g_log->Error) g_log->Error("BWF: The audio written so far is kept in %s", path.c_str());
}

struct BwfInstance {
    KpxFXNode* node = nullptr;
    std::vector<uint8_t> format_body;
    std::vector<uint8_t> bext_body;
    std::string ixml_body;
    uint64_t file_length = 0;  // header, samples and pad byte
    uint64_t header_length = 0;
    uint64_t data_size = 0;    // sample bytes written
    uint32_t block_align = 4;
    FILE* file = nullptr;
    std::string file_name;     // the file in progress, "" when none
    std::string temporary_name;
    double sample_rate = 0;
    int bits = 0;
    int bytes_per_sample = 0;
    int channels = 0;
    uint32_t audio_flags = 0;
    uint64_t channel_mask = 0;
    uint32_t rate = 0;         // sample_rate rounded
};

// Closes and removes the temporary file after a failure.
void abandon_file(BwfInstance& inst) {
    if (inst.file) {
        std::fclose(inst.file);
        inst.file = nullptr;
    }
    if (!inst.temporary_name.empty()) file_delete(inst.temporary_name.c_str());
    inst.temporary_name.clear();
}

// After a failed write: cuts the temporary file to the whole sample frames
// it holds, adds the pad byte (or, with no room for it, drops the last
// frame), writes the header for those sizes and leaves the file where it is.
// The file is written unbuffered, so what it holds is exactly what was
// written before the failure; `most` is the sample bytes it can hold at
// most (a pad byte already written is not a sample).  False when the file
// cannot be made whole; it is left where it is either way.
bool write_header(BwfInstance& inst);
bool keep_written(BwfInstance& inst, uint64_t most) {
    if (inst.file) {
        std::fclose(inst.file);
        inst.file = nullptr;
    }
    const std::string path = inst.temporary_name;
    inst.temporary_name.clear();  // nothing removes it from here on
    if (path.empty() || inst.header_length == 0 || inst.block_align == 0) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    auto unfinished = [&] {
        if (g_log && g_log->Error) g_log->Error("BWF: The audio written so far is left unfinished in %s", path.c_str());
        return false;
    };
    const uint64_t on_disk = fs::file_size(path, ec);
    if (ec || on_disk < inst.header_length) return unfinished();
    uint64_t data = on_disk - inst.header_length;
    if (data > most) data = most;
    data = data / inst.block_align * inst.block_align;
    fs::resize_file(path, inst.header_length + data, ec);
    if (ec) return unfinished();
    if (data % 2 != 0) {
        // The pad byte extends the file by one zero byte; where the disk
        // takes no more, the last frame goes instead (an odd data size
        // means an odd frame size, so the rest is even).
        fs::resize_file(path, inst.header_length + data + 1, ec);
        if (ec) {
            data -= inst.block_align;
            fs::resize_file(path, inst.header_length + data, ec);
            if (ec) return unfinished();
        }
    }
    inst.data_size = data;
    inst.file_length = inst.header_length + data + data % 2;
    inst.file = kr_utf8_fopen(path.c_str(), "r+b");
    if (!inst.file) return unfinished();
    bool ok = write_header(inst);
    ok = std::fclose(inst.file) == 0 && ok;
    inst.file = nullptr;
    if (!ok) return unfinished();
    log_kept(path);
    return true;
}

// Seeks to the start and writes the header from the current sizes.
bool write_header(BwfInstance& inst) {
    if (!inst.file || std::fseek(inst.file, 0, SEEK_SET) != 0) return false;
    std::vector<uint8_t> header = bwf::file_header(inst.file_length, inst.data_size, inst.block_align,
                                                   inst.format_body, inst.bext_body, inst.ixml_body);
    if (std::fwrite(header.data(), 1, header.size(), inst.file) != header.size()) return false;
    if (inst.file_length == 0) inst.file_length = header.size();
    return true;
}

// Finishes the file in progress: pad byte, final header, close, and the move
// to its final name.  Reports "BWF: Failed to close file" on any failure.
bool finish_file(BwfInstance& inst) {
    if (!inst.file) {
        log_error("BWF: Failed to close file");
        return false;
    }
    bool ok = true;
    if (inst.data_size % 2 != 0) {
        if (std::fseek(inst.file, 0, SEEK_END) != 0 || std::fputc(0, inst.file) == EOF)
            ok = false;
        else
            inst.file_length += 1;
    }
    ok = ok && write_header(inst);
    ok = ok && std::fflush(inst.file) == 0;
    if (ok) {
        int closed = std::fclose(inst.file);
        inst.file = nullptr;
        ok = closed == 0;
    }
    if (!ok) {
        log_error("BWF: Failed to close file");
        keep_written(inst, inst.data_size);
        return false;
    }
    if (file_move(inst.temporary_name.c_str(), inst.file_name.c_str(), true) != 0) {
        // The file is complete; only its name could not be given.
        log_error("BWF: Failed to close file");
        log_kept(inst.temporary_name);
        inst.temporary_name.clear();
        return false;
    }
    inst.temporary_name.clear();
    return true;
}

// The node's track list.  The plug-in does not link the host's services
// library, so the node's type information is not at hand: the call goes
// through the node's table of virtual functions unchecked by the sanitizer.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
KpxAudioTrackList* audio_tracks(KpxFXNode* node, double time) {
    return static_cast<KpxAudioTrackList*>(node->GetAudioTracks(time, nullptr));
}

// Track names per channel.  The items of the node's track list take channel
// positions one after another; names are taken from the first item that names
// one of its channels onward, each at its own channel position.
std::vector<std::string> track_names(KpxFXNode* node, double time, int channels) {
    std::vector<std::string> names(size_t(channels > 0 ? channels : 0));
    if (!node || channels <= 0) return names;
    KpxAudioTrackList* list = audio_tracks(node, time);
    if (!list) return names;
    const int count = list->Count();
    int position = 0;
    bool naming = false;
    for (int i = 0; i < count && position < bwf::kMaxChannels; ++i) {
        KpxAudioTrack* item = list->Item(i);
        KpxAudioTrackInfo info{};
        if (!item || !item->GetInfo(&info) || info.channels <= 0) continue;
        for (int c = 0; c < info.channels && !naming; ++c) {
            const char* name = item->GetChannelName(c);
            naming = name && *name;
        }
        if (naming) {
            for (int c = 0; c < info.channels && position + c < channels; ++c) {
                const char* name = item->GetChannelName(c);
                names[size_t(position + c)] = name ? name : "";
            }
        }
        position += info.channels;
    }
    return names;
}

// Scene and take of the clip under frame f.
void clip_texts(KpxFXNode* node, double f, std::string& scene, std::string& take) {
    KpxClip clip = g_nodev2->GetClip(node, f);
    if (!clip) return;
    int index = g_nodev2->FindClipField(clip, KPX_CLIP_FIELD_SCENE);
    if (index >= 0) scene = bwf::cut_text(g_nodev2->GetClipText(clip, index), bwf::kSceneTextMax);
    index = g_nodev2->FindClipField(clip, KPX_CLIP_FIELD_TAKE);
    if (index >= 0) take = bwf::cut_text(g_nodev2->GetClipText(clip, index), bwf::kSceneTextMax);
    g_nodev2->ReleaseClip(node, clip);
}

// Steps of a new file after the name change: audio format, chunk bodies,
// open, header.  False after reporting the failure.
bool start_file(BwfInstance& inst, const KpxWriteFrame& frame) {
    const double f = frame.frame, r = frame.frame_rate;

    double sample_rate = 0;
    int bits = 0, bytes = 0, channels = 0;
    uint32_t flags = 0;
    if (!g_nodev2->GetAudioInfo(inst.node, f, &sample_rate, &bits, &bytes, &channels, &flags) ||
        !std::isfinite(sample_rate) || sample_rate < 1.0 || sample_rate > double(0xFFFFFFFFu / 512) ||
        bits < 1 || bits > 64 || channels < 1) {
        log_error("BWF: No Audio info");
        return false;
    }
    inst.sample_rate = sample_rate;
    inst.bits = bits;
    inst.bytes_per_sample = (bits + 7) / 8;
    inst.channels = channels > bwf::kMaxChannels ? bwf::kMaxChannels : channels;
    inst.audio_flags = flags & ~1u;
    inst.channel_mask = inst.channels == 64 ? ~0ull : (1ull << inst.channels) - 1;
    inst.rate = uint32_t(std::llround(sample_rate));
    inst.block_align = uint32_t(inst.bytes_per_sample) * uint32_t(inst.channels);

    bwf::Metadata meta;
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &meta.local_time);
    meta.tape = bwf::cut_text(frame.tape_name, bwf::kSceneTextMax);
    clip_texts(inst.node, f, meta.scene, meta.take);
    meta.frame_rate = r;
    meta.rate = inst.rate;
    meta.bits = inst.bits;
    meta.channels = inst.channels;
    meta.fraction = bwf::rate_fraction(r);
    meta.timestamp_rate = bwf::timestamp_rate(inst.rate, meta.fraction.m);
    meta.time_reference = bwf::time_reference(frame.timecode, meta.timestamp_rate, r);
    meta.track_names = track_names(inst.node, f / r, inst.channels);

    try {
        inst.format_body =
            bwf::format_body(inst.audio_flags, inst.channels, inst.rate, inst.bits, inst.bytes_per_sample);
    } catch (const std::bad_alloc&) {
        log_error("BWF: Failed to set format");
        return false;
    }
    try {
        inst.bext_body = bwf::bext_body(meta);
    } catch (const std::bad_alloc&) {
        log_error("BWF: Failed to set BEXT chunk");
        return false;
    }
    try {
        inst.ixml_body = bwf::ixml_body(meta);
    } catch (const std::bad_alloc&) {
        log_error("BWF: Failed to set iXML chunk");
        return false;
    }

    if (inst.file) {
        log_error("BWF: Failed to open file");
        return false;
    }
    inst.file_length = 0;
    inst.data_size = 0;
    inst.temporary_name = inst.file_name + kTemporarySuffix;
    inst.file = kr_utf8_fopen(inst.temporary_name.c_str(), "wb");
    if (!inst.file) {
        inst.temporary_name.clear();
        log_error("BWF: Failed to open file");
        return false;
    }
    // Unbuffered: every frame is one write, and after a failed one the file
    // holds exactly what was written before it.
    std::setvbuf(inst.file, nullptr, _IONBF, 0);
    if (!write_header(inst)) {
        abandon_file(inst);
        log_error("BWF: Failed to write header");
        return false;
    }
    inst.header_length = inst.file_length;
    return true;
}

// Appends the samples of one frame.
bool write_samples(BwfInstance& inst, const KpxWriteFrame& frame) {
    const double f = frame.frame, r = frame.frame_rate;
    const int64_t s0 = bwf::frame_first_sample(inst.rate, f, r);
    const int64_t s1 = bwf::frame_first_sample(inst.rate, f + 1, r);
    const int64_t n = s1 - s0;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t size = 0;
    if (n > 0 && inst.block_align > 0 && uint64_t(n) <= std::numeric_limits<size_t>::max() / inst.block_align) {
        size = uint64_t(n) * inst.block_align;
        buffer.reset(new (std::nothrow) uint8_t[size]());
    }
    if (!inst.file || !buffer || size == 0) {
        log_error("BWF: Failed to write samples");
        return false;
    }
    uint64_t got = g_nodev2->ReadAudio(inst.node, inst.sample_rate, inst.bits, inst.bytes_per_sample,
                                       int(inst.audio_flags), inst.channel_mask, f / r, uint64_t(n),
                                       buffer.get(), size);
    if (got < uint64_t(n)) std::memset(buffer.get() + got * inst.block_align, 0, size - got * inst.block_align);
    if (std::fwrite(buffer.get(), 1, size, inst.file) != size) {
        // The file can no longer be completed: it keeps what it holds.
        log_error("BWF: Failed to write samples");
        keep_written(inst, inst.data_size + size);
        return false;
    }
    inst.file_length += size;
    inst.data_size += size;
    return true;
}

// The frame position and rate of a record that starts a file or carries
// samples; finishing a file needs neither.
bool valid_timing(const KpxWriteFrame& frame) {
    if (std::isfinite(frame.frame) && bwf::valid_frame_rate(frame.frame_rate)) return true;
    log_error("BWF: Failed to write samples");
    return false;
}

bool write_frame(BwfInstance& inst, const KpxWriteFrame* frame) {
    if (!frame) {
        log_error("BWF: Failed to write samples");
        return false;
    }
    const std::string name = frame->file_name ? frame->file_name : "";
    if (name != inst.file_name) {
        if (!inst.file_name.empty()) {
            if (!finish_file(inst)) {
                inst.file_name.clear();
                return false;
            }
        }
        inst.file_name = name;
        if (name.empty()) return true;
        if (!valid_timing(*frame) || !start_file(inst, *frame)) return false;
    }
    if (inst.file_name.empty()) return true;
    return valid_timing(*frame) && write_samples(inst, *frame);
}

bool create_instance(KpxInformation* info, const KpxHostVersion* version) {
    g_host_above_6_1 = version && (version->major > 6 || (version->major == 6 && version->minor >= 2));
    // The suites come first, so that a missing one leaves no instance behind.
    if (!kpx::FetchSuites(info, kpx::Suite("Log", g_log), kpx::Suite("Ctrl", g_ctrl), kpx::Suite("NodeV2", g_nodev2)))
        return false;
    auto* inst = new (std::nothrow) BwfInstance;
    if (!inst) return false;
    inst->node = info->node;
    info->instance = inst;
    return true;
}

bool destroy_instance(KpxInformation* info) {
    auto* inst = static_cast<BwfInstance*>(info->instance);
    if (inst) {
        if (!inst->file_name.empty()) finish_file(*inst);
        else if (inst->file) abandon_file(*inst);
        delete inst;
    }
    info->instance = nullptr;
    return true;
}

bool query_encoder(KpxEncoderInfo* out) {
    if (!out) return false;
    out->extension = "wav";
    out->flag_a = 1;
    if (g_host_above_6_1) out->flag_b = 1;
    return true;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    if (!info) return false;
    try {
        switch (action) {
        case KPX_ACTION_CREATE:
            return create_instance(info, static_cast<const KpxHostVersion*>(data));
        case KPX_ACTION_DESTROY:
            return destroy_instance(info);
        case KPX_ACTION_WRITE_FRAME: {
            auto* inst = static_cast<BwfInstance*>(info->instance);
            if (!inst) return false;
            return write_frame(*inst, static_cast<const KpxWriteFrame*>(data));
        }
        case KPX_ACTION_QUERY_ENCODER:
            return query_encoder(static_cast<KpxEncoderInfo*>(data));
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}
