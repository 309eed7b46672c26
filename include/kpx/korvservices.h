// KorvServices: the host's graphics layer, shader cache and nodes, as the
// plug-ins call them.  Implemented by host/korvservices (shared library
// KorvServices) on a headless OpenGL 4.1 core context.
//
// Host conventions (fixed once, relied on by the tests):
// - Pixel origin is bottom-left: pixel (0, 0) is the first pixel of the first
//   row a read-back returns, y grows upwards, and Context::IsOriginTop() is
//   false.  A bound render target's projection maps (0, 0)-(width, height) in
//   pixels onto the target.
// - Blending is off by default; gl_blend/gl_blendfunc switch it, and every
//   render of a node starts with blending off.
// - Images use the depth codes of korvservices/image.h (IMAGE_DEPTH_8,
//   IMAGE_DEPTH_16, IMAGE_DEPTH_FLOAT); a texture's or render target's format
//   record says which.
// - The graphics layer and the nodes are used from one thread, the one the
//   context was made on; only the shader cache takes a lock.
// - Render targets are 32-bit float RGBA (depth code IMAGE_DEPTH_FLOAT, alpha
//   flag set) with a depth/stencil buffer, so shader arithmetic reads back
//   exactly.
//
// Every virtual operation that plug-ins call sits at the slot the host's
// table gives it (korvservices/slots.h), with placeholders filling the slots
// no plug-in uses; a test reads the slots from the member pointers.  Fields
// the plug-ins read at fixed places are reached through named accessors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kpx/kpx.h"
#include "kpx/shader_desc.h"
#include "korvservices/image.h"
#include "korvservices/slots.h"
#include "korvcore/host_side.h"

class TextureRef;
class RBTextureRef;
class TextureNode;

namespace krgfxw {

// Blend factors of gl_blendfunc (source colour, destination colour, source
// alpha, destination alpha).
enum BlendFunc {
    BLEND_ZERO = 0,
    BLEND_ONE = 1,
    BLEND_SRC_COLOR = 2,
    BLEND_ONE_MINUS_SRC_COLOR = 3,
    BLEND_DST_COLOR = 4,
    BLEND_ONE_MINUS_DST_COLOR = 5,
    BLEND_SRC_ALPHA = 6,
    BLEND_ONE_MINUS_SRC_ALPHA = 7,
    BLEND_DST_ALPHA = 8,
    BLEND_ONE_MINUS_DST_ALPHA = 9,
    BLEND_CONSTANT_COLOR = 10,
    BLEND_ONE_MINUS_CONSTANT_COLOR = 11,
    BLEND_CONSTANT_ALPHA = 12,
    BLEND_ONE_MINUS_CONSTANT_ALPHA = 13,
};

// Comparison codes of Context::SetStencilFunc.
enum CompareFunc {
    COMPARE_NEVER = 0,
    COMPARE_LESS = 1,
    COMPARE_EQUAL = 2,
    COMPARE_LEQUAL = 3,
    COMPARE_GREATER = 4,
    COMPARE_NOTEQUAL = 5,
    COMPARE_GEQUAL = 6,
    COMPARE_ALWAYS = 7,
};

// Operation codes of Context::SetStencilOp.
enum StencilOp {
    STENCIL_KEEP = 0,
    STENCIL_ZERO = 1,
    STENCIL_REPLACE = 2,
    STENCIL_INCR = 3,
    STENCIL_DECR = 4,
    STENCIL_INVERT = 5,
};

// Clear flags of Context::Clear and GfxClearBackground.
enum { CLEAR_COLOUR = 1, CLEAR_DEPTH = 2, CLEAR_STENCIL = 4 };

// One linked program of the shader cache.
class KORVSERVICES_API ShaderProgram {
public:
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    // Hands a uniform block to stage 0 (vertex) or 1 (fragment).  Returns 0
    // when the program takes blocks directly (a Metal host); this OpenGL host
    // answers -1, and the caller uploads through set_uniforms_and_bindings.
    int SetUniformBlock(int stage, const void* data, int size);
    // Non-zero on a Metal host; 0 here.
    int IsMetal() const;

    // Host side.
    KORV_HOST_SIDE unsigned GlName() const { return program_; }
    KORV_HOST_SIDE const char* Key() const { return key_.c_str(); }
    // Location of a uniform or sampler of the program; -1 when it has none.
    KORV_HOST_SIDE int UniformLocation(const char* name) const;

private:
    friend class Context;
    friend struct ShaderCacheAccess;
    ShaderProgram() = default;
    ~ShaderProgram();
    std::string key_;
    unsigned program_ = 0;
};

// The current graphics context (one headless OpenGL 4.1 core context).
class KORVSERVICES_API Context {
public:
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Selects a program for the following draws; null selects none (the host's
    // own programs are used again).  0 on success.
    int UseProgram(ShaderProgram* program);
    KORV_HOST_SIDE ShaderProgram* CurrentProgram() const { return current_program_; }
    // Binds a texture's sampler state at a texture unit (enable 1) or unbinds
    // the unit (enable 0).
    void BindTexture(TextureNode* node, int enable, int slot);
    // Clears the bound target: flags CLEAR_*, colour rgba.
    void Clear(int flags, const float* rgba, float depth, int stencil);
    // False: pixel origin bottom-left.
    bool IsOriginTop() const;
    // Scissor box in pixels of the bound target; `origin_bottom` says the box
    // is given from the bottom-left corner (the only origin of this host; a
    // top-left box is converted).
    void SetScissor(int x, int y, int width, int height, bool origin_bottom);
    void SetScissorTest(bool on);
    bool GetScissorTest() const;
    void GetViewport(int* xywh) const;
    void SetViewport(int x, int y, int width, int height);
    void SetStencilTest(bool on);
    void SetStencilFunc(int func, int ref, int mask);
    void SetStencilOp(int stencil_fail, int depth_fail, int pass);

    // Host side: the creation of the context; null with a logged reason when
    // no OpenGL 4.1 core context can be had.
    KORV_HOST_SIDE static Context* CreateHeadless();
    KORV_HOST_SIDE static void Destroy(Context* context);
    // Renderer text of the driver, e.g. "llvmpipe (...)".
    KORV_HOST_SIDE const char* Renderer() const;
    // The current colour of the host's own drawing (GfxSetColor4f).
    KORV_HOST_SIDE float colour[4] = {1, 1, 1, 1};
    // The host's own program in use (GfxColorShader, GfxTextureShader), 0 when
    // none; a program of the shader cache takes precedence over it.
    KORV_HOST_SIDE unsigned host_program = 0;
    // Renderers and shaders of this context (made on first request).
    struct Renderers;
    KORV_HOST_SIDE Renderers* renderers = nullptr;

private:
    Context() = default;
    ~Context();
    void* display_ = nullptr;
    void* context_ = nullptr;
    ShaderProgram* current_program_ = nullptr;
};

// Uploads the two uniform blocks of a program as its descriptor lists them
// (vertex block `vs`, fragment block `fs`) and points every sampler the
// descriptor names at its texture unit.  The program must be in use.
KORVSERVICES_API void set_uniforms_and_bindings(const sg_shader_desc* desc, const void* vs, const void* fs,
                                                ShaderProgram* program);

namespace shader_cache {

// Called when the cache drops a program (release_shader or close-down).
typedef void (*ReleaseCallback)(ShaderProgram* program, void* user);

// The one program of `key`.  On the first request of a key the builder is
// called with the host's back end (9) and the descriptor is compiled and
// linked; null when the builder gives no descriptor or compiling fails (the
// reason is logged).  Every successful call counts one user, on behalf of the
// library (program or shared library) whose code made the call; a callback
// given is remembered (once per callback and user pair).
KORVSERVICES_API ShaderProgram* find_or_new_shader(const char* key, sg_shader_builder builder,
                                                   ReleaseCallback on_release, void* user);
// Releases the program of a key for the calling library.  When no other
// library uses it, the program is dropped from the cache, its release
// callbacks are called and it is freed; while another library (another copy
// of the same plug-in included) still uses it, only the caller's use ends and
// the callbacks the caller handed over are forgotten.  Unknown keys are
// ignored.
KORVSERVICES_API void release_shader(const char* key);
KORVSERVICES_API void release_shader(ShaderProgram* program);

// Host side, for tests and tools.
KORV_HOST_SIDE KORVSERVICES_API int user_count(const char* key);   // -1 when the key is not cached
KORV_HOST_SIDE KORVSERVICES_API int build_count(const char* key);  // times the key was compiled since start
KORV_HOST_SIDE KORVSERVICES_API ShaderProgram* peek(const char* key);
KORV_HOST_SIDE KORVSERVICES_API void release_all();

}  // namespace shader_cache

// The back end this host runs.
constexpr sg_backend kHostBackend = SG_BACKEND_GLSL410;

}  // namespace krgfxw

// ---------------------------------------------------------------------------
// Matrices
// ---------------------------------------------------------------------------

// A stack of 4x4 float matrices, column-major (element [col * 4 + row]).
class KORVSERVICES_API GfxMatrix {
public:
    GfxMatrix();
    void Push();
    void Pop();  // a pop of the last matrix is refused (logged)
    void LoadIdentity();
    void Load(const float* m16);
    void Multiply(const float* m16);  // top = top * m
    void Translate(float x, float y, float z);
    void Rotate(float degrees, float x, float y, float z);
    void Scale(float x, float y, float z);
    void Frustum(double left, double right, double bottom, double top, double near_plane, double far_plane);
    void Ortho(double left, double right, double bottom, double top, double near_plane, double far_plane);
    const float* Get() const;
    KORV_HOST_SIDE int Depth() const { return static_cast<int>(stack_.size()); }

private:
    std::vector<std::array<float, 16>> stack_;
};

KORVSERVICES_API krgfxw::Context* GfxGetContext();
KORVSERVICES_API GfxMatrix* GfxGetModelViewMatrix();
KORVSERVICES_API GfxMatrix* GfxGetProjectionMatrix();
// Projection times model-view: 16 floats, column-major, valid until the next call.
KORVSERVICES_API const float* GfxGetModelViewProjectionMatrix();
// Clears the bound target (flags as krgfxw::Context::Clear).
KORVSERVICES_API void GfxClearBackground(int flags, const float* rgba, float depth, int stencil);
// The colour of the host's own drawing (blits multiply by it).
KORVSERVICES_API void GfxSetColor4f(float r, float g, float b, float a);
KORVSERVICES_API const float* GfxGetColor();

// Blending.  gl_blend (mode, preset): mode 0 switches blending off; mode 1
// switches it on with a preset: 0 keeps the current factors, 1 straight alpha
// (SRC_ALPHA, ONE_MINUS_SRC_ALPHA), 2 premultiplied (ONE, ONE_MINUS_SRC_ALPHA),
// 3 additive (ONE, ONE).  gl_blendfunc sets the four factors (krgfxw::BlendFunc)
// and switches blending on.  Both return the previous mode (0 off, 1 on).
KORVSERVICES_API int gl_blend(int mode, int preset);
KORVSERVICES_API int gl_blendfunc(int src_colour, int dst_colour, int src_alpha, int dst_alpha);
KORVSERVICES_API void gl_blendcolor(float r, float g, float b, float a);

// Selects the texture unit that TextureNode::enable and GFX.BindTexture use.
KORVSERVICES_API void texture_set_active(int unit);
KORVSERVICES_API float kr_get_framebuffer_y_scale();

// Draws a texture at (x, y) in pixels of the bound target at its own size,
// with the program in use or, when none is, the host's copy program (which
// multiplies by the current colour).  flip mirrors vertically, flop
// horizontally.
KORVSERVICES_API void kr_blit_buffer(TextureRef* texture, int x, int y, bool flip, bool flop);

// Draws a texture with its lower-left corner at (x, y), scaled by
// (scale_x, scale_y) and turned by `angle` degrees about that corner, with
// the sampler state given (null: the texture's own) and the current colour;
// `flip` mirrors it vertically.  Blending is left as it is.
KORVSERVICES_API void gl_blit_image(TextureRef* image, float x, float y, float scale_x, float scale_y, float angle,
                                    TextureNode* sampler, bool flip);

// Fills the rectangle (x0, y0)-(x1, y1) in pixels with the current colour
// (GfxSetColor4f).
KORVSERVICES_API void GfxRecti(int x0, int y0, int x1, int y1);

// Immediate-mode drawing.  Primitive codes of Begin:
enum GfxPrimitive {
    GFX_POINTS = 0,
    GFX_LINES = 1,
    GFX_LINE_STRIP = 2,
    GFX_TRIANGLES = 3,
    GFX_TRIANGLE_STRIP = 4,
    GFX_TRIANGLE_FAN = 5,
};

// Collects vertices between Begin and End and draws them with the program in
// use: a program of the shader cache, else the bound host shader
// (GfxColorShader or GfxTextureShader), else the colour shader.  Each vertex
// takes the colour and texture coordinate set last (white and (0, 0, 0) at
// Begin).  Vertex positions are in the current matrices (pixels of the
// bound target unless the plug-in loads others).
class KORVSERVICES_API GfxPrimitiveRenderer {
public:
    static GfxPrimitiveRenderer* Get(krgfxw::Context* context);
    void Begin(int primitive);
    void Color(float r, float g, float b);  // alpha 1
    void Color4f(float r, float g, float b, float a);
    void TexCoord2f(float u, float v);
    void TexCoord3f(float u, float v, float w);
    void Vertex2i(int x, int y);
    void Vertex2f(float x, float y);
    void Vertex3f(float x, float y, float z);
    void End();

private:
    friend struct krgfxw::Context::Renderers;
    GfxPrimitiveRenderer() = default;
    int primitive_ = -1;
    float colour_[4] = {1, 1, 1, 1};
    float texcoord_[3] = {0, 0, 0};
    std::vector<float> vertices_;  // position 3, colour 4, texture coordinate 3
};

// Line segments in the current colour (GfxGetColor, read at End).
class KORVSERVICES_API GfxLineRenderer {
public:
    static GfxLineRenderer* Get(krgfxw::Context* context);
    void Begin();
    void Line(float x0, float y0, float x1, float y1);
    void End();

private:
    friend struct krgfxw::Context::Renderers;
    GfxLineRenderer() = default;
    bool open_ = false;
    std::vector<float> points_;
};

// The host's flat-colour program: every fragment is its vertex colour.
class KORVSERVICES_API GfxColorShader {
public:
    static GfxColorShader* Get(krgfxw::Context* context);
    // Puts the program in use (Bind(mvp) also sets the matrix).
    bool Bind();
    bool Bind(const float* mvp16);
    void SetMvp(const float* mvp16);
    void Unbind();

    // Host side.
    KORV_HOST_SIDE unsigned GlName() const { return program_; }
    KORV_HOST_SIDE int MvpLocation() const { return mvp_; }

private:
    friend struct krgfxw::Context::Renderers;
    GfxColorShader() = default;
    unsigned program_ = 0;
    int mvp_ = -1;
};

// The host's texture program: the texture on unit 0 times the vertex colour.
// A vertex alpha of 0 marks a texture without alpha: its pixels come out
// opaque (alpha 1), coloured by the vertex rgb.
class KORVSERVICES_API GfxTextureShader {
public:
    static GfxTextureShader* Get(krgfxw::Context* context);
    bool Bind();
    bool Bind(const float* mvp16);
    void SetMvp(const float* mvp16);
    void Unbind();

    // Host side.
    KORV_HOST_SIDE unsigned GlName() const { return program_; }
    KORV_HOST_SIDE int MvpLocation() const { return mvp_; }

private:
    friend struct krgfxw::Context::Renderers;
    GfxTextureShader() = default;
    unsigned program_ = 0;
    int mvp_ = -1, texture_ = -1;
};

// A separable Gaussian blur of `source`.  `size` is the blur radius in pixels
// (the kernel reaches `size` pixels to each side, standard deviation size / 3);
// the result goes into `into` when given (it must have the source's size),
// else into a new render target of the source's size that the caller owns
// (give it back with Release).  Null when there is nothing to blur with
// (no context, no source, a size that is not a positive finite number) or the
// targets cannot be made.  The other arguments are accepted as the host's
// callers pass them (0.0, false, 0.0, false, 0.0) and change nothing here.
KORVSERVICES_API TextureRef* gfx_blur_buffer(RBTextureRef* into, TextureRef* source, double offset, double size,
                                             bool flag_a, double value_a, bool flag_b, double value_b);

// Stereo layouts of kr_render_stereo_target.
enum KrStereoLayout {
    KR_STEREO_LEFT = 1,             // the left eye over the whole frame
    KR_STEREO_RIGHT = 2,            // the right eye over the whole frame
    KR_STEREO_SIDE_BY_SIDE = 3,     // left eye in the left half, right eye in the right half
    KR_STEREO_OVER_UNDER = 4,       // left eye in the upper half, right eye in the lower half
    KR_STEREO_LINE_INTERLEAVE = 5,  // rows from the top: even rows left eye, odd rows right eye
    KR_STEREO_CHECKERBOARD = 6,     // pixels with an even column + row (from the top left) left eye, odd right
    KR_STEREO_ANAGLYPH = 7,         // red from the left eye, green and blue from the right eye
};

// Draws the two eyes into `target` in a layout (KrStereoLayout), each eye
// stretched over the area it covers.  The target is bound for the draw
// unless it is bound already.  False (nothing drawn) without a target, with
// an unknown layout, or when an eye the layout shows is null.  `reserved` is
// false from every caller.
KORVSERVICES_API bool kr_render_stereo_target(RBTextureRef* target, TextureRef* left, TextureRef* right, int layout,
                                              bool reserved);

// Fonts of the host's widgets: Widget_small_font selects the small font,
// Widget_get_fontinfo (1) describes the selected one (0: the normal font).
struct WidgetFontInfo {
    const char* name;
    float size;
};
KORVSERVICES_API void Widget_small_font();
KORVSERVICES_API const WidgetFontInfo* Widget_get_fontinfo(int which);

// ---------------------------------------------------------------------------
// Textures and render targets
// ---------------------------------------------------------------------------

// Sampler state of a texture.  Filter codes: 0 nearest, 1 linear.  Wrap
// codes: 0 clamp to edge, 1 mirrored repeat, 2 repeat, 4 clamp to a
// transparent border.  set_filter: 16 nearest, 32 linear (both directions).
// set_bordermode takes the OpenGL wrap value (33071 clamp to edge, 10497
// repeat, 33648 mirrored repeat, 33069 clamp to border).
class KORVSERVICES_API TextureNode {
public:
    void SetMinFilter(int code);
    void SetMagFilter(int code);
    void SetWrapS(int code);
    void SetWrapT(int code);
    void set_filter(int code);
    void set_bordermode(int gl_wrap);
    // Binds the texture with its sampler state on texture unit `stage` /
    // unbinds that unit.
    void enable(int stage);
    void disable(int stage);

    // Host side.
    KORV_HOST_SIDE unsigned GlName() const;
    KORV_HOST_SIDE void Apply() const;  // writes the sampler state into the bound texture
    KORV_HOST_SIDE unsigned texture_ = 0;
    KORV_HOST_SIDE int min_filter = 1, mag_filter = 1;
    KORV_HOST_SIDE unsigned wrap_s = 0x812F, wrap_t = 0x812F;  // GL_CLAMP_TO_EDGE
};

// Byte offsets in the host's texture objects that plug-ins read directly:
// the format record of a texture or render target, an
// `_image_str` (so its flags word lies at 0x24), and the bound flag of a
// render target, one byte (non-zero while the target is the one bound).
constexpr size_t KR_TEXTURE_FORMAT_OFFSET = 0x18;
constexpr size_t KR_TEXTURE_FORMAT_FLAGS_OFFSET = KR_TEXTURE_FORMAT_OFFSET + offsetof(_image_str, flags);
constexpr size_t KR_RENDER_TARGET_BOUND_OFFSET = 0x7D;
static_assert(KR_TEXTURE_FORMAT_FLAGS_OFFSET == 0x24, "the format record's flags word");

// A texture: pixels on the graphics card, a format record and a sampler
// state, counted by Allocate/Release.  Plug-ins call slots 3, 7 and 8 of
// its table of virtual operations; the slots before them are the host's own
// (placeholders here).  Bind and Unbind are plain functions.
class KORVSERVICES_API TextureRef {
public:
    KORV_PLACEHOLDER_SLOT(TextureRef, 0) KORV_PLACEHOLDER_SLOT(TextureRef, 1) KORV_PLACEHOLDER_SLOT(TextureRef, 2)
    virtual TextureNode* GetNode();  // slot 3: sampler state
    KORV_PLACEHOLDER_SLOT(TextureRef, 4) KORV_PLACEHOLDER_SLOT(TextureRef, 5) KORV_PLACEHOLDER_SLOT(TextureRef, 6)
    virtual bool Allocate();  // slot 7: acquire (render targets also get storage)
    virtual void Release();   // slot 8: give back; freed at the last release

    // Binds the texture with its sampler state at a texture unit; Unbind
    // unbinds unit 0.
    void Bind(int unit);
    void Unbind();

    // Host side: destroys the texture as its own class (freed with
    // KORV_DELETE_FREE), its size, kind and count, the format record.
    KORV_HOST_SIDE void DeleteSelf(int flags);
    KORV_HOST_SIDE int Width() const;
    KORV_HOST_SIDE int Height() const;
    KORV_HOST_SIDE bool IsRenderTarget() const;
    KORV_HOST_SIDE _image_str* Format();
    KORV_HOST_SIDE int References() const;
    // Host side: a texture of width x height from 1 to 4 channels of a depth
    // code (IMAGE_DEPTH_8, IMAGE_DEPTH_16 or IMAGE_DEPTH_FLOAT; rows bottom
    // first), or null.  FromImage honours IMAGE_FLAG_TOP_FIRST.
    KORV_HOST_SIDE static TextureRef* FromPixels(int width, int height, int channels, int depth_code,
                                                 const void* pixels);
    KORV_HOST_SIDE static TextureRef* FromImage(const _image_str* image);

protected:
    friend struct TextureLayout;  // the stand-in's checks of the offsets above
    TextureRef() = default;
    ~TextureRef();
    // The host's bytes before the format record (the table pointer first).
    unsigned char host_bytes_[KR_TEXTURE_FORMAT_OFFSET - sizeof(void*)] = {};
    _image_str format_{};  // KR_TEXTURE_FORMAT_OFFSET
    TextureNode node_;
    int references_ = 1;
    int render_target_ = 0;  // non-zero in an RBTextureRef
    int unused_ = 0;         // no tail padding: a render target's own bytes follow at once
};

// A render target.  Bind/UnBind keep a stack: binding makes the target the
// drawing destination with viewport (0, 0, width, height) and a projection of
// pixels with origin bottom-left; unbinding restores the previous target,
// viewport and projection.
class KORVSERVICES_API RBTextureRef : public TextureRef {
public:
    bool Allocate() override;  // slot 7

    // A named render target of the format record's size (storage comes with
    // Allocate; the count starts at 0).  `format_code` is remembered; storage
    // is always float RGBA.
    static RBTextureRef* NewRef(const _image_str* format, const char* name, int format_code = 0,
                                int flags = 0, bool shared = false);
    // Bind() makes the target the drawing destination; Bind(unit), from
    // TextureRef, binds it as a texture for reading.
    using TextureRef::Bind;
    bool Bind();
    void UnBind(bool restore = true);
    void set_format(const _image_str* format);

    // Host side: whether the target is on top of the bind stack (what the
    // bound flag says), its name and format code.
    KORV_HOST_SIDE bool IsBound() const;
    KORV_HOST_SIDE const char* Name() const;
    KORV_HOST_SIDE int FormatCode() const;
    // Host side: reads the target back as float RGBA rows, bottom row first.
    KORV_HOST_SIDE bool ReadPixels(float* rgba) const;
    // Host side: makes Bind fail, as for a target whose storage the driver
    // refuses (for the callers' failure paths).
    KORV_HOST_SIDE void RefuseBind(bool refuse);

private:
    friend class TextureRef;
    friend struct TextureLayout;
    RBTextureRef() = default;
    ~RBTextureRef();
    bool EnsureStorage();
    // The host's bytes up to the bound flag.
    unsigned char host_bytes_rb_[KR_RENDER_TARGET_BOUND_OFFSET - sizeof(TextureRef)] = {};
    bool bound_ = false;  // KR_RENDER_TARGET_BOUND_OFFSET
    bool refuse_bind_ = false;
    int format_code_ = 0;
    unsigned framebuffer_ = 0, depth_stencil_ = 0;
    std::string name_;
};

class KORVSERVICES_API KrRenderBuffer {
public:
    // The format code of the host's render targets.
    static int get_render_format();
};

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

// The host's widget of one control: the plug-ins write the double at byte
// 0x148 (how far one drag of the widget reaches) and call SetOption.
struct KORVSERVICES_API CWidget {
    unsigned char header[0x148] = {};
    double drag_reach = 0;  // byte 0x148
    double option = 0;      // what SetOption set last
    void SetOption(double value);
};

// One key of an animation channel: a time (frames), the value there, and how
// the curve leaves it (0: as the channel's curve mode says).
struct KeyTriple {
    double time;
    double value;
    int interpolation;
};

// The keys of one animated value, in time order.
class KORVSERVICES_API CChannel {
public:
    int Num_Triples() const;
    // The channel's curve mode: `mode` 1 with flag 32 carries the curve on
    // past its first and last keys along their slope; otherwise the first
    // and last keys' values hold before and after them.
    void Curve_Mode(int mode, int flags);

    // Host side.
    KORV_HOST_SIDE const std::vector<KeyTriple>& Keys() const { return keys_; }
    KORV_HOST_SIDE int Mode() const { return mode_; }
    KORV_HOST_SIDE int Flags() const { return flags_; }
    // Sets a key (replacing one at the same time); false for a time or value
    // that is not a finite number.
    KORV_HOST_SIDE bool SetKey(double time, double value);
    KORV_HOST_SIDE double Evaluate(double time) const;  // 0 without keys
    KORV_HOST_SIDE void Clear() { keys_.clear(); }

private:
    std::vector<KeyTriple> keys_;
    int mode_ = 0, flags_ = 0;
};

// The animation of one parameter: one channel per component (one for a
// slider).  Linear between keys.
class KORVSERVICES_API Animatable {
public:
    explicit Animatable(int channels = 1);
    int GetChannelCount() const;
    CChannel* GetChannel(int index);  // null outside the channels
    // Sets a key on a channel; false for an unknown channel or a time or
    // value that is not a finite number.
    bool set_key(int channel, double time, double value);
    // The channel's value at a time (0 for an unknown channel or no keys).
    double evaluate(int channel, double time);
    // 2 while no channel has a key (the parameter has its plain value), 0
    // once keys drive it.
    int get_key_mode() const;

private:
    std::vector<CChannel> channels_;
};

// What a parameter belongs to; it keeps the parameter's animation.  A record
// the plug-ins read as they read the parameter's own (param_str).
struct ParamOwner {
    Animatable* animatable = nullptr;  // null while the parameter has none
};

// One parameter of a node as the host keeps it.
struct param_str {
    void* widget;                 // the control's CWidget
    int id;
    bool animated = false;        // the control takes keys
    ParamOwner* owner = nullptr;  // null for controls without a value
};

class KORVSERVICES_API FXNode {
public:
    // The host's own destructor: the table's first two entries, which no
    // plug-in calls.
    KORV_HOST_SIDE virtual ~FXNode();
    // The parameter of a control id, or null.
    param_str* get_param_from_index(int id);
    // The parameter of a control key, or null.
    param_str* get_param(const char* key);
    // Whether a control is kept in the node's stored state.
    void set_control_store_value(void* widget, bool store);
    // The eye that GFX.GetInputEx delivers (0 none, 1 left, 2 right); returns
    // the previous value.
    static int set_stereo_override(int eye);

protected:
    FXNode() = default;
};

struct KpxControl;       // the host's record of one control
struct KpxNodeData;      // everything else the host keeps per node (kpx/node_data.h)
struct KpxOverlayShape;  // one shape drawn through the "Ovl" suite (kpx/node_data.h)

// The node that runs one plug-in instance (or, on the host side, a node that
// only delivers images).
class KORVSERVICES_API KpxFXNode : public FXNode {
public:
    KORV_HOST_SIDE ~KpxFXNode() override;  // the host's own, as FXNode's

    // Plug-in side, each operation at its slot of the host's table; the slots
    // between them are placeholders (korvservices/slots.h).
#define KPX_NODE_GAP(n) KORV_PLACEHOLDER_SLOT(KpxFXNode, n)
    KPX_NODE_GAP(2) KPX_NODE_GAP(3)
    virtual uint32_t GetFlags(int zero);                                 // slot 4
    virtual void SetFlags(uint32_t flags, int zero);                     // slot 5
    KPX_NODE_GAP(6) KPX_NODE_GAP(7) KPX_NODE_GAP(8) KPX_NODE_GAP(9) KPX_NODE_GAP(10) KPX_NODE_GAP(11)
    KPX_NODE_GAP(12) KPX_NODE_GAP(13) KPX_NODE_GAP(14) KPX_NODE_GAP(15) KPX_NODE_GAP(16) KPX_NODE_GAP(17)
    KPX_NODE_GAP(18) KPX_NODE_GAP(19) KPX_NODE_GAP(20) KPX_NODE_GAP(21) KPX_NODE_GAP(22) KPX_NODE_GAP(23)
    KPX_NODE_GAP(24) KPX_NODE_GAP(25) KPX_NODE_GAP(26) KPX_NODE_GAP(27) KPX_NODE_GAP(28) KPX_NODE_GAP(29)
    KPX_NODE_GAP(30) KPX_NODE_GAP(31) KPX_NODE_GAP(32) KPX_NODE_GAP(33) KPX_NODE_GAP(34) KPX_NODE_GAP(35)
    KPX_NODE_GAP(36) KPX_NODE_GAP(37) KPX_NODE_GAP(38) KPX_NODE_GAP(39) KPX_NODE_GAP(40) KPX_NODE_GAP(41)
    KPX_NODE_GAP(42) KPX_NODE_GAP(43) KPX_NODE_GAP(44) KPX_NODE_GAP(45) KPX_NODE_GAP(46) KPX_NODE_GAP(47)
    KPX_NODE_GAP(48) KPX_NODE_GAP(49) KPX_NODE_GAP(50)
    virtual bool GetOutputSize(int* width, int* height);                 // slot 51
    virtual bool SetOutputSize(int width, int height);                   // slot 52
    KPX_NODE_GAP(53) KPX_NODE_GAP(54) KPX_NODE_GAP(55) KPX_NODE_GAP(56) KPX_NODE_GAP(57) KPX_NODE_GAP(58)
    KPX_NODE_GAP(59) KPX_NODE_GAP(60) KPX_NODE_GAP(61) KPX_NODE_GAP(62) KPX_NODE_GAP(63) KPX_NODE_GAP(64)
    KPX_NODE_GAP(65) KPX_NODE_GAP(66) KPX_NODE_GAP(67) KPX_NODE_GAP(68) KPX_NODE_GAP(69) KPX_NODE_GAP(70)
    KPX_NODE_GAP(71) KPX_NODE_GAP(72) KPX_NODE_GAP(73) KPX_NODE_GAP(74) KPX_NODE_GAP(75) KPX_NODE_GAP(76)
    KPX_NODE_GAP(77) KPX_NODE_GAP(78) KPX_NODE_GAP(79) KPX_NODE_GAP(80) KPX_NODE_GAP(81) KPX_NODE_GAP(82)
    KPX_NODE_GAP(83) KPX_NODE_GAP(84) KPX_NODE_GAP(85) KPX_NODE_GAP(86) KPX_NODE_GAP(87) KPX_NODE_GAP(88)
    KPX_NODE_GAP(89) KPX_NODE_GAP(90) KPX_NODE_GAP(91) KPX_NODE_GAP(92)
    virtual void Refresh();                                              // slot 93
    KPX_NODE_GAP(94) KPX_NODE_GAP(95) KPX_NODE_GAP(96)
    virtual void GetFrameRange(int* first, int* last);                   // slot 97
    KPX_NODE_GAP(98) KPX_NODE_GAP(99) KPX_NODE_GAP(100) KPX_NODE_GAP(101) KPX_NODE_GAP(102) KPX_NODE_GAP(103)
    virtual int GetFormatMode();                                         // slot 104
    virtual void SetNodeOption(bool on);                                 // slot 105
    virtual int GetLayoutMode();                                         // slot 106
    KPX_NODE_GAP(107) KPX_NODE_GAP(108) KPX_NODE_GAP(109) KPX_NODE_GAP(110) KPX_NODE_GAP(111) KPX_NODE_GAP(112)
    KPX_NODE_GAP(113) KPX_NODE_GAP(114) KPX_NODE_GAP(115) KPX_NODE_GAP(116) KPX_NODE_GAP(117) KPX_NODE_GAP(118)
    KPX_NODE_GAP(119) KPX_NODE_GAP(120) KPX_NODE_GAP(121) KPX_NODE_GAP(122) KPX_NODE_GAP(123) KPX_NODE_GAP(124)
    KPX_NODE_GAP(125) KPX_NODE_GAP(126) KPX_NODE_GAP(127) KPX_NODE_GAP(128) KPX_NODE_GAP(129) KPX_NODE_GAP(130)
    KPX_NODE_GAP(131) KPX_NODE_GAP(132) KPX_NODE_GAP(133) KPX_NODE_GAP(134) KPX_NODE_GAP(135) KPX_NODE_GAP(136)
    KPX_NODE_GAP(137) KPX_NODE_GAP(138) KPX_NODE_GAP(139) KPX_NODE_GAP(140) KPX_NODE_GAP(141) KPX_NODE_GAP(142)
    KPX_NODE_GAP(143) KPX_NODE_GAP(144) KPX_NODE_GAP(145)
    virtual void* GetAudioTracks(double time, void* out);                // slot 146
    KPX_NODE_GAP(147) KPX_NODE_GAP(148) KPX_NODE_GAP(149) KPX_NODE_GAP(150) KPX_NODE_GAP(151) KPX_NODE_GAP(152)
    KPX_NODE_GAP(153) KPX_NODE_GAP(154) KPX_NODE_GAP(155) KPX_NODE_GAP(156) KPX_NODE_GAP(157) KPX_NODE_GAP(158)
    KPX_NODE_GAP(159) KPX_NODE_GAP(160) KPX_NODE_GAP(161) KPX_NODE_GAP(162) KPX_NODE_GAP(163) KPX_NODE_GAP(164)
    KPX_NODE_GAP(165) KPX_NODE_GAP(166) KPX_NODE_GAP(167) KPX_NODE_GAP(168) KPX_NODE_GAP(169) KPX_NODE_GAP(170)
    KPX_NODE_GAP(171) KPX_NODE_GAP(172) KPX_NODE_GAP(173) KPX_NODE_GAP(174)
    virtual KpxFXNode* GetInput(int index);                              // slot 175
    KPX_NODE_GAP(176) KPX_NODE_GAP(177) KPX_NODE_GAP(178) KPX_NODE_GAP(179) KPX_NODE_GAP(180)
    virtual void GetTransform(double time, double* x, double* y, double* scale_x, double* scale_y,
                              double* z);                                // slot 181
    KPX_NODE_GAP(182) KPX_NODE_GAP(183) KPX_NODE_GAP(184) KPX_NODE_GAP(185) KPX_NODE_GAP(186) KPX_NODE_GAP(187)
    KPX_NODE_GAP(188) KPX_NODE_GAP(189) KPX_NODE_GAP(190) KPX_NODE_GAP(191) KPX_NODE_GAP(192) KPX_NODE_GAP(193)
    KPX_NODE_GAP(194) KPX_NODE_GAP(195) KPX_NODE_GAP(196) KPX_NODE_GAP(197) KPX_NODE_GAP(198) KPX_NODE_GAP(199)
    KPX_NODE_GAP(200) KPX_NODE_GAP(201) KPX_NODE_GAP(202) KPX_NODE_GAP(203) KPX_NODE_GAP(204) KPX_NODE_GAP(205)
    KPX_NODE_GAP(206) KPX_NODE_GAP(207) KPX_NODE_GAP(208) KPX_NODE_GAP(209) KPX_NODE_GAP(210) KPX_NODE_GAP(211)
    KPX_NODE_GAP(212) KPX_NODE_GAP(213) KPX_NODE_GAP(214) KPX_NODE_GAP(215) KPX_NODE_GAP(216) KPX_NODE_GAP(217)
    KPX_NODE_GAP(218) KPX_NODE_GAP(219) KPX_NODE_GAP(220) KPX_NODE_GAP(221) KPX_NODE_GAP(222) KPX_NODE_GAP(223)
    KPX_NODE_GAP(224) KPX_NODE_GAP(225)
    virtual void SetCacheFormat(int a, int b, const char* format);       // slot 226
    KPX_NODE_GAP(227) KPX_NODE_GAP(228) KPX_NODE_GAP(229) KPX_NODE_GAP(230) KPX_NODE_GAP(231) KPX_NODE_GAP(232)
    KPX_NODE_GAP(233) KPX_NODE_GAP(234) KPX_NODE_GAP(235) KPX_NODE_GAP(236) KPX_NODE_GAP(237) KPX_NODE_GAP(238)
    KPX_NODE_GAP(239) KPX_NODE_GAP(240) KPX_NODE_GAP(241) KPX_NODE_GAP(242) KPX_NODE_GAP(243) KPX_NODE_GAP(244)
    KPX_NODE_GAP(245) KPX_NODE_GAP(246) KPX_NODE_GAP(247) KPX_NODE_GAP(248) KPX_NODE_GAP(249) KPX_NODE_GAP(250)
    KPX_NODE_GAP(251) KPX_NODE_GAP(252) KPX_NODE_GAP(253) KPX_NODE_GAP(254) KPX_NODE_GAP(255) KPX_NODE_GAP(256)
    KPX_NODE_GAP(257) KPX_NODE_GAP(258) KPX_NODE_GAP(259) KPX_NODE_GAP(260) KPX_NODE_GAP(261) KPX_NODE_GAP(262)
    KPX_NODE_GAP(263) KPX_NODE_GAP(264) KPX_NODE_GAP(265) KPX_NODE_GAP(266) KPX_NODE_GAP(267) KPX_NODE_GAP(268)
    KPX_NODE_GAP(269) KPX_NODE_GAP(270) KPX_NODE_GAP(271) KPX_NODE_GAP(272) KPX_NODE_GAP(273) KPX_NODE_GAP(274)
    KPX_NODE_GAP(275) KPX_NODE_GAP(276) KPX_NODE_GAP(277) KPX_NODE_GAP(278) KPX_NODE_GAP(279) KPX_NODE_GAP(280)
    KPX_NODE_GAP(281) KPX_NODE_GAP(282) KPX_NODE_GAP(283) KPX_NODE_GAP(284) KPX_NODE_GAP(285) KPX_NODE_GAP(286)
    KPX_NODE_GAP(287) KPX_NODE_GAP(288) KPX_NODE_GAP(289) KPX_NODE_GAP(290)
    virtual void Invalidate(double from, double to);                     // slot 291
    KPX_NODE_GAP(292) KPX_NODE_GAP(293) KPX_NODE_GAP(294) KPX_NODE_GAP(295) KPX_NODE_GAP(296) KPX_NODE_GAP(297)
    KPX_NODE_GAP(298) KPX_NODE_GAP(299) KPX_NODE_GAP(300) KPX_NODE_GAP(301) KPX_NODE_GAP(302) KPX_NODE_GAP(303)
    KPX_NODE_GAP(304)
    virtual void SetCameraLinked(bool linked);                           // slot 305
    KPX_NODE_GAP(306) KPX_NODE_GAP(307) KPX_NODE_GAP(308) KPX_NODE_GAP(309) KPX_NODE_GAP(310) KPX_NODE_GAP(311)
    KPX_NODE_GAP(312) KPX_NODE_GAP(313) KPX_NODE_GAP(314) KPX_NODE_GAP(315) KPX_NODE_GAP(316) KPX_NODE_GAP(317)
    KPX_NODE_GAP(318) KPX_NODE_GAP(319) KPX_NODE_GAP(320) KPX_NODE_GAP(321) KPX_NODE_GAP(322) KPX_NODE_GAP(323)
    KPX_NODE_GAP(324) KPX_NODE_GAP(325) KPX_NODE_GAP(326) KPX_NODE_GAP(327) KPX_NODE_GAP(328) KPX_NODE_GAP(329)
    KPX_NODE_GAP(330) KPX_NODE_GAP(331) KPX_NODE_GAP(332) KPX_NODE_GAP(333) KPX_NODE_GAP(334) KPX_NODE_GAP(335)
    KPX_NODE_GAP(336) KPX_NODE_GAP(337) KPX_NODE_GAP(338) KPX_NODE_GAP(339) KPX_NODE_GAP(340) KPX_NODE_GAP(341)
    KPX_NODE_GAP(342) KPX_NODE_GAP(343) KPX_NODE_GAP(344) KPX_NODE_GAP(345) KPX_NODE_GAP(346) KPX_NODE_GAP(347)
    KPX_NODE_GAP(348) KPX_NODE_GAP(349) KPX_NODE_GAP(350) KPX_NODE_GAP(351) KPX_NODE_GAP(352) KPX_NODE_GAP(353)
    KPX_NODE_GAP(354)
    virtual void BakeReset();                                            // slot 355
    KPX_NODE_GAP(356)
    virtual void BakeSetMode(int a, int b);                              // slot 357
    KPX_NODE_GAP(358) KPX_NODE_GAP(359) KPX_NODE_GAP(360) KPX_NODE_GAP(361)
    virtual void BakePrepare();                                          // slot 362
#undef KPX_NODE_GAP

    // Delivers an action to the node's plug-in, with this node current for the
    // suites.  Actions other than create and destroy reach the plug-in only
    // while it has an instance; otherwise the answer is false.
    bool LumethAction(KpxInformation* info, int action, void* data, bool a = false, bool b = true);

    // ----- host side -----
    // The record that drives this node's instance (null in an image node);
    // plug-ins read it at KPX_NODE_INFORMATION_OFFSET of the node.
    KpxInformation* GetInformation() const;
    // A node for a plug-in: copies the exported record and fills its host
    // fields.  The instance is created with Create().
    static KpxFXNode* NewPluginNode(const KpxInformation* exported, KpxActionEntry entry);
    // A node that delivers fixed images (one per frame, chosen by time).
    static KpxFXNode* NewImageNode(int width, int height);
    // Adds a frame (takes the reference).  `eye` 2 adds a frame of the right
    // eye; eye 0 or 1 a frame of the left eye, which is also what the node
    // delivers when no eye is asked for or it has no right-eye frames.
    bool AddFrame(TextureRef* texture, int eye = 0);
    // The placement that GetTransform reports.
    void SetTransform(double x, double y, double scale_x, double scale_y, double z);
    bool Create(int host_major = 7, int host_minor = 0);  // action 0
    bool Destroy();                                       // action 1
    bool HasInstance() const;
    // Renders one frame (action 6) into a new float target; null on failure.
    // The caller releases the target.  `result_flag` gets the record's flag.
    RBTextureRef* Render(double time, int width, int height, uint8_t* result_flag = nullptr);
    // The texture this node delivers at a time for the eye of the stereo
    // override (image nodes: the frame; plug-in nodes: a render at the node's
    // output size, made with the override in force).  Counted; give back with
    // Release.
    TextureRef* Output(double time);
    void SetInputNode(int index, KpxFXNode* node);
    int InputCount() const;
    void SetInputFlags(int index, uint32_t flags);
    uint32_t InputFlags(int index) const;
    void SetFrameRate(double rate);
    double FrameRate() const;
    void SetPixelAspect(double aspect);
    double PixelAspect() const;
    void SetFrameRange(int first, int last);

    // Controls.  Changes made here come from the user: the plug-in hears of
    // them through action 15 (control changed), as far as it asked for notice.
    int ControlCount() const;
    const KpxControl* Control(int id) const;
    int FindControl(const char* key) const;  // -1 when none
    // Sets a control from text ("0.5", "true", an item label or value, "r,g,b,a")
    // and sends action 15; false when the key is unknown or the text does not fit.
    bool SetControlFromText(const char* key, const char* text, std::string* error = nullptr);
    bool PressButton(int id);
    bool ChooseFile(const char* path);  // answers Utils.OpenFileDialog with action 22
    // Asks the plug-in to draw its overlay (action 11) and hands back the shapes.
    bool DrawOverlay(std::vector<KpxOverlayShape>* shapes);

    KORV_HOST_SIDE KpxNodeData* Data() { return data_.get(); }

protected:
    KpxFXNode();
    std::unique_ptr<KpxNodeData> data_;

private:
    // The node's other state lives in data_; these bytes keep the record
    // pointer at the offset the plug-ins read.
    unsigned char reserved_[KPX_NODE_INFORMATION_OFFSET - 2 * sizeof(void*)] = {};
    KpxInformation* information_ = nullptr;  // byte 0x9B0
};

// The record of one control, as the host shows it.
enum KpxControlKind {
    KPX_CONTROL_LABEL,
    KPX_CONTROL_BUTTON,
    KPX_CONTROL_TEXT,
    KPX_CONTROL_CHOICE,
    KPX_CONTROL_CHECKBOX,
    KPX_CONTROL_SLIDER,
    KPX_CONTROL_COLOUR,
    KPX_CONTROL_POPUP,
};

struct KpxControlItem {
    std::string label;
    int id = -1;
    bool enabled = true;
    int value = 0;
};

struct KpxControl {
    int id = -1;
    KpxControlKind kind = KPX_CONTROL_LABEL;
    std::string key, label, tooltip;
    int page = 0;
    float row = -1, column = -1, width = 0, height = 0;  // from Ctrl.Place
    bool enabled = true, shown = true, notify = true, stored = true, animatable = false;
    bool flag = false;      // the extra flag of checkboxes and colours
    bool pressed = false;   // buttons
    bool bool_value = false;
    double value = 0, minimum = 0, maximum = 0, step = 0;
    std::string text;
    double rgba[4] = {0, 0, 0, 0};
    std::vector<KpxControlItem> items;
    int selected = -1;      // index into items, -1 none
    int max_length = 0;
    int label_style = 0, label_icon = 0;
    bool text_option[3] = {false, false, false};
};

// The suite table of a name, or null (what KpxInformation::get_suite answers).
KORVSERVICES_API void* kpx_get_suite(const char* name);
// The node that is current for the suites (during an action), or null.
KORVSERVICES_API KpxFXNode* kpx_current_node();
// Makes a node current for the suites outside the action path (for host
// callbacks into a plug-in); returns the node that was current.
KORVSERVICES_API KpxFXNode* kpx_set_current_node(KpxFXNode* node);

// ---------------------------------------------------------------------------
// Colour spaces (added for the Radiance HDR decoder; host/korvservices/
// hdr_decoder_support.cpp)
// ---------------------------------------------------------------------------

// Number of colour spaces the host lists.
KORVSERVICES_API int cspace_get_count();
// The colour space at `index` (0 to count - 1): its id and label (host-owned
// text).  Non-negative on success, negative for an index outside the list
// (the index equal to the count included).
KORVSERVICES_API int cspace_get_label_from_index(int index, int* id, const char** label);
// Chromaticities of a colour space: red x y, green x y, blue x y, white x y.
// False when the id is unknown or the colour space has none (a raw space).
KORVSERVICES_API bool cspace_get_chromaticities_from_id(int id, float* xy8);

// ---------------------------------------------------------------------------
// Transfer functions and colour conversion (added for the colour-space
// converter; host/korvservices/colour_spaces.cpp).  The colour spaces are the
// list above; a colour space without chromaticities (raw) converts to and
// from every other one unchanged.
// ---------------------------------------------------------------------------

// Ids of the transfer functions the host lists.  Linear light is relative:
// 1.0 is the nominal white of an SDR signal, placed at the HDR reference
// white of 203 cd/m2, so PQ's code value 1.0 (10000 cd/m2) is linear
// 10000 / 203 and HLG (display light on a 1000 cd/m2 display) 0.75 is 1.0.  Every curve is extended to negative
// values as an odd function, so out-of-range colours survive a round trip.
enum KrTransferFunction {
    KR_TF_LINEAR = 0,   // "Linear"
    KR_TF_SRGB = 1,     // "sRGB": IEC 61966-2-1 piecewise curve
    KR_TF_REC709 = 2,   // "Rec.709": the ITU-R BT.709 camera curve (0.45 power, linear toe, exact constants)
    KR_TF_GAMMA22 = 3,  // "Gamma 2.2" (also what a decoded GAMMA=0.4545 header names)
    KR_TF_BT1886 = 4,   // "BT.1886": pure 2.4 power (reference display, black at 0)
    KR_TF_GAMMA26 = 5,  // "Gamma 2.6": the DCI projection curve
    KR_TF_PQ = 16,      // "PQ (ST 2084)": SMPTE ST 2084, 10000 cd/m2 at code value 1 (larger codes clamp to 1)
    KR_TF_HLG = 17,     // "HLG": ITU-R BT.2100 hybrid log-gamma with its OOTF on a 1000 cd/m2 display
};

// Number of transfer functions the host lists.
KORVSERVICES_API int eotf_get_count();
// The transfer function at `index` (0 to count - 1): its id and label
// (host-owned text).  Non-negative on success, negative for an index outside
// the list (the index equal to the count included).
KORVSERVICES_API int eotf_get_label_from_index(int index, int* id, const char** label);
// The transfer function that usually goes with a colour space (Rec.709 and
// Rec.2020: BT.1886, DCI-P3: Gamma 2.6, Display P3: sRGB, the others
// Linear); -1 for an unknown colour space.
KORVSERVICES_API int cspace_get_def_eotf(int colour_space);
// Code value of a transfer function -> linear light, and back.  An unknown id
// leaves the value unchanged.
KORVSERVICES_API double eotf_to_linear(int transfer_function, double value);
KORVSERVICES_API double eotf_from_linear(int transfer_function, double value);
// The 3x3 matrix (row-major) that takes linear RGB of colour space `from` to
// linear RGB of `to`, through CIE XYZ, with a Bradford adaptation when the
// white points differ.  False (identity written) when either id is unknown;
// a raw colour space gives the identity.
KORVSERVICES_API bool cspace_conversion_matrix(int from, int to, double* m9);

// A colour conversion of one texture into the bound render target.
class KORVSERVICES_API KR_CSC {
public:
    KR_CSC();
    ~KR_CSC();
    KR_CSC(const KR_CSC&) = delete;
    KR_CSC& operator=(const KR_CSC&) = delete;
    // The colour space and transfer function of what CopyConvert draws
    // (Rec.709 linear until set).
    void set_dest_colorspace(int colour_space, int transfer_function);
    // Draws `source` (a texture's sampler state; `source_format` its format
    // record: a top-first texture is drawn upright, one without alpha comes
    // out opaque) over (0, 0)-(dest width, dest height) in the current
    // matrices, taking it from (colour_space, transfer_function) to the
    // destination pair.  The two numbers are accepted as the host's callers
    // pass them (0.0, 0.0) and change nothing here.  False when nothing could
    // be drawn (no source or destination, an unknown id, no program).
    bool CopyConvert(TextureNode* source, _image_str source_format, int colour_space, int transfer_function,
                     _image_str* dest, double reserved_a, double reserved_b);

private:
    int dest_space_;
    int dest_transfer_;
};

// Switches of the host's configuration, by number (all false until set).
KORVSERVICES_API bool sconfig_get_bool(int key);
// Host side: sets a switch.
KORVSERVICES_API void sconfig_set_bool(int key, bool value);

// ---------------------------------------------------------------------------
// Named fragment programs of the host (added for the 360-degree view plug-in;
// host/korvservices/fragment_program.cpp).  "View360" is the one this host
// has: it textures a sphere drawn with the primitive renderer, whose vertices
// carry a direction as their three-component texture coordinate; the
// direction's longitude and latitude pick the texel of an equirectangular
// image bound on texture unit 0 (longitude atan2(z, x): 0 at the middle
// column, growing to the right; latitude: +y at the first row of the texture,
// v = 0), inside the window that set_sphere_tx_xywh gives.
// ---------------------------------------------------------------------------

class KORVSERVICES_API krFragentProgram {
public:
    // The program of a name, compiled on first use; null for an unknown name
    // or when it cannot be compiled.  The other arguments are accepted as the
    // host's callers pass them ("View360", 2, 0x1000000000000008, 0, 0, 0).
    static krFragentProgram* GetProgram(const char* name, int kind, uint64_t flags, int a, int b, int c);
    // Options of the program; null keeps the defaults.
    void configure(const void* options);
    // Puts the program in use for the following draws (the primitive renderer
    // draws with it); pop_shader puts back what was in use before.
    bool push_shader(bool reserved);
    void pop_shader();
    // The texture window: a texel at (u, v) of the sphere is read at
    // (x + u * width, y + v * height).  `reserved` is -1 from every caller.
    void set_sphere_tx_xywh(float x, float y, float width, float height, float reserved);
    // The model-view-projection matrix of the draws (null: the current one,
    // GfxGetModelViewProjectionMatrix).
    void update_mvp_mat(const float* mvp16);

private:
    krFragentProgram() = default;
    static void Forget(krgfxw::ShaderProgram* program, void* user);
    krgfxw::ShaderProgram* program_ = nullptr;
    unsigned previous_host_program_ = 0;
    bool pushed_ = false;
    float window_[4] = {0, 0, 1, 1};
};

// ---------------------------------------------------------------------------
// Motion-estimated interpolation between two frames (added for the retimer;
// host/korvservices/optical_flow.cpp).
//
// Setup takes the two frames (read back from the graphics card) and builds
// their pyramids; Compute fixes the estimator's settings; InterpolateGPU
// draws the frame that lies the fraction `d` of the way from the near frame
// to the far one into a render target; Release frees everything.  This host
// estimates the motion on the CPU, on all cores: coarse to fine, a
// whole-pixel search then a sub-pixel refinement on every level (a level of
// more than 2^20 pixels takes the enlarged vectors of the one below), searched
// symmetrically around each pixel of the frame being made (so every output
// pixel has a vector and there are no holes to fill), and uploads the result.
// ---------------------------------------------------------------------------

class KORVSERVICES_API OpticalFlowMotionGenerator {
public:
    OpticalFlowMotionGenerator();
    ~OpticalFlowMotionGenerator();
    OpticalFlowMotionGenerator(const OpticalFlowMotionGenerator&) = delete;
    OpticalFlowMotionGenerator& operator=(const OpticalFlowMotionGenerator&) = delete;

    // The near and far frames (frame numbers `near_frame` and `far_frame`;
    // the far frame may be the near texture itself) with up to `levels`
    // pyramid levels (1 to 16; a level is made only while both sides stay at
    // least 8 pixels).  False, with nothing kept, when a texture is missing,
    // the two differ in size, or the pixels cannot be read.
    bool Setup(KpxFXNode* node, TextureRef* near_texture, double near_frame, TextureRef* far_texture,
               double far_frame, int levels);
    // Settings of the search: `smoothness` (0 to 1) weighs a vector's
    // distance from the one its pixel inherited from the coarser level
    // against the match error; `warpers` (1 to 100) is the number of
    // whole-pixel search passes per level, each followed by a 3x3 median of
    // the vectors; `solvers` (1 to 200) is the most sub-pixel refinement
    // steps per level (each moves a vector a quarter pixel of that level at
    // most; the steps stop early once the vectors have settled).  The two
    // flags are accepted as the host's callers pass them (false, false) and
    // change nothing here.  False before a successful Setup.
    bool Compute(float smoothness, int warpers, int solvers, bool flag_a, bool flag_b);
    // Draws the frame at fraction `d` (0 near, 1 far) of the way into
    // `target`, stretched over the whole target.  False when nothing was
    // set up, `d` is not a finite number, or there is no target.
    bool InterpolateGPU(double d, RBTextureRef* target);
    // Host side, for tests: the vector (pixels, near to far) the last
    // InterpolateGPU found at a pixel of the frame it made; false outside.
    KORV_HOST_SIDE bool VectorAt(int x, int y, float* dx, float* dy) const;
    void Release();

private:
    struct State;
    State* state_ = nullptr;
};
