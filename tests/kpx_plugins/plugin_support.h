// Shared pieces of the plug-in tests: loading a plug-in, nodes fed with
// images, rendering and reading pixels back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kpx_test_support.h"
#include "node_bench.h"

// A fresh copy of the plug-in under another path, so that its library-wide
// state starts from nothing.
std::unique_ptr<kpxhost::Plugin> fresh_copy(const std::string& file);

struct Rgba {
    float r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream& operator<<(std::ostream& out, const Rgba& c);

// A frame read back from a float target, rows bottom first.
struct Frame {
    int width = 0, height = 0;
    std::vector<float> rgba;
    Rgba at(int x, int y) const {
        const float* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Owns the nodes of one test; the graphics context lives for the program.
class Bench : public NodeBench {
public:
    // A plug-in node with its instance; null when action 0 fails.
    KpxFXNode* Node(const kpxhost::Plugin& plugin);
    // An image node of a solid colour, or of the given RGBA floats (rows
    // bottom first).
    KpxFXNode* Solid(int width, int height, Rgba colour);
    KpxFXNode* Pixels(int width, int height, const std::vector<float>& rgba);
    // The last texture made by Solid or Pixels.
    TextureRef* last_texture = nullptr;
};
