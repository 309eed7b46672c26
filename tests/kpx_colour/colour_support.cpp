/*
 * Builds the nodes the colour tests render through and sends actions straight to a node's plug-in.
 * Each node made here is appended to nodes_, the bench's list, before it is returned, so the bench
 * holds it for the rest of the test. expect_capabilities goes through action, and action goes
 * through the node's own entry point.
 */
#include "colour_support.h"

#include <gtest/gtest.h>

KpxFXNode* Bench::Node(const kpxhost::Plugin& plugin, KpxGetSuite suites, bool* created) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!node) return nullptr;
    // The suite lookup is replaced before Create, so the plug-in sees the replacement while its
    // instance is made.
    if (suites) node->GetInformation()->get_suite = suites;
    // The node is recorded before Create, so a node whose instance fails is still held by the
    // bench even though null is returned.
    nodes_.push_back(node);
    bool ok = node->Create();
    if (created) *created = ok;
    return ok ? node : nullptr;
}

KpxFXNode* Bench::Frames(int width, int height, const std::vector<std::vector<float>>& frames) {
    KpxFXNode* node = KpxFXNode::NewImageNode(width, height);
    for (const std::vector<float>& rgba : frames) {
        TextureRef* texture = TextureRef::FromPixels(width, height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
        if (!texture) {
            // This node is not in nodes_ yet, so it is deleted here instead of being left behind.
            delete node;
            return nullptr;
        }
        texture->GetNode()->set_filter(16);  // nearest: every pixel is a case of its own
        node->AddFrame(texture);
    }
    nodes_.push_back(node);
    return node;
}

bool action(KpxFXNode* node, int code, void* data) {
    return node->LumethAction(node->GetInformation(), code, data);
}

void expect_capabilities(KpxFXNode* node, const std::array<uint8_t, 4>& want) {
    // Each byte starts as 0xAA, so a byte the plug-in never writes compares as 0xAA.
    uint8_t caps[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_TRUE(action(node, KPX_ACTION_QUERY_CAPS, caps));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(caps[i], want[i]) << "capability byte " << i;
}
