// Conversion of captured frames into the pixel layouts the host takes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uvc {

// How frames of one V4L2 pixel format reach the host.
struct PixelLayout {
    int code = 0;       // the frame's pixel-format code (0: not converted)
    int row_size = 0;   // bytes of one row in the frame's buffer
};

// The layout for a V4L2 pixel format and width; code 0 for a format the
// driver does not convert.
PixelLayout LayoutFor(uint32_t fourcc, int width);

// Converts one frame of `width` x `height` from `src` (`src_size` bytes, rows
// `stride` bytes apart; stride 0 means tightly packed, a negative stride
// means the first row is the last in memory) into `dst` of `dst_size` bytes
// (row size times height of LayoutFor).  Rows that `src` does not hold
// completely are left zero, so a short frame never reads past its buffer.
void ConvertFrame(uint32_t fourcc, const uint8_t* src, size_t src_size, int width, int height, int stride,
                  uint8_t* dst, size_t dst_size);

}  // namespace uvc
