// Named fragment programs of the host: "View360", the equirectangular sphere
// texturing of the 360-degree view.  The program lives in the shader cache
// under a host key (so it goes with the cache and the context), and is put in
// use as the host program that the primitive renderer draws with.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

namespace {

constexpr const char* kView360Key = "host.View360";

const char* const kView360Vertex =
    "#version 410\n"
    "uniform mat4 mvp;\n"
    "layout(location = 0) in vec3 VertexPosition;\n"
    "layout(location = 2) in vec3 VertexTexCoord0;\n"
    "out vec3 direction;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = mvp * vec4(VertexPosition, 1.0);\n"
    "    direction = VertexTexCoord0;\n"
    "}\n";

// The direction is interpolated linearly over the sphere's flat triangles;
// only its angle counts, so it is normalised per fragment.
const char* const kView360Fragment =
    "#version 410\n"
    "uniform sampler2D equirect;\n"
    "uniform vec4 window;\n"
    "in vec3 direction;\n"
    "layout(location = 0) out vec4 frag_colour;\n"
    "void main()\n"
    "{\n"
    "    const float pi = 3.14159265;\n"
    "    vec3 d = normalize(direction);\n"
    "    float u = atan(d.z, d.x) / (2.0 * pi) + 0.5;\n"
    "    float v = acos(clamp(d.y, -1.0, 1.0)) / pi;\n"
    "    frag_colour = texture(equirect, window.xy + vec2(u, v) * window.zw);\n"
    "}\n";

const sg_shader_desc* view360_desc(sg_backend backend) {
    static sg_shader_desc desc{};
    if (backend != SG_BACKEND_GLSL410) return nullptr;
    if (!desc.vs.source) {
        desc.vs.source = kView360Vertex;
        desc.vs.entry = "main";
        desc.fs.source = kView360Fragment;
        desc.fs.entry = "main";
        desc.attrs[SG_ATTR_POSITION].name = "VertexPosition";
        desc.attrs[SG_ATTR_TEXCOORD].name = "VertexTexCoord0";
        desc.label = "View360";
    }
    return &desc;
}

}  // namespace

void krFragentProgram::Forget(krgfxw::ShaderProgram*, void* user) {
    static_cast<krFragentProgram*>(user)->program_ = nullptr;
}

krFragentProgram* krFragentProgram::GetProgram(const char* name, int, uint64_t, int, int, int) {
    if (!name || std::strcmp(name, "View360") != 0) {
        msgerror("KorvServices: no fragment program '%s'", name ? name : "");
        return nullptr;
    }
    static krFragentProgram* view360 = new krFragentProgram();
    if (!view360->program_)
        view360->program_ = krgfxw::shader_cache::find_or_new_shader(kView360Key, view360_desc, Forget, view360);
    return view360->program_ ? view360 : nullptr;
}

void krFragentProgram::configure(const void*) {}

bool krFragentProgram::push_shader(bool) {
    krgfxw::Context* context = kgfx::current_context();
    if (!context || !program_) return false;
    previous_host_program_ = context->host_program;
    context->host_program = program_->GlName();
    pushed_ = true;
    glUseProgram(program_->GlName());
    glUniform1i(glGetUniformLocation(program_->GlName(), "equirect"), 0);
    glUniform4fv(glGetUniformLocation(program_->GlName(), "window"), 1, window_);
    return true;
}

void krFragentProgram::pop_shader() {
    krgfxw::Context* context = kgfx::current_context();
    if (!pushed_ || !context) return;
    context->host_program = previous_host_program_;
    pushed_ = false;
    glUseProgram(previous_host_program_);
}

void krFragentProgram::set_sphere_tx_xywh(float x, float y, float width, float height, float) {
    window_[0] = x, window_[1] = y, window_[2] = width, window_[3] = height;
    if (pushed_ && program_) glUniform4fv(glGetUniformLocation(program_->GlName(), "window"), 1, window_);
}

void krFragentProgram::update_mvp_mat(const float* mvp16) {
    if (!pushed_ || !program_) return;
    glUniformMatrix4fv(glGetUniformLocation(program_->GlName(), "mvp"), 1, GL_FALSE,
                       mvp16 ? mvp16 : GfxGetModelViewProjectionMatrix());
}
