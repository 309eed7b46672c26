// Motion-estimated interpolation between two frames.
//
// The frame at fraction d between the near frame N and the far frame F is
// made pixel by pixel along a motion vector v (near to far) found for that
// pixel of the new frame: it takes N at p - d*v and F at p + (1-d)*v.
// Searching around the output pixel gives every output pixel its own vector,
// so there are no holes to fill as forward-projected vectors would leave.
//
// The vectors are found coarse to fine on luma pyramids (2x2 box averages,
// each level smoothed by a 3x3 binomial blur), up to `levels` levels.  On
// every level, starting from twice the (bilinearly enlarged) vectors of the
// coarser level:
//  1. a whole-pixel search (`warpers` passes, each followed by a 3x3 median):
//     each pixel tries the vectors within +-1 pixel of its own (+-3 on the
//     coarsest level) and those of its neighbours four pixels away, scored by
//     the summed luma difference of 5x5 samples plus a cost for leaving the
//     inherited vector (`smoothness`), so flat areas keep what they inherit;
//     on large levels, where the coarser vectors are already close, the
//     search is left out for speed;
//  2. a sub-pixel refinement (at most `solvers` Gauss-Newton steps, stopping
//     once the vectors have settled, across the detail where it runs one
//     way: along it they slide without changing the match): each pixel's
//     vector is moved to best
//     explain the luma difference of both frames over a 5x5 window, held
//     towards its inherited vector by `smoothness` where the window has too
//     little detail to decide.
// A level of more than 2^20 pixels (the finest of an HD frame) takes the
// enlarged vectors of the level below instead, at a quarter of the work.
// Before matching, the far frame's lumas are brought to the near frame's
// mean and spread, so a fade or a change of exposure is not read as motion;
// every search also tries no motion, with a slight preference for shorter
// vectors.
// A periodic texture can be aliased on the coarse levels, which then hand
// down one of its repeats; so on every level searched below the top, an
// estimate started afresh from no motion (a whole-pixel search within +-3
// pixels, matched a vector at a time over the whole level by box sums, and
// a few refinement steps) competes with the inherited one: each pixel keeps
// its own vector unless a distinct one (the fresh estimate's, its
// neighbours', no motion) matches better over a wider window, or is shorter
// by a repeat's length and matches nearly as well (as may one of the whole
// picture's motions, below); of those that pass, the shortest wins.  Where
// a window's detail runs one way (a clean grating), every candidate is
// first taken straight across it, the shortest vector of its motion, and
// settled there, on the level blurred further: sampled bars alias, and the
// blur takes most of what favours the repeats whose places fall nearer
// whole pixels.
// A motion larger than the coarsest levels' textures can show is found
// over the whole picture: on a level a few below the coarsest, every vector
// the coarsest level's search would reach is matched over all the picture
// both frames show, and the few that match far better than most (the
// dominant motions), and the shortest of all that do (a periodic picture's
// true motion among its repeats), are tried by every pixel of every level
// searched.
// Where a pixel's vector takes one of its places outside a frame (picture
// entering or leaving at an edge) nothing can be matched, so the motion
// seen further in is carried out into these strips, walking from the
// middle of the frame outwards (on one thread: it visits only the rings
// of pixels as deep as the longest vector), unless the pixel's own vector
// matches in full about as well.
// Finally a vector whose whole-pixel rounding matches exactly (also a still
// pixel through a fade) is rounded, so still areas and whole-pixel motion
// are copied exactly instead of being resampled.  Where the detail runs one
// way, a pixel then takes a vector of its motion across the detail whose
// two places both fall on whole pixels, where one matches closely enough:
// between pixels, sharp detail is interpolated about as badly as a
// cross-fade blurs it under a pixel of motion.
//
// Where one of the two places falls outside the frame (picture entering or
// leaving at an edge), the frame is made from the other one alone.  Where
// the two frames disagree along a pixel's vector about as much as in place,
// the pixel turns to the cross-fade; when the vectors explain little of the
// change over the whole frame (a dissolve, a cut), the frame does, or after
// a cut (frames unrelated in place) it is the frame nearer in time.  Where
// the vectors hold together over most of the frame, that test leaves out
// the places where motions meet (picture covered or uncovered, which no
// vector matches in both frames).  Frames unrelated in place whose vectors
// scatter from pixel to pixel are a cut however closely the scattered
// vectors match (chance matches between smooth pictures).
// Both tests first take out the disagreement that the frames' own noise
// (measured on each frame alone, so clean frames have none) leaves even
// along the right vectors.
// Light that changes over part of the picture (a patch brightening, a band
// of light sweeping over it) defeats both the matching and these tests,
// which see the change of light as disagreement.  So where the vectors do
// not explain the change cleanly, the disagreements are measured again with
// the light matched around each pixel (a gain and offset over a 9x9 box),
// and if the change is still not clean motion, vectors are found again on
// lumas normalised around each pixel (less their local mean, over their
// local spread), which a local gain and offset leave unchanged; the frame
// is made along whichever vectors explain more of the change.
//
// All per-pixel work runs over rows on the host's worker pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"
#include "work_pool.h"

namespace {

// An allocator that leaves new floats uninitialised: every plane is written
// in full by the loop that makes it (in parallel, so the first touch of the
// memory is spread over the cores too), and zeroing frames of this size on
// one thread would cost as much as the estimation.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // Planes of a large frame are asked for the kernel's large pages: a
    // frame's worth of fresh small pages costs thousands of page faults each
    // time a plane is made.
    static constexpr size_t kLargePage = size_t(2) << 20;
    static bool large(size_t n) { return n * sizeof(T) >= 2 * kLargePage; }
    T* allocate(size_t n) {
        if (!large(n)) return std::allocator<T>::allocate(n);
        const size_t bytes = (n * sizeof(T) + kLargePage - 1) / kLargePage * kLargePage;
        void* p = std::aligned_alloc(kLargePage, bytes);
        if (!p) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages stay small
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (!large(n)) return std::allocator<T>::deallocate(p, n);
        std::free(p);
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using Floats = std::vector<float, UninitAllocator<float>>;

struct Plane {
    int width = 0, height = 0;
    Floats v;
    Plane() = default;
    // Uninitialised: the caller writes every pixel.
    Plane(int w, int h) : width(w), height(h), v(size_t(w) * size_t(h)) {}
    Plane(int w, int h, float fill) : width(w), height(h), v(size_t(w) * size_t(h), fill) {}
    float at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return v[size_t(y) * size_t(width) + size_t(x)];
    }
    float& operator()(int x, int y) { return v[size_t(y) * size_t(width) + size_t(x)]; }
    float operator()(int x, int y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
    // Bilinear sample at a pixel-centre position (x, y), clamped to the edge.
    [[gnu::always_inline]] float sample(float x, float y) const {
        x = std::clamp(x, 0.0f, float(width - 1));
        y = std::clamp(y, 0.0f, float(height - 1));
        const int ix = std::min(int(x), width - 2 < 0 ? 0 : width - 2);
        const int iy = std::min(int(y), height - 2 < 0 ? 0 : height - 2);
        const float ax = x - float(ix), ay = y - float(iy);
        const int ix1 = std::min(ix + 1, width - 1), iy1 = std::min(iy + 1, height - 1);
        const float* r0 = &v[size_t(iy) * size_t(width)];
        const float* r1 = &v[size_t(iy1) * size_t(width)];
        return (r0[ix] * (1 - ax) + r0[ix1] * ax) * (1 - ay) + (r1[ix] * (1 - ax) + r1[ix1] * ax) * ay;
    }
};

// Whether both places lie within a w x h plane (edges included).
inline bool both_inside(int w, int h, float ax, float ay, float bx, float by) {
    const float max_x = float(w - 1), max_y = float(h - 1);
    return !(ax < 0 || ay < 0 || bx < 0 || by < 0 || ax > max_x || bx > max_x || ay > max_y || by > max_y);
}

// The larger and smaller eigenvalues of a window's gradient structure
// [[xx, xy], [xy, yy]]: their ratio tells whether the detail runs one way.
struct Eigenvalues {
    float big, small;
};
inline Eigenvalues structure_eigenvalues(float xx, float xy, float yy) {
    const float half = 0.5f * (xx + yy);
    const float disc = std::sqrt(std::max(half * half - (xx * yy - xy * xy), 0.0f));
    return {half + disc, half - disc};
}

// Bilinear samples of a plane and its two gradient planes at one place (the
// weights worked out once).
[[gnu::always_inline]] inline void sample3(const Plane& p, const Plane& gx, const Plane& gy, float x, float y,
                                           float& value, float& dx, float& dy) {
    const int w = p.width, h = p.height;
    x = std::clamp(x, 0.0f, float(w - 1));
    y = std::clamp(y, 0.0f, float(h - 1));
    const int ix = std::min(int(x), std::max(w - 2, 0)), iy = std::min(int(y), std::max(h - 2, 0));
    const int ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
    const float ax = x - float(ix), ay = y - float(iy);
    const float w00 = (1 - ax) * (1 - ay), w10 = ax * (1 - ay), w01 = (1 - ax) * ay, w11 = ax * ay;
    const size_t i00 = size_t(iy) * size_t(w) + size_t(ix), i10 = size_t(iy) * size_t(w) + size_t(ix1);
    const size_t i01 = size_t(iy1) * size_t(w) + size_t(ix), i11 = size_t(iy1) * size_t(w) + size_t(ix1);
    value = p.v[i00] * w00 + p.v[i10] * w10 + p.v[i01] * w01 + p.v[i11] * w11;
    dx = gx.v[i00] * w00 + gx.v[i10] * w10 + gx.v[i01] * w01 + gx.v[i11] * w11;
    dy = gy.v[i00] * w00 + gy.v[i10] * w10 + gy.v[i01] * w01 + gy.v[i11] * w11;
}

// Runs body(y) for every row on the worker pool.
// Planes smaller than this many pixels are done on the calling thread: waking
// the pool costs more than they take.
constexpr long kParallelPixels = 1L << 15;

// Runs body(y) for every row of a plane of `width` on the worker pool.
// `heavy` work (hundreds of samples per pixel) is spread whatever the size.
template <class Body>
void rows(int width, int height, Body body, bool heavy = false) {
    if (!heavy && long(width) * long(height) < kParallelPixels) {
        for (int y = 0; y < height; ++y) body(y);
        return;
    }
    kpool::parallel_for(height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) body(y);
    });
}

// The sums of N figures over `count` rows: body(y, r) adds row y's share to
// r[0..N).  The rows are summed on the worker pool, each into its own
// slots, and added up in order, so the totals do not depend on the threads.
template <int N, class Body>
std::array<double, N> sum_rows(int width, int count, Body body) {
    std::vector<double> sums(size_t(count) * N, 0.0);
    rows(width, count, [&](int y) { body(y, &sums[size_t(y) * N]); });
    std::array<double, N> t{};
    for (int y = 0; y < count; ++y)
        for (int k = 0; k < N; ++k) t[size_t(k)] += sums[size_t(y) * N + size_t(k)];
    return t;
}

Plane downsample(const Plane& in) {
    Plane out(std::max(1, in.width / 2), std::max(1, in.height / 2));
    rows(out.width, out.height, [&](int y) {
        for (int x = 0; x < out.width; ++x)
            out(x, y) = 0.25f * (in.at(2 * x, 2 * y) + in.at(2 * x + 1, 2 * y) + in.at(2 * x, 2 * y + 1) +
                                 in.at(2 * x + 1, 2 * y + 1));
    });
    return out;
}

// A frame whose luma spreads less than this is flat.
constexpr double kFlatSpread = 1e-3;
// The smallest gain between the frames taken for a change of brightness.
constexpr double kMinGain = 0.25;
// Changes of the spread and mean of the luma up to these count as none.
constexpr double kSameGain = 0.015;
constexpr double kSameMean = 0.008;

// The gain and offset that give values b the mean and spread of values a,
// from n pairs' sums of a, a^2, b and b^2.  Where either is flat there is no
// spread to match, and a gain outside the bounds is no change of light but
// another picture: the gain stays one and the means alone are matched.
void spread_match(double n, double sa, double saa, double sb, double sbb, double& gain, double& offset) {
    const double ma = sa / n, mb = sb / n;
    const double da = std::sqrt(std::max(saa / n - ma * ma, 0.0)), db = std::sqrt(std::max(sbb / n - mb * mb, 0.0));
    gain = da > kFlatSpread && db > kFlatSpread ? da / db : 1.0;
    if (gain < kMinGain || gain > 1.0 / kMinGain) gain = 1.0;
    offset = ma - gain * mb;
}

double whole_match(const Plane& A, const Plane& B, int vx, int vy);

// The whole-pixel vectors within reach matched over the whole picture
// (whole_match), row by row of vectors: the vector (i - reach_x, j - reach_y)
// at j * (2 * reach_x + 1) + i.
std::vector<double> shift_matches(const Plane& A, const Plane& B, int reach_x, int reach_y) {
    const int nx = 2 * reach_x + 1, ny = 2 * reach_y + 1;
    std::vector<double> match(size_t(nx) * size_t(ny));
    kpool::parallel_for(ny, [&](int begin, int end) {
        for (int j = begin; j < end; ++j)
            for (int i = 0; i < nx; ++i)
                match[size_t(j) * size_t(nx) + size_t(i)] = whole_match(A, B, i - reach_x, j - reach_y);
    });
    return match;
}

// The whole-picture shift is looked for on the first level of at most this
// many pixels, over shifts of up to a third of its size each way.
constexpr long kShiftPixels = 1L << 12;

// The whole-pixel shift (pixels of the finest level) under which the far
// frame's picture best matches the near one's over the places both show:
// the motion of most of the picture, or none.  Of shifts that match alike,
// the shortest.
std::pair<int, int> picture_shift(const std::vector<Plane>& near_levels, const std::vector<Plane>& far_levels) {
    size_t k = 0;
    while (k + 1 < near_levels.size() && long(near_levels[k].width) * long(near_levels[k].height) > kShiftPixels) ++k;
    const Plane& A = near_levels[k];
    const Plane& B = far_levels[k];
    const int rx = A.width / 3, ry = A.height / 3, nx = 2 * rx + 1, ny = 2 * ry + 1;
    const std::vector<double> match = shift_matches(A, B, rx, ry);
    int bx = 0, by = 0;
    double best = match[size_t(ry) * size_t(nx) + size_t(rx)];
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const double m = match[size_t(j) * size_t(nx) + size_t(i)];
            const int x = i - rx, y = j - ry;
            if (m < best || (m == best && x * x + y * y < bx * bx + by * by)) best = m, bx = x, by = y;
        }
    return {bx * (1 << k), by * (1 << k)};
}

// Brings the far frame's lumas to the near frame's brightness: the far
// levels are mapped by the gain and offset that give them the near finest
// level's mean and spread.  A fade, a change of exposure or flicker then no
// longer reads as motion.  The figures are taken over the places both
// frames show under the picture's shift: where the picture moves far, the
// picture entering and leaving at the edges would otherwise pass for a
// change of brightness.  The pictures of the result come from the frames
// themselves, so their brightness is untouched.
void match_brightness(const std::vector<Plane>& near_levels, std::vector<Plane>& far_levels, float& gain_out,
                      float& offset_out) {
    const auto [sx, sy] = picture_shift(near_levels, far_levels);
    const Plane& near = near_levels.front();
    const Plane& far = far_levels.front();
    const int w = near.width, h = near.height;
    const int x0 = std::clamp(-sx, 0, w), x1 = std::clamp(w - sx, 0, w);
    const int y0 = std::clamp(-sy, 0, h), y1 = std::clamp(h - sy, 0, h);
    double sn = 0, snn = 0, sf = 0, sff = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double a = near.v[size_t(y) * size_t(w) + size_t(x)];
            const double b = far.v[size_t(y + sy) * size_t(w) + size_t(x + sx)];
            sn += a, snn += a * a, sf += b, sff += b * b;
        }
    const double n = std::max(double(x1 - x0) * double(y1 - y0), 1.0);
    double gain = 1.0, offset = 0.0;
    spread_match(n, sn, snn, sf, sff, gain, offset);
    const double mn = sn / n, mf = sf / n;
    // Picture entering and leaving at the edges moves the figures a
    // little by itself; so small a change is left alone (the sub-pixel
    // refinement would take a wrong gain for motion).
    gain_out = 1.0f;
    offset_out = 0.0f;
    if (std::fabs(gain - 1.0) <= kSameGain && std::fabs(mn - mf) <= kSameMean) return;
    gain_out = float(gain);
    offset_out = float(offset);
    for (Plane& p : far_levels)
        rows(p.width, p.height, [&](int y) {
            float* row = &p.v[size_t(y) * size_t(p.width)];
            for (int x = 0; x < p.width; ++x) row[x] = float(gain * row[x] + offset);
        });
}

// Noise below this level (luma, standard deviation; about half a step of
// 8-bit pictures) is taken for none: the frames are clean.
constexpr double kNoiseFloor = 0.002;

// The standard deviation of the noise a frame's luma shows, from the median
// of its response to a 3x3 kernel that cancels every plane and ramp (and
// most smooth detail) and gives white noise six times its own deviation;
// the median leaves the picture's edges and fine lines out.  Clean frames
// give (close to) zero, so a dissolve or a cut between them still reads as
// one; only noise of the frames' own is measured.
double noise_level(const Plane& p) {
    const int w = p.width, h = p.height;
    if (w < 3 || h < 3) return 0.0;
    std::vector<float> response(size_t(w - 2) * size_t(h - 2));
    rows(w - 2, h - 2, [&](int y) {
        const float* r0 = &p.v[size_t(y) * size_t(w)];
        const float* r1 = r0 + w;
        const float* r2 = r1 + w;
        float* o = &response[size_t(y) * size_t(w - 2)];
        for (int x = 0; x < w - 2; ++x)
            o[x] = std::fabs(4 * r1[x + 1] - 2 * (r1[x] + r1[x + 2] + r0[x + 1] + r2[x + 1]) + r0[x] + r0[x + 2] +
                             r2[x] + r2[x + 2]);
    });
    auto mid = response.begin() + std::ptrdiff_t(response.size() / 2);
    std::nth_element(response.begin(), mid, response.end());
    // The median of |N(0, s)| is 0.6745 s.
    const double sigma = double(*mid) / (6 * 0.6745);
    return sigma < kNoiseFloor ? 0.0 : sigma;
}

// Reads a texture back as float RGBA, rows bottom first.
bool read_texture(TextureRef* texture, Floats& rgba) {
    TextureNode* node = texture ? texture->GetNode() : nullptr;
    if (!node || !node->GlName()) return false;
    const int w = texture->Width(), h = texture->Height();
    if (w <= 0 || h <= 0) return false;
    rgba.resize(size_t(w) * size_t(h) * 4);
    kgfx::clear_errors();
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, node->GlName());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return glGetError() == GL_NO_ERROR;
}

Plane luma(const Floats& rgba, int w, int h) {
    Plane p(w, h);
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            p.v[i] = 0.2126f * rgba[i * 4] + 0.7152f * rgba[i * 4 + 1] + 0.0722f * rgba[i * 4 + 2];
        }
    });
    return p;
}

// A 3x3 binomial blur ([1 2 1] / 4 each way): matching then compares
// band-limited images, for which bilinear samples at fractional places are
// close to the true picture.
Plane smooth(const Plane& in) {
    Plane tmp(in.width, in.height), out(in.width, in.height);
    rows(in.width, in.height, [&](int y) {
        for (int x = 0; x < in.width; ++x)
            tmp(x, y) = 0.25f * in.at(x - 1, y) + 0.5f * in.at(x, y) + 0.25f * in.at(x + 1, y);
    });
    rows(in.width, in.height, [&](int y) {
        for (int x = 0; x < in.width; ++x)
            out(x, y) = 0.25f * tmp.at(x, y - 1) + 0.5f * tmp.at(x, y) + 0.25f * tmp.at(x, y + 1);
    });
    return out;
}

// Central differences (one-sided at the edges).
void gradients(const Plane& in, Plane& gx, Plane& gy) {
    gx = Plane(in.width, in.height);
    gy = Plane(in.width, in.height);
    rows(in.width, in.height, [&](int y) {
        for (int x = 0; x < in.width; ++x) {
            const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, in.width - 1);
            const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, in.height - 1);
            gx(x, y) = x1 > x0 ? (in(x1, y) - in(x0, y)) / float(x1 - x0) : 0.0f;
            gy(x, y) = y1 > y0 ? (in(x, y1) - in(x, y0)) / float(y1 - y0) : 0.0f;
        }
    });
}

// Sum over a (2r+1)^2 box, clamped at the edges, into `out` (of the same
// size; `tmp` is scratch of that size).  Running sums (in double, so they
// do not drift) take a few operations a pixel whatever the radius.
void box_sum(const Plane& in, int r, Plane& tmp, Plane& out) {
    const int w = in.width, h = in.height;
    rows(w, h, [&](int y) {
        const float* src = &in.v[size_t(y) * size_t(w)];
        float* dst = &tmp.v[size_t(y) * size_t(w)];
        double sum = 0;
        for (int k = -r; k <= r; ++k) sum += src[std::clamp(k, 0, w - 1)];
        for (int x = 0; x < w; ++x) {
            dst[x] = float(sum);
            sum += double(src[std::min(x + r + 1, w - 1)]) - double(src[std::max(x - r, 0)]);
        }
    });
    // Down the columns, a band of them at a time.
    auto band = [&](int begin, int end) {
        std::vector<double> sum(size_t(end - begin), 0.0);
        for (int k = -r; k <= r; ++k) {
            const float* row = &tmp.v[size_t(std::clamp(k, 0, h - 1)) * size_t(w)];
            for (int x = begin; x < end; ++x) sum[size_t(x - begin)] += row[x];
        }
        for (int y = 0; y < h; ++y) {
            float* dst = &out.v[size_t(y) * size_t(w)];
            const float* add = &tmp.v[size_t(std::min(y + r + 1, h - 1)) * size_t(w)];
            const float* drop = &tmp.v[size_t(std::max(y - r, 0)) * size_t(w)];
            for (int x = begin; x < end; ++x) {
                dst[x] = float(sum[size_t(x - begin)]);
                sum[size_t(x - begin)] += double(add[x]) - double(drop[x]);
            }
        }
    };
    if (long(w) * long(h) < kParallelPixels)
        band(0, w);
    else
        kpool::parallel_for(w, band);
}

float median9(float* v) {
    std::nth_element(v, v + 4, v + 9);
    return v[4];
}

// 3x3 median of each vector component.
void median_filter(Plane& u, Plane& v) {
    Plane mu(u.width, u.height), mv(v.width, v.height);
    rows(u.width, u.height, [&](int y) {
        for (int x = 0; x < u.width; ++x) {
            float wu[9], wv[9];
            int n = 0;
            for (int oy = -1; oy <= 1; ++oy)
                for (int ox = -1; ox <= 1; ++ox) {
                    wu[n] = u.at(x + ox, y + oy);
                    wv[n++] = v.at(x + ox, y + oy);
                }
            mu(x, y) = median9(wu);
            mv(x, y) = median9(wv);
        }
    });
    u = std::move(mu);
    v = std::move(mv);
}

// Summed absolute difference of the (2r+1)^2 samples, `spacing` pixels
// apart, of A around (ax, ay) and B around (bx, by), added to `cost`.  Pairs
// with a place outside either plane are left out and the sum is scaled up
// to the whole window; a window without pairs costs infinity.  The sum
// stops once it passes `limit` (it only grows with the scaling).
// Places closer than `margin` to a plane's edge count as outside it.
[[gnu::always_inline]] inline float window_cost(const Plane& A, const Plane& B, float ax, float ay, float bx, float by,
                                                int r, int spacing, float cost, float limit, float margin = 0) {
    const float max_x = float(A.width - 1) - margin, max_y = float(A.height - 1) - margin;
    const float reach = float(r * spacing);
    if (ax - reach >= margin && ay - reach >= margin && bx - reach >= margin && by - reach >= margin &&
        ax + reach < max_x && ay + reach < max_y && bx + reach < max_x && by + reach < max_y) {
        // The whole window lies inside both planes, where every sample has
        // the same bilinear weights: worked out once.
        const int w = A.width;
        const int iax = int(ax), iay = int(ay), ibx = int(bx), iby = int(by);
        const float fax = ax - float(iax), fay = ay - float(iay), fbx = bx - float(ibx), fby = by - float(iby);
        const float a00 = (1 - fax) * (1 - fay), a10 = fax * (1 - fay), a01 = (1 - fax) * fay, a11 = fax * fay;
        const float b00 = (1 - fbx) * (1 - fby), b10 = fbx * (1 - fby), b01 = (1 - fbx) * fby, b11 = fbx * fby;
        for (int row = -r; row <= r && cost < limit; ++row) {
            const float* pa = &A.v[size_t(iay + row * spacing) * size_t(w) + size_t(iax - r * spacing)];
            const float* pb = &B.v[size_t(iby + row * spacing) * size_t(w) + size_t(ibx - r * spacing)];
            for (int col = 0; col <= 2 * r; ++col, pa += spacing, pb += spacing) {
                const float va = a00 * pa[0] + a10 * pa[1] + a01 * pa[w] + a11 * pa[w + 1];
                const float vb = b00 * pb[0] + b10 * pb[1] + b01 * pb[w] + b11 * pb[w + 1];
                cost += std::fabs(va - vb);
            }
        }
        return cost;
    }
    const float base = cost;
    int pairs = 0;
    for (int row = -r; row <= r && cost < limit; ++row) {
        const float ya = ay + float(row * spacing), yb = by + float(row * spacing);
        if (ya < margin || yb < margin || ya > max_y || yb > max_y) continue;
        for (int col = -r; col <= r; ++col) {
            const float xa = ax + float(col * spacing), xb = bx + float(col * spacing);
            if (xa < margin || xb < margin || xa > max_x || xb > max_x) continue;
            cost += std::fabs(A.sample(xa, ya) - B.sample(xb, yb));
            ++pairs;
        }
    }
    if (cost >= limit) return cost;
    const int all = (2 * r + 1) * (2 * r + 1);
    if (pairs == 0) return INFINITY;
    return base + (cost - base) * float(all) / float(pairs);
}

// Summed absolute luma difference of the two frames' (2r+1)^2 samples around
// p - d*v (near) and p + (1-d)*v (far), added to `cost`.  Pairs with a place
// outside either frame are left out and the sum is scaled up to the whole
// window, so picture entering or leaving at an edge does not count against
// the right vector.  The sum stops once it passes `limit`.
inline float match_cost(const Plane& A, const Plane& B, float x, float y, float vx, float vy, float d, int r,
                        float cost, float limit) {
    return window_cost(A, B, x - d * vx, y - d * vy, x + (1 - d) * vx, y + (1 - d) * vy, r, 1, cost, limit);
}

// The share of the cross-fade's disagreement up to which the motion's is
// trusted fully (see the fall-back in InterpolateGPU).
constexpr float kTrustShare = 0.5f;

// The share of the cross-fade's disagreement (over the whole frame) up to
// which the vectors are taken for the change between the frames, and from
// which they are not.
constexpr double kMotionShare = 0.15;
constexpr double kNoMotionShare = 0.2;
// The correlation of the frames' lumas in place under which frames whose
// change is not motion are taken for a cut.
constexpr double kCutCorrelation = 0.5;
// Between unrelated pictures the search still finds a vector for every
// pixel, each matching its 5x5 window by chance, and between smooth
// pictures those chance matches leave little disagreement: less than a
// real motion with covered and uncovered picture leaves.  What tells them
// apart is the field: a surface's motion changes little from a pixel to
// the next (at most a few tenths of a pixel under a rotation, a zoom or
// noise), chance matches scatter by pixels.  So frames unrelated in place
// whose vectors step by more than kCutRoughness pixels on average (each
// component, to the right and below, summed) and leave more than
// kCutShare of the cross-fade's disagreement are a cut.  A periodic
// texture's vectors also jump, between repeats, but match exactly.
constexpr double kCutRoughness = 2.0;
constexpr double kCutShare = 0.03;

// The shares of the cross-fade's disagreement left along the vectors above
// which light may be changing over part of the picture: the disagreements
// are then measured with the light matched around each pixel
// (kRelightShare), and if they still leave more than kLocalShare, vectors
// found on the locally normalised lumas are tried too.  Clean motion leaves
// a few hundredths at most, covered and uncovered picture included.
constexpr double kRelightShare = 0.02;
constexpr double kLocalShare = kMotionShare / 2;

// Levels larger than this many pixels (the finest level of an HD frame or
// larger) take the enlarged vectors of the level below, without a search or
// refinement of their own.
constexpr long kRefineMaxPixels = 1L << 20;
// Levels larger than this many pixels skip the whole-pixel search.
constexpr long kSearchMaxPixels = 1L << 18;
// A pixel of distance from the inherited vector costs `smoothness` times
// this in summed luma difference: enough to settle ties in flat areas,
// small against the error of a misplaced textured block.
constexpr float kPenaltyScale = 0.02f;
// A pixel of vector length costs this much in summed luma difference: far
// too little to outweigh a real mismatch, it settles ties for the shortest
// motion, as between the repeats of a periodic texture (whose true motion is
// the shortest that matches) or on a still picture.
constexpr float kMotionPrior = 0.004f;
// The weight that holds a vector to its inherited one in the refinement, per
// unit of `smoothness`, against the window's summed squared luma gradients
// (a 5x5 window of a gradient of 0.01 per pixel sums to 0.0025).
constexpr float kHoldScale = 1e-4f;
// The refinement stops once fewer than this share of the pixels moved by
// more than kSettled pixels in a step.
constexpr double kUnsettledShare = 0.01;
// Damping of the refinement's steps, per unit of the window's detail.
constexpr float kDamping = 0.01f;
// How far (pixels of the level) the refinement may move a vector from where
// the whole-pixel search left it.
constexpr float kRefineReach = 1.5f;
// The longest move (pixels of the level) of one refinement step.
constexpr float kStep = 0.25f;
constexpr float kSettled = 0.01f;

struct Level {
    const Plane& A;  // near luma
    const Plane& B;  // far luma
    const Plane& Ax;
    const Plane& Ay;
    const Plane& Bx;
    const Plane& By;
};

// The whole-pixel offsets within `radius` of a base vector, nearest first,
// so a tie between two keeps the one nearer the base (the shorter vector,
// when the base is no motion).
std::vector<std::pair<int, int>> search_offsets(int radius) {
    std::vector<std::pair<int, int>> offsets;
    for (int oy = -radius; oy <= radius; ++oy)
        for (int ox = -radius; ox <= radius; ++ox) offsets.emplace_back(ox, oy);
    std::stable_sort(offsets.begin(), offsets.end(), [](const auto& a, const auto& b) {
        return std::abs(a.first) + std::abs(a.second) < std::abs(b.first) + std::abs(b.second);
    });
    return offsets;
}

// `propagate` also tries the vectors of neighbours four pixels away (on the
// finer levels, where they correct a wrong inherited vector).
void whole_pixel_search(const Plane& A, const Plane& B, float d, float smoothness, int passes, int radius,
                        bool propagate, const Plane& iu, const Plane& iv, Plane& u, Plane& v) {
    const std::vector<std::pair<int, int>> offsets = search_offsets(radius);
    constexpr int kBlock = 2;  // 5x5 samples
    constexpr int kReach = 4;  // neighbours whose vectors are tried
    const int w = A.width, h = A.height;
    for (int pass = 0; pass < passes; ++pass) {
        Plane nu(w, h), nv(w, h);
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                const float base_x = u(x, y), base_y = v(x, y);
                const float in_x = iu(x, y), in_y = iv(x, y);
                float best_cost = INFINITY, best_x = base_x, best_y = base_y;
                auto consider = [&](float vx, float vy) {
                    const float penalty = kPenaltyScale * smoothness * (std::fabs(vx - in_x) + std::fabs(vy - in_y)) +
                                          kMotionPrior * (std::fabs(vx) + std::fabs(vy));
                    const float cost = match_cost(A, B, float(x), float(y), vx, vy, d, kBlock, penalty, best_cost);
                    if (cost < best_cost) {
                        best_cost = cost;
                        best_x = vx;
                        best_y = vy;
                    }
                };
                for (const auto& [ox, oy] : offsets) consider(base_x + float(ox), base_y + float(oy));
                // No motion competes too: a coarser level may have handed
                // down a vector where nothing moves.
                consider(0.0f, 0.0f);
                const int nx[4] = {x - kReach, x + kReach, x, x};
                const int ny[4] = {y, y, y - kReach, y + kReach};
                for (int k = 0; k < 4 && propagate; ++k)
                    if (nx[k] >= 0 && nx[k] < w && ny[k] >= 0 && ny[k] < h) consider(u(nx[k], ny[k]), v(nx[k], ny[k]));
                nu(x, y) = best_x;
                nv(x, y) = best_y;
            }
        }, true);
        u = std::move(nu);
        v = std::move(nv);
        median_filter(u, v);
    }
}

// The whole-pixel search of an estimate started afresh from no motion: each
// pixel takes, of the vectors within `radius` pixels of none, the one whose
// 5x5 samples match best (as in whole_pixel_search, with the same preference
// for shorter motion), then a 3x3 median.  Every pixel tries the same
// vectors, so the matching is done a vector at a time over a band of rows:
// the differences of its sample pairs are summed along rows, then the row
// sums down columns, a few operations a pixel instead of 25 pairs.
void fresh_search(const Plane& A, const Plane& B, float d, float smoothness, int radius, Plane& u, Plane& v) {
    const int w = A.width, h = A.height;
    const std::vector<std::pair<int, int>> offsets = search_offsets(radius);
    constexpr int kBlock = 2;  // 5x5 samples
    constexpr float kAll = float((2 * kBlock + 1) * (2 * kBlock + 1));
    const float max_x = float(w - 1), max_y = float(h - 1);
    u = Plane(w, h, 0.0f);
    v = Plane(w, h, 0.0f);
    // The number of a window's k (-kBlock..kBlock, clamped to the plane as
    // the sums below clamp) whose place lies in [lo, hi].
    auto count = [](int at, int size, int lo, int hi) {
        int n = 0;
        for (int k = -kBlock; k <= kBlock; ++k) {
            const int c = std::clamp(at + k, 0, size - 1);
            n += c >= lo && c <= hi;
        }
        return float(n);
    };
    // A band of rows [begin, end) at a time, all vectors in turn: the
    // horizontal window sums of the band's rows and kBlock rows either side,
    // then the vertical sums of those.
    auto band = [&](int begin, int end) {
        const int lo = std::max(begin - kBlock, 0), hi = std::min(end + kBlock, h);
        std::vector<float> sums(size_t(hi - lo) * size_t(w)), diff(size_t(w) + 2 * kBlock);
        std::vector<float> best(size_t(end - begin) * size_t(w), INFINITY);
        std::vector<float> count_x(static_cast<size_t>(w));
        for (const auto& [ox, oy] : offsets) {
            const float vx = float(ox), vy = float(oy);
            // The pixels whose pair of places lies inside both frames.
            const int x0 = int(std::ceil(std::max(d * vx, -(1 - d) * vx)));
            const int x1 = int(std::floor(std::min(max_x + d * vx, max_x - (1 - d) * vx)));
            const int y0 = int(std::ceil(std::max(d * vy, -(1 - d) * vy)));
            const int y1 = int(std::floor(std::min(max_y + d * vy, max_y - (1 - d) * vy)));
            if (x0 > x1 || y0 > y1) continue;
            for (int x = 0; x < w; ++x) count_x[size_t(x)] = count(x, w, x0, x1);
            for (int y = lo; y < hi; ++y) {
                const float ay = float(y) - d * vy, by = float(y) + (1 - d) * vy;
                const bool row_inside = y >= y0 && y <= y1;
                // diff[kBlock + x] is the pair's difference at x; the edges
                // repeat outwards.
                for (int x = 0; x < w; ++x) {
                    const float ax = float(x) - d * vx, bx = float(x) + (1 - d) * vx;
                    diff[size_t(kBlock + x)] =
                        row_inside && x >= x0 && x <= x1 ? std::fabs(A.sample(ax, ay) - B.sample(bx, by)) : 0.0f;
                }
                for (int k = 0; k < kBlock; ++k) {
                    diff[size_t(k)] = diff[size_t(kBlock)];
                    diff[size_t(kBlock + w + k)] = diff[size_t(kBlock + w - 1)];
                }
                float* row = &sums[size_t(y - lo) * size_t(w)];
                for (int x = 0; x < w; ++x) {
                    float sum = 0;
                    for (int k = 0; k <= 2 * kBlock; ++k) sum += diff[size_t(x + k)];
                    row[x] = sum;
                }
            }
            const float penalty = (kPenaltyScale * smoothness + kMotionPrior) * (std::fabs(vx) + std::fabs(vy));
            for (int y = begin; y < end; ++y) {
                const float count_y = count(y, h, y0, y1);
                if (!(count_y > 0.5f)) continue;
                float* best_row = &best[size_t(y - begin) * size_t(w)];
                for (int x = 0; x < w; ++x) {
                    const float pairs = count_x[size_t(x)] * count_y;
                    if (!(pairs > 0.5f)) continue;
                    float sum = 0;
                    for (int k = -kBlock; k <= kBlock; ++k)
                        sum += sums[size_t(std::clamp(y + k, 0, h - 1) - lo) * size_t(w) + size_t(x)];
                    const float cost = penalty + sum * kAll / pairs;
                    if (cost < best_row[x]) {
                        best_row[x] = cost;
                        u(x, y) = vx;
                        v(x, y) = vy;
                    }
                }
            }
        }
    };
    if (long(w) * long(h) < kParallelPixels)
        band(0, h);
    else
        kpool::parallel_for(h, band);
    median_filter(u, v);
}

// A refinement window whose smaller structure eigenvalue is at most this
// share of the larger runs one way: its vectors slide along the detail
// without changing the match, so only their moves across it count towards
// whether the refinement has settled (a sampled grating's windows lie well
// under it; faint texture under a line, which still tells the motion along
// the line, above).
constexpr float kSlideOneWay = 1e-3f;

void refine(const Level& L, float d, float smoothness, int steps, const Plane& iu, const Plane& iv, Plane& u,
            Plane& v) {
    const int w = L.A.width, h = L.A.height;
    const float hold = kHoldScale * smoothness;
    // The refinement stays within reach of where the search left each vector.
    const Plane su = u, sv = v;
    Plane jxx(w, h), jxy(w, h), jyy(w, h), qx(w, h), qy(w, h);
    Plane sxx(w, h), sxy(w, h), syy(w, h), sqx(w, h), sqy(w, h), tmp(w, h);
    for (int step = 0; step < steps; ++step) {
        // Each pixel q gives one linear constraint J.v = J.v_q - r on the
        // vector: r is the difference of the two frames along its own vector
        // v_q and J the derivative of r with respect to the vector.  A pixel's
        // new vector is the least-squares fit of the constraints of its 5x5
        // window (so neighbours' vectors enter as estimates, not as feedback).
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                const float vx = u(x, y), vy = v(x, y);
                const float ax = float(x) - d * vx, ay = float(y) - d * vy;
                const float bx = float(x) + (1 - d) * vx, by = float(y) + (1 - d) * vy;
                // A place outside either frame says nothing of the motion
                // (the edge pixels repeat there).
                if (!both_inside(w, h, ax, ay, bx, by)) {
                    jxx(x, y) = jxy(x, y) = jyy(x, y) = qx(x, y) = qy(x, y) = 0.0f;
                    continue;
                }
                float va, ax_, ay_, vb, bx_, by_;
                sample3(L.A, L.Ax, L.Ay, ax, ay, va, ax_, ay_);
                sample3(L.B, L.Bx, L.By, bx, by, vb, bx_, by_);
                const float r = vb - va;
                const float gx = (1 - d) * bx_ + d * ax_;
                const float gy = (1 - d) * by_ + d * ay_;
                const float target = gx * vx + gy * vy - r;
                jxx(x, y) = gx * gx;
                jxy(x, y) = gx * gy;
                jyy(x, y) = gy * gy;
                qx(x, y) = gx * target;
                qy(x, y) = gy * target;
            }
        });
        box_sum(jxx, 2, tmp, sxx);
        box_sum(jxy, 2, tmp, sxy);
        box_sum(jyy, 2, tmp, syy);
        box_sum(qx, 2, tmp, sqx);
        box_sum(qy, 2, tmp, sqy);
        std::atomic<long> unsettled{0};
        rows(w, h, [&](int y) {
            long moved = 0;
            for (int x = 0; x < w; ++x) {
                // (S + hold + damping) v = Sq + hold * inherited + damping * v:
                // `hold` keeps the inherited vector where the window has too
                // little detail; a little damping in proportion to the detail
                // keeps steps along a weak direction short.
                const float damping = kDamping * (sxx(x, y) + syy(x, y));
                const float a = sxx(x, y) + hold + damping, b = sxy(x, y), c = syy(x, y) + hold + damping;
                const float ex = sqx(x, y) + hold * iu(x, y) + damping * u(x, y);
                const float ey = sqy(x, y) + hold * iv(x, y) + damping * v(x, y);
                const float det = a * c - b * b;
                if (!(det > 0.0f)) continue;
                float nx = (c * ex - b * ey) / det, ny = (a * ey - b * ex) / det;
                if (!std::isfinite(nx) || !std::isfinite(ny)) continue;
                // Each step moves a vector by at most kStep: the linear model
                // holds only near the vector it was made at.
                const float mx = nx - u(x, y), my = ny - v(x, y);
                const float len = std::sqrt(mx * mx + my * my);
                if (len > kStep) {
                    nx = u(x, y) + mx * (kStep / len);
                    ny = v(x, y) + my * (kStep / len);
                }
                const float cx = std::clamp(nx, su(x, y) - kRefineReach, su(x, y) + kRefineReach);
                const float cy = std::clamp(ny, sv(x, y) - kRefineReach, sv(x, y) + kRefineReach);
                // A move counts by what it changes of the match: along detail
                // that runs one way a vector slides freely (held only by
                // `hold`), and such windows would keep every step going.
                const float dx = cx - u(x, y), dy = cy - v(x, y);
                const float p = sxx(x, y), q = sxy(x, y), r = syy(x, y);
                const auto [big, small] = structure_eigenvalues(p, q, r);
                const bool one_way = big > 0 && small <= kSlideOneWay * big;
                const float shown = one_way
                                        ? std::sqrt(std::max(0.0f, p * dx * dx + 2 * q * dx * dy + r * dy * dy) / big)
                                        : std::fabs(dx) + std::fabs(dy);
                if (shown > kSettled) ++moved;
                u(x, y) = cx;
                v(x, y) = cy;
            }
            unsettled += moved;
        });
        if (double(unsettled.load()) <= kUnsettledShare * double(w) * double(h)) break;
    }
}

// Rounds each vector whose whole-pixel rounding matches exactly (still
// areas, also through a fade, and whole-pixel motion): such pixels are then
// copied, not resampled.
// The summed luma difference of 3x3 samples allowed for an exact match.
constexpr float kExactMatch = 1e-5f;
// How far (pixels) a neighbour's exact vector may lie from a pixel's own
// estimate for the pixel to take it.
constexpr float kAdoptReach = 1.5f;

// The summed luma difference of the 3x3 sample pairs around p - d*v (near)
// and p + (1-d)*v (far) that lie inside both frames, and their number.
inline float inside_cost(const Plane& A, const Plane& B, int x, int y, float vx, float vy, float d, int* pairs) {
    float cost = 0;
    *pairs = 0;
    for (int row = -1; row <= 1; ++row)
        for (int col = -1; col <= 1; ++col) {
            const float ax = float(x + col) - d * vx, ay = float(y + row) - d * vy;
            const float bx = float(x + col) + (1 - d) * vx, by = float(y + row) + (1 - d) * vy;
            if (!both_inside(A.width, A.height, ax, ay, bx, by)) continue;
            cost += std::fabs(A.sample(ax, ay) - B.sample(bx, by));
            ++*pairs;
        }
    return cost;
}

// The squared residual of the 3x3 samples allowed for a still pixel under
// a change of brightness.
constexpr double kStillResidual = 1e-9;

// Whether the far frame's 3x3 samples around (x, y) are the near frame's
// times a gain (0.5 to 2) plus an offset, or both windows are flat: the
// pixel stands still through a fade.  (Only for no motion: at other vectors
// a smooth ramp matches itself moved by a fraction of a pixel.)
inline bool still_under_brightness(const Plane& A, const Plane& B, int x, int y) {
    double a[9], b[9];
    int n = 0;
    for (int row = -1; row <= 1; ++row)
        for (int col = -1; col <= 1; ++col) {
            const int px = x + col, py = y + row;
            if (px < 0 || py < 0 || px >= A.width || py >= A.height) continue;
            a[n] = A(px, py);
            b[n++] = B(px, py);
        }
    if (n < 2) return false;
    double ma = 0, mb = 0;
    for (int i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n;
    mb /= n;
    double saa = 0, sbb = 0, sab = 0;
    for (int i = 0; i < n; ++i) {
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
        sab += (a[i] - ma) * (b[i] - mb);
    }
    if (saa <= kStillResidual && sbb <= kStillResidual) return true;
    if (saa <= kStillResidual) return false;
    const double gain = sab / saa;
    if (!(gain >= 0.5 && gain <= 2.0)) return false;
    return sbb - gain * sab <= kStillResidual;  // the residual of the fit
}

void prefer_whole_pixels(const Plane& A, const Plane& B, float d, Plane& u, Plane& v) {
    const int w = A.width, h = A.height;
    // 1 where the vector is a whole-pixel exact match.
    std::vector<uint8_t> exact(size_t(w) * size_t(h), 0);
    // Pairs outside a frame are left out, so that picture entering or leaving
    // at an edge does not hide an exact match.
    auto matches = [&](int x, int y, float vx, float vy) {
        int pairs = 0;
        const float cost = inside_cost(A, B, x, y, vx, vy, d, &pairs);
        if (pairs >= 2 && cost <= kExactMatch) return true;
        return vx == 0.0f && vy == 0.0f && still_under_brightness(A, B, x, y);
    };
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const float rx = std::round(u(x, y)), ry = std::round(v(x, y));
            if (matches(x, y, rx, ry)) {
                u(x, y) = rx;
                v(x, y) = ry;
                exact[size_t(y) * size_t(w) + size_t(x)] = 1;
            }
        }
    });
    // Near the edges, where a window sees less of the picture, the estimate
    // can miss a whole-pixel motion that its neighbours have: their exact
    // vectors are tried, a few pixels deep.
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<uint8_t> before = exact;
        std::atomic<long> taken{0};
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                if (before[size_t(y) * size_t(w) + size_t(x)]) continue;
                for (int oy = -1; oy <= 1; ++oy)
                    for (int ox = -1; ox <= 1; ++ox) {
                        const int nx = x + ox, ny = y + oy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h || !before[size_t(ny) * size_t(w) + size_t(nx)])
                            continue;
                        if (exact[size_t(y) * size_t(w) + size_t(x)]) continue;
                        // The neighbour's vector is final in this pass (it was
                        // exact before it), so reading it races with nothing.
                        const float vx = u(nx, ny), vy = v(nx, ny);
                        // Only near the pixel's own estimate: a periodic
                        // texture matches exactly at far-off vectors as well.
                        if (std::fabs(vx - u(x, y)) > kAdoptReach || std::fabs(vy - v(x, y)) > kAdoptReach) continue;
                        if (matches(x, y, vx, vy)) {
                            u(x, y) = vx;
                            v(x, y) = vy;
                            exact[size_t(y) * size_t(w) + size_t(x)] = 1;
                            ++taken;
                        }
                    }
            }
        });
        if (taken.load() == 0) break;
    }
}

// Whole-picture motions, in pixels of a level.
using Motions = std::vector<std::pair<float, float>>;

// The preference for shorter motion among the estimates, per pixel of
// vector length and 25 samples: the search's, and a stronger one for a
// vector shorter by at least kRepeatLength.  The repeats of a periodic
// texture (at least that far apart) match equally well, and an estimate
// whose vector is a little less precise must still win over a repeat a
// period away; between vectors closer than that (a smooth picture seen
// through a window, where the match decides) only the search's applies.
// The stronger preference counts a shortening up to kRepeatCap only.
constexpr float kCompetePrior = 0.02f;
constexpr float kRepeatLength = 5.0f;
constexpr float kRepeatCap = 8.0f;
// How far (pixels of the level) the search of an estimate started afresh
// from no motion reaches, and the refinement steps it gets at most.
constexpr int kFreshRadius = 3;
constexpr int kFreshSteps = 4;

// How far (pixels, summed over both components) another estimate's vector
// must lie from a pixel's own for the competition to consider it: nearer
// ones are the same estimate, less precise than the pixel's own refined one.
constexpr float kDistinct = 1.0f;
// Candidate vectors closer than this to one already tried are left out.
constexpr float kSameVector = 0.25f;

// The share of the window's summed variation (see window_detail) that caps
// the stronger preference's allowance.
constexpr float kRepeatShare = 0.05f;
// The same share on windows whose detail runs one way: a sampled fence or
// grating aliases, and a repeat whose places fall nearer whole pixels
// matches better than the true motion by more than on other pictures.
constexpr float kRepeatShareOneWay = 0.15f;
// Across one-way detail the matches are taken, and the candidates settled,
// on the level blurred this many times more: the blur keeps a period of 6
// px and more, and takes most of what the sampling aliased.
constexpr int kAliasBlurs = 4;

// A window's detail runs one way (a clean grating, a straight edge over
// flat ground) when the smaller eigenvalue of its gradients' structure is
// at most this share of the larger: a clean grating is far below it,
// smooth picture whose detail bends over the window far above (a fence's
// sharper bars, sampled, mostly above too).
constexpr float kOneWay = 1e-4f;
// The structure is summed over this radius (the competition's window); the
// gradients of the outermost kEdgeRing pixels are left out, as the blur and
// the one-sided differences there bend their direction.
constexpr int kStructureRadius = 6;
constexpr int kEdgeRing = 2;
// On one-way windows the matches are compared away from the outermost
// pixel of the level, which the blur made from repeated edge pixels.
constexpr float kOneWayMargin = 1.0f;
// The most Gauss-Newton steps (each at most kSettleStep pixels) that take a
// candidate across one-way detail to where it matches.
constexpr int kSettleSteps = 10;
constexpr float kSettleStep = 0.5f;
// A Gauss-Newton step shorter than this (pixels) has settled the candidate.
constexpr float kSettledStep = 0.005f;
// A candidate whose motion across starts this close (pixels) to where
// another settled would settle there too.
constexpr float kResettle = 0.25f;

// The summed absolute difference of A's (2r+1)^2 samples, `spacing` pixels
// apart around (x, y) (clamped to the plane), from their mean: how much the
// picture varies in the window.
inline float window_detail(const Plane& A, int x, int y, int r, int spacing) {
    constexpr int kMost = 81;
    float s[kMost];
    int n = 0;
    float sum = 0;
    for (int row = -r; row <= r; ++row)
        for (int col = -r; col <= r && n < kMost; ++col) {
            s[n] = A.at(x + col * spacing, y + row * spacing);
            sum += s[n++];
        }
    const float mean = sum / float(n);
    float detail = 0;
    for (int i = 0; i < n; ++i) detail += std::fabs(s[i] - mean);
    return detail;
}

// Each pixel keeps its own vector (of the first estimate) unless a distinct
// vector of the estimates at the pixel and four pixels away, or no motion,
// matches better (with the preference for shorter motion) over a window
// wider than the search's (7x7 samples two pixels apart): an estimate
// started on a fine level sees smooth picture only through its small
// windows and may have slid along an edge, which the wider window tells
// apart.  The whole picture's motions (`motions`) compete too, by the
// shortening rule only: a coarse level may hand a periodic texture's
// repeat down to every pixel, out of the reach of the fresh estimate.
//
// Where the window's detail all runs one way, only the motion across it
// can be seen: every vector with the same motion across matches alike,
// whatever its part along the detail, which the searches leave wherever
// they happened to stop (often pixels long, out over the frame's edges).
// There each candidate is taken straight across the detail (the shortest
// vector of its motion) and settled there by Gauss-Newton, so that the
// repeats of a grating compare by their true lengths and each matches as
// closely as it can.  The matches of such windows are taken with both
// places at the same fraction between pixels (the window moved by under
// half a pixel), so that the interpolation loses the same detail on both
// sides: otherwise, at fractions other than one half, the repeat whose
// places fall nearer whole pixels would match best by that alone.
void compete(const Level& L, float d, const std::vector<std::pair<Plane, Plane>>& fields, const Motions& motions,
             Plane& u, Plane& v) {
    const Plane& A = L.A;
    const Plane& B = L.B;
    const int w = A.width, h = A.height;
    constexpr int kReach = 4;
    constexpr int kRadius = 3, kSpacing = 2;
    constexpr float kSamples = float((2 * kRadius + 1) * (2 * kRadius + 1));
    constexpr float kWeak = kMotionPrior * kSamples / 25.0f, kStrong = kCompetePrior * kSamples / 25.0f;
    const Plane& own_u = fields.front().first;
    const Plane& own_v = fields.front().second;
    // The structure of the gradients over each window.
    Plane sxx(w, h), sxy(w, h), syy(w, h), tmp(w, h);
    {
        Plane gxx(w, h), gxy(w, h), gyy(w, h);
        rows(w, h, [&](int y) {
            const bool edge_row = y < kEdgeRing || y >= h - kEdgeRing;
            for (int x = 0; x < w; ++x) {
                const bool edge = edge_row || x < kEdgeRing || x >= w - kEdgeRing;
                const float gx = edge ? 0.0f : L.Ax(x, y), gy = edge ? 0.0f : L.Ay(x, y);
                gxx(x, y) = gx * gx, gxy(x, y) = gx * gy, gyy(x, y) = gy * gy;
            }
        });
        box_sum(gxx, kStructureRadius, tmp, sxx);
        box_sum(gxy, kStructureRadius, tmp, sxy);
        box_sum(gyy, kStructureRadius, tmp, syy);
    }
    u = Plane(w, h);
    v = Plane(w, h);
    // The whole pixel, within half a pixel of (x, y) moved by (0.5 - d) * v,
    // from which the places -v/2 and +v/2 lie at the same fraction between
    // pixels, one each way, and cover the same pictures as the places of
    // (x, y) at d.
    auto symmetric_centre = [d](int x, int y, float vx, float vy) {
        return std::pair{std::round(float(x) + (0.5f - d) * vx), std::round(float(y) + (0.5f - d) * vy)};
    };
    // The summed difference of the samples along (vx, vy); it stops once
    // past `limit`.  On a one-way window both places lie at the same
    // fraction, one each way.
    // The blurred level (and its gradients) that one-way windows are matched
    // and settled on.
    Plane soft_a = A, soft_b = B, soft_ax, soft_ay, soft_bx, soft_by;
    for (int k = 0; k < kAliasBlurs; ++k) soft_a = smooth(soft_a), soft_b = smooth(soft_b);
    gradients(soft_a, soft_ax, soft_ay);
    gradients(soft_b, soft_bx, soft_by);
    auto cost_of = [&](int x, int y, float vx, float vy, float limit, bool one_way) {
        if (one_way) {
            const auto [cx, cy] = symmetric_centre(x, y, vx, vy);
            return window_cost(soft_a, soft_b, cx - 0.5f * vx, cy - 0.5f * vy, cx + 0.5f * vx, cy + 0.5f * vy, kRadius,
                               kSpacing, 0.0f, limit, kOneWayMargin);
        }
        return window_cost(A, B, float(x) - d * vx, float(y) - d * vy, float(x) + (1 - d) * vx,
                           float(y) + (1 - d) * vy, kRadius, kSpacing, 0.0f, limit);
    };
    rows(w, h, [&](int y) {
        constexpr int kMost = 64;
        float cx[kMost], cy[kMost], cc[kMost];
        for (int x = 0; x < w; ++x) {
            // The direction across a one-way window's detail (the larger
            // eigenvalue's eigenvector), or none.
            float ex = 0, ey = 0;
            {
                const float a = sxx(x, y), b = sxy(x, y), c = syy(x, y);
                const auto [big, small] = structure_eigenvalues(a, b, c);
                if (big > 0 && small <= kOneWay * big) {
                    ex = b, ey = big - a;
                    if (std::fabs(ex) + std::fabs(ey) < 1e-12f * big) ex = big - c, ey = b;
                    const float norm = std::sqrt(ex * ex + ey * ey);
                    if (norm > 0)
                        ex /= norm, ey /= norm;
                    else
                        ex = ey = 0;
                }
            }
            const bool one_way = ex != 0 || ey != 0;
            // A vector taken across the detail and settled: Gauss-Newton on
            // the motion across, over a 5x5 window with both places at the
            // same fraction.
            // Many candidates (the neighbours' vectors of the same motion)
            // start where an earlier one settled: they take its place
            // without settling again.
            float settled[kMost];
            int n_settled = 0;
            auto across = [&](float& vx, float& vy) {
                float t = vx * ex + vy * ey;
                for (int k = 0; k < n_settled; ++k)
                    if (std::fabs(t - settled[k]) <= kResettle) {
                        vx = settled[k] * ex, vy = settled[k] * ey;
                        return;
                    }
                float last = 0, scale = 1;
                for (int step = 0; step < kSettleSteps; ++step) {
                    const float px = t * ex, py = t * ey;
                    const auto [centre_x, centre_y] = symmetric_centre(x, y, px, py);
                    const int sx = int(centre_x), sy = int(centre_y);
                    float gg = 0, gr = 0;
                    for (int qy = sy - 2; qy <= sy + 2; ++qy)
                        for (int qx = sx - 2; qx <= sx + 2; ++qx) {
                            const float ax = float(qx) - 0.5f * px, ay = float(qy) - 0.5f * py;
                            const float bx = float(qx) + 0.5f * px, by = float(qy) + 0.5f * py;
                            if (!both_inside(w, h, ax, ay, bx, by)) continue;
                            float va, agx, agy, vb, bgx, bgy;
                            sample3(soft_a, soft_ax, soft_ay, ax, ay, va, agx, agy);
                            sample3(soft_b, soft_bx, soft_by, bx, by, vb, bgx, bgy);
                            // The change of the difference per pixel of
                            // motion across.
                            const float g = 0.5f * ((agx + bgx) * ex + (agy + bgy) * ey);
                            gg += g * g, gr += g * (vb - va);
                        }
                    if (!(gg > 0)) break;
                    float move = std::clamp(gr / gg, -kSettleStep, kSettleStep);
                    // Each step back over the last one (the sampled detail's
                    // match bends between pixels) is halved again, so that
                    // the candidate settles instead of swinging.
                    if (move * last < 0) scale *= 0.5f;
                    last = move;
                    move *= scale;
                    t -= move;
                    if (std::fabs(move) < kSettledStep) break;
                }
                if (n_settled < kMost) settled[n_settled++] = t;
                vx = t * ex, vy = t * ey;
            };
            float ox = own_u(x, y), oy = own_v(x, y);
            if (one_way) across(ox, oy);
            int n = 0;
            auto add = [&](float vx, float vy) {
                if (n == kMost) return;
                if (n > 0) {
                    if (one_way) across(vx, vy);
                    if (std::fabs(vx - ox) + std::fabs(vy - oy) < kDistinct) return;
                }
                for (int i = 1; i < n; ++i)
                    if (std::fabs(vx - cx[i]) + std::fabs(vy - cy[i]) < kSameVector) return;
                cx[n] = vx, cy[n++] = vy;
            };
            add(ox, oy);
            const int nx[5] = {x, x - kReach, x + kReach, x, x};
            const int ny[5] = {y, y, y, y - kReach, y + kReach};
            for (const auto& [fu, fv] : fields)
                for (int k = 0; k < 5; ++k)
                    if (nx[k] >= 0 && nx[k] < w && ny[k] >= 0 && ny[k] < h) add(fu(nx[k], ny[k]), fv(nx[k], ny[k]));
            add(0.0f, 0.0f);
            // The whole picture's motions come last: they take part in the
            // shortening rule only.
            const int estimates = n;
            for (const auto& [mx, my] : motions) add(mx, my);
            // The best match with the search's preference.
            int best = 0;
            float best_cost = INFINITY;
            // No vector costing more than this can win (by either rule)
            // over the pixel's own.
            float longest = 0;
            for (int i = 0; i < n; ++i) longest = std::max(longest, std::fabs(cx[i]) + std::fabs(cy[i]));
            cc[0] = cost_of(x, y, cx[0], cy[0], INFINITY, one_way);
            const float limit = cc[0] + kWeak * longest + kStrong * kRepeatCap;
            for (int i = 0; i < n; ++i) {
                if (i > 0) cc[i] = cost_of(x, y, cx[i], cy[i], limit, one_way);
                if (i >= estimates) continue;
                const float cost = cc[i] + kWeak * (std::fabs(cx[i]) + std::fabs(cy[i]));
                if (cost < best_cost) best_cost = cost, best = i;
            }
            // A vector shorter by a repeat's length at least that matches
            // nearly as well takes its place; the allowance grows with the
            // shortening up to kRepeatCap only, so that a long true motion
            // does not give way to a short vector that merely matches a
            // low-contrast spot.
            // The allowance is also held to a share of the picture's own
            // variation in the window: a repeat matches nearly as well
            // against the texture's contrast, while on a ground of low
            // contrast a fixed allowance would let a short vector that
            // matches no repeat stand for the true motion.
            // Of the vectors that pass, the shortest wins: the repeats of a
            // periodic texture all pass, and the one of them that matches
            // best is only the one whose places fall nearest whole pixels.
            const float best_length = std::fabs(cx[best]) + std::fabs(cy[best]);
            int chosen = best;
            float chosen_length = best_length;
            float most = -1;  // the cap of the allowance, worked out once needed
            for (int i = 0; i < n; ++i) {
                const float length = std::fabs(cx[i]) + std::fabs(cy[i]);
                if (length > best_length - kRepeatLength || length >= chosen_length) continue;
                if (most < 0)
                    most = (one_way ? kRepeatShareOneWay : kRepeatShare) * window_detail(A, x, y, kRadius, kSpacing);
                const float cost = cc[i] - std::min(kStrong * std::min(best_length - length, kRepeatCap), most);
                if (cost < cc[best]) chosen = i, chosen_length = length;
            }
            u(x, y) = cx[chosen];
            v(x, y) = cy[chosen];
        }
    }, true);
}

// Along detail that runs one way (a fence, a straight edge), every vector
// of the same motion across it matches alike, yet the frames made along
// them differ: between pixels each place is interpolated, and on detail as
// sharp as the pixels the interpolation errs by where the place falls.
// Under a pixel of motion across, that error is as large as the
// cross-fade's.  A vector whose two places both fall on whole pixels takes
// both samples exactly, and an error e across the detail then costs the
// frame made only about d(1-d)e^2 times the detail's curvature (the two
// places err to opposite sides): far less than the interpolation.
// So where the detail runs one way, each pixel looks for such a vector, at
// most kLandReach pixels along the detail and within half a pixel of its
// own motion across it, whose places fall within kLandFraction of whole
// pixels, and takes the one that matches best over 5x5 whole pixels once
// that match shows it close to the motion: its disagreement at most
// kLandShare of the cross-fade's (which grows with the motion across) and
// at most kLandAcross pixels' worth of the window's gradient.  Where the
// detail runs strictly one way (the smaller structure eigenvalue at most
// kLandStrictlyOneWay of the larger), nothing along it can mismatch and
// the bound is kLandAcrossOneWay: the central differences that measure the
// gradient spread the step of detail as sharp as the pixels over two of
// them, so the match of a vector e pixels off across such detail reads as
// up to about 1.5 e pixels' worth, and kLandAcrossOneWay admits the vectors
// within the half pixel the candidates span.  Detail only nearly one way
// keeps the tighter bound, as a vector far along it mismatches there and
// the interpolation of smooth detail errs little.  No motion
// is one of these vectors while the motion across is under half a pixel:
// where no other lands closer, a pixel moving a fraction of a pixel across
// such detail takes the cross-fade, which errs by the square of the motion
// where the interpolation errs by the sharpness of the detail.
// Returns in `shrink` each pixel's share of its disagreement that tells of
// the frame made: the landed vector's ratio of its match to the
// cross-fade's (its error across against the motion), one elsewhere.
constexpr float kLandReach = 16.0f;
// The window sums of the cross-fade's disagreement are running sums, which
// may round a little below the sum no motion matches exactly.
constexpr float kSumRounding = 1.0f + 1e-5f;
constexpr float kLandFraction = 0.05f;
constexpr float kLandShare = 1.0f;
constexpr float kLandAcross = 0.3f;
constexpr float kLandAcrossOneWay = 0.7f;
constexpr float kLandStrictlyOneWay = 0.01f;
// Detail whose smaller structure eigenvalue is at most this share of the
// larger one counts as running one way here (the 5x5 match decides).
constexpr float kLandOneWay = 0.05f;
constexpr int kLandRadius = 2;

void land_on_whole_pixels(const Plane& A, const Plane& smoothed, const Plane& B, float gain, float offset, float d,
                          Plane& u, Plane& v, Plane& shrink) {
    const int w = A.width, h = A.height;
    shrink = Plane(w, h, 1.0f);
    if (w < 2 || h < 2) return;
    // Over each window, summed once for every pixel: the structure of the
    // smoothed near frame's gradients (over the competition's window), and
    // the cross-fade's disagreement and the gradient's size (half the
    // central differences) over the landing's.
    Plane sxx(w, h), sxy(w, h), syy(w, h), mix_sum(w, h), grad_sum(w, h);
    {
        Plane pxx(w, h), pxy(w, h), pyy(w, h), diff(w, h), grad(w, h), tmp(w, h);
        rows(w, h, [&](int y) {
            const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, h - 1);
            // The structure at the frame's first and last rows and columns is
            // that of the next one in: a one-sided difference there sits half
            // a pixel off the other axis's central one, and detail running
            // one way would look two-way along the frame's edges.
            const int sy = h > 2 ? std::clamp(y, 1, h - 2) : y;
            const int sy0 = std::max(sy - 1, 0), sy1 = std::min(sy + 1, h - 1);
            for (int x = 0; x < w; ++x) {
                const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, w - 1);
                const int sx = w > 2 ? std::clamp(x, 1, w - 2) : x;
                const int sx0 = std::max(sx - 1, 0), sx1 = std::min(sx + 1, w - 1);
                const float a = (smoothed(sx1, sy) - smoothed(sx0, sy)) / float(sx1 - sx0);
                const float b = (smoothed(sx, sy1) - smoothed(sx, sy0)) / float(sy1 - sy0);
                pxx(x, y) = a * a, pxy(x, y) = a * b, pyy(x, y) = b * b;
                diff(x, y) = std::fabs(A(x, y) - (gain * B(x, y) + offset));
                const float gx = A(x1, y) - A(x0, y), gy = A(x, y1) - A(x, y0);
                grad(x, y) = 0.5f * std::sqrt(gx * gx + gy * gy);
            }
        });
        box_sum(pxx, kStructureRadius, tmp, sxx);
        box_sum(pxy, kStructureRadius, tmp, sxy);
        box_sum(pyy, kStructureRadius, tmp, syy);
        box_sum(diff, kLandRadius, tmp, mix_sum);
        box_sum(grad, kLandRadius, tmp, grad_sum);
    }
    auto off_whole = [](float t) { return std::fabs(t - std::round(t)); };
    // The window's summed absolute difference between A around (ax, ay) and
    // the far frame around (bx, by), stopping past `limit` (the frames'
    // edges repeated: only the two places themselves must lie inside).
    auto whole_cost = [&](int ax, int ay, int bx, int by, float limit) {
        float cost = 0;
        constexpr int r = kLandRadius;
        if (std::min({ax, ay, bx, by}) >= r && std::max(ax, bx) < w - r && std::max(ay, by) < h - r) {
            // Both windows inside: no edge to repeat.
            for (int j = -r; j <= r && cost <= limit; ++j) {
                const float* pa = &A.v[size_t(ay + j) * size_t(w) + size_t(ax - r)];
                const float* pb = &B.v[size_t(by + j) * size_t(w) + size_t(bx - r)];
                for (int i = 0; i <= 2 * r; ++i) cost += std::fabs(pa[i] - (gain * pb[i] + offset));
            }
            return cost;
        }
        for (int j = -kLandRadius; j <= kLandRadius && cost <= limit; ++j)
            for (int i = -kLandRadius; i <= kLandRadius; ++i)
                cost += std::fabs(A.at(ax + i, ay + j) - (gain * B.at(bx + i, by + j) + offset));
        return cost;
    };
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const float vx = u(x, y), vy = v(x, y);
            if (off_whole(vx) <= kLandFraction && off_whole(vy) <= kLandFraction &&
                off_whole(d * vx) <= kLandFraction && off_whole(d * vy) <= kLandFraction)
                continue;  // both places on whole pixels already
            const float a = sxx(x, y), b = sxy(x, y), c = syy(x, y);
            const auto [big, small] = structure_eigenvalues(a, b, c);
            if (!(big > 0) || small > kLandOneWay * big) continue;
            // n across the detail (the larger eigenvalue's vector), e along it.
            float nx = b, ny = big - a;
            if (std::fabs(nx) + std::fabs(ny) < 1e-12f) nx = big - c, ny = b;
            const float length = std::hypot(nx, ny);
            if (!(length > 0)) continue;
            nx /= length, ny /= length;
            const float ex = -ny, ey = nx;
            // The cross-fade's disagreement and the gradient over the window.
            const float mix = mix_sum(x, y) * kSumRounding, grad = grad_sum(x, y);
            // Detail that runs strictly one way shows nothing along it, and a
            // vector's match there tells only of its error across.
            const float across_share = small <= kLandStrictlyOneWay * big ? kLandAcrossOneWay : kLandAcross;
            float best = std::min(kLandShare * mix, across_share * grad);
            if (!(best > 0)) continue;
            int bx = 0, by = 0;
            bool found = false;
            // Whole-pixel vectors along the detail: for each whole step of
            // its longer component, those of the other within half a pixel
            // across of the pixel's motion.
            const bool wide = std::fabs(ex) >= std::fabs(ey);
            const float na = wide ? nx : ny, nb = wide ? ny : nx;
            const float across = vx * nx + vy * ny;
            const int reach = int(std::ceil(kLandReach)) + 2;
            // The candidates, those nearest the motion across first: the best
            // match is most often among them, and the matches of the rest
            // then stop early.
            constexpr int kMost = 4 * (int(kLandReach) + 3) + 8;
            struct Candidate {
                float off;
                int wx, wy;
            };
            Candidate candidates[kMost];
            int count = 0;
            for (int k = -reach; k <= reach; ++k) {
                const float centre = (across - float(k) * na) / nb, spread = 0.5f / std::fabs(nb);
                for (int m = int(std::ceil(centre - spread)); m <= int(std::floor(centre + spread)) && count < kMost;
                     ++m) {
                    const int wx = wide ? k : m, wy = wide ? m : k;
                    if (std::fabs(float(wx) * ex + float(wy) * ey) > kLandReach) continue;
                    const float dx = d * float(wx), dy = d * float(wy);
                    if (off_whole(dx) > kLandFraction || off_whole(dy) > kLandFraction) continue;
                    const int ax = x - int(std::round(dx)), ay = y - int(std::round(dy));
                    const int fx = ax + wx, fy = ay + wy;
                    if (std::min(ax, fx) < 0 || std::max(ax, fx) >= w || std::min(ay, fy) < 0 || std::max(ay, fy) >= h)
                        continue;
                    candidates[count++] = {std::fabs(float(wx) * nx + float(wy) * ny - across), wx, wy};
                }
            }
            std::sort(candidates, candidates + count, [](const Candidate& a, const Candidate& b) {
                return a.off < b.off || (a.off == b.off && (a.wy < b.wy || (a.wy == b.wy && a.wx < b.wx)));
            });
            for (int c = 0; c < count; ++c) {
                const int wx = candidates[c].wx, wy = candidates[c].wy;
                const int ax = x - int(std::round(d * float(wx))), ay = y - int(std::round(d * float(wy)));
                const float cost = whole_cost(ax, ay, ax + wx, ay + wy, best);
                if (cost <= best) best = cost, bx = wx, by = wy, found = true;
            }
            if (!found) continue;
            u(x, y) = float(bx), v(x, y) = float(by);
            shrink(x, y) = best / mix;
        }
    });
}

// Two frames cannot tell a motion from the same motion plus a repeat of the
// picture (a period of bars, of a fence, of a lattice): the places along
// either pair up alike, yet half way along the longer one each frame shows
// the picture shifted by half a repeat, and the two agree on that wrong
// picture.  Where the frames agree in place as they would under a motion of
// at most kInPlaceAcross pixels across the detail (their difference over the
// window at most that many pixels' worth of its gradient), while the pixel's
// vector moves the detail across by more than kRepeatAcross pixels, the
// shorter motion is the one to believe, and the cross-fade is what so small
// a motion makes.  The window (kInPlaceRadius) is wider than a bend of a
// smooth picture, where a long true motion may leave the frames agreeing
// over a few pixels.  Returns one for each pixel to take the cross-fade, zero
// elsewhere.
constexpr int kInPlaceRadius = 2;
constexpr float kInPlaceAcross = 0.25f;
constexpr float kRepeatAcross = 2.0f;

Plane repeats_in_place(const Plane& A, const Plane& B, const Plane& u, const Plane& v) {
    const int w = A.width, h = A.height;
    // Over each window: the frames' difference in place, the gradient's size
    // (half the central differences) and its structure.
    Plane diff(w, h), grad(w, h), gxx(w, h), gxy(w, h), gyy(w, h), tmp(w, h);
    rows(w, h, [&](int y) {
        const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, h - 1);
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, w - 1);
            diff(x, y) = std::fabs(A(x, y) - B(x, y));
            const float gx = 0.5f * (A(x1, y) - A(x0, y)), gy = 0.5f * (A(x, y1) - A(x, y0));
            grad(x, y) = std::sqrt(gx * gx + gy * gy);
            gxx(x, y) = gx * gx, gxy(x, y) = gx * gy, gyy(x, y) = gy * gy;
        }
    });
    Plane diff_sum(w, h), grad_sum(w, h), sxx(w, h), sxy(w, h), syy(w, h);
    box_sum(diff, kInPlaceRadius, tmp, diff_sum);
    box_sum(grad, kInPlaceRadius, tmp, grad_sum);
    box_sum(gxx, kInPlaceRadius, tmp, sxx);
    box_sum(gxy, kInPlaceRadius, tmp, sxy);
    box_sum(gyy, kInPlaceRadius, tmp, syy);
    Plane repeat(w, h, 0.0f);
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            if (!(diff_sum(x, y) <= kInPlaceAcross * grad_sum(x, y))) continue;
            // The vector's motion across the window's detail: its component
            // along the gradients, weighed by their strength.
            const float vx = u(x, y), vy = v(x, y), a = sxx(x, y), b = sxy(x, y), c = syy(x, y);
            if (!(a + c > 0)) continue;
            const float across2 = (vx * vx * a + 2 * vx * vy * b + vy * vy * c) / (a + c);
            if (across2 > kRepeatAcross * kRepeatAcross) repeat(x, y) = 1.0f;
        }
    });
    return repeat;
}

// The radius of the box over which the light of paired lumas is matched.
constexpr int kRelightRadius = 4;

// |a - (g b + o)| of paired lumas a and b (pairs of weight zero give none),
// where g and o give the pairs' b the mean and spread of their a over the
// box of kRelightRadius around each pixel (see spread_match).
Plane relit_disagreement(const Plane& a, const Plane& b, const Plane& weight) {
    const int w = a.width, h = a.height;
    Plane terms[5] = {Plane(w, h), Plane(w, h), Plane(w, h), Plane(w, h), Plane(w, h)}, sums[5];
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const float k = weight(x, y), va = a(x, y), vb = b(x, y);
            terms[0](x, y) = k, terms[1](x, y) = k * va, terms[2](x, y) = k * va * va;
            terms[3](x, y) = k * vb, terms[4](x, y) = k * vb * vb;
        }
    });
    Plane tmp(w, h);
    for (int k = 0; k < 5; ++k) {
        sums[k] = Plane(w, h);
        box_sum(terms[k], kRelightRadius, tmp, sums[k]);
    }
    Plane out(w, h);
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            if (!(weight(x, y) > 0) || !(sums[0](x, y) > 0.5f)) {
                out(x, y) = 0.0f;
                continue;
            }
            double g = 1.0, o = 0.0;
            spread_match(sums[0](x, y), sums[1](x, y), sums[2](x, y), sums[3](x, y), sums[4](x, y), g, o);
            out(x, y) = float(std::fabs(a(x, y) - (g * b(x, y) + o)));
        }
    });
    return out;
}

// The largest component of any vector of a field.
float longest_component(const Plane& u, const Plane& v) {
    float longest = 0;
    for (size_t i = 0; i < u.v.size(); ++i) longest = std::max({longest, std::fabs(u.v[i]), std::fabs(v.v[i])});
    return longest;
}

// The mean step of the vectors from a pixel to its right and lower
// neighbours, the two components' steps summed.
double roughness(const Plane& u, const Plane& v) {
    const int w = u.width, h = u.height;
    if (w < 2 || h < 2) return 0;
    const std::array<double, 1> t = sum_rows<1>(w, h - 1, [&](int y, double* r) {
        for (int x = 0; x + 1 < w; ++x)
            r[0] += std::fabs(u(x + 1, y) - u(x, y)) + std::fabs(v(x + 1, y) - v(x, y)) +
                    std::fabs(u(x, y + 1) - u(x, y)) + std::fabs(v(x, y + 1) - v(x, y));
    });
    return t[0] / (double(w - 1) * double(h - 1));
}

// The share of the cross-fade's disagreement (summed `mix`) that is left
// along the vectors (summed `motion`), once the part the frames' own noise
// adds to both (`noise_sum`) is taken out of each.
double motion_share(double motion, double mix, double noise_sum) {
    if (noise_sum > 0 && mix > noise_sum) return std::max(motion - noise_sum, 0.0) / (mix - noise_sum);
    return mix > 0 ? motion / mix : 0.0;
}

// Where a pixel's vector takes one of its two places outside a frame
// (picture entering or leaving at an edge), only one frame shows the place,
// so the true vector cannot be matched there, and the searches favour a
// vector that keeps both places inside, matched against unrelated picture.
// So the motion seen further in continues into these strips: pixels are
// visited from the middle of the frame outwards, each after its neighbour
// one step nearer the middle; where that neighbour's (final) vector takes
// the pixel's places outside, the pixel takes it, unless the pixel's own
// vector is matched in full and matches nearly as well (its cost no more
// than the neighbour's reference cost over kTrustShare).  A pixel's
// reference cost is its own vector's where it keeps that vector (the
// neighbour's reference where its own is not matched in full), and the
// neighbour's where it takes the neighbour's vector.
// A summed luma difference of the 5x5 samples this small counts as an exact
// match, which a pixel keeps whatever its neighbour's reference.
constexpr float kStripExact = 25 * kExactMatch;

void extend_into_strips(const Plane& A, const Plane& B, float d, Plane& u, Plane& v) {
    const int w = A.width, h = A.height;
    constexpr int kBlock = 2;  // 5x5 samples
    const float max_x = float(w - 1), max_y = float(h - 1);
    // Whether the 5x5 window of a vector at (x, y) lies inside both frames.
    auto full = [&](int x, int y, float vx, float vy) {
        const float ax = float(x) - d * vx, ay = float(y) - d * vy;
        const float bx = float(x) + (1 - d) * vx, by = float(y) + (1 - d) * vy;
        return std::min({ax, ay, bx, by}) >= float(kBlock) && std::max(ax, bx) <= max_x - float(kBlock) &&
               std::max(ay, by) <= max_y - float(kBlock);
    };
    // The ring of a pixel: its distance from the nearest edge.  Pixels
    // deeper than the longest vector (and a window) are never in a strip;
    // the ring just inside them is where the walk outwards starts.
    const float longest = longest_component(u, v);
    const int deepest = (std::min(w, h) - 1) / 2;
    const int start = std::min(deepest, int(std::ceil(longest)) + kBlock + 1);
    auto ring = [&](int x, int y) { return std::min({x, y, w - 1 - x, h - 1 - y}); };
    // Own costs (infinity where not matched in full) of the rings walked.
    Plane cost(w, h, INFINITY);
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            if (ring(x, y) > start) {
                if (x < w / 2) x = std::max(x, w - 2 - start);  // skip to the right-hand rings
                continue;
            }
            const float vx = u(x, y), vy = v(x, y);
            if (full(x, y, vx, vy))
                cost(x, y) = match_cost(A, B, float(x), float(y), vx, vy, d, kBlock, 0.0f, INFINITY);
        }
    }, true);
    // Reference costs, the walk's rings from the start outwards.
    Plane reference = cost;
    auto visit = [&](int x, int y) {
        // The neighbour one step nearer the middle.
        const int r = ring(x, y);
        const int nx = x + (x == r ? 1 : 0) - (w - 1 - x == r ? 1 : 0);
        const int ny = y + (y == r ? 1 : 0) - (h - 1 - y == r ? 1 : 0);
        const float ex = u(nx, ny), ey = v(nx, ny), theirs = reference(nx, ny);
        const float own = cost(x, y);
        if (full(x, y, ex, ey)) {
            if (!std::isfinite(own)) reference(x, y) = theirs;
            return;
        }
        if (std::isfinite(own) && (own <= kStripExact || kTrustShare * own <= theirs)) return;
        u(x, y) = ex;
        v(x, y) = ey;
        reference(x, y) = theirs;
    };
    for (int r = start - 1; r >= 0; --r) {
        // The ring's rows at the top and bottom, then its columns between.
        for (int x = r; x <= w - 1 - r; ++x) {
            visit(x, r);
            if (h - 1 - r != r) visit(x, h - 1 - r);
        }
        for (int y = r + 1; y < h - 1 - r; ++y) {
            visit(r, y);
            if (w - 1 - r != r) visit(w - 1 - r, y);
        }
    }
}

// The whole picture's dominant motions: on the largest level of at most
// kGlobalPixels, but no more than kGlobalDepth levels below the coarsest,
// whose textures the coarsest levels may have averaged away, every
// whole-pixel vector the coarsest level's search would reach (and a pixel
// more) is matched over the whole picture (the near frame at q against the far one
// at q + v, over the places both show), and the few best of those that match
// better than all their neighbours among the vectors, and far better than
// most vectors, are tried by every pixel of every level searched.  A motion
// larger than the coarsest level's textures can follow is then found
// wherever it holds over enough picture.
constexpr long kGlobalPixels = 1L << 15;
constexpr int kGlobalDepth = 2;
constexpr int kDominant = 3;
// A dominant motion explains most of the change over the picture: its
// match is at most this share of a typical vector's (the median over all
// vectors tried); a motion that matches hardly better than any vector is
// the picture's resemblance to itself somewhere else.
constexpr double kDominantShare = 1.0 / 3.0;
// The share of the picture a vector must leave both frames showing for its
// match to count.
constexpr double kGlobalOverlap = 0.25;

// The mean luma difference of A at q and B at q + (vx, vy) (whole pixels)
// over the places inside both planes; infinity where they share too few.
double whole_match(const Plane& A, const Plane& B, int vx, int vy) {
    const int w = A.width, h = A.height;
    const int x0 = std::max(0, -vx), x1 = std::min(w, w - vx), y0 = std::max(0, -vy), y1 = std::min(h, h - vy);
    if (x1 <= x0 || y1 <= y0 || double(x1 - x0) * double(y1 - y0) < kGlobalOverlap * double(w) * double(h))
        return INFINITY;
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        const float* a = &A.v[size_t(y) * size_t(w)];
        const float* b = &B.v[size_t(y + vy) * size_t(w)];
        float row = 0;
        for (int x = x0; x < x1; ++x) row += std::fabs(a[x] - b[x + vx]);
        sum += row;
    }
    return sum / (double(x1 - x0) * double(y1 - y0));
}

// The dominant motions of two planes among the vectors within reach, best
// first.
Motions dominant_motions(const Plane& A, const Plane& B, int reach_x, int reach_y) {
    const int nx = 2 * reach_x + 1, ny = 2 * reach_y + 1;
    const std::vector<double> match = shift_matches(A, B, reach_x, reach_y);
    // Vectors that match better than their neighbours (ties go to the one
    // first in the grid).
    std::vector<std::pair<double, int>> minima;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const size_t k = size_t(j) * size_t(nx) + size_t(i);
            if (!std::isfinite(match[k])) continue;
            bool least = true;
            for (int oj = -1; oj <= 1 && least; ++oj)
                for (int oi = -1; oi <= 1 && least; ++oi) {
                    const int ni = i + oi, nj = j + oj;
                    if ((oi == 0 && oj == 0) || ni < 0 || nj < 0 || ni >= nx || nj >= ny) continue;
                    const double other = match[size_t(nj) * size_t(nx) + size_t(ni)];
                    least = nj * nx + ni < j * nx + i ? match[k] < other : match[k] <= other;
                }
            if (least) minima.emplace_back(match[k], int(k));
        }
    std::sort(minima.begin(), minima.end());
    // A typical vector's match: the median.
    std::vector<double> finite;
    for (double m : match)
        if (std::isfinite(m)) finite.push_back(m);
    if (finite.empty()) return {};
    std::nth_element(finite.begin(), finite.begin() + ptrdiff_t(finite.size() / 2), finite.end());
    const double typical = finite[finite.size() / 2];
    Motions out;
    for (size_t m = 0; m < minima.size() && m < size_t(kDominant) && minima[m].first <= kDominantShare * typical; ++m)
        out.emplace_back(float(minima[m].second % nx - reach_x), float(minima[m].second / nx - reach_y));
    // The repeats of a periodic picture all match far better than most
    // vectors, and those that match best are only the ones whose places
    // fall nearest whole pixels of this level; the shortest of them is the
    // motion, so it is tried too.
    int shortest = -1;
    float shortest_length = INFINITY;
    for (const auto& [match_value, k] : minima) {
        if (match_value > kDominantShare * typical) break;
        const float length = std::hypot(float(k % nx - reach_x), float(k / nx - reach_y));
        if (length < shortest_length) shortest_length = length, shortest = k;
    }
    if (shortest >= 0) {
        const std::pair<float, float> motion{float(shortest % nx - reach_x), float(shortest / nx - reach_y)};
        if (std::find(out.begin(), out.end(), motion) == out.end()) out.push_back(motion);
    }
    return out;
}

// The dominant motions of a coarser level carried to this one: each the
// best whole-pixel vector within a pixel of twice the coarser one.
Motions finer_motions(const Plane& A, const Plane& B, const Motions& coarser) {
    Motions out;
    for (const auto& [cx, cy] : coarser) {
        double best = INFINITY;
        float bx = 2 * cx, by = 2 * cy;
        for (int oy = -1; oy <= 1; ++oy)
            for (int ox = -1; ox <= 1; ++ox) {
                const int vx = int(2 * cx) + ox, vy = int(2 * cy) + oy;
                const double m = whole_match(A, B, vx, vy);
                if (m < best) best = m, bx = float(vx), by = float(vy);
            }
        out.emplace_back(bx, by);
    }
    return out;
}

// Each pixel tries the dominant motions too, scored as the whole-pixel
// search scores its vectors (against the inherited vector iu, iv).
void try_motions(const Plane& A, const Plane& B, float d, float smoothness, const Motions& motions, const Plane& iu,
                 const Plane& iv, Plane& u, Plane& v) {
    if (motions.empty()) return;
    constexpr int kBlock = 2;  // 5x5 samples
    const int w = A.width, h = A.height;
    rows(w, h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const float in_x = iu(x, y), in_y = iv(x, y);
            auto penalty = [&](float vx, float vy) {
                return kPenaltyScale * smoothness * (std::fabs(vx - in_x) + std::fabs(vy - in_y)) +
                       kMotionPrior * (std::fabs(vx) + std::fabs(vy));
            };
            float best_x = u(x, y), best_y = v(x, y);
            float best_cost =
                match_cost(A, B, float(x), float(y), best_x, best_y, d, kBlock, penalty(best_x, best_y), INFINITY);
            for (const auto& [vx, vy] : motions) {
                const float cost = match_cost(A, B, float(x), float(y), vx, vy, d, kBlock, penalty(vx, vy), best_cost);
                if (cost < best_cost) best_cost = cost, best_x = vx, best_y = vy;
            }
            u(x, y) = best_x;
            v(x, y) = best_y;
        }
    }, true);
}

// Where two motions meet, picture is covered or uncovered: only one frame
// shows it, so no vector matches both frames there, and the two frames
// disagree along the vectors about as much as in place.  For a small object
// moving fast over a still ground these strips hold much of all the change
// between the frames, and the whole-frame test would take the object's
// motion for a dissolve.  So that test may judge the change away from them:
// a pixel is near a meeting of motions when the vectors within the longest
// vector's reach of it (at most kBoundaryReach pixels) spread over more than
// kOneMotion pixels (each component's range, summed).  The pixels away from
// them must be most of the frame (kCoherentShare): the vectors of a cut or
// a dissolve scatter, and then there is no motion to leave strips out of.
constexpr int kBoundaryReach = 16;
constexpr float kOneMotion = 1.0f;
constexpr double kCoherentShare = 0.5;

// The share of the in-place disagreement that the vectors leave over the
// pixels away from meetings of motions, each beyond the frames' own noise:
// the estimate's (motion_error) or those the frame is made along
// (made_error), whichever leave less; false where those pixels are too few
// to judge by.
bool share_away_from_boundaries(const Plane& u, const Plane& v, const Plane& motion_error, const Plane& made_error,
                                const Plane& mix_error, float noise, double& share) {
    const int w = u.width, h = u.height;
    const float longest = longest_component(u, v);
    const int reach = std::clamp(int(std::ceil(longest)), 1, kBoundaryReach);
    // The spread of the vectors over the square of `reach` around each pixel,
    // by separable running ranges.
    Plane spread(w, h, 0.0f), hi(w, h), lo(w, h);
    for (const Plane* c : {&u, &v}) {
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                float a = INFINITY, b = -INFINITY;
                for (int k = std::max(0, x - reach); k <= std::min(w - 1, x + reach); ++k)
                    a = std::min(a, (*c)(k, y)), b = std::max(b, (*c)(k, y));
                lo(x, y) = a, hi(x, y) = b;
            }
        });
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                float a = INFINITY, b = -INFINITY;
                for (int k = std::max(0, y - reach); k <= std::min(h - 1, y + reach); ++k)
                    a = std::min(a, lo(x, k)), b = std::max(b, hi(x, k));
                spread(x, y) += b - a;
            }
        });
    }
    const std::array<double, 4> t = sum_rows<4>(w, h, [&](int y, double* r) {
        for (int x = 0; x < w; ++x) {
            if (spread(x, y) > kOneMotion) continue;
            r[0] += motion_error(x, y), r[1] += made_error(x, y), r[2] += mix_error(x, y), r[3] += 1;
        }
    });
    if (t[3] < kCoherentShare * double(w) * double(h)) return false;
    share = std::min(motion_share(t[0], t[2], double(noise) * t[3]), motion_share(t[1], t[2], double(noise) * t[3]));
    return true;
}

// Each colour channel's change of brightness between the frames, from the
// pairs of places the vectors join (every fourth pixel each way, both
// places inside the frames): the far value times far_c[c][0] plus
// far_c[c][1] has the near frame's mean and spread.  A channel flat in
// either frame, or whose spread changes beyond what a change of light
// does, keeps its gain of one and matches the mean alone.
void channel_brightness(const Floats& near_rgba, const Floats& far_rgba, int w, int h, float d, const Plane& u,
                        const Plane& v, float far_c[3][2]) {
    constexpr int kStep = 4;
    const int rows_sampled = (h + kStep - 1) / kStep;
    auto nearest = [&](const Floats& rgba, float x, float y, int c) {
        const int ix = std::clamp(int(std::lround(x)), 0, w - 1), iy = std::clamp(int(std::lround(y)), 0, h - 1);
        return double(rgba[(size_t(iy) * size_t(w) + size_t(ix)) * 4 + size_t(c)]);
    };
    const std::array<double, 13> t = sum_rows<13>(w, rows_sampled, [&](int r, double* part) {
        const int y = r * kStep;
        for (int x = 0; x < w; x += kStep) {
            const float ax = float(x) - d * u(x, y), ay = float(y) - d * v(x, y);
            const float bx = float(x) + (1 - d) * u(x, y), by = float(y) + (1 - d) * v(x, y);
            if (!both_inside(w, h, ax, ay, bx, by)) continue;
            part[12] += 1;
            for (int c = 0; c < 3; ++c) {
                const double a = nearest(near_rgba, ax, ay, c), b = nearest(far_rgba, bx, by, c);
                part[c * 4] += a, part[c * 4 + 1] += a * a, part[c * 4 + 2] += b, part[c * 4 + 3] += b * b;
            }
        }
    });
    if (t[12] < 16) return;
    for (int c = 0; c < 3; ++c) {
        double g = 1.0, o = 0.0;
        spread_match(t[12], t[c * 4], t[c * 4 + 1], t[c * 4 + 2], t[c * 4 + 3], g, o);
        far_c[c][0] = float(g);
        far_c[c][1] = float(o);
    }
}

// The radius of the box over which each pixel's local mean and spread are
// measured for the local normalisation below, and the share of the level's
// typical spread under which a spread counts as that share (flat picture
// is not raised to full contrast).
constexpr int kLocalRadius = 8;
constexpr float kLocalFloor = 0.25f;

// Light that changes over part of the picture (a patch brightening, a band
// of light sweeping over it) changes the lumas there by a local gain and
// offset, which one figure for the whole frame cannot take out, and which
// a difference of lumas reads as motion.  So vectors may also be found on
// levels of each frame normalised on its own: each pixel's luma less the
// mean of the box around it, scaled by the level's typical spread over the
// box's own (held at least kLocalFloor of the typical one).  A gain and offset
// that change slowly over the picture, ramps of light included, then leave
// the matched values as they were.  The typical spread is the near frame's
// mean for both frames, so values keep the scale of the lumas they come
// from and the matching costs keep their meaning.
void normalise_locally(std::vector<Plane>& near_levels, std::vector<Plane>& far_levels) {
    for (size_t k = 0; k < near_levels.size(); ++k) {
        Plane* planes[2] = {&near_levels[k], &far_levels[k]};
        const int w = planes[0]->width, h = planes[0]->height;
        if (long(w) * long(h) > kRefineMaxPixels) continue;  // a level never matched on
        const float n = float((2 * kLocalRadius + 1) * (2 * kLocalRadius + 1));
        Plane mean[2], spread[2];
        for (int f = 0; f < 2; ++f) {
            const Plane& p = *planes[f];
            Plane squares(w, h), tmp(w, h);
            rows(w, h, [&](int y) {
                for (int x = 0; x < w; ++x) squares(x, y) = p(x, y) * p(x, y);
            });
            mean[f] = Plane(w, h);
            spread[f] = Plane(w, h);
            box_sum(p, kLocalRadius, tmp, mean[f]);
            box_sum(squares, kLocalRadius, tmp, spread[f]);
            rows(w, h, [&](int y) {
                for (int x = 0; x < w; ++x) {
                    const float m = mean[f](x, y) / n;
                    mean[f](x, y) = m;
                    spread[f](x, y) = std::sqrt(std::max(spread[f](x, y) / n - m * m, 0.0f));
                }
            });
        }
        const std::array<double, 1> total = sum_rows<1>(w, h, [&](int y, double* r) {
            for (int x = 0; x < w; ++x) r[0] += spread[0](x, y);
        });
        const float typical = float(total[0] / (double(w) * double(h)));
        if (!(typical > float(kFlatSpread))) continue;
        const float floor = kLocalFloor * typical;
        for (int f = 0; f < 2; ++f)
            rows(w, h, [&](int y) {
                for (int x = 0; x < w; ++x)
                    (*planes[f])(x, y) =
                        ((*planes[f])(x, y) - mean[f](x, y)) * typical / std::max(spread[f](x, y), floor);
            });
    }
}

}  // namespace

struct OpticalFlowMotionGenerator::State {
    int width = 0, height = 0;
    Floats near_rgba, far_rgba;
    // The frames' lumas, unblurred.
    Plane near_luma, far_luma;
    std::vector<Plane> near_levels, far_levels;  // finest first
    // The levels locally normalised (normalise_locally), made when first
    // needed.
    std::vector<Plane> near_local, far_local;
    bool computed = false;
    float smoothness = 0.25f;
    int warpers = 3;
    int solvers = 128;
    // The far frame's luma times far_gain plus far_offset has the near
    // frame's brightness.
    float far_gain = 1.0f, far_offset = 0.0f;
    // The mean absolute luma difference that the frames' own noise alone
    // leaves between them (zero for clean frames).
    float noise_difference = 0.0f;
    // Vectors of the last interpolation (finest level).
    Plane flow_u, flow_v;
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
    s->near_luma = luma(s->near_rgba, w, h);
    s->far_luma = luma(s->far_rgba, w, h);
    s->near_levels.push_back(smooth(s->near_luma));
    s->far_levels.push_back(smooth(s->far_luma));
    while (int(s->near_levels.size()) < levels && s->near_levels.back().width / 2 >= 8 &&
           s->near_levels.back().height / 2 >= 8) {
        Plane n = smooth(downsample(s->near_levels.back()));
        Plane f = smooth(downsample(s->far_levels.back()));
        s->near_levels.push_back(std::move(n));
        s->far_levels.push_back(std::move(f));
    }
    match_brightness(s->near_levels, s->far_levels, s->far_gain, s->far_offset);
    {
        // Independent noise of deviations a and b differs by a deviation of
        // sqrt(a^2 + b^2), whose mean absolute value is sqrt(2/pi) of it.
        const double a = noise_level(s->near_luma);
        const double b = s->far_gain * noise_level(s->far_luma);
        s->noise_difference = float(std::sqrt(a * a + b * b) * 0.7978845608);
    }
    state_ = s;
    return true;
}

bool OpticalFlowMotionGenerator::Compute(float smoothness, int warpers, int solvers, bool, bool) {
    if (!state_) return false;
    state_->smoothness = std::isfinite(smoothness) ? std::clamp(smoothness, 0.0f, 1.0f) : 0.25f;
    state_->warpers = std::clamp(warpers, 1, 100);
    state_->solvers = std::clamp(solvers, 1, 200);
    state_->computed = true;
    return true;
}

bool OpticalFlowMotionGenerator::InterpolateGPU(double d_in, RBTextureRef* target) {
    if (!state_ || !state_->computed || !target || !std::isfinite(d_in)) return false;
    State& s = *state_;
    const float d = static_cast<float>(std::clamp(d_in, 0.0, 1.0));

    // A frame made along a set of vectors, and the whole frame's judgement
    // of them: the share of the change they leave unexplained, how much of
    // the frame is to be motion, and whether the frames are unrelated in
    // place (a cut).
    struct Attempt {
        Floats out;
        Plane u, v;
        double share;
        float motion;
        bool unrelated;
    };
    // The vectors estimated on the given levels: the estimate's (u, v), and
    // those the frame is made along (ru, rv), landed on whole pixels along
    // one-way detail, with each pixel's share of its disagreement that
    // tells of the frame made (shrink).
    struct Vectors {
        Plane u, v, ru, rv, shrink;
    };
    auto estimate = [&](const std::vector<Plane>& near_levels, const std::vector<Plane>& far_levels) {
        const int top = int(near_levels.size()) - 1;
        // The level of the whole picture's motions (none when it is the
        // coarsest: no finer level is small enough, and the coarsest level's
        // own search reaches as far).
        int global = top;
        while (global > 0 && global > top - kGlobalDepth &&
               long(near_levels[size_t(global - 1)].width) * long(near_levels[size_t(global - 1)].height) <=
                   kGlobalPixels)
            --global;
        Motions motions;
        if (global < top) {
            const Plane& A = near_levels[size_t(global)];
            const int reach = 3 * (1 << (top - global)) + 1;
            motions = dominant_motions(A, far_levels[size_t(global)], std::min(reach, A.width / 3),
                                       std::min(reach, A.height / 3));
        }
        Plane u, v;  // vectors of the current level
        for (int level = top; level >= 0; --level) {
            const Plane& A = near_levels[size_t(level)];
            const Plane& B = far_levels[size_t(level)];
            const int w = A.width, h = A.height;
            const bool coarsest = u.v.empty();
            Plane iu(w, h, 0.0f), iv(w, h, 0.0f);
            if (!coarsest) {
                // Twice the coarser vectors, bilinearly enlarged.
                const Plane& cu = u;
                const Plane& cv = v;
                rows(w, h, [&](int y) {
                    for (int x = 0; x < w; ++x) {
                        const float cx = (float(x) - 0.5f) * 0.5f, cy = (float(y) - 0.5f) * 0.5f;
                        iu(x, y) = 2 * cu.sample(cx, cy);
                        iv(x, y) = 2 * cv.sample(cx, cy);
                    }
                });
            }
            if (!coarsest && long(w) * long(h) > kRefineMaxPixels) {
                // A frame this large takes the vectors of the level below, enlarged:
                // they are as good to well under a pixel, at a quarter of the work.
                u = std::move(iu);
                v = std::move(iv);
                continue;
            }
            const bool search = coarsest || long(w) * long(h) <= kSearchMaxPixels;
            Plane cu = iu, cv = iv;
            if (search) whole_pixel_search(A, B, d, s.smoothness, s.warpers, coarsest ? 3 : 1, !coarsest, iu, iv, cu, cv);
            Motions here;
            if (search && !motions.empty()) {
                // The whole picture's motions on this level: scaled down on the
                // levels above theirs, followed to each finer one.
                here = motions;
                if (level > global)
                    for (auto& [mx, my] : here) mx /= float(1 << (level - global)), my /= float(1 << (level - global));
                if (level < global) here = motions = finer_motions(A, B, motions);
                try_motions(A, B, d, s.smoothness, here, iu, iv, cu, cv);
            }
            Plane Ax, Ay, Bx, By;
            gradients(A, Ax, Ay);
            gradients(B, Bx, By);
            const Level L{A, B, Ax, Ay, Bx, By};
            refine(L, d, s.smoothness, s.solvers, iu, iv, cu, cv);
            if (coarsest || !search) {
                u = std::move(cu);
                v = std::move(cv);
                extend_into_strips(A, B, d, u, v);
                continue;
            }
            // A periodic texture near a coarser level's resolution is averaged
            // away or aliased there, and that level hands down one of its
            // repeats.  So on every level searched, an estimate started afresh
            // from no motion (seeing up to kFreshRadius pixels of this level)
            // competes with the inherited one; the repeats match alike and the
            // shortest motion wins.  The fresh estimate is refined with fewer
            // steps: it only has to come near enough to be compared.
            Plane zero(w, h, 0.0f), zu, zv;
            fresh_search(A, B, d, s.smoothness, kFreshRadius, zu, zv);
            refine(L, d, s.smoothness, std::min(s.solvers, kFreshSteps), zero, zero, zu, zv);
            std::vector<std::pair<Plane, Plane>> fields;
            fields.emplace_back(std::move(cu), std::move(cv));
            fields.emplace_back(std::move(zu), std::move(zv));
            compete(L, d, fields, here, u, v);
            extend_into_strips(A, B, d, u, v);
        }
        // Unblurred, so that an exact match holds up to the frame's edges.
        const Plane& near_luma = s.near_luma;
        const Plane& far_luma = s.far_luma;
        prefer_whole_pixels(near_luma, far_luma, d, u, v);
        // The vectors the frame is made along: the estimate's, landed on whole
        // pixels along one-way detail.  VectorAt reports the estimate itself
        // (the motion), and the tests of how the vectors hold together judge it.
        Plane ru = u, rv = v, shrink;
        land_on_whole_pixels(near_luma, s.near_levels[0], far_luma, s.far_gain, s.far_offset, d, ru, rv, shrink);
        return Vectors{std::move(u), std::move(v), std::move(ru), std::move(rv), std::move(shrink)};
    };
    // The frame made along the vectors, and the whole frame's judgement of
    // them; `relight` matches the light around each pixel before the
    // frames' disagreements are measured.
    auto judge = [&](const Vectors& vectors, bool relight) {
        Plane u = vectors.u, v = vectors.v;
        const Plane& ru = vectors.ru;
        const Plane& rv = vectors.rv;
        const Plane& shrink = vectors.shrink;
        const Plane& near_luma = s.near_luma;
        const Plane& far_luma = s.far_luma;
        // The frame at d, from both frames along each pixel's vector.
        const int w = s.width, h = s.height;
        Floats out(size_t(w) * size_t(h) * 4);
        const float max_x = float(w - 1), max_y = float(h - 1);
        // Samples between pixels are windowed sinc (Lanczos, 6x6 taps), which
        // keeps a texture's fine detail that a bilinear blend at half a pixel
        // would halve, and the profile of a soft edge that a cubic bends; a
        // whole-pixel place takes its pixel exactly (along an axis too: the
        // kernel is one at zero and zero at the other whole pixels).  The
        // result stays within the four nearest pixels, so a hard edge does not
        // ring.
        constexpr int kTaps = 6, kLobes = kTaps / 2;
        auto fetch = [&](const Floats& rgba, float x, float y, float* px) {
            x = std::clamp(x, 0.0f, max_x);
            y = std::clamp(y, 0.0f, max_y);
            const int ix = int(x), iy = int(y);
            const float ax = x - float(ix), ay = y - float(iy);
            if (ax == 0.0f && ay == 0.0f) {
                std::memcpy(px, &rgba[(size_t(iy) * size_t(w) + size_t(ix)) * 4], 4 * sizeof(float));
                return;
            }
            // The weights of the pixels at offsets 1 - kLobes .. kLobes from the
            // whole-pixel place, for the fraction t past it, summing to one.
            auto weights = [](float t, float* k) {
                if (t == 0.0f) {
                    for (int i = 0; i < kTaps; ++i) k[i] = i == kLobes - 1 ? 1.0f : 0.0f;
                    return;
                }
                float sum = 0;
                for (int i = 0; i < kTaps; ++i) {
                    const float p = 3.14159265f * (float(i - kLobes + 1) - t);
                    k[i] = float(kLobes) * std::sin(p) * std::sin(p / float(kLobes)) / (p * p);
                    sum += k[i];
                }
                for (int i = 0; i < kTaps; ++i) k[i] /= sum;
            };
            float wx[kTaps], wy[kTaps];
            weights(ax, wx);
            weights(ay, wy);
            int xs[kTaps], ys[kTaps];
            for (int k = 0; k < kTaps; ++k) {
                xs[k] = std::clamp(ix - kLobes + 1 + k, 0, w - 1);
                ys[k] = std::clamp(iy - kLobes + 1 + k, 0, h - 1);
            }
            float lo[4], hi[4];
            for (int c = 0; c < 4; ++c) px[c] = 0, lo[c] = 1e30f, hi[c] = -1e30f;
            for (int j = 0; j < kTaps; ++j) {
                if (wy[j] == 0.0f) continue;
                const float* row = &rgba[size_t(ys[j]) * size_t(w) * 4];
                const bool near_row = j == kLobes - 1 || j == kLobes;
                for (int i = 0; i < kTaps; ++i) {
                    const float* p = &row[size_t(xs[i]) * 4];
                    const float k = wx[i] * wy[j];
                    for (int c = 0; c < 4; ++c) px[c] += k * p[c];
                    if (near_row && (i == kLobes - 1 || i == kLobes))
                        for (int c = 0; c < 4; ++c) lo[c] = std::min(lo[c], p[c]), hi[c] = std::max(hi[c], p[c]);
                }
            }
            // Rows of zero weight (at a whole-pixel place down the frame) are
            // left out of the bounds too: the sample lies between the two
            // nearest pixels of its own row.
            for (int c = 0; c < 4; ++c) px[c] = std::clamp(px[c], lo[c], hi[c]);
        };
        auto inside = [&](float x, float y) { return x >= 0 && x <= max_x && y >= 0 && y <= max_y; };
        const float gain = s.far_gain, offset = s.far_offset;
        // Where the frames differ in brightness, a pixel that only one frame
        // shows (picture entering at an edge) is brought to the brightness the
        // frame at d has: each channel's far value times far_c[0] plus
        // far_c[1] gives the near frame's brightness (each channel its own:
        // a colour channel may fall as the luma rises).
        float far_c[3][2] = {{1, 0}, {1, 0}, {1, 0}};
        const bool relit = gain != 1.0f || offset != 0.0f;
        if (relit) channel_brightness(s.near_rgba, s.far_rgba, w, h, d, u, v, far_c);
        auto in_between = [&](float* p, bool from_near) {
            for (int c = 0; c < 3; ++c) {
                const float g = far_c[c][0], o = far_c[c][1];
                p[c] = from_near ? (1 - d) * p[c] + d * (p[c] - o) / g : (1 - d) * (g * p[c] + o) + d * p[c];
            }
        };
        // The lumas paired along the vectors the frame is made along (made_*),
        // along the estimate's own where it differs (motion_*) and in place
        // (mix_*): the near one, the far one brought to the near one's
        // brightness, and whether both places lie inside the frames (none of
        // a pair outside counts); when the light is not to be matched, only
        // their disagreement (in *_a).
        const bool landed = ru.v != u.v || rv.v != v.v;
        Plane made_a(w, h), mix_a(w, h), made_b, made_in, mix_b, all_in, motion_a, motion_b, motion_in;
        if (relight) made_b = Plane(w, h), made_in = Plane(w, h), mix_b = Plane(w, h), all_in = Plane(w, h, 1.0f);
        if (landed) motion_a = Plane(w, h);
        if (landed && relight) motion_b = Plane(w, h), motion_in = Plane(w, h);
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                const float vx = ru(x, y), vy = rv(x, y);
                const float ax = float(x) - d * vx, ay = float(y) - d * vy;
                const float bx = float(x) + (1 - d) * vx, by = float(y) + (1 - d) * vy;
                float wa = 1 - d, wb = d;
                const bool in_a = inside(ax, ay), in_b = inside(bx, by);
                if (in_a && !in_b) {
                    wa = 1;
                    wb = 0;
                } else if (in_b && !in_a) {
                    wa = 0;
                    wb = 1;
                }
                float pa[4] = {0, 0, 0, 0}, pb[4] = {0, 0, 0, 0};
                if (wa > 0) fetch(s.near_rgba, ax, ay, pa);
                if (wb > 0) fetch(s.far_rgba, bx, by, pb);
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                float* o = &out[i * 4];
                for (int c = 0; c < 4; ++c) o[c] = wa * pa[c] + wb * pb[c];
                if (relit && (wa == 0 || wb == 0)) in_between(o, wa > 0);
                // A pair kept (to be relit) or its disagreement.
                auto pair = [&](Plane& a, Plane& b, Plane& in, bool inner, float va, float vb) {
                    if (!relight) {
                        a.v[i] = inner ? std::fabs(va - vb) : 0.0f;
                        return;
                    }
                    in.v[i] = inner ? 1.0f : 0.0f;
                    a.v[i] = inner ? va : 0.0f;
                    b.v[i] = inner ? vb : 0.0f;
                };
                const bool both = wa > 0 && wb > 0;
                pair(made_a, made_b, made_in, both, near_luma.sample(ax, ay), gain * far_luma.sample(bx, by) + offset);
                if (landed) {
                    const float ex = float(x) - d * u(x, y), ey = float(y) - d * v(x, y);
                    const float fx = float(x) + (1 - d) * u(x, y), fy = float(y) + (1 - d) * v(x, y);
                    pair(motion_a, motion_b, motion_in, both_inside(w, h, ex, ey, fx, fy), near_luma.sample(ex, ey),
                         gain * far_luma.sample(fx, fy) + offset);
                }
                pair(mix_a, mix_b, all_in, true, near_luma.v[i], gain * far_luma.v[i] + offset);
            }
        });
        // The lumas' disagreement along the vectors (none where one place is
        // outside a frame) and in place, when asked once the light has been
        // matched around each pixel (light that changes over part of the
        // picture is no sign of a wrong vector).  A vector landed on whole
        // pixels counts only the share of its disagreement that tells of the
        // frame made; the estimate's own is kept for the whole frame's test
        // below.
        Plane made_error = relight ? relit_disagreement(made_a, made_b, made_in) : std::move(made_a);
        Plane motion_error = !landed ? made_error
                             : relight ? relit_disagreement(motion_a, motion_b, motion_in)
                                       : std::move(motion_a);
        Plane mix_error = relight ? relit_disagreement(mix_a, mix_b, all_in) : std::move(mix_a);
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) made_error(x, y) *= shrink(x, y);
        });
        // Where the frames disagree along the vectors (an occlusion, a vector
        // gone wrong, a dissolve) about as much as they do in place, the
        // cross-fade is the safer picture: the pixel turns to it, fully once
        // the motion's disagreement over its 3x3 neighbourhood reaches the
        // cross-fade's, not at all while it stays under kTrustShare of it.  An
        // exact match (no disagreement) is never touched.
        // The same pass gathers the whole frame's figures for the test below.
        const float noise = s.noise_difference;
        const std::array<double, 8> t = sum_rows<8>(w, h, [&](int y, double* r) {
            const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, h - 1);
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                const double a = near_luma.v[i], b = far_luma.v[i];
                r[0] += motion_error.v[i], r[1] += mix_error.v[i], r[7] += made_error.v[i];
                r[2] += a, r[3] += b, r[4] += a * a, r[5] += b * b, r[6] += a * b;
                // The 3x3 neighbourhood's sums, the edges repeated.
                const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, w - 1);
                float me = 0, ce = 0;
                for (int yy = y - 1; yy <= y + 1; ++yy) {
                    const size_t row = size_t(std::clamp(yy, y0, y1)) * size_t(w);
                    for (int xx = x - 1; xx <= x + 1; ++xx) {
                        const size_t k = row + size_t(std::clamp(xx, x0, x1));
                        me += made_error.v[k];
                        ce += mix_error.v[k];
                    }
                }
                // The part of the disagreements the frames' own noise makes is
                // no sign of a wrong vector.
                me = std::max(me - 9 * noise, 0.0f);
                ce = std::max(ce - 9 * noise, 0.0f);
                if (me <= kTrustShare * ce) continue;
                const float keep = ce > 0 ? std::clamp((ce - me) / ((1 - kTrustShare) * ce), 0.0f, 1.0f) : 0.0f;
                const float* ca = &s.near_rgba[i * 4];
                const float* cb = &s.far_rgba[i * 4];
                float* o = &out[i * 4];
                for (int c = 0; c < 4; ++c) o[c] = keep * o[c] + (1 - keep) * ((1 - d) * ca[c] + d * cb[c]);
            }
        });
        // The whole frame: when the vectors explain little of the change
        // between the frames (their disagreement is more than kMotionShare of
        // the cross-fade's), the change is not motion but a dissolve or a cut,
        // and the frame turns to the cross-fade, or for a cut (frames unrelated
        // in place as well) to the frame nearer in time.
        const double n = double(w) * double(h);
        // The frames' own noise adds to both disagreements alike; what
        // is left of them once it is taken out tells motion from a dissolve
        // or a cut.  The change is motion where either the estimate's
        // vectors or those the frame is made along explain it.
        const double noise_sum = double(noise) * n;
        double share = std::min(motion_share(t[0], t[1], noise_sum), motion_share(t[7], t[1], noise_sum));
        // Before giving up any of the motion, the change away from where
        // motions meet (covered and uncovered picture) is judged alone.
        double inner = 0;
        if (share > kMotionShare &&
            share_away_from_boundaries(u, v, motion_error, made_error, mix_error, noise, inner))
            share = inner;
        const double ma = t[2] / n, mb = t[3] / n;
        const double va = t[4] / n - ma * ma, vb = t[5] / n - mb * mb, cov = t[6] / n - ma * mb;
        const double related = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 1.0;
        float motion = float(std::clamp((kNoMotionShare - share) / (kNoMotionShare - kMotionShare), 0.0, 1.0));
        const bool unrelated = related < kCutCorrelation;
        if (motion > 0.0f && unrelated && share > kCutShare && roughness(u, v) > kCutRoughness) motion = 0.0f;
        return Attempt{std::move(out), std::move(u), std::move(v), share, motion, unrelated};
    };
    const Vectors found = estimate(s.near_levels, s.far_levels);
    Attempt made = judge(found, false);
    // Light that changes over part of the picture leaves the frames
    // disagreeing along the right vectors, and the vectors found on the
    // lumas wrong there: they leave part of the change unexplained, or the
    // whole frame passes for a dissolve or a cut.  So before giving up any
    // of the motion, or where the vectors leave more than kRelightShare of
    // the change, the disagreements are measured with the light matched
    // around each pixel; if they then leave more than kLocalShare (or the
    // frame is still no motion), vectors found on the locally normalised
    // lumas are tried too, and the frame is made along whichever explain
    // more.
    auto clean = [](const Attempt& a, double most) { return a.motion >= 1.0f && a.share <= most; };
    if (!clean(made, kRelightShare)) {
        made = judge(found, true);
        if (!clean(made, kLocalShare)) {
            if (s.near_local.empty()) {
                s.near_local = s.near_levels;
                s.far_local = s.far_levels;
                normalise_locally(s.near_local, s.far_local);
            }
            Attempt local = judge(estimate(s.near_local, s.far_local), true);
            if (local.share < made.share) made = std::move(local);
        }
    }
    const int w = s.width, h = s.height;
    Floats& out = made.out;
    Plane& u = made.u;
    Plane& v = made.v;
    const float motion = made.motion;
    const bool unrelated = made.unrelated;
    if (motion > 0.0f) {
        // Vectors that read as a repeat of a motion the frames show in place.
        const Plane repeat = repeats_in_place(s.near_luma, s.far_luma, u, v);
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                if (repeat(x, y) == 0.0f) continue;
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                const float* ca = &s.near_rgba[i * 4];
                const float* cb = &s.far_rgba[i * 4];
                float* o = &out[i * 4];
                for (int c = 0; c < 4; ++c) o[c] = (1 - d) * ca[c] + d * cb[c];
            }
        });
    }
    if (motion < 1.0f) {
        // After a cut (frames unrelated in place) the nearer frame.
        const float wa = unrelated ? (d <= 0.5f ? 1.0f : 0.0f) : 1 - d, wb = 1 - wa;
        rows(w, h, [&](int y) {
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                const float* ca = &s.near_rgba[i * 4];
                const float* cb = &s.far_rgba[i * 4];
                float* o = &out[i * 4];
                for (int c = 0; c < 4; ++c) o[c] = motion * o[c] + (1 - motion) * (wa * ca[c] + wb * cb[c]);
            }
        });
    }
    s.flow_u = std::move(u);
    s.flow_v = std::move(v);

    // A target of the frame's size takes the pixels directly (the drawing
    // below would copy them unchanged, at the cost of a texture and a pass).
    const _image_str* target_format = target->Format();
    TextureNode* target_node = target->GetNode();
    if (target_format->width == w && target_format->height == h && target_node && target_node->GlName() &&
        !glIsEnabled(GL_SCISSOR_TEST)) {
        kgfx::clear_errors();
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, target_node->GlName());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, out.data());
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        if (glGetError() == GL_NO_ERROR) return true;
    }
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
    if (!state_ || state_->flow_u.v.empty() || x < 0 || y < 0 || x >= state_->width || y >= state_->height)
        return false;
    if (dx) *dx = state_->flow_u(x, y);
    if (dy) *dy = state_->flow_v(x, y);
    return true;
}
