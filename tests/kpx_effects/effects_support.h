// Shared pieces of the effect plug-in tests: the one graphics context of the
// test program, a host with a loaded plug-in, images, and reference
// arithmetic of the effects' programs done on the CPU.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/node_data.h"
#include "kpxhost.h"
#include "kpx_image.h"
#include "kpx_test_support.h"
#include "plugin_rig.h"

using kpxhost::Image;

// The headless context of the test program, made on first use and closed
// when the program ends.  The shader cache lives as long as it.
inline krgfxw::Context* effects_context() { return headless_context(); }

Image solid(int w, int h, float r, float g, float b, float a = 1.0f);

// One plug-in loaded into a host of its own.  Nodes are destroyed (action 1)
// with the rig.
using EffectRig = PluginRig;

// ----- CPU references of the programs' arithmetic (double precision) -----

// A texel with clamping at the edges, as the programs' samplers read it at
// texel centres.
std::array<double, 4> texel(const Image& image, int x, int y);

// The one-direction blur: taps -radius..radius, S-curve weights, alpha 1; a
// radius below 1 copies.  `vertical` picks the direction.  No mirroring.
Image blur_pass(const Image& image, double radius, bool vertical);
// Both passes (vertical, then horizontal): the effects' blurred image in the
// input's orientation.
Image blur(const Image& image, double radius);

// H(p) = p * smoothstep(t - 0.5, t + 0.5, mean of p).
std::array<double, 3> highlight(const std::array<double, 4>& p, double threshold);

// Largest absolute difference over all channels (or the rgb channels only).
double max_difference(const Image& a, const Image& b, bool rgb_only = false);
