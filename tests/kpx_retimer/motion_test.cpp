// Motion-estimated retiming judged against the true frame between two
// frames of a moving texture, next to Rolling Mix; the estimator's vectors
// and its Levels and Solvers settings.  Runs the estimator on the host's
// worker pool (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

    // A retimer at 48 fps over a two-frame 24 fps clip of the case: output
    // time 1 is source time 0.5.
    KpxFXNode* Retimer(const Case& c) {
        KpxFXNode* clip = KpxFXNode::NewImageNode(c.width, c.height);
        nodes_.push_back(clip);
        for (int k = 0; k < 2; ++k) {
            std::vector<float> rgba = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, k);
            TextureRef* texture = TextureRef::FromPixels(c.width, c.height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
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

    // PSNR of the retimer's frame at source time `t` in a mode.
    double Psnr(KpxFXNode* node, const Case& c, const char* mode, double t, std::vector<float>* got = nullptr) {
        EXPECT_TRUE(set_control(node, "MODE", mode));
        Frame frame;
        EXPECT_TRUE(render_frame(node, c.width, c.height, frame, t * 2.0)) << mode;
        const std::vector<float> want = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, t);
        if (got) *got = frame.rgba;
        return motion_clips::psnr(frame.rgba, want);
    }

    std::vector<KpxFXNode*> nodes_;
};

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
    Estimate e(motion_clips::cases()[1]);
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

}  // namespace
