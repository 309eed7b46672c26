// Diffusion effect: the description record, the controls and the render.
#include "DiffusionPlugin.h"

#include "diffusion_shaders.h"

extern "C" {
KPX_RECORD KpxInformation KPX_Info = {
    "Effects",                                          // category
    "Diffusion",                                        // name
    "Diffusion",                                        // description
    "Korvane Inc",                                      // vendor
    "Copyright (c) Korvane Inc. All rights reserved.",  // rights_notice
    "7B01C1BB-F05E-4D2F-98FC-EF34D2243444",             // plugin_id
    0,                                                  // version_major
    1,                                                  // version_minor
    128,                                                // flags
    0,                                                  // padding0
    "",                                                 // file_filter
    1,                                                  // min_inputs
    1,                                                  // max_inputs
    "Input One",                                        // input_names
    KPX_INTERFACE_VERSION,                              // interface_version
    0,                                                  // padding1
    nullptr,                                            // get_suite
    nullptr,                                            // node
    nullptr,                                            // instance
    nullptr,                                            // reserved
    KPX_TYPE_EFFECT,                                    // plugin_type
    0,                                                  // padding2
    "",                                                 // group_id
};
}

namespace {

enum { kBlurProgram = 0, kMixProgram = 1 };

kpxcf::EffectModule g_module({
    {"diffusion_blur", kpx_diffusion_blur_shader_desc, nullptr},
    {"diffusion_shader", kpx_diffusion_difussion_shader_desc, nullptr},
});

constexpr double kDefaultStrength = 0.25;
constexpr double kDefaultProtect = 1.0;

}  // namespace

DiffusionPlugin::DiffusionPlugin(KpxInformation* info) {
    KpxGetSuite get_suite = info->get_suite;
    if (get_suite) {
        m_suite_image = static_cast<KpxImageSuite*>(get_suite("Image"));
        m_suite_ctrl = static_cast<KpxCtrlSuite*>(get_suite("Ctrl"));
        m_suite_gfx = static_cast<KpxGfxSuite*>(get_suite("GFX"));
    }
    g_module.InstanceCreated(info);
    KpxLogSuite* m_suite_log = g_module.Log();
    if (!(m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx)) {
        if (m_suite_log && m_suite_log->Error)
            m_suite_log->Error("DiffusionPlugin: host suites missing (%s)",
                               "m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx");
        return;
    }

    KpxCtrlSuite* ctrl = m_suite_ctrl;
    ctrl->AddPage("Diffusion");
    m_label = ctrl->AddLabel("Diffusion Options");
    ctrl->Place(m_label, 0, 0, 2, 1);
    m_strength = ctrl->AddSlider("strength_param", "Diffusion Strength:", kDefaultStrength, 0, 1, 0.05, true);
    ctrl->Place(m_strength, 1, 0, 2, 1);
    m_protect = ctrl->AddSlider("protect_features", "Protect details:", kDefaultProtect, 0, 5, 0.05, true);
    ctrl->Place(m_protect, 2, 0, 2, 1);
    m_spread = ctrl->AddSlider("glow_spread", "Spread:", 20, 1, 100, 1, true);
    ctrl->Place(m_spread, 3, 0, 2, 1);
    m_usable = true;
}

DiffusionPlugin::~DiffusionPlugin() { g_module.InstanceDestroyed(); }

bool DiffusionPlugin::HandleAction(int action, void* data) {
    if (kpxcf::IsResetRequest(action, data)) {
        Reset();
        return true;
    }
    switch (action) {
    case KPX_ACTION_QUERY_CAPS:
        return kpxcf::AnswerCapabilities(data);
    case KPX_ACTION_RENDER:
        return Render(static_cast<KpxRenderData*>(data));
    default:
        // A change of one control needs nothing: every render reads them.
        return false;
    }
}

void DiffusionPlugin::Reset() {
    m_suite_ctrl->SetFloat(m_protect, static_cast<float>(kDefaultProtect));
    m_suite_ctrl->SetFloat(m_strength, static_cast<float>(kDefaultStrength));
}

bool DiffusionPlugin::Render(KpxRenderData* render) {
    if (!render) return false;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    kpxcf::FullFramePass pass(g_module, m_suite_gfx, g_module.Log(), "DiffusionPlugin");
    if (!pass.Begin(render)) return false;

    const float width = static_cast<float>(render->width);
    const float height = static_cast<float>(render->height);
    kpxcf::blur_fs_params_t blur{};
    blur.image_resolution[0] = width;
    blur.image_resolution[1] = height;
    blur.radius = ctrl->GetFloat(m_spread);

    RBTextureRef* blur_fbo1 = pass.NewTarget("diffusion_blur_fbo1");
    RBTextureRef* blur_fbo2 = pass.NewTarget("diffusion_blur_fbo2");
    if (!blur_fbo1 || !blur_fbo2) return false;
    blur.v_mode = 1;
    if (!pass.Draw(kBlurProgram, blur_fbo1, {pass.InputNode()}, &blur, sizeof blur)) return false;
    blur.v_mode = 0;
    if (!pass.Draw(kBlurProgram, blur_fbo2, {kpxcf::FullFramePass::NodeOf(blur_fbo1)}, &blur, sizeof blur))
        return false;
    pass.ReleaseTarget(blur_fbo1);

    fs_params_diffusion_t mix{};
    mix.image_resolution[0] = width;
    mix.image_resolution[1] = height;
    mix.mode = 0;
    mix.strength = ctrl->GetFloat(m_strength);
    mix.high_threshold = 0.0f;
    mix.protect_features = ctrl->GetFloat(m_protect);
    if (!pass.Draw(kMixProgram, nullptr, {kpxcf::FullFramePass::NodeOf(blur_fbo2), pass.InputNode()}, &mix,
                   sizeof mix))
        return false;
    pass.ReleaseTarget(blur_fbo2);
    pass.End(true);
    render->result_flag = 0;
    return true;
}

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<DiffusionPlugin>(info, action, data);
}
