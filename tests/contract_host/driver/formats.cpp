// The image-format libraries on the contract host: ImageFormatMain registers
// a format object built on the host's ImageFormat base; the host writes an
// image through its writer (a host object reached by name and by the slots
// of its table) and reads it back through its reader (a host object reached
// by name alone), reads a file the format refuses, and destroys the object.
#include <fstream>

#include "drive.h"

namespace drive {
namespace {

struct FormatCase {
    const char* file;
    const char *name, *extensions, *suffix;
    bool writes;
    // A file the reader refuses with error code 1, or "" for none.
    std::string bad_file;
};

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += char(v);
    return s;
}

const std::vector<FormatCase>& cases() {
    static const std::vector<FormatCase> table = {
        // TGA of image type 9 with 16 bits per pixel: bad parameters.
        {"Pixio_tga.so", "TGA", "tga,vda,icb,vst", "tga", true,
         bytes_of({0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 16, 0})},
        // SGI without its magic.
        {"Pixio_sgi.so", "SGI-RGB", "rgb,sgi", "rgb", true, std::string(512, '\x07')},
        // BMP without its signature.
        {"Pixio_bmp.so", "Windows BMP", "bmp", "bmp", true, "XY" + std::string(60, '\0')},
        {"Pixio_p.so", "Autodesk thumbnail", "p", "p", false, ""},
    };
    return table;
}

// A 5 x 3 image of 3 channels, bottom row first, every sample its own value.
_image_str* make_image(std::vector<uint8_t>& pixels) {
    pixels.resize(5 * 3 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(10 + i * 3);
    auto* image = static_cast<_image_str*>(ledger::make_object("_image_str", 64));
    *image = _image_str{5, 3, 3, 0, pixels.data()};
    return image;
}

// A thumbnail of 5 x 3: the 40-byte header (width, height at 8 and 10),
// then rows of 15 bytes padded to 16.
std::string thumbnail(const std::vector<uint8_t>& pixels) {
    std::string file(40, '\0');
    file[8] = 5, file[10] = 3;
    for (int row = 0; row < 3; ++row) {
        file.append(reinterpret_cast<const char*>(pixels.data() + row * 15), 15);
        file += '\0';
    }
    return file;
}

}  // namespace

void drive_format(const std::string& file) {
    const FormatCase* found = nullptr;
    for (const FormatCase& c : cases())
        if (file == c.file) found = &c;
    if (!found) ledger::fatal("%s: the driver has no case for this format", file.c_str());
    const FormatCase& c = *found;
    bench::Services& s = bench::services();
    bench::Core& core = bench::core();

    Library library = load(file);
    auto main_entry = reinterpret_cast<int (*)(void*)>(library.symbol("ImageFormatMain"));
    void* host = s.NewFormatHost(3);
    step("ImageFormatMain");
    check(main_entry(host) == 1, "%s: ImageFormatMain did not answer 1", file.c_str());
    void* format = s.RegisteredFormat(host);
    if (!format) ledger::fatal("%s: ImageFormatMain registered no format object", file.c_str());
    check(ledger::count("ImageFormat::ImageFormat") == 1, "%s: the format object was not built on the host's ImageFormat base",
          file.c_str());
    const char* name = slot<const char*>(format, FORMAT_SLOT_NAME);
    const char* extensions = slot<const char*>(format, FORMAT_SLOT_EXTENSIONS);
    check(name && std::strcmp(name, c.name) == 0, "%s: format name \"%s\"", file.c_str(), name ? name : "(null)");
    check(extensions && std::strcmp(extensions, c.extensions) == 0, "%s: extensions \"%s\"", file.c_str(),
          extensions ? extensions : "(null)");

    std::vector<uint8_t> pixels;
    _image_str* image = make_image(pixels);
    std::string path = scratch(std::string("image.") + c.suffix);
    step("write");
    fWriteBuffer* writer = core.NewWriter();
    bool written = slot<bool>(format, FORMAT_SLOT_WRITE, host, path.c_str(), writer, image);
    check(written == c.writes, "%s: the write answered %d", file.c_str(), written);
    core.FinishWriter(writer);
    core.FreeWriter(writer);
    ledger::check_poison(image, 64, {{0, sizeof(_image_str)}}, "the image written");
    if (!c.writes) std::ofstream(path, std::ios::binary) << thumbnail(pixels);

    step("read");
    fReadBuffer* reader = core.OpenReader(path.c_str());
    if (!reader) ledger::fatal("%s: nothing was written to %s", file.c_str(), path.c_str());
    auto* read = slot<_image_str*>(format, FORMAT_SLOT_READ, host, path.c_str(), reader);
    core.CloseReader(reader);
    if (check(read != nullptr, "%s: the image written does not read back", file.c_str())) {
        check(read->width == 5 && read->height == 3 && read->channels == 3 && (read->flags & 7) == 0,
              "%s: read back as %dx%dx%d flags 0x%X", file.c_str(), read->width, read->height, read->channels, read->flags);
        check(read->width == 5 && read->height == 3 && read->data &&
                  std::memcmp(read->data, pixels.data(), pixels.size()) == 0,
              "%s: the pixels read back differ from those written", file.c_str());
        mem_free_image(read);
    }
    if (!c.bad_file.empty()) {
        step("read a file the format refuses");
        std::string bad = scratch(std::string("bad.") + c.suffix);
        std::ofstream(bad, std::ios::binary) << c.bad_file;
        fReadBuffer* bad_reader = core.OpenReader(bad.c_str());
        auto* none = slot<_image_str*>(format, FORMAT_SLOT_READ, host, bad.c_str(), bad_reader);
        core.CloseReader(bad_reader);
        check(none == nullptr, "%s: a file it must refuse was read", file.c_str());
        check(s.ErrorCode(host) == 1, "%s: the refusal set no error code 1", file.c_str());
    }
    ledger::drop(image);

    step("destroy");
    slot<void>(format, FORMAT_SLOT_DELETE, 1);
    check(ledger::count("ImageFormat::~ImageFormat") == 1, "%s: destroying the format object did not end its ImageFormat base",
          file.c_str());
    s.FreeFormatHost(host);
    unload(library);
}

}  // namespace drive
