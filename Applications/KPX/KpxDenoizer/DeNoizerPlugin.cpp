// DeNoizer effect: the description record, the controls and the render.
#include "DeNoizerPlugin.h"

#include "denoizer_shaders.h"

extern "C" {
KPX_RECORD KpxInformation KPX_Info = {
    "Effects",                                          // category
    "DeNoizer",                                         // name
    "DeNoizer",                                         // description
    "Korvane Inc",                                      // vendor
    "Copyright (c) Korvane Inc. All rights reserved.",  // rights_notice
    "129117AA-E7F7-4EED-AA51-98F661CD6921",             // plugin_id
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

enum { kFilterProgram = 0 };

kpxcf::EffectModule g_module({
    {"denoizer_plugin", denoizer_program_shader_desc, nullptr},
});

constexpr float kDefaultStrength = 3.0f;

}  // namespace

DeNoizerPlugin::DeNoizerPlugin(KpxInformation* info) {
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
            m_suite_log->Error("DeNoizerPlugin: host suites missing (%s)",
                               "m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx");
        return;
    }

    KpxCtrlSuite* ctrl = m_suite_ctrl;
    ctrl->AddPage("DeNoizer");
    m_label = ctrl->AddLabel("DeNoizer Options");
    ctrl->Place(m_label, 0, 0, 2, 1);
    m_strength_param = ctrl->AddSlider("m_strength_param", "Strength:", kDefaultStrength, 1, 15, 1, true);
    ctrl->Place(m_strength_param, 1, 0, 2, 1);
    m_2pass_param = ctrl->AddCheckbox("m_2pass_param", "2 Pass:", false, true);
    ctrl->Place(m_2pass_param, 2, 0, 2, 1);
    m_usable = true;
}

DeNoizerPlugin::~DeNoizerPlugin() { g_module.InstanceDestroyed(); }

bool DeNoizerPlugin::HandleAction(int action, void* data) {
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
    case KPX_ACTION_VALUES_CHANGED: {
        int id = kpxcf::ChangedControl(action, data);
        if (id == m_strength_param) m_strength = m_suite_ctrl->GetFloat(m_strength_param);
        if (id == m_2pass_param) m_2pass = m_suite_ctrl->GetBool(m_2pass_param);
        return false;
    }
    case KPX_ACTION_LOADED:
        m_strength = m_suite_ctrl->GetFloat(m_strength_param);
        m_2pass = m_suite_ctrl->GetBool(m_2pass_param);
        return true;
    default:
        return false;
    }
}

void DeNoizerPlugin::Reset() {
    // The cached values follow with the next change notification.
    m_suite_ctrl->SetFloat(m_strength_param, kDefaultStrength);
    m_suite_ctrl->SetBool(m_2pass_param, false);
}

bool DeNoizerPlugin::Render(KpxRenderData* render) {
    if (!render) return false;
    kpxcf::FullFramePass pass(g_module, m_suite_gfx, g_module.Log(), "DeNoizerPlugin");
    if (!pass.Begin(render)) return false;

    denoizer_fs_params_t block{};
    block.strength = m_strength;
    block.resolution[0] = static_cast<float>(render->width);
    block.resolution[1] = static_cast<float>(render->height);

    // Without the two-pass target (switched off, or the host cannot make it)
    // one pass filters straight into the output.
    RBTextureRef* two_pass = m_2pass ? pass.NewTarget("Denoizer2pass") : nullptr;
    if (!pass.Draw(kFilterProgram, two_pass, {pass.InputNode()}, &block, sizeof block)) return false;
    if (two_pass) {
        if (!pass.Draw(kFilterProgram, nullptr, {kpxcf::FullFramePass::NodeOf(two_pass)}, &block, sizeof block))
            return false;
        pass.ReleaseTarget(two_pass);
    }
    pass.End(true);
    render->result_flag = 1;
    return true;
}

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<DeNoizerPlugin>(info, action, data);
}
