// The "RgbeToFloat" program: stored RGBE pixels (an 8-bit RGBA texture) to
// floating-point colour, (R, G, B) x 2^(E - 136) with alpha 1; E = 0 is
// black.
#pragma once

#include <cstdint>

#include "kpx/simple_sokol_shader.h"

struct rgbe_to_float_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(rgbe_to_float_vs_params_t) == 64);

// The descriptor of the program for a back end (5 Metal, 9 GLSL 410; null
// for any other).
const sg_shader_desc* rgbe_to_float_prog_shader_desc(sg_backend backend);

// The fragment block is one int32 that stays 0.
class RgbeToFloatShader final : public SimpleSokolShader<rgbe_to_float_vs_params_t, int32_t> {
public:
    RgbeToFloatShader() {
        SetName("RgbeToFloat");
        builder = rgbe_to_float_prog_shader_desc;
    }
    // slot 0: destroys the shader as its own class.
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
};
