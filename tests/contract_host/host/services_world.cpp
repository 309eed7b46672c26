// The rest of the contract host's KorvServices: the stage and its renderers,
// the helpers that plug-ins construct in their own memory, colour spaces,
// images and the image-format base, device changes, the application
// services, and the host side that the driver steers.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>

#include "bench.h"
#include "services_state.h"

namespace svc {

// Defined in the other files of the library.
void* new_node(const KpxInformation* exported, KpxAction entry);
// The ServicesControl overrides Action and DeleteNode forward to node_action and delete_node.
// NewPluginNode and NewSourceNode both go through new_node.
bool node_action(void* object, int action, void* data);
void delete_node(void* object);

namespace {

// ---- the stage -------------------------------------------------------------------
struct Wall {
    // The plan the driver passed to MakeStageActive. Every LedWall getter reads its answer from
    // this plan.
    bench::WallPlan plan;
    // A KrMeshObj made from plan.model_file, or null when the plan names no model file. It is
    // dropped together with its wall.
    void* mesh = nullptr;
};
// A StageConfig's host state, keyed in g_stages by the StageConfig object's address.
struct Stage {
    std::string label;
    // LedWall objects in the order of the driver's plans. StageConfig::GetWall indexes into this
    // vector directly.
    std::vector<void*> walls;
};
std::map<const void*, Wall> g_walls;
std::map<const void*, Stage> g_stages;
// The StageConfig that GetActiveStage returns and NotifyStage passes to clients. It is null while
// no stage is active.
void* g_active = nullptr;
// StageUpdateNotificationClient objects in construction order: the constructor appends one and the
// destructor removes it.
std::vector<void*> g_stage_clients;
// Set by SetShotCamera. While it is false, get_camera_data reports no camera and leaves its record
// untouched.
bool g_have_camera = false;
// Seven doubles copied as they are, in both directions, between SetShotCamera and CameraData.
double g_camera[7] = {};

// Looks up the host state of a LedWall and reports through ledger::fatal when the address is
// unknown. The what text names the caller in that message.
Wall& wall(const void* self, const char* what) {
    auto found = g_walls.find(self);
    if (found == g_walls.end()) ledger::fatal("%s on %p, which is no wall of the host", what, self);
    return found->second;
}
Stage& stage(const void* self, const char* what) {
    auto found = g_stages.find(self);
    if (found == g_stages.end()) ledger::fatal("%s on %p, which is no stage of the host", what, self);
    return found->second;
}

// Meshes: slot 12 loads an OBJ file.
std::map<const void*, bool> g_meshes;
// Installed in slot MESH_SLOT_LOAD_OBJ of every mesh table. "Loaded" only means the path could be
// opened for reading; nothing in the file is parsed. A null path becomes an empty name, which
// fails to open, so the mesh stays unloaded.
bool mesh_load_obj(void* self, const char* path) {
    if (!g_meshes.count(self)) ledger::fatal("KrMeshObj slot 12 on %p, which is no mesh", self);
    std::ifstream file(path ? path : "");
    ledger::note("KrMeshObj::LoadObj %s", path ? path : "(null)");
    // The assignment both records the outcome for is_loaded_mesh and returns it to the caller.
    return g_meshes[self] = bool(file);
}
// One table is built on the first call and shared by every mesh. Its pointer goes into the
// object's first word, where a C++ table pointer sits. Each new mesh starts out unloaded.
void* new_mesh() {
    void* object = ledger::make_object("KrMeshObj", 64);
    static void** table = [] {
        void** t = ledger::trap_table(16);
        t[MESH_SLOT_LOAD_OBJ] = reinterpret_cast<void*>(&mesh_load_obj);
        return t;
    }();
    std::memcpy(object, &table, sizeof table);
    g_meshes[object] = false;
    return object;
}
// Gives false both for addresses that are no mesh and for meshes whose LoadObj failed.
bool is_loaded_mesh(const void* mesh) {
    auto found = g_meshes.find(mesh);
    return found != g_meshes.end() && found->second;
}

// Renderers: their numbered slots are noted; SetMesh wants a loaded mesh;
// Render draws into its target.
enum RendererKind { kPlane, kCylinder, kEqui, kScene, kMeshRenderer, kRendererKinds };
// Indexed by RendererKind. Because the kind and slot are template arguments, each kind and slot
// pair gets its own function and its own name in the ledger.
const char* const kRendererNames[kRendererKinds] = {"GfxPlaneToWallRenderer", "GfxCylindricalToWallRenderer",
                                                    "GfxEquiToWallRenderer", "GfxSceneRenderer", "GfxMeshRenderer"};
// The kind of each live renderer. free_renderer checks it against the class whose Destroy was
// called, and mesh_draw checks that its scene argument is a kScene renderer.
std::map<const void*, int> g_renderers;

// The handler for renderer slots with no behaviour of their own. Unknown objects are fatal; known
// ones are noted and get true. The other renderer handlers call it first, so every slot call is
// noted.
template <int Kind, int Slot>
bool renderer_slot(void* self) {
    if (!g_renderers.count(self)) ledger::fatal("%s slot %d on %p, no renderer", kRendererNames[Kind], Slot, self);
    ledger::note("%s slot %d", kRendererNames[Kind], Slot);
    return true;
}
// Gives false when the mesh is unknown or failed to load. An example is a wall mesh whose model
// file could not be opened.
template <int Kind, int Slot>
bool renderer_set_mesh(void* self, KrMeshObj* mesh) {
    renderer_slot<Kind, Slot>(self);
    if (!is_loaded_mesh(mesh)) {
        ledger::fault("%s SetMesh (slot %d) with %p, which is no loaded mesh of the host", kRendererNames[Kind], Slot,
                      static_cast<void*>(mesh));
        return false;
    }
    return true;
}
// An unknown input texture is fatal. draw_into then records one draw on target_ref, which shows up
// in the driver's Draws count.
template <int Kind, int Slot>
bool renderer_render(void* self, TextureRef* input, RBTextureRef* target_ref) {
    renderer_slot<Kind, Slot>(self);
    texture(input, "a renderer's input");
    draw_into(target_ref, kRendererNames[Kind]);
    return true;
}
// A wrong or missing scene renderer is recorded as a fault, but the draw into the bound target
// still happens and is counted.
template <int Kind>
bool mesh_draw(void* self, void* scene) {
    renderer_slot<Kind, 7>(self);
    auto found = g_renderers.find(scene);
    if (found == g_renderers.end() || found->second != kScene) ledger::fault("GfxMeshRenderer::Draw without a scene renderer");
    draw("GfxMeshRenderer::Draw");
    return true;
}

// Builds one table per Kind on that kind's first call. The layout differs by class. SetMesh is at
// slot 0 for the plane and mesh renderers and at slot 1 for the cylinder and equi ones. Render is
// at slot 8 for the plane renderer and slot 10 for the cylinder and equi ones. The scene renderer
// has no render slot, and the mesh renderer draws at slot 7. Slots not set keep their trap_table
// entries.
template <int Kind>
void* new_renderer() {
    static void** table = [] {
        void** t = ledger::trap_table(24);
        // Casts each handler, whatever its signature, to void* for the table.
        auto set = [t](int slot, auto fn) { t[slot] = reinterpret_cast<void*>(fn); };
        if (Kind == kPlane) {
            set(0, &renderer_set_mesh<Kind, 0>);
            set(1, &renderer_slot<Kind, 1>), set(2, &renderer_slot<Kind, 2>), set(3, &renderer_slot<Kind, 3>);
            set(4, &renderer_slot<Kind, 4>), set(5, &renderer_slot<Kind, 5>), set(6, &renderer_slot<Kind, 6>);
            set(7, &renderer_slot<Kind, 7>), set(8, &renderer_render<Kind, 8>);
        } else if (Kind == kCylinder || Kind == kEqui) {
            set(0, &renderer_slot<Kind, 0>), set(1, &renderer_set_mesh<Kind, 1>);
            set(2, &renderer_slot<Kind, 2>), set(3, &renderer_slot<Kind, 3>), set(4, &renderer_slot<Kind, 4>);
            set(5, &renderer_slot<Kind, 5>), set(6, &renderer_slot<Kind, 6>), set(7, &renderer_slot<Kind, 7>);
            set(9, &renderer_slot<Kind, 9>), set(10, &renderer_render<Kind, 10>);
        } else if (Kind == kScene) {
            set(0, &renderer_slot<Kind, 0>), set(1, &renderer_slot<Kind, 1>);
            set(3, &renderer_slot<Kind, 3>), set(4, &renderer_slot<Kind, 4>);
        } else {
            set(0, &renderer_set_mesh<Kind, 0>), set(1, &renderer_slot<Kind, 1>), set(2, &renderer_slot<Kind, 2>);
            set(3, &renderer_slot<Kind, 3>), set(5, &renderer_slot<Kind, 5>), set(7, &mesh_draw<Kind>);
        }
        return t;
    }();
    // A 128-byte ledger object whose first 8 bytes receive the shared table pointer.
    void* object = ledger::make_object(kRendererNames[Kind], 128);
    std::memcpy(object, &table, sizeof table);
    g_renderers[object] = Kind;
    return object;
}
// A Destroy through the wrong class, for example GfxSceneRenderer::Destroy on a plane renderer,
// takes the fault branch and leaves the object registered and allocated.
void free_renderer(void* object, int kind) {
    auto found = g_renderers.find(object);
    if (found == g_renderers.end() || found->second != kind) {
        ledger::fault("%s::Destroy of %p, which it did not create", kRendererNames[kind], object);
        return;
    }
    // The range {0, 8} names the table word that new_renderer wrote into the object itself.
    ledger::check_poison(object, 128, {{0, 8}}, kRendererNames[kind]);
    g_renderers.erase(found);
    ledger::drop(object);
}

// Objects the plug-ins construct in their own memory: the host keeps their
// state here and writes nothing into them but a table pointer where the
// class has one.
std::map<const void*, std::string> g_helpers;
// Checks both that the object was built and that it was built as the named class. A GfxMaterial
// passed to a KR_CSC method fails this check.
void helper_check(const void* self, const char* name) {
    auto found = g_helpers.find(self);
    if (found == g_helpers.end() || found->second != name) ledger::fatal("%s function on %p, which was not built as one", name, self);
}
// Shared by material slots 5, 10 and 14. The only difference between them is the slot number
// noted.
template <int Slot>
void material_slot(void* self) {
    helper_check(self, "GfxMaterial");
    ledger::note("GfxMaterial slot %d", Slot);
}
// The stored value is always 1; only whether a key is present is ever used.
std::map<const void*, int> g_images;  // KrClImage objects

// ---- image-format hosts -----------------------------------------------------------------
struct FormatHost {
    // Set by NewFormatHost and returned from slot 32 to the plug-in's format code.
    int output_channels = 4;
    // Stored by RegisterFormat and read back by the driver through RegisteredFormat. It is null
    // until a format registers.
    void* format = nullptr;
    // The last code given to SetError. ErrorCode reads it and resets it to 0.
    int error = 0;
};
std::map<const void*, FormatHost> g_format_hosts;
FormatHost& format_host(const void* self, const char* what) {
    auto found = g_format_hosts.find(self);
    if (found == g_format_hosts.end()) ledger::fatal("%s on %p, which is no format host", what, self);
    return found->second;
}
int format_output_channels(void* self) {
    ledger::note("ImageFormatHost::GetOutputChannels");
    return format_host(self, "ImageFormatHost slot 32").output_channels;
}
// A code other than 1 or 2 is recorded as a fault and is still stored, so ErrorCode reports it.
void format_set_error(void* self, int code) {
    ledger::note("ImageFormatHost::SetError %d", code);
    if (code != 1 && code != 2) ledger::fault("ImageFormatHost::SetError %d: the codes are 1 and 2", code);
    format_host(self, "ImageFormatHost slot 47").error = code;
}
void format_register(void* self, void* format) {
    ledger::note("ImageFormatHost::RegisterFormat");
    FormatHost& h = format_host(self, "ImageFormatHost slot 49");
    // Membership in g_helpers is the test. The pointer is stored even when this check faults.
    if (!format || !g_helpers.count(format)) ledger::fault("RegisterFormat with %p, which the host's ImageFormat constructor did not build", format);
    h.format = format;
}
// ImageFormat's constructor writes this at kFormatHostWordOffset, and its destructor faults if the
// value there changed.
constexpr uint64_t kFormatWord = 0x486f7374576f7264ull;  // the host's word in a format object
// Shared by every ImageFormat object and built on first use. The table holds only trap entries
// until the plug-in's derived class installs its own.
void** format_base_table() {
    static void** table = ledger::trap_table(8);
    return table;
}

// ---- images --------------------------------------------------------------------------------
struct Image {
    // The size of the pixel buffer that mem_alloc_image obtained from malloc.
    size_t bytes;
};
std::map<const void*, Image> g_image_records;

// ---- device changes ------------------------------------------------------------------------
std::mutex g_device_lock;
// Guarded by g_device_lock in the constructor, the destructor, PostDeviceChange and
// DeviceChangeClients.
std::vector<void*> g_device_clients;

// ---- application services ---------------------------------------------------------------------
int g_state = 0;
// g_ui_lock, g_ui_changed and g_ui_ended form the handshake between krrv_run_ui_loop and
// krrv_terminate_ui_loop.
std::mutex g_ui_lock;
std::condition_variable g_ui_changed;
bool g_ui_ended = false;

// ---- the host side ------------------------------------------------------------------------------
class ServicesControl final : public bench::Services {
public:
    KpxFXNode* NewPluginNode(const KpxInformation* exported, KpxAction entry) override {
        return static_cast<KpxFXNode*>(new_node(exported, entry));
    }
    // The KpxInformation record of the node, which is null for a source node.
    KpxInformation* Record(KpxFXNode* n) override { return node(n, "Record").record; }
    bool Action(KpxFXNode* n, int action, void* data) override { return node_action(n, action, data); }
    void DeleteNode(KpxFXNode* n) override { delete_node(n); }
    // Makes a node with no record and no entry, whose output is a new texture that is not a
    // target. The names run "source 0", "source 1" and so on, counted across the whole process.
    KpxFXNode* NewSourceNode(int width, int height, int flags) override {
        void* object = new_node(nullptr, nullptr);
        static int count = 0;
        std::string name = "source " + std::to_string(count++);
        node(object, "NewSourceNode").output = new_texture(name.c_str(), width, height, flags, false);
        node(object, "NewSourceNode").output_width = width;
        node(object, "NewSourceNode").output_height = height;
        return static_cast<KpxFXNode*>(object);
    }
    void SetInput(KpxFXNode* n, int input, KpxFXNode* source) override {
        // at() throws std::out_of_range for any input outside 0..15. A negative index also throws,
        // because it becomes a huge size_t.
        node(n, "SetInput").inputs.at(size_t(input)) = source;
    }
    // Gives the id of the first control with this key, or -1 when none matches.
    int FindControl(KpxFXNode* n, const char* key) override {
        for (const Control& c : node(n, "FindControl").controls)
            if (c.key == key) return c.id;
        return -1;
    }
    int ControlCount(KpxFXNode* n) override { return int(node(n, "ControlCount").controls.size()); }
    // How the value is read depends on the kind. A checkbox takes any nonzero value as true. A
    // popup or choice truncates the value to an index, so 2.7 selects item 2. Every other kind
    // stores the double as given.
    void SetControl(KpxFXNode* n, int id, double value) override {
        Control* c = control(node(n, "SetControl"), id, "SetControl");
        if (!c) ledger::fatal("no control %d", id);
        if (c->kind == "checkbox") c->flag = value != 0;
        else if (c->kind == "popup" || c->kind == "choice") c->selected = int(value);
        else c->value = value;
    }
    RBTextureRef* NewTarget(const char* name, int width, int height, int flags) override {
        void* t = new_texture(name, width, height, flags, true);
        // Because of this hold, FreeTarget expects the count to be exactly 1 when the driver frees
        // the target.
        texture(t, "NewTarget").references = 1;  // the host's own hold
        return static_cast<RBTextureRef*>(t);
    }
    void BindTarget(RBTextureRef* t) override { push_target(t); }
    void UnbindTarget(RBTextureRef* t) override { pop_target(t, "the host unbinding its target"); }
    // For example, a count of 3 reports two acquisitions not given back. The texture is freed
    // whether or not the fault is recorded.
    void FreeTarget(RBTextureRef* t) override {
        if (texture(t, "FreeTarget").references != 1)
            ledger::fault("%s: acquired %d more times than given back", texture(t, "FreeTarget").name.c_str(),
                          texture(t, "FreeTarget").references - 1);
        free_texture(t);
    }
    int Draws(RBTextureRef* t) override { return texture(t, "Draws").draws; }
    int LiveTextures() override { return live_textures(); }
    int ShaderUsers(const char* key) override { return shader_users(key); }

    // The order matters. The new stage is built and made active first, then the clients are told
    // with flag 0, and only then is the old stage dropped. Pointers a client held into the old
    // stage therefore stay valid through its OnUpdate call. Passing null walls deactivates the
    // stage and still notifies every client.
    void MakeStageActive(const std::string& label, const std::vector<bench::WallPlan>* walls) override {
        void* old = g_active;
        g_active = nullptr;
        if (walls) {
            void* s = ledger::make_object("StageConfig", 64);
            Stage st{label, {}};
            for (const bench::WallPlan& plan : *walls) {
                void* w = ledger::make_object("LedWall", 64);
                Wall wl{plan, nullptr};
                // With an empty model file the wall gets no mesh, and LedWall::GetModel returns
                // null.
                if (!plan.model_file.empty()) {
                    wl.mesh = new_mesh();
                    // The load result is not checked here. A failed load shows up later when a
                    // renderer's SetMesh returns false for this mesh.
                    mesh_load_obj(wl.mesh, plan.model_file.c_str());
                }
                g_walls[w] = wl;
                st.walls.push_back(w);
            }
            g_stages[s] = st;
            g_active = s;
        }
        NotifyStage(0);
        if (old) {
            // old came from g_active, so its entry in g_stages exists.
            for (void* w : g_stages[old].walls) {
                // No ranges are given because the host wrote nothing into walls or stages.
                ledger::check_poison(w, 64, {}, "LedWall");
                if (g_walls[w].mesh) {
                    g_meshes.erase(g_walls[w].mesh);
                    ledger::drop(g_walls[w].mesh);
                }
                g_walls.erase(w);
                ledger::drop(w);
            }
            ledger::check_poison(old, 64, {}, "StageConfig");
            g_stages.erase(old);
            ledger::drop(old);
        }
    }
    // Iterates over a copy, so clients that register or unregister inside a callback do not
    // invalidate the loop. The find skips a client that an earlier callback destroyed. Clients
    // added during the loop are not called in this round.
    void NotifyStage(int flag) override {
        auto clients = g_stage_clients;
        for (void* c : clients) {
            if (std::find(g_stage_clients.begin(), g_stage_clients.end(), c) == g_stage_clients.end()) continue;
            void** table = nullptr;
            // Reads the client's table pointer from its first word. After the plug-in's
            // constructor has run, this is the plug-in class's own table, not the base trap table.
            std::memcpy(&table, c, sizeof table);
            using OnUpdate = bool (*)(void*, StageConfig*, int);
            ledger::note("stage client slot 1 (%d)", flag);
            reinterpret_cast<OnUpdate>(table[STAGE_CLIENT_SLOT_ON_UPDATE])(c, static_cast<StageConfig*>(g_active), flag);
        }
    }
    int StageClients() override { return int(g_stage_clients.size()); }
    // A null argument clears the camera. Otherwise all seven doubles are copied.
    void SetShotCamera(const double* values) override {
        g_have_camera = values != nullptr;
        if (values) std::memcpy(g_camera, values, sizeof g_camera);
    }

    // Only three of the 56 slots are set: output channels, SetError and RegisterFormat. The host
    // starts with no format registered and error 0.
    void* NewFormatHost(int output_channels) override {
        void* object = ledger::make_object("ImageFormatHost", 64);
        static void** table = [] {
            void** t = ledger::trap_table(56);
            t[FORMAT_HOST_SLOT_OUTPUT_CHANNELS] = reinterpret_cast<void*>(&format_output_channels);
            t[FORMAT_HOST_SLOT_SET_ERROR] = reinterpret_cast<void*>(&format_set_error);
            t[FORMAT_HOST_SLOT_REGISTER] = reinterpret_cast<void*>(&format_register);
            return t;
        }();
        std::memcpy(object, &table, sizeof table);
        g_format_hosts[object] = FormatHost{output_channels};
        return object;
    }
    void* RegisteredFormat(void* h) override { return format_host(h, "RegisteredFormat").format; }
    // A read-and-clear: a second call returns 0 until SetError is called again.
    int ErrorCode(void* h) override {
        int code = format_host(h, "ErrorCode").error;
        format_host(h, "ErrorCode").error = 0;
        return code;
    }
    void FreeFormatHost(void* h) override {
        ledger::check_poison(h, 64, {{0, 8}}, "ImageFormatHost");
        g_format_hosts.erase(h);
        ledger::drop(h);
    }

    // Takes a copy of the client list under the lock and runs the callbacks without it, so a
    // client can register or unregister inside its callback. |= does not short-circuit, so every
    // client is called. The result is true if any client returned true.
    bool PostDeviceChange(unsigned event, const void* broadcast) override {
        std::vector<void*> clients;
        {
            std::lock_guard<std::mutex> hold(g_device_lock);
            clients = g_device_clients;
        }
        bool any = false;
        for (void* c : clients) {
            void** table = nullptr;
            std::memcpy(&table, c, sizeof table);
            using OnChange = bool (*)(void*, unsigned, const void*);
            // Slot 1 of the client's table is its change handler.
            any |= reinterpret_cast<OnChange>(table[1])(c, event, broadcast);
        }
        return any;
    }
    int DeviceChangeClients() override {
        std::lock_guard<std::mutex> hold(g_device_lock);
        return int(g_device_clients.size());
    }
    // Pairs with the sequentially consistent load in krrv_state.
    void SetState(int value) override { __atomic_store_n(&g_state, value, __ATOMIC_SEQ_CST); }
};
ServicesControl g_control;
// The constructor attribute registers the control when the library loads, before the driver can
// ask for it by name.
__attribute__((constructor)) void register_control() { ledger::set_control("KorvServices", &g_control); }

}  // namespace
}  // namespace svc

using namespace svc;

// Constructed on its first call. Being recursive, it lets one thread take it again while it
// already holds it.
std::recursive_mutex& svc::lock() {
    static std::recursive_mutex m;
    return m;
}

// ---- stage --------------------------------------------------------------------------------------
StageManager* StageManager::GetInstance() {
    // Made once and never dropped. GetActiveStage checks that it is called on this object.
    static void* manager = ledger::make_object("StageManager", 64);
    return static_cast<StageManager*>(manager);
}
StageConfig* StageManager::GetActiveStage() const {
    if (this != GetInstance()) ledger::fatal("StageManager::GetActiveStage on %p, not the manager", static_cast<const void*>(this));
    return static_cast<StageConfig*>(g_active);
}
int StageConfig::GetWallCount() const { return int(stage(this, "StageConfig::GetWallCount").walls.size()); }
// An index out of range gives null. For example, index 2 on a stage with two walls gives null.
LedWall* StageConfig::GetWall(int index) const {
    Stage& s = stage(this, "StageConfig::GetWall");
    return index >= 0 && index < int(s.walls.size()) ? static_cast<LedWall*>(s.walls[size_t(index)]) : nullptr;
}
const char* StageConfig::GetLabel() const { return stage(this, "StageConfig::GetLabel").label.c_str(); }
const char* LedWall::GetLabel() const { return wall(this, "LedWall::GetLabel").plan.label.c_str(); }
KrMeshObj* LedWall::GetModel() const { return static_cast<KrMeshObj*>(wall(this, "LedWall::GetModel").mesh); }
// Null output pointers are skipped, so a caller can ask for only the width or only the height.
void LedWall::GetSize(int* width, int* height) const {
    const Wall& w = wall(this, "LedWall::GetSize");
    if (width) *width = w.plan.width;
    if (height) *height = w.plan.height;
}
double LedWall::GetScale() const { return wall(this, "LedWall::GetScale").plan.scale; }
void LedWall::GetPosition(double* x, double* y, double* z) const {
    const Wall& w = wall(this, "LedWall::GetPosition");
    if (x) *x = w.plan.position[0];
    if (y) *y = w.plan.position[1];
    if (z) *z = w.plan.position[2];
}
void LedWall::GetRotation(double* x, double* y, double* z) const {
    const Wall& w = wall(this, "LedWall::GetRotation");
    if (x) *x = w.plan.rotation[0];
    if (y) *y = w.plan.rotation[1];
    if (z) *z = w.plan.rotation[2];
}
// The plug-in's derived constructor runs after this one and overwrites the first word, so
// NotifyStage later calls the derived class's table.
StageUpdateNotificationClient::StageUpdateNotificationClient() {
    // The base's own table until the plug-in's class sets its own.
    static void** table = ledger::trap_table(4);
    std::memcpy(static_cast<void*>(this), &table, sizeof table);
    g_stage_clients.push_back(this);
    ledger::note("StageUpdateNotificationClient registered");
}
StageUpdateNotificationClient::~StageUpdateNotificationClient() {
    auto found = std::find(g_stage_clients.begin(), g_stage_clients.end(), static_cast<void*>(this));
    if (found == g_stage_clients.end()) ledger::fault("a stage client unregistered twice");
    else g_stage_clients.erase(found);
    ledger::note("StageUpdateNotificationClient unregistered");
}
KrMeshObj* KrMeshObj::Create() { return static_cast<KrMeshObj*>(new_mesh()); }
// The mesh is erased first. An unknown address is faulted and returned without dropping anything.
void KrMeshObj::Destroy(KrMeshObj* mesh) {
    if (!g_meshes.erase(mesh)) {
        ledger::fault("KrMeshObj::Destroy of %p, which KrMeshObj::Create did not give", static_cast<void*>(mesh));
        return;
    }
    ledger::check_poison(mesh, 64, {{0, 8}}, "KrMeshObj");
    ledger::drop(mesh);
}
// The node must be a known node, which is fatal otherwise. The double argument is ignored. Once a
// camera is set, the whole 56-byte record is overwritten.
bool CameraRenderStack::get_camera_data(KpxFXNode* n, double, CameraData* out) {
    node(n, "CameraRenderStack::get_camera_data");
    if (!out) ledger::fatal("CameraRenderStack::get_camera_data without a record");
    if (!g_have_camera) return false;
    // Seven doubles: position, angles, vertical field of view.
    std::memcpy(static_cast<void*>(out), g_camera, sizeof g_camera);
    return true;
}

// Ties each class's Create and Destroy to its kind. Destroying through another class's Destroy
// fails the kind check in free_renderer.
#define CONTRACT_RENDERER(name, kind)                                                            \
    name* name::Create() { return static_cast<name*>(new_renderer<kind>()); }                  \
    void name::Destroy(name* renderer) { free_renderer(renderer, kind); }
CONTRACT_RENDERER(GfxPlaneToWallRenderer, kPlane)
CONTRACT_RENDERER(GfxCylindricalToWallRenderer, kCylinder)
CONTRACT_RENDERER(GfxEquiToWallRenderer, kEqui)
CONTRACT_RENDERER(GfxSceneRenderer, kScene)
CONTRACT_RENDERER(GfxMeshRenderer, kMeshRenderer)
#undef CONTRACT_RENDERER

GfxMaterial::GfxMaterial() {
    // The table is built once for all materials, with only slots 5, 10 and 14 filled.
    static void** table = [] {
        void** t = ledger::trap_table(16);
        t[5] = reinterpret_cast<void*>(&material_slot<5>);
        t[10] = reinterpret_cast<void*>(&material_slot<10>);
        t[14] = reinterpret_cast<void*>(&material_slot<14>);
        return t;
    }();
    std::memcpy(static_cast<void*>(this), &table, sizeof table);
    g_helpers[this] = "GfxMaterial";
    ledger::name_object(this, "GfxMaterial");
}
GfxMaterial::~GfxMaterial() {
    helper_check(this, "GfxMaterial");
    g_helpers.erase(this);
}
// This class gets no table pointer written into it; it is only recorded as a helper.
GfxDistanceTransform::GfxDistanceTransform() { g_helpers[this] = "GfxDistanceTransform"; }
void GfxDistanceTransform::SetMetric(int metric) {
    helper_check(this, "GfxDistanceTransform");
    ledger::note("GfxDistanceTransform::SetMetric %d", metric);
}
void GfxDistanceTransform::Prepare() { helper_check(this, "GfxDistanceTransform"); }
// source may be null. from must be a render target, which is fatal otherwise. One draw is counted
// into into.
void GfxDistanceTransform::ExtendAlpha(TextureRef* source, RBTextureRef* from, RBTextureRef* into, double, double) {
    helper_check(this, "GfxDistanceTransform");
    if (source) texture(source, "GfxDistanceTransform::ExtendAlpha");
    target(from, "GfxDistanceTransform::ExtendAlpha");
    draw_into(into, "GfxDistanceTransform::ExtendAlpha");
}
// The texture must be known, which is fatal otherwise. The image is a separate ledger object; the
// texture itself is not recorded.
KrClImage* KrClImage::Create(TextureRef* t) {
    texture(t, "KrClImage::Create");
    void* image = ledger::make_object("KrClImage", 64);
    g_images[image] = 1;
    return static_cast<KrClImage*>(image);
}
// An unknown image is fatal. The check_poison call gives no ranges because the host wrote nothing
// into the image.
void KrClImage::Release() {
    if (!g_images.erase(this)) ledger::fatal("KrClImage::Release on %p, no image", static_cast<void*>(this));
    ledger::check_poison(this, 64, {}, "KrClImage");
    ledger::drop(this);
}
GfxMultiBandBlenderCl::GfxMultiBandBlenderCl() { g_helpers[this] = "GfxMultiBandBlenderCl"; }
GfxMultiBandBlenderCl::~GfxMultiBandBlenderCl() {
    helper_check(this, "GfxMultiBandBlenderCl");
    g_helpers.erase(this);
}
// Gives true only when the width, height and level count are all positive.
bool GfxMultiBandBlenderCl::Prepare(int w, int h, int levels) {
    helper_check(this, "GfxMultiBandBlenderCl");
    ledger::note("GfxMultiBandBlenderCl::Prepare %d %d %d", w, h, levels);
    return w > 0 && h > 0 && levels > 0;
}
bool GfxMultiBandBlenderCl::Feed(const KrClImage* image, const int* area, const float* weights) {
    helper_check(this, "GfxMultiBandBlenderCl");
    // A missing image, area or weights array is faulted, yet the call still returns true.
    if (!g_images.count(image) || !area || !weights) ledger::fault("GfxMultiBandBlenderCl::Feed without an image, area or weights");
    return true;
}
bool GfxMultiBandBlenderCl::Blend(RBTextureRef* t) {
    helper_check(this, "GfxMultiBandBlenderCl");
    draw_into(t, "GfxMultiBandBlenderCl::Blend");
    return true;
}
OpticalFlowMotionGenerator::OpticalFlowMotionGenerator() { g_helpers[this] = "OpticalFlowMotionGenerator"; }
OpticalFlowMotionGenerator::~OpticalFlowMotionGenerator() {
    helper_check(this, "OpticalFlowMotionGenerator");
    g_helpers.erase(this);
}
// The node and both textures must be known, each being fatal otherwise. Setup succeeds only with
// at least one level.
bool OpticalFlowMotionGenerator::Setup(KpxFXNode* n, TextureRef* a, double, TextureRef* b, double, int levels) {
    helper_check(this, "OpticalFlowMotionGenerator");
    node(n, "OpticalFlowMotionGenerator::Setup");
    texture(a, "OpticalFlowMotionGenerator::Setup");
    texture(b, "OpticalFlowMotionGenerator::Setup");
    return levels >= 1;
}
bool OpticalFlowMotionGenerator::Compute(float, int, int, bool, bool) {
    helper_check(this, "OpticalFlowMotionGenerator");
    return true;
}
bool OpticalFlowMotionGenerator::InterpolateGPU(double, RBTextureRef* t) {
    helper_check(this, "OpticalFlowMotionGenerator");
    draw_into(t, "OpticalFlowMotionGenerator::InterpolateGPU");
    return true;
}
void OpticalFlowMotionGenerator::Release() { helper_check(this, "OpticalFlowMotionGenerator"); }

// ---- colour ---------------------------------------------------------------------------------------
namespace {
struct Named {
    int id;
    const char* label;
};
// Indices do not equal ids. cspace_get_label_from_index maps index 1 to id 9, Rec.2020.
const Named kSpaces[] = {{1, "Rec.709"}, {9, "Rec.2020"}, {4, "ACES AP0"}, {12, "Raw"}};
const Named kTransfers[] = {{0, "Linear"}, {1, "sRGB"}, {3, "Gamma 2.2"}};
}  // namespace
// Matches the four entries of kSpaces.
int cspace_get_count() { return 4; }
int cspace_get_label_from_index(int index, int* id, const char** label) {
    if (index < 0 || index >= 4) return -1;
    if (id) *id = kSpaces[index].id;
    if (label) *label = kSpaces[index].label;
    return 0;
}
// Only id 1, Rec.709, has chromaticities. The eight floats are x,y pairs for red, green and blue,
// then the white point. Every other id gives false and leaves xy8 untouched.
bool cspace_get_chromaticities_from_id(int id, float* xy8) {
    if (!xy8) ledger::fatal("cspace_get_chromaticities_from_id without a place");
    if (id != 1) return false;
    const float rec709[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
    std::memcpy(xy8, rec709, sizeof rec709);
    return true;
}
// Space 1 defaults to id 3, Gamma 2.2 in kTransfers. Every other space defaults to 0, Linear.
int cspace_get_def_eotf(int space) { return space == 1 ? 3 : 0; }
int eotf_get_count() { return 3; }
// An index outside 0..2 gives -1 and writes nothing.
int eotf_get_label_from_index(int index, int* id, const char** label) {
    if (index < 0 || index >= 3) return -1;
    if (id) *id = kTransfers[index].id;
    if (label) *label = kTransfers[index].label;
    return 0;
}
KR_CSC::KR_CSC() { g_helpers[this] = "KR_CSC"; }
KR_CSC::~KR_CSC() {
    helper_check(this, "KR_CSC");
    g_helpers.erase(this);
}
void KR_CSC::set_dest_colorspace(int space, int transfer) {
    helper_check(this, "KR_CSC");
    ledger::note("KR_CSC::set_dest_colorspace %d %d", space, transfer);
}
// The source must be a TextureNode and the destination present with a positive format width.
// Failures are faulted, but the call still counts a draw on the bound target and returns true.
bool KR_CSC::CopyConvert(TextureNode* source, _image_str format, int space, int transfer, _image_str* destination,
                         double, double) {
    helper_check(this, "KR_CSC");
    if (!is_texture_node(source)) ledger::fault("KR_CSC::CopyConvert without the source's sampler state");
    if (!destination || format.width <= 0) ledger::fault("KR_CSC::CopyConvert without the records");
    ledger::note("KR_CSC::CopyConvert %d %d", space, transfer);
    draw("KR_CSC::CopyConvert");
    return true;
}

// Notes the key and always answers false.
bool sconfig_get_bool(int key) {
    ledger::note("sconfig_get_bool %d", key);
    return false;
}
void start_lumeth_components_action(int action) { ledger::note("start_lumeth_components_action %d", action); }

// ---- images -------------------------------------------------------------------------------------------
_image_str* mem_alloc_image(int width, int height, int channels, int depth_code, int heap) {
    ledger::note("mem_alloc_image %d %d %d %d %d", width, height, channels, depth_code, heap);
    if (heap != -1) ledger::fault("mem_alloc_image with heap %d (readers pass -1)", heap);
    // Nonpositive sizes, more than four channels, and depth codes other than 0 and 2 each give
    // null.
    if (width <= 0 || height <= 0 || channels <= 0 || channels > 4 || (depth_code != 0 && depth_code != 2)) return nullptr;
    // Depth code 2 uses two bytes per channel. For example, 1920×1080 with 4 channels at code 2
    // gives 1920·1080·4·2 = 16,588,800 bytes.
    size_t bytes = size_t(width) * size_t(height) * size_t(channels) * (depth_code == 2 ? 2 : 1);
    // The cap is 1 GiB. 32768×32768 with one byte-deep channel is exactly 2^30 and passes, while
    // two channels give null.
    if (bytes > (size_t(1) << 30)) return nullptr;
    // The format block carries the dimensions, and its data pointer is filled in right after.
    _image_str* image = new_format_block(width, height, channels, depth_code);
    image->data = std::malloc(bytes);
    g_image_records[image] = Image{bytes};
    return image;
}
// Null is accepted quietly. An unknown block is faulted and left alone.
void mem_free_image(_image_str* image) {
    if (!image) return;
    if (!g_image_records.erase(image)) {
        ledger::fault("mem_free_image of %p, which mem_alloc_image did not give", static_cast<void*>(image));
        return;
    }
    ledger::check_poison(image, 64, {{0, sizeof(_image_str)}}, "_image_str");
    std::free(image->data);
    ledger::drop(image);
}
// The base table goes in first, then the host word, and then the object is registered as a helper,
// which RegisterFormat later requires.
ImageFormat::ImageFormat() {
    void** table = format_base_table();
    std::memcpy(static_cast<void*>(this), &table, sizeof table);
    std::memcpy(reinterpret_cast<char*>(this) + kFormatHostWordOffset, &kFormatWord, sizeof kFormatWord);
    g_helpers[this] = "ImageFormat";
    ledger::note("ImageFormat::ImageFormat");
}
// Faults if anything overwrote the host word at kFormatHostWordOffset during the object's life.
ImageFormat::~ImageFormat() {
    helper_check(this, "ImageFormat");
    uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<char*>(this) + kFormatHostWordOffset, sizeof word);
    if (word != kFormatWord) ledger::fault("the host's word of an image-format object changed");
    g_helpers.erase(this);
    ledger::note("ImageFormat::~ImageFormat");
}

// ---- device changes ---------------------------------------------------------------------------------------
KrWmDeviceChangeClient::KrWmDeviceChangeClient() {
    static void** table = ledger::trap_table(4);
    std::memcpy(static_cast<void*>(this), &table, sizeof table);
    // The lock is taken after the table pointer is written, so a concurrent PostDeviceChange never
    // sees the client without a table.
    std::lock_guard<std::mutex> hold(g_device_lock);
    g_device_clients.push_back(this);
    ledger::note("KrWmDeviceChangeClient registered");
}
// A second destruction of the same address, or one never registered, is faulted instead of erased.
KrWmDeviceChangeClient::~KrWmDeviceChangeClient() {
    std::lock_guard<std::mutex> hold(g_device_lock);
    auto found = std::find(g_device_clients.begin(), g_device_clients.end(), static_cast<void*>(this));
    if (found == g_device_clients.end()) ledger::fault("a device-change client unregistered twice");
    else g_device_clients.erase(found);
    ledger::note("KrWmDeviceChangeClient unregistered");
}

// ---- application services -------------------------------------------------------------------------------
int krrv_state(int which) {
    // A different argument is faulted, but the current state is still returned.
    if (which != 4) ledger::fault("krrv_state (%d): the drivers ask for 4", which);
    ledger::note("krrv_state %d", which);
    return __atomic_load_n(&g_state, __ATOMIC_SEQ_CST);
}
void krrv_add_commandline(const char* argument) { ledger::note("krrv_add_commandline %s", argument ? argument : "(null)"); }
void krrv_set_xml_commandline_script(const char* path) {
    ledger::note("krrv_set_xml_commandline_script %s", path ? path : "(null)");
}
void win_disable_cursor_colors() { ledger::note("win_disable_cursor_colors"); }
bool krrv_setup(bool flag, const char* application, const char* title, int startup_flags) {
    ledger::note("krrv_setup %d %s %s %d", flag, application ? application : "(null)", title ? title : "(null)",
                 startup_flags);
    return true;
}
void stats_setup_fpc(bool on) { ledger::note("stats_setup_fpc %d", on); }
void krrv_gctx_clear_current() { ledger::note("krrv_gctx_clear_current"); }
void krrv_gctx_make_current() { ledger::note("krrv_gctx_make_current"); }
// With run false this returns at once. Otherwise it blocks for up to 120 seconds until
// krrv_terminate_ui_loop sets g_ui_ended. If termination came first, the predicate is already true
// and the wait ends immediately.
void krrv_run_ui_loop(bool run) {
    ledger::note("krrv_run_ui_loop %d", run);
    if (!run) return;
    // The interface runs until the engine ends it.
    std::unique_lock<std::mutex> hold(g_ui_lock);
    if (!g_ui_changed.wait_for(hold, std::chrono::seconds(120), [] { return g_ui_ended; }))
        ledger::fault("krrv_run_ui_loop: the engine never ended the user interface");
    // Reset so that the next run of the loop waits for a new termination.
    g_ui_ended = false;
}
void krrv_init_main_loop_thread() { ledger::note("krrv_init_main_loop_thread"); }
void kr_file_filter_register_builtin() { ledger::note("kr_file_filter_register_builtin"); }
// The flag is only noted; the result is always GfxGetContext.
krgfxw::Context* krrv_get_gfx_context(bool flag) {
    ledger::note("krrv_get_gfx_context %d", flag);
    return GfxGetContext();
}
// Always reports 1920 by 1080.
void krrv_screensize(int& width, int& height) {
    width = 1920;
    height = 1080;
}
// Sets the flag under g_ui_lock so a waiting krrv_run_ui_loop cannot miss it, then wakes all
// waiters.
void krrv_terminate_ui_loop() {
    ledger::note("krrv_terminate_ui_loop");
    std::lock_guard<std::mutex> hold(g_ui_lock);
    g_ui_ended = true;
    g_ui_changed.notify_all();
}
void krrv_close_main_loop_thread() { ledger::note("krrv_close_main_loop_thread"); }
void krrv_closedown() { ledger::note("krrv_closedown"); }
void krrv_abort() { ledger::note("krrv_abort"); }
