// The nodes of one plug-in test on the program's headless context: image
// nodes made from float pixels, renders read back, controls set from text,
// and every node destroyed and deleted with the bench.
#pragma once

#include <vector>

#include "kpx_test_support.h"

// A render read back: RGBA floats, rows bottom first.
struct FloatFrame {
    int width = 0, height = 0;
    std::vector<float> rgba;
    const float* at(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

class NodeBench {
public:
    NodeBench();
    ~NodeBench();

    template <class FrameType>
    bool Render(KpxFXNode* node, int width, int height, FrameType& frame, double time = 0) {
        return render_frame(node, width, height, frame, time);
    }
    // Destroys the node's instance (when it has one) and deletes the node.
    void Destroy(KpxFXNode* node);
    bool Set(KpxFXNode* node, const char* key, const char* value) { return set_control(node, key, value); }

    // The bench owns its nodes: not copied.
    NodeBench(const NodeBench&) = delete;
    NodeBench& operator=(const NodeBench&) = delete;

protected:
    // A node of the plug-in with its instance, kept; null (and nothing kept)
    // when action 0 fails.
    KpxFXNode* PluginNode(const kpxhost::Plugin& plugin);
    // Destroys every instance, then deletes every node, in the order of
    // nodes_; the bench is empty after.
    void Clear();
    // An image node of one texture holding `rgba` (`width` x `height` RGBA
    // floats, rows bottom first), not yet kept; null when the texture cannot
    // be made.  `texture`, when given, receives the texture.
    static KpxFXNode* ImageNode(int width, int height, const std::vector<float>& rgba,
                                TextureRef** texture = nullptr);

    std::vector<KpxFXNode*> nodes_;
};
