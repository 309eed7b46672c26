// KpxCylindricalToWall ("Cylin->Wall"): what one LED wall must show so that,
// seen from the stage camera, the wall continues a cylindrical panorama
// wrapped around a vertical cylinder.
#include <cmath>
#include <cstdio>

#include "stage_frame.h"
#include "wall_record.h"

using namespace stage_frame;

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info =
    WallRecord("Cylin->Wall", "Project a cylindrical image onto a wall",
               "d92e24a9-6af4-434e-9386-b469060961a2", 1, "Cylindrical Source");
}

namespace {

[[maybe_unused]] const bool g_translated = TranslateWallRecord(KPX_Info);

constexpr double kPi = 3.141592653589793;

// Builds the wall effect's controls and renders the panorama with a cylinder renderer. The input's
// pixel size, cached per input node, feeds the usable width. That width drives the coverage label,
// the radius/height link and the texture scale.
class KpxCylindricalToWall final : public WallFrame {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    static constexpr const char* kClassName = "KpxCylindricalToWall";
    explicit KpxCylindricalToWall(KpxFXNode* n) : WallFrame(n) {}
    static void SetUpNode(KpxFXNode* node) { node->SetNodeOption(false); }

    bool BuildControls();
    bool Render(KpxRenderData* data);
    void OnControlChanged(int id);
    void UpdateControlStates() override;
    void UpdateInputCoverage();
    void InputsChanged() { UpdateInputCoverage(); }
    void SetCoverageLabel();
    // The panorama's width less the overlap; 0 when the proportions are not
    // known or the overlap eats the whole width (the formulas would divide by
    // zero or turn the panorama inside out).
    double UsableWidth() const;

    // After Begin succeeds, the arrow operator reaches the GfxCylindricalToWallRenderer that does
    // the drawing.
    WallProjection<GfxCylindricalToWallRenderer> projection;
    InputOrientation orientation;
    // The width and height stay 0 until an input's size is read; a zero makes UsableWidth 0.
    int input_width = 0, input_height = 0;
    // This caches the input node: the size is re-read only when GetInputNode returns a different
    // node.
    KpxFXNode* last_input = nullptr;
    KPX_OPTION_ITEM types[3] = {};
    // Each id is -1 until its control is added; BuildControls fails if any stays negative.
    int projection_label = -1, prj_type = -1, cyl_x = -1, cyl_y = -1, cyl_z = -1, cylinder_label = -1, cyl_r = -1,
        cyl_h = -1, cyl_lock = -1, cyl_ov = -1, coverage = -1;
};

bool KpxCylindricalToWall::BuildControls() {
    if (!BuildWallPage()) return false;
    // The popup's last entry is zeroed as the list's end. UpdateControlStates treats a popup value
    // of 1 as the fixed position.
    types[0] = {tr("Camera Cylindrical"), -1, 1, {}, 0, 0};
    types[1] = {tr("Cylindrical Fixed "), -1, 1, {}, 1, 0};
    types[2] = {};
    projection_label = g_suites.ctrl->AddLabel(tr("Projection"));
    prj_type = g_suites.ctrl->AddPopup("PrjType", "%s", types, 0);
    cyl_x = sliders.Add(g_suites.ctrl, "CylX", tr("X "), 0, -100, 100, 0.001, true);
    cyl_y = sliders.Add(g_suites.ctrl, "CylY", tr("Y "), 1.5, -100, 100, 0.001, true);
    cyl_z = sliders.Add(g_suites.ctrl, "CylZ", tr("Z "), 0, -100, 100, 0.001, true);
    cylinder_label = g_suites.ctrl->AddLabel(tr("Cylinder"));
    // The height starts at 0 and is overwritten by the link once an input size is known.
    cyl_r = sliders.Add(g_suites.ctrl, "CylR", tr("Radius"), 50, 0, 1000, 0.001, true);
    cyl_h = sliders.Add(g_suites.ctrl, "CylH", tr("Height"), 0, 0, 1000, 0.001, true);
    cyl_lock = g_suites.ctrl->AddCheckbox("CylLock", tr("Link"), true, true);
    // The overlap is counted in whole pixels. A negative value (a gap) makes the usable width
    // larger than the input.
    cyl_ov = sliders.Add(g_suites.ctrl, "CylOv", tr("Overlap"), 0, -32768, 32768, 1, true);
    coverage = g_suites.ctrl->AddLabel("");
    const int ids[] = {projection_label, prj_type, cyl_x,    cyl_y,  cyl_z,   cylinder_label,
                       cyl_r,            cyl_h,    cyl_lock, cyl_ov, coverage};
    // Any failed add aborts the build before tooltips and placement.
    for (int id : ids)
        if (id < 0) return false;
    g_suites.ctrl->SetTooltip(prj_type,
                              tr("Link the cylinder center to the camera or set it to a fixed position so the "
                                 "camera can move inside it"));
    g_suites.ctrl->SetTooltip(cyl_lock, tr("(Un)Link the cylinder radius and height values"));
    g_suites.ctrl->SetTooltip(cyl_ov, tr("Overlap (positive) or gap (negative) in the panorama in pixels"));
    g_suites.ctrl->SetLabelIcon(coverage, 13);
    // The grid has rows 7 to 11. Projection controls sit in column 0, cylinder controls in column
    // 1.5, and the coverage label sits at row 11, column 2.5, at half width.
    g_suites.ctrl->Place(projection_label, 7, 0, 1, 1);
    g_suites.ctrl->Place(prj_type, 8, 0, 1, 1);
    g_suites.ctrl->Place(cyl_x, 9, 0, 1, 1);
    g_suites.ctrl->Place(cyl_y, 10, 0, 1, 1);
    g_suites.ctrl->Place(cyl_z, 11, 0, 1, 1);
    g_suites.ctrl->Place(cylinder_label, 7, 1.5f, 1, 1);
    g_suites.ctrl->Place(cyl_r, 8, 1.5f, 1, 1);
    g_suites.ctrl->Place(cyl_h, 9, 1.5f, 1, 1);
    g_suites.ctrl->Place(cyl_lock, 10, 1.5f, 1, 1);
    g_suites.ctrl->Place(cyl_ov, 11, 1.5f, 1, 1);
    g_suites.ctrl->Place(coverage, 11, 2.5f, 0.5f, 1);
    // The camera group goes in column 3 and the orientation controls in column 4.5.
    if (!BuildCameraGroup(3.0f)) return false;
    return orientation.Build(4.5f, false);
}

double KpxCylindricalToWall::UsableWidth() const {
    // For example, a 4000-pixel-wide input gives 3800 with overlap 200 and 4200 with overlap -200.
    // An overlap of 4000 or more gives 0.
    if (input_width == 0 || input_height == 0) return 0;
    const double usable = double(input_width) - double(sliders.Int(g_suites.ctrl, cyl_ov));
    return usable > 0 ? usable : 0;
}

void KpxCylindricalToWall::SetCoverageLabel() {
    char text[64] = "";
    const double usable = UsableWidth();
    // A 4000-pixel width with overlap 200 gives 4000·360/3800 ≈ 378.95 deg. The value is rounded
    // to float before printing. An unusable width writes an empty label.
    if (usable > 0) std::snprintf(text, sizeof text, "%.2f deg", double(float(input_width * 360.0 / usable)));
    g_suites.ctrl->SetLabel(coverage, text);
}

void KpxCylindricalToWall::UpdateInputCoverage() {
    // Without the NodeV2 suite, the input counts as none and the size goes to 0.
    KpxFXNode* input = g_suites.nodev2 ? g_suites.nodev2->GetInputNode(0, 0) : nullptr;
    if (input == last_input) return;
    last_input = input;
    input_width = input_height = 0;
    if (input) g_suites.nodev2->GetSize(input, &input_width, &input_height);
    const double usable = UsableWidth();
    // The cylinder's circumference spans the usable width, so height = r·2π·H/usable. For example,
    // r 50 with a 4000×1000 input and no overlap gives 78.54.
    if (g_suites.ctrl->GetBool(cyl_lock) && usable > 0)
        g_suites.ctrl->SetDouble(cyl_h, sliders.Double(g_suites.ctrl, cyl_r) * 2 * kPi * double(input_height) / usable);
    SetCoverageLabel();
}

void KpxCylindricalToWall::UpdateControlStates() {
    UpdateFrameStates();
    // The centre sliders are editable only in the fixed mode.
    const bool fixed = g_suites.ctrl->GetInt(prj_type) == 1;
    g_suites.ctrl->Enable(cyl_x, fixed);
    g_suites.ctrl->Enable(cyl_y, fixed);
    g_suites.ctrl->Enable(cyl_z, fixed);
}

void KpxCylindricalToWall::OnControlChanged(int id) {
    // The frame's own controls are handled first; if the frame takes one, nothing more is done.
    if (HandleFrameControl(id)) return;
    // Changing the radius, the overlap or the link recomputes the height. Switching the link on
    // snaps the height to the radius.
    if (id == cyl_r || id == cyl_ov || id == cyl_lock) {
        const double usable = UsableWidth();
        if (g_suites.ctrl->GetBool(cyl_lock) && usable > 0)
            g_suites.ctrl->SetDouble(cyl_h,
                                     sliders.Double(g_suites.ctrl, cyl_r) * 2 * kPi * double(input_height) / usable);
        // The coverage depends only on input width and overlap, so among these three only the
        // overlap refreshes it.
        if (id == cyl_ov) SetCoverageLabel();
    } else if (id == cyl_h) {
        const double usable = UsableWidth();
        // This is the inverse of the link: r = usable·h/(H·2π). A height of 78.54 on the 4000×1000
        // example gives back r 50.
        if (g_suites.ctrl->GetBool(cyl_lock) && usable > 0)
            g_suites.ctrl->SetDouble(cyl_r,
                                     usable * sliders.Double(g_suites.ctrl, cyl_h) / (double(input_height) * 2 * kPi));
    } else {
        // Any other control, the projection popup included, refreshes which controls are enabled.
        UpdateControlStates();
    }
}

bool KpxCylindricalToWall::Render(KpxRenderData* data) {
    // The input is re-checked first, so a new input's size reaches the texture scale below.
    UpdateInputCoverage();
    TextureRef* input = projection.Begin(*this, data->time, kClassName);
    if (!input) return false;
    const double usable = UsableWidth();
    // The scale is width/usable, e.g. 4000/3800 ≈ 1.053. It falls back to 1 while the size is
    // unknown.
    projection->SetTextureScale(usable > 0 ? float(input_width) / float(usable) : 1.0f);
    projection->SetProjection(g_suites.ctrl->GetInt(prj_type));
    // The axis (0, 1, 0) makes the cylinder stand vertically.
    projection->SetCylinder(sliders.Double(g_suites.ctrl, cyl_x), sliders.Double(g_suites.ctrl, cyl_y),
                            sliders.Double(g_suites.ctrl, cyl_z), 0, 1, 0, sliders.Double(g_suites.ctrl, cyl_r),
                            sliders.Double(g_suites.ctrl, cyl_h));
    projection->SetCylinderOrientation(orientation.Pan(), orientation.Tilt(), orientation.Roll());
    return FinishRender(projection->Render(input, data->target), input, kClassName);
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return WallAction<KpxCylindricalToWall>(info, action, data);
}
