// Pixel conversion on its own: row order, padded rows and frames shorter than
// their format says.
#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pixels.h"

namespace {

TEST(UvcPixels, LayoutsOfTheConvertedFormats) {
    struct Case {
        uint32_t fourcc;
        int code, row;
    } cases[] = {{V4L2_PIX_FMT_NV12, 10, 15}, {V4L2_PIX_FMT_YUYV, 1, 20}, {V4L2_PIX_FMT_UYVY, 1, 20},
                 {V4L2_PIX_FMT_GREY, 3, 40},  {V4L2_PIX_FMT_BGR24, 3, 40}, {V4L2_PIX_FMT_MJPEG, 0, 0}};
    for (const Case& c : cases) {
        uvc::PixelLayout l = uvc::LayoutFor(c.fourcc, 10);
        EXPECT_EQ(l.code, c.code);
        EXPECT_EQ(l.row_size, c.row);
    }
}

TEST(UvcPixels, NegativeStrideTakesTheLastRowInMemoryFirst) {
    // Two rows of two pixels, stored bottom row first with two bytes of padding.
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE,   // memory row 0 = image row 1
                                      7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    std::vector<uint8_t> dst(16, 0xCC);
    uvc::ConvertFrame(V4L2_PIX_FMT_BGR24, src.data(), src.size(), 2, 2, -8, dst.data(), dst.size());
    const std::vector<uint8_t> want = {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255};
    EXPECT_EQ(dst, want);
}

TEST(UvcPixels, AShortFrameLeavesTheMissingRowsZero) {
    // Three rows of YUYV, width 2 (4 bytes a row), but only five bytes came.
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5};
    std::vector<uint8_t> dst(12, 0xCC);
    uvc::ConvertFrame(V4L2_PIX_FMT_YUYV, src.data(), src.size(), 2, 3, 0, dst.data(), dst.size());
    const std::vector<uint8_t> want = {2, 1, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dst, want);
}

TEST(UvcPixels, Nv12RowsArePackedFromAPaddedSource) {
    // Width 2, height 2: two Y rows and one U V row, each 4 bytes apart.
    const std::vector<uint8_t> src = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    std::vector<uint8_t> dst(6, 0xCC);
    uvc::ConvertFrame(V4L2_PIX_FMT_NV12, src.data(), src.size(), 2, 2, 4, dst.data(), dst.size());
    const std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(dst, want);
}

TEST(UvcPixels, NothingToConvert) {
    std::vector<uint8_t> dst(8, 0xCC);
    uvc::ConvertFrame(V4L2_PIX_FMT_UYVY, nullptr, 0, 2, 2, 0, dst.data(), dst.size());
    EXPECT_EQ(dst, std::vector<uint8_t>(8, 0));
    // Rows closer together than a row is long are not a frame of that size.
    const std::vector<uint8_t> src(16, 7);
    uvc::ConvertFrame(V4L2_PIX_FMT_UYVY, src.data(), src.size(), 2, 2, 2, dst.data(), dst.size());
    EXPECT_EQ(dst, std::vector<uint8_t>(8, 0));
}

}  // namespace
