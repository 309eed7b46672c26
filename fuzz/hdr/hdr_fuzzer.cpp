// Fuzz target for the Radiance HDR decoder: each input is a file handed to
// the plug-in's own action entry (header, pixels into a buffer of the
// image's size and into a short one, format, preview).  Whatever the file
// holds, every action must end with a result, touching no memory outside
// its buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kpx/kpx.h"
#include "korvcore/korvcore.h"

extern "C" KpxInformation KPX_Info;
extern "C" bool KPX_LumethAction(KpxInformation* info, int action, void* data);

namespace {

void quiet_log(const char*, ...) {}
void colour_space(int, int) {}
void colour_space_flag(int) {}

KpxLogSuite g_log = [] {
    KpxLogSuite s{};
    s.Info = quiet_log;
    s.Warning = quiet_log;
    s.Error = quiet_log;
    return s;
}();
KpxGfxSuite g_gfx{};  // the conversion on the graphics processor is not fuzzed
KpxNodeV2Suite g_node = [] {
    KpxNodeV2Suite s{};
    s.SetColourSpace = colour_space;
    s.SetColourSpaceFlag = colour_space_flag;
    return s;
}();

void* get_suite(const char* name) {
    if (std::strcmp(name, "Log") == 0) return &g_log;
    if (std::strcmp(name, "GFX") == 0) return &g_gfx;
    if (std::strcmp(name, "NodeV2") == 0) return &g_node;
    return nullptr;
}

void quiet(int, const char*, void*) {}

// Pixel buffers of the fuzz run stay small.
constexpr uint64_t kMostBytes = 16u << 20;

struct State {
    KpxInformation info = KPX_Info;
    int fd = -1;
    std::string path;
    State() {
        kr_set_message_sink(quiet, nullptr);
        info.get_suite = get_suite;
        if (!KPX_LumethAction(&info, KPX_ACTION_CREATE, nullptr)) std::abort();
        fd = memfd_create("fuzz-hdr", 0);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

void read_pixels(State& state, int64_t size) {
    // Exactly `size` bytes, so that the address sanitizer sees any write past them.
    std::vector<uint8_t> buffer(size_t(size > 0 ? size : 1));
    KpxReadPixels record{};
    record.path = state.path.c_str();
    record.buffer = buffer.data();
    record.buffer_size = size;
    KPX_LumethAction(&state.info, KPX_ACTION_READ_PIXELS, &record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State state;
    if (ftruncate(state.fd, 0) != 0 || pwrite(state.fd, data, size, 0) != ssize_t(size)) std::abort();
    KpxFileInfo header{};
    header.path = state.path.c_str();
    if (!KPX_LumethAction(&state.info, KPX_ACTION_READ_HEADER, &header)) return 0;
    if (header.file_width <= 0 || header.file_height <= 0 || header.file_channels != 4) std::abort();
    const uint64_t bytes = uint64_t(header.file_width) * uint64_t(header.file_height) * 4;
    if (bytes > kMostBytes) return 0;

    read_pixels(state, int64_t(bytes));
    read_pixels(state, int64_t(bytes / 3));

    KpxImageFormat format{};
    KPX_LumethAction(&state.info, KPX_ACTION_QUERY_FORMAT, &format);
    if (format.width != header.file_width || format.height != header.file_height) std::abort();

    std::vector<uint8_t> source(bytes, 0x81);
    std::vector<uint8_t> target(17 * 9 * 4);
    KpxPreview preview{};
    preview.source_width = header.file_width;
    preview.source_height = header.file_height;
    preview.source_pixels = source.data();
    preview.target_pixels = target.data();
    preview.target_width = 17;
    preview.target_height = 9;
    KPX_LumethAction(&state.info, KPX_ACTION_MAKE_PREVIEW, &preview);
    return 0;
}
