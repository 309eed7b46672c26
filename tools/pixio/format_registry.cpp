/*
 * Loads image-format plugins from shared libraries and picks one for a file by extension or by
 * name. load() opens a library, calls its ImageFormatMain with a Host, and keeps the library
 * handle with the ImageFormat it registered; the destructor releases them in reverse order.
 * read_image and write_image run a format's reader or writer over korvcore file objects. dump_pam
 * and dump_pfm write a decoded _image_str to PAM or PFM files without any plugin, following the
 * image's row order.
 */
#include "format_registry.h"

#include "standin/file_buffers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace pixio {

namespace {

// Bytes pass through unsigned char, so values above 127 never reach tolower as negative numbers.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Matches ext against whole comma-separated entries, lower-casing only the list, so ext must
// already be lower case; for "jpg,jpeg", "jpeg" matches but "jpe" does not, since the entry length
// must equal ext's.
bool has_extension(const char* list, const std::string& ext) {
    std::string all = lower(list ? list : "");
    size_t start = 0;
    // The <= makes the entry after the last comma, or the whole list when there is none, get
    // checked.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        if (all.compare(start, comma - start, ext) == 0 && comma - start == ext.size()) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

FormatRegistry::~FormatRegistry() {
    // Each format is deleted before its library is closed, since the format's code lives in that
    // library, and the newest plugin goes first.
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
        it->format->DeleteSelf(KORV_DELETE_FREE);
        kr_close_library(it->handle);
    }
}

bool FormatRegistry::load(const std::string& library, std::string* why) {
    void* handle = kr_open_library(library.c_str(), 1);
    if (!handle) {
        if (why) *why = std::string("cannot load ") + library + ": " + (kr_library_error() ? kr_library_error() : "");
        return false;
    }
    auto main = reinterpret_cast<ImageFormatMainFn>(kr_resolve_symbol(handle, "ImageFormatMain"));
    if (!main) {
        if (why) *why = library + " has no ImageFormatMain";
        kr_close_library(handle);
        return false;
    }
    Host host;
    // ImageFormatMain must return exactly 1; on any other result a format it registered anyway is
    // deleted while its library is still open.
    if (main(&host) != 1) {
        if (ImageFormat* registered = host.take_registered()) registered->DeleteSelf(KORV_DELETE_FREE);
        if (why) *why = library + ": ImageFormatMain failed";
        kr_close_library(handle);
        return false;
    }
    ImageFormat* format = host.take_registered();
    if (!format) {
        if (why) *why = library + " registered no format";
        kr_close_library(handle);
        return false;
    }
    // The library stays open for as long as the registry keeps the format.
    plugins_.push_back(Plugin{library, handle, format});
    return true;
}

int FormatRegistry::load_folder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // With ec, a folder that cannot be opened yields no entries and no exception, so 0 is
    // returned.
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("Pixio_", 0) == 0 && e.path().extension() == ".so") files.push_back(e.path().string());
    }
    // Sorting fixes the load order, and so which plugin for_path and by_name pick when two claim
    // the same extension.
    std::sort(files.begin(), files.end());
    int loaded = 0;
    for (auto& f : files) {
        std::string why;
        if (load(f, &why))
            ++loaded;
        else
            std::fprintf(stderr, "pixio: %s\n", why.c_str());
    }
    return loaded;
}

ImageFormat* FormatRegistry::for_path(const std::string& path) const {
    std::string name = std::filesystem::path(path).filename().string();
    // The extension is whatever follows the last dot of the file name, lower-cased, so
    // "/a/photo.tar.GZ" gives "gz"; a name with no dot gets no format, and the first plugin in
    // load order listing the extension wins.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    std::string ext = lower(name.substr(dot + 1));
    for (auto& p : plugins_)
        if (has_extension(p.format->GetExtensions(), ext)) return p.format;
    return nullptr;
}

// Compares name case-insensitively with each format's name and then its extensions, so "PNG" finds
// a format named png or one listing png.
ImageFormat* FormatRegistry::by_name(const std::string& name) const {
    for (auto& p : plugins_)
        if (lower(p.format->GetFormatName()) == lower(name) || has_extension(p.format->GetExtensions(), lower(name)))
            return p.format;
    return nullptr;
}

_image_str* read_image(ImageFormat* format, Host& host, const std::string& path) {
    // The host's error is cleared first so a code left from an earlier call is not taken as this
    // one's.
    host.clear_error();
    korvcore::ReadFile in;
    // A file that cannot be opened is reported and marked IMAGE_ERROR_BAD_FILE without calling the
    // format.
    if (!in.open(path.c_str())) {
        msgerror("Can't open '%s'.", path.c_str());
        host.SetError(IMAGE_ERROR_BAD_FILE);
        return nullptr;
    }
    _image_str* image = format->ReadImage(&host, path.c_str(), &in);
    // The input is closed after ReadImage returns, and its result, image or null, goes straight
    // back to the caller.
    in.close();
    return image;
}

bool write_image(ImageFormat* format, Host& host, const std::string& path, _image_str* image) {
    host.clear_error();
    korvcore::WriteFile out;
    bool ok = format->WriteImage(&host, path.c_str(), &out, image);
    // Some writers finish the file themselves, the others leave it to us.
    if (out.is_open()) {
        // A file the writer left open is kept only if the writer succeeded, no write failed and
        // close() succeeded; otherwise it is aborted and false is returned.
        if (!ok || out.failed() || out.close() != 0) {
            out.abort(true);
            ok = false;
        }
    }
    return ok;
}

namespace {

// Closes the output when it leaves scope; remove() closes it first and then deletes the path so a
// failed dump leaves no partial file.
struct File {
    FILE* f;
    explicit File(const std::string& path) : f(kr_utf8_fopen(path.c_str(), "wb")) {}
    ~File() {
        if (f) std::fclose(f);
    }
    void remove(const std::string& path) {
        std::fclose(f);
        f = nullptr;
        std::remove(path.c_str());
    }
};

// Memory row of the picture's row `r` counted from the top.
size_t memory_row(const _image_str* image, int r) {
    // Rows are stored top-first or bottom-first; with height 4 and bottom-first storage, picture
    // row 0 is memory row 3.
    return (image->flags & IMAGE_FLAG_TOP_FIRST) ? size_t(r) : size_t(image->height - 1 - r);
}

}  // namespace

bool dump_pam(const _image_str* image, const std::string& path) {
    int depth = image->flags & IMAGE_DEPTH_MASK;
    if (depth != IMAGE_DEPTH_8 && depth != IMAGE_DEPTH_16) return false;
    // Only 8- and 16-bit samples with 1 to 4 channels are written; the channel count picks the
    // tuple type, e.g. 3 gives RGB.
    static const char* const tuple[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    if (image->channels < 1 || image->channels > 4) return false;
    File file(path);
    if (!file.f) return false;
    std::fprintf(file.f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", image->width,
                 image->height, image->channels, depth == IMAGE_DEPTH_8 ? 255 : 65535, tuple[image->channels - 1]);
    size_t samples = size_t(image->width) * image->channels;
    // Sized for 16-bit output at two bytes per sample; 8-bit rows are written straight from the
    // image.
    std::vector<uint8_t> row(samples * 2);
    bool ok = true;
    for (int r = 0; r < image->height && ok; ++r) {
        size_t y = memory_row(image, r);
        if (depth == IMAGE_DEPTH_8) {
            ok = std::fwrite(static_cast<const uint8_t*>(image->data) + y * samples, 1, samples, file.f) == samples;
        } else {
            const uint16_t* s = static_cast<const uint16_t*>(image->data) + y * samples;
            for (size_t i = 0; i < samples; ++i) {  // PAM samples are big-endian
                // For example, 0x1234 is written as the bytes 12 then 34.
                row[2 * i] = uint8_t(s[i] >> 8);
                row[2 * i + 1] = uint8_t(s[i]);
            }
            ok = std::fwrite(row.data(), 1, samples * 2, file.f) == samples * 2;
        }
    }
    // Flushing brings buffered write errors to light before the file is kept.
    ok = ok && std::fflush(file.f) == 0;
    if (!ok) file.remove(path);
    return ok;
}

bool dump_pfm(const _image_str* image, const std::string& path) {
    int depth = image->flags & IMAGE_DEPTH_MASK;
    if (image->channels != 1 && image->channels != 3) return false;
    if (depth != IMAGE_DEPTH_8 && depth != IMAGE_DEPTH_16 && depth != IMAGE_DEPTH_FLOAT) return false;
    File file(path);
    if (!file.f) return false;
    // PF marks three channels and Pf one; the scale line is always -1.0.
    std::fprintf(file.f, "%s\n%d %d\n-1.0\n", image->channels == 3 ? "PF" : "Pf", image->width, image->height);
    size_t samples = size_t(image->width) * image->channels;
    std::vector<float> row(samples);
    bool ok = true;
    for (int r = image->height - 1; r >= 0 && ok; --r) {  // PFM: bottom row first
        size_t y = memory_row(image, r);
        // Integer samples are scaled to 0..1, so 8-bit 255 gives 1.0 and 16-bit 32768 about 0.5;
        // float samples are copied unchanged.
        for (size_t i = 0; i < samples; ++i) {
            size_t e = y * samples + i;
            if (depth == IMAGE_DEPTH_8)
                row[i] = static_cast<const uint8_t*>(image->data)[e] / 255.0f;
            else if (depth == IMAGE_DEPTH_16)
                row[i] = static_cast<const uint16_t*>(image->data)[e] / 65535.0f;
            else
                row[i] = static_cast<const float*>(image->data)[e];
        }
        ok = std::fwrite(row.data(), sizeof(float), samples, file.f) == samples;
    }
    ok = ok && std::fflush(file.f) == 0;
    if (!ok) file.remove(path);
    return ok;
}

}  // namespace pixio
