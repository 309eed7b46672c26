// Highlight bloom effect: the description record, the controls and the
// render.
#include "HighlightBloomPlugin.h"

#include "bloom_shaders.h"

extern "C" {
// Exported description record: display name, description and identifier.
KPX_RECORD constinit KpxInformation KPX_Info = kpxcf::EffectRecord("Highlight Bloom", "Highlight Bloom",
                                                                   "D4F151CD-CF09-4028-8321-28E48731B7C4");
}

namespace {

// In the order of kpxcf::HighlightProgram.
kpxcf::EffectModule g_module({
    {"highlight_bloom_blur", kpx_highlight_bloom_blur_shader_desc, nullptr},
    {"highlight_bloom_shader", kpx_highlight_bloom_highlight_bloom_shader_desc, nullptr},
});

// Defaults shared by the sliders' start values and by Reset, which casts them to float.
constexpr double kDefaultStrength = 0.5;
constexpr double kDefaultThreshold = 0.6;

}  // namespace

HighlightBloomPlugin::HighlightBloomPlugin(KpxInformation* info)
    : FullFrameEffect(info, g_module, "HighlightBloomPlugin") {
    // An unusable base adds no controls, so every index stays -1.
    if (!Usable()) return;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    OpenPage("Highlight Bloom", "Bloom Options");
    m_strength = Place(AddSlider("strength_param", "Bloom Strength:", kDefaultStrength, 0, 1, 0.01, true), 1);
    m_threshold = Place(
        AddSlider("highlight_threshold", "Highlight Threshold:", kDefaultThreshold, 0, 1, 0.01, true), 2);
    m_spread = Place(AddSlider("glow_spread", "Spread:", 20, 1, 100, 1, true), 3);
    // Entry 0 protects highlights, 1 adds the glow and 2 shows the mask; the stored number is what
    // Render passes on as the mode.
    m_mode = Place(ctrl->AddChoice("debug_param", "Mode:", "Protect Highlights,Add,Show Mask", 0), 4);
}

// A change of one control needs nothing: every render reads them.

void HighlightBloomPlugin::Reset() {
    m_suite_ctrl->SetFloat(m_threshold, static_cast<float>(kDefaultThreshold));
    // Spread and mode keep their values; only strength and threshold return to their defaults.
    m_suite_ctrl->SetFloat(m_strength, static_cast<float>(kDefaultStrength));
}

bool HighlightBloomPlugin::Render(kpxcf::FullFramePass& pass, KpxRenderData& render) {
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    kpxcf::highlight_fs_params_t bloom{};
    // The selected entry's number (its position in the list).
    bloom.mode = ctrl->GetInt(m_mode);
    bloom.strength = SliderFloat(m_strength);
    bloom.high_threshold = SliderFloat(m_threshold);
    // Spread goes to kpxcf::RenderHighlights apart from the block, which does the rest of the
    // pass.
    return kpxcf::RenderHighlights(pass, render, SliderFloat(m_spread), bloom);
}

// Host entry point, forwarding every action to kpxcf::Dispatch for this class.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<HighlightBloomPlugin>(info, action, data);
}
