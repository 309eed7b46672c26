// The "MatteWrap" program: the source's colour with the alpha of the band
// between the hard matte and its blurred copy.
#pragma once

#include <cstdint>

#include "kpx/simple_sokol_shader.h"

struct matte_wrap_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(matte_wrap_vs_params_t) == 64);

struct matte_wrap_fs_params_t {
    int32_t invert;  // 0
    float gain;      // 4
    uint8_t padding[8];
};
static_assert(sizeof(matte_wrap_fs_params_t) == 16);

// The descriptor of the program for a back end (5 Metal, 9 GLSL 410; null
// for any other).
const sg_shader_desc* matte_wrap_prog_shader_desc(sg_backend backend);

class MatteWrapShader final : public SimpleSokolShader<matte_wrap_vs_params_t, matte_wrap_fs_params_t> {
public:
    MatteWrapShader() {
        SetName("MatteWrap");
        builder = matte_wrap_prog_shader_desc;
    }
    // slot 0: destroys the shader as its own class.
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
};
