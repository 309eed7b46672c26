// Diffusion: the soft glow of a diffusion filter.  A blurred copy of the one
// input, weighted towards its brighter parts, is mixed back into the image,
// less where the image has fine detail.
#pragma once

#include "full_frame_effect.h"

class DiffusionPlugin final : public kpxcf::FullFrameEffect<DiffusionPlugin> {
public:
    explicit DiffusionPlugin(KpxInformation* info);

private:
    friend class kpxcf::FullFrameEffect<DiffusionPlugin>;
    bool Render(kpxcf::FullFramePass& pass, KpxRenderData& render);
    void Reset();

    int m_strength = -1;
    int m_protect = -1;
    int m_spread = -1;
};
