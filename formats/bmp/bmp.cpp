// Pixio_bmp: Windows bitmaps.  Reads uncompressed 8-bit palette, 24-bit and
// 32-bit files with a 12-, 40- or 64-byte information header; writes 24-bit
// files.
#include "imageformat/imageformat.h"
#include "../common/byte_source.h"
#include "../common/format_entry.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

using pixio::ByteSource;
using pixio::ImageGuard;

// Little-endian reads. p[3] is widened to uint32_t before its shift, so a top byte of 0x80 or more
// cannot land in the sign bit of an int.
inline uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// ReadImage turns a file into an 8-bit RGB or RGBA image. WriteImage emits a 24-bit file with rows
// stored bottom first.
class BMPFormat final : public ImageFormat {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    const char* GetFormatName() override { return "Windows BMP"; }
    const char* GetExtensions() override { return "bmp"; }
    _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) override;
    bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) override;
};

// Reads the 14-byte file header, then only the size field of the information header, so that the
// rest of that header can be read at its declared length. The palette and pixel rows are then
// taken through a ByteSource that starts just past the headers. Failures after allocation free the
// image through ImageGuard.
_image_str* BMPFormat::ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) {
    uint8_t fh[14];
    if (in->read_file(fh, 14, 1) == 0) {
        msgerror("BMP: Can't read header '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    if (fh[0] != 'B' || fh[1] != 'M') {
        msg_trace("BMP: Not a windows bitmap file '%s'", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    // data_offset is where the first pixel row starts, counted from the start of the file. It is
    // checked against the header and palette lengths further down.
    uint32_t data_offset = le32(fh + 10);
    uint8_t ih[64];
    if (in->read_file(ih, 4, 1) == 0) {
        msgerror("BMP: Can't read from BMP file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    uint32_t header_size = le32(ih);
    // This range check comes before the second read, so header_size - 4 never exceeds the 60 bytes
    // left in ih. The exact-size check waits until the whole header has been consumed.
    if (header_size < 12 || header_size > 64) {
        msgerror("BMP: Bad header in BMP file '%s'.", path);
        return nullptr;
    }
    if (in->read_file(ih + 4, header_size - 4, 1) == 0) {
        msgerror("BMP: Can't read from BMP file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    if (header_size != 12 && header_size != 40 && header_size != 64) {
        msgerror("BMP: Bad header in BMP file '%s'.", path);
        return nullptr;
    }
    int64_t width, height;
    int planes, bits;
    uint32_t compression = 0;
    int64_t colours = 256;
    // The 12-byte header holds unsigned 16-bit sizes and has no compression or colour count. The
    // larger headers hold signed 32-bit sizes, so a negative height stays negative here and is
    // refused by the resolution check.
    if (header_size == 12) {
        width = le16(ih + 4);
        height = le16(ih + 6);
        planes = le16(ih + 8);
        bits = le16(ih + 10);
    } else {
        width = int32_t(le32(ih + 4));
        height = int32_t(le32(ih + 8));
        planes = le16(ih + 12);
        bits = le16(ih + 14);
        compression = le32(ih + 16);
        // With a 12-byte header, colours keeps its default of 256. In the larger headers, a count
        // of zero or below also means 256.
        colours = int32_t(le32(ih + 32));
    }
    if (bits != 8 && bits != 24 && bits != 32) {
        msgerror("BMP: Bad (depth) parameter in BMP format, file '%s'.", path);
        return nullptr;
    }
    if (planes != 1) {
        msgerror("BMP: Bad nr of bit planes in BMP file '%s'.", path);
        return nullptr;
    }
    if (compression != 0) {
        msgerror("BMP: Unsupported compressed format BMP file '%s'.", path);
        return nullptr;
    }
    // 14 + header_size is exactly where the reader now stands. ByteSource measures the rest of the
    // file from there.
    ByteSource src(in, 14 + int64_t(header_size));
    // The palette of this read alone.
    uint8_t red[256], green[256], blue[256];
    int palette_length = 0;
    int64_t palette_bytes = 0;
    if (bits == 8) {
        if (colours <= 0) colours = 256;
        if (colours > 256) {
            msgerror("BMP: Bad colormap size in BMP file '%s'.", path);
            return nullptr;
        }
        // Palettes behind a 12-byte header use 3-byte entries; the others use 4 bytes. Only the
        // first three bytes of each entry (blue, green, red) are kept.
        int entry = header_size == 12 ? 3 : 4;
        palette_length = int(colours);
        palette_bytes = int64_t(palette_length) * entry;
        const uint8_t* m = src.take(size_t(palette_bytes));
        if (!m) {
            msgerror("BMP: Can't read from BMP file '%s'.", path);
            host->SetError(IMAGE_ERROR_BAD_FILE);
            return nullptr;
        }
        for (int i = 0; i < palette_length; ++i, m += entry) {
            blue[i] = m[0];
            green[i] = m[1];
            red[i] = m[2];
        }
    }
    // Gap between the end of the palette and the pixel data. Example: a 40-byte header with 256
    // colours gives 14 + 40 + 1024 = 1078, so a data offset of 1078 skips 0 bytes. A smaller
    // offset would place pixels inside the palette and is refused.
    int64_t skip = int64_t(data_offset) - int64_t(header_size) - 14 - palette_bytes;
    if (skip < 0) {
        msgerror("BMP: Bad header in BMP file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    int bytes = bits / 8;
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        msgerror("BMP: Bad image resolution \"%s\" = %dx%d", path, int(width), int(height));
        return nullptr;
    }
    // A result of 0 is taken as passing the pixel cap. The channel count passed is the one the
    // image will really have.
    if (image_pixel_bytes(width, height, bytes == 4 ? 4 : 3, IMAGE_DEPTH_8) == 0) {
        msgerror("BMP: Bad image resolution \"%s\" = %dx%d", path, int(width), int(height));
        host->SetError(IMAGE_ERROR_BAD_FILE);  // more than the pixel cap
        return nullptr;
    }
    // File rows are padded to a multiple of 4 bytes: width 5 at 24 bits gives 15 bytes, rounded up
    // to 16.
    size_t row_size = (size_t(width) * bytes + 3) & ~size_t(3);
    // The data offset and the rows must lie inside the file.
    if (!src.skip(uint64_t(skip)) || uint64_t(src.left()) < uint64_t(row_size) * uint64_t(height)) {
        msgerror("BMP: Can't read from BMP file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    int channels = bytes == 4 ? 4 : 3;
    ImageGuard guard;
    guard.image = mem_alloc_image(int(width), int(height), channels, IMAGE_DEPTH_8, MEM_HEAP_ID);
    if (!guard.image) {
        msgerror("BMP: Running out of memory for image buffer.");
        msgcont("   : Image resolution \"%s\" = %dx%d", path, int(width), int(height));
        return nullptr;
    }
    auto* pixels = static_cast<uint8_t*>(guard.image->data);
    // File row y goes to memory row y, in the order the file stores them. Memory rows are
    // unpadded, width * channels bytes each.
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* s = src.take(row_size);
        if (!s) {
            msgerror("BMP: Can't read from BMP file '%s'.", path);
            host->SetError(IMAGE_ERROR_BAD_FILE);
            return nullptr;
        }
        uint8_t* d = pixels + size_t(y) * size_t(width) * channels;
        if (bits == 8) {
            for (int64_t x = 0; x < width; ++x, d += 3) {
                int i = s[x];
                // The palette can hold fewer than 256 colours. An index past those read would
                // reach palette entries this read never filled, so the file is refused instead.
                if (i >= palette_length) {
                    msgerror("BMP: Colour index beyond the colormap in BMP file '%s'.", path);
                    host->SetError(IMAGE_ERROR_BAD_FILE);
                    return nullptr;
                }
                d[0] = red[i];
                d[1] = green[i];
                d[2] = blue[i];
            }
        } else if (bits == 24) {
            // BMP stores blue, green, red; the image gets red, green, blue.
            for (int64_t x = 0; x < width; ++x, s += 3, d += 3) {
                uint8_t b = s[0], g = s[1], r = s[2];
                d[0] = r;
                d[1] = g;
                d[2] = b;
            }
        } else {
            // The fourth byte is copied as alpha, unchanged.
            for (int64_t x = 0; x < width; ++x, s += 4, d += 4) {
                uint8_t b = s[0], g = s[1], r = s[2], a = s[3];
                d[0] = r;
                d[1] = g;
                d[2] = b;
                d[3] = a;
            }
        }
    }
    // release hands the image to the caller, so the guard's destructor frees nothing.
    return guard.release();
}

// Little-endian store, the counterpart of le32.
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Writes a 56-byte header: the 14-byte file header, the 40-byte information header and two zero
// bytes, with the data offset set to 56. Fields not set here, such as compression and colour
// count, stay zero from the initialiser. Height is written positive, which marks rows as stored
// bottom first.
bool BMPFormat::WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) {
    int channels = image->channels;
    int width = image->width, height = image->height;
    // 24-bit rows need 8-bit samples and at least red, green and blue; the
    // file size must fit its 32-bit field.
    uint64_t row_size = (uint64_t(width > 0 ? width : 0) * 3 + 3) & ~uint64_t(3);
    if (channels < 3 || (image->flags & IMAGE_DEPTH_MASK) != IMAGE_DEPTH_8 || width < 1 || height < 1 ||
        !image->data || row_size * uint64_t(height) + 56 > 0xFFFFFFFFu) {
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return false;
    }
    uint8_t h[56] = {};
    h[0] = 'B';
    h[1] = 'M';
    // File size is the rows plus 56. Example: a 5x2 image has 16-byte rows, giving 32 + 56 = 88.
    put32(h + 2, uint32_t(row_size * uint64_t(height) + 56));
    put32(h + 10, 56);
    put32(h + 14, 40);
    put32(h + 18, uint32_t(width));
    put32(h + 22, uint32_t(height));
    h[26] = 1;
    h[28] = 24;
    if (!out->open(path, 0, true)) return false;
    // Zero-filled once, so the padding at the end of each row goes out as zeros. The inner loop
    // writes only width * 3 bytes and never touches it.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[row_size]());
    if (!row) {
        out->abort(true);
        return false;
    }
    // A failed write (write gives 0) must not pass for a written file.
    bool written_all = out->write(h, 1, 56) != 0;
    // Bottom row first, whichever order the image keeps its rows in.
    bool top_first = (image->flags & IMAGE_FLAG_TOP_FIRST) != 0;
    const auto* pixels = static_cast<const uint8_t*>(image->data);
    for (int r = 0; r < height && written_all; ++r) {
        // With the flag set, r = 0 reads memory row height - 1; without it, memory row r is
        // written as file row r.
        int y = top_first ? height - 1 - r : r;
        const uint8_t* s = pixels + size_t(y) * size_t(width) * channels;
        uint8_t* d = row.get();
        // The first three channels are taken as red, green, blue and written as blue, green, red.
        // Any further channel, such as alpha, is dropped.
        for (int x = 0; x < width; ++x, s += channels, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
        written_all = out->write(row.get(), 1, size_t(row_size)) != 0;
    }
    if (!written_all) {
        out->abort(true);
        return false;
    }
    return true;
}

}  // namespace

// Exported entry point: registers one BMPFormat instance with the host.
int ImageFormatMain(ImageFormatHost* host) { return pixio::RegisterFormat<BMPFormat>(host); }
