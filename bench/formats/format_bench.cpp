// Decode speed of the image-format plug-ins against OpenImageIO's readers.
//
// Writes a 4096x2160 picture as TGA (raw and run-length), SGI (verbatim and
// run-length) and BMP into a scratch folder, then decodes each file with our
// plug-in and with OpenImageIO, alternating, and prints the best time of each
// and the ratio ours / OpenImageIO (goal: at most 1.0 on every file).
//
// Usage: bench_formats [--plugins DIR] [--rounds N] [--dir SCRATCH]
#include "format_registry.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every picture is 4096x2160, which at 3 channels is 26,542,080 bytes of pixels.
constexpr int W = 4096, H = 2160;

// Photo-like content: smooth gradients, flat areas and fine texture, so that
// run-length coding finds both runs and literal stretches.
std::vector<uint8_t> make_picture(int channels) {
    std::vector<uint8_t> p(size_t(W) * H * channels);
    // The fixed seed gives the same picture on every run, and the state advances once per pixel.
    uint32_t noise = 12345;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Tiles of 256x216 pixels form a 16x10 grid, and a tile is flat when its column index
            // plus row index is a multiple of 3; for example, x=300, y=500 gives 1+2=3, so it is
            // flat. Flat pixels take 40, 80 and 120 per channel. Elsewhere a pixel takes a
            // diagonal gradient plus three noise bits, taken from a different bit position for
            // each channel.
            bool flat = ((x / 256) + (y / 216)) % 3 == 0;
            for (int c = 0; c < channels; ++c) {
                int v = flat ? 40 * (c + 1) : (x * (c + 1) / 16 + y / 9 + int((noise >> (24 + c)) & 7)) & 255;
                // A fourth channel, if asked for, falls from 255 to 0 across the width (x/16
                // reaches 255 at x=4080), but main asks for 3.
                p[(size_t(y) * W + x) * channels + c] = uint8_t(c == 3 ? 255 - x / 16 : v);
            }
        }
    return p;
}

// TGA, 24-bit BGR, run-length coded per row.
void write_tga_rle(const std::string& path, const std::vector<uint8_t>& rgb) {
    // The header is 18 bytes: bytes 12-15 hold width and height little-endian, and byte 16 holds
    // the 24 bits per pixel.
    std::string b(18, '\0');
    b[2] = 10;
    b[12] = char(W & 255);
    b[13] = char(W >> 8);
    b[14] = char(H & 255);
    b[15] = char(H >> 8);
    b[16] = 24;
    // Rows are coded independently, so no packet spans two rows, and pixels are written in B, G, R
    // order.
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = rgb.data() + size_t(y) * W * 3;
        auto same = [&](int a, int c) { return std::memcmp(row + 3 * a, row + 3 * c, 3) == 0; };
        int x = 0;
        while (x < W) {
            int n = 1;
            while (x + n < W && n < 128 && same(x, x + n)) ++n;
            if (n > 1) {
                b += char(0x80 | (n - 1));
                b += char(row[3 * x + 2]);
                b += char(row[3 * x + 1]);
                b += char(row[3 * x]);
                x += n;
                continue;
            }
            int start = x;
            while (x < W && x - start < 128 && !(x + 1 < W && same(x, x + 1))) ++x;
            b += char(x - start - 1);
            for (int i = start; i < x; ++i) {
                b += char(row[3 * i + 2]);
                b += char(row[3 * i + 1]);
                b += char(row[3 * i]);
            }
        }
    }
    std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

// SGI, 8-bit, 3 channels, run-length coded, big-endian.
void write_sgi_rle(const std::string& path, const std::vector<uint8_t>& rgb) {
    // Writes a 32-bit value most significant byte first.
    auto be32 = [](std::string& s, uint32_t v) {
        for (int k = 3; k >= 0; --k) s += char(v >> (8 * k));
    };
    std::string head = {char(1), char(0xDA), 1, 1, 0, 3};
    // Width and height follow big-endian, then the channel count as two bytes, and the header is
    // padded to 512 bytes.
    head += char(W >> 8);
    head += char(W & 255);
    head += char(H >> 8);
    head += char(H & 255);
    head += '\0';
    head += char(3);
    head.resize(512, '\0');
    std::string body, starts, lengths;
    // Pixel data begins after the header and two tables, row starts and then row lengths, each
    // with one 4-byte entry per row of each of the 3 channels: 512 + 2160*3*8 = 52,352.
    size_t base = 512 + size_t(H) * 3 * 8;
    std::vector<uint8_t> s(W);
    // Rows are coded channel by channel, with all rows of one channel before the next, and the
    // table entries follow the same order.
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) s[x] = rgb[(size_t(y) * W + x) * 3 + z];
            size_t at = body.size();
            int x = 0;
            while (x < W) {
                int n = 1;
                while (x + n < W && n < 127 && s[x + n] == s[x]) ++n;
                // Only runs of 3 to 127 equal bytes become run packets (count, then value); a pair
                // of equal bytes stays literal.
                if (n > 2) {
                    body += char(n);
                    body += char(s[x]);
                    x += n;
                    continue;
                }
                int start = x;
                while (x < W && x - start < 127 && !(x + 2 < W && s[x + 1] == s[x] && s[x + 2] == s[x])) ++x;
                body += char(0x80 | (x - start));
                body.append(reinterpret_cast<const char*>(&s[start]), size_t(x - start));
            }
            body += '\0';
            be32(starts, uint32_t(base + at));
            // Each row's length includes its terminating zero byte, and each start is an absolute
            // file offset.
            be32(lengths, uint32_t(body.size() - at));
        }
    std::string all = head + starts + lengths + body;
    std::ofstream(path, std::ios::binary).write(all.data(), std::streamsize(all.size()));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The time covers host setup and the plug-in's decode but not the freeing of the result. Any
// failure ends the program with the host's error code.
double time_ours(ImageFormat* f, const std::string& path) {
    auto t = std::chrono::steady_clock::now();
    pixio::Host host;
    _image_str* image = pixio::read_image(f, host, path);
    double s = seconds_since(t);
    if (!image) {
        std::fprintf(stderr, "our reader failed on %s (error %d)\n", path.c_str(), host.error());
        std::exit(1);
    }
    mem_free_image(image);
    return s;
}

// The time covers open, reading the spec, allocating, decoding the whole first subimage in its
// native pixel format, and close.
double time_oiio(const std::string& path) {
    auto t = std::chrono::steady_clock::now();
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        std::fprintf(stderr, "OpenImageIO cannot open %s: %s\n", path.c_str(), OIIO::geterror().c_str());
        std::exit(1);
    }
    const OIIO::ImageSpec desc = in->spec_dimensions(0, 0);  // dimensions, channels and format
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[desc.image_bytes()]);
    bool ok = in->read_image(0, 0, 0, desc.nchannels, desc.format, pixels.get());
    in->close();
    double s = seconds_since(t);
    if (!ok) {
        std::fprintf(stderr, "OpenImageIO failed on %s\n", path.c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugins = file_get_code();
    std::string dir = (std::filesystem::temp_directory_path() / "korv-format-bench").string();
    int rounds = 7;
    // Options are read as flag/value pairs: an unknown flag skips its value, and a flag with no
    // value after it is ignored. --rounds is raised to at least 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--plugins")) plugins = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    pixio::FormatRegistry registry;
    // If no plug-in loads from the folder, the run ends before any file is written.
    if (registry.load_folder(plugins) == 0) {
        std::fprintf(stderr, "no plug-ins in %s\n", plugins.c_str());
        return 1;
    }
    std::filesystem::create_directories(dir);

    // The files: raw TGA, SGI and BMP through our writers; RLE TGA and SGI
    // coded here (our writers write uncompressed files only).
    std::vector<uint8_t> rgb = make_picture(3);
    _image_str* image = mem_alloc_image(W, H, 3, IMAGE_DEPTH_8, MEM_HEAP_ID);
    // The picture's bytes are copied unchanged into the image handed to the writers.
    std::memcpy(image->data, rgb.data(), rgb.size());
    struct Case {
        const char* label;
        std::string file;
    };
    std::vector<Case> cases = {
        {"TGA raw 24-bit", dir + "/bench.tga"},
        {"TGA RLE 24-bit", dir + "/bench_rle.tga"},
        {"SGI verbatim 8-bit RGB", dir + "/bench.sgi"},
        {"SGI RLE 8-bit RGB", dir + "/bench_rle.sgi"},
        {"BMP 24-bit", dir + "/bench.bmp"},
    };
    // Indices 0, 2 and 4 are the raw TGA, verbatim SGI and BMP cases, and each plug-in comes from
    // for_path on the case's path.
    for (int i : {0, 2, 4}) {
        pixio::Host host;
        if (!pixio::write_image(registry.for_path(cases[size_t(i)].file), host, cases[size_t(i)].file, image)) {
            std::fprintf(stderr, "cannot write %s\n", cases[size_t(i)].file.c_str());
            return 1;
        }
    }
    mem_free_image(image);
    write_tga_rle(cases[1].file, rgb);
    write_sgi_rle(cases[3].file, rgb);

    std::printf("decode of a %dx%d picture, best of %d rounds\n", W, H, rounds);
    std::printf("%-24s %12s %12s %8s\n", "file", "ours (ms)", "OIIO (ms)", "ratio");
    bool all_met = true;
    // Each file gets one untimed call of each reader first. The timed rounds then alternate the
    // two readers and keep each one's fastest time, so a ratio below 1 means ours decoded faster.
    for (auto& c : cases) {
        ImageFormat* f = registry.for_path(c.file);
        time_ours(f, c.file);  // warm the page cache for both
        time_oiio(c.file);
        double ours = 1e9, theirs = 1e9;
        for (int r = 0; r < rounds; ++r) {
            ours = std::min(ours, time_ours(f, c.file));
            theirs = std::min(theirs, time_oiio(c.file));
        }
        double ratio = ours / theirs;
        // A single ratio above 1.0 makes the whole goal fail.
        all_met = all_met && ratio <= 1.0;
        std::printf("%-24s %12.2f %12.2f %8.2f\n", c.label, ours * 1e3, theirs * 1e3, ratio);
    }
    std::printf("goal (ratio <= 1.0 on every file): %s\n", all_met ? "met" : "NOT met");
    // Only the files are removed, and the scratch folder stays.
    for (auto& c : cases) std::filesystem::remove(c.file);
    return 0;
}
