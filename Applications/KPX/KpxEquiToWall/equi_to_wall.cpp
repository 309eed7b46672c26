// KpxEquiToWall ("Eq->Wall"): what one LED wall must show so that, seen from
// the stage camera, the wall continues a 360-degree scene: the
// equirectangular input on a sphere around the camera or on a dome with a
// floor.
#include <new>

#include "stage_frame.h"

using namespace stage_frame;

extern "C" {
KPX_RECORD KpxInformation KPX_Info = {
    "Mirovel",                                          // category
    "Eq->Wall",                                         // name
    "Project an spherical image onto a wall",           // description
    "Korvane Inc",                                      // vendor
    "Copyright (c) Korvane Inc. All rights reserved.",  // rights_notice
    "e37ef16f-851d-4070-a554-98fed2bd4b7f",             // plugin_id
    1,                                                  // version_major
    0,                                                  // version_minor
    64,                                                 // flags
    0,                                                  // padding0
    "",                                                 // file_filter
    1,                                                  // min_inputs
    1,                                                  // max_inputs
    "Eq Source",                                        // input_names
    KPX_INTERFACE_VERSION,                              // interface_version
    0,                                                  // padding1
    nullptr,                                            // get_suite
    nullptr,                                            // node
    nullptr,                                            // instance
    nullptr,                                            // reserved
    KPX_TYPE_EFFECT,                                    // plugin_type
    0,                                                  // padding2
    "54CF782F-8CE5-4377-B62F-E986BB66266C",             // group_id
};
}

namespace {

struct TranslateRecord {
    TranslateRecord() {
        KPX_Info.category = kr_pgettext(nullptr, "Mirovel");
        KPX_Info.name = kr_pgettext(nullptr, "Eq->Wall");
        KPX_Info.description = kr_pgettext(nullptr, "Project an spherical image onto a wall");
        KPX_Info.input_names = kr_pgettext(nullptr, "Eq Source");
    }
} g_translate_record;

const char* tr(const char* text) { return kr_pgettext(nullptr, text); }

class KpxEquiToWall : public WallFrame {
public:
    explicit KpxEquiToWall(KpxFXNode* n) : WallFrame(n) {}
    ~KpxEquiToWall() override {
        if (renderer) GfxEquiToWallRenderer::Destroy(renderer);
    }

    bool BuildControls();
    bool Render(KpxRenderData* data);
    void OnControlChanged(int id);
    void UpdateControlStates() override;

    GfxEquiToWallRenderer* renderer = nullptr;
    KPX_OPTION_ITEM types[3] = {};
    int projection_label = -1, prj_type = -1, dome_x = -1, dome_y = -1, dome_z = -1, dome_r = -1, dome_f = -1,
        input_label = -1, inp_yaw = -1, inp_pitch = -1, inp_roll = -1;
};

bool KpxEquiToWall::BuildControls() {
    if (!BuildWallPage()) return false;
    types[0] = {tr("Camera Sphere"), -1, 1, {}, 0, 0};
    types[1] = {tr("Dome"), -1, 1, {}, 1, 0};
    types[2] = {};
    projection_label = g_ctrl->AddLabel(tr("Projection"));
    prj_type = g_ctrl->AddPopup("PrjType", "%s", types, 0);
    dome_x = g_ctrl->AddSlider("DomeX", tr("X "), 0, -100, 100, 0.001, true);
    dome_y = g_ctrl->AddSlider("DomeY", tr("Y "), 1.5, -100, 100, 0.001, true);
    dome_z = g_ctrl->AddSlider("DomeZ", tr("Z "), 0, -100, 100, 0.001, true);
    dome_r = g_ctrl->AddSlider("DomeR", tr("Radius"), 50, 0, 1000, 0.001, true);
    dome_f = g_ctrl->AddSlider("DomeF", tr("Floor"), 0, -1000, 1000, 0.001, true);
    const int ids[] = {projection_label, prj_type, dome_x, dome_y, dome_z, dome_r, dome_f};
    for (int id : ids)
        if (id < 0) return false;
    g_ctrl->Place(projection_label, 7, 0, 1, 1);
    g_ctrl->Place(prj_type, 8, 0, 1, 1);
    g_ctrl->Place(dome_x, 9, 0, 1, 1);
    g_ctrl->Place(dome_y, 10, 0, 1, 1);
    g_ctrl->Place(dome_z, 11, 0, 1, 1);
    g_ctrl->Place(dome_r, 12, 0, 1, 1);
    g_ctrl->Place(dome_f, 13, 0, 1, 1);
    if (!BuildCameraGroup(1.5f)) return false;
    input_label = g_ctrl->AddLabel(tr("Input"));
    inp_yaw = g_ctrl->AddSlider("InpYaw", tr("Pan"), 0, -360, 360, 0.001, true);
    inp_pitch = g_ctrl->AddSlider("InpPitch", tr("Tilt"), 0, -360, 360, 0.001, true);
    inp_roll = g_ctrl->AddSlider("InpRoll", tr("Roll"), 0, -360, 360, 0.001, true);
    if (input_label < 0 || inp_yaw < 0 || inp_pitch < 0 || inp_roll < 0) return false;
    g_ctrl->Place(input_label, 7, 3, 1, 1);
    g_ctrl->Place(inp_yaw, 8, 3, 1, 1);
    g_ctrl->Place(inp_pitch, 9, 3, 1, 1);
    g_ctrl->Place(inp_roll, 10, 3, 1, 1);
    return true;
}

void KpxEquiToWall::UpdateControlStates() {
    UpdateFrameStates();
    const bool dome = g_ctrl->GetInt(prj_type) == 1;
    for (int id : {dome_x, dome_y, dome_z, dome_r, dome_f}) g_ctrl->Enable(id, dome);
}

void KpxEquiToWall::OnControlChanged(int id) {
    if (HandleFrameControl(id)) return;
    UpdateControlStates();
}

bool KpxEquiToWall::Render(KpxRenderData* data) {
    if (!renderer) renderer = GfxEquiToWallRenderer::Create();
    if (!renderer) {
        g_log->Error("KpxEquiToWall: Failed to get renderer");
        return false;
    }
    if (!SetMeshIfDirty([this](KrMeshObj* mesh) { return renderer->SetMesh(mesh); })) {
        g_log->Error("KpxEquiToWall: Failed to set mesh");
        return false;
    }
    TextureRef* input = WallInput(data->time, "KpxEquiToWall");
    if (!input) return false;
    KpxFXNode* input_node = g_nodev2 ? g_nodev2->GetInputNode(0, 0) : nullptr;
    renderer->SetTextureScale(input_node && input_node->GetFormatMode() == 4 ? 0.5f : 1.0f);
    const int type = g_ctrl->GetInt(prj_type);
    renderer->SetProjection(type);
    if (type == 1)
        renderer->SetSphere(g_ctrl->GetDouble(dome_x), g_ctrl->GetDouble(dome_y), g_ctrl->GetDouble(dome_z),
                            g_ctrl->GetDouble(dome_r), g_ctrl->GetDouble(dome_f));
    PlaceOnStage(renderer, data->time);
    renderer->SetSphereOrientation(g_ctrl->GetDouble(inp_yaw), g_ctrl->GetDouble(inp_pitch),
                                   g_ctrl->GetDouble(inp_roll));
    return FinishRender(renderer->Render(input, data->target), input, "KpxEquiToWall");
}

bool create(KpxInformation* info) {
    if (!FetchSuites(info, "KpxEquiToWall", true)) return false;
    auto* p = new (std::nothrow) KpxEquiToWall(info->node);
    if (!p) return false;
    const bool built = p->BuildControls();
    if (info->node) info->node->SetNodeOption(false);
    return FinishCreate(info, p, built, "KpxEquiToWall");
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return WallAction<KpxEquiToWall>(info, action, data, create);
}
