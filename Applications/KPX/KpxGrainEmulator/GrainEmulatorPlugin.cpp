// Film grain effect: the description record, the controls and the render.
#include "GrainEmulatorPlugin.h"

#include "grain_shaders.h"

extern "C" {
// Exported description record of the effect: its display name, description and identifier.
KPX_RECORD constinit KpxInformation KPX_Info = kpxcf::EffectRecord("Grain Emulator", "Film grain emulator",
                                                                   "66C2E6A5-B6CA-496E-82B1-2B57493B2941");
}

namespace {

// Program indices for pass.Draw, in the order of g_module's list.
enum { kGrainProgram = 0, kBlurProgram = 1, kFinalProgram = 2 };

// Shared by every instance of this library.
kpxcf::EffectModule g_module({
    {"grain_plugin", grain_program_shader_desc, nullptr},
    {"grain_plugin_blur", grain_blur_program_shader_desc, nullptr},
    {"grain_plugin_f", grain_f_program_shader_desc, nullptr},
});

// The blur runs kBlurProgram through two named intermediate targets.
const kpxcf::TwoPassBlur kBlur{kBlurProgram, "grain_blur_fbo1", "grain_blur_fbo2"};

// Used both as the slider's start value and by Reset.
constexpr float kDefaultStrength = 16.0f;

const char* const kAmountLabel = "Grain Amount:";
// The R slider's label while per-channel amounts are on; kAmountLabel is used otherwise.
const char* const kAmountLabelRed = "Grain Amount [R]:";

}  // namespace

GrainEmulatorPlugin::GrainEmulatorPlugin(KpxInformation* info)
    : FullFrameEffect(info, g_module, "GrainEmulatorPlugin") {
    // Without a usable base no controls are added, so every control index stays -1.
    if (!Usable()) return;
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    OpenPage("Grain Emulation", "Grain Options");
    m_mode = Place(ctrl->AddChoice("mode_param", "Mode:", "Multiply,Add", 0), 1);
    m_strength = Place(AddSlider("strength_param", "Strength:", kDefaultStrength, 0, 32, 1, true), 2);
    m_grain_size = Place(AddSlider("grain_size", "Grain Size:", 0.5, 0.4, 2.5, 0.01, true), 3);
    m_softness = Place(AddSlider("glow_spread", "Softness:", 0, 0, 20, 1, true), 4);
    // The per-channel group gets a second Place argument of 2, which sets it apart from the first
    // group's rows.
    m_per_channel = Place(ctrl->AddCheckbox("grain_cnl_sz", "Grain per Channel", false, false), 1, 2);
    m_amount_r = Place(AddSlider("grain_r_sz", kAmountLabel, 0.5, 0.4, 2.5, 0.01, true), 2, 2);
    m_amount_g = Place(AddSlider("grain_g_sz", "Grain Amount [G]:", 0.5, 0.4, 2.5, 0.01, true), 3, 2);
    m_amount_b = Place(AddSlider("grain_b_sz", "Grain Amount [B]:", 0.5, 0.4, 2.5, 0.01, true), 4, 2);
    // G and B start hidden, matching the checkbox's false default; only the R slider shows, under
    // the plain label.
    ctrl->Hide(m_amount_g);
    ctrl->Hide(m_amount_b);
}

bool GrainEmulatorPlugin::OtherAction(int action, void* data) {
    switch (action) {
    case KPX_ACTION_CONTROL_CHANGED:
    case KPX_ACTION_VALUES_CHANGED:
        // Only a change of the per-channel checkbox relabels or shows the sliders; the other
        // controls are read at render time.
        if (kpxcf::ChangedControl(action, data) == m_per_channel) UpdateAmountSliders();
        return false;
    case KPX_ACTION_LOADED:
        // After loading, the sliders are brought in line with the loaded checkbox state.
        UpdateAmountSliders();
        return true;
    default:
        return false;
    }
}

void GrainEmulatorPlugin::Reset() {
    // Only mode and strength return to their defaults; size, softness and the amounts keep their
    // values.
    m_suite_ctrl->SetInt(m_mode, 0);
    m_suite_ctrl->SetFloat(m_strength, kDefaultStrength);
    // Reset leaves the checkbox as it is, so the sliders are synced to it again.
    UpdateAmountSliders();
}

void GrainEmulatorPlugin::UpdateAmountSliders() {
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    if (ctrl->GetBool(m_per_channel)) {
        ctrl->SetLabel(m_amount_r, kAmountLabelRed);
        // Turning per-channel on seeds G and B with R's value, so the image stays the same until
        // one of them is moved; this also runs on load, where G and B take R's value.
        float amount = SliderFloat(m_amount_r);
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

bool GrainEmulatorPlugin::Render(kpxcf::FullFramePass& pass, KpxRenderData& render) {
    KpxCtrlSuite* ctrl = m_suite_ctrl;
    int mode = ctrl->GetInt(m_mode);
    // Clamps the choice to the shader's two modes: -1 becomes 0 (multiply) and 3 becomes 1 (add).
    mode = mode < 0 ? 0 : mode > 1 ? 1 : mode;
    const float softness = SliderFloat(m_softness);

    grain_fs_params_t grain{};
    grain.image_resolution[0] = static_cast<float>(render.width);
    grain.image_resolution[1] = static_cast<float>(render.height);
    // Offset by one: with iTime 0 the shader's t would be 0 in every cell, giving the same noise
    // value everywhere.
    grain.iTime = static_cast<float>(render.time) + 1.0f;
    grain.strength = SliderFloat(m_strength);
    grain.mode = mode;
    grain.grain_size = SliderFloat(m_grain_size);
    const float amount = SliderFloat(m_amount_r);
    const bool per_channel = ctrl->GetBool(m_per_channel);
    grain.grain_rgb_amount[0] = amount;
    // With per-channel off, all three channels take R's amount, whatever G and B hold.
    grain.grain_rgb_amount[1] = per_channel ? SliderFloat(m_amount_g) : amount;
    grain.grain_rgb_amount[2] = per_channel ? SliderFloat(m_amount_b) : amount;
    grain.noise_gen = 0;

    RBTextureRef* grain_fbo = pass.NewTarget("grain_fbo");
    if (!grain_fbo) return false;
    if (!pass.Draw(kGrainProgram, grain_fbo, {pass.InputNode()}, &grain, sizeof grain)) return false;

    RBTextureRef* soft_fbo = nullptr;
    // Softness 0 skips the blur and soft_fbo stays null; the final program's mix weight, softness
    // * 0.05, is then 0, so only the sharp grain counts.
    if (softness != 0.0f) {
        soft_fbo = kpxcf::RunTwoPassBlur(pass, kBlur, kpxcf::FullFramePass::NodeOf(grain_fbo), render, softness);
        if (!soft_fbo) return false;
    }

    grain_f_fs_params_t final_block{};
    final_block.softness = softness;
    final_block.mode = mode;
    // The texture order grain, soft grain, image matches the final program's texture list.
    if (!pass.Draw(kFinalProgram, nullptr,
                   {kpxcf::FullFramePass::NodeOf(grain_fbo), kpxcf::FullFramePass::NodeOf(soft_fbo), pass.InputNode()},
                   &final_block, sizeof final_block))
        return false;
    pass.ReleaseTarget(soft_fbo);
    pass.ReleaseTarget(grain_fbo);
    pass.End(true);
    render.result_flag = 0;
    return true;
}

// Host entry point: every action goes to kpxcf::Dispatch for this class, which the friend
// declaration lets reach Render, Reset and OtherAction.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<GrainEmulatorPlugin>(info, action, data);
}
