// KorvServices: the host's image record and its allocation.
//
// An image is one `_image_str` record plus one block of pixel memory.  The
// rows lie one after another with no padding; a row is width x channels
// samples, the samples of a pixel side by side (R, G, B, A, or grey alone).
// Without IMAGE_FLAG_TOP_FIRST the first row in memory is the bottom row of
// the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KORVSERVICES_API __attribute__((visibility("default")))
#else
#define KORVSERVICES_API
#endif

// Depth codes (bits 0-2 of `flags`): the size and kind of one sample.
enum {
    IMAGE_DEPTH_8 = 0,      // 8-bit unsigned samples
    IMAGE_DEPTH_16 = 2,     // 16-bit unsigned samples, native (little-endian) order
    IMAGE_DEPTH_FLOAT = 4,  // 32-bit float samples (render targets)
};
enum {
    IMAGE_DEPTH_MASK = 0x7,
    IMAGE_FLAG_ALPHA = 0x100,      // the fourth channel is alpha
    IMAGE_FLAG_TOP_FIRST = 0x800,  // rows are stored top row first
};

// The heap every image reader passes to mem_alloc_image.
enum { MEM_HEAP_ID = -1 };

// The most pixel memory one image may take: 1 GiB.  Readers check a header's
// size against it (in 64-bit arithmetic) before they allocate anything, so a
// hostile header cannot make the host reserve absurd amounts of memory.
constexpr uint64_t IMAGE_MAX_BYTES = uint64_t(1) << 30;

struct _image_str {
    int32_t width;     // offset 0: pixels per row
    int32_t height;    // offset 4: rows
    int32_t channels;  // offset 8: samples per pixel
    int32_t flags;     // offset 12: depth code and IMAGE_FLAG_* bits
    void* data;        // offset 16: pixel memory
};
static_assert(offsetof(_image_str, width) == 0 && offsetof(_image_str, height) == 4 &&
                  offsetof(_image_str, channels) == 8 && offsetof(_image_str, flags) == 12 &&
                  offsetof(_image_str, data) == 16,
              "the plug-ins rely on these offsets");

// Bytes per sample of a depth code; 0 for a code that is not one of the above.
inline int image_depth_bytes(int depth_code) {
    switch (depth_code) {
    case IMAGE_DEPTH_8: return 1;
    case IMAGE_DEPTH_16: return 2;
    case IMAGE_DEPTH_FLOAT: return 4;
    default: return 0;
    }
}

// Pixel bytes of an image of that shape, computed in 64 bits; 0 when a value
// is not positive, the depth code is unknown, or the size passes
// IMAGE_MAX_BYTES.
inline uint64_t image_pixel_bytes(int64_t width, int64_t height, int64_t channels, int depth_code) {
    int sample = image_depth_bytes(depth_code);
    if (width <= 0 || height <= 0 || channels <= 0 || sample == 0) return 0;
    if (width > INT32_MAX || height > INT32_MAX || channels > 64) return 0;
    uint64_t bytes = uint64_t(width) * uint64_t(height);  // < 2^62
    if (bytes > IMAGE_MAX_BYTES) return 0;
    bytes *= uint64_t(channels) * uint64_t(sample);        // < 2^30 * 256
    return bytes > IMAGE_MAX_BYTES ? 0 : bytes;
}

// Creates an image record with uninitialised pixel memory (64-byte aligned).
// `flags` gets the depth code alone.  Null when the shape is refused by
// image_pixel_bytes or memory is short.  `heap` is accepted for the host's
// heaps; every caller passes MEM_HEAP_ID.
KORVSERVICES_API _image_str* mem_alloc_image(int width, int height, int channels, int depth_code, int heap);
// Frees the record and its pixel memory; null is ignored.
KORVSERVICES_API void mem_free_image(_image_str* image);
