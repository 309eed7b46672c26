// The stage plug-in frame shared by the LED-wall projection plug-ins
// (plane, cylinder and sphere to wall): the instance base that follows the
// host's stage, the wall chosen from the active stage or loaded from an OBJ
// file with manual placement, the "Wall" control page, the camera group that
// can follow the shot camera, stage changes delivered through the plug-in's
// own node as action 666, the panorama's "Input" orientation sliders, the
// projection renderer's set-up at each render, and the rows of the action
// entry.
#pragma once

#include <new>
#include <string>

#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/stage.h"
#include "stage_suites.h"

namespace stage_frame {

// Each wall plug-in's class is final and is deleted as itself; it implements
// DeleteSelf for the host's table.
class WallFrame : public StageUpdateNotificationClient {
public:
    explicit WallFrame(KpxFXNode* node);
    ~WallFrame();
    // A stage change: flag 0 delivers action 666 through the node, another
    // flag only drops the node's cached output.
    bool OnStageUpdate(StageConfig* stage, int flag) override;

    // Adds the two pages and the "Wall" page; false when a control could not
    // be added.
    bool BuildWallPage();
    // Adds the camera group ("Camera" label at row 7, sliders and the link at
    // rows 8 to 11) at a column.
    bool BuildCameraGroup(float column);

    void RebuildWallList(StageConfig* stage);
    void ResizeToWall();
    // Action 15 for the frame's own controls; true when the id was one of
    // them ("Load..", "CamLnk", "WallLnk", "WallLst").
    bool HandleFrameControl(int id);
    // Action 22: a model file was chosen.
    void SetMeshFile(const char* path);
    // Actions 29 and 42.
    void OnLoaded();
    void OnValuesChanged();
    // Sets the renderer's mesh when it is marked dirty (`set` hands a mesh to
    // the renderer); false on failure, after which the renderer keeps its
    // previous mesh until the next change.
    template <class Set>
    bool SetMeshIfDirty(Set set) {
        if (!mesh_dirty) return true;
        mesh_dirty = false;
        if (g_suites.ctrl->GetBool(wall_link)) {
            LedWall* chosen = LiveWall();
            KrMeshObj* model = chosen ? chosen->GetModel() : nullptr;
            return model && set(model);
        }
        const char* path = g_suites.ctrl->GetText(mesh_file);
        if (!path || !*path) return false;
        KrMeshObj* mesh = KrMeshObj::Create();
        if (!mesh) return false;
        const bool ok = mesh->LoadObj(path) && set(mesh);
        KrMeshObj::Destroy(mesh);
        return ok;
    }
    // The chosen wall while it still belongs to the active stage; null once
    // the stage lost it without announcing a new stage.
    LedWall* LiveWall() const;
    // The camera position at a time: the shot camera when linked and known,
    // else the camera sliders.
    void CameraPosition(double time, double out[3]);
    // The wall's placement: the chosen wall's when linked, else the sliders.
    void WallPlacement(double* scale, double position[3], double rotation[3]);
    // Hands the camera position at a time and the wall's placement to a
    // renderer: camera, then scale, position and rotation.
    template <class Renderer>
    void PlaceOnStage(Renderer* renderer, double time) {
        double camera[3];
        CameraPosition(time, camera);
        renderer->SetCamera(camera[0], camera[1], camera[2]);
        double scale = 1, position[3], rotation[3];
        WallPlacement(&scale, position, rotation);
        renderer->SetScale(scale);
        renderer->SetPosition(position[0], position[1], position[2]);
        renderer->SetRotation(rotation[0], rotation[1], rotation[2]);
    }

    // The camera and wall rules of the control states; plug-ins add theirs.
    void UpdateFrameStates();
    virtual void UpdateControlStates() { UpdateFrameStates(); }

    KpxFXNode* node;
    bool mesh_dirty = true;
    kr_vector<KPX_OPTION_ITEM> walls;
    LedWall* wall = nullptr;
    bool walls_listed = false;

    int wall_label = -1, wall_x = -1, wall_y = -1, wall_z = -1, wall_rx = -1, wall_ry = -1, wall_rz = -1,
        wall_scale = -1, wall_link = -1, wall_list = -1, model_label = -1, mesh_file = -1, load_button = -1,
        wall_text = -1;
    int camera_label = -1, cam_x = -1, cam_y = -1, cam_z = -1, cam_link = -1;
    // The sliders of the frame and of the plug-in, read within their ranges.
    kpx::SliderRanges sliders;
};

// The "Input" group of the panorama projections: its label at row 7 and
// below it the sliders "InpYaw" (Pan), "InpPitch" (Tilt) and, when asked,
// "InpRoll" (Roll), -360 to 360 degrees, default 0.
struct InputOrientation {
    int label = -1, pan = -1, tilt = -1, roll = -1;
    kpx::SliderRanges sliders;

    // Adds the group at a column; false when a control could not be added.
    bool Build(float column, bool with_roll);
    // The slider values in degrees; roll is 0 without its slider.
    double Pan() const;
    double Tilt() const;
    double Roll() const;
};

// The projection renderer of a wall plug-in: made on the first render, handed
// the wall's mesh whenever the wall changed, destroyed with the instance.
template <class Renderer>
class WallProjection {
public:
    WallProjection() = default;
    WallProjection(const WallProjection&) = delete;
    WallProjection& operator=(const WallProjection&) = delete;
    ~WallProjection() {
        if (renderer_) Renderer::Destroy(renderer_);
    }

    // The start of a render: the renderer ready with the frame's mesh, the
    // camera and the wall placed, and input 0 at the time.  Null after
    // "<class>: Failed to get renderer", "<class>: Failed to set mesh" or
    // "<class>: Failed to get input texture".
    TextureRef* Begin(WallFrame& frame, double time, const char* class_name) {
        if (!renderer_) renderer_ = Renderer::Create();
        if (!renderer_) {
            g_suites.log->Error("%s: Failed to get renderer", class_name);
            return nullptr;
        }
        if (!frame.SetMeshIfDirty([this](KrMeshObj* mesh) { return renderer_->SetMesh(mesh); })) {
            g_suites.log->Error("%s: Failed to set mesh", class_name);
            return nullptr;
        }
        TextureRef* input = g_suites.gfx->GetInputEx(0, time, -1, 0);
        if (!input) {
            g_suites.log->Error("%s: Failed to get input texture", class_name);
            return nullptr;
        }
        frame.PlaceOnStage(renderer_, time);
        return input;
    }

    Renderer* operator->() const { return renderer_; }

private:
    Renderer* renderer_ = nullptr;
};

// The end of a render: releases the input and reports "<class>: Failed to
// render" when the renderer failed; returns `ok`.
bool FinishRender(bool ok, TextureRef* input, const char* class_name);

// Action 0 of a wall plug-in `Plugin` (named by its kClassName): fetches the
// suites, makes the instance, builds its controls and sets up the host node
// (Plugin::SetUpNode).
template <class Plugin>
bool CreateWall(KpxInformation* info) {
    if (!FetchSuites(info, Plugin::kClassName, true)) return false;
    auto* p = new (std::nothrow) Plugin(info->node);
    if (!p) return false;
    const bool built = p->BuildControls();
    if (info->node) Plugin::SetUpNode(info->node);
    return kpxaction::KeepIfBuilt(info, p, built, g_suites.log, Plugin::kClassName);
}

// Action 22 of a wall plug-in: the chosen model file (null when the record
// names none).
template <class Plugin>
void SetMeshFileAction(Plugin* p, const char** path) {
    p->SetMeshFile(path ? *path : nullptr);
}

// Action 45 of a wall plug-in: answered only by one that follows its input
// (Plugin::InputsChanged).
template <class Plugin>
bool InputsChangedAction(KpxInformation*, Plugin* p, int, void*) {
    if constexpr (requires { p->InputsChanged(); }) {
        p->InputsChanged();
        return true;
    } else {
        return false;
    }
}

// The action entry of a wall plug-in `Plugin` (a WallFrame with Render and
// OnControlChanged, and InputsChanged when it follows its input); action 0
// is CreateWall.  Every action but 0 and 1 needs the instance; actions the
// plug-in does not handle return false.
template <class Plugin>
bool WallAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<Plugin> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<CreateWall<Plugin>>},
        {KPX_ACTION_DESTROY, kNeedsNothing, DestroyInstance},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstance, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<&Plugin::Render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, CallWithControlId<&Plugin::OnControlChanged>},
        {KPX_ACTION_SET_FILE, kNeedsInstance, Call<SetMeshFileAction<Plugin>>},
        {KPX_ACTION_LOADED, kNeedsInstance, Call<&Plugin::OnLoaded>},
        {KPX_ACTION_VALUES_CHANGED, kNeedsInstance, Call<&Plugin::OnValuesChanged>},
        {KPX_ACTION_INPUTS_CHANGED, kNeedsInstance, InputsChangedAction<Plugin>},
        {KPX_ACTION_STAGE_CHANGED, kNeedsInstance, Call<&Plugin::RebuildWallList>},
    };
    return Answer(kActions, info, action, data);
}

}  // namespace stage_frame
