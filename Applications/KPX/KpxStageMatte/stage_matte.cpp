// KpxStageMatte ("Stage Matte"): a matte of where the LED walls of the active
// stage appear from the shot camera (white walls on transparent black, or the
// reverse).  With a "Foreground" input the matte becomes its alpha; with a
// "Background" as well the foreground is composited over the background
// through the matte, plainly or with the host's multi-band blender.  The
// matte's edge can be moved ("Expand") and softened ("Feather").
#include <array>
#include <cmath>
#include <new>

#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "kpx/action_table.h"
#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/stage.h"
#include "kpx/translate_record.h"
#include "stage_suites.h"

extern "C" {
// The input names give the order Render fetches them in: input 0 is the foreground, input 1 the
// background. The record is fixed at compile time and its texts are translated at load.
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Mirovel", "Stage Matte", "Generate matte image from a stage setup", "9c87836c-3351-492d-baa5-4b0740986d82", 1,
     0, 64, "Foreground,Background", "54CF782F-8CE5-4377-B62F-E986BB66266C"},
    0, 2);
}

namespace {

// The record's category, name and description in the user's language, set
// when the library is loaded.
[[maybe_unused]] const bool g_record_translated =
    kpx::TranslateRecordTexts(KPX_Info, kpx::kCategory | kpx::kName | kpx::kDescription);

using stage_frame::ActiveStage;
using stage_frame::g_suites;
using stage_frame::tr;

// Keeps the wall's index, not the wall: RenderMatte looks it up again in the active stage each
// frame and skips it when the index no longer gives a wall.
struct WallMesh {
    GfxMeshRenderer* renderer;
    int wall;
};

// A temporary render target, given back when it goes out of scope.
struct TempTarget {
    RBTextureRef* target = nullptr;
    // `target` stays null when the reference cannot be made or allocated, and each user checks it
    // before binding.
    TempTarget(int w, int h, const char* name) {
        _image_str format{w, h, 4, 3, nullptr};
        target = RBTextureRef::NewRef(&format, name, 3, 0, false);
        if (target && !target->Allocate()) {
            // Not acquired: given back all the same (slot 8), the host's
            // way of ending a target it made.
            target->Release();
            target = nullptr;
        }
    }
    ~TempTarget() {
        if (target) target->Release();
    }
    TempTarget(const TempTarget&) = delete;
    TempTarget& operator=(const TempTarget&) = delete;
};

// A material's colour (slot 5) and its two other colours (slots 10 and 14,
// cleared), set through the material's table, where the host keeps these
// operations.
void SetUpMaterial(GfxMaterial& material, float r, float g, float b, float a) {
    using SetColours = void (*)(GfxMaterial*, float, float, float, float);
    // The material's first word is read as a pointer to a table of functions, each taking the
    // material and four floats.
    SetColours* const table = *reinterpret_cast<SetColours* const*>(&material);
    table[5](&material, r, g, b, a);
    table[10](&material, 0, 0, 0, 0);
    table[14](&material, 0, 0, 0, 0);
}

// 4x4 float matrices, column-major (OpenGL layout).
using Matrix = std::array<float, 16>;

constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Column-major product: element (row, col) of the result is the sum over k of a(row, k) times b(k,
// col), so a * b applies b to a vector first.
Matrix operator*(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = sum;
        }
    return r;
}

// A rotation by `degrees` about the axis (x, y, z), as glRotate makes it.
Matrix Rotation(float degrees, float x, float y, float z) {
    const double length = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
    const double angle = degrees * M_PI / 180.0, c = std::cos(angle), s = std::sin(angle);
    const double ux = x / length, uy = y / length, uz = z / length;
    Matrix r = kIdentity;
    r[0] = float(ux * ux * (1 - c) + c);
    r[1] = float(uy * ux * (1 - c) + uz * s);
    r[2] = float(uz * ux * (1 - c) - uy * s);
    r[4] = float(ux * uy * (1 - c) - uz * s);
    r[5] = float(uy * uy * (1 - c) + c);
    r[6] = float(uz * uy * (1 - c) + ux * s);
    r[8] = float(ux * uz * (1 - c) + uy * s);
    r[9] = float(uy * uz * (1 - c) - ux * s);
    r[10] = float(uz * uz * (1 - c) + c);
    return r;
}

Matrix Translation(float x, float y, float z) {
    Matrix t = kIdentity;
    t[12] = x, t[13] = y, t[14] = z;
    return t;
}

// Lives from create until the destroy action; stage updates arrive through OnStageUpdate and
// action 666, which only mark state, and the wall meshes are remade at the next matte render. The
// destructor frees meshes, scene renderer and distance transform.
class KpxStageMatte final : public StageUpdateNotificationClient {
public:
    explicit KpxStageMatte(KpxFXNode* n) : node(n) {}
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    ~KpxStageMatte() {
        ClearMeshes();
        if (renderer) GfxSceneRenderer::Destroy(renderer);
        delete distance;
    }
    bool OnStageUpdate(StageConfig* stage, int flag) override {
        // Only flag 0 is passed on to the node as a stage change; every update, whatever its flag,
        // invalidates the node when there is one and answers true.
        if (flag == 0) stage_frame::SendStageChanged(node, stage);
        if (node) node->Invalidate(-1.0, -1.0);
        return true;
    }

    bool BuildControls();
    void SetStageLabel();
    void ClearMeshes();
    void RebuildWallMeshes();
    bool RenderMatte(double time, RBTextureRef* target, int width, int height, bool invert);
    void ExtendAlpha(RBTextureRef* target);
    bool Render(KpxRenderData* data);
    bool RenderMatteComposite(KpxRenderData* data, TextureRef* fg, TextureRef* bg, int W, int H);

    KpxFXNode* node;
    GfxSceneRenderer* renderer = nullptr;
    kr_vector<WallMesh> meshes;
    bool meshes_dirty = true;
    GfxMaterial wall_material, cut_material;
    int stage_label = -1, invert = -1, expand = -1, feather = -1, blend = -1;
    kpx::SliderRanges sliders;
    GfxDistanceTransform* distance = nullptr;
};

bool KpxStageMatte::BuildControls() {
    stage_label = g_suites.ctrl->AddLabel("");
    invert = g_suites.ctrl->AddCheckbox("Invert", tr("Invert"), false, false);
    expand = sliders.Add(g_suites.ctrl, "Expand", tr("Expand"), 0, -2048, 2048, 0.001, false);
    feather = sliders.Add(g_suites.ctrl, "Feather", tr("Feather"), 0, -2048, 2048, 0.001, false);
    blend = g_suites.ctrl->AddCheckbox("Blend", tr("Blend"), false, false);
    // All five are made before any is checked; one negative id places nothing and makes the result
    // false, which create passes to KeepIfBuilt.
    if (stage_label < 0 || invert < 0 || expand < 0 || feather < 0 || blend < 0) return false;
    // The label gets a span of 3 where the others take 1 by 1; the rest sit on rows 1 to 4 of
    // column 0.
    g_suites.ctrl->Place(stage_label, 0, 0, 3, 1);
    g_suites.ctrl->Place(invert, 1, 0, 1, 1);
    g_suites.ctrl->Place(expand, 2, 0, 1, 1);
    g_suites.ctrl->Place(feather, 3, 0, 1, 1);
    g_suites.ctrl->Place(blend, 4, 0, 1, 1);
    return true;
}

void KpxStageMatte::SetStageLabel() {
    // Without an active stage the label is emptied rather than left showing
    // a stage that is gone.
    StageConfig* stage = ActiveStage();
    g_suites.ctrl->SetLabel(stage_label, stage ? stage->GetLabel() : "");
}

void KpxStageMatte::ClearMeshes() {
    for (WallMesh& m : meshes) GfxMeshRenderer::Destroy(m.renderer);
    meshes.clear();
}

void KpxStageMatte::RebuildWallMeshes() {
    // Runs only on the first render or after a stage change; otherwise the existing meshes are
    // kept.
    if (!meshes_dirty) return;
    ClearMeshes();
    if (StageConfig* stage = ActiveStage()) {
        for (int i = 0; i < stage->GetWallCount(); ++i) {
            LedWall* wall = stage->GetWall(i);
            KrMeshObj* model = wall ? wall->GetModel() : nullptr;
            // Walls without a model are skipped; so is a mesh that cannot be made, take the model
            // or be stored, its renderer being destroyed first.
            if (!model) continue;
            GfxMeshRenderer* mesh = GfxMeshRenderer::Create();
            if (!mesh) continue;
            if (!mesh->SetMesh(model) || !meshes.push_back(WallMesh{mesh, i})) {
                GfxMeshRenderer::Destroy(mesh);
                continue;
            }
        }
    }
    // Cleared even with no active stage, so an empty list is kept until the next stage change.
    meshes_dirty = false;
}

bool KpxStageMatte::RenderMatte(double time, RBTextureRef* target, int width, int height, bool inverted) {
    if (!renderer) return false;
    RebuildWallMeshes();
    const float clear_wall[4] = {0, 0, 0, 0}, clear_cut[4] = {1, 1, 1, 1};
    // Normal: transparent black everywhere, walls drawn in the white wall material. Inverted:
    // opaque white, walls drawn in the transparent black cut material (colours set in create).
    GfxClearBackground(krgfxw::CLEAR_COLOUR, inverted ? clear_cut : clear_wall, 1.0f, 0);
    GfxMaterial* material = inverted ? &cut_material : &wall_material;

    CameraData camera{};
    double position[3] = {0, 0, 0}, angles[3] = {0, 0, 0}, fov = 30.0;
    // Camera values 0 to 2 are the position, 3 to 5 the angles and 6 the field of view; without
    // camera data the camera sits at the origin, unrotated, with 30 degrees.
    if (CameraRenderStack::get_camera_data(node, time, &camera)) {
        for (int i = 0; i < 3; ++i) {
            position[i] = camera.values[i];
            angles[i] = camera.values[3 + i];
        }
        fov = camera.values[6];
    }
    // A field of view that gives no perspective (0, 180 degrees or more, not
    // a number) and an output without rows would divide by zero: the matte
    // then uses the default 30 degrees, and an empty output fails.
    if (!(fov > 0 && fov < 180)) fov = 30.0;
    if (width <= 0 || height <= 0) return false;
    // A perspective projection with fov as the vertical angle, e being tan(fov / 2) in radians.
    // For 30 degrees at 1920 x 1080, e is about 0.268, so projection[5] is about 3.73 and
    // projection[0] = 1 / (1.778 * 0.268) about 2.10.
    const float e = std::tan(float(fov * 0.0174532925199433) / 2.0f);
    const float aspect = float(width) / float(height);
    const float a = aspect * e;
    float projection[16] = {};
    projection[0] = 1.0f / a;
    projection[5] = 1.0f / e;
    projection[10] = -1.0002f;
    projection[11] = -1.0f;
    projection[14] = -0.20002f;
    // When the target's image is flipped, the y scale is negated so the rendering is mirrored
    // vertically to match it.
    if (_image_str* format = target ? g_suites.gfx->GetImage(target) : nullptr)
        if (g_suites.image->IsFlipped(format)) projection[5] = -projection[5];
    renderer->SetProjection(projection);
    // The inverse of the camera's placement: applied to a wall point right to left, it first moves
    // by the negated position, then turns by angles[1] about y, -angles[0] about x and -angles[2]
    // about z.
    const Matrix view = kIdentity * Rotation(float(-angles[2]), 0, 0, 1) * Rotation(float(-angles[0]), 1, 0, 0) *
                        Rotation(float(angles[1]), 0, 1, 0) *
                        Translation(float(-position[0]), float(-position[1]), float(-position[2]));
    renderer->SetView(view.data());
    renderer->Begin();
    StageConfig* stage = ActiveStage();
    // Each wall's scale, position and rotation are read from the stage at draw time, so moving a
    // wall needs no rebuild of the meshes.
    for (WallMesh& m : meshes) {
        LedWall* wall = stage ? stage->GetWall(m.wall) : nullptr;
        if (!wall) continue;
        double x, y, z;
        m.renderer->SetScale(wall->GetScale());
        wall->GetPosition(&x, &y, &z);
        m.renderer->SetPosition(x, y, z);
        wall->GetRotation(&x, &y, &z);
        m.renderer->SetRotation(x, y, z);
        m.renderer->SetMaterial(material);
        m.renderer->Draw(renderer);
    }
    renderer->End();
    return true;
}

void KpxStageMatte::ExtendAlpha(RBTextureRef* target) {
    const double e = sliders.Double(g_suites.ctrl, expand), f = sliders.Double(g_suites.ctrl, feather);
    // Both zero leaves the matte as rendered and makes no distance transform.
    if (e == 0 && f == 0) return;
    // Made on first need and kept; if allocation fails the matte is left unchanged this time and
    // creation is tried again on the next call.
    if (!distance) {
        distance = new (std::nothrow) GfxDistanceTransform();
        if (!distance) return;
        distance->SetMetric(1);
        distance->Prepare();
    }
    distance->ExtendAlpha(nullptr, target, target, e, f);
}

bool KpxStageMatte::RenderMatteComposite(KpxRenderData* data, TextureRef* fg, TextureRef* bg, int W, int H) {
    const double f = std::fabs(sliders.Double(g_suites.ctrl, feather));
    // Pyramid depth from the feather width: |feather| 10 gives log2 10 = 3.32, so 4 levels; a
    // width of 1 or less gives 0, and the plain blend is used even when Blend is checked.
    const int levels = f > 1 ? int(std::ceil(std::log2(f))) : 0;
    const bool inverted = g_suites.ctrl->GetBool(invert);
    if (g_suites.ctrl->GetBool(blend) && levels > 0) {
        TempTarget alpha(W, H, "StageMatte:Alpha");
        // Returning here releases the temporary target through TempTarget's destructor, as on
        // every return below.
        if (!alpha.target || !alpha.target->Bind()) return false;
        const bool matte = RenderMatte(data->time, alpha.target, W, H, inverted);
        alpha.target->UnBind(true);
        if (!matte) return false;
        ExtendAlpha(alpha.target);
        const float white[4] = {1, 1, 1, 1};
        TempTarget fgt(W, H, "StageMatte:FG");
        TempTarget bgt(W, H, "StageMatte:BG");
        if (!fgt.target || !bgt.target) return false;
        // Each buffer is drawn while it is bound; the copy goes into that
        // buffer, not into the output.
        if (fgt.target->Bind()) {
            g_suites.gfx->Blit(fgt.target, fg, 0, 0, W, H, false, false);
            gl_blendfunc(0, 1, 1, 0);
            GfxSetColor4f(white[0], white[1], white[2], white[3]);
            kr_blit_buffer(alpha.target, 0, 0, false, false);
            gl_blend(0, 0);
            fgt.target->UnBind(true);
        }
        if (bgt.target->Bind()) {
            const float opaque_black[4] = {0, 0, 0, 1};
            GfxClearBackground(krgfxw::CLEAR_COLOUR, opaque_black, 1.0f, 0);
            gl_blendfunc(1, 0, 0, 1);
            g_suites.gfx->Blit(bgt.target, bg, 0, 0, W, H, false, false);
            gl_blendfunc(0, 1, 0, 7);
            GfxSetColor4f(white[0], white[1], white[2], white[3]);
            kr_blit_buffer(alpha.target, 0, 0, false, false);
            gl_blend(0, 0);
            bgt.target->UnBind(true);
        }
        // Both copies are handed to the blender as images, with equal unit weights over the whole
        // area; its result is written into the render's target.
        KrClImage* fg_image = KrClImage::Create(fgt.target);
        KrClImage* bg_image = KrClImage::Create(bgt.target);
        bool ok = false;
        if (fg_image && bg_image) {
            GfxMultiBandBlenderCl blender;
            const int area[4] = {0, 0, W, H};
            const float weights[4] = {1, 1, 1, 1};
            // The steps run in order and the first failing one stops the rest, leaving ok false.
            ok = blender.Prepare(W, H, levels) && blender.Feed(fg_image, area, weights) &&
                 blender.Feed(bg_image, area, weights) && blender.Blend(data->target);
        }
        if (fg_image) fg_image->Release();
        if (bg_image) bg_image->Release();
        return ok;
    }
    // Plain blend: background colour with the matte as alpha, then the
    // foreground where the matte is set.
    if (!RenderMatte(data->time, data->target, W, H, inverted)) return false;
    ExtendAlpha(data->target);
    // The target already holds the matte: the background is blitted under one blend function, then
    // the foreground under another.
    gl_blendfunc(1, 0, 0, 1);
    g_suites.gfx->Blit(data->target, bg, 0, 0, W, H, false, false);
    gl_blendfunc(8, 9, 0, 1);
    g_suites.gfx->Blit(data->target, fg, 0, 0, W, H, false, false);
    gl_blend(0, 0);
    return true;
}

bool KpxStageMatte::Render(KpxRenderData* data) {
    TextureRef* fg = g_suites.gfx->GetInput(0, data->time, -1);
    TextureRef* bg = g_suites.gfx->GetInput(1, data->time, -1);
    bool ok;
    int W = 0, H = 0;
    // W and H come from the target's image, so the matte matches the output size; an empty output
    // makes RenderMatte fail.
    g_suites.image->GetSize(g_suites.gfx->GetImage(data->target), &W, &H);
    const bool inverted = g_suites.ctrl->GetBool(invert);
    if (!fg) {
        ok = RenderMatte(data->time, data->target, W, H, inverted);
        if (ok) {
            ExtendAlpha(data->target);
            data->result_flag = 1;
        }
    } else if (!bg) {
        ok = RenderMatte(data->time, data->target, W, H, inverted);
        ExtendAlpha(data->target);
        gl_blendfunc(1, 0, 0, 1);
        g_suites.gfx->Blit(data->target, fg, 0, 0, W, H, false, false);
        gl_blend(0, 0);
        data->result_flag = 1;
    } else {
        ok = RenderMatteComposite(data, fg, bg, W, H);
    }
    if (fg) g_suites.gfx->Release(fg);
    if (bg) g_suites.gfx->Release(bg);
    return ok;
}

bool create(KpxInformation* info) {
    // Fails before allocating when the suites cannot be fetched. A scene renderer that cannot be
    // made is not fatal here: RenderMatte then answers false.
    if (!stage_frame::FetchSuites(info, "KpxStageMatte", false)) return false;
    auto* p = new (std::nothrow) KpxStageMatte(info->node);
    if (!p) return false;
    p->renderer = GfxSceneRenderer::Create();
    SetUpMaterial(p->wall_material, 1, 1, 1, 1);
    SetUpMaterial(p->cut_material, 0, 0, 0, 0);
    if (info->node) {
        info->node->SetCameraLinked(true);
        info->node->SetCacheFormat(4, 3, "EXR");
    }
    if (!kpxaction::KeepIfBuilt(info, p, p->BuildControls(), g_suites.log, "KpxStageMatte")) return false;
    if (ActiveStage()) p->SetStageLabel();
    return true;
}

// Action 666: the stage changed; its label and walls are taken again.
void stage_changed(KpxStageMatte* p) {
    // Only marks the meshes dirty; they are remade at the next matte render, not here.
    p->SetStageLabel();
    p->meshes_dirty = true;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    // Each row names an action, what it needs (nothing, an instance, or an instance and data) and
    // its handler; Answer picks the row for the action. Control, file, load and value changes are
    // answered with AnswerTrue, as the render reads the controls afresh each time.
    static constexpr Row<KpxStageMatte> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, DestroyInstance},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstance, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<&KpxStageMatte::Render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, AnswerTrue},
        {KPX_ACTION_SET_FILE, kNeedsInstance, AnswerTrue},
        {KPX_ACTION_LOADED, kNeedsInstance, AnswerTrue},
        {KPX_ACTION_VALUES_CHANGED, kNeedsInstance, AnswerTrue},
        {KPX_ACTION_STAGE_CHANGED, kNeedsInstance, Call<stage_changed>},
    };
    return Answer(kActions, info, action, data);
}
