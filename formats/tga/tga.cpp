// Pixio_tga: TARGA images.  Reads colour-mapped (8-bit indices into a 24-bit
// map), true-colour (15/16, 24 and 32 bits) and grey (8 bits) files,
// uncompressed or run-length coded, either row order; writes uncompressed
// grey, 24-bit and 32-bit files.
#include "imageformat/imageformat.h"
#include "../common/byte_source.h"
#include "../common/format_entry.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

using pixio::ByteSource;
using pixio::ImageGuard;

// 5-bit channel to 8 bits: round(i * 255 / 31).
constexpr uint8_t kExpand5[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
                                  90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                                  181, 189, 197, 206, 214, 222, 230, 239, 247, 255};

// The colour map of one read: it lives on the reader's stack, so reads in
// different threads never share it.
struct Palette {
    // Each channel of the map has its own table, indexed by colour index; only the first `length`
    // entries are filled from the file, and convert refuses any index at or past `length`.
    uint8_t red[256], green[256], blue[256];
    int length = 0;
};

// One converter per file pixel layout; ReadImage chooses it from the image type and the pixel
// size.
enum class Converter { Mapped, Rgb555, Bgr, Bgra, Grey };

// Converts `count` file pixels at `src` into memory samples at `dst`.
// Returns false when a colour index lies beyond the colour map.
bool convert(Converter kind, const Palette& pal, const uint8_t* src, uint8_t* dst, int count) {
    // Each case steps `src` by the file pixel size (1, 2, 3, 4 or 1 bytes) and `dst` by the memory
    // channels (3, 3, 3, 4 or 1).
    switch (kind) {
    case Converter::Mapped:
        for (int i = 0; i < count; ++i, dst += 3) {
            int idx = src[i];
            if (idx >= pal.length) return false;
            dst[0] = pal.red[idx];
            dst[1] = pal.green[idx];
            dst[2] = pal.blue[idx];
        }
        return true;
    // Two little-endian bytes with five bits per channel, red highest; the top bit is ignored.
    // Example: bytes 0x1F 0x7C give v = 0x7C1F, so red 31 becomes 255, green 0 stays 0 and blue 31
    // becomes 255.
    case Converter::Rgb555:
        for (int i = 0; i < count; ++i, src += 2, dst += 3) {
            unsigned v = src[0] | (unsigned(src[1]) << 8);
            dst[0] = kExpand5[(v >> 10) & 31];
            dst[1] = kExpand5[(v >> 5) & 31];
            dst[2] = kExpand5[v & 31];
        }
        return true;
    // The file stores blue first; memory holds red, green, blue.
    case Converter::Bgr:
        for (int i = 0; i < count; ++i, src += 3, dst += 3) {
            uint8_t b = src[0], g = src[1], r = src[2];
            dst[0] = r;
            dst[1] = g;
            dst[2] = b;
        }
        return true;
    case Converter::Bgra:
        for (int i = 0; i < count; ++i, src += 4, dst += 4) {
            uint8_t b = src[0], g = src[1], r = src[2], a = src[3];
            dst[0] = r;
            dst[1] = g;
            dst[2] = b;
            dst[3] = a;
        }
        return true;
    // One byte per pixel in the file and in memory, so the bytes are copied as they are.
    case Converter::Grey:
        std::memcpy(dst, src, size_t(count));
        return true;
    }
    // Reached only for a value outside the enum.
    return false;
}

// Short means the data ended, BadIndex comes from convert, and Overrun means a packet reaches past
// the row; the refuse lambda in ReadImage turns each into its message.
enum class RowResult { Ok, Short, BadIndex, Overrun };

// One run-length coded row.  Every row starts with a new packet; a packet
// that would carry pixels past the row's end is refused.
RowResult read_rle_row(ByteSource& src, Converter kind, const Palette& pal, int bpp, int channels,
                       int width, uint8_t* dst) {
    int x = 0;
    // `x` counts the pixels of the row already filled.
    while (x < width) {
        int c = src.byte();
        if (c < 0) return RowResult::Short;
        // The low seven bits hold the pixel count minus one, so a packet covers 1 to 128 pixels.
        // Example: head 0x83 is a run of 4 copies of one pixel, and head 0x02 is 3 literal pixels.
        int n = (c & 127) + 1;
        if (n > width - x) return RowResult::Overrun;
        uint8_t* out = dst + size_t(x) * channels;
        if (c & 128) {
            // A run converts its single pixel once, so the colour map is looked up once; the
            // converted samples are then copied to the other n - 1 places.
            const uint8_t* p = src.take(size_t(bpp));
            if (!p) return RowResult::Short;
            if (!convert(kind, pal, p, out, 1)) return RowResult::BadIndex;
            for (int i = 1; i < n; ++i) std::memcpy(out + size_t(i) * channels, out, size_t(channels));
        } else {
            // A literal packet takes all n file pixels in one piece.
            const uint8_t* p = src.take(size_t(n) * bpp);
            if (!p) return RowResult::Short;
            if (!convert(kind, pal, p, out, n)) return RowResult::BadIndex;
        }
        x += n;
    }
    // Because no packet may cross the row's end, the source now stands at the next row's first
    // head.
    return RowResult::Ok;
}

class TGAFormat final : public ImageFormat {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    const char* GetFormatName() override { return "TGA"; }
    const char* GetExtensions() override { return "tga,vda,icb,vst"; }
    _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) override;
    bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) override;
};

_image_str* TGAFormat::ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) {
    uint8_t h[18];
    if (in->read_file(h, 18, 1) == 0) {
        msgerror("Can't read from TARGA file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    // Header fields are little-endian; bytes 8 to 11 are not read.
    int id_length = h[0], map_type = h[1], type = h[2];
    int map_first = h[3] | (h[4] << 8), map_length = h[5] | (h[6] << 8), map_bits = h[7];
    int width = h[12] | (h[13] << 8), height = h[14] | (h[15] << 8);
    int depth = h[16], descriptor = h[17];
    // 15-bit pixels take two bytes in the file, so they are handled like 16-bit ones and get bpp
    // 2.
    if (depth == 15) depth = 16;
    int bpp = depth / 8;
    bool top_first = (descriptor & 0x20) != 0;

    // Depths that are not whole bytes are refused, and so are descriptors with either of their two
    // top bits set.
    if (map_type > 1 || bpp < 1 || bpp > 4 || depth % 8 != 0 || descriptor >= 64) {
        msgerror("Unsupported TARGA format file '%s'.", path);
        return nullptr;
    }
    // Types 9 to 11 are the run-length forms of types 1 to 3; any other base falls to the default
    // case and is refused.
    bool rle = type >= 9;
    int base = type > 8 ? type - 8 : type;
    Converter kind;
    int channels;
    bool ok = true;
    switch (base) {
    case 1:
        ok = bpp == 1 && map_type == 1;
        kind = Converter::Mapped;
        channels = 3;
        break;
    case 2:
        ok = bpp >= 2 && bpp <= 4;
        // bpp 2, 3 and 4 choose Rgb555, Bgr and Bgra; only 4-byte pixels keep a fourth channel.
        kind = bpp == 2 ? Converter::Rgb555 : bpp == 3 ? Converter::Bgr : Converter::Bgra;
        channels = bpp == 4 ? 4 : 3;
        break;
    case 3:
        ok = bpp == 1;
        kind = Converter::Grey;
        channels = 1;
        break;
    default:
        ok = false;
        kind = Converter::Grey;
        channels = 1;
        break;
    }
    if (!ok) {
        msg_trace("Bad parameters in TARGA format, file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }

    ByteSource src(in, 18);
    if (!src.skip(uint64_t(id_length))) {
        msgerror("Can't read from TARGA file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    Palette pal;
    // A map is read whenever the file has one, even for true-colour files, and it must exist for
    // type 1; only maps of up to 256 24-bit entries that start at index 0 are accepted.
    if (map_length != 0 || base == 1) {
        if (map_length == 0 || map_length > 256 || map_first != 0 || map_bits != 24) {
            msg_trace("Unsupported TARGA colormap format, file '%s'.", path);
            host->SetError(IMAGE_ERROR_BAD_FILE);
            return nullptr;
        }
        const uint8_t* m = src.take(size_t(map_length) * 3);
        if (!m) {
            msgerror("Can't read from TARGA file '%s'.", path);
            host->SetError(IMAGE_ERROR_BAD_FILE);
            return nullptr;
        }
        // Map entries are stored blue, green, red.
        for (int i = 0; i < map_length; ++i) {
            pal.blue[i] = m[3 * i];
            pal.green[i] = m[3 * i + 1];
            pal.red[i] = m[3 * i + 2];
        }
        pal.length = map_length;
    }

    // A zero side is refused before the size check below.
    if (width == 0 || height == 0) {
        msg_trace("Targa: Bad image resolution \"%s\" = %dx%dx%d", path, width, height, channels);
        return nullptr;
    }
    // A size that image_pixel_bytes gives as zero is refused as well.
    if (image_pixel_bytes(width, height, channels, IMAGE_DEPTH_8) == 0) {
        msg_trace("Targa: Bad image resolution \"%s\" = %dx%dx%d", path, width, height, channels);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    // The reason a row could not be read, reported once.
    auto refuse = [&](RowResult r) -> _image_str* {
        // Ok cannot reach here in practice; it shares the message for data that ended.
        switch (r) {
        case RowResult::Ok:
        case RowResult::Short:
            msgerror("Can't read from TARGA file '%s'.", path);
            break;
        case RowResult::BadIndex:
            msgerror("Targa: colour index beyond the colormap in '%s'.", path);
            break;
        case RowResult::Overrun:
            msgerror("Targa: run-length packet runs past the end of a row in '%s'.", path);
            break;
        }
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    };
    // Data shorter than the pixels need: refuse before allocating.  Raw rows
    // take width x bpp bytes; a run-length row at least one packet of one
    // head and one pixel per 128 pixels.  Short run-length data is read row
    // by row into one scratch row first, so that the file gets the reason
    // met first in reading order (a packet running past its row, say), not
    // just its length.
    uint64_t least = rle ? uint64_t(height) * ((uint64_t(width) + 127) / 128) * uint64_t(1 + bpp)
                         : uint64_t(width) * uint64_t(height) * uint64_t(bpp);
    // Example: width 300, height 10, 3 bytes per pixel. Run-length data needs at least 10 x 3
    // packets x 4 bytes = 120 bytes; raw data needs 300 x 10 x 3 = 9000 bytes.
    if (uint64_t(src.left()) < least) {
        RowResult r = RowResult::Short;
        if (rle) {
            // If the scratch row can't be had, the loop never runs and the reason stays Short.
            std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[size_t(width) * channels]);
            for (int k = 0; scratch && k < height; ++k) {
                r = read_rle_row(src, kind, pal, bpp, channels, width, scratch.get());
                if (r != RowResult::Ok) break;
            }
        }
        return refuse(r);
    }
    ImageGuard guard;
    // Memory samples are always 8 bits, whatever the file depth.
    guard.image = mem_alloc_image(width, height, channels, IMAGE_DEPTH_8, MEM_HEAP_ID);
    if (!guard.image) {
        msg_trace("Not enough memory (TARGA: %dx%dx%d) '%s'.", width, height, channels, path);
        host->SetError(IMAGE_ERROR_NO_MEMORY);
        return nullptr;
    }
    auto* pixels = static_cast<uint8_t*>(guard.image->data);
    size_t row_samples = size_t(width) * channels;
    for (int k = 0; k < height; ++k) {
        // Example: with height 4 and a file whose top row comes first (bit 0x20), the first row
        // read lands in memory row 3. Without that bit it lands in memory row 0.
        uint8_t* dst = pixels + size_t(top_first ? height - 1 - k : k) * row_samples;
        RowResult r;
        if (rle) {
            r = read_rle_row(src, kind, pal, bpp, channels, width, dst);
        } else {
            const uint8_t* p = src.take(size_t(width) * bpp);
            // A raw row is taken whole and converted in one call.
            r = !p ? RowResult::Short : convert(kind, pal, p, dst, width) ? RowResult::Ok : RowResult::BadIndex;
        }
        if (r != RowResult::Ok) return refuse(r);
    }
    // The alpha flag is set only once every row has been read.
    if (channels == 4) guard.image->flags |= IMAGE_FLAG_ALPHA;
    return guard.release();
}

bool TGAFormat::WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) {
    int channels = image->channels;
    // Only what the header can describe: 8-bit grey, RGB or RGBA, sides that
    // fit its 16-bit fields.
    if ((channels != 1 && channels != 3 && channels != 4) || (image->flags & IMAGE_DEPTH_MASK) != IMAGE_DEPTH_8 ||
        image->width < 1 || image->width > 65535 || image->height < 1 || image->height > 65535 || !image->data) {
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return false;
    }
    int written = channels;
    // A four-channel image is written as RGB unless the host asks for four output channels; the
    // loop below then leaves alpha out of each pixel.
    if (channels == 4 && host->GetOutputChannels() != 4) written = 3;
    int width = image->width, height = image->height;

    // Zeroed fields mean no image ID, no colour map and origin 0.
    uint8_t h[18] = {};
    // Type 3 is grey and type 2 is true-colour, both uncompressed.
    h[2] = channels == 1 ? 3 : 2;
    h[12] = uint8_t(width);
    h[13] = uint8_t(width >> 8);
    h[14] = uint8_t(height);
    h[15] = uint8_t(height >> 8);
    h[16] = uint8_t(written * 8);
    // Rows are written in memory order, so bit 0x20 tells a reader which way they run.
    h[17] = (image->flags & IMAGE_FLAG_TOP_FIRST) ? 0x20 : 0;

    // The row buffer is allocated before the file is opened, so a memory failure opens no file.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(width) * written]);
    if (!row) {
        msg_trace("Cannot get memory while writing TGA file! (TARGA: %dx%dx%d) '%s'.", width, height, written, path);
        host->SetError(IMAGE_ERROR_NO_MEMORY);
        return false;
    }
    if (!out->open(path, 0, true)) return false;
    // A failed write (write gives 0) must not pass for a written file.
    bool written_all = out->write(h, 18, 1) != 0;
    const auto* pixels = static_cast<const uint8_t*>(image->data);
    for (int y = 0; y < height && written_all; ++y) {
        const uint8_t* s = pixels + size_t(y) * width * channels;
        // Grey rows go out straight from the image.
        if (channels == 1) {
            written_all = out->write(s, size_t(width), 1) != 0;
            continue;
        }
        uint8_t* d = row.get();
        // RGB becomes BGR; `s` steps by the image channels and `d` by the written ones, which
        // drops alpha when three are written.
        for (int x = 0; x < width; ++x, s += channels, d += written) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            if (written == 4) d[3] = s[3];
        }
        written_all = out->write(row.get(), size_t(width), size_t(written)) != 0;
    }
    if (!written_all) {
        // The partly written output is dropped.
        out->abort(true);
        return false;
    }
    return true;
}

}  // namespace

// Registers TGAFormat with the host.
int ImageFormatMain(ImageFormatHost* host) { return pixio::RegisterFormat<TGAFormat>(host); }
