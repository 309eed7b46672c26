// Shader descriptors: how a plug-in describes one shader program to the
// host's shader cache.
//
// A descriptor holds the vertex and fragment sources for one back end, the
// entry point names, the uniform blocks with their members, the textures and
// samplers of the fragment stage and the vertex attribute names.  The types
// follow the shape of a sokol-style graphics layer; only what the host reads
// is declared.  Fields a builder does not fill stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

// The back end the host runs.  Only two are in use.
enum sg_backend {
    SG_BACKEND_METAL = 5,    // Metal source, entry "main0"
    SG_BACKEND_GLSL410 = 9,  // GLSL "#version 410" source, entry "main"
};

enum sg_uniform_type {
    SG_UNIFORMTYPE_INVALID = 0,
    SG_UNIFORMTYPE_FLOAT,
    SG_UNIFORMTYPE_FLOAT2,
    SG_UNIFORMTYPE_FLOAT3,
    SG_UNIFORMTYPE_FLOAT4,
    SG_UNIFORMTYPE_INT,
    SG_UNIFORMTYPE_INT2,
    SG_UNIFORMTYPE_INT3,
    SG_UNIFORMTYPE_INT4,
    SG_UNIFORMTYPE_MAT4,
};

// std140: scalars at 4-byte, two-component vectors at 8-byte and larger
// types at 16-byte alignment; every array element takes 16 bytes.  Native:
// members packed one after another.
enum sg_uniform_layout {
    SG_UNIFORMLAYOUT_DEFAULT = 0,  // same as std140
    SG_UNIFORMLAYOUT_NATIVE = 1,
    SG_UNIFORMLAYOUT_STD140 = 2,
};

enum sg_image_type { SG_IMAGETYPE_DEFAULT = 0, SG_IMAGETYPE_2D = 1 };
enum sg_image_sample_type { SG_IMAGESAMPLETYPE_DEFAULT = 0, SG_IMAGESAMPLETYPE_FLOAT = 1 };
enum sg_sampler_type { SG_SAMPLERTYPE_DEFAULT = 0, SG_SAMPLERTYPE_FILTERING = 1 };

enum {
    SG_MAX_VERTEX_ATTRIBUTES = 16,
    SG_MAX_SHADERSTAGE_UBS = 4,
    SG_MAX_UB_MEMBERS = 16,
    SG_MAX_SHADERSTAGE_IMAGES = 12,
    SG_MAX_SHADERSTAGE_SAMPLERS = 8,
    SG_MAX_SHADERSTAGE_IMAGESAMPLERPAIRS = 12,
};

// Vertex attribute locations of every program (the layout of the host's
// primitive and blit renderers).
enum {
    SG_ATTR_POSITION = 0,  // vec3
    SG_ATTR_COLOUR = 1,    // vec4
    SG_ATTR_TEXCOORD = 2,  // vec3
};

struct sg_shader_attr_desc {
    const char* name;  // GLSL attribute name; bound at this entry's index
    const char* sem_name;
    int sem_index;
};

struct sg_shader_uniform_desc {
    const char* name;  // GLSL uniform name, e.g. "vs_params" or "_43.gain"
    sg_uniform_type type;
    int array_count;   // 0 or 1: a single value
};

struct sg_shader_uniform_block_desc {
    size_t size;  // bytes, a multiple of 16
    sg_uniform_layout layout;
    sg_shader_uniform_desc uniforms[SG_MAX_UB_MEMBERS];
};

struct sg_shader_image_desc {
    bool used;
    bool multisampled;
    sg_image_type image_type;
    sg_image_sample_type sample_type;
};

struct sg_shader_sampler_desc {
    bool used;
    sg_sampler_type sampler_type;
};

// A texture and its sampler as the GLSL source sees them: one combined
// sampler named "<texture>_<sampler>".  Pair i is bound to texture unit i.
struct sg_shader_image_sampler_pair_desc {
    bool used;
    int image_slot;
    int sampler_slot;
    const char* glsl_name;
};

struct sg_shader_stage_desc {
    const char* source;
    const char* entry;
    sg_shader_uniform_block_desc uniform_blocks[SG_MAX_SHADERSTAGE_UBS];
    sg_shader_image_desc images[SG_MAX_SHADERSTAGE_IMAGES];
    sg_shader_sampler_desc samplers[SG_MAX_SHADERSTAGE_SAMPLERS];
    sg_shader_image_sampler_pair_desc image_sampler_pairs[SG_MAX_SHADERSTAGE_IMAGESAMPLERPAIRS];
};

struct sg_shader_desc {
    sg_shader_attr_desc attrs[SG_MAX_VERTEX_ATTRIBUTES];
    sg_shader_stage_desc vs;
    sg_shader_stage_desc fs;
    const char* label;
};

// A descriptor builder: the descriptor for a back end, or null when the
// program has no variant for it.
typedef const sg_shader_desc* (*sg_shader_builder)(sg_backend backend);
