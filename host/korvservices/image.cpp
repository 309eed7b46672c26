// Image records: one record and one aligned block of pixel memory.
#include "korvservices/image.h"
#include "imageformat/imageformat.h"

#include <cstdlib>
#include <new>

_image_str* mem_alloc_image(int width, int height, int channels, int depth_code, int heap) {
    (void)heap;
    uint64_t bytes = image_pixel_bytes(width, height, channels, depth_code);
    if (bytes == 0) return nullptr;
    auto* image = new (std::nothrow) _image_str{};
    if (!image) return nullptr;
    void* data = nullptr;
    if (posix_memalign(&data, 64, static_cast<size_t>(bytes)) != 0) {
        delete image;
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->channels = channels;
    image->flags = depth_code;
    image->data = data;
    return image;
}

void mem_free_image(_image_str* image) {
    if (!image) return;
    std::free(image->data);
    delete image;
}

// The base of every format object: the host's constructor sets
// the table pointer (the compiler's part) and the host's word; this host
// keeps nothing in the word.
ImageFormat::ImageFormat() : host_word_(0) {}

ImageFormat::~ImageFormat() = default;
