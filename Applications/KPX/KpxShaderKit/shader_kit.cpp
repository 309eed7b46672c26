// The plug-in side of shader programs: uniform upload and descriptor filling.
#include "kpx/simple_sokol_shader.h"

namespace kpxsk {

const char* const kGlslPassthroughVertex =
    "#version 410\n"
    "\n"
    "uniform vec4 vs_params[4];\n"
    "layout(location = 0) in vec3 VertexPosition;\n"
    "layout(location = 2) in vec3 VertexTexCoord0;\n"
    "out vec2 texcoord;\n"
    "\n"
    "void main()\n"
    "{\n"
    "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = mvp * vec4(VertexPosition, 1.0);\n"
    "    texcoord = VertexTexCoord0.xy;\n"
    "}\n";

const char* const kMetalPassthroughVertex =
    "#include <metal_stdlib>\n"
    "#include <simd/simd.h>\n"
    "\n"
    "using namespace metal;\n"
    "\n"
    "struct vs_params\n"
    "{\n"
    "    float4x4 ModelViewProjectionMatrix;\n"
    "};\n"
    "\n"
    "struct main0_out\n"
    "{\n"
    "    float2 texcoord [[user(locn0)]];\n"
    "    float4 gl_Position [[position]];\n"
    "};\n"
    "\n"
    "struct main0_in\n"
    "{\n"
    "    float3 VertexPosition [[attribute(0)]];\n"
    "    float3 VertexTexCoord0 [[attribute(2)]];\n"
    "};\n"
    "\n"
    "vertex main0_out main0(main0_in in [[stage_in]], constant vs_params& _21 [[buffer(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    out.gl_Position = _21.ModelViewProjectionMatrix * float4(in.VertexPosition, 1.0);\n"
    "    out.texcoord = in.VertexTexCoord0.xy;\n"
    "    return out;\n"
    "}\n";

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

const sg_shader_desc* DescriptorVariants::Get(sg_backend backend) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (backend) {
    case SG_BACKEND_METAL:
        if (!fill_metal_) return nullptr;
        if (!metal_filled_) {
            fill_metal_(metal_);
            metal_filled_ = true;
        }
        return &metal_;
    case SG_BACKEND_GLSL410:
        if (!fill_glsl_) return nullptr;
        if (!glsl_filled_) {
            fill_glsl_(glsl_);
            glsl_filled_ = true;
        }
        return &glsl_;
    default:
        return nullptr;
    }
}

void describe_vs_params(sg_shader_desc& desc, sg_backend backend) {
    sg_shader_uniform_block_desc& block = desc.vs.uniform_blocks[0];
    block.size = 64;
    if (backend == SG_BACKEND_GLSL410) {
        block.layout = SG_UNIFORMLAYOUT_STD140;
        block.uniforms[0] = {"vs_params", SG_UNIFORMTYPE_FLOAT4, 4};
    }
}

void describe_passthrough_vertex(sg_shader_desc& desc, sg_backend backend) {
    if (backend == SG_BACKEND_GLSL410) {
        desc.vs.source = kGlslPassthroughVertex;
        desc.vs.entry = "main";
        desc.attrs[SG_ATTR_POSITION].name = "VertexPosition";
        desc.attrs[SG_ATTR_TEXCOORD].name = "VertexTexCoord0";
    } else {
        desc.vs.source = kMetalPassthroughVertex;
        desc.vs.entry = "main0";
    }
    desc.attrs[SG_ATTR_POSITION].sem_name = "TEXCOORD";
    desc.attrs[SG_ATTR_POSITION].sem_index = 0;
    desc.attrs[SG_ATTR_TEXCOORD].sem_name = "TEXCOORD";
    desc.attrs[SG_ATTR_TEXCOORD].sem_index = 1;
    describe_vs_params(desc, backend);
}

void describe_texture(sg_shader_desc& desc, int slot, const char* glsl_name) {
    if (slot < 0 || slot >= SG_MAX_SHADERSTAGE_SAMPLERS) return;
    desc.fs.images[slot] = {true, false, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT};
    desc.fs.samplers[slot] = {true, SG_SAMPLERTYPE_FILTERING};
    desc.fs.image_sampler_pairs[slot] = {true, slot, slot, glsl_name};
}

void describe_fs_block(sg_shader_desc& desc, size_t size) {
    desc.fs.uniform_blocks[0].size = (size + 15) / 16 * 16;
    desc.fs.uniform_blocks[0].layout = SG_UNIFORMLAYOUT_STD140;
}

void describe_fs_member(sg_shader_desc& desc, const char* glsl_name, sg_uniform_type type, int array_count) {
    for (sg_shader_uniform_desc& u : desc.fs.uniform_blocks[0].uniforms)
        if (u.type == SG_UNIFORMTYPE_INVALID) {
            u = {glsl_name, type, array_count};
            return;
        }
}

}  // namespace kpxsk
