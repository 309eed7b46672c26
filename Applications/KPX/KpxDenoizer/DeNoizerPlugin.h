// DeNoizer: smooths noise out of the one input with an edge-preserving
// bilateral filter, once or twice.
#pragma once

#include "full_frame_effect.h"

class DeNoizerPlugin final : public kpxcf::FullFrameEffect<DeNoizerPlugin> {
public:
    explicit DeNoizerPlugin(KpxInformation* info);

private:
    friend class kpxcf::FullFrameEffect<DeNoizerPlugin>;
    bool Render(kpxcf::FullFramePass& pass, KpxRenderData& render);
    void Reset();
    bool OtherAction(int action, void* data);

    int m_strength_param = -1;
    int m_2pass_param = -1;
    // What the renders use: refreshed from the controls by change
    // notifications and action 29 only.
    float m_strength = 4.0f;
    bool m_2pass = false;
};
