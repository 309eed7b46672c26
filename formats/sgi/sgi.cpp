// Pixio_sgi: SGI images.  Reads 8- and 16-bit files of 1 to 4 channels in
// either byte order, uncompressed or run-length coded; writes uncompressed
// big-endian files.
#include "imageformat/imageformat.h"
#include "../common/byte_source.h"
#include "../common/format_entry.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using pixio::ImageGuard;

constexpr int kHeaderSize = 512;

// Frees work memory from mem_alloc_locked_buffer when the read ends.
struct LockedBuffer {
    uint8_t* p = nullptr;
    explicit LockedBuffer(size_t size) : p(static_cast<uint8_t*>(mem_alloc_locked_buffer(size, 0))) {}
    ~LockedBuffer() {
        if (p) mem_free_locked_buffer(p);
    }
};

// Stores one decoded sample of a row.  Samples of a channel land every
// `channels` elements of the interleaved memory row.
template <int Bpc>
inline void put(uint8_t* dst, size_t element, unsigned value) {
    if constexpr (Bpc == 1)
        dst[element] = uint8_t(value);
    else
        reinterpret_cast<uint16_t*>(dst)[element] = uint16_t(value);
}

// Decodes one run-length row of `stored` bytes into `xsize` samples.  False
// when a packet runs past the stored bytes or past the row, or the row ends
// before it is full.
template <int Bpc>
bool decode_rle_row(const uint8_t* src, size_t stored, uint8_t* dst, size_t first, int channels, int xsize) {
    size_t i = 0;
    int x = 0;
    size_t element = first;
    auto sample = [&](size_t at) -> unsigned {
        return Bpc == 1 ? src[at] : (unsigned(src[at]) << 8) | src[at + 1];
    };
    while (i + Bpc <= stored) {
        int head = src[i + Bpc - 1];  // 16-bit heads: only the low byte counts
        i += Bpc;
        int count = head & 127;
        if (count == 0) break;
        if (count > xsize - x) return false;
        if (head & 128) {
            if (stored - i < size_t(count) * Bpc) return false;
            for (int k = 0; k < count; ++k, i += Bpc, element += channels) put<Bpc>(dst, element, sample(i));
        } else {
            if (stored - i < size_t(Bpc)) return false;
            unsigned v = sample(i);
            i += Bpc;
            for (int k = 0; k < count; ++k, element += channels) put<Bpc>(dst, element, v);
        }
        x += count;
    }
    return x == xsize;
}

class SGIFormat final : public ImageFormat {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    const char* GetFormatName() override { return "SGI-RGB"; }
    const char* GetExtensions() override { return "rgb,sgi"; }
    _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) override;
    bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) override;
};

_image_str* SGIFormat::ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) {
    // The reader stands at the start of the file.
    int64_t file_size = pixio::file_length(in, 0);
    if (file_size < kHeaderSize) {
        // Too short for the header (its magic is checked when present).
        in->set_endian(false);
        unsigned magic = in->read_word();
        if (file_size >= 2 && magic != 474 && magic != 0xDA01)
            msg_trace("SGI: Not a SGI-RGB format file '%s'.", path);
        else
            msgerror("SGI: Can't read the header of '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    in->set_endian(false);
    unsigned magic = in->read_word();
    if (magic == 0xDA01) {
        in->set_endian(true);
    } else if (magic != 474) {
        msg_trace("SGI: Not a SGI-RGB format file '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    int storage = in->read_byte();
    int bpc = in->read_byte();
    in->read_word();  // dimension
    int xsize = int(in->read_word());
    int ysize = int(in->read_word());
    int zsize = int(in->read_word());
    in->skip_file(kHeaderSize - 12, 1);  // minimum .. reserved, all ignored

    if (xsize == 0 || ysize == 0 || zsize < 1 || zsize > 4) {
        msgerror("SGI: Bad image resolution \"%s\" = %dx%dx%d", path, xsize, ysize, zsize);
        return nullptr;
    }
    if (bpc != 1 && bpc != 2) return nullptr;
    int depth = bpc == 1 ? IMAGE_DEPTH_8 : IMAGE_DEPTH_16;
    if (image_pixel_bytes(xsize, ysize, zsize, depth) == 0) {
        msgerror("SGI: Bad image resolution \"%s\" = %dx%dx%d", path, xsize, ysize, zsize);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    if (storage != 0 && storage != 1) {
        msgerror("SGI: Unsupported pixel format");
        return nullptr;
    }
    size_t line = size_t(xsize) * bpc;
    size_t rows = size_t(ysize) * zsize;
    // Refuse a file too short for what its header promises before allocating.
    if ((storage == 0 && uint64_t(file_size - kHeaderSize) < uint64_t(line) * rows) ||
        (storage == 1 && uint64_t(file_size - kHeaderSize) < uint64_t(rows) * 8)) {
        msgerror("SGI: Can't read the pixels of '%s'.", path);
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    ImageGuard guard;
    guard.image = mem_alloc_image(xsize, ysize, zsize, depth, MEM_HEAP_ID);
    if (!guard.image) {
        msgerror("SGI: Running out of memory for image buffer.");
        msgcont("   : Image resolution \"%s\" = %dx%dx%d", path, xsize, ysize, zsize);
        return nullptr;
    }
    if (zsize == 4) guard.image->flags |= IMAGE_FLAG_ALPHA;
    auto* pixels = static_cast<uint8_t*>(guard.image->data);
    size_t row_elements = size_t(xsize) * zsize;

    if (storage == 0) {
        LockedBuffer work(line);
        if (!work.p) {
            msgerror("SGI: Running out of memory for image buffer.");
            msgcont("   : Image resolution \"%s\" = %dx%dx%d", path, xsize, ysize, zsize);
            host->SetError(IMAGE_ERROR_NO_MEMORY);
            return nullptr;
        }
        for (int z = 0; z < zsize; ++z) {
            for (int y = 0; y < ysize; ++y) {
                if (in->read_file(work.p, 1, line) != line) {
                    msgerror("SGI: Can't read the pixels of '%s'.", path);
                    host->SetError(IMAGE_ERROR_BAD_FILE);
                    return nullptr;
                }
                size_t e = size_t(y) * row_elements + z;
                if (bpc == 1) {
                    uint8_t* d = pixels + e;
                    for (int x = 0; x < xsize; ++x, d += zsize) *d = work.p[x];
                } else {
                    uint16_t* d = reinterpret_cast<uint16_t*>(pixels) + e;
                    const uint8_t* s = work.p;
                    for (int x = 0; x < xsize; ++x, d += zsize, s += 2) *d = uint16_t((s[0] << 8) | s[1]);
                }
            }
        }
        return guard.release();
    }

    // Run-length: a start table and a length table, then the rows.  The row
    // buffer holds 2 x xsize + 2 samples: a row coded as literal packets only
    // never needs more.
    size_t row_cap = (2 * size_t(xsize) + 2) * bpc;
    LockedBuffer work(rows * 8 + row_cap);
    if (!work.p) {
        msgerror("SGI: Out of memory for run-length tables..");
        return nullptr;
    }
    auto* starts = reinterpret_cast<uint32_t*>(work.p);
    uint32_t* lengths = starts + rows;
    uint8_t* row = work.p + rows * 8;
    for (size_t i = 0; i < rows; ++i) starts[i] = uint32_t(in->read_int());
    for (size_t i = 0; i < rows; ++i) lengths[i] = uint32_t(in->read_int());
    for (int z = 0; z < zsize; ++z) {
        for (int y = 0; y < ysize; ++y) {
            size_t t = size_t(z) * ysize + y;
            uint64_t start = starts[t], length = lengths[t];
            if (start < kHeaderSize || start + length > uint64_t(file_size) || !in->set_position(int64_t(start))) {
                msgerror("SGI RLE: Bad offset (%d,%d)....", int(starts[t]), int(lengths[t]));
                host->SetError(IMAGE_ERROR_BAD_FILE);
                return nullptr;
            }
            bool ok = length <= row_cap && in->read_file(row, 1, size_t(length)) == length;
            if (ok) {
                size_t first = size_t(y) * row_elements + z;
                ok = bpc == 1 ? decode_rle_row<1>(row, size_t(length), pixels, first, zsize, xsize)
                              : decode_rle_row<2>(row, size_t(length), pixels, first, zsize, xsize);
            }
            if (!ok) {
                msgerror("SGI RLE: Bad run-length row (%d,%d) in '%s'.", int(starts[t]), int(lengths[t]), path);
                host->SetError(IMAGE_ERROR_BAD_FILE);
                return nullptr;
            }
        }
    }
    return guard.release();
}

bool SGIFormat::WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) {
    int channels = image->channels;
    int depth = image->flags & IMAGE_DEPTH_MASK;
    // Only what the header can describe: 1 to 4 channels of 8 or 16 bits,
    // sides that fit its 16-bit fields.
    if (channels < 1 || channels > 4 || (depth != IMAGE_DEPTH_8 && depth != IMAGE_DEPTH_16) || image->width < 1 ||
        image->width > 65535 || image->height < 1 || image->height > 65535 || !image->data) {
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return false;
    }
    if (!out->open(path, 0, true)) return false;
    int bpc = depth == IMAGE_DEPTH_8 ? 1 : 2;
    int written = channels;
    if (channels == 4 && host->GetOutputChannels() != 4) written = 3;
    int width = image->width, height = image->height;
    bool top_first = (image->flags & IMAGE_FLAG_TOP_FIRST) != 0;

    out->set_endian(false);  // big-endian, the common SGI layout
    out->put_short(474);
    out->put_byte(0);    // storage: uncompressed
    out->put_byte(bpc);
    out->put_short(3);   // dimension
    out->put_short(width);
    out->put_short(height);
    out->put_short(written);
    out->put_int(0);                             // minimum
    out->put_int(bpc == 1 ? 255 : 65535);        // maximum
    out->put_int(0);                             // reserved
    static const uint8_t zeros[488] = {};
    // A failed write (write gives 0; the put_* calls fail close) must not
    // pass for a written file.
    bool written_all = out->write(zeros, 488, 1) != 0;

    auto* line = static_cast<uint8_t*>(a_alloc(size_t(width) * bpc, -1));
    bool ok = line != nullptr;
    if (ok) {
        size_t row_elements = size_t(width) * channels;
        for (int z = 0; z < written && written_all; ++z) {
            for (int r = 0; r < height && written_all; ++r) {
                size_t y = size_t(top_first ? height - 1 - r : r);
                if (bpc == 1) {
                    const uint8_t* s = static_cast<const uint8_t*>(image->data) + y * row_elements + z;
                    for (int x = 0; x < width; ++x, s += channels) line[x] = *s;
                } else {
                    const uint16_t* s = static_cast<const uint16_t*>(image->data) + y * row_elements + z;
                    for (int x = 0; x < width; ++x, s += channels) {
                        line[2 * x] = uint8_t(*s >> 8);
                        line[2 * x + 1] = uint8_t(*s);
                    }
                }
                written_all = out->write(line, size_t(width), size_t(bpc)) != 0;
            }
        }
        a_free(line);
        ok = written_all && out->close() == 0;
    }
    if (!ok) {
        // The writer works on a temporary file: dropping it leaves nothing
        // behind and keeps an older file of that name as it was.
        out->abort(true);
        msgerror("SGI: Failed to write file '%s'", path);
        return false;
    }
    return true;
}

}  // namespace

int ImageFormatMain(ImageFormatHost* host) { return pixio::RegisterFormat<SGIFormat>(host); }
