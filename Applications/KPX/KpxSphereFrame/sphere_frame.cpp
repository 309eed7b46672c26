// The shared frame of the 360-degree plug-ins.
#include "sphere_frame.h"

#include "korvcore/korvcore.h"
#include "kpx/translate_record.h"

namespace kpxsphere {

const char* Translate(const char* text) { return kr_pgettext(nullptr, text); }

void TranslateRecord(KpxInformation& record) { kpx::TranslateRecord(record); }

// Null when the record or its get_suite is missing, so callers check one pointer.
void* FetchSuite(const KpxInformation* info, const char* name) {
    return info && info->get_suite ? info->get_suite(name) : nullptr;
}

bool FetchSuites(const KpxInformation* info, Suites& suites) {
    // Fetched into a copy and published only when all four came: live
    // instances render through the library-wide set.
    Suites fetched;
    fetched.log = static_cast<KpxLogSuite*>(FetchSuite(info, "Log"));
    fetched.image = static_cast<KpxImageSuite*>(FetchSuite(info, "Image"));
    fetched.gfx = static_cast<KpxGfxSuite*>(FetchSuite(info, "GFX"));
    fetched.ctrl = static_cast<KpxCtrlSuite*>(FetchSuite(info, "Ctrl"));
    // Any one missing leaves `suites` as it was, not partly filled.
    if (!(fetched.log && fetched.image && fetched.gfx && fetched.ctrl)) return false;
    suites = fetched;
    return true;
}

// Returns the id it was given, so adding and placing a control fit in one expression, as
// AddOrientation does.
int PlaceCell(KpxCtrlSuite* ctrl, int control, float row, float column) {
    ctrl->Place(control, row, column, 1, 1);
    return control;
}

Orientation AddOrientation(KpxCtrlSuite* ctrl, kpx::SliderRanges& sliders, float column,
                           const char* (*label)(const char*)) {
    auto text = [label](const char* t) { return label ? label(t) : t; };
    Orientation o;
    // Rows 1 to 3 of the column, leaving row 0 to the caller; each slider's range is recorded in
    // `sliders` as it is added.
    o.yaw = PlaceCell(ctrl, sliders.Add(ctrl, "Yaw", text("Yaw"), 0, -360, 360, 0.01, true), 1, column);
    o.pitch = PlaceCell(ctrl, sliders.Add(ctrl, "Pitch", text("Pitch"), 0, -360, 360, 0.01, true), 2, column);
    o.roll = PlaceCell(ctrl, sliders.Add(ctrl, "Roll", text("Roll"), 0, -360, 360, 0.01, true), 3, column);
    return o;
}

void BindInput(KpxGfxSuite* gfx, TextureRef* input, int wrap_s, int wrap_t) {
    // Without a texture node the sampler state is left as it is, but the input is bound all the
    // same.
    if (TextureNode* sampler = gfx->GetTextureNode(input)) {
        sampler->SetMinFilter(1);
        sampler->SetMagFilter(1);
        sampler->SetWrapS(wrap_s);
        sampler->SetWrapT(wrap_t);
    }
    gfx->BindTexture(input, true);
}

void DrawFrameQuad(krgfxw::Context* context, int width, int height, bool flip_v) {
    GfxPrimitiveRenderer* quad = GfxPrimitiveRenderer::Get(context);
    if (!quad) return;
    // `top` is the v of the vertices at y = 0 and `bottom` its complement: 0 and 1 normally, 1 and
    // 0 with flip_v.
    const float top = flip_v ? 1.0f : 0.0f, bottom = 1.0f - top;
    // Four vertices as a strip, (0,0), (w,0), (0,h), (w,h), make the two triangles that cover the
    // rectangle.
    quad->Begin(GFX_TRIANGLE_STRIP);
    quad->TexCoord2f(0, top);
    quad->Vertex2i(0, 0);
    quad->TexCoord2f(1, top);
    quad->Vertex2i(width, 0);
    quad->TexCoord2f(0, bottom);
    quad->Vertex2i(0, height);
    quad->TexCoord2f(1, bottom);
    quad->Vertex2i(width, height);
    quad->End();
}

}  // namespace kpxsphere
