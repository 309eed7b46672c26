// KorvServices as its callers know it.  Classes carry member functions and
// no data: a host object is laid out only where the contract fixes an offset
// (node: record pointer at 0x9B0; render target: format record at 0x18,
// bound flag at 0x7D; image-format object: table and one host word) or
// numbers a slot of its table; all its other bytes are the host's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvcore.h"
#include "kpx_records.h"

// The image record: the fields at these offsets, nothing else.
struct _image_str {
    // The record is read and written only through these offsets: four 32-bit ints fill bytes 0 to
    // 15 and the pointer starts at 16, so on a target with 8-byte pointers the record ends at 24.
    int32_t width;     // 0
    int32_t height;    // 4
    int32_t channels;  // 8
    // Example: a flags value of 0x902 decodes as depth code 2 (0x902 & 7), alpha present (0x100
    // set) and top row first (0x800 set).
    int32_t flags;     // 12: bits 0-2 depth code, 0x100 alpha, 0x800 top row first
    void* data;        // 16
};
// Stops the build if the layout ever differs from the contract, for instance with 4-byte pointers,
// where 16 + 4 would give 20 bytes.
static_assert(sizeof(_image_str) == 24);

// Declared but not defined here: the declarations below use these types only through pointers, so
// incomplete types are enough.
class TextureNode;
class KrMeshObj;
class KrClImage;
class StageConfig;
struct CameraData;
struct sg_shader_desc;
// The fixed underlying type lets the enum be declared without its enumerators, so a
// shader_cache::Builder can take it by value.
enum sg_backend : int;
namespace krgfxw {
class Context;
class ShaderProgram;
}  // namespace krgfxw

// Offsets the contract fixes in host objects.
constexpr size_t kTargetFormatOffset = 0x18;  // RBTextureRef: its _image_str
// At 0x7D (125) the flag is a single byte with no alignment, so it is read as one byte.
constexpr size_t kTargetBoundOffset = 0x7D;   // RBTextureRef: 1 while it is the bound target
// Slots of a texture's table (render targets share them).
enum { TEXTURE_SLOT_NODE = 3, TEXTURE_SLOT_ALLOCATE = 7, TEXTURE_SLOT_RELEASE = 8 };

// ---- graphics -------------------------------------------------------------
class HOST_API GfxMatrix {
public:
    // The host hands out only pointers to these matrix objects, through GfxGetModelViewMatrix and
    // GfxGetProjectionMatrix.
    void Push();
    void Pop();
    void LoadIdentity();
    void Translate(float x, float y, float z);
    void Rotate(float degrees, float x, float y, float z);
    void Scale(float x, float y, float z);
    void Frustum(double left, double right, double bottom, double top, double near_plane, double far_plane);
    // With the default constructor deleted, no caller can create or hold one by value. Every class
    // below that deletes it is likewise reached only through host pointers.
    GfxMatrix() = delete;
};

// This context is what every static Get below takes, and what each renderer or shader helper is
// looked up for.
HOST_API krgfxw::Context* GfxGetContext();
HOST_API const float* GfxGetModelViewProjectionMatrix();
HOST_API GfxMatrix* GfxGetModelViewMatrix();
HOST_API GfxMatrix* GfxGetProjectionMatrix();
// Takes the same arguments, in the same order, as krgfxw::Context::Clear.
HOST_API void GfxClearBackground(int flags, const float* rgba, float depth, int stencil);
HOST_API void GfxSetColor4f(float r, float g, float b, float a);
HOST_API void GfxRecti(int x0, int y0, int x1, int y1);
HOST_API int gl_blend(int mode, int preset);
HOST_API int gl_blendfunc(int source_colour, int destination_colour, int source_alpha, int destination_alpha);
HOST_API void gl_blendcolor(float r, float g, float b, float a);
HOST_API void kr_blit_buffer(TextureRef* texture, int x, int y, bool flip, bool flop);
HOST_API void gl_blit_image(TextureRef* image, float x, float y, float scale_x, float scale_y, float angle,
                            TextureNode* sampler, bool flip);
HOST_API void texture_set_active(int unit);
HOST_API float kr_get_framebuffer_y_scale();
// Fills the render target into and returns a TextureRef. The later unnamed arguments are passed
// through exactly as the contract gives them.
HOST_API TextureRef* gfx_blur_buffer(RBTextureRef* into, TextureRef* source, double offset, double size, bool a,
                                     double b, bool c, double d);
HOST_API bool kr_render_stereo_target(RBTextureRef* target, TextureRef* left, TextureRef* right, int layout,
                                      bool reserved);
HOST_API void Widget_small_font();
HOST_API const void* Widget_get_fontinfo(int which);

namespace krgfxw {
class HOST_API Context {
public:
    int UseProgram(ShaderProgram* program);
    void BindTexture(TextureNode* node, int enable, int slot);
    void Clear(int flags, const float* rgba, float depth, int stencil);
    bool IsOriginTop() const;
    void SetScissor(int x, int y, int width, int height, bool origin_bottom);
    void SetScissorTest(bool on);
    bool GetScissorTest() const;
    void GetViewport(int* xywh) const;
    void SetStencilTest(bool on);
    void SetStencilFunc(int function, int reference, int mask);
    void SetStencilOp(int fail, int depth_fail, int pass);
    Context() = delete;
};
// Numbers a slot of the context's own table, which is called by index rather than by name.
enum { CONTEXT_SLOT_IS_SUPPORTED = 3 };

class HOST_API ShaderProgram {
public:
    // The block is passed as a raw pointer and a byte size. Its layout must match what the program
    // declared for that stage.
    int SetUniformBlock(int stage, const void* data, int size);
    int IsMetal() const;
    ShaderProgram() = delete;
};

HOST_API void set_uniforms_and_bindings(const sg_shader_desc* descriptor, const void* vs, const void* fs,
                                        ShaderProgram* program);
namespace shader_cache {
// find_or_new_shader calls this builder with the backend and receives a descriptor. The release
// callback and its user pointer are registered together with the key.
typedef const sg_shader_desc* (*Builder)(sg_backend backend);
typedef void (*ReleaseCallback)(ShaderProgram* program, void* user);
HOST_API ShaderProgram* find_or_new_shader(const char* key, Builder builder, ReleaseCallback on_release, void* user);
// Because both overloads take a pointer, the call release_shader(nullptr) is ambiguous and will
// not compile. Pass a key string or a typed ShaderProgram pointer instead.
HOST_API void release_shader(const char* key);
HOST_API void release_shader(ShaderProgram* program);
}  // namespace shader_cache
}  // namespace krgfxw

class HOST_API GfxPrimitiveRenderer {
public:
    // Each helper of this kind is obtained per context from its static Get, never constructed.
    static GfxPrimitiveRenderer* Get(krgfxw::Context* context);
    void Begin(int primitive);
    void Color(float r, float g, float b);
    void Color4f(float r, float g, float b, float a);
    void TexCoord2f(float u, float v);
    void TexCoord3f(float u, float v, float w);
    void Vertex2i(int x, int y);
    void Vertex2f(float x, float y);
    void Vertex3f(float x, float y, float z);
    void End();
    GfxPrimitiveRenderer() = delete;
};

class HOST_API GfxLineRenderer {
public:
    static GfxLineRenderer* Get(krgfxw::Context* context);
    void Begin();
    void Line(float x0, float y0, float x1, float y1);
    void End();
    GfxLineRenderer() = delete;
};

class HOST_API GfxColorShader {
public:
    static GfxColorShader* Get(krgfxw::Context* context);
    // The overload taking mvp accepts a 4x4 float array such as the one
    // GfxGetModelViewProjectionMatrix returns. The plain overload takes no matrix.
    bool Bind();
    bool Bind(const float* mvp);
    void SetMvp(const float* mvp);
    void Unbind();
    GfxColorShader() = delete;
};

class HOST_API GfxTextureShader {
public:
    static GfxTextureShader* Get(krgfxw::Context* context);
    bool Bind();
    bool Bind(const float* mvp);
    void SetMvp(const float* mvp);
    void Unbind();
    GfxTextureShader() = delete;
};

// ---- textures -------------------------------------------------------------
class HOST_API TextureNode {
public:
    void SetMinFilter(int code);
    void SetMagFilter(int code);
    void SetWrapS(int code);
    void SetWrapT(int code);
    void set_filter(int code);
    void set_bordermode(int mode);
    void enable(int stage);
    void disable(int stage);
    TextureNode() = delete;
};

class HOST_API TextureRef {
public:
    void Bind(int unit);
    void Unbind();
    TextureRef() = delete;
};

class HOST_API RBTextureRef {
public:
    // The format record is passed by pointer and laid out as _image_str. It is the same record
    // that a target holds at kTargetFormatOffset.
    static RBTextureRef* NewRef(const _image_str* format, const char* name, int format_code, int flags, bool shared);
    bool Bind();
    void UnBind(bool restore);
    void set_format(const _image_str* format);
    RBTextureRef() = delete;
};

class HOST_API KrRenderBuffer {
public:
    static int get_render_format();
};

class HOST_API krFragentProgram {
public:
    static krFragentProgram* GetProgram(const char* name, int kind, unsigned long flags, int a, int b, int c);
    void configure(const void* options);
    bool push_shader(bool reserved);
    void pop_shader();
    void set_sphere_tx_xywh(float x, float y, float width, float height, float reserved);
    void update_mvp_mat(const float* mvp);
    krFragentProgram() = delete;
};

// ---- nodes and controls ---------------------------------------------------
// Slots of the node's table.
enum {
    // These are indices into the node's table. The table is reached through the record pointer
    // that the contract places at 0x9B0 in the node.
    NODE_SLOT_GET_FLAGS = 4,
    NODE_SLOT_SET_FLAGS = 5,
    NODE_SLOT_GET_OUTPUT_SIZE = 51,
    NODE_SLOT_SET_OUTPUT_SIZE = 52,
    NODE_SLOT_REFRESH = 93,
    NODE_SLOT_GET_FRAME_RANGE = 97,
    NODE_SLOT_GET_FORMAT_MODE = 104,
    NODE_SLOT_SET_NODE_OPTION = 105,
    NODE_SLOT_GET_LAYOUT_MODE = 106,
    NODE_SLOT_GET_AUDIO_TRACKS = 146,
    NODE_SLOT_GET_INPUT = 175,
    NODE_SLOT_GET_TRANSFORM = 181,
    NODE_SLOT_SET_CACHE_FORMAT = 226,
    NODE_SLOT_INVALIDATE = 291,
    NODE_SLOT_SET_CAMERA_LINKED = 305,
    NODE_SLOT_BAKE_RESET = 355,
    NODE_SLOT_BAKE_SET_MODE = 357,
    NODE_SLOT_BAKE_PREPARE = 362,
    // Count, not a slot: it is one past the highest slot listed (362), so a table faked for tests
    // must hold at least 363 entries.
    NODE_SLOTS = 363,
};

struct param_str;
class HOST_API FXNode {
public:
    param_str* get_param_from_index(int id);
    param_str* get_param(const char* key);
    void set_control_store_value(void* widget, bool store);
    // Static, so it is called without a node.
    static int set_stereo_override(int eye);
    FXNode() = delete;
};

// As a public base, FXNode lets a KpxFXNode pointer convert implicitly wherever an FXNode pointer
// is expected, for instance to reach get_param.
class HOST_API KpxFXNode : public FXNode {
public:
    bool LumethAction(KpxInformation* info, int action, void* data, bool a, bool b);
    KpxFXNode() = delete;
};

class HOST_API CWidget {
public:
    void SetOption(double value);
    CWidget() = delete;
};
// 0x148 is byte 328 from the start of the widget.
constexpr size_t kWidgetDragReachOffset = 0x148;

class HOST_API CChannel {
public:
    int Num_Triples() const;
    void Curve_Mode(int mode, int flags);
    CChannel() = delete;
};

class HOST_API Animatable {
public:
    int GetChannelCount() const;
    CChannel* GetChannel(int index);
    // The channel is chosen by an int index, as in GetChannel.
    bool set_key(int channel, double time, double value);
    double evaluate(int channel, double time);
    int get_key_mode() const;
    Animatable() = delete;
};

HOST_API bool sconfig_get_bool(int key);
HOST_API void start_lumeth_components_action(int action);

// ---- stage ----------------------------------------------------------------
class HOST_API LedWall {
public:
    // Position, rotation and size are returned through out pointers, one per component.
    const char* GetLabel() const;
    KrMeshObj* GetModel() const;
    void GetSize(int* width, int* height) const;
    double GetScale() const;
    void GetPosition(double* x, double* y, double* z) const;
    void GetRotation(double* x, double* y, double* z) const;
    LedWall() = delete;
};

class HOST_API StageConfig {
public:
    int GetWallCount() const;
    LedWall* GetWall(int index) const;
    const char* GetLabel() const;
    StageConfig() = delete;
};

class HOST_API StageManager {
public:
    // Static, so the manager is reached without an object. The active stage and its walls come
    // from the result.
    static StageManager* GetInstance();
    StageConfig* GetActiveStage() const;
    StageManager() = delete;
};

// Base of a plug-in's instance class; slot 1 of the plug-in's table hears of
// stage changes.
class HOST_API StageUpdateNotificationClient {
public:
    // The public constructor and destructor, unlike the deleted ones elsewhere, let a plug-in
    // class derive from this base and be built in the plug-in's own memory.
    StageUpdateNotificationClient();
    ~StageUpdateNotificationClient();
};
// Slot 1 is in the table of the derived plug-in instance, not in a host table.
enum { STAGE_CLIENT_SLOT_ON_UPDATE = 1 };

class HOST_API KrMeshObj {
public:
    // A mesh from Create is freed with Destroy; the contract gives no other way to free it.
    // Loading goes through MESH_SLOT_LOAD_OBJ.
    static KrMeshObj* Create();
    static void Destroy(KrMeshObj* mesh);
    KrMeshObj() = delete;
};
enum { MESH_SLOT_LOAD_OBJ = 12 };

class HOST_API CameraRenderStack {
public:
    static bool get_camera_data(KpxFXNode* node, double time, CameraData* out);
};

// Renderers: made and freed by name, used through their numbered slots.
#define CONTRACT_RENDERER(name)              \
    class HOST_API name {                    \
    public:                                  \
        static name* Create();               \
        static void Destroy(name* renderer); \
        name() = delete;                     \
    };
// Each use expands to the same three members: Create, Destroy and a deleted constructor. The
// renderers differ only by name.
CONTRACT_RENDERER(GfxPlaneToWallRenderer)
CONTRACT_RENDERER(GfxCylindricalToWallRenderer)
CONTRACT_RENDERER(GfxEquiToWallRenderer)
CONTRACT_RENDERER(GfxSceneRenderer)
CONTRACT_RENDERER(GfxMeshRenderer)
#undef CONTRACT_RENDERER

// Made in the caller's memory; slots 5, 10 and 14 of its table.
class HOST_API GfxMaterial {
public:
    // Callers construct this in their own storage and must run the destructor themselves; slots 5,
    // 10 and 14 are then called through its table.
    GfxMaterial();
    ~GfxMaterial();
};

class HOST_API GfxDistanceTransform {
public:
    // Declares no destructor, so the implicit one is used and nothing of the host is called at
    // destruction.
    GfxDistanceTransform();
    void SetMetric(int metric);
    void Prepare();
    void ExtendAlpha(TextureRef* source, RBTextureRef* from, RBTextureRef* into, double expand, double feather);
};

class HOST_API KrClImage {
public:
    // Wraps a TextureRef for the blender's Feed. Release ends it, in place of a destructor.
    static KrClImage* Create(TextureRef* texture);
    void Release();
    KrClImage() = delete;
};

class HOST_API GfxMultiBandBlenderCl {
public:
    GfxMultiBandBlenderCl();
    ~GfxMultiBandBlenderCl();
    bool Prepare(int width, int height, int levels);
    // The area is passed as an int pointer and the weights as a float pointer; their lengths are
    // set by the host.
    bool Feed(const KrClImage* image, const int* area, const float* weights);
    bool Blend(RBTextureRef* target);
};

class HOST_API OpticalFlowMotionGenerator {
public:
    OpticalFlowMotionGenerator();
    ~OpticalFlowMotionGenerator();
    // Two frames are given with their frame numbers. InterpolateGPU then takes a fraction and
    // writes into a render target.
    bool Setup(KpxFXNode* node, TextureRef* near_texture, double near_frame, TextureRef* far_texture,
               double far_frame, int levels);
    bool Compute(float smoothness, int warpers, int solvers, bool a, bool b);
    bool InterpolateGPU(double fraction, RBTextureRef* target);
    void Release();
};

// ---- colour ---------------------------------------------------------------
HOST_API int cspace_get_count();
// Returns the label through a pointer-to-pointer and the id through an int pointer. Callers walk
// indices up to cspace_get_count.
HOST_API int cspace_get_label_from_index(int index, int* id, const char** label);
HOST_API bool cspace_get_chromaticities_from_id(int id, float* xy8);
HOST_API int cspace_get_def_eotf(int colour_space);
HOST_API int eotf_get_count();
HOST_API int eotf_get_label_from_index(int index, int* id, const char** label);

class HOST_API KR_CSC {
public:
    KR_CSC();
    ~KR_CSC();
    void set_dest_colorspace(int colour_space, int transfer_function);
    // The source format is passed by value, so the 24-byte record is copied into the call; the
    // destination is written through its pointer.
    bool CopyConvert(TextureNode* source, _image_str source_format, int colour_space, int transfer_function,
                     _image_str* destination, double a, double b);
};

// ---- images ---------------------------------------------------------------
HOST_API _image_str* mem_alloc_image(int width, int height, int channels, int depth_code, int heap);
// Frees a record obtained from mem_alloc_image.
HOST_API void mem_free_image(_image_str* image);

// Base of a format object: a table pointer and one host word.
class HOST_API ImageFormat {
public:
    ImageFormat();
    ~ImageFormat();
};
// On a 64-bit build the table pointer fills bytes 0 to 7, so the single host word sits at 8.
constexpr size_t kFormatHostWordOffset = 8;
// These slots belong to the host word's table, not to the format's own table, whose slots follow.
enum { FORMAT_HOST_SLOT_OUTPUT_CHANNELS = 32, FORMAT_HOST_SLOT_SET_ERROR = 47, FORMAT_HOST_SLOT_REGISTER = 49 };
// Slots a format implements in its own table, numbered from 0 without gaps up to 4.
enum {
    FORMAT_SLOT_DELETE = 0,
    FORMAT_SLOT_NAME = 1,
    FORMAT_SLOT_EXTENSIONS = 2,
    FORMAT_SLOT_READ = 3,
    FORMAT_SLOT_WRITE = 4
};

// ---- video ----------------------------------------------------------------
// Base of an object that hears of device changes at slot 1 of its table.
class HOST_API KrWmDeviceChangeClient {
public:
    // As with the stage client, construction and destruction are public so a caller can derive
    // from it.
    KrWmDeviceChangeClient();
    ~KrWmDeviceChangeClient();
};

// ---- application services -------------------------------------------------
HOST_API int krrv_state(int which);
HOST_API void krrv_add_commandline(const char* argument);
HOST_API void krrv_set_xml_commandline_script(const char* path);
HOST_API void win_disable_cursor_colors();
HOST_API bool krrv_setup(bool flag, const char* application, const char* title, int startup_flags);
HOST_API void stats_setup_fpc(bool on);
HOST_API void krrv_gctx_clear_current();
HOST_API void krrv_gctx_make_current();
HOST_API void krrv_run_ui_loop(bool run);
HOST_API void krrv_init_main_loop_thread();
HOST_API void kr_file_filter_register_builtin();
HOST_API krgfxw::Context* krrv_get_gfx_context(bool flag);
// Takes references rather than pointers, so the caller always supplies two int variables and no
// null can be passed.
HOST_API void krrv_screensize(int& width, int& height);
HOST_API void krrv_terminate_ui_loop();
HOST_API void krrv_close_main_loop_thread();
HOST_API void krrv_closedown();
HOST_API void krrv_abort();
