// Palettes belong to the read: colour-mapped files with different palettes
// read at the same time in several threads each come out right.
#include "format_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Folder holding the built Pixio_*.so format libraries: KORV_BIN_DIR when it is set, else the
// current folder.
std::string bin_dir() {
    const char* d = std::getenv("KORV_BIN_DIR");
    return d ? d : ".";
}

// A 64x64 colour-mapped file (TGA or 8-bit BMP) whose palette maps index i
// to (i + shift) in all three channels, indices running over 0..255.
std::string write_mapped(const std::string& path, int shift, bool bmp) {
    std::string b;
    if (!bmp) {
        // This is the 18-byte TGA header with every other field zero. Byte 1 says a colour map is
        // present and byte 2 picks uncompressed colour-mapped data. In bytes 5-6, b[6] = 1 makes
        // the little-endian map length 0x0100. Byte 7 gives 24-bit entries, bytes 12 and 14 the
        // 64x64 size, and byte 16 eight bits a pixel. A zero byte 17 puts the first row at the
        // bottom.
        b.assign(18, '\0');
        b[1] = 1;
        b[2] = 1;
        b[6] = 1;  // 256 entries
        b[7] = 24;
        b[12] = 64;
        b[14] = 64;
        b[16] = 8;
        // char(i + shift) wraps modulo 256, so with shift 100 index 200 maps to 44. Every channel
        // gets the same value, so the B,G,R order of entries does not matter.
        for (int i = 0; i < 256; ++i) b += std::string(3, char(i + shift));
    } else {
        b = "BM";
        auto put32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) b += char(v >> (8 * k)); };
        // File size, a reserved word, then the pixel data offset 1078 = 14-byte file header +
        // 40-byte info header + 256 four-byte palette entries.
        put32(14 + 40 + 1024 + 64 * 64);
        put32(0);
        put32(14 + 40 + 1024);
        put32(40);
        put32(64);
        put32(64);
        // One plane and 8 bits a pixel. Then six zero fields: no compression, and a colour count
        // of 0, which stands for the full 256.
        b += std::string("\1\0\x08\0", 4);
        for (int k = 0; k < 6; ++k) put32(0);
        for (int i = 0; i < 256; ++i) b += std::string(3, char(i + shift)) + '\0';
    }
    // Pixel p holds index p % 256. A 64-byte row needs no BMP padding, being a multiple of 4.
    for (int p = 0; p < 64 * 64; ++p) b += char(p % 256);
    std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
    return path;
}

}  // namespace

TEST(FormatThreads, ConcurrentColourMappedReadsKeepTheirPalettes) {
    pixio::FormatRegistry registry;
    ASSERT_TRUE(registry.load(bin_dir() + "/Pixio_tga.so", nullptr));
    ASSERT_TRUE(registry.load(bin_dir() + "/Pixio_bmp.so", nullptr));
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    // The process id keeps file names apart when several test runs share the temporary folder.
    std::string tag = std::to_string(::getpid());
    std::vector<std::pair<std::string, int>> files;
    for (int shift : {0, 100}) {
        // Four files: TGA and BMP for shift 0, then for shift 100. Thread t reads files[t], so
        // both palettes and both formats are read at once.
        files.push_back({write_mapped(dir + "/korv-mt-" + tag + "-" + std::to_string(shift) + ".tga", shift, false), shift});
        files.push_back({write_mapped(dir + "/korv-mt-" + tag + "-" + std::to_string(shift) + ".bmp", shift, true), shift});
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto& [path, shift] = files[size_t(t)];
            ImageFormat* f = registry.for_path(path);
            // Fifty reads a thread, each with its own Host, so reads of different palettes overlap
            // many times.
            for (int round = 0; round < 50; ++round) {
                pixio::Host host;
                _image_str* image = pixio::read_image(f, host, path);
                if (!image) {
                    ++wrong;
                    continue;
                }
                // Only the first sample of each 3-byte pixel is checked. uint8_t(p % 256 + shift)
                // wraps the same way the palette did.
                const auto* px = static_cast<const uint8_t*>(image->data);
                for (int p = 0; p < 64 * 64; ++p)
                    if (px[3 * p] != uint8_t(p % 256 + shift)) {
                        // One wrong pixel counts the read once.
                        ++wrong;
                        break;
                    }
                mem_free_image(image);
            }
        });
    }
    // All threads finish before the count is read and the files are removed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto& f : files) std::remove(f.first.c_str());
}
