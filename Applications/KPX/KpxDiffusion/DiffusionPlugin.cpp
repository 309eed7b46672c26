// Diffusion effect: the description record, the controls and the render.
#include "DiffusionPlugin.h"

#include "diffusion_shaders.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpxcf::EffectRecord("Diffusion", "Diffusion",
                                                                   "7B01C1BB-F05E-4D2F-98FC-EF34D2243444");
}

namespace {

// In the order of kpxcf::HighlightProgram.
kpxcf::EffectModule g_module({
    {"diffusion_blur", kpx_diffusion_blur_shader_desc, nullptr},
    {"diffusion_shader", kpx_diffusion_difussion_shader_desc, nullptr},
});

// Defaults of strength and protect, used by the sliders and by Reset. Reset leaves the spread
// slider as it is.
constexpr double kDefaultStrength = 0.25;
constexpr double kDefaultProtect = 1.0;

}  // namespace

DiffusionPlugin::DiffusionPlugin(KpxInformation* info)
    : FullFrameEffect(info, g_module, "DiffusionPlugin") {
    if (!Usable()) return;
    OpenPage("Diffusion", "Diffusion Options");
    m_strength = Place(AddSlider("strength_param", "Diffusion Strength:", kDefaultStrength, 0, 1, 0.05, true), 1);
    // Range 0 to 5. In the mix, each unit subtracts twice the local detail difference from the mix
    // amount.
    m_protect = Place(AddSlider("protect_features", "Protect details:", kDefaultProtect, 0, 5, 0.05, true), 2);
    // Default 20, in steps of 1 from 1 to 100. It reaches RenderHighlights as its own argument,
    // outside the mix block.
    m_spread = Place(AddSlider("glow_spread", "Spread:", 20, 1, 100, 1, true), 3);
}

// A change of one control needs nothing: every render reads them.

void DiffusionPlugin::Reset() {
    m_suite_ctrl->SetFloat(m_protect, static_cast<float>(kDefaultProtect));
    m_suite_ctrl->SetFloat(m_strength, static_cast<float>(kDefaultStrength));
}

bool DiffusionPlugin::Render(kpxcf::FullFramePass& pass, KpxRenderData& render) {
    // Zero-initialised; only strength and protect_features are set here.
    kpxcf::highlight_fs_params_t mix{};
    mix.strength = SliderFloat(m_strength);
    mix.protect_features = SliderFloat(m_protect);
    return kpxcf::RenderHighlights(pass, render, SliderFloat(m_spread), mix);
}

// Every host action is routed to the DiffusionPlugin instance by Dispatch.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<DiffusionPlugin>(info, action, data);
}
