/*
 * NodeBench owns a list of nodes. PluginNode keeps each node it makes, ImageNode makes image nodes
 * that callers must keep themselves, and Clear or Destroy tear them down. Making a bench first
 * checks that the headless context exists.
 */
#include "node_bench.h"

#include <algorithm>

NodeBench::NodeBench() { EXPECT_NE(headless_context(), nullptr); }

NodeBench::~NodeBench() { Clear(); }

void NodeBench::Clear() {
    // Two passes: every instance is destroyed before the first node is deleted.
    for (KpxFXNode* node : nodes_)
        if (node->HasInstance()) node->Destroy();
    for (KpxFXNode* node : nodes_) delete node;
    nodes_.clear();
}

void NodeBench::Destroy(KpxFXNode* node) {
    auto kept = std::find(nodes_.begin(), nodes_.end(), node);
    if (kept == nodes_.end()) return;  // not the bench's node
    nodes_.erase(kept);
    if (node->HasInstance()) node->Destroy();
    delete node;
}

KpxFXNode* NodeBench::PluginNode(const kpxhost::Plugin& plugin) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!node) return nullptr;
    // A node whose instance cannot be made is deleted here and never kept.
    if (!node->Create()) {
        delete node;
        return nullptr;
    }
    nodes_.push_back(node);
    return node;
}

KpxFXNode* NodeBench::ImageNode(int width, int height, const std::vector<float>& rgba, TextureRef** texture) {
    TextureRef* made = TextureRef::FromPixels(width, height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
    if (!made) return nullptr;
    if (texture) *texture = made;
    KpxFXNode* node = KpxFXNode::NewImageNode(width, height);
    node->AddFrame(made);
    return node;
}
