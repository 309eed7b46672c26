// The headless graphics context, matrix stacks, blending and the host's own
// textured-quad drawing.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cmath>
#include <cstring>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

namespace kgfx {

// A function-local static, so every caller in both files reads and assigns the same single
// pointer. Drawing functions treat a null value as "no context" and return early.
krgfxw::Context*& current_context() {
    static krgfxw::Context* context = nullptr;
    return context;
}

// A function-local static created on first call. All callers share this one stack by reference.
std::vector<BoundTarget>& target_stack() {
    static std::vector<BoundTarget> stack;
    return stack;
}

namespace {

// The host's copy program: texture times the current colour.
const char* kCopyVs =
    "#version 410\n"
    "uniform mat4 mvp;\n"
    "layout(location = 0) in vec3 position;\n"
    "layout(location = 2) in vec3 texcoord;\n"
    "out vec2 uv;\n"
    "void main() { gl_Position = mvp * vec4(position, 1.0); uv = texcoord.xy; }\n";
// Both shaders declare position at location 0 and texcoord at location 2, matching the attribute
// slots submit_vertices fills. The vertex colour is never read here; the tint comes only from the
// colour uniform.
const char* kCopyFs =
    "#version 410\n"
    "uniform sampler2D tex;\n"
    "uniform vec4 colour;\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag;\n"
    "void main() { frag = texture(tex, uv) * colour; }\n";

// Lazily built, process-wide GL objects: one vertex array and one streaming buffer shared by every
// submit_vertices call, plus the copy program and its uniform locations. A location of -1 means
// not looked up yet, or not found.
struct HostObjects {
    GLuint vao = 0, vbo = 0, copy_program = 0;
    GLint copy_mvp = -1, copy_tex = -1, copy_colour = -1;
};
HostObjects& host_objects() {
    static HostObjects objects;
    return objects;
}

// A non-zero vao marks that building was already attempted. A failed program build is therefore
// not retried, and later calls just report false without logging again.
bool ensure_host_objects() {
    HostObjects& o = host_objects();
    if (o.vao) return o.copy_program != 0;
    glGenVertexArrays(1, &o.vao);
    glGenBuffers(1, &o.vbo);
    o.copy_program = build_host_program(kCopyVs, kCopyFs, "copy");
    if (!o.copy_program) return false;
    o.copy_mvp = glGetUniformLocation(o.copy_program, "mvp");
    o.copy_tex = glGetUniformLocation(o.copy_program, "tex");
    o.copy_colour = glGetUniformLocation(o.copy_program, "colour");
    return true;
}

}  // namespace

// Returns the linked program name, or 0 after logging. A failed compile logs the driver's log,
// which is capped at 1024 bytes, and then the program's role. A link failure logs only the role.
GLuint build_host_program(const char* vertex_source, const char* fragment_source, const char* what) {
    LinkedProgram linked = link_program(vertex_source, fragment_source, {}, /*log_size=*/1024);
    if (linked.program) return linked.program;
    if (linked.failed_stage) {
        msgerror("KorvServices: host shader does not compile: %s", linked.log.c_str());
        msgerror("KorvServices: the host's %s program cannot be built", what);
    } else {
        msgerror("KorvServices: the host's %s program does not link", what);
    }
    return 0;
}

// Every call re-uploads the whole vertex array into the one shared buffer with GL_STREAM_DRAW,
// then draws it. Each vertex is kVertexFloats floats: position at offset 0 (3 floats), colour at
// offset 3 (4 floats), texcoord at offset 7 (3 floats). Null, empty or context-less input draws
// nothing.
void submit_vertices(GLenum mode, const float* vertices, int count) {
    if (count <= 0 || !vertices || !current_context() || !ensure_host_objects()) return;
    HostObjects& o = host_objects();
    glBindVertexArray(o.vao);
    glBindBuffer(GL_ARRAY_BUFFER, o.vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float)) * kVertexFloats * count, vertices, GL_STREAM_DRAW);
    const GLsizei stride = kVertexFloats * sizeof(float);
    glEnableVertexAttribArray(SG_ATTR_POSITION);
    glVertexAttribPointer(SG_ATTR_POSITION, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(SG_ATTR_COLOUR);
    glVertexAttribPointer(SG_ATTR_COLOUR, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(3 * sizeof(float)));
    glEnableVertexAttribArray(SG_ATTR_TEXCOORD);
    glVertexAttribPointer(SG_ATTR_TEXCOORD, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(7 * sizeof(float)));
    glDrawArrays(mode, 0, count);
    // Unbinding the vertex array keeps later code from changing this array's attribute setup by
    // accident.
    glBindVertexArray(0);
}

void release_host_objects() {
    HostObjects& o = host_objects();
    if (o.vao) glDeleteVertexArrays(1, &o.vao);
    if (o.vbo) glDeleteBuffers(1, &o.vbo);
    if (o.copy_program) glDeleteProgram(o.copy_program);
    // Resetting to a default-constructed value zeroes vao, so a later ensure_host_objects builds
    // everything again.
    o = HostObjects{};
}

void draw_quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
               TextureRef* texture, bool copy_only) {
    krgfxw::Context* context = current_context();
    if (!context || !ensure_host_objects()) return;
    HostObjects& o = host_objects();
    // The current colour goes both into each vertex and into the copy program's colour uniform.
    // Which one takes effect depends on the program that draws.
    const float* c = context->colour;
    // Strip order.
    const float corners[4][4] = {{x0, y0, u0, v0}, {x1, y0, u1, v0}, {x0, y1, u0, v1}, {x1, y1, u1, v1}};
    // Per vertex: x, y, 0, r, g, b, a, u, v, 0. This matches the offsets submit_vertices gives the
    // attributes.
    float vertices[4 * kVertexFloats];
    for (int i = 0; i < 4; ++i) {
        float* v = vertices + i * kVertexFloats;
        v[0] = corners[i][0]; v[1] = corners[i][1]; v[2] = 0;
        v[3] = c[0]; v[4] = c[1]; v[5] = c[2]; v[6] = c[3];
        v[7] = corners[i][2]; v[8] = corners[i][3]; v[9] = 0;
    }
    // A program of the shader cache, else a bound host shader, else the copy
    // program (texture times the current colour).
    krgfxw::ShaderProgram* own = copy_only ? nullptr : context->CurrentProgram();
    // copy_only skips both the cache program and the host shader. With copy_only false, the cache
    // program wins over host_program.
    bool host = !copy_only && !own && context->host_program != 0;
    bool copy = !own && !host;
    if (copy) {
        glUseProgram(o.copy_program);
        glUniformMatrix4fv(o.copy_mvp, 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
        glUniform1i(o.copy_tex, 0);
        glUniform4fv(o.copy_colour, 1, c);
    }
    // The texture goes to unit 0, which is the unit the copy program's sampler is set to.
    if (texture) texture->Bind(0);
    submit_vertices(GL_TRIANGLE_STRIP, vertices, 4);
    if (copy) {
        // After a copy draw, the caller's program is put back: the cache program if one is
        // current, else host_program, which may be 0.
        krgfxw::ShaderProgram* in_use = context->CurrentProgram();
        glUseProgram(in_use ? in_use->GlName() : context->host_program);
    }
}

void reset_blending() {
    glDisable(GL_BLEND);
    // Blending off and the factors set to replace (source times one, destination times zero), so
    // enabling blend later without a preset gives overwrite behaviour.
    glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO);
}

}  // namespace kgfx

using kgfx::current_context;

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

namespace krgfxw {

// Only one context exists at a time: a second call returns the existing one. The steps are to find
// the surfaceless display, initialise it, select desktop OpenGL, create a 4.1 core context without
// a config, and make it current with no surface. Each failure logs, undoes the earlier steps and
// returns null.
Context* Context::CreateHeadless() {
    if (current_context()) return current_context();
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = EGL_NO_DISPLAY;
    if (get_platform_display)
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        msgerror("KorvServices: no surfaceless EGL display (EGL error 0x%x)", eglGetError());
        return nullptr;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        msgerror("KorvServices: EGL cannot be initialised (EGL error 0x%x)", eglGetError());
        return nullptr;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        msgerror("KorvServices: EGL offers no desktop OpenGL");
        eglTerminate(display);
        return nullptr;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    // EGL_NO_CONFIG_KHR works here because no surface is ever attached. Drawing goes to
    // framebuffer objects only.
    EGLContext egl_context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (egl_context == EGL_NO_CONTEXT) {
        msgerror("KorvServices: no OpenGL 4.1 core context (EGL error 0x%x)", eglGetError());
        eglTerminate(display);
        return nullptr;
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context)) {
        msgerror("KorvServices: the OpenGL context cannot be made current (EGL error 0x%x)", eglGetError());
        eglDestroyContext(display, egl_context);
        eglTerminate(display);
        return nullptr;
    }
    auto* context = new Context();
    context->display_ = display;
    context->context_ = egl_context;
    current_context() = context;
    // Pixel rows are packed without padding in both directions. For example, a 3-pixel RGB row is
    // 9 bytes rather than being rounded up to 12.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    kgfx::reset_blending();
    return context;
}

// The GL objects owned by the shader cache, fonts, per-context renderers and host objects are
// freed first, while this context is still current. Only after that does the destructor unbind and
// destroy the EGL context.
void Context::Destroy(Context* context) {
    if (!context) return;
    shader_cache::release_all();
    kgfx::release_fonts();
    kgfx::release_renderers(context);
    kgfx::release_host_objects();
    if (current_context() == context) current_context() = nullptr;
    delete context;
}

Context::~Context() {
    auto display = static_cast<EGLDisplay>(display_);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, static_cast<EGLContext>(context_));
    // The display stays initialised: terminating it unloads the driver, and
    // what the driver keeps until exit could then no longer be told apart
    // from our own memory by the leak checker.  A later context reuses it.
    eglReleaseThread();
}

const char* Context::Renderer() const { return reinterpret_cast<const char*>(glGetString(GL_RENDERER)); }

// This host's pixel origin is bottom-left.
bool Context::IsOriginTop() const { return false; }

int Context::UseProgram(ShaderProgram* program) {
    // A program object whose GL name is 0 is refused up front. A GL error from glUseProgram also
    // gives -1 and leaves current_program_ unchanged.
    if (program && program->GlName() == 0) return -1;
    // Earlier pending errors are cleared so that the glGetError check below only sees this call's
    // result.
    kgfx::clear_errors();
    glUseProgram(program ? program->GlName() : 0);
    if (glGetError() != GL_NO_ERROR) return -1;
    current_program_ = program;
    // Selecting none also leaves the host's own shaders.
    if (!program) host_program = 0;
    return 0;
}

void Context::BindTexture(TextureNode* node, int enable, int slot) {
    // Slots outside 0..15 are ignored. The active texture unit is saved and restored, so callers
    // that rely on their own glActiveTexture choice are not disturbed.
    if (slot < 0 || slot >= 16) return;
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(GL_TEXTURE0 + slot);
    if (enable && node) {
        glBindTexture(GL_TEXTURE_2D, node->GlName());
        node->Apply();
    } else {
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(static_cast<GLenum>(active));
}

void Context::Clear(int flags, const float* rgba, float depth, int stencil) {
    GLbitfield mask = 0;
    if (flags & CLEAR_COLOUR) {
        // A null colour clears to transparent black (0, 0, 0, 0).
        glClearColor(rgba ? rgba[0] : 0, rgba ? rgba[1] : 0, rgba ? rgba[2] : 0, rgba ? rgba[3] : 0);
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & CLEAR_DEPTH) {
        glClearDepth(depth);
        mask |= GL_DEPTH_BUFFER_BIT;
    }
    if (flags & CLEAR_STENCIL) {
        glClearStencil(stencil);
        mask |= GL_STENCIL_BUFFER_BIT;
    }
    // With no recognised flag set, glClear is skipped entirely.
    if (mask) glClear(mask);
}

void Context::SetScissor(int x, int y, int width, int height, bool origin_bottom) {
    if (!origin_bottom) {
        GLint viewport[4];
        glGetIntegerv(GL_VIEWPORT, viewport);
        // Converts a top-left rectangle to GL's bottom-left origin using the viewport height. For
        // example, with a viewport height of 600, y 10 and height 50, y becomes 600 - 10 - 50 =
        // 540.
        y = viewport[3] - y - height;
    }
    // Negative sizes are clamped to zero, which turns the scissor box into an empty area.
    glScissor(x, y, width < 0 ? 0 : width, height < 0 ? 0 : height);
}

void Context::SetScissorTest(bool on) { on ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST); }
bool Context::GetScissorTest() const { return glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE; }
void Context::GetViewport(int* xywh) const { glGetIntegerv(GL_VIEWPORT, xywh); }
void Context::SetViewport(int x, int y, int width, int height) { glViewport(x, y, width, height); }
void Context::SetStencilTest(bool on) { on ? glEnable(GL_STENCIL_TEST) : glDisable(GL_STENCIL_TEST); }

void Context::SetStencilFunc(int func, int ref, int mask) {
    static const GLenum kFuncs[] = {GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    // Codes 0..7 index kFuncs in order (0 is never, 7 is always). Other codes leave the stencil
    // function untouched.
    if (func < 0 || func > 7) return;
    glStencilFunc(kFuncs[func], ref, static_cast<GLuint>(mask));
}

void Context::SetStencilOp(int stencil_fail, int depth_fail, int pass) {
    static const GLenum kOps[] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT};
    // Codes 0..5 map in kOps order. Any other code falls back to GL_KEEP rather than being
    // rejected.
    auto op = [](int code) { return code >= 0 && code <= 5 ? kOps[code] : GL_KEEP; };
    glStencilOp(op(stencil_fail), op(depth_fail), op(pass));
}

}  // namespace krgfxw

// ---------------------------------------------------------------------------
// Matrices
// ---------------------------------------------------------------------------

namespace {
using Mat = std::array<float, 16>;

Mat identity() {
    Mat m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}

// Column-major product r = a * b, as in GL: element (row, col) is at index col*4+row. Because the
// helpers post-multiply, the last transform applied is the first one to act on vertices.
Mat multiply(const Mat& a, const float* b) {
    Mat r{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = s;
        }
    return r;
}
}  // namespace

GfxMatrix::GfxMatrix() { stack_.push_back(identity()); }
void GfxMatrix::Push() { stack_.push_back(stack_.back()); }
// The bottom entry is never popped, so Get always has a matrix to return.
void GfxMatrix::Pop() {
    if (stack_.size() <= 1) {
        msgwarn("KorvServices: matrix stack pop without a push");
        return;
    }
    stack_.pop_back();
}
void GfxMatrix::LoadIdentity() { stack_.back() = identity(); }
// Overwrites the top entry with sixteen floats in column-major order.
void GfxMatrix::Load(const float* m16) { std::memcpy(stack_.back().data(), m16, sizeof(float) * 16); }
void GfxMatrix::Multiply(const float* m16) { stack_.back() = multiply(stack_.back(), m16); }
const float* GfxMatrix::Get() const { return stack_.back().data(); }

void GfxMatrix::Translate(float x, float y, float z) {
    Mat t = identity();
    // The translation goes in column 3 (indices 12..14), which is where column-major storage keeps
    // it.
    t[12] = x; t[13] = y; t[14] = z;
    Multiply(t.data());
}

void GfxMatrix::Scale(float x, float y, float z) {
    Mat s = identity();
    s[0] = x; s[5] = y; s[10] = z;
    Multiply(s.data());
}

void GfxMatrix::Rotate(float degrees, float x, float y, float z) {
    double len = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
    // A zero-length axis has no direction, so the call does nothing.
    if (len == 0) return;
    // Rotation by an angle about the normalised axis (the axis-angle formula), computed in double
    // and stored column-major. For a z axis of (0,0,1) and 90 degrees, r[0]=0, r[4]=-1, r[1]=1,
    // r[5]=0.
    double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    double ux = x / len, uy = y / len, uz = z / len;
    Mat r = identity();
    r[0] = float(ux * ux * (1 - c) + c);      r[4] = float(ux * uy * (1 - c) - uz * s); r[8] = float(ux * uz * (1 - c) + uy * s);
    r[1] = float(uy * ux * (1 - c) + uz * s); r[5] = float(uy * uy * (1 - c) + c);      r[9] = float(uy * uz * (1 - c) - ux * s);
    r[2] = float(uz * ux * (1 - c) - uy * s); r[6] = float(uz * uy * (1 - c) + ux * s); r[10] = float(uz * uz * (1 - c) + c);
    Multiply(r.data());
}

void GfxMatrix::Frustum(double l, double r, double b, double t, double n, double f) {
    // Degenerate ranges would divide by zero, so they leave the matrix unchanged.
    if (r == l || t == b || f == n) return;
    Mat m{};
    m[0] = float(2 * n / (r - l));
    m[5] = float(2 * n / (t - b));
    m[8] = float((r + l) / (r - l));
    m[9] = float((t + b) / (t - b));
    m[10] = float(-(f + n) / (f - n));
    // m[11] = -1 places -z in w, giving the perspective divide for a camera that looks down -z.
    m[11] = -1;
    m[14] = float(-2 * f * n / (f - n));
    Multiply(m.data());
}

void GfxMatrix::Ortho(double l, double r, double b, double t, double n, double f) {
    // Equal bounds would divide by zero, so such calls are ignored.
    if (r == l || t == b || f == n) return;
    Mat m = identity();
    m[0] = float(2 / (r - l));
    m[5] = float(2 / (t - b));
    m[10] = float(-2 / (f - n));
    m[12] = float(-(r + l) / (r - l));
    m[13] = float(-(t + b) / (t - b));
    m[14] = float(-(f + n) / (f - n));
    Multiply(m.data());
}

krgfxw::Context* GfxGetContext() { return current_context(); }

GfxMatrix* GfxGetModelViewMatrix() {
    static GfxMatrix model_view;
    return &model_view;
}

GfxMatrix* GfxGetProjectionMatrix() {
    static GfxMatrix projection;
    return &projection;
}

const float* GfxGetModelViewProjectionMatrix() {
    // thread_local storage recomputed on each call: the returned pointer stays valid on a thread
    // until that thread's next call. The result is projection times model-view.
    static thread_local Mat mvp;
    Mat p;
    std::memcpy(p.data(), GfxGetProjectionMatrix()->Get(), sizeof(float) * 16);
    mvp = multiply(p, GfxGetModelViewMatrix()->Get());
    return mvp.data();
}

void GfxClearBackground(int flags, const float* rgba, float depth, int stencil) {
    if (krgfxw::Context* context = current_context()) context->Clear(flags, rgba, depth, stencil);
}

void GfxSetColor4f(float r, float g, float b, float a) {
    if (krgfxw::Context* context = current_context()) {
        context->colour[0] = r; context->colour[1] = g; context->colour[2] = b; context->colour[3] = a;
    }
}

// Without a context this reports opaque white rather than null.
const float* GfxGetColor() {
    static const float kWhite[4] = {1, 1, 1, 1};
    krgfxw::Context* context = current_context();
    return context ? context->colour : kWhite;
}

// ---------------------------------------------------------------------------
// Blending
// ---------------------------------------------------------------------------

namespace {
GLenum blend_factor(int code) {
    static const GLenum kFactors[] = {
        GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
        GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_CONSTANT_COLOR,
        GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA};
    // Codes 0..13 index kFactors in order. Any other code becomes GL_ONE.
    return code >= 0 && code < 14 ? kFactors[code] : GL_ONE;
}
}  // namespace

// Returns whether blending was on before the call (1 or 0). Mode 0 only disables. Preset 1 is
// straight alpha, 2 is premultiplied alpha and 3 is additive. Any other preset enables blending
// with whatever factors are already set.
int gl_blend(int mode, int preset) {
    if (!current_context()) return 0;
    int previous = glIsEnabled(GL_BLEND) ? 1 : 0;
    if (mode == 0) {
        glDisable(GL_BLEND);
        return previous;
    }
    switch (preset) {
    case 1: glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); break;
    case 2: glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); break;
    case 3: glBlendFunc(GL_ONE, GL_ONE); break;
    default: break;
    }
    glEnable(GL_BLEND);
    return previous;
}

// Always enables blending and returns its previous state. Out-of-range codes become GL_ONE through
// blend_factor.
int gl_blendfunc(int src_colour, int dst_colour, int src_alpha, int dst_alpha) {
    if (!current_context()) return 0;
    int previous = glIsEnabled(GL_BLEND) ? 1 : 0;
    glBlendFuncSeparate(blend_factor(src_colour), blend_factor(dst_colour), blend_factor(src_alpha),
                        blend_factor(dst_alpha));
    glEnable(GL_BLEND);
    return previous;
}

void gl_blendcolor(float r, float g, float b, float a) {
    if (current_context()) glBlendColor(r, g, b, a);
}

void texture_set_active(int unit) {
    if (current_context() && unit >= 0 && unit < 16) glActiveTexture(GL_TEXTURE0 + unit);
}

float kr_get_framebuffer_y_scale() { return 1.0f; }

// Draws the texture at its own pixel size with its corner at (x, y). flip swaps the v coordinates
// and flop swaps the u coordinates, so both together turn the image 180 degrees.
void kr_blit_buffer(TextureRef* texture, int x, int y, bool flip, bool flop) {
    if (!texture || !current_context()) return;
    float x0 = float(x), y0 = float(y);
    float x1 = x0 + float(texture->Width()), y1 = y0 + float(texture->Height());
    float u0 = flop ? 1.f : 0.f, u1 = flop ? 0.f : 1.f;
    float v0 = flip ? 1.f : 0.f, v1 = flip ? 0.f : 1.f;
    kgfx::draw_quad(x0, y0, x1, y1, u0, v0, u1, v1, texture);
}
