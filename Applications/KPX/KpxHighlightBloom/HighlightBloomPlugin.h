// Highlight bloom: the bright parts of the one input bleed light into their
// surroundings.  A blurred copy of the image is reduced to its highlights and
// added back by one of three modes.
#pragma once

#include "full_frame_effect.h"

class HighlightBloomPlugin final : public kpxcf::FullFrameEffect<HighlightBloomPlugin> {
public:
    explicit HighlightBloomPlugin(KpxInformation* info);

private:
    friend class kpxcf::FullFrameEffect<HighlightBloomPlugin>;
    bool Render(kpxcf::FullFramePass& pass, KpxRenderData& render);
    void Reset();

    int m_strength = -1;
    int m_threshold = -1;
    int m_spread = -1;
    int m_mode = -1;
};
