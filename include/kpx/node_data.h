// What the host keeps per node.  Host side only: tools and tests read a
// node's state through KpxFXNode::Data(); plug-ins never include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"

struct KpxOverlayShape {
    enum Kind { MARKER, RECT } kind;
    float x, y, width, height;
    bool highlighted;
};

// The overlay context handed with KPX_ACTION_DRAW_OVERLAY: the shapes drawn.
struct KpxOverlay_s {
    std::vector<KpxOverlayShape> shapes;
};

// The host's side of one control's parameter: its widget, its owner and, for
// controls that take keys, its animation.
struct KpxParamState {
    CWidget widget;
    ParamOwner owner;
    Animatable animation{1};
};

struct KpxNodeData {
    // Plug-in nodes
    bool plugin = false;
    KpxInformation info{};
    KpxActionEntry entry = nullptr;
    bool rendering = false;  // guards against a node feeding itself

    // Controls
    std::vector<KpxControl> controls;
    std::vector<param_str> params;
    std::vector<std::unique_ptr<KpxParamState>> param_states;  // one per control
    std::vector<std::string> page_titles;
    int current_page = 0;
    float auto_row = 0;
    int separators = 0;
    int update_count = 0;  // Ctrl.BeginUpdate calls

    // Inputs and output
    std::vector<KpxFXNode*> inputs;
    std::vector<uint32_t> input_flags;
    std::vector<TextureRef*> frames;  // image nodes: one texture per frame (left eye)
    std::vector<TextureRef*> right_frames;  // image nodes: frames of the right eye
    int width = 0, height = 0;        // output size (0: from input 0, else 1920x1080)
    RBTextureRef* output = nullptr;   // the last render of a plug-in node
    double output_time = 0;
    int output_eye = 0;               // the stereo override of that render
    _image_str frame_format{};        // Image.GetFrame: the frame being rendered

    // Node settings the plug-ins read or write
    double frame_rate = 25.0;
    double pixel_aspect = 1.0;
    int first_frame = 0, last_frame = 0;
    uint32_t flags = 0;
    int format_mode = 0, layout_mode = 0, vr_mode = 0;
    bool node_option = true, camera_linked = false;
    int cache_a = 0, cache_b = 0;
    std::string cache_format;
    int colour_space = -1, transfer_function = -1, colour_space_flag = 0;
    double transform[5] = {0, 0, 1, 1, 0};  // x, y, scale x, scale y, z
    int invalidations = 0, refreshes = 0, redraws = 0;
    int bake_resets = 0, bake_prepares = 0, bake_mode[2] = {0, 0};

    // Utils
    bool dialog_open = false;
    std::string dialog_title, dialog_folder, dialog_filter;
    std::string folder;
};
