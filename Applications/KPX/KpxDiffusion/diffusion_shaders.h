// The two programs of the diffusion effect: the mirrored one-direction blur
// and the mix of the blurred highlights back into the image, a highlight
// program whose block is kpxcf::highlight_fs_params_t.
#pragma once

#include "highlight_effect.h"
#include "kpx/shader_desc.h"

const sg_shader_desc* kpx_diffusion_blur_shader_desc(sg_backend backend);
const sg_shader_desc* kpx_diffusion_difussion_shader_desc(sg_backend backend);
