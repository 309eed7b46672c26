// The host's own drawing: immediate-mode primitives, lines, the colour and
// texture shaders, rectangles, scaled image blits, the Gaussian blur, stereo
// layouts and the field stencil.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

using kgfx::current_context;

namespace {

const char* kVertexSource =
    "#version 410\n"
    "uniform mat4 mvp;\n"
    "layout(location = 0) in vec3 position;\n"
    "layout(location = 1) in vec4 colour;\n"
    "layout(location = 2) in vec3 texcoord;\n"
    "out vec4 vcolour;\n"
    "out vec2 uv;\n"
    "void main() { gl_Position = mvp * vec4(position, 1.0); vcolour = colour; uv = texcoord.xy; }\n";

const char* kColourFragment =
    "#version 410\n"
    "in vec4 vcolour;\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag;\n"
    "void main() { frag = vcolour; }\n";

// A vertex alpha of exactly 0 forces an opaque result instead of using texture alpha. For example,
// texel alpha 0.5 gives 1.0 with vertex alpha 0, but 0.25 with vertex alpha 0.5.
const char* kTextureFragment =
    "#version 410\n"
    "uniform sampler2D tex;\n"
    "in vec4 vcolour;\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag;\n"
    "void main() {\n"
    "    vec4 t = texture(tex, uv);\n"
    "    frag = vec4(t.rgb * vcolour.rgb, vcolour.a == 0.0 ? 1.0 : t.a * vcolour.a);\n"
    "}\n";

// One direction of the separable Gaussian: `taps` samples each side, `stride`
// pixels apart, weighted exp(-d^2 / (2 sigma^2)).
const char* kBlurFragment =
    "#version 410\n"
    "uniform sampler2D tex;\n"
    "uniform vec2 texel;\n"
    "uniform int taps;\n"
    "uniform float stride;\n"
    "uniform float sigma;\n"
    "in vec4 vcolour;\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag;\n"
    "void main() {\n"
    "    vec4 sum = texture(tex, uv);\n"
    "    float total = 1.0;\n"
    "    for (int i = 1; i <= taps; ++i) {\n"
    "        float d = float(i) * stride;\n"
    "        float w = exp(-d * d / (2.0 * sigma * sigma));\n"
    "        sum += w * (texture(tex, uv + d * texel) + texture(tex, uv - d * texel));\n"
    "        total += 2.0 * w;\n"
    "    }\n"
    "    frag = sum / total;\n"
    "}\n";

// Stereo layouts; rows and columns count from the top-left pixel.
const char* kStereoFragment =
    "#version 410\n"
    "uniform sampler2D left_eye;\n"
    "uniform sampler2D right_eye;\n"
    "uniform int layout_code;\n"
    "uniform vec2 size;\n"
    "in vec4 vcolour;\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag;\n"
    "void main() {\n"
    "    vec2 p = gl_FragCoord.xy;\n"
    "    vec2 q = p / size;\n"
    "    int column = int(p.x);\n"
    "    int row = int(size.y - p.y);\n"
    "    float half_w = size.x * 0.5, half_h = size.y * 0.5;\n"
    "    if (layout_code == 1) frag = texture(left_eye, q);\n"
    "    else if (layout_code == 2) frag = texture(right_eye, q);\n"
    "    else if (layout_code == 3) {\n"
    "        if (p.x < half_w) frag = texture(left_eye, vec2(p.x / half_w, q.y));\n"
    "        else frag = texture(right_eye, vec2((p.x - half_w) / half_w, q.y));\n"
    "    } else if (layout_code == 4) {\n"
    "        if (p.y >= half_h) frag = texture(left_eye, vec2(q.x, (p.y - half_h) / half_h));\n"
    "        else frag = texture(right_eye, vec2(q.x, p.y / half_h));\n"
    "    } else if (layout_code == 5) {\n"
    "        frag = (row % 2 == 0) ? texture(left_eye, q) : texture(right_eye, q);\n"
    "    } else if (layout_code == 6) {\n"
    "        frag = ((row + column) % 2 == 0) ? texture(left_eye, q) : texture(right_eye, q);\n"
    "    } else {\n"
    "        vec4 l = texture(left_eye, q), r = texture(right_eye, q);\n"
    "        frag = vec4(l.r, r.g, r.b, max(l.a, r.a));\n"
    "    }\n"
    "}\n";

}  // namespace

// Everything the host makes per context.
struct krgfxw::Context::Renderers {
    // Each per-context helper below reaches its GL program through this object, so they all share
    // one build.
    GfxPrimitiveRenderer primitives;
    GfxLineRenderer lines;
    GfxColorShader colour;
    GfxTextureShader texture;
    GLuint blur = 0, stereo = 0, sampler = 0;
    GLint blur_texel = -1, blur_taps = -1, blur_stride = -1, blur_sigma = -1, blur_mvp = -1, blur_tex = -1;
    GLint stereo_mvp = -1, stereo_left = -1, stereo_right = -1, stereo_layout = -1, stereo_size = -1;
    // built makes Build run once. ok records whether all four programs were built, and a failure
    // is not retried.
    bool built = false, ok = false;

    bool Build() {
        if (built) return ok;
        built = true;
        colour.program_ = kgfx::build_host_program(kVertexSource, kColourFragment, "colour");
        texture.program_ = kgfx::build_host_program(kVertexSource, kTextureFragment, "texture");
        blur = kgfx::build_host_program(kVertexSource, kBlurFragment, "blur");
        stereo = kgfx::build_host_program(kVertexSource, kStereoFragment, "stereo");
        // Uniform locations and the sampler are only set up when all four programs exist. On
        // failure, the programs that did build stay owned here and are freed by the destructor.
        ok = colour.program_ && texture.program_ && blur && stereo;
        if (!ok) return false;
        colour.mvp_ = glGetUniformLocation(colour.program_, "mvp");
        texture.mvp_ = glGetUniformLocation(texture.program_, "mvp");
        texture.texture_ = glGetUniformLocation(texture.program_, "tex");
        blur_mvp = glGetUniformLocation(blur, "mvp");
        blur_tex = glGetUniformLocation(blur, "tex");
        blur_texel = glGetUniformLocation(blur, "texel");
        blur_taps = glGetUniformLocation(blur, "taps");
        blur_stride = glGetUniformLocation(blur, "stride");
        blur_sigma = glGetUniformLocation(blur, "sigma");
        stereo_mvp = glGetUniformLocation(stereo, "mvp");
        stereo_left = glGetUniformLocation(stereo, "left_eye");
        stereo_right = glGetUniformLocation(stereo, "right_eye");
        stereo_layout = glGetUniformLocation(stereo, "layout_code");
        stereo_size = glGetUniformLocation(stereo, "size");
        // Passes read their sources linearly and clamped, whatever the
        // textures' own sampler state says.
        glGenSamplers(1, &sampler);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return true;
    }

    // Runs from release_renderers, which Context::Destroy calls while the GL context is still
    // current.
    ~Renderers() {
        GLuint programs[] = {colour.program_, texture.program_, blur, stereo};
        for (GLuint p : programs)
            if (p) glDeleteProgram(p);
        if (sampler) glDeleteSamplers(1, &sampler);
    }
};

namespace kgfx {

namespace {
// Allocates the Renderers on first use and stores them on the context. It returns null when there
// is no context or when the programs could not be built.
krgfxw::Context::Renderers* renderers(krgfxw::Context* context) {
    if (!context) return nullptr;
    if (!context->renderers) context->renderers = new krgfxw::Context::Renderers();
    return context->renderers->Build() ? context->renderers : nullptr;
}
}  // namespace

// Deletes and clears the pointer, so a later renderers call would rebuild from scratch.
void release_renderers(krgfxw::Context* context) {
    if (!context || !context->renderers) return;
    delete context->renderers;
    context->renderers = nullptr;
}

}  // namespace kgfx

namespace {

using kgfx::renderers;

// The GL program the primitive renderer draws with: a program of the shader
// cache, else the bound host shader, else the colour shader (set up here
// with the current matrices; `restore` says to leave it afterwards).
GLuint program_for_draw(krgfxw::Context* context, bool* restore) {
    *restore = false;
    // The priority is: cache program, then bound host shader, then the colour shader. Only the
    // last case changes GL state, which is why restore is set only there.
    if (context->CurrentProgram()) return context->CurrentProgram()->GlName();
    if (context->host_program) return context->host_program;
    auto* r = renderers(context);
    if (!r) return 0;
    glUseProgram(r->colour.GlName());
    glUniformMatrix4fv(r->colour.MvpLocation(), 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
    *restore = true;
    return r->colour.GlName();
}

// Unknown codes give GL_NONE, which Begin warns about and End treats as "draw nothing".
GLenum gl_mode(int primitive) {
    switch (primitive) {
    case GFX_POINTS: return GL_POINTS;
    case GFX_LINES: return GL_LINES;
    case GFX_LINE_STRIP: return GL_LINE_STRIP;
    case GFX_TRIANGLES: return GL_TRIANGLES;
    case GFX_TRIANGLE_STRIP: return GL_TRIANGLE_STRIP;
    case GFX_TRIANGLE_FAN: return GL_TRIANGLE_FAN;
    default: return GL_NONE;
    }
}

// Draws into `target` (bound here unless it is on top already) with a pass
// program, blending, scissor and stencil off; the state is put back.
struct PassState {
    // Holds GL state for the lifetime of one pass. The constructor saves blend, scissor and
    // stencil enables, the active unit and the current program, then turns the three tests off. It
    // also pushes an identity model-view so the pass's MVP is the projection alone.
    krgfxw::Context* context;
    GLint blend = 0, scissor = 0, stencil = 0, active = GL_TEXTURE0;
    GLint program = 0;
    PassState(krgfxw::Context* c) : context(c) {
        blend = glIsEnabled(GL_BLEND);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        stencil = glIsEnabled(GL_STENCIL_TEST);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        GfxGetModelViewMatrix()->Push();
        GfxGetModelViewMatrix()->LoadIdentity();
    }
    // Undoes the constructor in reverse order. It also unbinds samplers and 2D textures on units 0
    // and 1, the two units bind_for_pass uses. It does not restore whatever was bound there
    // before.
    ~PassState() {
        GfxGetModelViewMatrix()->Pop();
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        scissor ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
        stencil ? glEnable(GL_STENCIL_TEST) : glDisable(GL_STENCIL_TEST);
        glBindSampler(0, 0);
        glBindSampler(1, 0);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(static_cast<GLenum>(active));
        glUseProgram(static_cast<GLuint>(program));
    }
};

// Covers (0,0) to (width,height) in white with texcoords running 0..1 across it. The texture's
// (0,0) sits at the quad's origin corner.
void full_quad(float width, float height) {
    float v[4 * kgfx::kVertexFloats] = {};
    const float corners[4][2] = {{0, 0}, {width, 0}, {0, height}, {width, height}};
    for (int i = 0; i < 4; ++i) {
        float* p = v + i * kgfx::kVertexFloats;
        p[0] = corners[i][0];
        p[1] = corners[i][1];
        p[3] = p[4] = p[5] = p[6] = 1;
        p[7] = corners[i][0] / width;
        p[8] = corners[i][1] / height;
    }
    kgfx::submit_vertices(GL_TRIANGLE_STRIP, v, 4);
}

// A null texture binds texture 0. The sampler object overrides the texture's own filtering and
// wrap settings on this unit until it is unbound.
void bind_for_pass(int unit, TextureRef* texture, GLuint sampler) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture ? texture->GetNode()->GlName() : 0);
    glBindSampler(unit, sampler);
}

}  // namespace

// ---------------------------------------------------------------------------
// GfxPrimitiveRenderer
// ---------------------------------------------------------------------------

GfxPrimitiveRenderer* GfxPrimitiveRenderer::Get(krgfxw::Context* context) {
    auto* r = renderers(context);
    return r ? &r->primitives : nullptr;
}

void GfxPrimitiveRenderer::Begin(int primitive) {
    // An unknown code is still stored. Vertices are collected, and End then discards them.
    if (gl_mode(primitive) == GL_NONE) msgwarn("KorvServices: unknown primitive code %d", primitive);
    primitive_ = primitive;
    vertices_.clear();
    // Colour resets to opaque white and texcoord to zero at each Begin. State set by Color or
    // TexCoord does not carry over from the previous primitive.
    colour_[0] = colour_[1] = colour_[2] = colour_[3] = 1;
    texcoord_[0] = texcoord_[1] = texcoord_[2] = 0;
}

void GfxPrimitiveRenderer::Color(float r, float g, float b) { Color4f(r, g, b, 1); }

void GfxPrimitiveRenderer::Color4f(float r, float g, float b, float a) {
    colour_[0] = r;
    colour_[1] = g;
    colour_[2] = b;
    colour_[3] = a;
}

void GfxPrimitiveRenderer::TexCoord2f(float u, float v) { TexCoord3f(u, v, 0); }

void GfxPrimitiveRenderer::TexCoord3f(float u, float v, float w) {
    texcoord_[0] = u;
    texcoord_[1] = v;
    texcoord_[2] = w;
}

void GfxPrimitiveRenderer::Vertex2i(int x, int y) { Vertex3f(float(x), float(y), 0); }
void GfxPrimitiveRenderer::Vertex2f(float x, float y) { Vertex3f(x, y, 0); }

void GfxPrimitiveRenderer::Vertex3f(float x, float y, float z) {
    // Vertices arriving after End (primitive_ -1) are dropped. Each vertex takes a snapshot of the
    // colour and texcoord set at that moment.
    if (primitive_ < 0) return;
    const float v[kgfx::kVertexFloats] = {x, y, z, colour_[0], colour_[1], colour_[2], colour_[3],
                                          texcoord_[0], texcoord_[1], texcoord_[2]};
    vertices_.insert(vertices_.end(), v, v + kgfx::kVertexFloats);
}

void GfxPrimitiveRenderer::End() {
    GLenum mode = gl_mode(primitive_);
    int count = static_cast<int>(vertices_.size() / kgfx::kVertexFloats);
    // The primitive is closed before any checks, so later Vertex calls are ignored even when this
    // End draws nothing.
    primitive_ = -1;
    krgfxw::Context* context = current_context();
    if (mode == GL_NONE || count == 0 || !context) {
        vertices_.clear();
        return;
    }
    bool restore = false;
    if (program_for_draw(context, &restore)) kgfx::submit_vertices(mode, vertices_.data(), count);
    // When the colour shader was switched in, no program is left bound afterwards (program 0), not
    // the one that was bound before.
    if (restore) glUseProgram(0);
    vertices_.clear();
}

// ---------------------------------------------------------------------------
// GfxLineRenderer
// ---------------------------------------------------------------------------

GfxLineRenderer* GfxLineRenderer::Get(krgfxw::Context* context) {
    auto* r = renderers(context);
    return r ? &r->lines : nullptr;
}

void GfxLineRenderer::Begin() {
    open_ = true;
    points_.clear();
}

// Ignored unless Begin opened a batch. Each call adds one segment as two endpoints.
void GfxLineRenderer::Line(float x0, float y0, float x1, float y1) {
    if (!open_) return;
    points_.insert(points_.end(), {x0, y0, x1, y1});
}

void GfxLineRenderer::End() {
    open_ = false;
    krgfxw::Context* context = current_context();
    if (!context || points_.empty()) return;
    // Every segment uses the context's current colour, or white without a context, as read at End
    // time.
    const float* c = GfxGetColor();
    std::vector<float> v;
    v.reserve(points_.size() / 2 * kgfx::kVertexFloats);
    // Each x,y pair becomes one vertex, and GL_LINES joins vertices two by two. For example, two
    // Line calls give 8 floats, 4 vertices and 2 segments.
    for (size_t i = 0; i + 1 < points_.size(); i += 2) {
        const float vertex[kgfx::kVertexFloats] = {points_[i], points_[i + 1], 0, c[0], c[1], c[2], c[3], 0, 0, 0};
        v.insert(v.end(), vertex, vertex + kgfx::kVertexFloats);
    }
    auto* r = renderers(context);
    if (!r) return;
    // Lines are flat colour whatever shader the caller has bound.
    GLint previous = 0;
    // The caller's program is saved here and restored after drawing, so the line batch leaves the
    // binding as it found it.
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(r->colour.GlName());
    glUniformMatrix4fv(r->colour.MvpLocation(), 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
    kgfx::submit_vertices(GL_LINES, v.data(), static_cast<int>(v.size() / kgfx::kVertexFloats));
    glUseProgram(static_cast<GLuint>(previous));
    points_.clear();
}

// ---------------------------------------------------------------------------
// Host shaders
// ---------------------------------------------------------------------------

namespace {
bool bind_host(unsigned program, int mvp_location, const float* mvp) {
    krgfxw::Context* context = current_context();
    if (!context || !program) return false;
    // Leaving a cache program first goes through UseProgram(nullptr), which also zeroes
    // host_program. That is why host_program is assigned after it.
    if (context->CurrentProgram()) context->UseProgram(nullptr);
    glUseProgram(program);
    context->host_program = program;
    // A null matrix leaves the uniform at whatever value it had before.
    if (mvp) glUniformMatrix4fv(mvp_location, 1, GL_FALSE, mvp);
    return true;
}

void unbind_host(unsigned program) {
    krgfxw::Context* context = current_context();
    // Does nothing unless this exact program is the bound host shader, so unbinding one shader
    // cannot drop another.
    if (!context || context->host_program != program) return;
    glUseProgram(0);
    context->host_program = 0;
}

void set_mvp(unsigned program, int location, const float* mvp) {
    krgfxw::Context* context = current_context();
    // glUniform writes to the current program, so the matrix is only sent while this shader is the
    // bound host program.
    if (!context || !mvp || context->host_program != program) return;
    glUniformMatrix4fv(location, 1, GL_FALSE, mvp);
}
}  // namespace

GfxColorShader* GfxColorShader::Get(krgfxw::Context* context) {
    auto* r = renderers(context);
    return r ? &r->colour : nullptr;
}
bool GfxColorShader::Bind() { return bind_host(program_, mvp_, GfxGetModelViewProjectionMatrix()); }
bool GfxColorShader::Bind(const float* mvp16) { return bind_host(program_, mvp_, mvp16); }
void GfxColorShader::SetMvp(const float* mvp16) { set_mvp(program_, mvp_, mvp16); }
void GfxColorShader::Unbind() { unbind_host(program_); }

GfxTextureShader* GfxTextureShader::Get(krgfxw::Context* context) {
    auto* r = renderers(context);
    return r ? &r->texture : nullptr;
}
bool GfxTextureShader::Bind(const float* mvp16) {
    if (!bind_host(program_, mvp_, mvp16)) return false;
    // The sampler reads unit 0, which is where draw_quad and TextureRef::Bind(0) put the texture.
    glUniform1i(texture_, 0);
    return true;
}
bool GfxTextureShader::Bind() { return Bind(GfxGetModelViewProjectionMatrix()); }
void GfxTextureShader::SetMvp(const float* mvp16) { set_mvp(program_, mvp_, mvp16); }
void GfxTextureShader::Unbind() { unbind_host(program_); }

// ---------------------------------------------------------------------------
// Rectangles and image blits
// ---------------------------------------------------------------------------

void GfxRecti(int x0, int y0, int x1, int y1) {
    krgfxw::Context* context = current_context();
    // renderers returns null for a missing context, so this check also guards the read of
    // context->colour below.
    auto* r = renderers(context);
    if (!r) return;
    const float* c = context->colour;
    float v[4 * kgfx::kVertexFloats] = {};
    const int corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int i = 0; i < 4; ++i) {
        float* p = v + i * kgfx::kVertexFloats;
        p[0] = float(corners[i][0]);
        p[1] = float(corners[i][1]);
        std::memcpy(p + 3, c, 4 * sizeof(float));
    }
    // The previous program is saved and restored around the draw. Texcoords stay zero because the
    // colour shader ignores them.
    GLint previous = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(r->colour.GlName());
    glUniformMatrix4fv(r->colour.MvpLocation(), 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
    kgfx::submit_vertices(GL_TRIANGLE_STRIP, v, 4);
    glUseProgram(static_cast<GLuint>(previous));
}

void gl_blit_image(TextureRef* image, float x, float y, float scale_x, float scale_y, float angle,
                   TextureNode* sampler, bool flip) {
    krgfxw::Context* context = current_context();
    if (!image || !context || !std::isfinite(scale_x) || !std::isfinite(scale_y)) return;
    // The node is copied whole so that the sampler settings borrowed below are reverted after the
    // draw.
    TextureNode saved = *image->GetNode();
    if (sampler && sampler != image->GetNode()) {
        TextureNode* own = image->GetNode();
        own->min_filter = sampler->min_filter;
        own->mag_filter = sampler->mag_filter;
        own->wrap_s = sampler->wrap_s;
        own->wrap_t = sampler->wrap_t;
    }
    GfxMatrix* mv = GfxGetModelViewMatrix();
    // Post-multiplied, so vertices are scaled first, then rotated about z by angle degrees around
    // (x, y), then moved. For example, a 100x50 image at (10,20) with scale 2 and no angle covers
    // 10..210 by 20..120.
    mv->Push();
    mv->Translate(x, y, 0);
    if (angle != 0) mv->Rotate(angle, 0, 0, 1);
    mv->Scale(scale_x, scale_y, 1);
    kgfx::draw_quad(0, 0, float(image->Width()), float(image->Height()), 0, flip ? 1.f : 0.f, 1, flip ? 0.f : 1.f,
                    image);
    mv->Pop();
    *image->GetNode() = saved;
}

// ---------------------------------------------------------------------------
// Blur
// ---------------------------------------------------------------------------

TextureRef* gfx_blur_buffer(RBTextureRef* into, TextureRef* source, double, double size, bool, double, bool,
                            double) {
    krgfxw::Context* context = current_context();
    auto* r = renderers(context);
    // Invalid, non-finite or non-positive sizes, or a missing source, return null before anything
    // is allocated.
    if (!r || !source || !std::isfinite(size) || size <= 0) return nullptr;
    const int width = source->Width(), height = source->Height();
    if (width <= 0 || height <= 0) return nullptr;
    // A caller-supplied target must match the source size exactly. A mismatch is logged and
    // nothing is drawn.
    if (into && (into->Width() != width || into->Height() != height)) {
        msgerror("KorvServices: blur target '%s' is %dx%d, the source %dx%d", into->Name(), into->Width(),
                 into->Height(), width, height);
        return nullptr;
    }
    // Both the intermediate and any new result are RGBA float buffers of the source size.
    _image_str format{width, height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    RBTextureRef* across = RBTextureRef::NewRef(&format, "blur across", KrRenderBuffer::get_render_format());
    if (!across || !across->Allocate()) {
        if (across) across->DeleteSelf(KORV_DELETE_FREE);
        return nullptr;
    }
    RBTextureRef* result = into;
    if (!result) {
        result = RBTextureRef::NewRef(&format, "blur", KrRenderBuffer::get_render_format());
        if (!result || !result->Allocate()) {
            if (result) result->DeleteSelf(KORV_DELETE_FREE);
            across->Release();
            return nullptr;
        }
    }
    // At most 64 samples each side: wider blurs space their samples out and
    // let linear filtering fill between them.
    const double radius = std::min(size, 16384.0);
    const float stride = float(std::max(1.0, radius / 64.0));
    const int taps = std::max(1, int(std::ceil(radius / stride)));
    const float sigma = float(std::max(radius / 3.0, 0.5));
    bool ok = true;
    {
        PassState state(context);
        glUseProgram(r->blur);
        glUniform1i(r->blur_tex, 0);
        glUniform1i(r->blur_taps, taps);
        glUniform1f(r->blur_stride, stride);
        glUniform1f(r->blur_sigma, sigma);
        struct Pass {
            TextureRef* from;
            RBTextureRef* to;
            float dx, dy;
        } passes[2] = {{source, across, 1.0f / float(width), 0}, {across, result, 0, 1.0f / float(height)}};
        for (const Pass& pass : passes) {
            if (!pass.to->Bind()) {
                ok = false;
                break;
            }
            // The MVP is sent per pass, after binding the target, in case binding changed the
            // projection. It includes PassState's identity model-view.
            glUniformMatrix4fv(r->blur_mvp, 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
            glUniform2f(r->blur_texel, pass.dx, pass.dy);
            bind_for_pass(0, pass.from, r->sampler);
            full_quad(float(width), float(height));
            pass.to->UnBind(true);
        }
    }
    across->Release();
    if (!ok) {
        // A caller-supplied target is never released here. Only a result allocated by this
        // function is.
        if (!into) result->Release();
        return nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Stereo layouts
// ---------------------------------------------------------------------------

bool kr_render_stereo_target(RBTextureRef* target, TextureRef* left, TextureRef* right, int layout, bool) {
    krgfxw::Context* context = current_context();
    auto* r = renderers(context);
    if (!r || !target || layout < KR_STEREO_LEFT || layout > KR_STEREO_ANAGLYPH) return false;
    // A missing eye texture is allowed only for the single-eye layouts. For example, a right-only
    // layout needs no left texture.
    const bool needs_left = layout != KR_STEREO_RIGHT, needs_right = layout != KR_STEREO_LEFT;
    if ((needs_left && !left) || (needs_right && !right)) return false;
    // A target that is already bound is drawn into as it is and left bound. Otherwise it is bound
    // here and unbound afterwards.
    const bool bind = !target->IsBound();
    if (bind && !target->Bind()) return false;
    {
        PassState state(context);
        glUseProgram(r->stereo);
        glUniformMatrix4fv(r->stereo_mvp, 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
        glUniform1i(r->stereo_left, 0);
        glUniform1i(r->stereo_right, 1);
        glUniform1i(r->stereo_layout, layout);
        glUniform2f(r->stereo_size, float(target->Width()), float(target->Height()));
        // A missing eye is replaced by the other so both units hold a texture. The layout check
        // above ensures that eye is never the one actually sampled.
        bind_for_pass(0, left ? left : right, r->sampler);
        bind_for_pass(1, right ? right : left, r->sampler);
        full_quad(float(target->Width()), float(target->Height()));
    }
    if (bind) target->UnBind(true);
    return true;
}

// ---------------------------------------------------------------------------
// Field stencil
// ---------------------------------------------------------------------------

namespace kgfx {

// Marks the rows of one field in the stencil of the bound target and leaves
// the stencil test on so that only those rows are drawn: `field` 0 the rows
// 0, 2, 4 ... counted from the top, 1 the rows 1, 3, 5 ...
void set_line_mask(int width, int height, int field) {
    krgfxw::Context* context = current_context();
    auto* r = renderers(context);
    if (!r || width <= 0 || height <= 0) return;
    // The stencil is cleared to 0, and each drawn quad then writes 1. Colour writes are masked
    // off, so the target's pixels do not change.
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_ALWAYS, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    std::vector<float> v;
    for (int row = field & 1; row < height; row += 2) {
        // Converts a row counted from the top into a one-pixel band in bottom-up coordinates. For
        // example, with height 4 and field 0, rows 0 and 2 cover y 3..4 and 1..2.
        float y0 = float(height - row - 1), y1 = y0 + 1;
        const float quad[6][2] = {{0, y0}, {float(width), y0}, {float(width), y1},
                                  {0, y0}, {float(width), y1}, {0, y1}};
        for (const auto& q : quad) {
            const float vertex[kVertexFloats] = {q[0], q[1], 0, 1, 1, 1, 1, 0, 0, 0};
            v.insert(v.end(), vertex, vertex + kVertexFloats);
        }
    }
    GLint previous = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(r->colour.GlName());
    GfxMatrix* mv = GfxGetModelViewMatrix();
    mv->Push();
    // Identity is pushed only for the uniform upload: the matrix is copied into the program at
    // that point, so popping right after does not affect the draw.
    mv->LoadIdentity();
    glUniformMatrix4fv(r->colour.MvpLocation(), 1, GL_FALSE, GfxGetModelViewProjectionMatrix());
    mv->Pop();
    submit_vertices(GL_TRIANGLES, v.data(), static_cast<int>(v.size() / kVertexFloats));
    glUseProgram(static_cast<GLuint>(previous));
    // The colour mask is set back to all channels on, not to the caller's earlier mask.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // From here on, drawing passes only where the stencil holds 1 (the chosen field's rows), and
    // stencil contents stay unchanged.
    glStencilFunc(GL_EQUAL, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
}

}  // namespace kgfx
