// Wall renderers (plane, cylinder and sphere projections onto LED-wall
// meshes), the scene and mesh renderers of the stage matte, and the alpha
// distance transform.  A wall renderer draws the wall's mesh in its picture
// space (texture coordinates to the whole target) and finds, per pixel, where
// the ray from the camera through that point of the wall meets the projection
// surface; the input is sampled there.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"
#include "kpx/stage.h"

namespace {

// Converts degrees to radians; every stage angle is given in degrees.
constexpr double kDegrees = 3.14159265358979323846 / 180.0;

// 3x3 rotation R = Ry * Rx * Rz, column-major (m[col * 3 + row]).
void rotation3(const double rot[3], double m[9]) {
    const double cx = std::cos(rot[0] * kDegrees), sx = std::sin(rot[0] * kDegrees);
    const double cy = std::cos(rot[1] * kDegrees), sy = std::sin(rot[1] * kDegrees);
    const double cz = std::cos(rot[2] * kDegrees), sz = std::sin(rot[2] * kDegrees);
    // Row-major products written out, then stored by column.
    const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    double t[3][3] = {}, r[3][3] = {};
    // t = Rx * Rz, then r = Ry * t, so a vector is turned about z first, then x, then y.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) t[i][j] += rx[i][k] * rz[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += ry[i][k] * t[k][j];
    // The transpose into column-major order matches what glUniformMatrix with GL_FALSE expects.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) m[col * 3 + row] = r[row][col];
}

// Positions each vertex by its texture coordinate, so uv (0,0) lands at clip (-1,-1) and the wall
// is unwrapped over the whole target; the stage-space position goes to the fragment program for
// the ray test.
const char* kWallVertex = R"(#version 410
layout(location = 0) in vec3 position;
layout(location = 2) in vec3 texcoord;
uniform mat4 model;
out vec3 world;
void main() {
    world = (model * vec4(position, 1.0)).xyz;
    gl_Position = vec4(texcoord.xy * 2.0 - 1.0, 0.0, 1.0);
}
)";

// mode 0 plane, 1 cylinder, 2 sphere around the camera, 3 dome with floor.
const char* kWallFragment = R"(#version 410
in vec3 world;
out vec4 frag;
uniform sampler2D source;
uniform int mode;
uniform vec3 camera;
uniform vec3 centre;
uniform mat3 orient;
uniform vec2 size;
uniform float floor_y;
uniform float tex_scale;
const float PI = 3.14159265358979;
vec2 equi(vec3 d) {
    d = normalize(d);
    float lon = atan(d.x, -d.z);
    float lat = asin(clamp(d.y, -1.0, 1.0));
    return vec2(0.5 + lon / (2.0 * PI), 0.5 + lat / PI);
}
void main() {
    vec3 d = world - camera;
    vec2 uv;
    if (mode == 0) {
        vec3 n = orient[2];
        float dn = dot(d, n);
        if (abs(dn) < 1e-12) discard;
        float t = dot(centre - camera, n) / dn;
        if (t <= 0.0) discard;
        vec3 h = camera + t * d - centre;
        uv = vec2(dot(h, orient[0]) / size.x, dot(h, orient[1]) / size.y) + 0.5;
        if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) discard;
    } else if (mode == 1) {
        vec3 o = orient * (camera - centre);
        vec3 r = orient * d;
        float a = r.x * r.x + r.z * r.z;
        float b = 2.0 * (o.x * r.x + o.z * r.z);
        float c = o.x * o.x + o.z * o.z - size.x * size.x;
        float disc = b * b - 4.0 * a * c;
        if (a < 1e-20 || disc < 0.0) discard;
        float t = (-b + sqrt(disc)) / (2.0 * a);
        if (t <= 0.0) discard;
        vec3 h = o + t * r;
        float lon = atan(h.x, -h.z);
        uv = vec2(0.5 + lon / (2.0 * PI) / tex_scale, h.y / size.y + 0.5);
        // A panorama with a gap covers less than the whole circle: the gap
        // is left to the host's background, not filled with the edge.
        if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) discard;
    } else if (mode == 2) {
        uv = equi(orient * d) * tex_scale;
    } else {
        vec3 p;
        bool on_floor = false;
        if (d.y < 0.0) {
            float tf = (floor_y - camera.y) / d.y;
            vec3 hp = camera + tf * d;
            if (tf > 0.0 && length(hp.xz - centre.xz) <= size.x) {
                p = hp;
                on_floor = true;
            }
        }
        if (!on_floor) {
            vec3 o = camera - centre;
            float a = dot(d, d);
            float b = 2.0 * dot(o, d);
            float c = dot(o, o) - size.x * size.x;
            float disc = b * b - 4.0 * a * c;
            if (a < 1e-20 || disc < 0.0) discard;
            float t = (-b + sqrt(disc)) / (2.0 * a);
            if (t <= 0.0) discard;
            p = camera + t * d;
        }
        uv = equi(orient * (p - centre)) * tex_scale;
    }
    frag = texture(source, uv);
}
)";

// mvp comes from GfxMeshRenderer::Draw as projection * view * model.
const char* kMeshVertex = R"(#version 410
layout(location = 0) in vec3 position;
uniform mat4 mvp;
void main() { gl_Position = mvp * vec4(position, 1.0); }
)";

// Writes the material colour unshaded.
const char* kMeshFragment = R"(#version 410
uniform vec4 colour;
out vec4 frag;
void main() { frag = colour; }
)";

// Caches one linked program with the context it was built for.
struct StageProgram {
    krgfxw::Context* context = nullptr;
    GLuint program = 0;
};

// The program is rebuilt whenever the current context differs from the cached one; only one
// context is remembered, so switching back and forth rebuilds each time. With no current context
// it returns 0 and leaves the cache as it is.
GLuint stage_program(StageProgram& p, const char* vs, const char* fs, const char* what) {
    krgfxw::Context* context = kgfx::current_context();
    if (!context) return 0;
    if (p.context != context) {
        p.context = context;
        p.program = kgfx::build_host_program(vs, fs, what);
    }
    return p.program;
}

// There is one cache for the wall projection program and one for the flat mesh program.
StageProgram g_wall_program, g_mesh_program;

// GL state a stage draw changes, put back when it ends (blending is left to
// the caller).
struct DrawState {
    // Saves the program, the active texture unit, the vertex array and the depth and cull flags,
    // then turns depth testing and culling off so every triangle of the unwrapped wall is drawn.
    GLint program = 0, active = GL_TEXTURE0, vao = 0, depth = 0, cull = 0;
    DrawState() {
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
        depth = glIsEnabled(GL_DEPTH_TEST);
        cull = glIsEnabled(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
    }
    ~DrawState() {
        // Restores the saved state; unit 0's 2D texture is unbound rather than put back.
        depth ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
        cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
        glBindVertexArray(static_cast<GLuint>(vao));
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(static_cast<GLenum>(active));
        glUseProgram(static_cast<GLuint>(program));
    }
};

// Uploads interleaved vertices (floats per vertex given) into a new or reused
// buffer; attribute 0 takes three floats, attribute 2 (when per > 3) two.
bool upload(GLuint& vao, GLuint& vbo, const std::vector<float>& data, int per) {
    // Names are generated only on the first call, so a later call replaces the data in the same
    // buffer. The caller's previous vertex array is rebound afterwards, and the array buffer is
    // left unbound.
    if (!kgfx::current_context()) return false;
    if (!vao) glGenVertexArrays(1, &vao);
    if (!vbo) glGenBuffers(1, &vbo);
    GLint previous = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // The stride is per floats: with per 5 it is 20 bytes, and texture coordinates start 12 bytes
    // in.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, per * GLsizei(sizeof(float)), nullptr);
    if (per > 3) {
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, per * GLsizei(sizeof(float)),
                              reinterpret_cast<void*>(3 * sizeof(float)));
    }
    glBindVertexArray(static_cast<GLuint>(previous));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

// The one path that draws a stage mesh: `vertices` corners of triangles from
// a vertex array through a program, with `set_uniforms(program)` run once the
// program is in use; the GL state the draw changes is put back afterwards.
template <class SetUniforms>
void draw_mesh(GLuint program, GLuint vao, int vertices, SetUniforms set_uniforms) {
    // state is built before any change and destroyed after glDrawArrays, so the saved GL state is
    // put back once the draw ends.
    DrawState state;
    glUseProgram(program);
    set_uniforms(program);
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLES, 0, vertices);
}

// Without a current context the names cannot be deleted, but they are zeroed either way.
void free_buffers(GLuint& vao, GLuint& vbo) {
    if (kgfx::current_context()) {
        if (vbo) glDeleteBuffers(1, &vbo);
        if (vao) glDeleteVertexArrays(1, &vao);
    }
    vao = vbo = 0;
}

}  // namespace

// Builds M = T * R * S with a uniform scale, in column-major order: scale 2, no rotation and
// position (1,2,3) give a diagonal of 2, 2, 2, 1 and a last column of 1, 2, 3, 1.
void stage_model_matrix(double scale, const double position[3], const double rotation[3], float out16[16]) {
    double r[9];
    rotation3(rotation, r);
    std::fill(out16, out16 + 16, 0.0f);
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) out16[col * 4 + row] = float(r[col * 3 + row] * scale);
    out16[12] = float(position[0]);
    out16[13] = float(position[1]);
    out16[14] = float(position[2]);
    out16[15] = 1.0f;
}

// ---------------------------------------------------------------------------
// The shared wall projector
// ---------------------------------------------------------------------------

struct StageWallProjector {
    // The projector owns vao and vbo, which its destructor frees.
    GLuint vao = 0, vbo = 0;
    int vertices = 0;
    // camera is the ray origin in stage space; position, rotation and scale place the wall mesh.
    double scale = 1, position[3] = {0, 0, 0}, rotation[3] = {0, 0, 0}, camera[3] = {0, 0, 0};
    // Plane
    double plane_position[3] = {0, 0, 0}, plane_rotation[3] = {0, 0, 0}, plane_size[2] = {1, 1};
    // Cylinder and sphere
    int projection = 0;
    // For the cylinder, radius and height are its size; for the sphere, radius is the dome's
    // radius and floor is the floor height. orientation holds the angles about x, y and z.
    double centre[3] = {0, 0, 0}, radius = 0, height = 0, floor = 0, orientation[3] = {0, 0, 0};
    // The cylinder divides its u by this scale, and the sphere modes multiply uv by it.
    float texture_scale = 1.0f;

    ~StageWallProjector() { free_buffers(vao, vbo); }

    bool SetMesh(KrMeshObj* mesh) {
        // Needs texture coordinates and at least 3 vertices, drawn as plain triangles, three
        // vertices to each. A failed call keeps the earlier mesh, because vertices is only set
        // after the upload succeeds.
        if (!mesh || mesh->VertexCount() < 3 || !mesh->HasTexCoords()) return false;
        const int n = mesh->VertexCount();
        std::vector<float> data(size_t(n) * 5);
        for (int i = 0; i < n; ++i) {
            std::memcpy(&data[size_t(i) * 5], mesh->Positions() + size_t(i) * 3, 3 * sizeof(float));
            std::memcpy(&data[size_t(i) * 5 + 3], mesh->TexCoords() + size_t(i) * 2, 2 * sizeof(float));
        }
        if (!upload(vao, vbo, data, 5)) return false;
        vertices = n;
        return true;
    }

    // The wall program's uniforms and the input's binding for a mode.
    void SetUniforms(GLuint program, TextureRef* input, int mode) const {
        // The fragment program gets each point's stage position through model, which turns the
        // mesh into the same space as camera.
        float model[16];
        stage_model_matrix(scale, position, rotation, model);
        glUniformMatrix4fv(glGetUniformLocation(program, "model"), 1, GL_FALSE, model);
        glUniform1i(glGetUniformLocation(program, "mode"), mode);
        glUniform3f(glGetUniformLocation(program, "camera"), float(camera[0]), float(camera[1]),
                    float(camera[2]));
        double orient[9];
        float o[9];
        float c[3] = {float(centre[0]), float(centre[1]), float(centre[2])};
        // size carries radius and height for the cylinder; the sphere modes only use its x.
        float size[2] = {float(radius), float(height)};
        // For the plane, orient's columns are the plane's axes and the third is its normal. The
        // ray is cut with the plane through plane_position, and the offset along the first two
        // axes over the size, plus 0.5, gives uv; anything outside 0 to 1 is discarded. A 4x2
        // plane hit 1 unit along its x axis gives u=0.75.
        if (mode == 0) {
            rotation3(plane_rotation, orient);
            for (int i = 0; i < 9; ++i) o[i] = float(orient[i]);
            for (int i = 0; i < 3; ++i) c[i] = float(plane_position[i]);
            size[0] = float(plane_size[0]);
            size[1] = float(plane_size[1]);
        } else {
            // The inverse (transpose) of the panorama's orientation turns
            // stage directions into the panorama's frame.  `orientation`
            // holds the angles about x (tilt), y (pan) and z (roll).
            rotation3(orientation, orient);
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row) o[col * 3 + row] = float(orient[row * 3 + col]);
            // With projection 0 the cylinder is centred on the camera, so only direction matters;
            // other projections use the given centre.
            if (mode == 1 && projection == 0)
                for (int i = 0; i < 3; ++i) c[i] = float(camera[i]);
        }
        glUniform3fv(glGetUniformLocation(program, "centre"), 1, c);
        glUniformMatrix3fv(glGetUniformLocation(program, "orient"), 1, GL_FALSE, o);
        glUniform2fv(glGetUniformLocation(program, "size"), 1, size);
        // floor_y is used only by the dome mode.
        glUniform1f(glGetUniformLocation(program, "floor_y"), float(floor));
        glUniform1f(glGetUniformLocation(program, "tex_scale"), texture_scale);
        glUniform1i(glGetUniformLocation(program, "source"), 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, input->GetNode()->GlName());
        // Unbinding a sampler from unit 0 makes the texture object's own sampling parameters
        // apply.
        glBindSampler(0, 0);
        input->GetNode()->Apply();
    }

    // mode as in the fragment program; `degenerate` draws nothing.
    bool Draw(TextureRef* input, RBTextureRef* target, bool clear, int mode, bool degenerate) {
        // Fails without an input, a target, an uploaded mesh or a program. The target is bound
        // only if it is not bound already, and only then unbound again. The clear happens before
        // the degenerate check, so a degenerate wall still leaves a transparent target and returns
        // true.
        if (!input || !target || !vertices) return false;
        GLuint program = stage_program(g_wall_program, kWallVertex, kWallFragment, "stage wall projection");
        if (!program) return false;
        const bool bind = !target->IsBound();
        if (bind && !target->Bind()) return false;
        if (clear) {
            const float zero[4] = {0, 0, 0, 0};
            // Transparent black, so discarded fragments leave alpha at zero for the host's
            // background.
            GfxClearBackground(krgfxw::CLEAR_COLOUR, zero, 1.0f, 0);
        }
        if (!degenerate) draw_mesh(program, vao, vertices, [&](GLuint in_use) { SetUniforms(in_use, input, mode); });
        if (bind) target->UnBind(true);
        return true;
    }
};

namespace {
// Writes x, y and z into the three entries of out.
void set3(double out[3], double x, double y, double z) { out[0] = x, out[1] = y, out[2] = z; }
}  // namespace

// The members every wall renderer shares, each handing its values to the
// class's projector: making and freeing it, the mesh, and the wall's and the
// camera's placement.
#define STAGE_WALL_RENDERER_SHARED(Class)                                                              \
    Class::Class() : p_(new StageWallProjector()) {}                                                   \
    Class::~Class() { delete p_; }                                                                     \
    Class* Class::Create() { return kgfx::current_context() ? new Class() : nullptr; }                 \
    void Class::Destroy(Class* renderer) { delete renderer; }                                          \
    bool Class::SetMesh(KrMeshObj* mesh) { return p_->SetMesh(mesh); }                                 \
    void Class::SetScale(double scale) { p_->scale = scale; }                                          \
    void Class::SetPosition(double x, double y, double z) { set3(p_->position, x, y, z); }             \
    void Class::SetRotation(double x, double y, double z) { set3(p_->rotation, x, y, z); }             \
    void Class::SetCamera(double x, double y, double z) { set3(p_->camera, x, y, z); }

// ----- plane -----

STAGE_WALL_RENDERER_SHARED(GfxPlaneToWallRenderer)
void GfxPlaneToWallRenderer::SetPlanePosition(double x, double y, double z) {
    set3(p_->plane_position, x, y, z);
}
void GfxPlaneToWallRenderer::SetPlaneRotation(double x, double y, double z) {
    set3(p_->plane_rotation, x, y, z);
}
void GfxPlaneToWallRenderer::SetPlaneSize(double width, double height) {
    p_->plane_size[0] = width, p_->plane_size[1] = height;
}
// Written as !(x > 0), the test also catches NaN, so a plane with a NaN, infinite, zero or
// negative side draws nothing.
bool GfxPlaneToWallRenderer::Render(TextureRef* input, RBTextureRef* target, bool clear) {
    // A plane without area shows nothing.
    const bool degenerate = !(p_->plane_size[0] > 0 && p_->plane_size[1] > 0) ||
                            !std::isfinite(p_->plane_size[0]) || !std::isfinite(p_->plane_size[1]);
    return p_->Draw(input, target, clear, 0, degenerate);
}

// ----- cylinder -----

STAGE_WALL_RENDERER_SHARED(GfxCylindricalToWallRenderer)
void GfxCylindricalToWallRenderer::SetProjection(int type) { p_->projection = type; }
// Pan, tilt and roll arrive in that order but are stored as the angles about x, y and z, so tilt
// goes first.
void GfxCylindricalToWallRenderer::SetCylinderOrientation(double pan, double tilt, double roll) {
    set3(p_->orientation, tilt, pan, roll);  // angles about x, y, z
}
// The three axis arguments are ignored.
void GfxCylindricalToWallRenderer::SetCylinder(double x, double y, double z, double, double, double, double radius,
                                               double height) {
    // The axis is the stage's vertical in every caller.
    set3(p_->centre, x, y, z);
    p_->radius = radius;
    p_->height = height;
}
void GfxCylindricalToWallRenderer::SetTextureScale(float scale) { p_->texture_scale = scale; }
bool GfxCylindricalToWallRenderer::Render(TextureRef* input, RBTextureRef* target) {
    const bool degenerate = !(p_->radius > 0) || !(p_->height > 0) || !std::isfinite(p_->radius) ||
                            !std::isfinite(p_->height) || !(p_->texture_scale > 0) ||
                            !std::isfinite(p_->texture_scale);
    return p_->Draw(input, target, true, 1, degenerate);
}

// ----- sphere -----

STAGE_WALL_RENDERER_SHARED(GfxEquiToWallRenderer)
void GfxEquiToWallRenderer::SetProjection(int type) { p_->projection = type; }
void GfxEquiToWallRenderer::SetSphereOrientation(double pan, double tilt, double roll) {
    set3(p_->orientation, tilt, pan, roll);  // angles about x, y, z
}
void GfxEquiToWallRenderer::SetSphere(double x, double y, double z, double radius, double floor) {
    set3(p_->centre, x, y, z);
    p_->radius = radius;
    p_->floor = floor;
}
void GfxEquiToWallRenderer::SetTextureScale(float scale) { p_->texture_scale = scale; }
// Projection 1 selects the dome (mode 3) and anything else the plain sphere (mode 2). Mode 2 maps
// only the ray direction to equirectangular uv: direction (0,0,-1) gives (0.5,0.5), and (1,0,0)
// gives u=0.75. The dome sends downward rays to the floor plane within radius of the centre and
// the rest to the sphere, then maps the direction from the centre. Only the dome needs a positive
// radius.
bool GfxEquiToWallRenderer::Render(TextureRef* input, RBTextureRef* target) {
    const bool dome = p_->projection == 1;
    const bool degenerate = (dome && (!(p_->radius > 0) || !std::isfinite(p_->radius))) ||
                            !std::isfinite(p_->texture_scale);
    return p_->Draw(input, target, true, dome ? 3 : 2, degenerate);
}

// ---------------------------------------------------------------------------
// Materials, scenes and meshes
// ---------------------------------------------------------------------------

GfxMaterial::GfxMaterial() = default;
GfxMaterial::~GfxMaterial() = default;

void GfxMaterial::SetColour(float r, float g, float b, float a) {
    colour_[0] = r, colour_[1] = g, colour_[2] = b, colour_[3] = a;
}
void GfxMaterial::SetEmission(float r, float g, float b, float a) {
    emission_[0] = r, emission_[1] = g, emission_[2] = b, emission_[3] = a;
}
void GfxMaterial::SetSpecular(float r, float g, float b, float a) {
    specular_[0] = r, specular_[1] = g, specular_[2] = b, specular_[3] = a;
}

// Index i*5 hits 0, 5, 10 and 15, the diagonal, so both matrices start as the identity.
GfxSceneRenderer::GfxSceneRenderer() {
    std::fill(projection_, projection_ + 16, 0.0f);
    std::fill(view_, view_ + 16, 0.0f);
    for (int i = 0; i < 4; ++i) projection_[i * 5] = view_[i * 5] = 1.0f;
}
GfxSceneRenderer* GfxSceneRenderer::Create() { return new GfxSceneRenderer(); }
void GfxSceneRenderer::Destroy(GfxSceneRenderer* renderer) { delete renderer; }
// A null matrix is ignored here and in SetView; otherwise 16 floats are copied in column-major
// order.
void GfxSceneRenderer::SetProjection(const float* m16) {
    if (m16) std::memcpy(projection_, m16, sizeof projection_);
}
void GfxSceneRenderer::SetView(const float* m16) {
    if (m16) std::memcpy(view_, m16, sizeof view_);
}
// Begin and End only set the flag that GfxMeshRenderer::Draw requires.
void GfxSceneRenderer::Begin() { active_ = true; }
void GfxSceneRenderer::End() { active_ = false; }

// Like the wall renderers, a mesh renderer needs a current context to be created.
GfxMeshRenderer* GfxMeshRenderer::Create() {
    return kgfx::current_context() ? new GfxMeshRenderer() : nullptr;
}
void GfxMeshRenderer::Destroy(GfxMeshRenderer* renderer) { delete renderer; }
// free_buffers zeroes the names through references, so it is given local copies of the members.
GfxMeshRenderer::~GfxMeshRenderer() {
    GLuint a = vao_, b = vbo_;
    free_buffers(a, b);
}
bool GfxMeshRenderer::SetMesh(KrMeshObj* mesh) {
    // Only positions are used, uploaded three floats per vertex; a failed upload leaves the
    // earlier buffers and count in place.
    if (!mesh || mesh->VertexCount() < 3) return false;
    std::vector<float> data(mesh->Positions(), mesh->Positions() + size_t(mesh->VertexCount()) * 3);
    GLuint a = vao_, b = vbo_;
    if (!upload(a, b, data, 3)) return false;
    vao_ = a, vbo_ = b;
    vertices_ = mesh->VertexCount();
    return true;
}
void GfxMeshRenderer::SetScale(double scale) { scale_ = scale; }
void GfxMeshRenderer::SetPosition(double x, double y, double z) {
    position_[0] = x, position_[1] = y, position_[2] = z;
}
void GfxMeshRenderer::SetRotation(double x, double y, double z) {
    rotation_[0] = x, rotation_[1] = y, rotation_[2] = z;
}
void GfxMeshRenderer::SetMaterial(GfxMaterial* material) {
    // Only the colour is copied, so later changes to the material need another SetMaterial.
    if (material) std::memcpy(colour_, material->Colour(), sizeof colour_);
}
// Draws nothing outside Begin and End, before a mesh is set, or without a program. pv = P * V and
// mvp = pv * M, in column-major order (index c*4+r).
void GfxMeshRenderer::Draw(GfxSceneRenderer* scene) {
    if (!scene || !scene->Active() || !vertices_) return;
    GLuint program = stage_program(g_mesh_program, kMeshVertex, kMeshFragment, "stage mesh");
    if (!program) return;
    float model[16], pv[16] = {}, mvp[16] = {};
    stage_model_matrix(scale_, position_, rotation_, model);
    const float* p = scene->Projection();
    const float* v = scene->View();
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) pv[c * 4 + r] += p[k * 4 + r] * v[c * 4 + k];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) mvp[c * 4 + r] += pv[k * 4 + r] * model[c * 4 + k];
    // Blending is turned off for the draw and turned back on only if it was on before.
    GLint blend = glIsEnabled(GL_BLEND);
    glDisable(GL_BLEND);  // the material's colour is written as it is
    draw_mesh(program, vao_, vertices_, [&](GLuint in_use) {
        glUniformMatrix4fv(glGetUniformLocation(in_use, "mvp"), 1, GL_FALSE, mvp);
        glUniform4fv(glGetUniformLocation(in_use, "colour"), 1, colour_);
    });
    if (blend) glEnable(GL_BLEND);
}

// ---------------------------------------------------------------------------
// Distance transform of the alpha channel
// ---------------------------------------------------------------------------

namespace {

// Euclidean distance (in pixels) from every pixel to the nearest pixel where
// `inside` is true; a large value when there is none.  Two-pass exact
// transform (Felzenszwalb and Huttenlocher).
void distance_1d(const float* f, int n, float* d, int* v, float* z) {
    // Computes the lower envelope of parabolas (q-v)² + f[v]: v holds the chosen parabola vertices
    // and z the boundaries between them, so z needs n+1 entries. The output d is the squared
    // distance, not its root.
    int k = 0;
    v[0] = 0;
    z[0] = -1e20f;
    z[1] = 1e20f;
    for (int q = 1; q < n; ++q) {
        // s is the position where the parabola rooted at q meets the one at v[k]; an earlier
        // vertex stays only while s lies past its left boundary.
        float s = ((f[q] + float(q) * float(q)) - (f[v[k]] + float(v[k]) * float(v[k]))) / (2.0f * float(q - v[k]));
        while (s <= z[k]) {
            --k;
            s = ((f[q] + float(q) * float(q)) - (f[v[k]] + float(v[k]) * float(v[k]))) / (2.0f * float(q - v[k]));
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = 1e20f;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < float(q)) ++k;
        d[q] = (float(q) - float(v[k])) * (float(q) - float(v[k])) + f[v[k]];
    }
}

// Starts from squared distance 0 inside and 1e20 outside, transforms each column, then each row,
// and takes the root at the end. The scratch buffers are sized for max(w,h) and reused by both
// passes. With no inside pixel, the values stay near 1e20, so callers check for that first.
std::vector<float> distance_to(const std::vector<unsigned char>& inside, int w, int h) {
    const float inf = 1e20f;
    std::vector<float> grid(size_t(w) * size_t(h));
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = inside[i] ? 0.0f : inf;
    const int n = std::max(w, h);
    const size_t count = static_cast<size_t>(n);
    std::vector<float> f(count), d(count), z(count + 1);
    std::vector<int> v(count);
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) f[size_t(y)] = grid[size_t(y) * size_t(w) + size_t(x)];
        distance_1d(f.data(), h, d.data(), v.data(), z.data());
        for (int y = 0; y < h; ++y) grid[size_t(y) * size_t(w) + size_t(x)] = d[size_t(y)];
    }
    for (int y = 0; y < h; ++y) {
        float* row = &grid[size_t(y) * size_t(w)];
        distance_1d(row, w, d.data(), v.data(), z.data());
        for (int x = 0; x < w; ++x) row[x] = std::sqrt(d[size_t(x)]);
    }
    return grid;
}

}  // namespace

GfxDistanceTransform::GfxDistanceTransform() = default;
void GfxDistanceTransform::SetMetric(int metric) { metric_ = metric; }
void GfxDistanceTransform::Prepare() { prepared_ = true; }

// Thresholds the alpha of from at 0.5, takes a signed distance to the matte edge, moves the edge
// out by expand pixels and softens it over |feather| pixels, then writes the result into into with
// its RGB unchanged. source must be null or from itself.
bool GfxDistanceTransform::ExtendAlpha(TextureRef* source, RBTextureRef* from, RBTextureRef* into, double expand,
                                       double feather) {
    if (!from || !into || !kgfx::current_context() || !std::isfinite(expand) || !std::isfinite(feather)) return false;
    if (source && source != from) return false;  // only a target's own alpha is supported
    const int w = from->Width(), h = from->Height();
    if (w <= 0 || h <= 0 || into->Width() != w || into->Height() != h) return false;
    std::vector<float> rgba(size_t(w) * size_t(h) * 4);
    if (!from->ReadPixels(rgba.data())) return false;
    std::vector<unsigned char> in(size_t(w) * size_t(h)), out(in.size());
    bool any_in = false, any_out = false;
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = rgba[i * 4 + 3] >= 0.5f;
        out[i] = !in[i];
        any_in |= in[i] != 0;
        any_out |= out[i] != 0;
    }
    // Signed distance to the edge: positive inside the matte.
    std::vector<float> to_in = any_in ? distance_to(in, w, h) : std::vector<float>(in.size(), 1e9f);
    std::vector<float> to_out = any_out ? distance_to(out, w, h) : std::vector<float>(in.size(), 1e9f);
    const double soft = std::fabs(feather);
    for (size_t i = 0; i < in.size(); ++i) {
        // Pixel centres: an inside pixel next to the edge is half a pixel in.
        double signed_distance = in[i] ? double(to_out[i]) - 0.5 : 0.5 - double(to_in[i]);
        double s = signed_distance + expand;
        // The ramp is centred on the edge: with feather 2 and expand 0, s=0.5 gives alpha 0.75 and
        // s=-0.5 gives 0.25. A zero feather gives a hard step, where s >= 0 is opaque.
        double a = soft > 0 ? std::clamp(s / soft + 0.5, 0.0, 1.0) : (s >= 0 ? 1.0 : 0.0);
        rgba[i * 4 + 3] = float(a);
    }
    // The previous 2D texture binding is put back after the upload, as in Blend.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, into->GetNode()->GlName());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return true;
}
