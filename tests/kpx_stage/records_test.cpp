// Description records, the controls each plug-in builds, capability bytes,
// unhandled actions, and kpxhost rendering each plug-in from the command line
// with a stage file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "stage_support.h"

namespace {

// Each case names only the fields that differ between plug-ins; fields it leaves out keep
// RecordWant's default member values, so the cylinder and sphere cases also check those defaults
// for the input counts.
TEST(Records, AsTheHostReadsThem) {
    // Each plug-in's own fields; the category, flags and group all share.
    const PluginRecord cases[] = {
        {"KpxPlaneToWall.kpx",
         {.name = "Plane->Wall",
          .description = "Project an image on a LED wall from an 2D image plane",
          .plugin_id = "de377ebf-6e08-4f2c-9521-cab3bc5adf23",
          .max_inputs = 2,
          .input_names = "Source, Background"}},
        {"KpxCylindricalToWall.kpx",
         {.name = "Cylin->Wall",
          .description = "Project a cylindrical image onto a wall",
          .plugin_id = "d92e24a9-6af4-434e-9386-b469060961a2",
          .input_names = "Cylindrical Source"}},
        {"KpxEquiToWall.kpx",
         {.name = "Eq->Wall",
          .description = "Project an spherical image onto a wall",
          .plugin_id = "e37ef16f-851d-4070-a554-98fed2bd4b7f",
          .input_names = "Eq Source"}},
        {"KpxStageMatte.kpx",
         {.name = "Stage Matte",
          .description = "Generate matte image from a stage setup",
          .plugin_id = "9c87836c-3351-492d-baa5-4b0740986d82",
          .min_inputs = 0,
          .max_inputs = 2,
          .input_names = "Foreground,Background"}},
    };
    for (const PluginRecord& c : cases) {
        SCOPED_TRACE(c.file);
        // A copy, because the case array is const; the shared category, flags and group id are
        // written into it before the comparison.
        RecordWant want = c.want;
        want.category = "Mirovel";
        want.flags = 64;
        want.group_id = "54CF782F-8CE5-4377-B62F-E986BB66266C";
        // The record is taken from the loaded plug-in as the host reads it, not from a node, so no
        // instance is needed.
        expect_record(plugin(c.file).Info(), want);
    }
}

// One expected control: kind and label are always compared, value, minimum, maximum and step only
// for sliders, and row, column and width only when row is not negative, so a row of -1 (as for
// ImgAspec) skips the layout check.
struct ControlCase {
    const char* key;
    KpxControlKind kind;
    const char* label;
    double value, minimum, maximum, step;
    float row, column, width;
};

// Looks each control up by its key; a missing key makes the ASSERT return from this helper, which
// skips the remaining cases of this call while the calling test goes on.
void expect_controls(KpxFXNode* node, const std::vector<ControlCase>& cases) {
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.key);
        const int id = node->FindControl(c.key);
        ASSERT_GE(id, 0);
        const KpxControl* k = node->Control(id);
        EXPECT_EQ(k->kind, c.kind);
        EXPECT_EQ(k->label, c.label);
        // Non-slider cases carry zeros in these four fields, which are never read for them.
        if (c.kind == KPX_CONTROL_SLIDER) {
            expect_slider(k, c.value, c.minimum, c.maximum, c.step);
        }
        // A negative row marks a control whose position is not checked.
        if (c.row >= 0) {
            EXPECT_EQ(k->row, c.row);
            EXPECT_EQ(k->column, c.column);
            EXPECT_EQ(k->width, c.width);
        }
    }
}

TEST(Controls, WallPageAndPlaneProjectionPage) {
    Bench bench;
    KpxFXNode* node = bench.Node("KpxPlaneToWall.kpx");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Data()->page_titles, (std::vector<std::string>{"Wall", "Projection"}));
    EXPECT_EQ(node->Data()->cache_format, "EXR");
    const auto S = KPX_CONTROL_SLIDER;
    expect_controls(node, {
                              {"WallX", S, "Trans X", 0, -100, 100, 0.001, 1, 0, 1},
                              {"WallRz", S, "Rotate Z", 0, -360, 360, 0.001, 3, 1, 1},
                              {"WallScale", S, "Scale", 1, 0.001, 1000, 0.001, 1, 2, 1},
                              {"WallLnk", KPX_CONTROL_CHECKBOX, "Link to Stage Manager", 0, 0, 0, 0, 4, 0, 1},
                              {"WallLst", KPX_CONTROL_POPUP, "%s", 0, 0, 0, 0, 4, 1, 2},
                              {"MeshFile", KPX_CONTROL_TEXT, "", 0, 0, 0, 0, 6, 1, 3},
                              {"WallTxt", KPX_CONTROL_TEXT, "", 0, 0, 0, 0, 6, 4.5f, 1},
                              {"ImgZ", S, "Trans Z", 0, -1000, 1000, 0.001, 10, 0, 1},
                              {"ImgWidth", S, "Width", 1, 0, 10000, 0.001, 11, 0, 1},
                              {"ImgAspec", S, "Aspect", 16.0 / 9.0, 0.01, 1000, 0.00001, -1, 0, 0},
                              {"CamX", S, "X ", 0, -100, 100, 0.001, 8, 2.5f, 1},
                              {"CamLnk", KPX_CONTROL_CHECKBOX, "Link to Shot Camera", 0, 0, 0, 0, 11, 2.5f, 1},
                              {"2dBgFit", KPX_CONTROL_CHECKBOX, "Fit", 0, 0, 0, 0, 8, 5, 1},
                              {"ExtGain", S, "Gain", 0.25, 0, 10, 0.001, 12, 5, 1},
                          });
    // The wall list is neither shown nor stored, although it exists and has a position.
    EXPECT_FALSE(bench.Control(node, "WallLst")->shown);
    EXPECT_FALSE(bench.Control(node, "WallLst")->stored);
    EXPECT_EQ(bench.Control(node, "MeshFile")->max_length, 260);
    EXPECT_TRUE(bench.Control(node, "MeshFile")->text_option[0]);
    EXPECT_TRUE(bench.Control(node, "MeshFile")->text_option[1]);
    EXPECT_TRUE(bench.Control(node, "WallTxt")->text_option[2]);
    EXPECT_TRUE(bench.Control(node, "2dBgFit")->bool_value);
    EXPECT_FALSE(bench.Control(node, "ImgAspec")->shown);
    // The still checkbox has no key of its own here, so it is found as the control whose id is one
    // below 2dBgFit; this holds only while the two are built one after the other.
    const int still = node->FindControl("2dBgFit") - 1;
    EXPECT_EQ(node->Control(still)->label, "Use Foreground Still");
    EXPECT_EQ(node->Control(still)->tooltip, "Take a still / snapshot image as background");
}

TEST(Controls, CylinderSphereAndMattePages) {
    Bench bench;
    KpxFXNode* cyl = bench.Node("KpxCylindricalToWall.kpx");
    ASSERT_NE(cyl, nullptr);
    EXPECT_FALSE(cyl->Data()->node_option);
    const auto S = KPX_CONTROL_SLIDER;
    expect_controls(cyl, {
                             {"PrjType", KPX_CONTROL_POPUP, "%s", 0, 0, 0, 0, 8, 0, 1},
                             {"CylY", S, "Y ", 1.5, -100, 100, 0.001, 10, 0, 1},
                             {"CylR", S, "Radius", 50, 0, 1000, 0.001, 8, 1.5f, 1},
                             {"CylLock", KPX_CONTROL_CHECKBOX, "Link", 0, 0, 0, 0, 10, 1.5f, 1},
                             {"CylOv", S, "Overlap", 0, -32768, 32768, 1, 11, 1.5f, 1},
                             {"CamZ", S, "Z ", 0, -100, 100, 0.001, 10, 3, 1},
                             {"InpPitch", S, "Tilt", 0, -360, 360, 0.001, 9, 4.5f, 1},
                         });
    const KpxControl* type = bench.Control(cyl, "PrjType");
    // Exactly two projection types; the second must carry the value 1, the one the projection
    // tests set for the fixed cylinder.
    ASSERT_EQ(type->items.size(), 2u);
    EXPECT_EQ(type->items[1].label, "Cylindrical Fixed ");
    EXPECT_EQ(type->items[1].value, 1);
    EXPECT_TRUE(bench.Control(cyl, "CylLock")->bool_value);

    KpxFXNode* equi = bench.Node("KpxEquiToWall.kpx");
    expect_controls(equi, {
                              {"DomeF", S, "Floor", 0, -1000, 1000, 0.001, 13, 0, 1},
                              {"CamLnk", KPX_CONTROL_CHECKBOX, "Link to Shot Camera", 0, 0, 0, 0, 11, 1.5f, 1},
                              {"InpRoll", S, "Roll", 0, -360, 360, 0.001, 10, 3, 1},
                          });
    EXPECT_EQ(bench.Control(equi, "PrjType")->items[1].label, "Dome");

    KpxFXNode* matte = bench.Node("KpxStageMatte.kpx");
    expect_controls(matte, {
                               {"Invert", KPX_CONTROL_CHECKBOX, "Invert", 0, 0, 0, 0, 1, 0, 1},
                               {"Expand", S, "Expand", 0, -2048, 2048, 0.001, 2, 0, 1},
                               {"Feather", S, "Feather", 0, -2048, 2048, 0.001, 3, 0, 1},
                               {"Blend", KPX_CONTROL_CHECKBOX, "Blend", 0, 0, 0, 0, 4, 0, 1},
                           });
    // Control 0 is compared by id because it has no key in the cases above.
    EXPECT_EQ(matte->Control(0)->width, 3);
}

TEST(Actions, CapabilitiesAndUnhandledActions) {
    Bench bench;
    for (const char* file : {"KpxPlaneToWall.kpx", "KpxCylindricalToWall.kpx", "KpxEquiToWall.kpx", "KpxStageMatte.kpx"}) {
        SCOPED_TRACE(file);
        KpxFXNode* node = bench.Node(file);
        // Every byte starts at 7 so the checks show which bytes the plug-in writes: bytes 0 and 3
        // must become 1, bytes 1 and 2 must keep 7.
        uint8_t caps[4] = {7, 7, 7, 7};
        EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_QUERY_CAPS, caps));
        EXPECT_EQ(caps[0], 1);
        EXPECT_EQ(caps[1], 7);
        EXPECT_EQ(caps[2], 7);
        EXPECT_EQ(caps[3], 1);
        // Actions a plug-in does not handle return false rather than succeeding silently.
        EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_MAP_TIME, nullptr));
        EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_TICK, nullptr));
        // Destroy twice: the second finds no instance and still succeeds.
        const kpxhost::Plugin& p = plugin(file);
        // DESTROY is sent with a copy of the plug-in's record, so whatever the call writes into it
        // does not reach the record used by later cases.
        KpxInformation copy = *p.Info();
        EXPECT_TRUE(p.Entry()(&copy, KPX_ACTION_DESTROY, nullptr));
    }
}

// Runs kpxhost through the shell with stderr merged into the returned text; status becomes the
// exit code, or -1 if the process did not exit normally, and stays unchanged if popen fails, so
// callers preset it to -1.
std::string run(const std::string& arguments, int& status) {
    std::string output;
    FILE* pipe = popen((bin_path("kpxhost") + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// One stage with a single 64 x 48 flat wall serves all four plug-ins; the matte needs no input but
// a shot camera and a size instead.
TEST(Kpxhost, RendersEachPlugInWithAStageFile) {
    TempDir dir;
    dir.Write("flat.obj", flat_wall_obj());
    const std::string stage = dir.Write(
        "stage.json", R"({"label": "CLI", "walls": [{"label": "Flat", "model": "flat.obj", "width": 64, "height": 48}]})");
    struct Case {
        const char* file;
        const char* options;
    } cases[] = {
        {"KpxPlaneToWall.kpx",
         "--input 0=gen:ramp:64x48 --set WallLnk=true --set CamY=1.5 --set ImgY=1.5 --set ImgZ=-10 --set ImgHeight=6"},
        {"KpxCylindricalToWall.kpx", "--input 0=gen:ramp:360x90 --set WallLnk=true --set CamY=1.5"},
        {"KpxEquiToWall.kpx", "--input 0=gen:ramp:256x128 --set WallLnk=true --set CamY=1.5"},
        {"KpxStageMatte.kpx", "--shot-camera 0,1.5,0,0,0,0,60 --size 64x48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each plug-in writes its own file in the temporary directory, so the plane's result is
        // still there after the loop.
        const std::string out = dir.path + "/" + c.file + ".pfm";
        int status = -1;
        // Paths are wrapped in single quotes so that the shell passes them whole.
        const std::string output =
            run("'" + bin_path(c.file) + "' --stage '" + stage + "' " + c.options + " --out '" + out + "'", status);
        ASSERT_EQ(status, 0) << output;
        kpxhost::Image image;
        std::string error;
        ASSERT_TRUE(kpxhost::read_image(out, image, error)) << error;
        EXPECT_EQ(image.width, 64);  // the node took the wall's size
        EXPECT_EQ(image.height, 48);
        // The middle of the wall shows something in every plug-in.
        EXPECT_GT(image.pixel(32, 24)[0], 0.1f);
    }
    // The plane fills the wall exactly: the wall shows the ramp itself.
    kpxhost::Image plane;
    std::string error;
    ASSERT_TRUE(kpxhost::read_image(dir.path + "/KpxPlaneToWall.kpx.pfm", plane, error));
    // The ramp's red and green equal the normalised pixel centre, so pixel (10, 40) must read 10.5
    // / 64 = 0.1640625 and 40.5 / 48 = 0.84375.
    EXPECT_NEAR(plane.pixel(10, 40)[0], 10.5 / 64, 1e-4);
    EXPECT_NEAR(plane.pixel(10, 40)[1], 40.5 / 48, 1e-4);

    int status = -1;
    // A stage file that does not exist must give exit status 1 with the message in the merged
    // output.
    std::string output = run("'" + bin_path("KpxStageMatte.kpx") + "' --stage '" + dir.path + "/none.json'", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("cannot open stage file"), std::string::npos) << output;
    // A shot camera of three numbers instead of the seven used above must give exit status 2.
    output = run("'" + bin_path("KpxStageMatte.kpx") + "' --shot-camera 1,2,3", status);
    EXPECT_EQ(status, 2);
}

}  // namespace

namespace {

// A host that lacks one suite.
const char* g_missing = nullptr;
// A plain function pointer cannot capture state, so the suite to withhold is passed through
// g_missing; while it is null every name reaches kpx_get_suite.
void* suite_without(const char* name) {
    if (g_missing && std::strcmp(name, g_missing) == 0) return nullptr;
    return kpx_get_suite(name);
}

// A private copy of a plug-in, so that its once-per-library suites are
// fetched afresh.
std::unique_ptr<kpxhost::Plugin> fresh_copy(const TempDir& dir, const std::string& file, int n) {
    // The number prefix gives each copy its own file name, so each load is a separate library.
    const std::string copy = dir.path + "/" + std::to_string(n) + "_" + file;
    // If the copy fails the caller gets nullptr and its ASSERT stops the case.
    if (std::system(("cp '" + bin_path(file) + "' '" + copy + "'").c_str()) != 0) return nullptr;
    std::string error;
    auto loaded = kpxhost::Plugin::Load(copy, error);
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
    // value.
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
}

TEST(Actions, MissingSuitesFailCreation) {
    TempDir dir;
    Bench bench;
    const std::pair<const char*, const char*> plugins[] = {{"KpxPlaneToWall.kpx", "KpxPlaneToWall"},
                                                           {"KpxCylindricalToWall.kpx", "KpxCylindricalToWall"},
                                                           {"KpxEquiToWall.kpx", "KpxEquiToWall"},
                                                           {"KpxStageMatte.kpx", "KpxStageMatte"}};
    // Counts the copies, one per plug-in and missing suite, twelve in all, to name each one.
    int n = 0;
    for (auto [file, class_name] : plugins)
        for (const char* missing : {"Utils", "Ctrl", "Log"}) {
            SCOPED_TRACE(std::string(file) + " without " + missing);
            auto copy = fresh_copy(dir, file, ++n);
            ASSERT_NE(copy, nullptr);
            // The record is copied so that only this call sees the replaced get_suite.
            KpxInformation info = *copy->Info();
            info.get_suite = suite_without;
            // Must be set before CREATE, since suite_without reads it during that call.
            g_missing = missing;
            MessageCapture log;
            KpxHostVersion version{7, 0};
            // Creation must fail and leave no instance behind for every missing suite.
            EXPECT_FALSE(copy->Entry()(&info, KPX_ACTION_CREATE, &version));
            EXPECT_EQ(info.instance, nullptr);
            // Without "Log" the failure is silent.
            EXPECT_EQ(log.Contains(std::string(class_name) + ": Failed to fetch suites"),
                      std::strcmp(missing, "Log") != 0);
            // Reset so that any later get_suite call through suite_without sees every suite again.
            g_missing = nullptr;
        }
}

}  // namespace
