// The retimer: re-times its one input to another speed, given as a target
// frame rate, a percentage of the source speed or a source-frame value, and
// renders each output frame from the source frames around its source time
// (nearest frame, a mix of the two neighbours with optional trails, or a
// motion-estimated frame between them).
#pragma once

#include <cstdint>

#include "kpx/host_suites.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx_plugin.h"

class KpxRetimer : public KpxPlugin {
public:
    explicit KpxRetimer(KpxInformation* info);
    ~KpxRetimer();
    KpxRetimer(const KpxRetimer&) = delete;
    KpxRetimer& operator=(const KpxRetimer&) = delete;

    bool HandleAction(int action, void* data) override;
    // The instance is kept even when suites are missing (it warns instead);
    // what needs a missing suite then fails.
    bool Usable() const { return true; }

    enum Mode { MODE_NEAREST = 0, MODE_ROLLING_MIX = 1, MODE_MOTION = 2 };

private:
    // Source time of an output time.  `ignore_curve` maps by the speed even
    // when the Frame control is keyed.
    double MapTime(double time, bool ignore_curve = false);
    double Speed();
    // True while the percentage is 0: the clip holds its first frame.
    bool Held() const;
    void ShowHold();
    bool FrameKeyed();
    // The animation of the Frame control's parameter, or null.
    Animatable* FrameAnimation();
    void ApplyWidgetSettings();
    void ReadSourceRate();
    void ControlChanged(int id);
    void UpdateVisibility();
    void Tick(double time);
    void Bake();
    bool Render(KpxRenderData* render);
    bool RenderNearest(KpxRenderData* render, int frame, bool flip, bool flop);
    bool RenderMotion(KpxRenderData* render, int f, double frac, bool flip, bool flop);
    bool RenderRollingMix(KpxRenderData* render, int f, double frac, bool flip, bool flop);
    // Input 0 at a frame with the current fetch mode; the first fetch of a
    // render may switch the mode (see the render).
    TextureRef* FetchFirst(int frame, bool rolling_mix);
    void BuildControls();

    double Double(int id) const;
    void SetDouble(int id, double value);

    KpxInformation* info_ = nullptr;
    // The suites this instance's creation had from the host; null where the
    // host had none.
    kpx::HostSuites suites_;
    // Controls.
    int source_label_ = -1, target_label_ = -1, mode_label_ = -1, framerate_label_ = -1, rate_value_ = -1;
    int frame_label_ = -1, frame_value_ = -1, empty_label_ = -1;
    int fps_ = -1, mode_ = -1, trails_ = -1, percentage_ = -1, frame_ = -1;
    int levels_ = -1, warpers_ = -1, solvers_ = -1, smoothness_ = -1;
    // Trails and the estimator's settings, read within their ranges.  The
    // speed controls are read as they are: their mapping keeps to finite
    // times whatever they hold.
    kpx::SliderRanges sliders_;

    double times_[2] = {0, 0};
    bool busy_ = false;
    krgfxw::ShaderProgram* program_ = nullptr;
    double source_rate_ = 0;
    bool source_rate_known_ = false;
    double last_tick_ = 0;
    double target_rate_ = 0;
    double last_render_time_ = 0;
    int32_t fetch_mode_ = -1;
};
