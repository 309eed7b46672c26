// Pixio_p: the ".p" thumbnail format.  A 40-byte header holding the width and
// height (signed 16-bit, at bytes 8 and 10), then 24-bit RGB rows padded to a
// multiple of 4 bytes, first file row = first memory row.  Read only.
#include "imageformat/imageformat.h"
#include "../common/byte_source.h"
#include "../common/format_entry.h"

namespace {

using pixio::ImageGuard;

class ThumbnailFormat final : public ImageFormat {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    const char* GetFormatName() override { return "Autodesk thumbnail"; }
    const char* GetExtensions() override { return "p"; }
    _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) override;
    bool WriteImage(ImageFormatHost*, const char*, fWriteBuffer*, _image_str*) override { return false; }
};

_image_str* ThumbnailFormat::ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) {
    (void)path;
    // The reader stands at the start of the file; the header is 40 bytes.
    const int64_t length = pixio::file_length(in, 0);
    in->skip_file(8, 1);
    int width = in->read_short();
    int height = in->read_short();
    in->skip_file(28, 1);
    size_t line = size_t(width > 0 ? width : 0) * 3;
    size_t pad = line % 4 ? 4 - line % 4 : 0;
    // Refuse sizes that are not positive or pass the pixel cap, and files
    // too short for their rows, before allocating.
    const int64_t left = length - 40;
    if (left < 0 || width <= 0 || height <= 0 || image_pixel_bytes(width, height, 3, IMAGE_DEPTH_8) == 0 ||
        uint64_t(left) < uint64_t(line + pad) * uint64_t(height) - pad) {
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    ImageGuard guard;
    guard.image = mem_alloc_image(width, height, 3, IMAGE_DEPTH_8, MEM_HEAP_ID);
    if (!guard.image) {
        return nullptr;
    }
    auto* pixels = static_cast<uint8_t*>(guard.image->data);
    bool ok = true;
    if (pad == 0) {
        ok = in->read_file(pixels, line * size_t(height), 1) != 0;
    } else {
        for (int y = 0; y < height && ok; ++y) {
            ok = in->read_file(pixels + size_t(y) * line, line, 1) != 0;
            // The last row's padding may be missing at the end of the file.
            if (ok && y + 1 < height) ok = in->skip_file(int64_t(pad), 1);
        }
    }
    if (!ok) {
        host->SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    return guard.release();
}

}  // namespace

int ImageFormatMain(ImageFormatHost* host) { return pixio::RegisterFormat<ThumbnailFormat>(host); }
