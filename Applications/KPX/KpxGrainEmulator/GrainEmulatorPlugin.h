// Film grain: animated grain laid over the one input, optionally softened,
// combined with the image by multiplication or addition.
#pragma once

#include "effect_frame.h"
#include "kpx/korvservices.h"
#include "kpx_plugin.h"

class GrainEmulatorPlugin final : public KpxPlugin {
public:
    explicit GrainEmulatorPlugin(KpxInformation* info);
    ~GrainEmulatorPlugin();

    bool HandleAction(int action, void* data) override;
    // False when the host lacked a suite the plug-in needs.
    bool Usable() const { return m_usable; }

private:
    bool Render(KpxRenderData* render);
    void Reset();
    // Shows and labels the amount sliders for one amount or one per channel.
    void UpdateAmountSliders();

    KpxImageSuite* m_suite_image = nullptr;
    KpxCtrlSuite* m_suite_ctrl = nullptr;
    KpxGfxSuite* m_suite_gfx = nullptr;
    bool m_usable = false;

    int m_label = -1;
    int m_mode = -1;
    int m_strength = -1;
    int m_grain_size = -1;
    int m_softness = -1;
    int m_per_channel = -1;
    int m_amount_r = -1;
    int m_amount_g = -1;
    int m_amount_b = -1;
};
