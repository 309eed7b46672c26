// DeNoizer: smooths noise out of the one input with an edge-preserving
// bilateral filter, once or twice.
#pragma once

#include "effect_frame.h"
#include "kpx/korvservices.h"
#include "kpx_plugin.h"

class DeNoizerPlugin final : public KpxPlugin {
public:
    explicit DeNoizerPlugin(KpxInformation* info);
    ~DeNoizerPlugin();

    bool HandleAction(int action, void* data) override;
    bool Usable() const { return m_usable; }

private:
    bool Render(KpxRenderData* render);
    void Reset();

    KpxImageSuite* m_suite_image = nullptr;
    KpxCtrlSuite* m_suite_ctrl = nullptr;
    KpxGfxSuite* m_suite_gfx = nullptr;
    bool m_usable = false;

    int m_label = -1;
    int m_strength_param = -1;
    int m_2pass_param = -1;
    // What the renders use: refreshed from the controls by change
    // notifications and action 29 only.
    float m_strength = 4.0f;
    bool m_2pass = false;
};
