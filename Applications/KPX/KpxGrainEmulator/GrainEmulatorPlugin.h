// Film grain: animated grain laid over the one input, optionally softened,
// combined with the image by multiplication or addition.
#pragma once

#include "full_frame_effect.h"

class GrainEmulatorPlugin final : public kpxcf::FullFrameEffect<GrainEmulatorPlugin> {
public:
    explicit GrainEmulatorPlugin(KpxInformation* info);

private:
    friend class kpxcf::FullFrameEffect<GrainEmulatorPlugin>;
    bool Render(kpxcf::FullFramePass& pass, KpxRenderData& render);
    void Reset();
    bool OtherAction(int action, void* data);
    // Shows and labels the amount sliders for one amount or one per channel.
    void UpdateAmountSliders();

    int m_mode = -1;
    int m_strength = -1;
    int m_grain_size = -1;
    int m_softness = -1;
    int m_per_channel = -1;
    int m_amount_r = -1;
    int m_amount_g = -1;
    int m_amount_b = -1;
};
