// The host drawing services the plug-ins rely on, on their own: the blur,
// scaled image blits, rectangles, the field stencil, fonts and the stereo
// layouts' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plugin_support.h"

namespace {

// A render target of its own, bound while the object lives.
class Target {
public:
    // Float RGBA with alpha, bound at once and cleared to 0,0,0,0 with a zero stencil, so any
    // pixel a test leaves undrawn reads as all zeros; blending and colour are reset so earlier
    // tests leave no state behind.
    Target(int width, int height) {
        _image_str format{width, height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
        target_ = RBTextureRef::NewRef(&format, "test", KrRenderBuffer::get_render_format());
        EXPECT_TRUE(target_ && target_->Allocate() && target_->Bind());
        const float clear[4] = {0, 0, 0, 0};
        GfxClearBackground(krgfxw::CLEAR_COLOUR | krgfxw::CLEAR_STENCIL, clear, 1.0f, 0);
        gl_blend(0, 0);
        GfxSetColor4f(1, 1, 1, 1);
    }
    ~Target() {
        // Read may already have unbound the target, so it is unbound here only when still bound,
        // before it is released.
        if (target_->IsBound()) target_->UnBind(true);
        target_->Release();
    }
    Frame Read() {
        // Reading unbinds the target and does not bind it again, so a test draws everything before
        // its one Read.
        if (target_->IsBound()) target_->UnBind(true);
        Frame f;
        f.width = target_->Width();
        f.height = target_->Height();
        // Prefilled with -1 so that a pixel ReadPixels leaves unwritten cannot pass for a cleared
        // zero.
        f.rgba.assign(size_t(f.width) * size_t(f.height) * 4, -1);
        EXPECT_TRUE(target_->ReadPixels(f.rgba.data()));
        return f;
    }
    RBTextureRef* get() { return target_; }

private:
    RBTextureRef* target_ = nullptr;
};

Frame read_texture(TextureRef* texture) {
    // Blur results are render targets: read them through a copy.
    Target copy(texture->Width(), texture->Height());
    // The copy's constructor bound it, so the blit lands in the copy from its corner 0,0.
    kr_blit_buffer(texture, 0, 0, false, false);
    return copy.Read();
}

TEST(HostDrawing, BlurKeepsAFlatImageAndSpreadsALineSymmetrically) {
    Bench bench;
    std::vector<float> flat(32 * 8 * 4, 0.5f);
    TextureRef* source = TextureRef::FromPixels(32, 8, 4, IMAGE_DEPTH_FLOAT, flat.data());
    ASSERT_NE(source, nullptr);
    // Blur of size 6 on a uniform 32x8 image of 0.5.
    TextureRef* blurred = gfx_blur_buffer(nullptr, source, 0.0, 6.0, false, 0.0, false, 0.0);
    ASSERT_NE(blurred, nullptr);
    Frame f = read_texture(blurred);
    // Row 4 of 8: every column, the edge columns included, keeps 0.5, so the weights applied to a
    // flat image add up to 1 even at the borders.
    for (int x = 0; x < 32; ++x) EXPECT_NEAR(f.at(x, 4).g, 0.5f, 1e-6) << x;
    blurred->Release();
    source->Release();

    std::vector<float> line(33 * 9 * 4, 0.0f);
    // 33 columns put column 16 in the middle with 16 on each side; for y = 2 the alpha index is (2
    // * 33 + 16) * 4 + 3 = 331.
    for (int y = 0; y < 9; ++y) line[(size_t(y) * 33 + 16) * 4 + 3] = 1.0f;  // alpha 1 in column 16
    source = TextureRef::FromPixels(33, 9, 4, IMAGE_DEPTH_FLOAT, line.data());
    blurred = gfx_blur_buffer(nullptr, source, 0.0, 6.0, false, 0.0, false, 0.0);
    ASSERT_NE(blurred, nullptr);
    f = read_texture(blurred);
    float total = 0;
    // The kernel reaches 6 pixels to each side, falling all the way.
    for (int d = 1; d <= 8; ++d) EXPECT_NEAR(f.at(16 - d, 4).a, f.at(16 + d, 4).a, 1e-6) << d;
    for (int d = 1; d <= 6; ++d) EXPECT_LT(f.at(16 + d, 4).a, f.at(16 + d - 1, 4).a) << d;
    EXPECT_EQ(f.at(16 + 7, 4).a, 0.0f);
    for (int x = 0; x < 33; ++x) total += f.at(x, 4).a;
    // The row's alpha sums to the single 1 of the input column, so the blur spreads the line
    // without gaining or losing weight.
    EXPECT_NEAR(total, 1.0f, 1e-4);
    EXPECT_EQ(f.at(0, 4).a, 0.0f);
    blurred->Release();

    // A size of zero, a negative size or NaN is refused with null, and so is a null source.
    for (double size : {0.0, -1.0, std::nan("")})
        EXPECT_EQ(gfx_blur_buffer(nullptr, source, 0.0, size, false, 0.0, false, 0.0), nullptr) << size;
    EXPECT_EQ(gfx_blur_buffer(nullptr, nullptr, 0.0, 2.0, false, 0.0, false, 0.0), nullptr);
    source->Release();
}

TEST(HostDrawing, BlitImageScalesFromItsCorner) {
    Bench bench;
    // A 2x2 image whose texels run red, green, then blue, white.
    const float pixels[] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1};
    TextureRef* image = TextureRef::FromPixels(2, 2, 4, IMAGE_DEPTH_FLOAT, pixels);
    ASSERT_NE(image, nullptr);
    Target target(8, 8);
    TextureNode nearest;
    nearest.set_filter(16);
    // The checks below expect each texel to become a 2x2 block starting at pixel 1,1, so the image
    // covers pixels 1 to 4 each way while 0,0 and 5,5 stay clear.
    gl_blit_image(image, 1, 1, 2, 2, 0, &nearest, false);
    Frame f = target.Read();
    EXPECT_EQ(f.at(1, 1), (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(f.at(4, 1), (Rgba{0, 1, 0, 1}));
    EXPECT_EQ(f.at(1, 4), (Rgba{0, 0, 1, 1}));
    EXPECT_EQ(f.at(4, 4), (Rgba{1, 1, 1, 1}));
    EXPECT_EQ(f.at(0, 0), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(f.at(5, 5), (Rgba{0, 0, 0, 0}));
    // The texture's own sampler state is left as it was.
    EXPECT_EQ(image->GetNode()->min_filter, 1);
    image->Release();
}

TEST(HostDrawing, LineMaskPassesOneFieldCountedFromTheTop) {
    Bench bench;
    for (int field : {0, 1}) {
        Target target(4, 6);
        GfxSetColor4f(1, 1, 1, 1);
        // SetLineMask writes the stencil, so the full-frame rectangle drawn next lands on the rows
        // of one field only.
        static_cast<KpxGfxSuite*>(kpx_get_suite("GFX"))->SetLineMask(4, 6, field);
        GfxRecti(0, 0, 4, 6);
        // The stencil test the mask turned on is switched off so that it does not carry into later
        // drawing.
        GfxGetContext()->SetStencilTest(false);
        Frame f = target.Read();
        for (int y = 0; y < 6; ++y) {
            // Read rows count from the bottom, so in this 6-row target y = 5 is the top row; field
            // 0 expects rows y = 5, 3 and 1 lit, and field 1 expects rows y = 4, 2 and 0.
            const int row_from_top = 5 - y;
            const float want = row_from_top % 2 == field ? 1.0f : 0.0f;
            EXPECT_EQ(f.at(2, y).r, want) << "field " << field << " row " << y;
        }
    }
}

TEST(HostDrawing, FontsMeasureAndDrawText) {
    Bench bench;
    auto* font = static_cast<KpxFontSuite*>(kpx_get_suite("Font"));
    ASSERT_NE(font, nullptr);
    // A size of 0.5 and a font file that does not exist both give no font.
    EXPECT_EQ(font->GetFont("DejaVu Sans", 0.5f, 0.5f), nullptr);
    EXPECT_EQ(font->GetFont("/no/such/font.ttf", 12, 12), nullptr);
    KpxFont f12 = font->GetFont("DejaVu Sans", 12, 12);
    KpxFont f24 = font->GetFont("DejaVu Sans", 24, 24);
    ASSERT_TRUE(f12 && f24);
    // Asking again with the same name and size gives the same handle, not a new font.
    EXPECT_EQ(font->GetFont("DejaVu Sans", 12, 12), f12);
    float w1 = 0, h1 = 0, w2 = 0, h2 = 0, w3 = 0, h3 = 0;
    font->MeasureText(f12, "1,1", &w1, &h1);
    font->MeasureText(f12, "10,10", &w2, &h2);
    font->MeasureText(f24, "1,1", &w3, &h3);
    EXPECT_GT(w1, 0);
    EXPECT_GT(w2, w1);
    // Twice the size measures about twice as wide, within 2 pixels.
    EXPECT_NEAR(w3, 2 * w1, 2);
    EXPECT_GT(h3, h1);

    Target target(64, 32);
    font->Begin(0);
    font->SetColour(0, 1, 0, 1);
    font->DrawText(f12, "Hi", 0, 0, 64, 32, 9, 0, 0);
    Frame frame = target.Read();
    int lit = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) lit += frame.at(x, y).g > 0.5f;
    EXPECT_GT(lit, 10);
    // Flags 9: the text sits at the box's top-left; the lower half stays empty.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(frame.at(x, y).g, 0.0f) << x << "," << y;
}

TEST(HostDrawing, StereoTargetRefusesMissingEyesAndUnknownLayouts) {
    Bench bench;
    // Despite the name, every channel is 1, so the eye is opaque white, which the read pixel below
    // expects.
    std::vector<float> red(4 * 4 * 4, 1.0f);
    TextureRef* eye = TextureRef::FromPixels(4, 4, 4, IMAGE_DEPTH_FLOAT, red.data());
    Target target(4, 4);
    // A null target, the layout values 0 and 8, a side-by-side layout without its right eye and a
    // left-eye layout without its left eye are each refused.
    EXPECT_FALSE(kr_render_stereo_target(nullptr, eye, eye, KR_STEREO_LEFT, false));
    EXPECT_FALSE(kr_render_stereo_target(target.get(), eye, eye, 0, false));
    EXPECT_FALSE(kr_render_stereo_target(target.get(), eye, eye, 8, false));
    EXPECT_FALSE(kr_render_stereo_target(target.get(), eye, nullptr, KR_STEREO_SIDE_BY_SIDE, false));
    EXPECT_FALSE(kr_render_stereo_target(target.get(), nullptr, eye, KR_STEREO_LEFT, false));
    // One eye is enough for the layouts that show only that eye.
    EXPECT_TRUE(kr_render_stereo_target(target.get(), eye, nullptr, KR_STEREO_LEFT, false));
    EXPECT_TRUE(kr_render_stereo_target(target.get(), nullptr, eye, KR_STEREO_RIGHT, false));
    EXPECT_EQ(target.Read().at(1, 1), (Rgba{1, 1, 1, 1}));
    eye->Release();
}

// Per-pixel passes read each texel exactly: a NaN or infinite input pixel
// stays where it is and reaches none of its neighbours, whatever the frame's
// size (seeded random sizes and places).
TEST(HostDrawing, PerPixelPassesReadEachTexelExactly) {
    struct Case {
        const char* plugin;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    const Case cases[] = {
        {"KpxColorSpace.kpx", {{"gmut_in", "Rec.709"}, {"gamma_in", "sRGB"}, {"gmut_out", "Rec.2020"}, {"gamma_out", "Linear"}}},
        {"KpxGamutCompressor.kpx", {}},
        {"KpxMatteWrap.kpx", {}},
        {"KpxGrainEmulator.kpx", {}},
    };
    // A fixed seed makes each run draw the same sizes, values and special positions.
    std::mt19937 rng(4096);
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY};
    for (const Case& c : cases) {
        // Widths run from 300 to 1999 and heights from 100 to 999, so frames of many uneven sizes
        // are covered.
        const int w = 300 + int(rng() % 1700), h = 100 + int(rng() % 900);
        SCOPED_TRACE(std::string(c.plugin) + " " + std::to_string(w) + "x" + std::to_string(h));
        std::vector<float> pixels(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(rng() % 1000) / 1000.0f;
        std::vector<bool> special(size_t(w) * size_t(h), false);
        for (int k = 0; k < 40; ++k) {
            // Positions may repeat, so up to 40 pixels are special; by k % 3 each gets NaN,
            // +infinity or -infinity in turn, in all four channels.
            const size_t at = size_t(rng() % unsigned(w * h));
            special[at] = true;
            for (int ch = 0; ch < 4; ++ch) pixels[at * 4 + size_t(ch)] = specials[k % 3];
        }
        Bench bench;
        KpxFXNode* source = bench.Pixels(w, h, pixels);
        KpxFXNode* node = bench.Node(plugin(c.plugin));
        ASSERT_TRUE(source && node);
        node->SetInputNode(0, source);
        for (const auto& [key, value] : c.settings) bench.Set(node, key, value);
        Frame frame;
        ASSERT_TRUE(bench.Render(node, w, h, frame));
        int spread = 0;
        // Only pixels that were finite on input are checked; a single bad channel counts the pixel
        // once.
        for (size_t i = 0; i < special.size(); ++i) {
            if (special[i]) continue;
            for (int ch = 0; ch < 4; ++ch)
                if (!std::isfinite(frame.rgba[i * 4 + size_t(ch)])) {
                    ++spread;
                    break;
                }
        }
        EXPECT_EQ(spread, 0) << "finite pixels that came out NaN or infinite";
    }
}

}  // namespace
