// KorvServices: the virtual-production stage (LED walls, wall meshes, the
// shot camera) and the renderers that project images onto the walls.
// Implemented by host/korvservices (stage.cpp, mesh_obj.cpp, camera_stack.cpp,
// stage_renderers.cpp).
//
// Stage conventions (fixed once, relied on by the plug-ins and the tests):
// - Stage coordinates are metres (any unit works as long as it is one unit),
//   y up, the camera looking down -z when its angles are 0.
// - A rotation (x, y, z) in degrees turns a model first about z, then about
//   x, then about y: R = Ry * Rx * Rz.  A placed model is
//   position + R * (scale * vertex).
// - A wall's picture is its mesh's texture coordinates: (u, v) in 0..1 over
//   the wall's output frame, v = 0 the bottom row (the host's pixel order).
// - Wall renderers write, for every pixel of the wall's picture, the input
//   colour that the camera sees through that point of the wall; pixels that
//   see nothing of the input are left untouched (transparent after a clear).
// - Equirectangular and cylindrical longitudes are measured from -z towards
//   +x, with u = 0.5 straight ahead; latitudes grow upwards, v = 0.5 at the
//   horizon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "korvservices/slots.h"

// ---------------------------------------------------------------------------
// Meshes
// ---------------------------------------------------------------------------

// A triangle mesh read from a Wavefront OBJ file ("v", "vt" and "f" lines;
// polygons are split into fans; other lines are ignored).  Every index is
// checked; a malformed file loads nothing and the reason is reported through
// msgerror.
class KORVSERVICES_API KrMeshObj {
public:
    static KrMeshObj* Create();
    static void Destroy(KrMeshObj* mesh);
    // The host's own destructor (no plug-in calls its entries; a mesh ends
    // through Destroy).
    KORV_HOST_SIDE virtual ~KrMeshObj();
    KORV_PLACEHOLDER_SLOT(KrMeshObj, 2) KORV_PLACEHOLDER_SLOT(KrMeshObj, 3) KORV_PLACEHOLDER_SLOT(KrMeshObj, 4)
    KORV_PLACEHOLDER_SLOT(KrMeshObj, 5) KORV_PLACEHOLDER_SLOT(KrMeshObj, 6) KORV_PLACEHOLDER_SLOT(KrMeshObj, 7)
    KORV_PLACEHOLDER_SLOT(KrMeshObj, 8) KORV_PLACEHOLDER_SLOT(KrMeshObj, 9) KORV_PLACEHOLDER_SLOT(KrMeshObj, 10)
    KORV_PLACEHOLDER_SLOT(KrMeshObj, 11)
    // Reads a file (at most kMaxFileBytes).  False leaves the mesh empty.
    virtual bool LoadObj(const char* path);  // slot 12
    // Reads OBJ text; `what` names it in messages.
    bool LoadObjText(const std::string& text, const char* what, std::string* error = nullptr);

    // Triangles, three vertices each: positions (x, y, z) and, when the file
    // gives them for every corner, texture coordinates (u, v).
    KORV_HOST_SIDE int VertexCount() const { return static_cast<int>(positions_.size() / 3); }
    KORV_HOST_SIDE const float* Positions() const { return positions_.data(); }
    KORV_HOST_SIDE const float* TexCoords() const { return texcoords_.empty() ? nullptr : texcoords_.data(); }
    KORV_HOST_SIDE bool HasTexCoords() const { return !texcoords_.empty(); }

    static constexpr size_t kMaxFileBytes = 256u << 20;
    static constexpr size_t kMaxVertices = 16u << 20;

protected:
    KrMeshObj() = default;
    std::vector<float> positions_, texcoords_;
};

// ---------------------------------------------------------------------------
// The stage
// ---------------------------------------------------------------------------

// One LED wall: a label, a mesh, its picture's resolution and its placement.
class KORVSERVICES_API LedWall {
public:
    const char* GetLabel() const;
    // The wall's mesh; null when it has none (no model file, or one that did
    // not load).
    KrMeshObj* GetModel() const;
    // Resolution of the wall's picture in pixels.
    void GetSize(int* width, int* height) const;
    double GetScale() const;
    void GetPosition(double* x, double* y, double* z) const;
    void GetRotation(double* x, double* y, double* z) const;

    // Host side.
    KORV_HOST_SIDE explicit LedWall(std::string label) : label_(std::move(label)) {}
    KORV_HOST_SIDE void SetModel(KrMeshObj* mesh);  // takes the mesh (null: none)
    KORV_HOST_SIDE void SetSize(int width, int height) { width_ = width, height_ = height; }
    KORV_HOST_SIDE void SetScale(double scale) { scale_ = scale; }
    KORV_HOST_SIDE void SetPosition(double x, double y, double z) { position_[0] = x, position_[1] = y, position_[2] = z; }
    KORV_HOST_SIDE void SetRotation(double x, double y, double z) { rotation_[0] = x, rotation_[1] = y, rotation_[2] = z; }

private:
    struct MeshDeleter {
        void operator()(KrMeshObj* mesh) const;
    };
    std::string label_;
    std::unique_ptr<KrMeshObj, MeshDeleter> model_;
    int width_ = 0, height_ = 0;
    double scale_ = 1.0;
    double position_[3] = {0, 0, 0}, rotation_[3] = {0, 0, 0};
};

// A stage: a label and its walls.
class KORVSERVICES_API StageConfig {
public:
    int GetWallCount() const;
    // The wall at an index, null outside 0..count-1.
    LedWall* GetWall(int index) const;
    const char* GetLabel() const;

    // Host side.
    KORV_HOST_SIDE explicit StageConfig(std::string label = std::string()) : label_(std::move(label)) {}
    KORV_HOST_SIDE LedWall* AddWall(const std::string& label);
    KORV_HOST_SIDE void RemoveWall(int index);
    KORV_HOST_SIDE void SetLabel(const std::string& label) { label_ = label; }
    // Reads a stage description (JSON):
    //   {"label": "Stage A", "walls": [{"label": "Main", "model": "main.obj",
    //    "width": 1920, "height": 1080, "scale": 1, "position": [0, 0, -5],
    //    "rotation": [0, 0, 0]}]}
    // A relative model path is taken from the stage file's folder.  A wall
    // whose model does not load keeps no model (reported).  Null with the
    // reason on a file that is not such a description.
    static StageConfig* LoadFile(const std::string& path, std::string& error);

private:
    std::string label_;
    std::vector<std::unique_ptr<LedWall>> walls_;
};

class StageUpdateNotificationClient;

// The host's stage manager: one active stage (or none).
class KORVSERVICES_API StageManager {
public:
    static StageManager* GetInstance();
    StageConfig* GetActiveStage() const;

    // Host side.  Makes a stage the active one (taking it; null: no stage)
    // and tells every client with flag 0.
    void SetActiveStage(StageConfig* stage);
    // Tells every client that the active stage changed in place (flag 0) or
    // only needs a redraw (flag non-zero).
    void NotifyClients(int flag);
    KORV_HOST_SIDE int ClientCount() const { return static_cast<int>(clients_.size()); }

private:
    friend class StageUpdateNotificationClient;
    StageManager() = default;
    void Register(StageUpdateNotificationClient* client);
    void Unregister(StageUpdateNotificationClient* client);
    std::unique_ptr<StageConfig> active_;
    std::vector<StageUpdateNotificationClient*> clients_;
};

// Base of every object that follows the stage: registers with the stage
// manager when built, unregisters when destroyed, and hears of each change
// through OnStageUpdate (stage or null, flag).  Slot 0 of the table is the
// deleting destructor, one slot wide, so the class has DeleteSelf there and
// no C++ virtual destructor (korvservices/slots.h): a client is destroyed as
// its own class, by its owner or through DeleteSelf.
class KORVSERVICES_API StageUpdateNotificationClient {
public:
    StageUpdateNotificationClient(const StageUpdateNotificationClient&) = delete;
    StageUpdateNotificationClient& operator=(const StageUpdateNotificationClient&) = delete;
    virtual void DeleteSelf(int flags) = 0;                        // slot 0
    virtual bool OnStageUpdate(StageConfig* stage, int flag);      // slot 1

protected:
    StageUpdateNotificationClient();
    ~StageUpdateNotificationClient();
};

// A host action that a plug-in can start (5: take a still of the foreground
// as background).  The host stand-in counts them.
KORVSERVICES_API void start_lumeth_components_action(int action);
KORVSERVICES_API int lumeth_components_action_count(int action);

// ---------------------------------------------------------------------------
// The shot camera
// ---------------------------------------------------------------------------

// Camera data: position (x, y, z), angles in degrees about x, y and z, the
// vertical field of view in degrees, then room for the host's other values.
struct CameraData {
    double values[16];
};

class KORVSERVICES_API CameraRenderStack {
public:
    // The shot camera of a node at a time; false when there is none.
    static bool get_camera_data(KpxFXNode* node, double time, CameraData* out);

    // Host side: the shot camera every node sees (null: none).
    static void SetShotCamera(const CameraData* data);
};

// ---------------------------------------------------------------------------
// Wall renderers: project an input onto a wall mesh, seen from a camera.
// Values are stage units and degrees.  SetMesh copies what it needs, so the
// mesh object may be destroyed afterwards; it fails for a mesh without
// triangles or without texture coordinates (nothing to map the wall's picture
// from).  Render draws into the target (binding it unless it is bound) and
// fails without an input, a target or a mesh; degenerate shapes (no size, no
// radius) draw nothing and succeed.
// ---------------------------------------------------------------------------

struct StageWallProjector;

// The input hangs as a flat rectangle: centre, rotation (its picture faces +z
// before rotation, u along +x, v along +y) and size.
class KORVSERVICES_API GfxPlaneToWallRenderer {
public:
    static GfxPlaneToWallRenderer* Create();
    static void Destroy(GfxPlaneToWallRenderer* renderer);
    virtual bool SetMesh(KrMeshObj* mesh);                                      // slot 0
    virtual void SetScale(double scale);                                        // slot 1
    virtual void SetPosition(double x, double y, double z);                     // slot 2
    virtual void SetRotation(double x, double y, double z);                     // slot 3
    virtual void SetCamera(double x, double y, double z);                       // slot 4
    virtual void SetPlanePosition(double x, double y, double z);                // slot 5
    virtual void SetPlaneRotation(double x, double y, double z);                // slot 6
    virtual void SetPlaneSize(double width, double height);                     // slot 7
    virtual bool Render(TextureRef* input, RBTextureRef* target, bool clear);   // slot 8

protected:
    GfxPlaneToWallRenderer();
    KORV_HOST_SIDE virtual ~GfxPlaneToWallRenderer();  // the host's own, after the numbered entries
    StageWallProjector* p_;
};

// The input wraps a vertical cylinder: projection 0 centres it on the camera,
// 1 on the given centre; its picture spans the height centred on the centre's
// y, and 360 degrees divided by the texture scale around.
class KORVSERVICES_API GfxCylindricalToWallRenderer {
public:
    static GfxCylindricalToWallRenderer* Create();
    static void Destroy(GfxCylindricalToWallRenderer* renderer);
    virtual void SetProjection(int type);                                       // slot 0
    virtual bool SetMesh(KrMeshObj* mesh);                                      // slot 1
    virtual void SetScale(double scale);                                        // slot 2
    virtual void SetPosition(double x, double y, double z);                     // slot 3
    virtual void SetRotation(double x, double y, double z);                     // slot 4
    virtual void SetCamera(double x, double y, double z);                       // slot 5
    virtual void SetCylinderOrientation(double pan, double tilt, double roll);  // slot 6
    virtual void SetCylinder(double x, double y, double z, double axis_x, double axis_y, double axis_z,
                             double radius, double height);                     // slot 7
    KORV_PLACEHOLDER_SLOT(GfxCylindricalToWallRenderer, 8)
    virtual void SetTextureScale(float scale);                                  // slot 9
    virtual bool Render(TextureRef* input, RBTextureRef* target);              // slot 10

protected:
    GfxCylindricalToWallRenderer();
    KORV_HOST_SIDE virtual ~GfxCylindricalToWallRenderer();  // the host's own, after the numbered entries
    StageWallProjector* p_;
};

// The equirectangular input surrounds the camera: projection 0 as a sphere of
// infinite radius around the camera, 1 as a dome (sphere of a centre and
// radius) with a flat floor at the height `floor`.  The texture scale scales
// the texture coordinates (0.5: the picture fills the lower-left quarter of
// the texture).
class KORVSERVICES_API GfxEquiToWallRenderer {
public:
    static GfxEquiToWallRenderer* Create();
    static void Destroy(GfxEquiToWallRenderer* renderer);
    virtual void SetProjection(int type);                                       // slot 0
    virtual bool SetMesh(KrMeshObj* mesh);                                      // slot 1
    virtual void SetScale(double scale);                                        // slot 2
    virtual void SetPosition(double x, double y, double z);                     // slot 3
    virtual void SetRotation(double x, double y, double z);                     // slot 4
    virtual void SetCamera(double x, double y, double z);                       // slot 5
    virtual void SetSphereOrientation(double pan, double tilt, double roll);    // slot 6
    virtual void SetSphere(double x, double y, double z, double radius, double floor);  // slot 7
    KORV_PLACEHOLDER_SLOT(GfxEquiToWallRenderer, 8)
    virtual void SetTextureScale(float scale);                                  // slot 9
    virtual bool Render(TextureRef* input, RBTextureRef* target);              // slot 10

protected:
    GfxEquiToWallRenderer();
    KORV_HOST_SIDE virtual ~GfxEquiToWallRenderer();  // the host's own, after the numbered entries
    StageWallProjector* p_;
};

// ---------------------------------------------------------------------------
// Scene drawing (the stage matte)
// ---------------------------------------------------------------------------

// A flat material: meshes drawn with it are filled with its colour.  Built
// and torn down by the host's functions; its settings are reached through
// the slots of its table.
class KORVSERVICES_API GfxMaterial {
public:
    GfxMaterial();
    // The host's destructor: the first two entries of the table, which no
    // plug-in calls (tests/headers/beyond_contract.txt says why it stays).
    virtual ~GfxMaterial();
    KORV_PLACEHOLDER_SLOT(GfxMaterial, 2) KORV_PLACEHOLDER_SLOT(GfxMaterial, 3) KORV_PLACEHOLDER_SLOT(GfxMaterial, 4)
    virtual void SetColour(float r, float g, float b, float a);    // slot 5
    KORV_PLACEHOLDER_SLOT(GfxMaterial, 6) KORV_PLACEHOLDER_SLOT(GfxMaterial, 7) KORV_PLACEHOLDER_SLOT(GfxMaterial, 8)
    KORV_PLACEHOLDER_SLOT(GfxMaterial, 9)
    virtual void SetEmission(float r, float g, float b, float a);  // slot 10
    KORV_PLACEHOLDER_SLOT(GfxMaterial, 11) KORV_PLACEHOLDER_SLOT(GfxMaterial, 12) KORV_PLACEHOLDER_SLOT(GfxMaterial, 13)
    virtual void SetSpecular(float r, float g, float b, float a);  // slot 14
    KORV_HOST_SIDE const float* Colour() const { return colour_; }

private:
    float colour_[4] = {1, 1, 1, 1}, emission_[4] = {0, 0, 0, 0}, specular_[4] = {0, 0, 0, 0};
};

// Projection and view (4x4 floats, column-major, OpenGL layout) for the
// meshes drawn between Begin and End into the bound target.
class KORVSERVICES_API GfxSceneRenderer {
public:
    static GfxSceneRenderer* Create();
    static void Destroy(GfxSceneRenderer* renderer);
    virtual void SetProjection(const float* m16);  // slot 0
    virtual void SetView(const float* m16);        // slot 1
    KORV_PLACEHOLDER_SLOT(GfxSceneRenderer, 2)
    virtual void Begin();                          // slot 3
    virtual void End();                            // slot 4
    KORV_HOST_SIDE const float* Projection() const { return projection_; }
    KORV_HOST_SIDE const float* View() const { return view_; }
    KORV_HOST_SIDE bool Active() const { return active_; }

protected:
    GfxSceneRenderer();
    KORV_HOST_SIDE virtual ~GfxSceneRenderer() = default;  // the host's own, after the numbered entries
    float projection_[16], view_[16];
    bool active_ = false;
};

class KORVSERVICES_API GfxMeshRenderer {
public:
    static GfxMeshRenderer* Create();
    static void Destroy(GfxMeshRenderer* renderer);
    virtual bool SetMesh(KrMeshObj* mesh);                    // slot 0 (copies the triangles)
    virtual void SetScale(double scale);                      // slot 1
    virtual void SetPosition(double x, double y, double z);   // slot 2
    virtual void SetRotation(double x, double y, double z);   // slot 3
    KORV_PLACEHOLDER_SLOT(GfxMeshRenderer, 4)
    virtual void SetMaterial(GfxMaterial* material);          // slot 5
    KORV_PLACEHOLDER_SLOT(GfxMeshRenderer, 6)
    virtual void Draw(GfxSceneRenderer* scene);               // slot 7: only between Begin and End

protected:
    GfxMeshRenderer() = default;
    KORV_HOST_SIDE virtual ~GfxMeshRenderer();  // the host's own, after the numbered entries
    unsigned vao_ = 0, vbo_ = 0;
    int vertices_ = 0;
    double scale_ = 1, position_[3] = {0, 0, 0}, rotation_[3] = {0, 0, 0};
    float colour_[4] = {1, 1, 1, 1};
};

// Moves and softens the edge of a render target's alpha: expand grows the
// opaque part by that many pixels (negative shrinks it), feather makes the
// edge a ramp that wide.  Colour is kept.
class KORVSERVICES_API GfxDistanceTransform {
public:
    GfxDistanceTransform();
    void SetMetric(int metric);
    void Prepare();
    // `source` null: the alpha of `from` itself.
    bool ExtendAlpha(TextureRef* source, RBTextureRef* from, RBTextureRef* into, double expand, double feather);

private:
    int metric_ = 1;
    bool prepared_ = false;
};

// An image for the multi-band blender, made from a texture's pixels (the
// host has no OpenCL here; the blender works on the processor).
class KORVSERVICES_API KrClImage {
public:
    // Null when the texture is not a render target or cannot be read.
    static KrClImage* Create(TextureRef* texture);
    void Release();
    KORV_HOST_SIDE int Width() const { return width_; }
    KORV_HOST_SIDE int Height() const { return height_; }
    KORV_HOST_SIDE const std::vector<float>& Pixels() const { return rgba_; }

private:
    KrClImage() = default;
    int width_ = 0, height_ = 0;
    std::vector<float> rgba_;  // float RGBA, bottom row first
};

// Multi-band (Laplacian pyramid) blending: every fed image contributes its
// colour weighted by its alpha, band by band, so that seams are as wide as
// each band's detail.  The result's alpha is the sum of the weights.
class KORVSERVICES_API GfxMultiBandBlenderCl {
public:
    GfxMultiBandBlenderCl();
    ~GfxMultiBandBlenderCl();
    GfxMultiBandBlenderCl(const GfxMultiBandBlenderCl&) = delete;
    GfxMultiBandBlenderCl& operator=(const GfxMultiBandBlenderCl&) = delete;
    // Output size and number of bands beyond the full-size one (0 to 16);
    // false for a size or count outside those limits.
    bool Prepare(int width, int height, int levels);
    // An image placed at area (x, y, width, height) of the output, its colour
    // scaled by weights[0..2] and its alpha by weights[3]; false when the
    // blender is not prepared or the image does not fit the area.
    bool Feed(const KrClImage* image, const int area[4], const float weights[4]);
    // Writes the blend into the target (of the prepared size).
    bool Blend(RBTextureRef* target);

private:
    int width_ = 0, height_ = 0, levels_ = -1;
    std::vector<float> sum_, weight_;  // per level, concatenated: colour sums and weight sums
    std::vector<size_t> offsets_;
    std::vector<std::pair<int, int>> sizes_;
};

// Builds the model matrix of a placement (column-major 4x4).
KORVSERVICES_API void stage_model_matrix(double scale, const double position[3], const double rotation[3],
                                         float out16[16]);
