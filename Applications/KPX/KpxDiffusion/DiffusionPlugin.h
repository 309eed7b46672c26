// Diffusion: the soft glow of a diffusion filter.  A blurred copy of the one
// input, weighted towards its brighter parts, is mixed back into the image,
// less where the image has fine detail.
#pragma once

#include "effect_frame.h"
#include "kpx/korvservices.h"
#include "kpx_plugin.h"

class DiffusionPlugin final : public KpxPlugin {
public:
    explicit DiffusionPlugin(KpxInformation* info);
    ~DiffusionPlugin();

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
    int m_strength = -1;
    int m_protect = -1;
    int m_spread = -1;
};
