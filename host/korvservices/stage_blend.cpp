// Multi-band blending of the stage matte's foreground and background on the
// processor: Gaussian pyramids of each image's weight, Laplacian pyramids of
// its colour, blended band by band and collapsed.
#include <algorithm>
#include <cmath>

#include "gfx_internal.h"
#include "kpx/stage.h"

namespace {

using Plane = std::vector<float>;  // `channels` floats per pixel

// Halves an image with the 5-tap binomial filter (edges clamped).
Plane reduce(const Plane& in, int w, int h, int channels, int& ow, int& oh) {
    // The binomial weights add up to 1, so a flat image keeps its value.
    static const float k[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
    // Sizes round up, so an odd dimension keeps its last pixel: a width of 5 becomes 3.
    ow = (w + 1) / 2;
    oh = (h + 1) / 2;
    // The filter is separable: a horizontal pass into rows (ow by h), then a vertical pass into
    // out.
    Plane rows(size_t(ow) * size_t(h) * size_t(channels), 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < ow; ++x)
            for (int t = -2; t <= 2; ++t) {
                // Tap t reads source column 2x+t, clamped so edge pixels repeat; for example, x=0
                // reads columns 0, 0, 0, 1 and 2.
                const int sx = std::clamp(2 * x + t, 0, w - 1);
                for (int c = 0; c < channels; ++c)
                    rows[(size_t(y) * size_t(ow) + size_t(x)) * size_t(channels) + size_t(c)] +=
                        k[t + 2] * in[(size_t(y) * size_t(w) + size_t(sx)) * size_t(channels) + size_t(c)];
            }
    Plane out(size_t(ow) * size_t(oh) * size_t(channels), 0.0f);
    for (int y = 0; y < oh; ++y)
        for (int t = -2; t <= 2; ++t) {
            const int sy = std::clamp(2 * y + t, 0, h - 1);
            for (int x = 0; x < ow; ++x)
                for (int c = 0; c < channels; ++c)
                    out[(size_t(y) * size_t(ow) + size_t(x)) * size_t(channels) + size_t(c)] +=
                        k[t + 2] * rows[(size_t(sy) * size_t(ow) + size_t(x)) * size_t(channels) + size_t(c)];
        }
    return out;
}

// Doubles an image back to w x h by bilinear interpolation.
Plane expand(const Plane& in, int iw, int ih, int w, int h, int channels) {
    // Output pixel centre y maps to input coordinate (y+0.5)/2-0.5, clamped to the image: y=0
    // gives -0.25 and then 0, and y=3 gives 1.25, that is 75% of row 1 plus 25% of row 2.
    Plane out(size_t(w) * size_t(h) * size_t(channels));
    for (int y = 0; y < h; ++y) {
        const float fy = std::clamp((float(y) + 0.5f) / 2.0f - 0.5f, 0.0f, float(ih - 1));
        const int y0 = int(fy), y1 = std::min(y0 + 1, ih - 1);
        const float ty = fy - float(y0);
        for (int x = 0; x < w; ++x) {
            const float fx = std::clamp((float(x) + 0.5f) / 2.0f - 0.5f, 0.0f, float(iw - 1));
            const int x0 = int(fx), x1 = std::min(x0 + 1, iw - 1);
            const float tx = fx - float(x0);
            for (int c = 0; c < channels; ++c) {
                auto at = [&](int xx, int yy) {
                    return in[(size_t(yy) * size_t(iw) + size_t(xx)) * size_t(channels) + size_t(c)];
                };
                const float top = at(x0, y0) * (1 - tx) + at(x1, y0) * tx;
                const float bottom = at(x0, y1) * (1 - tx) + at(x1, y1) * tx;
                out[(size_t(y) * size_t(w) + size_t(x)) * size_t(channels) + size_t(c)] = top * (1 - ty) + bottom * ty;
            }
        }
    }
    return out;
}

}  // namespace

// Reads a whole render target into a float RGBA copy; any other texture, an empty size or a failed
// read gives null. The caller frees the image with Release.
KrClImage* KrClImage::Create(TextureRef* texture) {
    if (!texture || !texture->IsRenderTarget()) return nullptr;
    auto* target = static_cast<RBTextureRef*>(texture);
    const int w = target->Width(), h = target->Height();
    if (w <= 0 || h <= 0) return nullptr;
    auto* image = new KrClImage();
    image->width_ = w;
    image->height_ = h;
    image->rgba_.resize(size_t(w) * size_t(h) * 4);
    if (!target->ReadPixels(image->rgba_.data())) {
        delete image;
        return nullptr;
    }
    return image;
}

void KrClImage::Release() { delete this; }

GfxMultiBandBlenderCl::GfxMultiBandBlenderCl() = default;
GfxMultiBandBlenderCl::~GfxMultiBandBlenderCl() = default;

// Sets up levels+1 bands, each half the size of the one before, rounded up; offsets_ gives each
// band's start in the flat arrays. For example, 5x3 with 2 levels gives 5x3 at offset 0, 3x2 at 15
// and 2x1 at 21, 23 pixels in all. The accumulators are zeroed, so Prepare starts a new blend.
bool GfxMultiBandBlenderCl::Prepare(int width, int height, int levels) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || levels < 0 || levels > 16) return false;
    width_ = width;
    height_ = height;
    levels_ = levels;
    sizes_.clear();
    offsets_.clear();
    size_t total = 0;
    int w = width, h = height;
    for (int k = 0; k <= levels; ++k) {
        sizes_.emplace_back(w, h);
        offsets_.push_back(total);
        total += size_t(w) * size_t(h);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    sum_.assign(total * 3, 0.0f);
    weight_.assign(total, 0.0f);
    return true;
}

// Scales the colour by weights[0..2] and alpha by weights[3], with the weight clamped at 0. It
// then adds each Laplacian band of the colour, times the matching Gaussian level of the weight,
// into sum_, and adds the weight level itself into weight_. Any number of images may be fed
// between Prepare and Blend.
bool GfxMultiBandBlenderCl::Feed(const KrClImage* image, const int area[4], const float weights[4]) {
    if (levels_ < 0 || !image || !area || !weights) return false;
    // The image covers the whole output here (the only use); other areas
    // are refused rather than misplaced.
    if (area[0] != 0 || area[1] != 0 || area[2] != width_ || area[3] != height_ || image->Width() != width_ ||
        image->Height() != height_)
        return false;
    const size_t n = size_t(width_) * size_t(height_);
    Plane colour(n * 3), mask(n);
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) colour[i * 3 + size_t(c)] = image->Pixels()[i * 4 + size_t(c)] * weights[c];
        mask[i] = std::max(0.0f, image->Pixels()[i * 4 + 3] * weights[3]);
    }
    Plane g = colour, m = mask;
    for (int k = 0; k <= levels_; ++k) {
        const auto [w, h] = sizes_[size_t(k)];
        // Each band is the level minus the expanded next level; the coarsest level, with no next
        // level, is kept whole as the residual.
        Plane band = g;
        Plane next_g, next_m;
        int nw = w, nh = h;
        if (k < levels_) {
            next_g = reduce(g, w, h, 3, nw, nh);
            next_m = reduce(m, w, h, 1, nw, nh);
            Plane up = expand(next_g, nw, nh, w, h, 3);
            for (size_t i = 0; i < band.size(); ++i) band[i] -= up[i];
        }
        const size_t off = offsets_[size_t(k)];
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
            // Colour is summed weighted per band, while weight_ keeps the bare weight sum used to
            // normalise in Blend.
            for (int c = 0; c < 3; ++c) sum_[(off + i) * 3 + size_t(c)] += band[i * 3 + size_t(c)] * m[i];
            weight_[off + i] += m[i];
        }
        if (k < levels_) {
            // The reduced level becomes the input of the next band; at the coarsest level nothing
            // is reduced.
            g = std::move(next_g);
            m = std::move(next_m);
        }
    }
    return true;
}

// Needs a target of the prepared size and a current GL context. The accumulators are not cleared,
// so Blend can run again, and later Feeds keep adding to the same sums.
bool GfxMultiBandBlenderCl::Blend(RBTextureRef* target) {
    if (levels_ < 0 || !target || target->Width() != width_ || target->Height() != height_ ||
        !kgfx::current_context())
        return false;
    // Collapse from the coarsest band up.
    Plane image;
    // Each band is normalised by its weight sum; pixels with a total weight of 1e-8 or less get
    // zero colour. The expanded result of the coarser levels is then added, down to full size.
    for (int k = levels_; k >= 0; --k) {
        const auto [w, h] = sizes_[size_t(k)];
        const size_t off = offsets_[size_t(k)];
        Plane band(size_t(w) * size_t(h) * 3, 0.0f);
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
            const float wt = weight_[off + i];
            if (wt > 1e-8f)
                for (int c = 0; c < 3; ++c) band[i * 3 + size_t(c)] = sum_[(off + i) * 3 + size_t(c)] / wt;
        }
        if (k < levels_) {
            const auto [cw, ch] = sizes_[size_t(k + 1)];
            Plane up = expand(image, cw, ch, w, h, 3);
            for (size_t i = 0; i < band.size(); ++i) band[i] += up[i];
        }
        image = std::move(band);
    }
    std::vector<float> rgba(size_t(width_) * size_t(height_) * 4);
    for (size_t i = 0; i < size_t(width_) * size_t(height_); ++i) {
        for (int c = 0; c < 3; ++c) rgba[i * 4 + size_t(c)] = image[i * 3 + size_t(c)];
        // Alpha is the full-size weight sum (band 0 starts at offset 0) capped at 1, so areas no
        // image covered stay transparent.
        rgba[i * 4 + 3] = std::min(1.0f, weight_[i]);
    }
    // The previous 2D texture binding is put back after the upload.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, target->GetNode()->GlName());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return true;
}
