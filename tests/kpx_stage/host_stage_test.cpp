// The host's stage pieces on their own: the OBJ reader, stage description
// files, and the stage manager's notices.
#include <gtest/gtest.h>

#include "stage_support.h"

namespace {

// One row of the OBJ table: the text given to LoadObjText, the vertex count it must yield, and
// whether the mesh must report texture coordinates.
struct ObjCase {
    const char* name;
    std::string text;
    int vertices;  // -1: refused
    bool texcoords;
};

TEST(MeshObj, ReadsOrRefusesText) {
    // Three vertices, what most cases start from.
    const std::string kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // The expected counts follow from the text. The four-corner face gives 6 vertices, two
    // triangles in a fan. Indices -3..-1 count back over the three vertices read so far. One face
    // corner without a texture index makes HasTexCoords false. Indices may only name vertices
    // already read, so a face ahead of its vertices is refused.
    const ObjCase cases[] = {
        {"triangle", kTriangle + "vt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n", 3, true},
        {"quad as a fan, normals and groups ignored",
         "g wall\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nf 1//1 2//1 3//1 4//1\n", 6, false},
        {"negative indices", kTriangle + "vt 0 0\nvt 1 0\nvt 0 1\nf -3/-3 -2/-2 -1/-1\n", 3, true},
        {"CRLF lines", "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n", 3, false},
        {"some corners without texture coordinates", kTriangle + "vt 0 0\nf 1/1 2 3\n", 3, false},
        {"index past the end", kTriangle + "f 1 2 4\n", -1, false},
        {"index zero", kTriangle + "f 0 1 2\n", -1, false},
        {"negative index before the start", kTriangle + "f -4 1 2\n", -1, false},
        {"texture index past the end", kTriangle + "vt 0 0\nf 1/1 2/2 3/1\n", -1, false},
        {"face before its vertices", "f 1 2 3\n" + kTriangle, -1, false},
        {"two corners", "v 0 0 0\nv 1 0 0\nf 1 2\n", -1, false},
        {"vertex with two numbers", "v 0 0\n", -1, false},
        {"not a number", "v 0 x 0\n", -1, false},
        {"infinite", "v 0 inf 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", -1, false},
        {"huge index", kTriangle + "f 1 2 99999999999999999999999\n", -1, false},
        {"garbage after an index", kTriangle + "f 1 2x 3\n", -1, false},
        {"no faces", "v 0 0 0\n", -1, false},
        {"empty", "", -1, false},
    };
    // Each case gets a fresh mesh. After a refusal the mesh must hold no vertices and the error
    // text must not be empty.
    for (const ObjCase& c : cases) {
        KrMeshObj* mesh = KrMeshObj::Create();
        std::string error;
        const bool ok = mesh->LoadObjText(c.text, c.name, &error);
        EXPECT_EQ(ok, c.vertices >= 0) << c.name << ": " << error;
        if (ok) {
            EXPECT_EQ(mesh->VertexCount(), c.vertices) << c.name;
            EXPECT_EQ(mesh->HasTexCoords(), c.texcoords) << c.name;
        } else {
            EXPECT_EQ(mesh->VertexCount(), 0) << c.name;
            EXPECT_FALSE(error.empty()) << c.name;
        }
        KrMeshObj::Destroy(mesh);
    }
    KrMeshObj* mesh = KrMeshObj::Create();
    // The explicit length keeps the NUL byte and the bytes after it, which the C-string
    // constructor would drop. Text holding a NUL must be refused. This call passes no error
    // string.
    EXPECT_FALSE(mesh->LoadObjText(std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\n\0f 1 2 3\n", 29), "binary"));
    KrMeshObj::Destroy(mesh);
}

TEST(MeshObj, FilesAndTheirFailures) {
    TempDir dir;
    KrMeshObj* mesh = KrMeshObj::Create();
    EXPECT_TRUE(mesh->LoadObj(dir.Write("curved.obj", curved_wall_obj()).c_str()));
    EXPECT_EQ(mesh->VertexCount(), 12 * 6);
    ASSERT_TRUE(mesh->HasTexCoords());
    // Created only after the good load, so only the failures below can put the missing file's name
    // in the log.
    MessageCapture log;
    EXPECT_FALSE(mesh->LoadObj((dir.path + "/missing.obj").c_str()));
    EXPECT_EQ(mesh->VertexCount(), 0);  // a failed load leaves nothing of the last one
    EXPECT_TRUE(log.Contains("missing.obj"));
    // An empty path, a null path and a folder are each refused.
    EXPECT_FALSE(mesh->LoadObj(""));
    EXPECT_FALSE(mesh->LoadObj(nullptr));
    EXPECT_FALSE(mesh->LoadObj(dir.path.c_str()));  // a folder
    KrMeshObj::Destroy(mesh);
}

TEST(StageFile, ReadsWallsAndRefusesBadDescriptions) {
    TempDir dir;
    dir.Write("flat.obj", flat_wall_obj());
    std::string error;
    // The second wall names a model that was never written. The stage still loads and that wall
    // just has no model, while the malformed descriptions below fail outright.
    std::unique_ptr<StageConfig> stage(StageConfig::LoadFile(
        dir.Write("stage.json",
                  R"({"label": "Studio", "walls": [
                       {"label": "Main", "model": "flat.obj", "width": 640, "height": 360, "scale": 2,
                        "position": [1, 2, 3], "rotation": [10, 20, 30]},
                       {"label": "Missing", "model": "gone.obj"}]})"),
        error));
    ASSERT_NE(stage, nullptr) << error;
    EXPECT_STREQ(stage->GetLabel(), "Studio");
    ASSERT_EQ(stage->GetWallCount(), 2);
    LedWall* main = stage->GetWall(0);
    EXPECT_STREQ(main->GetLabel(), "Main");
    ASSERT_NE(main->GetModel(), nullptr);
    int w, h;
    main->GetSize(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(main->GetScale(), 2);
    double x, y, z;
    main->GetPosition(&x, &y, &z);
    EXPECT_EQ(z, 3);
    main->GetRotation(&x, &y, &z);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(stage->GetWall(1)->GetModel(), nullptr);  // its model does not load
    // Indices outside 0..count-1 give null.
    EXPECT_EQ(stage->GetWall(2), nullptr);
    EXPECT_EQ(stage->GetWall(-1), nullptr);

    // In order, these are refused: a top level that is not an object, walls that are not an array,
    // a wall without a label, a negative width, a two-number position, a non-numeric scale, a
    // non-string label and broken JSON.
    const char* bad[] = {"[]", "{\"walls\": 3}", "{\"walls\": [{}]}", "{\"walls\": [{\"label\": \"a\", \"width\": -1}]}",
                         "{\"walls\": [{\"label\": \"a\", \"position\": [1, 2]}]}",
                         "{\"walls\": [{\"label\": \"a\", \"scale\": \"big\"}]}", "{\"label\": 7}", "{not json"};
    for (const char* text : bad) {
        // Cleared so each check sees only the error from its own load.
        error.clear();
        EXPECT_EQ(StageConfig::LoadFile(dir.Write("bad.json", text), error), nullptr) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    EXPECT_EQ(StageConfig::LoadFile(dir.path + "/none.json", error), nullptr);
}

// Constructing a client adds it to the manager's count, as the checks below show. It records every
// notice as a (stage, flag) pair.
struct Recorder final : StageUpdateNotificationClient {
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    std::vector<std::pair<StageConfig*, int>> calls;
    Recorder** self_destruct = nullptr;
    bool OnStageUpdate(StageConfig* stage, int flag) override {
        calls.emplace_back(stage, flag);
        return true;
    }
};

// Deletes another client from inside its own notice, to check that the manager copes with a client
// leaving while clients are told.
struct Quitter final : StageUpdateNotificationClient {
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    StageUpdateNotificationClient* victim = nullptr;
    int told = 0;
    bool OnStageUpdate(StageConfig*, int) override {
        ++told;
        if (victim) victim->DeleteSelf(KORV_DELETE_FREE);  // another client goes while the clients are told
        victim = nullptr;
        return true;
    }
};

TEST(StageManager, ClientsHearOfChangesUntilTheyGo) {
    StageManager* manager = StageManager::GetInstance();
    const int base = manager->ClientCount();
    {
        // Three notices arrive: setting the stage gives (stage, 0), NotifyClients passes its flag
        // 3, and clearing the stage gives (null, 0).
        Recorder a;
        EXPECT_EQ(manager->ClientCount(), base + 1);
        auto* stage = new StageConfig("S");
        manager->SetActiveStage(stage);
        manager->NotifyClients(3);
        manager->SetActiveStage(nullptr);
        ASSERT_EQ(a.calls.size(), 3u);
        EXPECT_EQ(a.calls[0], std::make_pair(stage, 0));
        EXPECT_EQ(a.calls[1].second, 3);
        EXPECT_EQ(a.calls[2], std::make_pair(static_cast<StageConfig*>(nullptr), 0));
    }
    // Leaving the scope destroyed the recorder, which removed it from the manager.
    EXPECT_EQ(manager->ClientCount(), base);

    auto* quitter = new Quitter();
    auto* victim = new Recorder();
    quitter->victim = victim;
    // Before this call both new clients count, making base + 2. The victim is deleted during the
    // round, so base + 1 remains, and the quitter was told once.
    manager->NotifyClients(0);
    EXPECT_EQ(quitter->told, 1);
    EXPECT_EQ(manager->ClientCount(), base + 1);
    // Deleting the last client brings the count back to where the test started.
    delete quitter;
    EXPECT_EQ(manager->ClientCount(), base);
}

}  // namespace
