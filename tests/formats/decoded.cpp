/*
 * Helpers the format tests share to bring one image, read by different readers, into the same
 * Picture shape and compare the results. read_ours looks up a plug-in in a registry that is loaded
 * once. from_image then copies the decoded record top row first, with samples widened to 16 bits.
 * read_pam, read_magick and read_oiio read the same files through the PAM parser, an ImageMagick
 * pipe and OpenImageIO. compare reports the first difference, and make_picture, write_pam,
 * tga_header and temp_dir build test inputs. Directories come from KORV_BIN_DIR and
 * KORV_SOURCE_DIR, or the current directory when those are unset.
 */
#include "decoded.h"
#include "pam_text.h"

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fmt_test {

// Samples are interleaved per pixel, so each step of `channels` starts a pixel and its first n
// samples are kept. For RGBA with n = 3, indices 0,1,2 are kept, then 4,5,6. An unread picture, or
// n at least `channels`, comes back as an unchanged copy.
Picture Picture::first_channels(int n) const {
    Picture p = *this;
    if (!ok() || n >= channels) return p;
    p.channels = n;
    p.samples.clear();
    for (size_t i = 0; i < samples.size(); i += channels)
        for (int c = 0; c < n; ++c) p.samples.push_back(samples[i + c]);
    return p;
}

std::string compare(const Picture& a, const Picture& b) {
    std::ostringstream s;
    if (!a.ok() || !b.ok()) return "not read: " + a.error + " / " + b.error;
    // The shapes are checked before any sample, so the loop below can index both vectors with a's
    // size.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.maxval != b.maxval) {
        s << a.width << "x" << a.height << "x" << a.channels << "/" << a.maxval << " vs " << b.width << "x"
          << b.height << "x" << b.channels << "/" << b.maxval;
        return s.str();
    }
    for (size_t i = 0; i < a.samples.size(); ++i) {
        if (a.samples[i] != b.samples[i]) {
            // The flat index is split into pixel and channel. With width 7 and 4 channels, i = 30
            // gives px 7, which is pixel (0,1), channel 2.
            size_t px = i / a.channels;
            s << "pixel (" << px % a.width << "," << px / a.width << ") channel " << i % a.channels << ": "
              << a.samples[i] << " vs " << b.samples[i];
            return s.str();
        }
    }
    return "equal";
}

std::string bin_dir() {
    const char* d = std::getenv("KORV_BIN_DIR");
    return d ? d : ".";
}
std::string source_dir() {
    const char* d = std::getenv("KORV_SOURCE_DIR");
    return d ? d : ".";
}
std::string fixtures_dir() { return source_dir() + "/tests/formats/fixtures"; }

std::string temp_dir(const std::string& name) {
    // The process id keeps parallel test processes apart, and remove_all clears what an earlier
    // run left under the same name.
    auto dir = std::filesystem::temp_directory_path() /
               ("korv-formats-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Every byte not set stays zero: no ID field, colour map type 0, and a zero descriptor. The sides
// are stored little-endian in 16 bits, so only their low 16 bits survive; 65535 becomes FF FF.
std::string tga_header(int type, int bits, int width, int height, size_t data) {
    std::string b(18 + data, '\0');
    b[2] = char(type);
    b[12] = char(width);
    b[13] = char(width >> 8);
    b[14] = char(height);
    b[15] = char(height >> 8);
    b[16] = char(bits);
    return b;
}

pixio::FormatRegistry& registry() {
    // A function-local static runs this lambda once, on first use. The registry is never deleted.
    // A plug-in that fails to load is reported on stderr and skipped, so paths with its extension
    // then get no format.
    static pixio::FormatRegistry* r = [] {
        auto* reg = new pixio::FormatRegistry;
        for (const char* name : {"Pixio_tga", "Pixio_sgi", "Pixio_bmp", "Pixio_p"}) {
            std::string why;
            if (!reg->load(bin_dir() + "/" + name + ".so", &why)) std::fprintf(stderr, "%s\n", why.c_str());
        }
        return reg;
    }();
    return *r;
}

ImageFormat* format_for(const std::string& path) { return registry().for_path(path); }

Picture from_image(const _image_str* image) {
    Picture p;
    p.width = image->width;
    p.height = image->height;
    p.channels = image->channels;
    // Only a depth field equal to IMAGE_DEPTH_16 is read as 16-bit data; every other depth is read
    // as bytes.
    bool wide = (image->flags & IMAGE_DEPTH_MASK) == IMAGE_DEPTH_16;
    p.maxval = wide ? 65535 : 255;
    size_t row = size_t(p.width) * p.channels;
    p.samples.resize(row * p.height);
    for (int r = 0; r < p.height; ++r) {
        // Bottom-first records are flipped here. For height 5, output row 0 takes source row 4.
        size_t y = (image->flags & IMAGE_FLAG_TOP_FIRST) ? size_t(r) : size_t(p.height - 1 - r);
        for (size_t i = 0; i < row; ++i)
            p.samples[r * row + i] = wide ? static_cast<const uint16_t*>(image->data)[y * row + i]
                                          : static_cast<const uint8_t*>(image->data)[y * row + i];
    }
    return p;
}

Picture read_ours(const std::string& path, int* code, int* flags) {
    Picture p;
    ImageFormat* f = format_for(path);
    if (!f) {
        p.error = "no format for " + path;
        return p;
    }
    pixio::Host host;
    _image_str* image = pixio::read_image(f, host, path);
    // The code is reported whenever a format was found, even on success; flags are reported only
    // when an image came back.
    if (code) *code = host.error();
    if (!image) {
        p.error = "our reader failed with code " + std::to_string(host.error());
        return p;
    }
    if (flags) *flags = image->flags;
    p = from_image(image);
    mem_free_image(image);
    return p;
}

namespace {

Picture parse_pam(const std::string& data) {
    PamText text = parse_pam_text(data);
    Picture p;
    p.width = text.width;
    p.height = text.height;
    p.channels = text.channels;
    p.maxval = text.maxval;
    p.samples = std::move(text.samples);
    p.error = std::move(text.error);
    return p;
}

}  // namespace

Picture read_pam(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        Picture p;
        p.error = "cannot open " + path;
        return p;
    }
    return parse_pam(std::string(std::istreambuf_iterator<char>(f), {}));
}

Picture read_magick(const std::string& path, int bits) {
    // -depth sets the PAM sample size, so bits = 16 gives MAXVAL 65535 output. ImageMagick's
    // stderr is discarded.
    std::string cmd = "convert '" + path + "' -depth " + std::to_string(bits) + " pam:- 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string data;
    char buf[65536];
    size_t n;
    while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) data.append(buf, n);
    // A failed popen or a nonzero exit throws away anything that was read.
    int rc = pipe ? pclose(pipe) : -1;
    if (rc != 0) {
        Picture p;
        p.error = "ImageMagick cannot read " + path;
        return p;
    }
    return parse_pam(data);
}

Picture read_oiio(const std::string& path, int bits) {
    Picture p;
    OIIO::ImageSpec config;
    // This keeps colour samples as stored rather than multiplied by alpha, so they can match the
    // other readers.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        p.error = "OpenImageIO cannot read " + path + ": " + OIIO::geterror();
        return p;
    }
    const OIIO::ImageSpec desc = in->spec_dimensions(0, 0);  // dimensions, channels and format
    p.width = desc.width;
    p.height = desc.height;
    p.channels = desc.nchannels;
    // Any bits value other than 8 is treated as 16.
    p.maxval = bits == 8 ? 255 : 65535;
    size_t n = size_t(p.width) * p.height * p.channels;
    bool ok;
    if (bits == 8) {
        std::vector<uint8_t> d(n);
        // Bytes are read into a separate buffer and widened on assign; 16-bit samples are read
        // straight into the picture.
        ok = in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::UINT8, d.data());
        p.samples.assign(d.begin(), d.end());
    } else {
        p.samples.resize(n);
        ok = in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::UINT16, p.samples.data());
    }
    if (!ok) p.error = "OpenImageIO failed on " + path + ": " + in->geterror();
    in->close();
    return p;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool write_pam(const Picture& p, const std::string& path) {
    // The tuple type is indexed by channels − 1, so only 1 to 4 channels have a name.
    static const char* const tuple[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::ofstream f(path, std::ios::binary);
    f << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height << "\nDEPTH " << p.channels << "\nMAXVAL " << p.maxval
      << "\nTUPLTYPE " << tuple[p.channels - 1] << "\nENDHDR\n";
    for (uint16_t v : p.samples) {
        // Above 255, each sample is two bytes, high byte first, which is the order parse_pam_text
        // reads.
        if (p.maxval > 255) f.put(char(v >> 8));
        f.put(char(v & 0xFF));
    }
    return bool(f);
}

Picture make_picture(int width, int height, int channels, int maxval) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.maxval = maxval;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Left of the middle, every column differs. On the right, 9 columns share one xx: for
            // width 40, x = 20..28 all give xx = 20, which makes runs for run-length writers.
            int xx = x < width / 2 ? x : width / 2 + (x - width / 2) / 9;  // runs on the right
            for (int c = 0; c < channels; ++c) {
                uint32_t v = uint32_t(xx * 2654435761u + y * 40503u + c * 977u) >> 7;
                // The alpha channel ramps from 0 at the left edge to 255 at the right, times
                // maxval/255. For maxval 65535 that factor is 257, so the right edge is 65535.
                if (c == 3) v = (x * 255 / (width > 1 ? width - 1 : 1)) * (maxval / 255);  // alpha ramp
                p.samples.push_back(uint16_t(v % (uint32_t(maxval) + 1)));
            }
        }
    return p;
}

}  // namespace fmt_test
