// The four stage plug-ins on a host whose stage is built from the contract
// alone (stage_host.h): the host's objects are laid out unlike the host
// library's, the plug-ins reach them only through the functions they are
// given, and they find their own record through the node.  Each plug-in
// follows a change of the active stage and renders, byte for byte, what it
// renders in kpxhost on the host library's own stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "kpx_test_support.h"
#include "stage_host.h"
#include "wall_meshes.h"

namespace {

struct WallPlan {
    std::string label, model;
    int width, height;
    double scale, position[3], rotation[3];
};

struct StagePlan {
    std::string label;
    std::vector<WallPlan> walls;
    double camera[7];  // position, angles, vertical field of view
};

// A stage of the two walls ("Flat", "Curved") placed at random, seen from a
// camera placed at random near the origin, wide enough to see their edges.
StagePlan random_stage(std::mt19937& rng, const std::string& dir, const std::string& label) {
    std::uniform_real_distribution<double> near(-0.4, 0.4), turn(-8, 8), scale(0.8, 1.25), fov(70, 100);
    std::uniform_int_distribution<int> side(40, 120);
    StagePlan plan{label, {}, {}};
    for (const char* wall : {"Flat", "Curved"}) {
        WallPlan w{wall, dir + "/" + (wall[0] == 'F' ? "flat.obj" : "curved.obj"), side(rng), side(rng), scale(rng),
                   {near(rng), near(rng), near(rng)}, {turn(rng), turn(rng), turn(rng)}};
        plan.walls.push_back(w);
    }
    const double camera[7] = {near(rng), 1.5 + near(rng), near(rng), turn(rng), turn(rng), turn(rng), fov(rng)};
    std::copy_n(camera, 7, plan.camera);
    return plan;
}

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The plan as a stage file of the host library (kpxhost --stage).
std::string stage_json(const StagePlan& plan) {
    std::string json = "{\"label\": \"" + plan.label + "\", \"walls\": [";
    for (size_t i = 0; i < plan.walls.size(); ++i) {
        const WallPlan& w = plan.walls[i];
        json += std::string(i ? ", " : "") + "{\"label\": \"" + w.label + "\", \"model\": \"" + w.model +
                "\", \"width\": " + std::to_string(w.width) + ", \"height\": " + std::to_string(w.height) +
                ", \"scale\": " + number(w.scale) + ", \"position\": [" + number(w.position[0]) + ", " +
                number(w.position[1]) + ", " + number(w.position[2]) + "], \"rotation\": [" +
                number(w.rotation[0]) + ", " + number(w.rotation[1]) + ", " + number(w.rotation[2]) + "]}";
    }
    return json + "]}";
}

// The plan as a stage of the host built here.
StageConfig* contract_stage(const StagePlan& plan) {
    std::vector<LedWall*> walls;
    for (const WallPlan& w : plan.walls)
        walls.push_back(new LedWall(w.label, w.model, w.width, w.height, w.scale, w.position, w.rotation));
    return new StageConfig(plan.label, walls);
}

std::string camera_option(const StagePlan& plan) {
    std::string text = " --shot-camera ";
    for (int i = 0; i < 7; ++i) text += (i ? "," : "") + number(plan.camera[i]);
    return text;
}

void use_camera(const StagePlan& plan) {
    CameraData data{};
    std::copy_n(plan.camera, 7, data.values);
    CameraRenderStack::UseShotCamera(&data);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the controls of kpxhost options ("--set KEY=VALUE ...") on a node.
void apply_sets(KpxFXNode* node, const std::string& options) {
    std::istringstream words(options);
    for (std::string word; words >> word;)
        if (word != "--set") {
            const size_t equals = word.find('=');
            EXPECT_TRUE(set_control(node, word.substr(0, equals).c_str(), word.substr(equals + 1).c_str())) << word;
        }
}

// Whether a frame written by kpxhost shows anything: not one colour all over.
bool shows_something(const std::string& path) {
    kpxhost::Image image;
    std::string error;
    if (!kpxhost::read_image(path, image, error) || image.rgba.empty()) return false;
    for (size_t i = 4; i < image.rgba.size(); ++i)
        if (image.rgba[i] != image.rgba[i % 4]) return true;
    return false;
}

// One plug-in on the contract host: its node, the image nodes of its
// inputs, and the controls as the plug-in made them.
class ContractStage : public ScratchFolderTest {
protected:
    ContractStage() : ScratchFolderTest("kpx_contract_stage") {}

    void SetUp() override {
        ScratchFolderTest::SetUp();
        std::ofstream(dir + "/flat.obj") << flat_wall_obj();
        std::ofstream(dir + "/curved.obj") << curved_wall_obj();
        std::string error;
        ASSERT_TRUE(host.Start(error)) << error;
    }
    void TearDown() override {
        StageManager::GetInstance()->MakeActive(nullptr);
        CameraRenderStack::UseShotCamera(nullptr);
        ScratchFolderTest::TearDown();
    }

    // A node of a plug-in fed `inputs` ("gen:" recipes), told of its inputs
    // and loaded, as kpxhost makes it.
    KpxFXNode* Node(const std::string& file, const std::vector<std::string>& inputs) {
        std::string error;
        KpxFXNode* node = host.NewNode(plugin(file), error);
        EXPECT_NE(node, nullptr) << error;
        if (!node) return nullptr;
        defaults.clear();
        for (int id = 0; id < node->ControlCount(); ++id) defaults.push_back(*node->Control(id));
        for (size_t i = 0; i < inputs.size(); ++i) {
            kpxhost::Image image;
            EXPECT_TRUE(kpxhost::generate_image(inputs[i], image, error)) << error;
            KpxFXNode* source = host.NewImageNode(image, error);
            EXPECT_NE(source, nullptr) << error;
            node->SetInputNode(int(i), source);
        }
        if (!inputs.empty()) node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
        return node;
    }

    // The node's render (at its output size unless one is given), written as
    // kpxhost writes it.
    std::string Render(KpxFXNode* node, const std::string& name, int width = 0, int height = 0) {
        if (width <= 0) node->GetOutputSize(&width, &height);
        kpxhost::Image frame;
        std::string error;
        EXPECT_TRUE(host.Render(node, 0, width, height, frame, error)) << error;
        const std::string path = dir + "/" + name + ".pfm";
        EXPECT_TRUE(kpxhost::write_image(path, frame, error)) << error;
        return read_file(path);
    }

    // kpxhost's render of the plug-in on the host library's stage of `plan`,
    // and what --controls printed.
    std::string Reference(const std::string& file, const StagePlan& plan, const std::string& options,
                          const std::string& name, std::string* controls = nullptr) {
        const std::string stage_file = dir + "/" + name + ".json";
        std::ofstream(stage_file) << stage_json(plan);
        const std::string out = dir + "/" + name + ".ref.pfm";
        const CliRun run = run_kpxhost("'" + bin_path(file) + "' --stage '" + stage_file + "'" + camera_option(plan) +
                                       options + (controls ? " --controls" : "") + " --out '" + out + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(shows_something(out)) << "the case draws nothing to compare";
        if (controls) *controls = run.output.substr(0, run.output.find("render time:"));
        return read_file(out);
    }

    kpxhost::Host host;
    std::vector<KpxControl> defaults;
};

struct WallCase {
    const char* file;
    int wall;
    const char* sets;  // besides the links to the shot camera and the stage
};

// A wall plug-in linked to the stage: the wall list and the chosen wall
// follow each change of the active stage, the node takes the chosen wall's
// resolution, and the projection onto that wall's model at its placement
// matches the host library's render.
TEST_F(ContractStage, WallPlugInsFollowTheActiveStage) {
    // The image plane hangs in front of the walls.
    const char* plane = " --set ImgY=1.5 --set ImgZ=-4 --set ImgWidth=3";
    const WallCase cases[] = {{"KpxPlaneToWall.kpx", 0, plane},
                              {"KpxPlaneToWall.kpx", 1, plane},
                              {"KpxCylindricalToWall.kpx", 1, ""},
                              {"KpxEquiToWall.kpx", 0, " --set PrjType=1"}};
    std::mt19937 rng(0x5eed41);
    for (const WallCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " wall " + std::to_string(c.wall));
        const std::vector<std::string> inputs = {"ramp:64x48", "64x48:0.2,0.4,0.6,1"};
        const std::string sets =
            " --set CamLnk=true --set WallLnk=true --set WallLst=" + std::to_string(c.wall) + c.sets;
        std::string options = sets;
        for (size_t i = 0; i < inputs.size(); ++i) options += " --input " + std::to_string(i) + "=gen:" + inputs[i];

        KpxFXNode* node = Node(c.file, inputs);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(StageManager::GetInstance()->ClientCount(), 1);
        const StagePlan plans[] = {random_stage(rng, dir, "Stage A"), random_stage(rng, dir, "Stage B")};
        for (int step = 0; step < 2; ++step) {
            SCOPED_TRACE(plans[step].label);
            use_camera(plans[step]);
            StageManager::GetInstance()->MakeActive(contract_stage(plans[step]));
            if (step == 0) apply_sets(node, sets);
            const KpxControl* text = node->Control(node->FindControl("WallTxt"));
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text, plans[step].walls[size_t(c.wall)].label);
            int width = 0, height = 0;
            node->GetOutputSize(&width, &height);
            EXPECT_EQ(width, plans[step].walls[size_t(c.wall)].width);
            EXPECT_EQ(height, plans[step].walls[size_t(c.wall)].height);

            std::string controls;
            const std::string name = std::string(c.file) + std::to_string(c.wall) + "_" + std::to_string(step);
            const std::string want = Reference(c.file, plans[step], options, name, &controls);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(kpxhost::describe_controls(node, defaults), controls.substr(controls.find("control 0:")));
            EXPECT_TRUE(Render(node, name) == want) << "the render differs from the host library's";
        }
        // A change in place only drops the node's cached output.
        StageManager::GetInstance()->Notify(1);
        host.DeleteNode(node);
        EXPECT_EQ(StageManager::GetInstance()->ClientCount(), 0);
    }
}

struct MatteCase {
    const char* name;
    std::vector<std::string> inputs;
    const char* sets;
};

// The stage matte draws every wall of the active stage at its placement,
// shows the stage's label, and follows the stage when it changes or goes.
TEST_F(ContractStage, StageMatteFollowsTheActiveStage) {
    const MatteCase cases[] = {
        {"plain", {}, ""},
        {"inverted, edge moved", {}, " --set Invert=true --set Expand=2 --set Feather=3"},
        {"over a foreground", {"ramp:64x48"}, ""},
        {"composite", {"ramp:64x48", "64x48:0.2,0.4,0.6,1"}, ""},
        {"blended", {"ramp:64x48", "64x48:0.2,0.4,0.6,1"}, " --set Blend=true --set Feather=100"},
    };
    std::mt19937 rng(0x5eed42);
    for (const MatteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = " --size 64x48" + std::string(c.sets);
        for (size_t i = 0; i < c.inputs.size(); ++i) options += " --input " + std::to_string(i) + "=gen:" + c.inputs[i];
        KpxFXNode* node = Node("KpxStageMatte.kpx", c.inputs);
        ASSERT_NE(node, nullptr);
        apply_sets(node, c.sets);
        const KpxControl* label = node->Control(0);
        ASSERT_NE(label, nullptr);
        const StagePlan plans[] = {random_stage(rng, dir, "Stage A"), random_stage(rng, dir, "Stage B")};
        for (int step = 0; step < 2; ++step) {
            SCOPED_TRACE(plans[step].label);
            use_camera(plans[step]);
            StageManager::GetInstance()->MakeActive(contract_stage(plans[step]));
            EXPECT_EQ(label->label, plans[step].label);
            const std::string name = "matte" + std::to_string(&c - cases) + "_" + std::to_string(step);
            const std::string want = Reference("KpxStageMatte.kpx", plans[step], options, name);
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(Render(node, name, 64, 48) == want) << "the render differs from the host library's";
        }
        // No stage: an empty label and a matte of the clear colour alone.
        StageManager::GetInstance()->MakeActive(nullptr);
        EXPECT_EQ(label->label, "");
        const CliRun run = run_kpxhost("'" + bin_path("KpxStageMatte.kpx") + "'" + camera_option(plans[1]) + options +
                                       " --out '" + dir + "/nostage.ref.pfm'");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(Render(node, "nostage", 64, 48) == read_file(dir + "/nostage.ref.pfm"));
        host.DeleteNode(node);
    }
}

}  // namespace
