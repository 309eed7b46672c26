// Sources and descriptors of the highlight bloom programs, for Metal and
// GLSL 410.
#include "bloom_shaders.h"

#include "highlight_effect.h"
#include "mirrored_blur.h"

namespace {

// The glow, the blurred image's highlights, is laid over the image by the
// mode: added where the image is dark (protect highlights), added, or shown
// alone.
constexpr auto kBlockMembers = kpxcf::highlight_block_members("show_mask");

// The end of the first mode's branch, then the second mode's (the glow added)
// and the third's (the glow alone): the same text in both languages.
constexpr char kAddedAndGlowBranches[] =
    "    }\n"
    "    else if (_72.show_mask == 1)\n"
    "    {\n"
    "        colour = src + glow * _72.strength;\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        colour = glow * _72.strength;\n"
    "    }\n";

constexpr auto kBloomGlsl = kpxcf::glsl_highlight_text(
    "fs_params_bloom", kBlockMembers,
    "    vec3 src = texture(image_smp, uv).xyz;\n"
    "    vec3 colour;\n"
    "    if (_72.show_mask == 0)\n"
    "    {\n"
    "        colour = src + ((vec3(1.0) - src) * glow) * _72.strength;\n",
    kAddedAndGlowBranches,
    "    frag_color = vec4(colour, 1.0);\n");

constexpr auto kBloomMetal = kpxcf::metal_highlight_text(
    "fs_params_bloom", kBlockMembers,
    "    float3 src = image.sample(smp, in.uv).xyz;\n"
    "    float3 colour;\n"
    "    if (_72.show_mask == 0)\n"
    "    {\n"
    "        colour = src + ((float3(1.0) - src) * glow) * _72.strength;\n",
    kAddedAndGlowBranches,
    "    out.frag_color = float4(colour, 1.0);\n");

kpxsk::DescriptorVariants g_blur(kpxcf::MirroredBlurLayout("kpx_highlight_bloom_blur_shader"));

kpxsk::DescriptorVariants g_bloom(kpxcf::HighlightLayout("kpx_highlight_bloom_highlight_bloom_shader",
                                                         {kBloomGlsl.text, kBloomMetal.text}, "_72.show_mask"));

}  // namespace

const sg_shader_desc* kpx_highlight_bloom_blur_shader_desc(sg_backend backend) { return g_blur.Get(backend); }
const sg_shader_desc* kpx_highlight_bloom_highlight_bloom_shader_desc(sg_backend backend) {
    return g_bloom.Get(backend);
}
