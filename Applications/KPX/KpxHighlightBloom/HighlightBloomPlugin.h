// Highlight bloom: the bright parts of the one input bleed light into their
// surroundings.  A blurred copy of the image is reduced to its highlights and
// added back by one of three modes.
#pragma once

#include "effect_frame.h"
#include "kpx/korvservices.h"
#include "kpx_plugin.h"

class HighlightBloomPlugin final : public KpxPlugin {
public:
    explicit HighlightBloomPlugin(KpxInformation* info);
    ~HighlightBloomPlugin();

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
    int m_threshold = -1;
    int m_spread = -1;
    int m_mode = -1;
};
