// The two programs of the highlight bloom effect: the mirrored one-direction
// blur and the addition of the blurred highlights to the image, a highlight
// program whose block is kpxcf::highlight_fs_params_t.
#pragma once

#include "highlight_effect.h"
#include "kpx/shader_desc.h"

const sg_shader_desc* kpx_highlight_bloom_blur_shader_desc(sg_backend backend);
const sg_shader_desc* kpx_highlight_bloom_highlight_bloom_shader_desc(sg_backend backend);
