// KpxEquiToWall ("Eq->Wall"): what one LED wall must show so that, seen from
// the stage camera, the wall continues a 360-degree scene: the
// equirectangular input on a sphere around the camera or on a dome with a
// floor.
#include "stage_frame.h"
#include "wall_record.h"

using namespace stage_frame;

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info =
    WallRecord("Eq->Wall", "Project an spherical image onto a wall",
               "e37ef16f-851d-4070-a554-98fed2bd4b7f", 1, "Eq Source");
}

namespace {

// The translation runs once during static initialisation, when the library loads; nothing reads
// the value itself.
[[maybe_unused]] const bool g_translated = TranslateWallRecord(KPX_Info);

// The node adds a projection choice (camera sphere or dome) and the dome's centre, radius and
// floor to the controls and rendering of the inherited WallFrame.
class KpxEquiToWall final : public WallFrame {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    static constexpr const char* kClassName = "KpxEquiToWall";
    explicit KpxEquiToWall(KpxFXNode* n) : WallFrame(n) {}
    static void SetUpNode(KpxFXNode* node) { node->SetNodeOption(false); }

    bool BuildControls();
    bool Render(KpxRenderData* data);
    void OnControlChanged(int id);
    void UpdateControlStates() override;

    WallProjection<GfxEquiToWallRenderer> projection;
    InputOrientation orientation;
    // Two popup entries, followed by an entry left zeroed.
    KPX_OPTION_ITEM types[3] = {};
    // Every control id starts at -1; BuildControls fails if any of them is still negative after
    // creation.
    int projection_label = -1, prj_type = -1, dome_x = -1, dome_y = -1, dome_z = -1, dome_r = -1, dome_f = -1;
};

bool KpxEquiToWall::BuildControls() {
    if (!BuildWallPage()) return false;
    // Render and UpdateControlStates treat popup value 1 as Dome and any other value as Camera
    // Sphere.
    types[0] = {tr("Camera Sphere"), -1, 1, {}, 0, 0};
    types[1] = {tr("Dome"), -1, 1, {}, 1, 0};
    types[2] = {};
    projection_label = g_suites.ctrl->AddLabel(tr("Projection"));
    prj_type = g_suites.ctrl->AddPopup("PrjType", "%s", types, 0);
    dome_x = sliders.Add(g_suites.ctrl, "DomeX", tr("X "), 0, -100, 100, 0.001, true);
    // The dome centre defaults to (0, 1.5, 0), with radius 50 and floor 0.
    dome_y = sliders.Add(g_suites.ctrl, "DomeY", tr("Y "), 1.5, -100, 100, 0.001, true);
    dome_z = sliders.Add(g_suites.ctrl, "DomeZ", tr("Z "), 0, -100, 100, 0.001, true);
    dome_r = sliders.Add(g_suites.ctrl, "DomeR", tr("Radius"), 50, 0, 1000, 0.001, true);
    dome_f = sliders.Add(g_suites.ctrl, "DomeF", tr("Floor"), 0, -1000, 1000, 0.001, true);
    const int ids[] = {projection_label, prj_type, dome_x, dome_y, dome_z, dome_r, dome_f};
    // All seven ids are checked before any Place call, so one failed control fails the build with
    // nothing placed.
    for (int id : ids)
        if (id < 0) return false;
    // The projection block fills rows 7 to 13 of column 0, one cell each.
    g_suites.ctrl->Place(projection_label, 7, 0, 1, 1);
    g_suites.ctrl->Place(prj_type, 8, 0, 1, 1);
    g_suites.ctrl->Place(dome_x, 9, 0, 1, 1);
    g_suites.ctrl->Place(dome_y, 10, 0, 1, 1);
    g_suites.ctrl->Place(dome_z, 11, 0, 1, 1);
    g_suites.ctrl->Place(dome_r, 12, 0, 1, 1);
    g_suites.ctrl->Place(dome_f, 13, 0, 1, 1);
    // The camera group and the orientation come after the dome block; a failure in either one
    // fails BuildControls.
    if (!BuildCameraGroup(1.5f)) return false;
    return orientation.Build(3, true);
}

void KpxEquiToWall::UpdateControlStates() {
    UpdateFrameStates();
    // The five dome controls are enabled only while the popup holds 1, so in sphere mode they stay
    // disabled.
    const bool dome = g_suites.ctrl->GetInt(prj_type) == 1;
    for (int id : {dome_x, dome_y, dome_z, dome_r, dome_f}) g_suites.ctrl->Enable(id, dome);
}

void KpxEquiToWall::OnControlChanged(int id) {
    // A control that the frame handles returns early; any other change, such as the projection
    // popup, refreshes the enable states.
    if (HandleFrameControl(id)) return;
    UpdateControlStates();
}

bool KpxEquiToWall::Render(KpxRenderData* data) {
    TextureRef* input = projection.Begin(*this, data->time, kClassName);
    // Without an input, Render returns false and nothing is drawn.
    if (!input) return false;
    // Without the nodev2 suite there is no input node, and the texture scale stays 1.
    KpxFXNode* input_node = g_suites.nodev2 ? g_suites.nodev2->GetInputNode(0, 0) : nullptr;
    // An input whose format mode is 4 is sampled at half texture scale.
    projection->SetTextureScale(input_node && input_node->GetFormatMode() == 4 ? 0.5f : 1.0f);
    const int type = g_suites.ctrl->GetInt(prj_type);
    projection->SetProjection(type);
    // The dome parameters are sent only in dome mode; sphere mode sends none.
    if (type == 1)
        projection->SetSphere(sliders.Double(g_suites.ctrl, dome_x), sliders.Double(g_suites.ctrl, dome_y),
                              sliders.Double(g_suites.ctrl, dome_z), sliders.Double(g_suites.ctrl, dome_r),
                              sliders.Double(g_suites.ctrl, dome_f));
    projection->SetSphereOrientation(orientation.Pan(), orientation.Tilt(), orientation.Roll());
    // FinishRender receives the renderer's result together with the input.
    return FinishRender(projection->Render(input, data->target), input, kClassName);
}

}  // namespace

// Every action is forwarded to WallAction for this class.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return WallAction<KpxEquiToWall>(info, action, data);
}
