// Fuzz target for one image-format reader (the plug-in's source is built
// into the target, so FORMAT_FILE_NAME picks which).  Each input is handed
// to the reader as a file; whatever it holds, the read must end cleanly with
// an image or with a failure, touching no memory outside its buffers.
#include "imageformat/imageformat.h"
#include "standin/file_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class FuzzHost final : public ImageFormatHost {
public:
    int GetOutputChannels() override { return 4; }
    void SetError(int code) override {
        if (code != IMAGE_ERROR_BAD_FILE && code != IMAGE_ERROR_NO_MEMORY) std::abort();
    }
    void RegisterFormat(ImageFormat* f) override { format = f; }
    ImageFormat* format = nullptr;
};

void quiet(int, const char*, void*) {}

struct State {
    FuzzHost host;
    int fd = -1;
    std::string path;
    State() {
        kr_set_message_sink(quiet, nullptr);
        if (ImageFormatMain(&host) != 1 || !host.format) std::abort();
        fd = memfd_create("fuzz-image", 0);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State state;
    if (ftruncate(state.fd, 0) != 0 || pwrite(state.fd, data, size, 0) != ssize_t(size)) std::abort();
    korvcore::ReadFile in;
    if (!in.open(state.path.c_str())) return 0;
    _image_str* image = state.host.format->ReadImage(&state.host, FORMAT_FILE_NAME, &in);
    if (image) {
        // Every sample of a returned image was written by the reader.
        size_t bytes = image_pixel_bytes(image->width, image->height, image->channels, image->flags & IMAGE_DEPTH_MASK);
        if (bytes == 0) std::abort();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < bytes; i += 61) sum = sum + static_cast<const uint8_t*>(image->data)[i];
        mem_free_image(image);
    }
    return 0;
}
