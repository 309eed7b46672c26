// The host's text drawing behind the "Font" suite.
#pragma once

#include "kpx/kpx.h"

namespace kgfx {

// A font of a name ("DejaVu Sans", "DejaVu Sans Mono Bold", or a font file's
// path) at a pixel size; null for sizes below 1 or above 2048 or a font that
// cannot be read.  Fonts live until the context goes.
KpxFont font_get(const char* name, float size_x, float size_y);
// Width of the text and the height of one line, in pixels.
void font_measure(KpxFont font, const char* text, float* width, float* height);
void font_begin();
void font_set_colour(float r, float g, float b, float a);
// Draws the text into the box (x, y)-(x + box_width, y + box_height) of the
// bound target, premultiplied (blending is the caller's).
void font_draw(KpxFont font, const char* text, float x, float y, float box_width, float box_height, int flags);

}  // namespace kgfx
