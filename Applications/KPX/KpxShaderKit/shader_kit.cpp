// The plug-in side of shader programs: uniform upload and descriptor filling.
#include "kpx/simple_sokol_shader.h"

#include "kpx/shader_text.h"

namespace kpxsk {

// Attribute slot 1 is left out, matching the null name and the -1 semantic index that
// kPassthroughVertex gives it; only x and y of the texture coordinates reach the fragment stage.
constexpr auto kGlslPassthroughVertexText = glsl_vertex_text(
    join_texts(glsl_attribute(0, "vec3", "VertexPosition"), glsl_attribute(2, "vec3", "VertexTexCoord0"),
               glsl_out("vec2", "texcoord")),
    "VertexPosition", "    texcoord = VertexTexCoord0.xy;\n");
const char* const kGlslPassthroughVertex = kGlslPassthroughVertexText.text;

constexpr auto kMetalPassthroughVertexText = metal_vertex_text(
    metal_varying(0, "float2", "texcoord"),
    join_texts(metal_attribute(0, "float3", "VertexPosition"), metal_attribute(2, "float3", "VertexTexCoord0")),
    "_21", "VertexPosition", "    out.texcoord = in.VertexTexCoord0.xy;\n");
const char* const kMetalPassthroughVertex = kMetalPassthroughVertexText.text;

// Uploads through the program first, and a zero answer for the vertex block counts as success
// whatever the fragment block answers; otherwise it builds the descriptor for the program's back
// end with `builder` and sets uniforms and bindings from that, answering false when there is no
// program, no builder or no descriptor.
bool apply_uniforms(krgfxw::ShaderProgram* program, sg_shader_builder builder, const void* vs, int vs_size,
                    const void* fs, int fs_size) {
    if (!program) return false;
    if (program->SetUniformBlock(0, vs, vs_size) == 0) {
        program->SetUniformBlock(1, fs, fs_size);
        return true;
    }
    if (!builder) return false;
    const sg_shader_desc* desc = builder(program->IsMetal() ? SG_BACKEND_METAL : SG_BACKEND_GLSL410);
    if (!desc) return false;
    krgfxw::set_uniforms_and_bindings(desc, vs, fs, program);
    return true;
}

const VertexStage kPassthroughVertex = {
    {kGlslPassthroughVertex, kMetalPassthroughVertex},
    {"VertexPosition", nullptr, "VertexTexCoord0"},
    {0, -1, 1},
};

// Filled once per back end, on its first request and under the mutex so that two first calls
// cannot fill it together; later calls return the stored descriptor.
const sg_shader_desc* DescriptorVariants::Get(sg_backend backend) {
    std::lock_guard<std::mutex> lock(mutex_);
    sg_shader_desc* desc = nullptr;
    bool* filled = nullptr;
    Fill fill = nullptr;
    switch (backend) {
    case SG_BACKEND_METAL:
        desc = &metal_, filled = &metal_filled_, fill = fill_metal_;
        break;
    case SG_BACKEND_GLSL410:
        desc = &glsl_, filled = &glsl_filled_, fill = fill_glsl_;
        break;
    default:
        return nullptr;
    }
    // With neither a layout nor a fill function for this back end there is nothing to fill from;
    // the flag stays unset, so every call answers null.
    if (!from_layout_ && !fill) return nullptr;
    if (!*filled) {
        if (from_layout_)
            describe_program(*desc, layout_, backend);
        else
            fill(*desc);
        *filled = true;
    }
    return desc;
}

void describe_vertex_stage(sg_shader_desc& desc, const VertexStage& vertex, sg_backend backend) {
    const bool glsl = backend == SG_BACKEND_GLSL410;
    desc.vs.source = glsl ? vertex.sources.glsl : vertex.sources.metal;
    desc.vs.entry = glsl ? "main" : "main0";
    // Names are set only for GLSL, which binds attributes by name; semantics are set for any back
    // end where the index is 0 or more, so kPassthroughVertex's {0, -1, 1} gives attribute 0
    // TEXCOORD0, attribute 2 TEXCOORD1 and attribute 1 none.
    for (int i = 0; i < 3; ++i) {
        if (glsl && vertex.attr_names[i]) desc.attrs[i].name = vertex.attr_names[i];
        if (vertex.semantic_indices[i] >= 0) {
            desc.attrs[i].sem_name = "TEXCOORD";
            desc.attrs[i].sem_index = vertex.semantic_indices[i];
        }
    }
    describe_vs_params(desc, backend);
}

void describe_program(sg_shader_desc& desc, const ProgramLayout& layout, sg_backend backend) {
    const bool glsl = backend == SG_BACKEND_GLSL410;
    if (layout.vertex) describe_vertex_stage(desc, *layout.vertex, backend);
    desc.fs.source = glsl ? layout.fragment.glsl : layout.fragment.metal;
    desc.fs.entry = glsl ? "main" : "main0";
    describe_fs_block(desc, layout.fs_block_size);
    // Textures are taken in slot order until the first null name, so a gap ends the list.
    for (int slot = 0; slot < SG_MAX_SHADERSTAGE_SAMPLERS && layout.textures[slot]; ++slot)
        describe_texture(desc, slot, layout.textures[slot]);
    // Members are described for GLSL only and stop at the first one without a name.
    if (glsl)
        for (const BlockMember& member : layout.fs_members) {
            if (!member.glsl_name) break;
            describe_fs_member(desc, member.glsl_name, member.type, member.array_count);
        }
    desc.label = layout.label;
}

void describe_vs_params(sg_shader_desc& desc, sg_backend backend) {
    sg_shader_uniform_block_desc& block = desc.vs.uniform_blocks[0];
    // 64 bytes, one 4x4 float matrix; GLSL sees it as an std140 array of four vec4 named
    // vs_params.
    block.size = 64;
    if (backend == SG_BACKEND_GLSL410) {
        block.layout = SG_UNIFORMLAYOUT_STD140;
        block.uniforms[0] = {"vs_params", SG_UNIFORMTYPE_FLOAT4, 4};
    }
}

void describe_passthrough_vertex(sg_shader_desc& desc, sg_backend backend) {
    describe_vertex_stage(desc, kPassthroughVertex, backend);
}

// Image, sampler and their pairing share the slot index; a slot out of range is ignored, leaving
// the descriptor as it was.
void describe_texture(sg_shader_desc& desc, int slot, const char* glsl_name) {
    if (slot < 0 || slot >= SG_MAX_SHADERSTAGE_SAMPLERS) return;
    desc.fs.images[slot] = {true, false, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT};
    desc.fs.samplers[slot] = {true, SG_SAMPLERTYPE_FILTERING};
    desc.fs.image_sampler_pairs[slot] = {true, slot, slot, glsl_name};
}

void describe_fs_block(sg_shader_desc& desc, size_t size) {
    // Rounded up to a multiple of 16 for std140: 20 bytes become 32, and 32 stays 32.
    desc.fs.uniform_blocks[0].size = (size + 15) / 16 * 16;
    desc.fs.uniform_blocks[0].layout = SG_UNIFORMLAYOUT_STD140;
}

void describe_fs_member(sg_shader_desc& desc, const char* glsl_name, sg_uniform_type type, int array_count) {
    // Taken by the first unused entry, so members keep the order of the calls; when no entry is
    // left the member is dropped.
    for (sg_shader_uniform_desc& u : desc.fs.uniform_blocks[0].uniforms)
        if (u.type == SG_UNIFORMTYPE_INVALID) {
            u = {glsl_name, type, array_count};
            return;
        }
}

}  // namespace kpxsk
