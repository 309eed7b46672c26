// Reading Radiance RGBE files: the text header with its resolution line, the
// pixel data (flat or in new-style run-length scanlines) and an 8-bit
// preview of stored pixels.  Everything here works on what it is given and
// reports through the optional message functions; nothing is written outside
// the buffers handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kpxhdr {

enum Format {
    FORMAT_NONE = 0,
    FORMAT_RGBE = 1,  // "32-bit_rle_rgbe"
    FORMAT_XYZE = 2,  // "32-bit_rle_xyze"
};

// The host's colour-space id of CIE XYZ, taken by an XYZE file.
constexpr int kColourSpaceXyz = 4;

// The largest image the reader takes: width x height x 4 bytes of stored
// pixels may not pass the host's limit of one image (1 GiB).  Checked in
// 64-bit arithmetic on the resolution line, before anything is allocated.
uint64_t stored_bytes(int64_t width, int64_t height);  // 0 when refused

// Where messages go; either may be null.
struct Messages {
    void (*warning)(const char* format, ...) = nullptr;
    void (*error)(const char* format, ...) = nullptr;
};

// What a header read leaves behind.  Fields are set only when their line is
// present, so a header without GAMMA, PRIMARIES, PIXASPECT or FORMAT keeps
// the value of the previous read.
struct Header {
    int format = FORMAT_NONE;
    int width = 0;
    int height = 0;
    bool top_first = true;
    int colour_space = 1;
    int transfer = 1;
    double pixel_aspect = 1.0;
};

enum HeaderResult {
    HEADER_OK = 0,
    HEADER_NO_FORMAT,      // no usable FORMAT line
    HEADER_NO_RESOLUTION,  // missing or malformed resolution line
    HEADER_BAD_SIZE,       // width or height not positive, or above the limit
};

// Reads the header from a file opened as text; `path` is only for messages.
// A missing or different magic line is warned about and reading goes on.
HeaderResult read_header(FILE* file, const char* path, Header& header, const Messages& messages);

// Splits a resolution line ("-Y 512 +X 768" or "+X 768 -Y 512") into width,
// height and row order.  False when it does not hold four fields of which
// the second and fourth are whole numbers.
bool parse_resolution(const char* line, int& width, int& height, bool& top_first);

// Offset of the pixel data in a file opened at its start: the header is
// walked line by line exactly as read_header() reads it (the magic line, the
// lines up to the first empty one, whatever its length or line end, and the
// resolution line), and the data starts behind it.  -1 when the file ends
// before the resolution line.
int64_t find_pixel_data(FILE* file);

enum DecodeResult {
    DECODE_OK = 0,
    DECODE_TRUNCATED,     // run-length data ends before the image does
    DECODE_BAD_SCANLINE,  // a scanline without its 2, 2 start
    DECODE_BAD_RUN,       // a run or literal reaching past its scanline
};

// Turns the pixel data `data` (size bytes) of an image of width x height into
// stored RGBE pixels in `out` (out_size bytes, rows in file order, width x 4
// bytes each).  New-style run-length scanlines are decoded when the data
// starts with 2, 2 and a byte below 128 and the width lies within 8 to
// 32767; anything else is copied flat.  Short flat data and a short buffer
// are reported and filled as far as they go (DECODE_OK); run-length data
// that does not hold together fails.
DecodeResult decode_pixels(const uint8_t* data, size_t size, int width, int height, uint8_t* out, uint64_t out_size,
                           const Messages& messages);

// Nearest-sample 8-bit BGRA preview of stored RGBE pixels: mantissa x
// 2^(E - 136), clamped to 0..1, times 255, truncated; E = 0 is black.
void make_preview(const uint8_t* source, int source_width, int source_height, uint8_t* target, int target_width,
                  int target_height);

}  // namespace kpxhdr
