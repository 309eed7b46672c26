// The start-up and action handling the four full-frame shader effects share.
//
// An effect derives from FullFrameEffect<itself> and gives it, as members
// the base may call (befriend the base when they are private):
//   void Reset();                                   the reset convention
//   bool Render(FullFramePass& pass, KpxRenderData& render);
//                                                   the passes of one frame,
//                                                   begun and ready to draw
//   bool OtherAction(int action, void* data);       optional: any action but
//                                                   a reset, 5 and 6 (false
//                                                   when not given)
// The base adds no virtual operation: HandleAction stays the one of KpxPlugin.
#pragma once

#include "effect_frame.h"
#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx_plugin.h"

namespace kpxcf {

// The description record of a full-frame effect: category "Effects",
// version 0.1, flags 128, the input named "Input One".
consteval KpxInformation EffectRecord(const char* name, const char* description, const char* plugin_id) {
    return kpx::EffectRecord({"Effects", name, description, plugin_id, 0, 1, 128, "Input One"});
}

template <class Effect>
class FullFrameEffect : public KpxPlugin {
public:
    bool HandleAction(int action, void* data) final {
        if (IsResetRequest(action, data)) {
            self().Reset();
            return true;
        }
        switch (action) {
        case KPX_ACTION_QUERY_CAPS:
            return AnswerCapabilities(data);
        case KPX_ACTION_RENDER:
            return RenderFrame(static_cast<KpxRenderData*>(data));
        default:
            return self().OtherAction(action, data);
        }
    }

    // False when the host lacked a suite the effect needs.
    bool Usable() const { return m_usable; }

protected:
    // Fetches the Image, Ctrl and GFX suites and counts the instance in the
    // library's module (which fetches the Log suite again).  When one of the
    // four is missing the Log suite, when there, gets the error
    // "<class_name>: host suites missing (...)" and the instance stays
    // unusable; the effect's constructor then adds no controls.
    FullFrameEffect(KpxInformation* info, EffectModule& module, const char* class_name)
        : module_(module), class_name_(class_name) {
        if (KpxGetSuite get_suite = info->get_suite) {
            m_suite_image = static_cast<KpxImageSuite*>(get_suite("Image"));
            m_suite_ctrl = static_cast<KpxCtrlSuite*>(get_suite("Ctrl"));
            m_suite_gfx = static_cast<KpxGfxSuite*>(get_suite("GFX"));
        }
        module_.InstanceCreated(info);
        KpxLogSuite* m_suite_log = module_.Log();
        if (!(m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx)) {
            if (m_suite_log && m_suite_log->Error)
                m_suite_log->Error("%s: host suites missing (%s)", class_name_,
                                   "m_suite_image && m_suite_log && m_suite_ctrl && m_suite_gfx");
            return;
        }
        m_usable = true;
    }
    ~FullFrameEffect() { module_.InstanceDestroyed(); }
    FullFrameEffect(const FullFrameEffect&) = delete;
    FullFrameEffect& operator=(const FullFrameEffect&) = delete;

    // Opens the effect's control page with its heading label on row 0.
    void OpenPage(const char* page, const char* heading) {
        m_suite_ctrl->AddPage(page);
        m_label = Place(m_suite_ctrl->AddLabel(heading), 0);
    }
    // Places a control at (row, column), two columns wide and one row high,
    // and returns it.
    int Place(int control, int row, int column = 0) {
        m_suite_ctrl->Place(control, row, column, 2, 1);
        return control;
    }

    // Answers the actions the effect does not take.
    bool OtherAction(int, void*) { return false; }

    // Adds a slider whose value the effect reads back with SliderFloat.
    int AddSlider(const char* key, const char* label, double value, double min, double max, double step,
                  bool animatable) {
        return m_sliders.Add(m_suite_ctrl, key, label, value, min, max, step, animatable);
    }
    // A slider's value as Ctrl.GetFloat reads it, within the range the
    // slider was made with (a keyed value past an end is read as that end).
    float SliderFloat(int id) const { return m_sliders.Float(m_suite_ctrl, id); }

    KpxImageSuite* m_suite_image = nullptr;
    KpxCtrlSuite* m_suite_ctrl = nullptr;
    KpxGfxSuite* m_suite_gfx = nullptr;
    int m_label = -1;

private:
    Effect& self() { return static_cast<Effect&>(*this); }

    bool RenderFrame(KpxRenderData* render) {
        if (!render) return false;
        FullFramePass pass(module_, m_suite_gfx, module_.Log(), class_name_);
        if (!pass.Begin(render)) return false;
        return self().Render(pass, *render);
    }

    EffectModule& module_;
    const char* class_name_;
    bool m_usable = false;
    kpx::SliderRanges m_sliders;
};

}  // namespace kpxcf
