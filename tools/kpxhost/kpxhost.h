// kpxhost: a stand-alone host for .kpx plug-ins.  It loads a plug-in with
// local binding, shows its description record, makes nodes, sets controls,
// feeds images and renders frames on the headless graphics context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"

namespace kpxhost {

// An RGBA float image, rows bottom first (the host's pixel order).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;  // width * height * 4
    float* pixel(int x, int y) { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    const float* pixel(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// Reads a PFM ("PF" colour, "Pf" grey) or PAM (P7; GRAYSCALE, RGB, RGB_ALPHA
// and their _ALPHA forms; maxval up to 65535) file.
bool read_image(const std::string& path, Image& image, std::string& error);
// Writes a PFM (".pfm": RGB floats, alpha dropped) or PAM (".pam": RGB_ALPHA,
// 16-bit, values clamped to 0..1).  The file appears under its name only when
// it is complete.
bool write_image(const std::string& path, const Image& image, std::string& error);
// A generated image: "WxH:r,g,b,a" (a solid colour) or "ramp:WxH" (red grows
// along x, green along y, blue 0.5, alpha 1).
bool generate_image(const std::string& recipe, Image& image, std::string& error);

// Every control of a node, one line each ("control ID: KIND key ... label ..."
// with default, current value when it differs, range, step, page, place,
// enabled/disabled, shown/hidden), popup and choice items on their own lines
// ("  item N: LABEL value V").  `defaults` holds the controls as the
// plug-in made them (the default of each); it may be empty.
std::string describe_controls(KpxFXNode* node, const std::vector<KpxControl>& defaults);

// One loaded plug-in library.
class Plugin {
public:
    ~Plugin();
    static std::unique_ptr<Plugin> Load(const std::string& path, std::string& error);
    const KpxInformation* Info() const { return info_; }
    KpxActionEntry Entry() const { return entry_; }
    // The record as text, one "field: value" line each.
    std::string Describe() const;

private:
    Plugin() = default;
    void* library_ = nullptr;
    const KpxInformation* info_ = nullptr;
    KpxActionEntry entry_ = nullptr;
};

// The host: owns the graphics context and the nodes it makes.
class Host {
public:
    Host() = default;
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Start(std::string& error);
    // A node of a plug-in with its instance created (action 0); null on failure.
    KpxFXNode* NewNode(const Plugin& plugin, std::string& error);
    // A node that delivers an image.
    KpxFXNode* NewImageNode(const Image& image, std::string& error);
    // Gives an image node a frame for the right eye (what it delivers while
    // the stereo override asks for eye 2).
    bool AddRightEye(KpxFXNode* node, const Image& image, std::string& error);
    // Destroys a node (action 1 for plug-in nodes).
    void DeleteNode(KpxFXNode* node);
    // Renders a node at a time and size into `out`.
    bool Render(KpxFXNode* node, double time, int width, int height, Image& out, std::string& error);

private:
    krgfxw::Context* context_ = nullptr;
    bool owns_context_ = false;  // a context made elsewhere is left to its maker
    std::vector<KpxFXNode*> nodes_;
};

}  // namespace kpxhost
