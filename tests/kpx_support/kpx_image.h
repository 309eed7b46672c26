// Images made from a function of the pixel, for feeding plug-in nodes.
#pragma once

#include <array>
#include <functional>

#include "kpxhost.h"

// An image of w x h whose pixel (x, y) (y from the bottom) is fn(x, y).
kpxhost::Image make_image(int w, int h, const std::function<std::array<float, 4>(int x, int y)>& fn);
