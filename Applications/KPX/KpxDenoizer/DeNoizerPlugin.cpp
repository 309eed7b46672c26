// DeNoizer effect: the description record, the controls and the render.
#include "DeNoizerPlugin.h"

#include "denoizer_shaders.h"

extern "C" {
// Exported with C linkage and constant-initialised, so the record is complete before any dynamic
// initialiser runs.
KPX_RECORD constinit KpxInformation KPX_Info = kpxcf::EffectRecord("DeNoizer", "DeNoizer",
                                                                   "129117AA-E7F7-4EED-AA51-98F661CD6921");
}

namespace {

// Index handed to Draw; g_module lists a single program, so the filter is entry 0.
enum { kFilterProgram = 0 };

kpxcf::EffectModule g_module({
    {"denoizer_plugin", denoizer_program_shader_desc, nullptr},
});

// Shared by the slider's initial value and Reset.
constexpr float kDefaultStrength = 3.0f;

}  // namespace

DeNoizerPlugin::DeNoizerPlugin(KpxInformation* info) : FullFrameEffect(info, g_module, "DeNoizerPlugin") {
    // Without a usable base no page or control is made, and both control ids stay -1.
    if (!Usable()) return;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    OpenPage("DeNoizer", "DeNoizer Options");
    // Whole steps from 1 to 15. The shader divides the value by 180, so the default 3 gives a
    // colour sigma of about 0.0167.
    m_strength_param = Place(AddSlider("m_strength_param", "Strength:", kDefaultStrength, 1, 15, 1, true), 1);
    m_2pass_param = Place(ctrl->AddCheckbox("m_2pass_param", "2 Pass:", false, true), 2);
}

bool DeNoizerPlugin::OtherAction(int action, void* data) {
    switch (action) {
    case KPX_ACTION_CONTROL_CHANGED:
    case KPX_ACTION_VALUES_CHANGED: {
        // Only the cache of the control that changed is reread.
        int id = kpxcf::ChangedControl(action, data);
        if (id == m_strength_param) m_strength = SliderFloat(m_strength_param);
        if (id == m_2pass_param) m_2pass = m_suite_ctrl->GetBool(m_2pass_param);
        return false;
    }
    case KPX_ACTION_LOADED:
        // Apart from change notifications, this is the only place where both caches are refreshed.
        m_strength = SliderFloat(m_strength_param);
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

bool DeNoizerPlugin::Render(kpxcf::FullFramePass& pass, KpxRenderData& render) {
    // Zero-initialised so the padding word sent to the shader is 0.
    denoizer_fs_params_t block{};
    block.strength = m_strength;
    block.resolution[0] = static_cast<float>(render.width);
    block.resolution[1] = static_cast<float>(render.height);

    // Without the two-pass target (switched off, or the host cannot make it)
    // one pass filters straight into the output.
    RBTextureRef* two_pass = m_2pass ? pass.NewTarget("Denoizer2pass") : nullptr;
    // With two_pass, the first draw writes the filtered input into that target and the second draw
    // filters that copy again into the output. Both draws use the same block.
    if (!pass.Draw(kFilterProgram, two_pass, {pass.InputNode()}, &block, sizeof block)) return false;
    if (two_pass) {
        if (!pass.Draw(kFilterProgram, nullptr, {kpxcf::FullFramePass::NodeOf(two_pass)}, &block, sizeof block))
            return false;
        // Released only after the second draw has read it.
        pass.ReleaseTarget(two_pass);
    }
    pass.End(true);
    render.result_flag = 1;
    return true;
}

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<DeNoizerPlugin>(info, action, data);
}
