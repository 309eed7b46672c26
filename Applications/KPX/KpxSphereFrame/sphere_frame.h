// What the 360-degree plug-ins (2D-to-equirectangular, view, camera origin)
// share: their record's texts in the user's language, the host suites they
// fetch, the yaw, pitch and roll sliders, the input's binding with its
// sampler state, the frame drawn as one quad, and the render row of their
// action entry (kpxaction).
#pragma once


#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"

namespace kpxsphere {

// The description record of a 360-degree plug-in: category "Effects VR",
// version 1.0, flags 240.  The texts are the untranslated ones (see
// TranslateRecord).
consteval KpxInformation SphereRecord(const char* name, const char* description, const char* plugin_id,
                                      const char* input_names) {
    return kpx::EffectRecord({"Effects VR", name, description, plugin_id, 1, 0, 240, input_names});
}

// A text in the user's language (no context).
const char* Translate(const char* text);

// Puts the record's category, name, description, rights notice and input
// names in the user's language; each plug-in does this when its library
// loads.
void TranslateRecord(KpxInformation& record);

// The suites every one of these plug-ins needs.
struct Suites {
    KpxLogSuite* log = nullptr;
    KpxImageSuite* image = nullptr;
    KpxGfxSuite* gfx = nullptr;
    KpxCtrlSuite* ctrl = nullptr;
};

// One suite through the record's get_suite function; null when the record
// has none or the host lacks the suite.
void* FetchSuite(const KpxInformation* info, const char* name);

// Fetches Log, Image, GFX and Ctrl; true when all four came.  `suites` is
// written only then.
bool FetchSuites(const KpxInformation* info, Suites& suites);

// Places a control in one cell at (row, column) and returns it.
int PlaceCell(KpxCtrlSuite* ctrl, int control, float row, float column);

// The orientation sliders, keys "Yaw", "Pitch" and "Roll", -360 to 360
// degrees in steps of 0.01, default 0.
struct Orientation {
    int yaw = -1, pitch = -1, roll = -1;
};

// Adds them on rows 1 to 3 of `column`, labelled by `label` applied to
// "Yaw", "Pitch" and "Roll" (the texts as they are when null), their ranges
// kept in `sliders` for reading them back.
Orientation AddOrientation(KpxCtrlSuite* ctrl, kpx::SliderRanges& sliders, float column,
                           const char* (*label)(const char*) = nullptr);

// Sets the input's sampler state (linear filtering, the given wrap codes),
// then binds it: the host takes the state over when it binds.
void BindInput(KpxGfxSuite* gfx, TextureRef* input, int wrap_s, int wrap_t);

// Draws the frame, width x height pixels, as one quad with the unit square's
// texture coordinates; `flip_v` runs v from 1 at the top to 0 at the bottom.
void DrawFrameQuad(krgfxw::Context* context, int width, int height, bool flip_v = false);

// A render row for a plug-in whose render answers true whether it drew or
// not; a null render record draws nothing.
template <class Instance, void (*Render)(Instance*, KpxRenderData*)>
bool RenderAnsweringTrue(KpxInformation*, Instance* instance, int, void* record) {
    if (record) Render(instance, static_cast<KpxRenderData*>(record));
    return true;
}

}  // namespace kpxsphere
