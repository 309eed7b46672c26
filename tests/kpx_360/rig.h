// Shared pieces of the 360-degree plug-in tests: the one graphics context of
// the test program and a host with one loaded plug-in.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "kpx/node_data.h"
#include "kpxhost.h"
#include "kpx_image.h"
#include "kpx_test_support.h"
#include "plugin_rig.h"

using kpxhost::Image;

// Red = u and green = v of the pixel centre (texture coordinates), blue 1:
// every sample tells where in the image it was taken.
Image uv_image(int w, int h);

using Rig = PluginRig;

const KpxControl* control(KpxFXNode* node, const char* key);
double value(KpxFXNode* node, const char* key);

// Bilinear sample of an image at texture coordinates, clamped at the edges
// (what a linear sampler reads).
std::array<double, 4> sample(const Image& image, double u, double v);
