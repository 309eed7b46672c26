/*
 * PluginRig loads one plug-in and starts its own kpxhost::Host. Construction stops at the first
 * failure and leaves the reason in error_. NewEffect, NewSource and Render go through the host,
 * while Set and Action go straight to a node.
 */
#include "plugin_rig.h"

#include <gtest/gtest.h>

#include "kpx_test_support.h"

PluginRig::PluginRig(const std::string& plugin_file) {
    if (!headless_context()) {
        error_ = "no headless graphics context";
        return;
    }
    plugin_ = kpxhost::Plugin::Load(bin_path(plugin_file), error_);
    // The host starts only when the plug-in loaded, so started_ stays false otherwise.
    if (plugin_) started_ = host_.Start(error_);
}

KpxFXNode* PluginRig::NewEffect(const kpxhost::Image* input) {
    // No nodes are made unless both the load and the start succeeded.
    if (!Ok()) return nullptr;
    KpxFXNode* node = host_.NewNode(*plugin_, error_);
    if (node && input) Connect(node, *input);
    return node;
}

KpxFXNode* PluginRig::NewSource(const kpxhost::Image& image) { return host_.NewImageNode(image, error_); }

void PluginRig::Connect(KpxFXNode* effect, const kpxhost::Image& input) {
    KpxFXNode* source = NewSource(input);
    // Only input 0 is set; a failed source leaves the effect unconnected, and nothing is reported.
    if (effect && source) effect->SetInputNode(0, source);
}

bool PluginRig::Set(KpxFXNode* node, const std::string& key, const std::string& value) {
    std::string why;
    bool ok = node && node->SetControlFromText(key.c_str(), value.c_str(), &why);
    if (!ok) ADD_FAILURE() << "setting " << key << "=" << value << ": " << why;
    return ok;
}

kpxhost::Image PluginRig::Render(KpxFXNode* node, double time, int w, int h) {
    kpxhost::Image out;
    std::string why;
    // On failure the reason in why is dropped and a default Image comes back.
    if (!host_.Render(node, time, w, h, out, why)) return kpxhost::Image{};
    return out;
}

bool PluginRig::Action(KpxFXNode* node, int action, void* data) {
    // The node's own information record goes along with the action.
    return node && node->LumethAction(node->GetInformation(), action, data);
}
