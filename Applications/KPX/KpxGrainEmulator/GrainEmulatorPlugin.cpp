// Film grain effect: the description record, the controls and the render.
#include "GrainEmulatorPlugin.h"

#include "grain_shaders.h"

extern "C" {
KPX_RECORD KpxInformation KPX_Info = {
    "Effects",                                          // category
    "Grain Emulator",                                   // name
    "Film grain emulator",                              // description
    "Korvane Inc",                                      // vendor
    "Copyright (c) Korvane Inc. All rights reserved.",  // rights_notice
    "66C2E6A5-B6CA-496E-82B1-2B57493B2941",             // plugin_id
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

enum { kGrainProgram = 0, kBlurProgram = 1, kFinalProgram = 2 };

// Shared by every instance of this library.
kpxcf::EffectModule g_module({
    {"grain_plugin", grain_program_shader_desc, nullptr},
    {"grain_plugin_blur", grain_blur_program_shader_desc, nullptr},
    {"grain_plugin_f", grain_f_program_shader_desc, nullptr},
});

constexpr float kDefaultStrength = 16.0f;

const char* const kAmountLabel = "Grain Amount:";
const char* const kAmountLabelRed = "Grain Amount [R]:";

}  // namespace

GrainEmulatorPlugin::GrainEmulatorPlugin(KpxInformation* info) {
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
            m_suite_log->Error("GrainEmulatorPlugin: host suites missing (%s)",
                               "m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx");
        return;
    }

    KpxCtrlSuite* ctrl = m_suite_ctrl;
    ctrl->AddPage("Grain Emulation");
    m_label = ctrl->AddLabel("Grain Options");
    ctrl->Place(m_label, 0, 0, 2, 1);
    m_mode = ctrl->AddChoice("mode_param", "Mode:", "Multiply,Add", 0);
    ctrl->Place(m_mode, 1, 0, 2, 1);
    m_strength = ctrl->AddSlider("strength_param", "Strength:", kDefaultStrength, 0, 32, 1, true);
    ctrl->Place(m_strength, 2, 0, 2, 1);
    m_grain_size = ctrl->AddSlider("grain_size", "Grain Size:", 0.5, 0.4, 2.5, 0.01, true);
    ctrl->Place(m_grain_size, 3, 0, 2, 1);
    m_softness = ctrl->AddSlider("glow_spread", "Softness:", 0, 0, 20, 1, true);
    ctrl->Place(m_softness, 4, 0, 2, 1);
    m_per_channel = ctrl->AddCheckbox("grain_cnl_sz", "Grain per Channel", false, false);
    ctrl->Place(m_per_channel, 1, 2, 2, 1);
    m_amount_r = ctrl->AddSlider("grain_r_sz", kAmountLabel, 0.5, 0.4, 2.5, 0.01, true);
    ctrl->Place(m_amount_r, 2, 2, 2, 1);
    m_amount_g = ctrl->AddSlider("grain_g_sz", "Grain Amount [G]:", 0.5, 0.4, 2.5, 0.01, true);
    ctrl->Place(m_amount_g, 3, 2, 2, 1);
    m_amount_b = ctrl->AddSlider("grain_b_sz", "Grain Amount [B]:", 0.5, 0.4, 2.5, 0.01, true);
    ctrl->Place(m_amount_b, 4, 2, 2, 1);
    ctrl->Hide(m_amount_g);
    ctrl->Hide(m_amount_b);
    m_usable = true;
}

GrainEmulatorPlugin::~GrainEmulatorPlugin() { g_module.InstanceDestroyed(); }

bool GrainEmulatorPlugin::HandleAction(int action, void* data) {
    if (kpxcf::IsResetRequest(action, data)) {
        Reset();
        return true;
    }
    switch (action) {
    case KPX_ACTION_QUERY_CAPS:
        return kpxcf::AnswerCapabilities(data);
    case KPX_ACTION_RENDER:
        return Render(static_cast<KpxRenderData*>(data));
    case KPX_ACTION_CONTROL_CHANGED:
    case KPX_ACTION_VALUES_CHANGED:
        if (kpxcf::ChangedControl(action, data) == m_per_channel) UpdateAmountSliders();
        return false;
    case KPX_ACTION_LOADED:
        UpdateAmountSliders();
        return true;
    default:
        return false;
    }
}

void GrainEmulatorPlugin::Reset() {
    m_suite_ctrl->SetInt(m_mode, 0);
    m_suite_ctrl->SetFloat(m_strength, kDefaultStrength);
    UpdateAmountSliders();
}

void GrainEmulatorPlugin::UpdateAmountSliders() {
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    if (ctrl->GetBool(m_per_channel)) {
        ctrl->SetLabel(m_amount_r, kAmountLabelRed);
        float amount = ctrl->GetFloat(m_amount_r);
        ctrl->SetFloat(m_amount_g, amount);
        ctrl->SetFloat(m_amount_b, amount);
        ctrl->Show(m_amount_g, true);
        ctrl->Show(m_amount_b, true);
    } else {
        ctrl->SetLabel(m_amount_r, kAmountLabel);
        ctrl->Hide(m_amount_g);
        ctrl->Hide(m_amount_b);
    }
}

bool GrainEmulatorPlugin::Render(KpxRenderData* render) {
    if (!render) return false;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    kpxcf::FullFramePass pass(g_module, m_suite_gfx, g_module.Log(), "GrainEmulatorPlugin");
    if (!pass.Begin(render)) return false;

    int mode = ctrl->GetInt(m_mode);
    mode = mode < 0 ? 0 : mode > 1 ? 1 : mode;
    const float softness = ctrl->GetFloat(m_softness);
    const float width = static_cast<float>(render->width);
    const float height = static_cast<float>(render->height);

    grain_fs_params_t grain{};
    grain.image_resolution[0] = width;
    grain.image_resolution[1] = height;
    grain.iTime = static_cast<float>(render->time) + 1.0f;
    grain.strength = ctrl->GetFloat(m_strength);
    grain.mode = mode;
    grain.grain_size = ctrl->GetFloat(m_grain_size);
    const float amount = ctrl->GetFloat(m_amount_r);
    const bool per_channel = ctrl->GetBool(m_per_channel);
    grain.grain_rgb_amount[0] = amount;
    grain.grain_rgb_amount[1] = per_channel ? ctrl->GetFloat(m_amount_g) : amount;
    grain.grain_rgb_amount[2] = per_channel ? ctrl->GetFloat(m_amount_b) : amount;
    grain.noise_gen = 0;

    RBTextureRef* grain_fbo = pass.NewTarget("grain_fbo");
    if (!grain_fbo) return false;
    if (!pass.Draw(kGrainProgram, grain_fbo, {pass.InputNode()}, &grain, sizeof grain)) return false;

    RBTextureRef* soft_fbo = nullptr;
    if (softness != 0.0f) {
        grain_blur_fs_params_t blur{};
        blur.image_resolution[0] = width;
        blur.image_resolution[1] = height;
        blur.radius = softness;
        RBTextureRef* blur_fbo1 = pass.NewTarget("grain_blur_fbo1");
        soft_fbo = pass.NewTarget("grain_blur_fbo2");
        if (!blur_fbo1 || !soft_fbo) return false;
        blur.v_mode = 1;
        if (!pass.Draw(kBlurProgram, blur_fbo1, {kpxcf::FullFramePass::NodeOf(grain_fbo)}, &blur, sizeof blur))
            return false;
        blur.v_mode = 0;
        if (!pass.Draw(kBlurProgram, soft_fbo, {kpxcf::FullFramePass::NodeOf(blur_fbo1)}, &blur, sizeof blur))
            return false;
        pass.ReleaseTarget(blur_fbo1);
    }

    grain_f_fs_params_t final_block{};
    final_block.softness = softness;
    final_block.mode = mode;
    if (!pass.Draw(kFinalProgram, nullptr,
                   {kpxcf::FullFramePass::NodeOf(grain_fbo), kpxcf::FullFramePass::NodeOf(soft_fbo), pass.InputNode()},
                   &final_block, sizeof final_block))
        return false;
    pass.ReleaseTarget(soft_fbo);
    pass.ReleaseTarget(grain_fbo);
    pass.End(true);
    render->result_flag = 0;
    return true;
}

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<GrainEmulatorPlugin>(info, action, data);
}
