// The stage plug-in frame (see stage_frame.h).
#include "stage_frame.h"

#include <cstring>

namespace stage_frame {

// The node may be null; every method that uses it checks first.
WallFrame::WallFrame(KpxFXNode* n) : node(n) {}

WallFrame::~WallFrame() = default;

// Flag 0 does not rebuild anything here. It sends the stage through the node so that
// RebuildWallList runs later as the stage-changed action. Always returns true.
bool WallFrame::OnStageUpdate(StageConfig* stage, int flag) {
    if (flag != 0) {
        if (node) node->Invalidate(-1.0, -1.0);
    } else {
        SendStageChanged(node, stage);
    }
    return true;
}

// All ids are checked before anything is placed, and a failure returns before NextPage. The wall
// list is hidden at first; UpdateFrameStates shows it once the wall is linked.
bool WallFrame::BuildWallPage() {
    g_suites.ctrl->AddPage(tr("Wall"));
    g_suites.ctrl->AddPage(tr("Projection"));
    wall_label = g_suites.ctrl->AddLabel(tr("Wall"));
    wall_x = sliders.Add(g_suites.ctrl, "WallX", tr("Trans X"), 0, -100, 100, 0.001, true);
    wall_y = sliders.Add(g_suites.ctrl, "WallY", tr("Trans Y"), 0, -100, 100, 0.001, true);
    wall_z = sliders.Add(g_suites.ctrl, "WallZ", tr("Trans Z"), 0, -100, 100, 0.001, true);
    wall_rx = sliders.Add(g_suites.ctrl, "WallRx", tr("Rotate X"), 0, -360, 360, 0.001, true);
    wall_ry = sliders.Add(g_suites.ctrl, "WallRy", tr("Rotate Y"), 0, -360, 360, 0.001, true);
    wall_rz = sliders.Add(g_suites.ctrl, "WallRz", tr("Rotate Z"), 0, -360, 360, 0.001, true);
    wall_scale = sliders.Add(g_suites.ctrl, "WallScale", tr("Scale"), 1, 0.001, 1000, 0.001, false);
    wall_link = g_suites.ctrl->AddCheckbox("WallLnk", tr("Link to Stage Manager"), false, false);
    wall_list = g_suites.ctrl->AddPopup("WallLst", "%s", nullptr, -1);
    model_label = g_suites.ctrl->AddLabel(tr("Wall model file"));
    mesh_file = g_suites.ctrl->AddText("MeshFile", "", "");
    load_button = g_suites.ctrl->AddButton(tr("Load.."));
    wall_text = g_suites.ctrl->AddText("WallTxt", "", "");
    const int ids[] = {wall_label, wall_x,    wall_y,      wall_z,     wall_rx,     wall_ry,   wall_rz,
                       wall_scale, wall_link, wall_list,   model_label, mesh_file, load_button, wall_text};
    for (int id : ids)
        if (id < 0) return false;
    g_suites.ctrl->Place(wall_label, 0, 0, 1, 1);
    g_suites.ctrl->Place(wall_x, 1, 0, 1, 1);
    g_suites.ctrl->Place(wall_y, 2, 0, 1, 1);
    g_suites.ctrl->Place(wall_z, 3, 0, 1, 1);
    g_suites.ctrl->Place(wall_rx, 1, 1, 1, 1);
    g_suites.ctrl->Place(wall_ry, 2, 1, 1, 1);
    g_suites.ctrl->Place(wall_rz, 3, 1, 1, 1);
    g_suites.ctrl->Place(wall_scale, 1, 2, 1, 1);
    g_suites.ctrl->Place(wall_link, 4, 0, 1, 1);
    g_suites.ctrl->Place(wall_list, 4, 1, 2, 1);
    g_suites.ctrl->Hide(wall_list);
    // The list is rebuilt from the stage; the chosen wall survives in
    // "WallTxt".
    if (param_str* param = node ? node->get_param_from_index(wall_list) : nullptr)
        node->set_control_store_value(param->widget, false);
    g_suites.ctrl->Place(model_label, 6, 0, 1, 1);
    g_suites.ctrl->Place(mesh_file, 6, 1, 3, 1);
    // This is the same 260 characters as the folder buffer in HandleFrameControl.
    g_suites.ctrl->SetMaxLength(mesh_file, 260);
    g_suites.ctrl->SetTextOptionA(mesh_file, true);
    g_suites.ctrl->SetTextOptionB(mesh_file, true);
    // The button takes half a column at 4, and the wall text starts at 4.5 on the same row.
    g_suites.ctrl->Place(load_button, 6, 4, 0.5f, 1);
    g_suites.ctrl->Place(wall_text, 6, 4.5f, 1, 1);
    g_suites.ctrl->SetTextOptionC(wall_text, true);
    g_suites.ctrl->NextPage();
    return true;
}

bool WallFrame::BuildCameraGroup(float column) {
    camera_label = g_suites.ctrl->AddLabel(tr("Camera"));
    cam_x = sliders.Add(g_suites.ctrl, "CamX", tr("X "), 0, -100, 100, 0.001, true);
    cam_y = sliders.Add(g_suites.ctrl, "CamY", tr("Y "), 0, -100, 100, 0.001, true);
    cam_z = sliders.Add(g_suites.ctrl, "CamZ", tr("Z "), 0, -100, 100, 0.001, true);
    cam_link = g_suites.ctrl->AddCheckbox("CamLnk", tr("Link to Shot Camera"), false, false);
    const int ids[] = {camera_label, cam_x, cam_y, cam_z, cam_link};
    for (int id : ids)
        if (id < 0) return false;
    g_suites.ctrl->Place(camera_label, 7, column, 1, 1);
    g_suites.ctrl->Place(cam_x, 8, column, 1, 1);
    g_suites.ctrl->Place(cam_y, 9, column, 1, 1);
    g_suites.ctrl->Place(cam_z, 10, column, 1, 1);
    g_suites.ctrl->Place(cam_link, 11, column, 1, 1);
    return true;
}

// Relists the stage's walls with their index as the value and picks the wall whose label matches
// the saved "WallTxt". With duplicate labels the last match wins, because the loop does not stop.
// Example: saved "B" with walls A and B gives match 1. With no match, the first wall is chosen and
// its label saved; with no walls, the selection becomes -1 and the text is cleared.
void WallFrame::RebuildWallList(StageConfig* stage) {
    // The saved label is copied: setting "WallTxt" below may free the host's text.
    const char* saved_text = g_suites.ctrl->GetText(wall_text);
    const std::string saved = saved_text ? saved_text : "";
    wall = nullptr;
    walls.clear();
    int match = -1;
    const int count = stage ? stage->GetWallCount() : 0;
    for (int i = 0; i < count; ++i) {
        LedWall* w = stage->GetWall(i);
        const char* label = w ? w->GetLabel() : "";
        walls.push_back(KPX_OPTION_ITEM{label, -1, 1, {}, i, 0});
        if (w && saved == label) {
            wall = w;
            match = i;
        }
    }
    // The empty item ends the list handed to SetPopupItems.
    walls.push_back(KPX_OPTION_ITEM{});
    g_suites.ctrl->SetPopupItems(wall_list, walls.data());
    if (match < 0) {
        if (count == 0) {
            g_suites.ctrl->SetInt(wall_list, -1);
            g_suites.ctrl->SetText(wall_text, nullptr);
        } else {
            wall = stage->GetWall(0);
            g_suites.ctrl->SetInt(wall_list, 0);
            g_suites.ctrl->SetText(wall_text, wall ? wall->GetLabel() : "");
        }
    } else {
        g_suites.ctrl->SetInt(wall_list, match);
    }
    ResizeToWall();
    // The next Begin hands the newly chosen wall's model to the renderer.
    mesh_dirty = true;
}

// Adopts the wall's size only when it differs from the output size and both sides exceed 32; for
// example, a 32×1000 wall leaves the output unchanged.
void WallFrame::ResizeToWall() {
    if (!wall || !node) return;
    int w = 0, h = 0, ow = 0, oh = 0;
    wall->GetSize(&w, &h);
    node->GetOutputSize(&ow, &oh);
    if ((w != ow || h != oh) && w > 32 && h > 32) node->SetOutputSize(w, h);
}

bool WallFrame::HandleFrameControl(int id) {
    // Ids that are still -1 could otherwise equal an unbuilt control's -1.
    if (id < 0) return false;
    if (id == load_button) {
        // The dialog opens in the folder of the current model path (the text
        // before its last path separator), or in the text itself without one.
        char folder[260] = {};
        const char* text = g_suites.ctrl->GetText(mesh_file);
        if (text && *text) {
            size_t n = std::strlen(text);
            const char* slash = nullptr;
            for (const char* p = text; *p; ++p)
                if (*p == '\\' || *p == '/') slash = p;
            if (slash) n = size_t(slash - text);
            if (n > sizeof folder - 1) n = sizeof folder - 1;
            std::memcpy(folder, text, n);
            folder[n] = 0;
        }
        // The chosen path comes back later through SetMeshFile, not through this call's result.
        static const KpxFileFilter filter = {"Wavefront OBJ (*.obj), *.obj", 0, 0};
        g_suites.utils->OpenFileDialog("Load Wall Model", folder, &filter);
        return true;
    }
    if (id == cam_link) {
        if (node) node->SetCameraLinked(g_suites.ctrl->GetBool(cam_link));
        UpdateControlStates();
        return true;
    }
    if (id == wall_link) {
        StageConfig* stage = ActiveStage();
        // The walls are listed only on the first link that finds an active stage. Later stage
        // changes reach RebuildWallList through the stage action.
        if (!walls_listed && stage) {
            RebuildWallList(stage);
            walls_listed = true;
        }
        UpdateControlStates();
        return true;
    }
    if (id == wall_list) {
        const int index = g_suites.ctrl->GetInt(wall_list);
        // Index -1 means nothing is selected, and the chosen wall is kept.
        if (index < 0) return true;
        const char* label = g_suites.ctrl->GetText(wall_list);
        // The label is copied before SetText, for the same reason as in RebuildWallList.
        const std::string copy = label ? label : "";
        g_suites.ctrl->SetText(wall_text, copy.c_str());
        StageConfig* stage = ActiveStage();
        wall = stage ? stage->GetWall(index) : nullptr;
        ResizeToWall();
        mesh_dirty = true;
        return true;
    }
    return false;
}

void WallFrame::SetMeshFile(const char* path) {
    g_suites.ctrl->BeginUpdate();
    g_suites.ctrl->SetText(mesh_file, path ? path : "");
    // The OBJ file is read by the next render's SetMeshIfDirty, not here.
    mesh_dirty = true;
}

// Restores the node's camera link from the saved checkbox, and lists the walls when the saved
// state has the wall linked.
void WallFrame::OnLoaded() {
    if (node) node->SetCameraLinked(g_suites.ctrl->GetBool(cam_link));
    if (g_suites.ctrl->GetBool(wall_link) && !walls_listed) {
        if (StageConfig* stage = ActiveStage()) {
            RebuildWallList(stage);
            walls_listed = true;
        }
    }
    UpdateControlStates();
}

void WallFrame::OnValuesChanged() {
    // Set unconditionally, since any changed value may be the model path or the wall link.
    mesh_dirty = true;
    if (node) node->SetCameraLinked(g_suites.ctrl->GetBool(cam_link));
    UpdateControlStates();
}

// Falls back to the sliders when the camera is unlinked or the shot camera's data cannot be
// fetched at that time.
void WallFrame::CameraPosition(double time, double out[3]) {
    CameraData data{};
    if (g_suites.ctrl->GetBool(cam_link) && CameraRenderStack::get_camera_data(node, time, &data)) {
        out[0] = data.values[0];
        out[1] = data.values[1];
        out[2] = data.values[2];
        return;
    }
    out[0] = sliders.Double(g_suites.ctrl, cam_x);
    out[1] = sliders.Double(g_suites.ctrl, cam_y);
    out[2] = sliders.Double(g_suites.ctrl, cam_z);
}

// Compares the stored pointer with each wall of the active stage, so a wall the stage no longer
// lists is never used. Returns null without a chosen wall or an active stage.
LedWall* WallFrame::LiveWall() const {
    StageConfig* stage = wall ? ActiveStage() : nullptr;
    for (int i = 0; stage && i < stage->GetWallCount(); ++i)
        if (stage->GetWall(i) == wall) return wall;
    return nullptr;
}

// When linked but the wall is no longer live, the sliders are used, just as when unlinked.
void WallFrame::WallPlacement(double* scale, double position[3], double rotation[3]) {
    if (LedWall* live = g_suites.ctrl->GetBool(wall_link) ? LiveWall() : nullptr) {
        *scale = live->GetScale();
        live->GetPosition(&position[0], &position[1], &position[2]);
        live->GetRotation(&rotation[0], &rotation[1], &rotation[2]);
        return;
    }
    *scale = sliders.Double(g_suites.ctrl, wall_scale);
    position[0] = sliders.Double(g_suites.ctrl, wall_x);
    position[1] = sliders.Double(g_suites.ctrl, wall_y);
    position[2] = sliders.Double(g_suites.ctrl, wall_z);
    rotation[0] = sliders.Double(g_suites.ctrl, wall_rx);
    rotation[1] = sliders.Double(g_suites.ctrl, wall_ry);
    rotation[2] = sliders.Double(g_suites.ctrl, wall_rz);
}

void WallFrame::UpdateFrameStates() {
    const bool cam = g_suites.ctrl->GetBool(cam_link);
    g_suites.ctrl->Enable(cam_x, !cam);
    g_suites.ctrl->Enable(cam_y, !cam);
    g_suites.ctrl->Enable(cam_z, !cam);
    const bool linked = g_suites.ctrl->GetBool(wall_link);
    // While linked, the wall placement comes from the stage, so its sliders are disabled.
    for (int id : {wall_scale, wall_x, wall_y, wall_z, wall_rx, wall_ry, wall_rz}) g_suites.ctrl->Enable(id, !linked);
    g_suites.ctrl->Show(wall_list, linked);
    g_suites.ctrl->Show(model_label, !linked);
    g_suites.ctrl->Show(mesh_file, !linked);
    g_suites.ctrl->Show(load_button, !linked);
}

// Without with_roll, roll stays -1, and Roll returns 0.
bool InputOrientation::Build(float column, bool with_roll) {
    label = g_suites.ctrl->AddLabel(tr("Input"));
    pan = sliders.Add(g_suites.ctrl, "InpYaw", tr("Pan"), 0, -360, 360, 0.001, true);
    tilt = sliders.Add(g_suites.ctrl, "InpPitch", tr("Tilt"), 0, -360, 360, 0.001, true);
    if (with_roll) roll = sliders.Add(g_suites.ctrl, "InpRoll", tr("Roll"), 0, -360, 360, 0.001, true);
    if (label < 0 || pan < 0 || tilt < 0 || (with_roll && roll < 0)) return false;
    g_suites.ctrl->Place(label, 7, column, 1, 1);
    g_suites.ctrl->Place(pan, 8, column, 1, 1);
    g_suites.ctrl->Place(tilt, 9, column, 1, 1);
    if (with_roll) g_suites.ctrl->Place(roll, 10, column, 1, 1);
    return true;
}

double InputOrientation::Pan() const { return sliders.Double(g_suites.ctrl, pan); }
double InputOrientation::Tilt() const { return sliders.Double(g_suites.ctrl, tilt); }
double InputOrientation::Roll() const { return roll < 0 ? 0.0 : sliders.Double(g_suites.ctrl, roll); }

// Releases the input on failure too, so each successful Begin is balanced.
bool FinishRender(bool ok, TextureRef* input, const char* class_name) {
    g_suites.gfx->Release(input);
    if (!ok) g_suites.log->Error("%s: Failed to render", class_name);
    return ok;
}

}  // namespace stage_frame
