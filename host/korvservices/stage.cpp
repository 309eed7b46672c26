// The stage: LED walls, the active stage and the clients that follow it,
// the shot camera, and the stage description files the host reads.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "korvcore/korvcore.h"
#include "kpx/stage.h"

// ----- walls and stages -----

const char* LedWall::GetLabel() const { return label_.c_str(); }
// The mesh stays owned by the wall through model_; callers must not destroy the pointer returned
// here.
KrMeshObj* LedWall::GetModel() const { return model_.get(); }
double LedWall::GetScale() const { return scale_; }

// Either pointer may be null, and that value is then skipped; the same holds for the position and
// rotation getters below.
void LedWall::GetSize(int* width, int* height) const {
    if (width) *width = width_;
    if (height) *height = height_;
}

// position_ holds x, y and z at indices 0, 1 and 2.
void LedWall::GetPosition(double* x, double* y, double* z) const {
    if (x) *x = position_[0];
    if (y) *y = position_[1];
    if (z) *z = position_[2];
}

void LedWall::GetRotation(double* x, double* y, double* z) const {
    if (x) *x = rotation_[0];
    if (y) *y = rotation_[1];
    if (z) *z = rotation_[2];
}

// The wall's mesh is freed through KrMeshObj::Destroy, the counterpart of the KrMeshObj::Create
// call in LoadFile, rather than with plain delete.
void LedWall::MeshDeleter::operator()(KrMeshObj* mesh) const { KrMeshObj::Destroy(mesh); }

// reset frees any earlier mesh through MeshDeleter and takes ownership of the new one; passing
// null just frees the current mesh.
void LedWall::SetModel(KrMeshObj* mesh) { model_.reset(mesh); }

int StageConfig::GetWallCount() const { return static_cast<int>(walls_.size()); }
const char* StageConfig::GetLabel() const { return label_.c_str(); }

// An index outside 0 to GetWallCount()-1 gives null; the wall stays owned by the stage.
LedWall* StageConfig::GetWall(int index) const {
    if (index < 0 || index >= GetWallCount()) return nullptr;
    return walls_[size_t(index)].get();
}

// New walls go at the end, so the new wall's index is GetWallCount()-1; labels are not checked for
// duplicates. Each wall is heap-allocated, so the returned pointer stays valid when the vector
// grows.
LedWall* StageConfig::AddWall(const std::string& label) {
    walls_.push_back(std::make_unique<LedWall>(label));
    return walls_.back().get();
}

// Erasing destroys the wall and moves every later wall down one index; an out-of-range index does
// nothing.
void StageConfig::RemoveWall(int index) {
    if (index >= 0 && index < GetWallCount()) walls_.erase(walls_.begin() + index);
}

namespace {

// A missing key succeeds and leaves out untouched, so the caller's defaults stand; on failure,
// elements before the bad one may already be written, and error names the key.
bool read_triple(const nlohmann::json& wall, const char* key, double out[3], std::string& error) {
    auto it = wall.find(key);
    if (it == wall.end()) return true;
    if (!it->is_array() || it->size() != 3) {
        error = std::string("\"") + key + "\" must be an array of three numbers";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!(*it)[size_t(i)].is_number()) {
            error = std::string("\"") + key + "\" must be an array of three numbers";
            return false;
        }
        out[i] = (*it)[size_t(i)].get<double>();
        if (!std::isfinite(out[i])) {
            error = std::string("\"") + key + "\" must be finite";
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns a new stage that the caller owns, or null with error set; any error drops the whole
// stage, because the unique_ptr frees the walls built so far.
StageConfig* StageConfig::LoadFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open stage file " + path;
        return nullptr;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With no callback and exceptions turned off, malformed JSON yields a discarded value instead
    // of throwing, which the next check catches.
    nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = path + ": not a JSON object";
        return nullptr;
    }
    // The folder keeps its trailing slash so that relative model paths join directly:
    // "stages/a.json" with model "wall.obj" gives "stages/wall.obj"; a path with no slash leaves
    // the folder empty.
    std::string folder;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) folder = path.substr(0, slash + 1);
    auto stage = std::make_unique<StageConfig>();
    if (doc.contains("label")) {
        if (!doc["label"].is_string()) {
            error = path + ": \"label\" must be a text";
            return nullptr;
        }
        stage->SetLabel(doc["label"].get<std::string>());
    }
    if (doc.contains("walls")) {
        const nlohmann::json& walls = doc["walls"];
        if (!walls.is_array()) {
            error = path + ": \"walls\" must be an array";
            return nullptr;
        }
        for (const nlohmann::json& w : walls) {
            // Each wall is validated before AddWall, so a wall without a label text ends the load
            // before anything is added.
            if (!w.is_object() || !w.contains("label") || !w["label"].is_string()) {
                error = path + ": every wall needs a \"label\" text";
                return nullptr;
            }
            LedWall* wall = stage->AddWall(w["label"].get<std::string>());
            int width = 0, height = 0;
            // Width and height share one check; an absent key keeps 0, and the limit of 65536
            // keeps the value well inside int.
            for (auto [key, out] : {std::pair<const char*, int*>{"width", &width}, {"height", &height}}) {
                if (!w.contains(key)) continue;
                if (!w[key].is_number_integer() || w[key].get<long long>() < 0 ||
                    w[key].get<long long>() > 65536) {
                    error = path + ": \"" + key + "\" must be a whole number from 0 to 65536";
                    return nullptr;
                }
                *out = int(w[key].get<long long>());
            }
            wall->SetSize(width, height);
            // The defaults are scale 1 and zero position and rotation; the scale check below only
            // requires a finite number, so zero or negative scales pass.
            double scale = 1.0, pos[3] = {0, 0, 0}, rot[3] = {0, 0, 0};
            if (w.contains("scale")) {
                if (!w["scale"].is_number() || !std::isfinite(w["scale"].get<double>())) {
                    error = path + ": \"scale\" must be a number";
                    return nullptr;
                }
                scale = w["scale"].get<double>();
            }
            std::string why;
            // Evaluation stops at the first failure, so rotation is not read when position is bad,
            // and why holds that first message.
            if (!read_triple(w, "position", pos, why) || !read_triple(w, "rotation", rot, why)) {
                error = path + ": " + why;
                return nullptr;
            }
            wall->SetScale(scale);
            wall->SetPosition(pos[0], pos[1], pos[2]);
            wall->SetRotation(rot[0], rot[1], rot[2]);
            if (w.contains("model")) {
                if (!w["model"].is_string()) {
                    error = path + ": \"model\" must be a text";
                    return nullptr;
                }
                std::string model = w["model"].get<std::string>();
                // Only a leading '/' counts as absolute; every other path is taken relative to the
                // stage file's folder.
                if (!model.empty() && model[0] != '/') model = folder + model;
                KrMeshObj* mesh = KrMeshObj::Create();
                // A model that fails to load does not stop the load: the mesh is destroyed, a
                // warning is logged, and the wall is kept without a model.
                if (mesh->LoadObj(model.c_str())) {
                    wall->SetModel(mesh);
                } else {
                    KrMeshObj::Destroy(mesh);
                    msgwarn("Stage: wall \"%s\" has no model", wall->GetLabel());
                }
            }
        }
    }
    // release hands ownership to the caller.
    return stage.release();
}

// ----- the stage manager and its clients -----

StageManager* StageManager::GetInstance() {
    // A function-local static is built on its first call, so every client shares this one manager.
    static StageManager manager;
    return &manager;
}

StageConfig* StageManager::GetActiveStage() const { return active_.get(); }

// Takes ownership of stage and destroys the previous active stage before clients are told, so
// clients must not keep pointers to the old one. Null clears the stage; clients are notified with
// flag 0.
void StageManager::SetActiveStage(StageConfig* stage) {
    active_.reset(stage);
    NotifyClients(0);
}

// Each round rescans clients_ for the first client not yet told. A client that unregisters during
// a callback is never visited, and one registered during a callback is told in the same pass; no
// iterator is held across a callback. The cost grows with the square of the client count.
void StageManager::NotifyClients(int flag) {
    // A client may go (or come) while it is told; each one still registered
    // is told once.
    std::vector<StageUpdateNotificationClient*> told;
    for (;;) {
        StageUpdateNotificationClient* next = nullptr;
        for (StageUpdateNotificationClient* c : clients_)
            if (std::find(told.begin(), told.end(), c) == told.end()) {
                next = c;
                break;
            }
        if (!next) break;
        told.push_back(next);
        // The result of OnStageUpdate is ignored.
        next->OnStageUpdate(active_.get(), flag);
    }
}

// Duplicates are not checked; NotifyClients still tells each address only once, and Unregister
// removes every copy.
void StageManager::Register(StageUpdateNotificationClient* client) { clients_.push_back(client); }

void StageManager::Unregister(StageUpdateNotificationClient* client) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

// Every client registers itself in its constructor and leaves in its destructor, so the manager's
// list holds only live objects.
StageUpdateNotificationClient::StageUpdateNotificationClient() { StageManager::GetInstance()->Register(this); }

StageUpdateNotificationClient::~StageUpdateNotificationClient() { StageManager::GetInstance()->Unregister(this); }

// The default handler ignores the update and reports success.
bool StageUpdateNotificationClient::OnStageUpdate(StageConfig*, int) { return true; }

// ----- host actions and the shot camera -----

namespace {
// The map is built on first use instead of at static initialisation.
std::map<int, int>& action_counts() {
    static std::map<int, int> counts;
    return counts;
}
bool g_have_camera = false;
CameraData g_camera{};
}  // namespace

// operator[] inserts a 0 count for a new action, which is then incremented.
void start_lumeth_components_action(int action) { ++action_counts()[action]; }

// find is used so that asking about an action never inserts it into the map.
int lumeth_components_action_count(int action) {
    auto it = action_counts().find(action);
    return it == action_counts().end() ? 0 : it->second;
}

// The node and time arguments are ignored; the result is the single camera last given to
// SetShotCamera, or false when none is set or out is null.
bool CameraRenderStack::get_camera_data(KpxFXNode*, double, CameraData* out) {
    if (!g_have_camera || !out) return false;
    *out = g_camera;
    return true;
}

// Null clears the shot camera; otherwise the data is copied, so the caller's struct need not
// outlive the call.
void CameraRenderStack::SetShotCamera(const CameraData* data) {
    g_have_camera = data != nullptr;
    if (data) g_camera = *data;
}
