// Shared state of the graphics layer inside KorvServices.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "kpx/korvservices.h"

namespace kgfx {

// The one context of the process (null until created).
krgfxw::Context*& current_context();

// The render target stack: the bound targets, innermost last.
struct BoundTarget {
    RBTextureRef* target;
    GLint viewport[4];
    std::array<float, 16> projection;
};
std::vector<BoundTarget>& target_stack();

// Draws one quad of four corners (x0, y0)-(x1, y1) in the current matrices
// with texture coordinates (u0, v0)-(u1, v1), using the program in use or the
// host's copy program (bound to `texture`, when given).
void draw_quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
               TextureRef* texture);

// Frees the host's own GL objects (before the context goes).
void release_host_objects();

// Drops pending OpenGL error flags, so that the next glGetError speaks of
// the calls that follow.
inline void clear_errors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// Blending is switched off at the start of every node render.
void reset_blending();

}  // namespace kgfx
