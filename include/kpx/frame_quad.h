// Drawing a whole frame as one textured quad with the host's primitive
// renderer, for the plug-ins that run a full-frame program of their own.
#pragma once

#include "kpx/korvservices.h"

namespace kpx {

// Draws the rectangle from (0, 0) to (width, height) as one triangle strip
// with texture coordinates from (0, 0) at the origin to (1, 1) at the far
// corner, through the program and matrices in use.  False when the context
// has no primitive renderer; then nothing is drawn.
inline bool DrawFrameQuad(krgfxw::Context* context, int width, int height) {
    GfxPrimitiveRenderer* quad = GfxPrimitiveRenderer::Get(context);
    if (!quad) return false;
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    quad->Begin(GFX_TRIANGLE_STRIP);
    quad->TexCoord2f(0, 0);
    quad->Vertex2f(0, 0);
    quad->TexCoord2f(0, 1);
    quad->Vertex2f(0, h);
    quad->TexCoord2f(1, 0);
    quad->Vertex2f(w, 0);
    quad->TexCoord2f(1, 1);
    quad->Vertex2f(w, h);
    quad->End();
    return true;
}

}  // namespace kpx
