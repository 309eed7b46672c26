// Shared state of the graphics layer inside KorvServices.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstddef>
#include <span>
#include <string>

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
// With `copy_only` the host's copy program is used whatever is in use.
void draw_quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
               TextureRef* texture, bool copy_only = false);

// Floats per vertex of the host's vertex layout: position 3, colour 4,
// texture coordinate 3 (attribute locations 0, 1 and 2).
constexpr int kVertexFloats = 10;
// Draws `count` vertices of that layout with the program that is in use.
void submit_vertices(GLenum mode, const float* vertices, int count);

// A program compiled and linked from a vertex and a fragment stage, or the
// step where that stopped: `program` is 0 then, `failed_stage` names the
// shader type that does not compile (0 when both compile and the link fails)
// and `log` holds the driver's log of that step.
struct LinkedProgram {
    GLuint program = 0;
    GLenum failed_stage = 0;
    std::string log;
};

// Compiles the two stages and links them, binding `attribute_names[i]` to
// attribute location i first (null names are left to the linker).  The log
// of a failed step is read into a buffer of `log_size` bytes.  Nothing is
// reported and nothing that was made is left behind on failure: the caller
// words its own message.
LinkedProgram link_program(const char* vertex_source, const char* fragment_source,
                           std::span<const char* const> attribute_names, std::size_t log_size);

// Compiles and links a host program from two GLSL sources; 0 on failure
// (logged).
GLuint build_host_program(const char* vertex_source, const char* fragment_source, const char* what);

// The renderers, shaders, fonts and passes made per context; freed before
// the context goes.
void release_renderers(krgfxw::Context* context);
void release_fonts();

// GFX.SetLineMask: the stencil of the bound target passes one field only.
void set_line_mask(int width, int height, int field);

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
