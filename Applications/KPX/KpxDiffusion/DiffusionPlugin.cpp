// Diffusion effect: the description record, the controls and the render.
#include "DiffusionPlugin.h"

#include "diffusion_shaders.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpxcf::EffectRecord("Diffusion", "Diffusion",
                                                                   "7B01C1BB-F05E-4D2F-98FC-EF34D2243444");
}

namespace {

enum { kBlurProgram = 0, kMixProgram = 1 };

kpxcf::EffectModule g_module({
    {"diffusion_blur", kpx_diffusion_blur_shader_desc, nullptr},
    {"diffusion_shader", kpx_diffusion_difussion_shader_desc, nullptr},
});

const kpxcf::TwoPassBlur kBlur{kBlurProgram, "diffusion_blur_fbo1", "diffusion_blur_fbo2"};

constexpr double kDefaultStrength = 0.25;
constexpr double kDefaultProtect = 1.0;

}  // namespace

DiffusionPlugin::DiffusionPlugin(KpxInformation* info)
    : FullFrameEffect(info, g_module, "DiffusionPlugin") {
    if (!Usable()) return;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    OpenPage("Diffusion", "Diffusion Options");
    m_strength = Place(ctrl->AddSlider("strength_param", "Diffusion Strength:", kDefaultStrength, 0, 1, 0.05, true), 1);
    m_protect = Place(ctrl->AddSlider("protect_features", "Protect details:", kDefaultProtect, 0, 5, 0.05, true), 2);
    m_spread = Place(ctrl->AddSlider("glow_spread", "Spread:", 20, 1, 100, 1, true), 3);
}

// A change of one control needs nothing: every render reads them.

void DiffusionPlugin::Reset() {
    m_suite_ctrl->SetFloat(m_protect, static_cast<float>(kDefaultProtect));
    m_suite_ctrl->SetFloat(m_strength, static_cast<float>(kDefaultStrength));
}

bool DiffusionPlugin::Render(kpxcf::FullFramePass& pass, KpxRenderData& render) {
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    RBTextureRef* blurred = kpxcf::RunTwoPassBlur(pass, kBlur, pass.InputNode(), render, ctrl->GetFloat(m_spread));
    if (!blurred) return false;

    fs_params_diffusion_t mix{};
    mix.image_resolution[0] = static_cast<float>(render.width);
    mix.image_resolution[1] = static_cast<float>(render.height);
    mix.mode = 0;
    mix.strength = ctrl->GetFloat(m_strength);
    mix.high_threshold = 0.0f;
    mix.protect_features = ctrl->GetFloat(m_protect);
    if (!pass.Draw(kMixProgram, nullptr, {kpxcf::FullFramePass::NodeOf(blurred), pass.InputNode()}, &mix, sizeof mix))
        return false;
    pass.ReleaseTarget(blurred);
    pass.End(true);
    render.result_flag = 0;
    return true;
}

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<DiffusionPlugin>(info, action, data);
}
