// The stage of a host built from the plug-ins' contract alone (see
// stage_host.h).  Meshes come from the host library's OBJ reader, which the
// wall renderers take: created with KrMeshObj::Create and read through slot
// 12 of its table.
#include "stage_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Only the two static functions the wall needs are declared. The class declares no virtual member,
// so load_obj reaches the table through the object's first word by hand.
class KrMeshObj {
public:
    static KrMeshObj* Create();
    static void Destroy(KrMeshObj* mesh);
};

namespace {

// The object's first word is read as a pointer to an array of function pointers. Entry 12 is
// called with the mesh as its first argument, and its bool is passed back unchanged.
bool load_obj(KrMeshObj* mesh, const char* path) {
    using LoadObj = bool (*)(KrMeshObj*, const char*);
    LoadObj* table = *reinterpret_cast<LoadObj**>(mesh);
    return table[12](mesh, path);
}

// Shared by UseShotCamera and get_camera_data. The flag stays false until a non-null camera is
// given.
CameraData g_camera;
bool g_have_camera = false;

}  // namespace

// snprintf truncates the label to 60 characters plus the zero that fills label_. An empty
// model_file leaves model_ null. A mesh whose read fails is destroyed and also leaves null, so
// GetModel gives null both for no model and for an unreadable one.
LedWall::LedWall(const std::string& label, const std::string& model_file, int width, int height, double scale,
                 const double position[3], const double rotation[3])
    : height_(height), width_(width), scale_(scale) {
    std::snprintf(label_, sizeof label_, "%s", label.c_str());
    std::copy_n(position, 3, position_);
    std::copy_n(rotation, 3, rotation_);
    if (!model_file.empty()) {
        model_ = KrMeshObj::Create();
        if (model_ && !load_obj(model_, model_file.c_str())) {
            KrMeshObj::Destroy(model_);
            model_ = nullptr;
        }
    }
}

// Only a mesh that was created and read successfully is still held here, so only that one is
// destroyed.
LedWall::~LedWall() {
    if (model_) KrMeshObj::Destroy(model_);
}

const char* LedWall::GetLabel() const { return label_; }
KrMeshObj* LedWall::GetModel() const { return model_; }
// Each getter skips any null out-pointer, so a caller may ask for just one of the values.
void LedWall::GetSize(int* width, int* height) const {
    if (width) *width = width_;
    if (height) *height = height_;
}
double LedWall::GetScale() const { return scale_; }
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

// The stage takes every wall it is given but keeps at most 8. With 10 walls, count_ is 8 and walls
// 8 and 9 are deleted here. The label is truncated to 45 characters.
StageConfig::StageConfig(const std::string& label, std::vector<LedWall*> walls)
    : count_(uint16_t(std::min<size_t>(walls.size(), 8))) {
    std::snprintf(label_, sizeof label_, "%s", label.c_str());
    std::copy_n(walls.begin(), count_, walls_);
    for (size_t i = count_; i < walls.size(); ++i) delete walls[i];
}

// All 8 slots are deleted. Unused slots were initialised to null, and deleting null does nothing.
StageConfig::~StageConfig() {
    for (LedWall* wall : walls_) delete wall;
}

int StageConfig::GetWallCount() const { return count_; }
// Negative and too-large indices give null rather than reading outside walls_.
LedWall* StageConfig::GetWall(int index) const { return index >= 0 && index < count_ ? walls_[index] : nullptr; }
const char* StageConfig::GetLabel() const { return label_; }

// The function-local static creates one manager on the first call. Clients that register in their
// constructors therefore always find it.
StageManager* StageManager::GetInstance() {
    static StageManager manager;
    return &manager;
}

StageConfig* StageManager::GetActiveStage() const { return active_; }

// Making the already-active stage active again does nothing: no count, no notification, no delete.
// Otherwise active_ is set before Notify, so clients see the new stage. The old stage is deleted
// only after every client has heard; passing null deactivates and deletes the current stage.
void StageManager::MakeActive(StageConfig* stage) {
    if (stage == active_) return;
    StageConfig* old = active_;
    active_ = stage;
    ++changes_;
    Notify(0);
    delete old;
}

// Clients added during the pass are not in the copy and are not called this time. The find skips
// any client removed meanwhile, for example one destroyed by an earlier client's callback.
void StageManager::Notify(int flag) {
    // A copy: a client may come or go while it hears of the change.
    const std::vector<StageUpdateNotificationClient*> clients = clients_;
    for (StageUpdateNotificationClient* client : clients)
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) client->OnStageUpdate(active_, flag);
}

// Registering in the base constructor and erasing every copy in the destructor keeps clients_
// holding only live clients.
StageUpdateNotificationClient::StageUpdateNotificationClient() {
    StageManager::GetInstance()->clients_.push_back(this);
}

StageUpdateNotificationClient::~StageUpdateNotificationClient() {
    auto& clients = StageManager::GetInstance()->clients_;
    clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
}

// The default ignores the stage and flag and reports success.
bool StageUpdateNotificationClient::OnStageUpdate(StageConfig*, int) { return true; }

// Node and time are ignored, so every node sees the same camera at every time. The result is false
// when no camera is set or out is null.
bool CameraRenderStack::get_camera_data(KpxFXNode*, double, CameraData* out) {
    if (!g_have_camera || !out) return false;
    *out = g_camera;
    return true;
}

// The data is copied, so the caller's struct need not outlive the call. Null clears the camera.
void CameraRenderStack::UseShotCamera(const CameraData* data) {
    g_have_camera = data != nullptr;
    if (data) g_camera = *data;
}
