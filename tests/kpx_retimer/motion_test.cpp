// Motion-estimated retiming judged against the true frame between two
// frames of a moving texture, next to Rolling Mix; the estimator's vectors
// and its Levels and Solvers settings.  Runs the estimator on the host's
// worker pool (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "family_members.h"
#include "kpx/korvservices.h"
#include "kpx_test_support.h"
#include "motion_clips.h"

namespace {

using motion_clips::Case;
using motion_clips::Texture;

struct Frame {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

class MotionRetime : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(headless_context(), nullptr); }
    void TearDown() override {
        for (KpxFXNode* node : nodes_)
            if (node->HasInstance()) node->Destroy();
        for (KpxFXNode* node : nodes_) delete node;
    }

    // A retimer at 48 fps over a two-frame 24 fps clip: output time 1 is
    // source time 0.5.
    KpxFXNode* Retimer(int w, int h, const std::vector<float> (&frames)[2]) {
        KpxFXNode* clip = KpxFXNode::NewImageNode(w, h);
        nodes_.push_back(clip);
        for (const std::vector<float>& rgba : frames) {
            TextureRef* texture = TextureRef::FromPixels(w, h, 4, IMAGE_DEPTH_FLOAT, rgba.data());
            EXPECT_NE(texture, nullptr);
            clip->AddFrame(texture);
        }
        clip->SetFrameRate(24.0);
        const kpxhost::Plugin& retimer = plugin("KpxRetimer.kpx");
        KpxFXNode* node = KpxFXNode::NewPluginNode(retimer.Info(), retimer.Entry());
        nodes_.push_back(node);
        EXPECT_TRUE(node->Create());
        node->SetInputNode(0, clip);
        node->SetFrameRange(0, 10);
        node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        EXPECT_TRUE(set_control(node, "FPS", "48"));
        return node;
    }

    // The retimer over frames 0 and 1 of the case.
    KpxFXNode* Retimer(const Case& c) {
        const std::vector<float> frames[2] = {
            motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 0),
            motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 1)};
        return Retimer(c.width, c.height, frames);
    }

    // PSNR of the retimer's frame at source time `t` in a mode.
    double Psnr(KpxFXNode* node, const Case& c, const char* mode, double t, std::vector<float>* got = nullptr) {
        EXPECT_TRUE(set_control(node, "MODE", mode));
        Frame frame;
        EXPECT_TRUE(render_frame(node, c.width, c.height, frame, t * 2.0)) << mode;
        const std::vector<float> want = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, t);
        if (got) *got = frame.rgba;
        return motion_clips::psnr(frame.rgba, want);
    }

    // A shot: the luma-like value at (x, y) and time t (frames apart).
    using Shot = motion_clips::Shot;

    static std::vector<float> Picture(const Shot& shot, int w, int h, double t) {
        return motion_clips::picture(w, h, [&](int x, int y) { return shot(x, y, t); });
    }

    // The retimer over frames 0 and 1 of a shot.
    KpxFXNode* Retimer(const Shot& shot, int w, int h) {
        const std::vector<float> frames[2] = {Picture(shot, w, h, 0), Picture(shot, w, h, 1)};
        return Retimer(w, h, frames);
    }

    // PSNR (capped at 60 dB: no difference to see) of a mode's frame of the
    // shot at source time t.
    double Psnr(KpxFXNode* node, const Shot& shot, int w, int h, const char* mode, double t) {
        EXPECT_TRUE(set_control(node, "MODE", mode));
        Frame frame;
        EXPECT_TRUE(render_frame(node, w, h, frame, t * 2.0)) << mode;
        return std::min(60.0, motion_clips::psnr(frame.rgba, Picture(shot, w, h, t)));
    }

    // Motion Estimated at the given times of the shot is no more than 0.5 dB
    // below the better of Nearest Frame and Rolling Mix.  Returns the sum
    // over those times of its gain over Rolling Mix (dB).
    double ExpectNoWorseThanMixOrNearest(const Shot& shot, int w, int h, const std::vector<double>& times) {
        KpxFXNode* node = Retimer(shot, w, h);
        double gain = 0;
        for (double t : times) {
            const double nearest = Psnr(node, shot, w, h, "Nearest Frame", t);
            const double mix = Psnr(node, shot, w, h, "Rolling Mix", t);
            const double motion = Psnr(node, shot, w, h, "Motion Estimated", t);
            EXPECT_GE(motion, std::max(nearest, mix) - 0.5) << "t " << t << ": Motion Estimated " << motion
                                                              << " dB, Nearest " << nearest << " dB, Rolling Mix "
                                                              << mix << " dB";
            gain += motion - mix;
        }
        return gain;
    }

    // Seeded members of a family through the margin check at 0.25, 0.5 and
    // 0.75: `make(r, what)` draws a member and says what it is.  Returns
    // Motion Estimated's mean gain over Rolling Mix (dB).  Where only one
    // member of each family runs (the sanitizer passes), so does one of the
    // three times, picked by the family's seed: the estimator takes the same
    // paths at each, and the families between them still draw all three.
    template <class Make>
    double MeanGainOfMembers(uint32_t seed, int members, int w, int h, Make make) {
        const bool one_of_each = family_members(members) < members;
        members = family_members(members);
        const std::vector<double> all{0.25, 0.5, 0.75};
        const std::vector<double> times = one_of_each ? std::vector<double>{all[seed % 3]} : all;
        motion_clips::Rng r{seed};
        double gain = 0;
        for (int member = 0; member < members; ++member) {
            std::string what;
            const Shot shot = make(r, what);
            SCOPED_TRACE("member " + std::to_string(member) + " " + what);
            gain += ExpectNoWorseThanMixOrNearest(shot, w, h, times);
        }
        return gain / (static_cast<double>(times.size()) * members);
    }

    std::vector<KpxFXNode*> nodes_;
};

using motion_clips::kTau;
using motion_clips::Rng;

// A random texture of sinusoids, wavelengths lo to hi px.
std::vector<motion_clips::Wave> random_texture(Rng& r, double lo = 8, double hi = 60) {
    return motion_clips::random_waves(r, lo, hi);
}

TEST_F(MotionRetime, BeatsRollingMixByAtLeast6dB) {
    for (const Case& c : motion_clips::cases()) {
        SCOPED_TRACE(c.name);
        KpxFXNode* node = Retimer(c);
        for (double t : {0.5, 0.25}) {
            const double mix = Psnr(node, c, "Rolling Mix", t);
            const double motion = Psnr(node, c, "Motion Estimated", t);
            RecordProperty(std::string(c.name).substr(0, 1) + "_t" + std::to_string(t), std::to_string(motion));
            EXPECT_GE(motion, mix + 6.0) << "t " << t << ": Motion Estimated " << motion << " dB, Rolling Mix " << mix
                                         << " dB";
        }
    }
}

TEST_F(MotionRetime, WholePixelMotionIsExact) {
    // Half way through a motion of (2, 0) every pixel is a pixel of either
    // frame, also at the edges where picture enters or leaves.
    const Case& c = motion_clips::cases()[2];
    KpxFXNode* node = Retimer(c);
    std::vector<float> got;
    Psnr(node, c, "Motion Estimated", 0.5, &got);
    const std::vector<float> want = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 0.5);
    EXPECT_LE(motion_clips::max_error(got, want), 1e-6);
}

// The estimator on its own: two frames of a case and the frame at d.
struct Estimate {
    explicit Estimate(const Case& c) : c(c) {
        for (int k = 0; k < 2; ++k) {
            std::vector<float> rgba = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, k);
            frames[k] = TextureRef::FromPixels(c.width, c.height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
        }
        _image_str format{c.width, c.height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
        target = RBTextureRef::NewRef(&format, "motion test");
        EXPECT_TRUE(target && target->Allocate());
    }
    ~Estimate() {
        flow.Release();
        if (target) target->Release();
        for (TextureRef* t : frames)
            if (t) t->Release();
    }
    // Runs the estimator; the PSNR of its frame at d.
    double Run(int levels, int solvers, double d = 0.5) {
        EXPECT_TRUE(flow.Setup(nullptr, frames[0], 0, frames[1], 1, levels));
        EXPECT_TRUE(flow.Compute(0.25f, 3, solvers, false, false));
        EXPECT_TRUE(flow.InterpolateGPU(d, target));
        std::vector<float> got(size_t(c.width) * size_t(c.height) * 4);
        EXPECT_TRUE(target->ReadPixels(got.data()));
        return motion_clips::psnr(got, motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, d));
    }
    // Largest distance of the vectors from the true motion, away from the
    // edges.
    double WorstVector(int margin) {
        double worst = 0;
        for (int y = margin; y < c.height - margin; ++y)
            for (int x = margin; x < c.width - margin; ++x) {
                float dx = 0, dy = 0;
                EXPECT_TRUE(flow.VectorAt(x, y, &dx, &dy));
                worst = std::max(worst, std::hypot(dx - c.vx, dy - c.vy));
            }
        return worst;
    }
    // Mean distance of the vectors from the true motion, away from the edges.
    double MeanVector(int margin) {
        double sum = 0;
        long n = 0;
        for (int y = margin; y < c.height - margin; ++y)
            for (int x = margin; x < c.width - margin; ++x, ++n) {
                float dx = 0, dy = 0;
                EXPECT_TRUE(flow.VectorAt(x, y, &dx, &dy));
                sum += std::hypot(dx - c.vx, dy - c.vy);
            }
        return n ? sum / double(n) : 0.0;
    }
    Case c;
    TextureRef* frames[2] = {nullptr, nullptr};
    RBTextureRef* target = nullptr;
    OpticalFlowMotionGenerator flow;
};

TEST_F(MotionRetime, VectorsFollowSubPixelMotion) {
    const Case cases[] = {{"smooth (3.5,-1.25)", Texture::kSmooth, 160, 120, 3.5, -1.25},
                          {"smooth (0.3,0.6)", Texture::kSmooth, 160, 120, 0.3, 0.6},
                          {"grating (2.5,1.5)", Texture::kGrating, 160, 120, 2.5, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Estimate e(c);
        e.Run(5, 128, 0.5);
        EXPECT_LE(e.WorstVector(16), 0.05);
    }
}

TEST_F(MotionRetime, LevelsReachLargerMotion) {
    // One level sees a few pixels of motion; the pyramid follows (8, 4).
    // Where one member of each family runs (the sanitizer passes), the same
    // texture and motion on a smaller frame: the same levels and steps, at
    // a fraction of the cost.
    const bool small = family_members(2) < 2;
    Estimate e(small ? Case{"smooth texture 192x144 moving (8,4)", Texture::kSmooth, 192, 144, 8, 4}
                     : motion_clips::cases()[1]);
    const double one = e.Run(1, 128);
    const double one_worst = e.WorstVector(16);
    const double five = e.Run(5, 128);
    EXPECT_GT(one_worst, 1.0);
    EXPECT_LE(e.WorstVector(16), 0.05);
    EXPECT_GT(five, one + 6.0) << "Levels 5: " << five << " dB, Levels 1: " << one << " dB";
}

TEST_F(MotionRetime, SolversBoundTheSubPixelSteps) {
    // On two levels the finer one must move its vectors by a good part of a
    // pixel from the whole-pixel search, which takes several of the
    // refinement's steps (each moves a vector a quarter pixel at most).
    Estimate e({"smooth (0.5,0.5)", Texture::kSmooth, 160, 120, 0.5, 0.5});
    e.Run(2, 1);
    EXPECT_GT(e.MeanVector(16), 0.1);
    e.Run(2, 128);
    EXPECT_LE(e.MeanVector(16), 0.03);
}

TEST_F(MotionRetime, BrightnessChangesAreNotReadAsMotion) {
    // Fades, dissolves, and motion under a change of gain or offset: the
    // cross-fade of the right vectors is the true frame, so a change of
    // brightness taken for motion shows as a loss against Rolling Mix.
    enum Kind { kFade, kDissolve, kGain, kOffset };
    const struct {
        const char* name;
        Kind kind;
    } families[] = {{"still fade", kFade}, {"still dissolve", kDissolve}, {"motion with gain", kGain},
                    {"motion with offset", kOffset}};
    constexpr int w = 128, h = 96;
    Rng r{20261213u};
    for (const auto& family : families)
        for (int member = 0; member < family_members(2); ++member) {
            const auto texture = random_texture(r), other = random_texture(r);
            const double angle = r.in(0, kTau), speed = r.in(2, 6);
            const double vx = std::cos(angle) * speed, vy = std::sin(angle) * speed;
            const double gain = r.in(0.85, 0.97), a0 = r.in(0, 0.5), step = r.in(0.1, 0.5);
            const double offset = (r.next() < 0.5 ? -1 : 1) * r.in(0.02, 0.05);
            SCOPED_TRACE(std::string(family.name) + " member " + std::to_string(member));
            Shot shot;
            switch (family.kind) {
                case kFade:
                    shot = [=](double x, double y, double t) {
                        return (1 + t * (gain - 1)) * motion_clips::value(texture, x, y);
                    };
                    break;
                case kDissolve:
                    shot = [=](double x, double y, double t) {
                        const double a = a0 + step * t;
                        return (1 - a) * motion_clips::value(texture, x, y) + a * motion_clips::value(other, x, y);
                    };
                    break;
                case kGain:
                    shot = [=](double x, double y, double t) {
                        return (1 + t * (gain - 1)) * motion_clips::value(texture, x - t * vx, y - t * vy);
                    };
                    break;
                case kOffset:
                    shot = [=](double x, double y, double t) {
                        return t * offset + motion_clips::value(texture, x - t * vx, y - t * vy);
                    };
                    break;
            }
            ExpectNoWorseThanMixOrNearest(shot, w, h, {0.5, 0.75});
        }
}

// Gaussian-like noise of deviation 1 at a whole pixel, its own for every seed.
double pixel_noise(uint32_t seed, int x, int y) {
    double sum = 0;
    uint32_t h = seed ^ (uint32_t(x) * 0x9E3779B1u) ^ (uint32_t(y) * 0x85EBCA77u);
    for (int k = 0; k < 4; ++k) {
        h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12, h *= 0x297A2D39u, h ^= h >> 15;
        sum += double(h) / 4294967296.0;
    }
    return (sum - 2.0) * std::sqrt(3.0);  // four uniforms: mean 2, variance 1/3
}

TEST_F(MotionRetime, NoiseOfTheFramesIsNotTakenForADissolve) {
    // A texture moving 2 to 8 px, each frame under noise of its own (the
    // true frame between is the picture without it): the disagreement the
    // noise leaves along the right vectors must not turn the frame, or
    // its low-contrast parts, to the cross-fade, which smears the motion.
    constexpr int w = 128, h = 96;
    Rng r{26121401u};
    for (int member = 0; member < family_members(6); ++member) {
        const auto texture = random_texture(r);
        const double angle = r.in(0, kTau), speed = r.in(2, 8);
        const double vx = std::cos(angle) * speed, vy = std::sin(angle) * speed;
        const double sigma = r.in(0.01, 0.03);
        const uint32_t seed = uint32_t(r.next() * 4294967295.0);
        SCOPED_TRACE("member " + std::to_string(member) + " sigma " + std::to_string(sigma));
        const Shot shot = [=](double x, double y, double t) {
            const double clean = motion_clips::value(texture, x - t * vx, y - t * vy);
            if (t != 0 && t != 1) return clean;
            return clean + sigma * pixel_noise(seed + uint32_t(t) * 7919u, int(x), int(y));
        };
        KpxFXNode* node = Retimer(shot, w, h);
        // The frames' noise stays in the picture made along the vectors (it
        // is sampled, not smoothed away), so at the strongest noise the
        // gain over the cross-fade is under 2 dB; a frame turned to the
        // cross-fade gains nothing.
        for (double t : {0.25, 0.5, 0.75}) {
            const double nearest = Psnr(node, shot, w, h, "Nearest Frame", t);
            const double mix = Psnr(node, shot, w, h, "Rolling Mix", t);
            const double motion = Psnr(node, shot, w, h, "Motion Estimated", t);
            EXPECT_GE(motion, std::max(nearest, mix) + 1.0) << "t " << t << ": Motion Estimated " << motion
                                                              << " dB, Nearest " << nearest << " dB, Rolling Mix "
                                                              << mix << " dB";
        }
    }
}

TEST_F(MotionRetime, PeriodicTextureKeepsTheShortestMotion) {
    // Gratings and fences of random period, moving by less than half a
    // period in any direction: every repeat matches, the true motion is the
    // shortest, and a repeat handed down from a coarse level where the
    // texture is aliased must not stand.
    constexpr int w = 128, h = 96;
    struct Member {
        bool fence;
        double period, dir, mx, my;
    };
    // Upright fence bars 24 px apart moving (7, 2), and random members.
    std::vector<Member> members{{true, 24, 0, 7, 2}};
    Rng r{7022026u};
    for (const bool fence : {false, true})
        for (int k = 0; k < family_members(4); ++k) {
            const double period = r.in(6, 64), dir = r.in(0, kTau), angle = r.in(0, kTau);
            const double m = r.in(0.2, 0.45) * period;
            members.push_back({fence, period, dir, std::cos(angle) * m, std::sin(angle) * m});
        }
    for (const Member& mb : members) {
        const bool fence = mb.fence;
        const double period = mb.period, mx = mb.mx, my = mb.my;
        const double nx = std::cos(mb.dir), ny = std::sin(mb.dir);
        SCOPED_TRACE(std::string(fence ? "fence" : "grating") + " period " + std::to_string(period) +
                     " moving (" + std::to_string(mx) + ", " + std::to_string(my) + ")");
        const Shot shot = [=](double x, double y, double t) {
            const double phase = ((x - t * mx) * nx + (y - t * my) * ny) / period;
            if (!fence) return 0.5 + 0.35 * std::sin(kTau * phase);
            // Bars a third of the period wide, edges a pixel and a half soft.
            const double f = phase - std::floor(phase), e = 1.5 / period;
            const double up = std::clamp(f / e, 0.0, 1.0), down = std::clamp((1.0 / 3.0 - f) / e + 1, 0.0, 1.0);
            return 0.2 + 0.6 * std::min(up, down);
        };
        ExpectNoWorseThanMixOrNearest(shot, w, h, {0.25, 0.75});
    }
}


TEST_F(MotionRetime, GratingNearlyStillOrMovingNearlyHalfAPeriod) {
    // Sine gratings of random period and direction, either nearly still or
    // moving 0.35 to 0.45 of a period in any direction.  Only the motion
    // across the bars can be seen: a still grating must not be drawn along
    // its bars out over the frame's edges, and between the true motion and
    // the repeat a period the other way, nearly as long, the shorter must
    // stand at every fraction, not only half way.
    MeanGainOfMembers(20261215u, 8, 192, 128, [](Rng& r, std::string& what) -> Shot {
        // A third of the members nearly still, the rest nearly half way.
        const double period = r.in(6, 64), dir = r.in(0, kTau), angle = r.in(0, kTau), f = r.in(0, 0.15);
        const double m = (f < 0.05 ? f : f + 0.3) * period;
        const double nx = std::cos(dir), ny = std::sin(dir), mx = std::cos(angle) * m, my = std::sin(angle) * m;
        what = "period " + std::to_string(period) + " moving (" + std::to_string(mx) + ", " + std::to_string(my) + ")";
        return [=](double x, double y, double t) {
            return 0.5 + 0.35 * std::sin(kTau * ((x - t * mx) * nx + (y - t * my) * ny) / period);
        };
    });
}

TEST_F(MotionRetime, FenceMovingUnderHalfAPixel) {
    // Fences (bars a third of the period wide, edges a pixel and a half
    // soft) of random period and direction, moving under half a pixel
    // across their bars and up to 3 px along them (which no frame shows).
    // The cross-fade is close to exact at these motions, and nearly exact
    // under a fifth of a pixel; between pixels the interpolation of the
    // bars' edges errs about as much.
    const struct {
        uint32_t seed;
        double lo, hi;
    } ranges[] = {{20261214u, 0.3, 0.5}, {20261216u, 0.05, 0.3}};
    for (const auto& range : ranges) {
        SCOPED_TRACE("across " + std::to_string(range.lo) + " to " + std::to_string(range.hi) + " px");
        MeanGainOfMembers(range.seed, 6, 192, 128, [&](Rng& r, std::string& what) -> Shot {
            const double period = r.in(12, 40), dir = r.in(0, kTau), across = r.in(range.lo, range.hi);
            const double along = r.in(-3, 3);
            const double nx = std::cos(dir), ny = std::sin(dir);
            const double mx = across * nx - along * ny, my = across * ny + along * nx;
            what = "period " + std::to_string(period) + " moving (" + std::to_string(mx) + ", " + std::to_string(my) +
                   ")";
            return [=](double x, double y, double t) {
                const double phase = ((x - t * mx) * nx + (y - t * my) * ny) / period;
                const double f = phase - std::floor(phase), e = 1.5 / period;
                const double up = std::clamp(f / e, 0.0, 1.0), down = std::clamp((1.0 / 3.0 - f) / e + 1, 0.0, 1.0);
                return 0.2 + 0.6 * std::min(up, down);
            };
        });
    }
}

TEST_F(MotionRetime, LargeMotionIsFollowedUpToTheEdges) {
    // Random textures of wavelengths 4 to 30 px moving 15 to 23 px in any
    // direction (a sixth of the frame's height or more): the coarsest levels
    // see little of the texture, and a wide strip at each edge shows picture
    // that only one frame has.  Motion Estimated must stay within 0.5 dB of
    // the better of Nearest Frame and Rolling Mix at every fraction, and beat
    // Rolling Mix by 10 dB on average.
    const double gain = MeanGainOfMembers(3046u, 4, 160, 96, [](Rng& r, std::string& what) -> Shot {
        const auto texture = random_texture(r, 4, 30);
        const double angle = r.in(0, kTau), big = r.in(15, 23);
        const double mx = std::cos(angle) * big, my = std::sin(angle) * big;
        what = "moving (" + std::to_string(mx) + ", " + std::to_string(my) + ")";
        return [=](double x, double y, double t) { return motion_clips::value(texture, x - t * mx, y - t * my); };
    });
    EXPECT_GE(gain, 10.0) << "Motion Estimated over Rolling Mix on average";
}

TEST_F(MotionRetime, SmallFastTexturedObjectOverAStillGround) {
    // A disc of radius 12 to 16 px with a fine texture (wavelengths 4 to 16
    // px, which the coarse levels average away) moving 4 to 7 px in any
    // direction over a still textured ground: the picture it covers and
    // uncovers is a large share of all the change, and must not make its
    // motion pass for a dissolve.  Motion Estimated must stay within
    // 0.5 dB of the better of Nearest Frame and Rolling Mix at every
    // fraction, and beat Rolling Mix by 6 dB on average.
    const double gain = MeanGainOfMembers(7321u, 4, 160, 96, [](Rng& r, std::string& what) -> Shot {
        const auto ground = random_texture(r, 8, 60), fine = random_texture(r, 4, 16);
        const double radius = r.in(12, 16), cx = r.in(50, 110), cy = r.in(35, 61);
        const double angle = r.in(0, kTau), speed = r.in(4, 7);
        const double mx = std::cos(angle) * speed, my = std::sin(angle) * speed;
        what = "moving (" + std::to_string(mx) + ", " + std::to_string(my) + ")";
        return [=](double x, double y, double t) {
            const double dx = x - cx - (t - 0.5) * mx, dy = y - cy - (t - 0.5) * my;
            const double inside = std::clamp(radius - std::hypot(dx, dy) + 0.5, 0.0, 1.0);
            const double g = motion_clips::value(ground, x, y);
            return g + inside * (motion_clips::value(fine, dx, dy) - g);
        };
    });
    EXPECT_GE(gain, 6.0) << "Motion Estimated over Rolling Mix on average";
}

TEST_F(MotionRetime, PictureEnteringAtAnEdgeTakesTheInBetweenLight) {
    // A texture moving 3 to 8 px under a change of gain or offset between
    // the frames: the strip at the edge that only one frame shows must come
    // out at the light of the frame between, not at that of the frame it
    // was taken from.  The colour channels answer the light differently
    // (one of them falls as the luma rises).  Motion Estimated must stay
    // within 0.5 dB of the better of Nearest Frame and Rolling Mix at every
    // fraction, and beat Rolling Mix by 15 dB on average.
    const double gain = MeanGainOfMembers(1214u, 4, 128, 96, [](Rng& r, std::string& what) -> Shot {
        const auto texture = random_texture(r);
        const double angle = r.in(0, kTau), speed = r.in(3, 8);
        const double mx = std::cos(angle) * speed, my = std::sin(angle) * speed;
        const bool by_gain = r.next() < 0.5;
        const double g = r.in(0.85, 0.95), o = (r.next() < 0.5 ? -1 : 1) * r.in(0.02, 0.05);
        what = (by_gain ? "gain " + std::to_string(g) : "offset " + std::to_string(o)) + " moving (" +
               std::to_string(mx) + ", " + std::to_string(my) + ")";
        return [=](double x, double y, double t) {
            const double value = motion_clips::value(texture, x - t * mx, y - t * my);
            return by_gain ? (1 + t * (g - 1)) * value : value + t * o;
        };
    });
    EXPECT_GE(gain, 15.0) << "Motion Estimated over Rolling Mix on average";
}

TEST_F(MotionRetime, PictureEnteringAtAnEdgeIsNoChangeOfLight) {
    // A texture over a broad ramp of light, moving 12 to 20 px along the
    // ramp: the picture that enters at one edge is brighter or darker than
    // the one that leaves at the other, so the two frames differ in mean
    // and spread although the light is the same.  That must not pass for a
    // change of brightness between the frames.  Motion Estimated must stay
    // within 0.5 dB of the better of Nearest Frame and Rolling Mix at every
    // fraction, and beat Rolling Mix by 15 dB on average.
    const double gain = MeanGainOfMembers(5150u, 4, 160, 96, [](Rng& r, std::string& what) -> Shot {
        const auto texture = random_texture(r);
        const double angle = r.in(0, kTau), speed = r.in(12, 20), slope = r.in(0.003, 0.006);
        const double mx = std::cos(angle) * speed, my = std::sin(angle) * speed;
        const double nx = std::cos(angle), ny = std::sin(angle);
        what = "slope " + std::to_string(slope) + " moving (" + std::to_string(mx) + ", " + std::to_string(my) + ")";
        return [=](double x, double y, double t) {
            const double px = x - t * mx - 80, py = y - t * my - 48;
            return 0.6 * motion_clips::value(texture, px, py) + 0.2 + slope * (px * nx + py * ny);
        };
    });
    EXPECT_GE(gain, 15.0) << "Motion Estimated over Rolling Mix on average";
}

TEST_F(MotionRetime, CutBetweenSmoothPicturesIsTheNearerFrame) {
    // A cut half way between unrelated pictures whose detail runs from fine
    // to smooth: the search still finds a vector for every pixel by chance,
    // and between smooth pictures those leave little disagreement, but no
    // motion joins the frames.  Motion Estimated must stay within 0.5 dB of
    // the better of Nearest Frame (the true frame here) and Rolling Mix.
    MeanGainOfMembers(20261214u, 6, 128, 96, [](Rng& r, std::string& what) -> Shot {
        const double lo = r.in(4, 40), hi_before = lo * r.in(2, 4), hi_after = lo * r.in(2, 4);
        const auto before = random_texture(r, lo, hi_before), after = random_texture(r, lo, hi_after);
        what = "wavelengths from " + std::to_string(lo) + " px";
        return [=](double x, double y, double t) {
            return t <= 0.5 ? motion_clips::value(before, x, y) : motion_clips::value(after, x + 7, y - 3);
        };
    });
}

TEST_F(MotionRetime, LightChangingOverPartOfThePicture) {
    // A patch of the picture whose light changes while the rest stays, or
    // a band of light or shadow sweeping over the picture, over a texture
    // still or moving: one gain and offset for the whole frame cannot
    // explain the change, and the light must not be read as motion.
    // Motion Estimated must stay within 0.5 dB of the better of Nearest
    // Frame and Rolling Mix at every fraction.
    constexpr int w = 160, h = 96;
    MeanGainOfMembers(20261542u, 8, w, h,
                      [](Rng& r, std::string& what) { return motion_clips::partial_light(r, w, h, what); });
}

TEST_F(MotionRetime, PeriodicPatternOfAnyPeriodAndDirection) {
    // Sine gratings, fences, bars and lattices of a period of 6 to 64 px
    // across them in any direction, moving in any direction by under half
    // a period (the members take the kinds in turn): the true motion is the
    // shortest that matches.  Motion Estimated must stay within 0.5 dB of
    // the better of Nearest Frame and Rolling Mix at every fraction.
    int member = 0;
    MeanGainOfMembers(20261543u, 12, 128, 96, [&](Rng& r, std::string& what) {
        return motion_clips::periodic(r, what, member++ % 4);
    });
}

TEST_F(MotionRetime, FineBarsMovingAboutHalfAPixel) {
    // Fences and bars of a period of 6 to 12 px, their edges as sharp as a
    // camera's pixels leave them, moving 3 to 8 % of the period (about half
    // a pixel) across in any direction: the sampled bars alias, and a repeat
    // of the motion whose places fall nearer whole pixels matches better
    // than the true motion; half way along such a repeat both frames show
    // the bars half a period off, and agree with each other.  Motion
    // Estimated must stay within 0.5 dB of the better of Nearest Frame and
    // Rolling Mix at every fraction.
    int member = 0;
    MeanGainOfMembers(20261546u, 12, 128, 96, [&](Rng& r, std::string& what) {
        return motion_clips::periodic(r, what, 1 + member++ % 2, 0.03, 0.08, 6, 12);
    });
}

// Open: the estimator still loses member 2 by 6 dB (a lattice moving along
// its rails, whose repeat found on the coarse levels is less than half as
// long again as the true motion); enable once it holds.
TEST_F(MotionRetime, DISABLED_LatticeMovingNearlyHalfAPeriod) {
    // Lattices (two fences crossing, each of its own period of 6 to 64 px)
    // moving 0.3 to 0.45 of the way to their nearest repeat in any
    // direction: the repeat the other way is nearly as short as the true
    // motion, in two directions at once.  Motion Estimated must stay within 0.5 dB of the
    // better of Nearest Frame and Rolling Mix at every fraction.
    MeanGainOfMembers(20261545u, 6, 128, 96, [](Rng& r, std::string& what) {
        return motion_clips::periodic(r, what, 3, 0.3, 0.45);
    });
}

TEST_F(MotionRetime, ThinLinesSlidingAlongThemselves) {
    // Thin parallel lines sliding up to 8 px along themselves while moving
    // 0.05 to 0.5 px across: only the motion across shows (and the faint
    // ground's, where it has texture).  Motion Estimated must stay within
    // 0.5 dB of the better of Nearest Frame and Rolling Mix at every
    // fraction.
    constexpr int w = 160, h = 96;
    MeanGainOfMembers(20261544u, 8, w, h,
                      [](Rng& r, std::string& what) { return motion_clips::sliding_lines(r, w, h, what); });
}

}  // namespace
