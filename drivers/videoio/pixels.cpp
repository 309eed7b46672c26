// Pixel conversion of captured frames:
//   NV12  -> code 10, the Y plane and the interleaved U V plane unchanged
//   YUYV  -> code 1, each byte pair swapped (Y U Y V becomes U Y V Y)
//   UYVY  -> code 1, unchanged
//   GREY  -> code 3, each byte v becomes v v v 255
//   BGR24 -> code 3, each b0 b1 b2 becomes b2 b1 b0 255
#include "pixels.h"

#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>

#include "korvcore/korvcore.h"
#include "kpx/videoio.h"

namespace uvc {

namespace {

// Copies of a whole frame at once go through KorvCore's threaded copy.
constexpr size_t kLargeCopy = 1u << 20;

void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n >= kLargeCopy)
        memcpy_mt(dst, src, n);
    else
        std::memcpy(dst, src, n);
}

// Bytes of one source row of a packed format.
int packed_row(uint32_t fourcc, int width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return width * 2;
    case V4L2_PIX_FMT_GREY:
        return width;
    case V4L2_PIX_FMT_BGR24:
        return width * 3;
    case V4L2_PIX_FMT_NV12:
        return width;
    default:
        return 0;
    }
}

}  // namespace

PixelLayout LayoutFor(uint32_t fourcc, int width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
        return {KORV_VIDEOIO_PIXEL_NV12, width * 3 / 2};
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return {KORV_VIDEOIO_PIXEL_UYVY, width * 2};
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_BGR24:
        return {KORV_VIDEOIO_PIXEL_RGBA, width * 4};
    default:
        return {};
    }
}

void ConvertFrame(uint32_t fourcc, const uint8_t* src, size_t src_size, int width, int height, int stride,
                  uint8_t* dst, size_t dst_size) {
    if (!dst || dst_size == 0) return;
    std::memset(dst, 0, dst_size);
    if (!src || width <= 0 || height <= 0) return;
    const size_t row = static_cast<size_t>(packed_row(fourcc, width));
    if (row == 0) return;
    const size_t pitch = stride == 0 ? row : static_cast<size_t>(std::abs(stride));
    if (pitch < row) return;  // rows would overlap: not a frame of this size
    const bool bottom_up = stride < 0;

    if (fourcc == V4L2_PIX_FMT_NV12) {
        // Y plane of `height` rows, then height / 2 rows of U V pairs, each
        // `pitch` bytes apart in the source and packed in the frame.
        const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
        const size_t out_total = w * h * 3 / 2;
        if (out_total > dst_size) return;
        if (pitch == w && src_size >= out_total) {
            copy_bytes(dst, src, out_total);
            return;
        }
        const size_t rows = h + h / 2;
        for (size_t r = 0; r < rows; ++r) {
            const size_t at = r * pitch;
            if (at + w > src_size || (r + 1) * w > out_total) break;
            std::memcpy(dst + r * w, src + at, w);
        }
        return;
    }

    const PixelLayout layout = LayoutFor(fourcc, width);
    const size_t out_row = static_cast<size_t>(layout.row_size);
    for (int y = 0; y < height; ++y) {
        const size_t src_row_index = bottom_up ? static_cast<size_t>(height - 1 - y) : static_cast<size_t>(y);
        const size_t at = src_row_index * pitch;
        if (at + row > src_size) {
            if (bottom_up) continue;  // later rows lie lower in memory
            break;
        }
        if ((static_cast<size_t>(y) + 1) * out_row > dst_size) break;
        const uint8_t* s = src + at;
        uint8_t* d = dst + static_cast<size_t>(y) * out_row;
        switch (fourcc) {
        case V4L2_PIX_FMT_UYVY:
            std::memcpy(d, s, row);
            break;
        case V4L2_PIX_FMT_YUYV:
            for (size_t i = 0; i + 1 < row; i += 2) {
                d[i] = s[i + 1];
                d[i + 1] = s[i];
            }
            break;
        case V4L2_PIX_FMT_GREY:
            for (int x = 0; x < width; ++x) {
                d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = s[x];
                d[4 * x + 3] = 255;
            }
            break;
        case V4L2_PIX_FMT_BGR24:
            for (int x = 0; x < width; ++x) {
                d[4 * x] = s[3 * x + 2];
                d[4 * x + 1] = s[3 * x + 1];
                d[4 * x + 2] = s[3 * x];
                d[4 * x + 3] = 255;
            }
            break;
        }
    }
}

}  // namespace uvc
