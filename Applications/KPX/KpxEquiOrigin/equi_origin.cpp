// KpxEquiOrigin: re-projects 360-degree (or 180-degree) equirectangular media
// as if the camera stood at another point inside the sphere.  The record is
// translated; the control texts are shown as they are.
#include <cstdint>
#include <cstring>

#include "equi_origin_shader.h"
#include "korvcore/korvcore.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"
#include "sphere_frame.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info =
    kpxsphere::SphereRecord("Eq Camera", "Adjust spherical view camera position",
                            "8de3b9e0-43ca-4e19-96e7-628d65c88239", "None");
}

namespace {

// The record's texts in the user's language, from when the library loads.
const bool g_record_translated = (kpxsphere::TranslateRecord(KPX_Info), true);

// Cache keys; destroy releases the programs under the same keys.
constexpr const char* kKey360 = "equi_origin_360";
constexpr const char* kKey180 = "equi_origin_180";
constexpr int kVrMode180 = 4;       // NodeV2.GetVrMode: 180-degree media
constexpr int kViewSideBySide = 2;  // NodeV2.GetViewIndex: side-by-side stereo
constexpr int kViewStacked = 3;     // NodeV2.GetViewIndex: stacked stereo

kpxsphere::Suites g_suites;
// References into g_suites, so the copy made in create updates them as well.
KpxGfxSuite*& g_gfx = g_suites.gfx;
KpxCtrlSuite*& g_ctrl = g_suites.ctrl;
KpxNodeV2Suite* g_nodev2 = nullptr;
// Counts live instances; the cached programs are released when it falls back to 0.
int g_instances = 0;
// Fetched lazily by render, one per mode, and shared by all instances.
krgfxw::ShaderProgram* g_program_360 = nullptr;
krgfxw::ShaderProgram* g_program_180 = nullptr;

struct EquiOrigin {
    KpxFXNode* node = nullptr;
    // Control ids stay -1 until create places them.
    int x = -1, y = -1, z = -1, inside = -1;
    kpx::SliderRanges sliders;
};

bool create(KpxInformation* info) {
    // Published only when every suite came: live instances use them.
    kpxsphere::Suites suites;
    const bool found = kpxsphere::FetchSuites(info, suites);
    auto* nodev2 = static_cast<KpxNodeV2Suite*>(kpxsphere::FetchSuite(info, "NodeV2"));
    // On failure no instance is made and the globals keep their earlier values.
    if (!found || !nodev2) return false;
    g_suites = suites;
    g_nodev2 = nodev2;

    // Owned through info->instance until destroy deletes it.
    auto* e = new EquiOrigin();
    e->node = info->node;
    KpxCtrlSuite* c = g_ctrl;
    // The label goes in row 0, the three sliders in rows 1 to 3 and the checkbox in row 4, all in
    // column 0.
    kpxsphere::PlaceCell(c, c->AddLabel("Position"), 0, 0);
    // The sphere has radius 1, so a coordinate beyond ±1 can move the origin outside it, where
    // rays may miss and turn black. At the default (0, 0, 0), b = 0 and disc = 1, so every ray
    // hits at t1 = 1.
    e->x = kpxsphere::PlaceCell(c, e->sliders.Add(c, "XOri", "X ", 0, -5, 5, 0.001, true), 1, 0);
    e->y = kpxsphere::PlaceCell(c, e->sliders.Add(c, "YOri", "Y ", 0, -5, 5, 0.001, true), 2, 0);
    e->z = kpxsphere::PlaceCell(c, e->sliders.Add(c, "ZOri", "Z ", 0, -5, 5, 0.001, true), 3, 0);
    e->inside = kpxsphere::PlaceCell(c, c->AddCheckbox("insi", "Show Inside", false, false), 4, 0);
    info->instance = e;
    ++g_instances;
    return true;
}

void destroy(KpxInformation* info) {
    // Only a deletion actually made counts down. The last one releases both programs and clears
    // the pointers, so a later instance fetches them again.
    if (kpxaction::DeleteInstance<EquiOrigin>(info) && --g_instances == 0) {
        if (g_program_360) krgfxw::shader_cache::release_shader(kKey360);
        if (g_program_180) krgfxw::shader_cache::release_shader(kKey180);
        g_program_360 = nullptr;
        g_program_180 = nullptr;
    }
}

void render(EquiOrigin* e, KpxRenderData* record) {
    TextureRef* input = g_gfx->GetInputEx(0, record->time, -1, 0);
    if (!input) return;
    const bool half = g_nodev2->GetVrMode() == kVrMode180;
    // A reference to the global cache, so the lookup below fills it for later renders.
    krgfxw::ShaderProgram*& program = half ? g_program_180 : g_program_360;
    const sg_shader_builder builder =
        half ? equirectangular_origin_prog_180_shader_desc : equirectangular_origin_prog_360_shader_desc;
    if (!program) program = krgfxw::shader_cache::find_or_new_shader(half ? kKey180 : kKey360, builder, nullptr, nullptr);
    // The input is released on this early return too.
    if (!program) {
        g_gfx->Release(input);
        return;
    }

    const int view = g_nodev2->GetViewIndex();
    equi_origin_fs_params_t fs{};
    // flipA 0 and flipB 1 leave v' equal to v.
    fs.flipA = 0;
    fs.flipB = 1;
    // Side by side: stereoXB 2 gives col = floor(2u), so u = 0.75 is col 1, and the longitude
    // covers 2 * (0.75 - 0.5) = 0.5 of that eye's half. The hit's x is mapped back into that half
    // as 0.5 * col + 0.5 * fraction.
    fs.stereoXA = view == kViewSideBySide ? 0.5f : 1.0f;
    fs.stereoXB = view == kViewSideBySide ? 2.0f : 1.0f;
    fs.stereoYA = view == kViewStacked ? 0.5f : 1.0f;
    fs.stereoYB = view == kViewStacked ? 2.0f : 1.0f;
    fs.origin[0] = e->sliders.Float(g_ctrl, e->x);
    fs.origin[1] = e->sliders.Float(g_ctrl, e->y);
    fs.origin[2] = e->sliders.Float(g_ctrl, e->z);
    fs.inside = g_ctrl->GetBool(e->inside) ? 1 : 0;
    equi_origin_vs_params_t vs;
    // Copies the host's 16-float matrix, 64 bytes.
    std::memcpy(vs.ModelViewProjectionMatrix, GfxGetModelViewProjectionMatrix(), sizeof vs);
    kpxsk::apply_uniforms(program, builder, &vs, sizeof vs, &fs, sizeof fs);

    // Linear filtering, repeating across the longitude seam, clamped at the
    // poles.  The sampler state is set before the bind: the host takes it
    // over when it binds.
    kpxsphere::BindInput(g_gfx, input, 2, 0);
    krgfxw::Context* context = g_gfx->GetContext();
    // Draws only when a context exists and UseProgram returns 0, then unbinds the program.
    if (context && context->UseProgram(program) == 0) {
        kpxsphere::DrawFrameQuad(context, record->width, record->height);
        context->UseProgram(nullptr);
    }
    // Every path that got a program reaches this point, where the input is unbound and released.
    g_gfx->BindTexture(input, false);
    g_gfx->Release(input);
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    // render returns nothing; the wrapper supplies the answer to the render action.
    static constexpr Row<EquiOrigin> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstanceAndData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstance, kpxsphere::RenderAnsweringTrue<EquiOrigin, render>},
    };
    return Answer(kActions, info, action, data);
}
