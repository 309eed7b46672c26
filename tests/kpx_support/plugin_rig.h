// One plug-in loaded into a host of its own on the program's headless
// context: nodes of the plug-in fed by images, controls set from text,
// renders, and actions sent straight to a node.
#pragma once

#include <memory>
#include <string>

#include "kpxhost.h"

class PluginRig {
public:
    explicit PluginRig(const std::string& plugin_file);

    bool Ok() const { return plugin_ && started_; }
    const std::string& Error() const { return error_; }
    const kpxhost::Plugin& Plugin() const { return *plugin_; }

    // A node of the plug-in (instance created) fed by `input` when given.
    KpxFXNode* NewEffect(const kpxhost::Image* input = nullptr);
    KpxFXNode* NewSource(const kpxhost::Image& image);
    void Connect(KpxFXNode* effect, const kpxhost::Image& input);
    void Delete(KpxFXNode* node) { host_.DeleteNode(node); }
    // Sets a control from text as the user would (action 15 follows); a
    // failure is reported to the running test.
    bool Set(KpxFXNode* node, const std::string& key, const std::string& value);
    // Renders a node at a size; an image of width 0 when the render failed.
    kpxhost::Image Render(KpxFXNode* node, double time, int w, int h);
    kpxhost::Image Render(KpxFXNode* node, int w, int h) { return Render(node, 0.0, w, h); }
    bool Action(KpxFXNode* node, int action, void* data);

private:
    std::unique_ptr<kpxhost::Plugin> plugin_;
    kpxhost::Host host_;
    bool started_ = false;
    std::string error_;
};
