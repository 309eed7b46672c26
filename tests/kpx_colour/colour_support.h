// Shared pieces of the colour and frame-structure plug-in tests: plug-ins
// loaded as the host loads them, nodes fed with float images (one or more
// frames), renders read back from float targets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "kpxhost.h"
#include "kpx_test_support.h"
#include "node_bench.h"

using Frame = FloatFrame;

// Owns the nodes of one test; the graphics context lives for the program.
class Bench : public NodeBench {
public:
    // A plug-in node; `suites` replaces the host's suite lookup before the
    // instance is made.  Null when action 0 fails (the node is then kept
    // without instance, for inspection).
    KpxFXNode* Node(const kpxhost::Plugin& plugin, KpxGetSuite suites = nullptr, bool* created = nullptr);
    // An image node with one texture per frame (each `width` x `height`
    // RGBA floats, rows bottom first), sampled nearest.
    KpxFXNode* Frames(int width, int height, const std::vector<std::vector<float>>& frames);
    KpxFXNode* Pixels(int width, int height, const std::vector<float>& rgba) { return Frames(width, height, {rgba}); }
};

// Sends an action to a node's plug-in.
bool action(KpxFXNode* node, int code, void* data);

// The capability bytes the node's plug-in answers (action 5) over bytes the
// host filled with 0xAA: a byte the plug-in leaves alone stays 0xAA.
void expect_capabilities(KpxFXNode* node, const std::array<uint8_t, 4>& want);
