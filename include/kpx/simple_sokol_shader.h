// The plug-in side of shader programs.
//
// A plug-in that draws with a program of its own gives, per program, one
// descriptor builder (sg_shader_builder) that returns the descriptor for the
// host's back end: SG_BACKEND_METAL (5) Metal source with entry "main0",
// SG_BACKEND_GLSL410 (9) GLSL "#version 410" with entry "main", null for any
// other back end.  Each variant lives in static storage and is filled on its
// first request (kpxsk::DescriptorVariants does this, from the program's
// kpxsk::ProgramLayout).  The program is fetched from the host's shader cache
// under a fixed key; uniforms travel in
// two blocks, the vertex block with the model-view-projection matrix
// (`vs_params`, 64 bytes) and the fragment block with the program's
// parameters.
//
// SimpleSokolShader wraps one such program; a subclass sets `name` and
// `builder` in its constructor and gives DeleteSelf.  Use for one draw: Load,
// Bind, fill `fs`, SetMVP, ApplyUniforms, draw, Unbind.  Destroying the
// object (DeleteSelf) releases the program from the cache.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "korvservices/slots.h"
#include "kpx/korvservices.h"
#include "kpx/shader_desc.h"

namespace kpxsk {

// Uploads both blocks as the host wants them: directly when the program
// takes blocks (Metal), otherwise through the descriptor for the program's
// back end.  False when neither can be done.
bool apply_uniforms(krgfxw::ShaderProgram* program, sg_shader_builder builder, const void* vs, int vs_size,
                    const void* fs, int fs_size);

// The back-end texts of one stage: GLSL 410 (entry "main") and Metal (entry
// "main0").
struct StageSources {
    const char* glsl = nullptr;
    const char* metal = nullptr;
};

// A vertex stage: its texts, the GLSL names of the attributes at locations 0
// (position), 1 (colour) and 2 (texture coordinate), null where the stage has
// none, and the "TEXCOORD" semantic index of each, -1 where none is given.
// Every vertex stage takes the "vs_params" block.
struct VertexStage {
    StageSources sources;
    const char* attr_names[3];
    int semantic_indices[3];
};

// One member of the fragment block as the GLSL text names it.
struct BlockMember {
    const char* glsl_name = nullptr;
    sg_uniform_type type = SG_UNIFORMTYPE_INVALID;
    int array_count = 0;
};

// Everything a program's descriptor holds, for both back ends.  Textures take
// slots 0, 1, ... in order, each with its own sampler; the block's members
// are the GLSL ones, in order.  Unused entries stay null.
struct ProgramLayout {
    const char* label = nullptr;
    const VertexStage* vertex = nullptr;
    StageSources fragment;
    size_t fs_block_size = 0;
    const char* textures[SG_MAX_SHADERSTAGE_SAMPLERS] = {};
    BlockMember fs_members[SG_MAX_UB_MEMBERS] = {};
};

// Fills a descriptor from a layout for one back end.  A layout without a vertex
// stage leaves the vertex half alone.
void describe_program(sg_shader_desc& desc, const ProgramLayout& layout, sg_backend backend);

// The descriptors of one program, one per back end, each filled on its first
// request: from a layout, or by the given functions.
class DescriptorVariants {
public:
    typedef void (*Fill)(sg_shader_desc& desc);
    DescriptorVariants(Fill metal, Fill glsl) : fill_metal_(metal), fill_glsl_(glsl) {}
    explicit DescriptorVariants(const ProgramLayout& layout) : layout_(layout), from_layout_(true) {}
    // The variant of a back end, or null for a back end other than 5 and 9.
    const sg_shader_desc* Get(sg_backend backend);

private:
    Fill fill_metal_ = nullptr, fill_glsl_ = nullptr;
    ProgramLayout layout_;
    bool from_layout_ = false;
    std::mutex mutex_;
    sg_shader_desc metal_{}, glsl_{};
    bool metal_filled_ = false, glsl_filled_ = false;
};

// Filling helpers.
// The vertex block every program has: "vs_params", 64 bytes; for GLSL one
// uniform "vs_params" of FLOAT4 x 4 in std140 layout.
void describe_vs_params(sg_shader_desc& desc, sg_backend backend);
// The vertex half of a descriptor: the stage's text, attribute names and
// semantics, and the "vs_params" block.
void describe_vertex_stage(sg_shader_desc& desc, const VertexStage& vertex, sg_backend backend);
// The pass-through vertex stage (position at 0, texture coordinate at 2) with
// its attribute names "VertexPosition" and "VertexTexCoord0".
void describe_passthrough_vertex(sg_shader_desc& desc, sg_backend backend);
// Texture `slot` of the fragment stage with its own sampler; for GLSL the
// combined sampler "<texture>_smp_<texture>" (glsl_name).
void describe_texture(sg_shader_desc& desc, int slot, const char* glsl_name);
// The fragment block's size; members (GLSL) are added with describe_fs_member.
void describe_fs_block(sg_shader_desc& desc, size_t size);
void describe_fs_member(sg_shader_desc& desc, const char* glsl_name, sg_uniform_type type, int array_count = 0);

// Sources of the pass-through vertex stage.
extern const char* const kGlslPassthroughVertex;
extern const char* const kMetalPassthroughVertex;
// That stage as a layout's vertex stage.
extern const VertexStage kPassthroughVertex;

}  // namespace kpxsk

// Slot 0 of the table is a deleting destructor one slot wide, so the class
// has DeleteSelf there and no C++ virtual destructor, which would take two
// slots and move Load and every later operation (korvservices/slots.h).  Each
// subclass destroys itself as its own class:
//   void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
// and a shader made with new is deleted with DeleteSelf(KORV_DELETE_FREE).
template <class VS, class FS>
class SimpleSokolShader {
public:
    char* name = nullptr;                        // the cache key
    krgfxw::ShaderProgram* program = nullptr;    // null until loaded
    sg_shader_builder builder = nullptr;
    VS vs{};
    FS fs{};

    static_assert(sizeof(VS) >= 64, "the vertex block holds the 4x4 matrix");

    SimpleSokolShader(const SimpleSokolShader&) = delete;
    SimpleSokolShader& operator=(const SimpleSokolShader&) = delete;

    // slot 0: runs the destructor and frees the object when flags has
    // KORV_DELETE_FREE.
    virtual void DeleteSelf(int flags) = 0;
    // slot 1: fetches the program from the cache (once).
    virtual bool Load() {
        if (program) return true;
        program = krgfxw::shader_cache::find_or_new_shader(name, builder, nullptr, nullptr);
        return program != nullptr;
    }
    // slot 2
    virtual bool Bind() {
        krgfxw::Context* context = GfxGetContext();
        return context && program && context->UseProgram(program) == 0;
    }
    // slot 3
    virtual bool Unbind() {
        krgfxw::Context* context = GfxGetContext();
        return context && context->UseProgram(nullptr) == 0;
    }
    // slot 4
    virtual void SetMVP() { std::memcpy(&vs, GfxGetModelViewProjectionMatrix(), 16 * sizeof(float)); }
    // slot 5
    virtual bool ApplyUniforms() {
        return kpxsk::apply_uniforms(program, builder, &vs, static_cast<int>(sizeof(VS)), &fs,
                                     static_cast<int>(sizeof(FS)));
    }

protected:
    SimpleSokolShader() = default;
    // Releases the program from the cache.  Not virtual: see DeleteSelf.
    ~SimpleSokolShader() {
        if (program) krgfxw::shader_cache::release_shader(program);
        std::free(name);
    }

    void SetName(const char* key) {
        std::free(name);
        name = key ? strdup(key) : nullptr;
    }
};
