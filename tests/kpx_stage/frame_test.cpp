// The stage plug-in frame as the three projection plug-ins share it: the
// wall list following the stage (action 666 through the node), the saved
// wall, resizing to the wall, the model-file dialog, the mesh failures, and
// the plug-ins' own control rules.
#include <gtest/gtest.h>

#include "stage_support.h"

namespace {

const char* const kProjectionPlugins[] = {"KpxPlaneToWall.kpx", "KpxCylindricalToWall.kpx", "KpxEquiToWall.kpx"};
const char* const kClassNames[] = {"KpxPlaneToWall", "KpxCylindricalToWall", "KpxEquiToWall"};

std::vector<std::string> items(const KpxControl* c) {
    std::vector<std::string> labels;
    for (auto& item : c->items) labels.push_back(item.label);
    return labels;
}

class Frame_ : public testing::Test {
protected:
    TempDir dir;
    Bench bench;
};

TEST_F(Frame_, NoStageLinkedRenderFailsWithSetMesh) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kProjectionPlugins[i]);
        KpxFXNode* node = bench.Node(kProjectionPlugins[i]);
        node->SetInputNode(0, bench.Ramp(16, 8));
        bench.Set(node, "WallLnk", "true");
        node->LumethAction(node->GetInformation(), KPX_ACTION_STAGE_CHANGED, nullptr);
        EXPECT_TRUE(items(bench.Control(node, "WallLst")).empty());
        EXPECT_EQ(bench.Control(node, "WallLst")->selected, -1);
        EXPECT_EQ(bench.Control(node, "WallTxt")->text, "");
        MessageCapture log;
        EXPECT_EQ(node->Render(0, 64, 48), nullptr);
        EXPECT_TRUE(log.Contains(std::string(kClassNames[i]) + ": Failed to set mesh"));
    }
}

TEST_F(Frame_, StageChangeRebuildsTheListKeepsTheSavedWallAndRedraws) {
    StageManager::GetInstance()->SetActiveStage(make_stage(dir));
    KpxFXNode* node = bench.Node("KpxPlaneToWall.kpx");
    node->SetInputNode(0, bench.Ramp(128, 96));
    const int clients = StageManager::GetInstance()->ClientCount();
    bench.Set(node, "WallLnk", "true");
    EXPECT_EQ(items(bench.Control(node, "WallLst")), (std::vector<std::string>{"Flat", "Curved"}));
    EXPECT_TRUE(bench.Control(node, "WallLst")->shown);
    EXPECT_FALSE(bench.Control(node, "MeshFile")->shown);
    EXPECT_FALSE(bench.Control(node, "WallX")->enabled);
    EXPECT_EQ(bench.Control(node, "WallTxt")->text, "Flat");
    // The flat wall's picture is 64 x 48: the node takes its size.
    int w = 0, h = 0;
    node->GetOutputSize(&w, &h);
    EXPECT_EQ(w, kFlatW);
    EXPECT_EQ(h, kFlatH);
    bench.Set(node, "WallLst", "Curved");
    EXPECT_EQ(bench.Control(node, "WallTxt")->text, "Curved");
    node->GetOutputSize(&w, &h);
    EXPECT_EQ(w, kCurvedW);

    // A new stage with the walls the other way round: the saved label wins.
    auto* swapped = new StageConfig("Swapped");
    for (const char* label : {"Other", "Curved"}) {
        LedWall* wall = swapped->AddWall(label);
        KrMeshObj* mesh = KrMeshObj::Create();
        ASSERT_TRUE(mesh->LoadObjText(flat_wall_obj(), label));
        wall->SetModel(mesh);
        wall->SetSize(100, 50);
        wall->SetPosition(0, 0, label[0] == 'C' ? -1.0 : 0.0);
    }
    bench.Set(node, "CamY", "1.5");
    bench.Set(node, "ImgY", "1.5");
    bench.Set(node, "ImgZ", "-10");
    Frame before;
    ASSERT_TRUE(bench.Render(node, 100, 50, before));
    StageManager::GetInstance()->SetActiveStage(swapped);
    EXPECT_EQ(items(bench.Control(node, "WallLst")), (std::vector<std::string>{"Other", "Curved"}));
    EXPECT_EQ(bench.Control(node, "WallLst")->selected, 1);
    EXPECT_EQ(bench.Control(node, "WallTxt")->text, "Curved");
    Frame after;
    ASSERT_TRUE(bench.Render(node, 100, 50, after));
    EXPECT_NE(before.rgba, after.rgba);  // the new wall's mesh and place are used

    // A stage without that label: the first wall, and its label saved.
    auto* other = new StageConfig("Other");
    other->AddWall("Left");
    other->AddWall("Right");
    StageManager::GetInstance()->SetActiveStage(other);
    EXPECT_EQ(bench.Control(node, "WallLst")->selected, 0);
    EXPECT_EQ(bench.Control(node, "WallTxt")->text, "Left");
    // A wall without a model fails the render with the set-mesh message.
    MessageCapture log;
    EXPECT_EQ(node->Render(0, 64, 48), nullptr);
    EXPECT_TRUE(log.Contains("KpxPlaneToWall: Failed to set mesh"));

    // A redraw-only notice invalidates without touching the list.
    const int invalidations = node->Data()->invalidations;
    StageManager::GetInstance()->NotifyClients(1);
    EXPECT_GT(node->Data()->invalidations, invalidations);
    EXPECT_EQ(bench.Control(node, "WallTxt")->text, "Left");
    bench.Destroy(node);
    EXPECT_EQ(StageManager::GetInstance()->ClientCount(), clients - 1);
}

TEST_F(Frame_, SmallOrEqualWallsDoNotResize) {
    auto* stage = new StageConfig("Sizes");
    stage->AddWall("Tiny")->SetSize(32, 500);
    stage->AddWall("Same")->SetSize(300, 200);
    StageManager::GetInstance()->SetActiveStage(stage);
    KpxFXNode* node = bench.Node("KpxEquiToWall.kpx");
    node->SetOutputSize(300, 200);
    bench.Set(node, "WallLnk", "true");  // chooses "Tiny"
    int w = 0, h = 0;
    node->GetOutputSize(&w, &h);
    EXPECT_EQ(w, 300);
    bench.Set(node, "WallLst", "Same");
    node->GetOutputSize(&w, &h);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
}

TEST_F(Frame_, LoadButtonOpensTheModelFolder) {
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {{"/stage/models/wall.obj", "/stage/models"},
                 {"C:\\stage\\wall.obj", "C:\\stage"},
                 {"wall.obj", "wall.obj"},
                 {"", ""}};
    KpxFXNode* node = bench.Node("KpxCylindricalToWall.kpx");
    const int load = node->FindControl("MeshFile") + 1;
    ASSERT_EQ(node->Control(load)->label, "Load..");
    for (const Case& c : cases) {
        bench.Set(node, "MeshFile", c.path);
        ASSERT_TRUE(node->PressButton(load));
        EXPECT_EQ(node->Data()->dialog_folder, c.folder) << c.path;
        EXPECT_EQ(node->Data()->dialog_title, "Load Wall Model");
        EXPECT_EQ(node->Data()->dialog_filter, "Wavefront OBJ (*.obj), *.obj");
    }
    // The chosen file arrives as action 22.
    ASSERT_TRUE(node->ChooseFile("/models/chosen.obj"));
    EXPECT_EQ(bench.Control(node, "MeshFile")->text, "/models/chosen.obj");
}

TEST_F(Frame_, MissingOrMalformedModelFilesFailTheRender) {
    struct Case {
        const char* name;
        const char* text;  // null: no such file
    } cases[] = {{"none.obj", nullptr},
                 {"index.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1 9/1\n"},
                 {"nouv.obj", "v 0 0 -5\nv 1 0 -5\nv 1 1 -5\nf 1 2 3\n"},
                 {"text.obj", "v zero 0 0\n"}};
    for (int i = 0; i < 3; ++i)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kProjectionPlugins[i]) + " " + c.name);
            KpxFXNode* node = bench.Node(kProjectionPlugins[i]);
            node->SetInputNode(0, bench.Ramp(16, 8));
            const std::string path = c.text ? dir.Write(c.name, c.text) : dir.path + "/" + c.name;
            ASSERT_TRUE(node->ChooseFile(path.c_str()));
            MessageCapture log;
            EXPECT_EQ(node->Render(0, 32, 32), nullptr);
            EXPECT_TRUE(log.Contains(std::string(kClassNames[i]) + ": Failed to set mesh"));
            // Without a mesh ever set, the next render has nothing to draw.
            EXPECT_EQ(node->Render(0, 32, 32), nullptr);
            EXPECT_TRUE(log.Contains(std::string(kClassNames[i]) + ": Failed to render"));
            bench.Destroy(node);
        }
}

// A plane render that fails after drawing its background leaves blending as
// it found it (off), so that the host's next draw is not blended by mistake.
TEST_F(Frame_, FailedPlaneRenderAfterTheBackgroundSwitchesBlendingOff) {
    KpxFXNode* node = bench.Node("KpxPlaneToWall.kpx");
    node->SetInputNode(0, bench.Ramp(16, 8));
    bench.Set(node, "ShowBg", "true");
    ASSERT_TRUE(node->ChooseFile((dir.path + "/none.obj").c_str()));
    MessageCapture log;
    EXPECT_EQ(node->Render(0, 32, 32), nullptr);  // the mesh fails before the background
    // The render action itself (the host resets blending after a node's
    // render): the background is drawn, then the projection fails.
    _image_str format{32, 32, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "test target", KrRenderBuffer::get_render_format());
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->Allocate() && target->Bind());
    gl_blend(0, 0);
    KpxRenderData record{};
    record.target = target;
    record.width = record.height = 32;
    EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_RENDER, &record));
    EXPECT_TRUE(log.Contains("KpxPlaneToWall: Failed to render"));
    EXPECT_EQ(gl_blend(0, 0), 0) << "blending was left on";
    target->UnBind(true);
    target->Release();
}

TEST_F(Frame_, NoInputFailsWithItsMessage) {
    StageManager::GetInstance()->SetActiveStage(make_stage(dir));
    for (int i = 0; i < 3; ++i) {
        KpxFXNode* node = bench.Node(kProjectionPlugins[i]);
        bench.Set(node, "WallLnk", "true");
        MessageCapture log;
        EXPECT_EQ(node->Render(0, 32, 32), nullptr);
        EXPECT_TRUE(log.Contains(std::string(kClassNames[i]) + ": Failed to get input texture"));
    }
}

TEST_F(Frame_, PlaneWidthFollowsHeightAtTheAspect) {
    KpxFXNode* node = bench.Node("KpxPlaneToWall.kpx");
    node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
    KpxFXNode* input = bench.Ramp(200, 100);
    node->SetInputNode(0, input);
    node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
    EXPECT_DOUBLE_EQ(bench.Control(node, "ImgAspec")->value, 2.0);
    EXPECT_DOUBLE_EQ(bench.Control(node, "ImgWidth")->value, 2.0);
    bench.Set(node, "ImgWidth", "4");
    EXPECT_DOUBLE_EQ(bench.Control(node, "ImgHeight")->value, 2.0);
    bench.Set(node, "ImgHeight", "3");
    EXPECT_DOUBLE_EQ(bench.Control(node, "ImgWidth")->value, 6.0);
    // The background controls follow "ShowBg" and "2dBgFit".
    EXPECT_FALSE(bench.Control(node, "ExtGain")->enabled);
    bench.Set(node, "ShowBg", "true");
    EXPECT_TRUE(bench.Control(node, "ExtGain")->enabled);
    EXPECT_FALSE(bench.Control(node, "2dBgScale")->enabled);
    bench.Set(node, "2dBgFit", "false");
    EXPECT_TRUE(bench.Control(node, "2dBgScale")->enabled);
    const int before = lumeth_components_action_count(5);
    ASSERT_TRUE(node->PressButton(node->FindControl("2dBgFit") - 1));
    EXPECT_EQ(lumeth_components_action_count(5), before + 1);
}

TEST_F(Frame_, CylinderLockCoverageAndTextureScale) {
    KpxFXNode* node = bench.Node("KpxCylindricalToWall.kpx");
    node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
    const int coverage = node->FindControl("CylOv") + 1;
    // Before any input the lock changes nothing.
    bench.Set(node, "CylR", "20");
    EXPECT_DOUBLE_EQ(bench.Control(node, "CylH")->value, 0.0);
    bench.Set(node, "CylR", "50");
    node->SetInputNode(0, bench.Solid(4000, 1000, 1, 1, 1, 1));
    node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
    EXPECT_NEAR(bench.Control(node, "CylH")->value, 50 * 2 * 3.141592653589793 * 1000 / 4000, 1e-9);
    EXPECT_EQ(node->Control(coverage)->label, "360.00 deg");
    EXPECT_EQ(node->Control(coverage)->label_icon, 13);
    bench.Set(node, "CylH", "100");
    EXPECT_NEAR(bench.Control(node, "CylR")->value, 4000 * 100 / (1000 * 2 * 3.141592653589793), 1e-9);

    node->SetInputNode(0, bench.Solid(3600, 100, 1, 1, 1, 1));
    node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
    bench.Set(node, "CylOv", "400");
    EXPECT_EQ(node->Control(coverage)->label, "405.00 deg");
    // An overlap of the whole width has no coverage; nothing divides by zero.
    bench.Set(node, "CylOv", "3600");
    EXPECT_EQ(node->Control(coverage)->label, "");
    // "Camera Cylindrical" greys out the centre.
    EXPECT_FALSE(bench.Control(node, "CylX")->enabled);
    bench.Set(node, "PrjType", "1");
    EXPECT_TRUE(bench.Control(node, "CylX")->enabled);
}

TEST_F(Frame_, DomeControlsOnlyForTheDome) {
    KpxFXNode* node = bench.Node("KpxEquiToWall.kpx");
    node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
    for (const char* key : {"DomeX", "DomeY", "DomeZ", "DomeR", "DomeF"}) EXPECT_FALSE(bench.Control(node, key)->enabled);
    bench.Set(node, "PrjType", "Dome");
    for (const char* key : {"DomeX", "DomeY", "DomeZ", "DomeR", "DomeF"}) EXPECT_TRUE(bench.Control(node, key)->enabled);
    EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr));
}

}  // namespace

namespace {

TEST_F(Frame_, AWallRemovedWithoutANewStageIsNotUsed) {
    StageConfig* stage = make_stage(dir);
    StageManager::GetInstance()->SetActiveStage(stage);
    KpxFXNode* node = bench.Node("KpxEquiToWall.kpx");
    node->SetInputNode(0, bench.Ramp(64, 32));
    bench.Set(node, "WallLnk", "true");
    bench.Set(node, "WallLst", "Curved");
    Frame f;
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    // The wall goes with only a redraw notice: the renderer keeps its mesh,
    // the placement falls back to the sliders, and nothing reads the freed wall.
    stage->RemoveWall(1);
    StageManager::GetInstance()->NotifyClients(1);
    EXPECT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    // A mesh change now has no wall to take its model from.
    node->LumethAction(node->GetInformation(), KPX_ACTION_VALUES_CHANGED, nullptr);
    MessageCapture log;
    EXPECT_EQ(node->Render(0, kCurvedW, kCurvedH), nullptr);
    EXPECT_TRUE(log.Contains("KpxEquiToWall: Failed to set mesh"));
}

}  // namespace
