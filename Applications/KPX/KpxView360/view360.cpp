// KpxView360: a flat perspective view out of 360-degree equirectangular
// media.  The inside of a textured sphere is drawn through the host's
// "View360" program with a perspective camera turned, moved and zoomed by the
// sliders, optionally as an offset from the shot camera of the node.  The
// record and the texts are translated, except the slider labels.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "korvcore/korvcore.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"
#include "kpx/stage.h"
#include "sphere_frame.h"

extern "C" {
// The sphere-record helper fills the common fields; here only the name, description, identifier
// and input name are given.
KPX_RECORD constinit KpxInformation KPX_Info =
    kpxsphere::SphereRecord("Eq->2D Transformer", "Create a 2D view of 360 media",
                            "b39cc990-fbfe-11e5-a837-0800200c9a66", "None");
}

namespace {

// The record's texts in the user's language, from when the library loads.
const bool g_record_translated = (kpxsphere::TranslateRecord(KPX_Info), true);

// Short alias used for every translated control text.
constexpr auto* tr = &kpxsphere::Translate;

constexpr double kPi = 3.14159265358979323846;
// pi / 180.
constexpr double kDegToRad = 0.0174532925199433;
constexpr int kSteps = 16;                          // latitude and longitude steps of the sphere
constexpr int kSide = kSteps + 1;                   // vertices per row and column
// Two indices for each vertex of the first kSteps rows, plus one to close the strip.
constexpr int kIndexCount = kSteps * kSide * 2 + 1;  // 545

kpxsphere::Suites g_suites;
// References into g_suites, so they see the pointers that FetchSuites fills in.
KpxImageSuite*& g_image = g_suites.image;
KpxGfxSuite*& g_gfx = g_suites.gfx;
KpxCtrlSuite*& g_ctrl = g_suites.ctrl;
// When this returns to zero, destroy frees the shared mesh.
int g_instances = 0;

// The sphere: per vertex the position P and the direction T (P turned a
// quarter turn in longitude), and the strip of indices that covers it.
struct SphereMesh {
    // kSide * kSide vertices: position P in [0..2] and direction T in [3..5].
    float vertices[kSide * kSide][6];
    uint16_t indices[kIndexCount];
};
// Shared by all instances, built on the first render and freed with the last instance.
SphereMesh* g_mesh = nullptr;

// t runs from 0 to pi (y = cos t, so row 0 is the pole at y = 1) and p runs from 0 to 2pi. Column
// kSteps repeats column 0's position, which closes the seam. T works out as (-sin t sin p, cos t,
// sin t cos p).
SphereMesh* build_mesh() {
    auto* mesh = new SphereMesh();
    const float pi = float(kPi);
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            float t = float(i) * pi / float(kSteps), p = float(j) * 2.0f * pi / float(kSteps);
            float* v = mesh->vertices[i * kSide + j];
            v[0] = std::sin(t) * std::cos(p);
            v[1] = std::cos(t);
            v[2] = std::sin(t) * std::sin(p);
            v[3] = std::sin(t) * std::cos(p + pi / 2);
            v[4] = std::cos(t);
            v[5] = std::sin(t) * std::sin(p + pi / 2);
        }
    int n = 0;
    // Alternates vertex k of one row with the vertex directly below it, zigzagging rows 0 to
    // kSteps - 1 into one strip.
    for (int k = 0; k < kSteps * kSide; ++k) {
        mesh->indices[n++] = uint16_t(k);
        mesh->indices[n++] = uint16_t(k + kSide);
    }
    // Fills the last slot with vertex (kSteps, 0), so n ends at kIndexCount.
    mesh->indices[n++] = uint16_t(kSteps * kSide);
    return mesh;
}

// Control ids stay -1 until create. The node is the one given in the record at creation.
struct View360 {
    KpxFXNode* node = nullptr;
    int orientation_label = -1, position_label = -1;
    kpxsphere::Orientation orientation;
    int fov = -1;
    int px = -1, py = -1, pz = -1, scale = -1, link_camera = -1, link_position = -1;
    kpx::SliderRanges sliders;
};

// While linked, the FOV slider is disabled because the camera's FOV is used, and the orientation
// and position become offsets. The scale slider shows only when position is linked too.
void update_states(View360* v) {
    const bool linked = g_ctrl->GetBool(v->link_camera);
    if (v->node) v->node->SetCameraLinked(linked);
    g_ctrl->Enable(v->fov, !linked);
    if (linked) {
        g_ctrl->SetLabel(v->orientation_label, tr("Orientation (offset)"));
        g_ctrl->SetLabel(v->position_label, tr("Position (offset)"));
        g_ctrl->Show(v->link_position, true);
        g_ctrl->Show(v->scale, g_ctrl->GetBool(v->link_position));
    } else {
        g_ctrl->SetLabel(v->orientation_label, tr("Orientation"));
        g_ctrl->SetLabel(v->position_label, tr("Position"));
        g_ctrl->Show(v->link_position, false);
        g_ctrl->Show(v->scale, false);
    }
}

// Fails without storing an instance when the suites cannot be fetched. The scale slider and
// position checkbox start hidden until update_states runs.
bool create(KpxInformation* info) {
    if (!kpxsphere::FetchSuites(info, g_suites)) return false;

    auto* v = new View360();
    v->node = info->node;
    if (v->node) v->node->SetNodeOption(false);
    KpxCtrlSuite* c = g_ctrl;
    auto place = [c](int id, float row, float column) { return kpxsphere::PlaceCell(c, id, row, column); };
    v->orientation_label = place(c->AddLabel(tr("Orientation")), 0, 0);
    // The slider labels stay untranslated.
    v->orientation = kpxsphere::AddOrientation(c, v->sliders, 0);
    // Degrees, 5 to 175, defaulting to 90. render converts it to radians.
    v->fov = place(v->sliders.Add(c, "FOV", "FOV", 90, 5, 175, 0.1, true), 4, 0);
    v->position_label = place(c->AddLabel(tr("Position")), 0, 1.5f);
    v->px = place(v->sliders.Add(c, "PX", "X ", 0, -1, 1, 0.01, true), 1, 1.5f);
    v->py = place(v->sliders.Add(c, "PY", "Y ", 0, -1, 1, 0.01, true), 2, 1.5f);
    v->pz = place(v->sliders.Add(c, "PZ", "Z ", 0, -1, 1, 0.01, true), 3, 1.5f);
    // Divides the shot camera's position when position is linked, so the camera's units map onto
    // the unit sphere.
    v->scale = place(v->sliders.Add(c, "LnkScl", tr("Scale"), 1, 1, 100000, 0.01, false), 5, 1.5f);
    v->link_camera = place(c->AddCheckbox("LnkCam", tr("Link to Shot Camera"), false, false), 6, 0);
    v->link_position = place(c->AddCheckbox("LnkPos", tr("Incl. Position"), false, false), 6, 1.5f);
    c->SetTooltip(v->link_camera, tr("Link to the virtual camera of the shot for position and rotation"));
    c->SetTooltip(v->link_position, tr("Also link camera position"));
    c->SetTooltip(v->scale, tr("Sphere size in meters"));
    c->Hide(v->scale);
    c->Hide(v->link_position);

    // The instance is stored and counted only after every control has been added.
    info->instance = v;
    ++g_instances;
    return true;
}

void destroy(KpxInformation* info) {
    // The next render after a new create rebuilds the mesh.
    if (kpxaction::DeleteInstance<View360>(info) && --g_instances == 0) {
        delete g_mesh;
        g_mesh = nullptr;
    }
}

void render(View360* v, KpxRenderData* record) {
    krgfxw::Context* context = g_gfx->GetContext();
    // Acquired first, so every early return below releases it.
    TextureRef* input = g_gfx->GetInputEx(0, record->time, -1, 0);
    if (!input) return;
    if (!context) {
        g_gfx->Release(input);
        return;
    }
    // The target image's own size and flip state take precedence over the record's width and
    // height.
    _image_str* out_format = g_gfx->GetImage(reinterpret_cast<TextureRef*>(record->target));
    bool flipped = false;
    int W = record->width, H = record->height;
    if (out_format) {
        flipped = g_image->IsFlipped(out_format);
        g_image->GetSize(out_format, &W, &H);
    }
    if (W < 1 || H < 1) {
        g_gfx->Release(input);
        return;
    }
    KpxFXNode* source = v->node ? v->node->GetInput(0) : nullptr;
    // With the input node's layout mode at 3, only half of the texture height is sampled (see
    // window_y).
    const bool half = source && source->GetLayoutMode() == 3;

    // Without the program nothing is drawn and the frame is left as it was.
    krFragentProgram* program = krFragentProgram::GetProgram("View360", 2, 0x1000000000000008ull, 0, 0, 0);
    if (!program) {
        g_gfx->Release(input);
        return;
    }
    program->configure(nullptr);
    program->push_shader(false);
    g_gfx->BindTexture(input, true);

    // The shot camera, when linked.
    const bool linked = g_ctrl->GetBool(v->link_camera);
    // Stay zero unless camera data is fetched. Values 0..2 hold the position, 3..5 the angles and
    // 6 the FOV.
    double position[3] = {0, 0, 0}, angles[3] = {0, 0, 0};
    double camera_fov = 0;
    bool have_camera = false;
    if (linked) {
        CameraData camera{};
        if (v->node && CameraRenderStack::get_camera_data(v->node, record->time, &camera)) {
            have_camera = true;
            for (int i = 0; i < 3; ++i) {
                position[i] = camera.values[i];
                angles[i] = camera.values[3 + i];
            }
            camera_fov = camera.values[6];
        }
        // Example: a camera 5 units out with scale 10 sits at 0.5. A scale near zero leaves the
        // position undivided. Without position linking only the camera angles are kept.
        if (g_ctrl->GetBool(v->link_position)) {
            const double scale = v->sliders.Double(g_ctrl, v->scale);
            if (std::fabs(scale) > 1e-9)
                for (double& p : position) p /= scale;
        } else {
            position[0] = position[1] = position[2] = 0;
        }
    }
    // The sliders are absolute when unlinked and offsets on top of the camera when linked.
    position[0] += v->sliders.Double(g_ctrl, v->px);
    position[1] += v->sliders.Double(g_ctrl, v->py);
    position[2] += v->sliders.Double(g_ctrl, v->pz);
    // Linked but without camera data, the slider FOV is used even though its control is disabled.
    const double fov = (have_camera ? camera_fov : v->sliders.Double(g_ctrl, v->fov)) * kDegToRad;

    // The scissor state and viewport are restored after drawing.
    const bool scissor = context->GetScissorTest();
    int viewport[4] = {0, 0, 0, 0};
    context->GetViewport(viewport);
    context->SetViewport(0, 0, W, H);
    context->SetScissorTest(false);

    GfxMatrix* model_view = GfxGetModelViewMatrix();
    GfxMatrix* projection = GfxGetProjectionMatrix();
    model_view->Push();
    projection->Push();
    projection->LoadIdentity();
    // f is the half-height at the near plane 0.01. For example, 90 degrees gives f = 0.01 and, at
    // 16:9, half-width 0.0178. The far plane 10 lies beyond any point of the unit sphere from an
    // offset of at most 1 per axis.
    const double f = std::tan(fov / 2) * 0.01, aspect = double(W) / double(H);
    // Top and bottom swap with the origin convention, so the view stays upright.
    if (context->IsOriginTop())
        projection->Frustum(-f * aspect, f * aspect, -f, f, 0.01, 10);
    else
        projection->Frustum(-f * aspect, f * aspect, f, -f, 0.01, 10);
    model_view->LoadIdentity();
    model_view->Scale(1, kr_get_framebuffer_y_scale(), 1);
    // Camera rotations come first, so the slider rotations and translation act as offsets within
    // the camera's frame.
    if (have_camera) {
        model_view->Rotate(float(angles[2]), 0, 0, 1);
        model_view->Rotate(float(angles[0]), 1, 0, 0);
        model_view->Rotate(float(angles[1]), 0, 1, 0);
    }
    model_view->Rotate(v->sliders.Float(g_ctrl, v->orientation.roll), 0, 0, 1);
    model_view->Rotate(v->sliders.Float(g_ctrl, v->orientation.pitch), 1, 0, 0);
    model_view->Rotate(v->sliders.Float(g_ctrl, v->orientation.yaw), 0, 1, 0);
    model_view->Translate(float(position[0]), float(position[1]), float(position[2]));

    const float clear[4] = {0, 0, 0, 0};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);
    float window_y = 0, window_h = 1;
    // Picks the lower or upper half of the texture depending on whether the target is flipped.
    if (half) {
        window_y = flipped ? 0.0f : 0.5f;
        window_h = 0.5f;
    }
    program->set_sphere_tx_xywh(0, window_y, 1, window_h, -1);
    program->update_mvp_mat(nullptr);

    if (!g_mesh) g_mesh = build_mesh();
    if (GfxPrimitiveRenderer* sphere = GfxPrimitiveRenderer::Get(context)) {
        sphere->Color(1, 1, 1);
        sphere->Begin(GFX_TRIANGLE_STRIP);
        // The strip feeds direction T as a 3D texture coordinate and P as the position.
        for (uint16_t index : g_mesh->indices) {
            const float* vertex = g_mesh->vertices[index];
            sphere->TexCoord3f(vertex[3], vertex[4], vertex[5]);
            sphere->Vertex3f(vertex[0], vertex[1], vertex[2]);
        }
        sphere->End();
    }

    // Undoes the shader, binding, input, viewport, scissor and matrix changes.
    program->pop_shader();
    g_gfx->BindTexture(input, false);
    g_gfx->Release(input);
    context->SetScissorTest(scissor);
    context->SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    model_view->Pop();
    projection->Pop();
}

// Only the two checkboxes change which controls show.
void control_changed(View360* v, int id) {
    if (id == v->link_camera || id == v->link_position) update_states(v);
}

}  // namespace

// LOADED runs update_states, so restored checkbox values set the labels and visibility.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<View360> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstanceAndData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstance, kpxsphere::RenderAnsweringTrue<View360, render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, CallWithControlId<control_changed>},
        {KPX_ACTION_LOADED, kNeedsInstance, Call<update_states>},
    };
    return Answer(kActions, info, action, data);
}
