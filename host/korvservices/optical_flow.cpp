// Motion-estimated interpolation between two frames.
//
// The estimator is deliberately simple and deterministic:
//  - both frames are read back as float RGBA and reduced to luma pyramids
//    (2x2 box averages, coarsest level last), each level smoothed by a 3x3
//    binomial blur;
//  - for the frame at fraction d between them, every pixel p of that frame
//    looks for the motion v (near to far) that makes the near frame's block
//    around p - d*v match the far frame's block around p + (1-d)*v (sum of
//    absolute luma differences over 5x5 samples, bilinear); searching around
//    the output pixel gives each output pixel its own vector, so there are no
//    holes to fill as forward-projected vectors would leave;
//  - the search runs coarse to fine: at the coarsest level within +-3 pixels
//    of zero motion, at every finer level within +-1 pixel of twice the
//    coarser vector; each level runs `warpers` passes, each followed by a 3x3
//    median of the vectors, and a candidate pays in proportion to
//    `smoothness` per pixel of distance from the vector it inherited, so flat areas keep the coarse
//    (or zero) motion instead of an arbitrary one;
//  - the output pixel is (1-d) * near(p - d*v) + d * far(p + (1-d)*v).
// Vectors are whole pixels at the finest level, so a moved edge lands within
// half a pixel of its true place.  Motion must stay well below the size of
// the moving detail (as for any local matcher): a small flat object that
// jumps further than its own size between frames is not followed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

namespace {

struct Plane {
    int width = 0, height = 0;
    std::vector<float> v;
    float at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return v[size_t(y) * size_t(width) + size_t(x)];
    }
    // Bilinear sample at a pixel-centre position (x, y), clamped to the edge.
    float sample(float x, float y) const {
        float fx = std::floor(x), fy = std::floor(y);
        int ix = int(fx), iy = int(fy);
        float ax = x - fx, ay = y - fy;
        float a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
        return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
    }
};

Plane downsample(const Plane& in) {
    Plane out;
    out.width = std::max(1, in.width / 2);
    out.height = std::max(1, in.height / 2);
    out.v.resize(size_t(out.width) * size_t(out.height));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.v[size_t(y) * size_t(out.width) + size_t(x)] =
                0.25f * (in.at(2 * x, 2 * y) + in.at(2 * x + 1, 2 * y) + in.at(2 * x, 2 * y + 1) +
                         in.at(2 * x + 1, 2 * y + 1));
    return out;
}

// Reads a texture back as float RGBA, rows bottom first.
bool read_texture(TextureRef* texture, std::vector<float>& rgba) {
    TextureNode* node = texture ? texture->GetNode() : nullptr;
    if (!node || !node->GlName()) return false;
    const int w = texture->Width(), h = texture->Height();
    if (w <= 0 || h <= 0) return false;
    rgba.assign(size_t(w) * size_t(h) * 4, 0.0f);
    kgfx::clear_errors();
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, node->GlName());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return glGetError() == GL_NO_ERROR;
}

Plane luma(const std::vector<float>& rgba, int w, int h) {
    Plane p;
    p.width = w;
    p.height = h;
    p.v.resize(size_t(w) * size_t(h));
    for (size_t i = 0; i < p.v.size(); ++i)
        p.v[i] = 0.2126f * rgba[i * 4] + 0.7152f * rgba[i * 4 + 1] + 0.0722f * rgba[i * 4 + 2];
    return p;
}

// A 3x3 binomial blur ([1 2 1] / 4 each way): matching then compares
// band-limited images, for which bilinear samples at fractional places are
// close to the true picture.
Plane smooth(const Plane& in) {
    Plane tmp = in, out = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            tmp.v[size_t(y) * size_t(in.width) + size_t(x)] =
                0.25f * in.at(x - 1, y) + 0.5f * in.at(x, y) + 0.25f * in.at(x + 1, y);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            out.v[size_t(y) * size_t(in.width) + size_t(x)] =
                0.25f * tmp.at(x, y - 1) + 0.5f * tmp.at(x, y) + 0.25f * tmp.at(x, y + 1);
    return out;
}

float median9(float* v) {
    std::nth_element(v, v + 4, v + 9);
    return v[4];
}

}  // namespace

struct OpticalFlowMotionGenerator::State {
    int width = 0, height = 0;
    std::vector<float> near_rgba, far_rgba;
    std::vector<Plane> near_levels, far_levels;  // finest first
    bool computed = false;
    float smoothness = 0.25f;
    int warpers = 3;
    // Vectors of the last interpolation (finest level), x then y per pixel.
    std::vector<float> flow;
};

OpticalFlowMotionGenerator::OpticalFlowMotionGenerator() = default;
OpticalFlowMotionGenerator::~OpticalFlowMotionGenerator() { Release(); }

void OpticalFlowMotionGenerator::Release() {
    delete state_;
    state_ = nullptr;
}

bool OpticalFlowMotionGenerator::Setup(KpxFXNode*, TextureRef* near_texture, double, TextureRef* far_texture, double,
                                       int levels) {
    Release();
    if (!near_texture || !far_texture) return false;
    const int w = near_texture->Width(), h = near_texture->Height();
    if (far_texture->Width() != w || far_texture->Height() != h) {
        msgerror("KorvServices: optical flow between frames of different sizes (%dx%d, %dx%d)", w, h,
                 far_texture->Width(), far_texture->Height());
        return false;
    }
    auto* s = new State;
    s->width = w;
    s->height = h;
    if (!read_texture(near_texture, s->near_rgba) || !read_texture(far_texture, s->far_rgba)) {
        msgerror("KorvServices: optical flow cannot read the frames back");
        delete s;
        return false;
    }
    levels = std::clamp(levels, 1, 16);
    s->near_levels.push_back(smooth(luma(s->near_rgba, w, h)));
    s->far_levels.push_back(smooth(luma(s->far_rgba, w, h)));
    while (int(s->near_levels.size()) < levels && s->near_levels.back().width / 2 >= 8 &&
           s->near_levels.back().height / 2 >= 8) {
        Plane n = smooth(downsample(s->near_levels.back()));
        Plane f = smooth(downsample(s->far_levels.back()));
        s->near_levels.push_back(std::move(n));
        s->far_levels.push_back(std::move(f));
    }
    state_ = s;
    return true;
}

bool OpticalFlowMotionGenerator::Compute(float smoothness, int warpers, int, bool, bool) {
    if (!state_) return false;
    state_->smoothness = std::isfinite(smoothness) ? std::clamp(smoothness, 0.0f, 1.0f) : 0.25f;
    state_->warpers = std::clamp(warpers, 1, 100);
    state_->computed = true;
    return true;
}

bool OpticalFlowMotionGenerator::InterpolateGPU(double d_in, RBTextureRef* target) {
    if (!state_ || !state_->computed || !target || !std::isfinite(d_in)) return false;
    State& s = *state_;
    const float d = static_cast<float>(std::clamp(d_in, 0.0, 1.0));
    constexpr int kBlock = 2;  // 5x5 samples
    // A pixel of distance from the inherited vector costs `smoothness` times
    // this in summed luma difference: enough to settle ties in flat areas,
    // small against the error of a misplaced textured block.
    constexpr float kPenaltyScale = 0.02f;

    // Coarse to fine search; `flow` holds the vectors of the current level.
    std::vector<float> flow;
    int fw = 0, fh = 0;
    for (int level = int(s.near_levels.size()) - 1; level >= 0; --level) {
        const Plane& A = s.near_levels[size_t(level)];
        const Plane& B = s.far_levels[size_t(level)];
        std::vector<float> inherited(size_t(A.width) * size_t(A.height) * 2, 0.0f);
        if (!flow.empty())
            for (int y = 0; y < A.height; ++y)
                for (int x = 0; x < A.width; ++x) {
                    int cx = std::min(x / 2, fw - 1), cy = std::min(y / 2, fh - 1);
                    size_t c = (size_t(cy) * size_t(fw) + size_t(cx)) * 2;
                    size_t i = (size_t(y) * size_t(A.width) + size_t(x)) * 2;
                    inherited[i] = 2 * flow[c];
                    inherited[i + 1] = 2 * flow[c + 1];
                }
        const int radius = flow.empty() ? 3 : 1;
        std::vector<std::pair<int, int>> candidates;
        for (int oy = -radius; oy <= radius; ++oy)
            for (int ox = -radius; ox <= radius; ++ox) candidates.emplace_back(ox, oy);
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return std::abs(a.first) + std::abs(a.second) < std::abs(b.first) + std::abs(b.second);
        });
        std::vector<float> current = inherited;
        for (int pass = 0; pass < s.warpers; ++pass) {
            std::vector<float> next(current.size());
            for (int y = 0; y < A.height; ++y)
                for (int x = 0; x < A.width; ++x) {
                    size_t i = (size_t(y) * size_t(A.width) + size_t(x)) * 2;
                    const float base_x = current[i], base_y = current[i + 1];
                    float best_cost = INFINITY, best_x = base_x, best_y = base_y;
                    for (const auto& [ox, oy] : candidates) {
                        const float vx = base_x + float(ox), vy = base_y + float(oy);
                        const float ax = float(x) - d * vx, ay = float(y) - d * vy;
                        const float bx = float(x) + (1 - d) * vx, by = float(y) + (1 - d) * vy;
                        float cost = kPenaltyScale * s.smoothness *
                                     (std::fabs(vx - inherited[i]) + std::fabs(vy - inherited[i + 1]));
                        for (int row = -kBlock; row <= kBlock && cost < best_cost; ++row)
                            for (int col = -kBlock; col <= kBlock; ++col)
                                cost += std::fabs(A.sample(ax + float(col), ay + float(row)) -
                                                  B.sample(bx + float(col), by + float(row)));
                        // Candidates come nearest first, so a tie keeps the
                        // one nearer the base vector.
                        if (cost < best_cost) {
                            best_cost = cost;
                            best_x = vx;
                            best_y = vy;
                        }
                    }
                    next[i] = best_x;
                    next[i + 1] = best_y;
                }
            // 3x3 median of each component keeps single wrong vectors out.
            for (int y = 0; y < A.height; ++y)
                for (int x = 0; x < A.width; ++x)
                    for (int k = 0; k < 2; ++k) {
                        float window[9];
                        int n = 0;
                        for (int oy = -1; oy <= 1; ++oy)
                            for (int ox = -1; ox <= 1; ++ox) {
                                int sx = std::clamp(x + ox, 0, A.width - 1), sy = std::clamp(y + oy, 0, A.height - 1);
                                window[n++] = next[(size_t(sy) * size_t(A.width) + size_t(sx)) * 2 + size_t(k)];
                            }
                        current[(size_t(y) * size_t(A.width) + size_t(x)) * 2 + size_t(k)] = median9(window);
                    }
        }
        flow = std::move(current);
        fw = A.width;
        fh = A.height;
    }

    // The frame at d, from both frames along each pixel's vector.
    const int w = s.width, h = s.height;
    std::vector<float> out(size_t(w) * size_t(h) * 4);
    auto fetch = [&](const std::vector<float>& rgba, float x, float y, int c) {
        float fx = std::floor(x), fy = std::floor(y);
        int ix = int(fx), iy = int(fy);
        float ax = x - fx, ay = y - fy;
        auto px = [&](int px_, int py_) {
            px_ = std::clamp(px_, 0, w - 1);
            py_ = std::clamp(py_, 0, h - 1);
            return rgba[(size_t(py_) * size_t(w) + size_t(px_)) * 4 + size_t(c)];
        };
        return (px(ix, iy) * (1 - ax) + px(ix + 1, iy) * ax) * (1 - ay) +
               (px(ix, iy + 1) * (1 - ax) + px(ix + 1, iy + 1) * ax) * ay;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = size_t(y) * size_t(w) + size_t(x);
            float vx = flow[i * 2], vy = flow[i * 2 + 1];
            for (int c = 0; c < 4; ++c)
                out[i * 4 + size_t(c)] = (1 - d) * fetch(s.near_rgba, float(x) - d * vx, float(y) - d * vy, c) +
                                         d * fetch(s.far_rgba, float(x) + (1 - d) * vx, float(y) + (1 - d) * vy, c);
        }
    s.flow = std::move(flow);

    TextureRef* texture = TextureRef::FromPixels(w, h, 4, IMAGE_DEPTH_FLOAT, out.data());
    if (!texture) return false;
    TextureNode* node = texture->GetNode();
    node->set_filter(16);  // nearest: the target of the frame's own size gets the pixels as computed
    const bool bind = !target->IsBound();
    if (bind && !target->Bind()) {
        texture->Release();
        return false;
    }
    const _image_str* format = target->Format();
    krgfxw::Context* context = GfxGetContext();
    float saved[4] = {1, 1, 1, 1};
    if (context) std::memcpy(saved, context->colour, sizeof saved);
    GfxSetColor4f(1, 1, 1, 1);
    kgfx::draw_quad(0, 0, float(format->width), float(format->height), 0, 0, 1, 1, texture, true);
    if (context) std::memcpy(context->colour, saved, sizeof saved);
    if (bind) target->UnBind(true);
    texture->Release();
    return true;
}

bool OpticalFlowMotionGenerator::VectorAt(int x, int y, float* dx, float* dy) const {
    if (!state_ || state_->flow.empty() || x < 0 || y < 0 || x >= state_->width || y >= state_->height) return false;
    size_t i = (size_t(y) * size_t(state_->width) + size_t(x)) * 2;
    if (dx) *dx = state_->flow[i];
    if (dy) *dy = state_->flow[i + 1];
    return true;
}
