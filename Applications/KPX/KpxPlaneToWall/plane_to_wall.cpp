// KpxPlaneToWall ("Plane->Wall"): what one LED wall must show so that, seen
// from the stage camera, the input hangs in space as a flat rectangle.  An
// optional background (input 1, or input 0 itself) is drawn first.
#include <algorithm>
#include <cmath>

#include "stage_frame.h"
#include "wall_record.h"

using namespace stage_frame;

extern "C" {
// The record the host reads for this plug-in; input 0 is the image Render projects, and input 1 is
// the background it asks for when "ShowBg" is on.
KPX_RECORD constinit KpxInformation KPX_Info =
    WallRecord("Plane->Wall", "Project an image on a LED wall from an 2D image plane",
               "de377ebf-6e08-4f2c-9521-cab3bc5adf23", 2, "Source, Background");
}

namespace {

// Runs TranslateWallRecord on the record once, during static initialisation; the bool only gives
// the call a place to run and is never read.
[[maybe_unused]] const bool g_translated = TranslateWallRecord(KPX_Info);

// One instance per host node. It adds an image-plane group and a background group to the wall page
// and camera group from WallFrame. Its control ids stay -1 until BuildControls adds them.
class KpxPlaneToWall final : public WallFrame {
public:
    void DeleteSelf(int flags) override { korv_delete_self(this, flags); }
    static constexpr const char* kClassName = "KpxPlaneToWall";
    explicit KpxPlaneToWall(KpxFXNode* n) : WallFrame(n) {}
    // CreateWall calls this after BuildControls, whether or not the build succeeded, whenever the
    // node exists.
    static void SetUpNode(KpxFXNode* node) { node->SetCacheFormat(4, 3, "EXR"); }

    bool BuildControls();
    bool Render(KpxRenderData* data);
    void OnControlChanged(int id);
    void UpdateControlStates() override;
    void InputsChanged();
    void DrawBackground(TextureRef* source, RBTextureRef* target);

    // The renderer is created by the first Render and destroyed with the instance.
    WallProjection<GfxPlaneToWallRenderer> projection;
    int image_label = -1, img_x = -1, img_y = -1, img_z = -1, img_rx = -1, img_ry = -1, img_rz = -1,
        img_width = -1, img_height = -1, img_aspect = -1;
    int bg_label = -1, show_bg = -1, still_button = -1, bg_fit = -1, bg_scale = -1, bg_offset_x = -1,
        bg_offset_y = -1, ext_gain = -1;
};

// The wall page is built first. The image plane then fills rows 7 to 11 in columns 0 and 1, the
// camera group sits at column 2.5, and the background group uses columns 4 and 5. Ids are checked
// before any Place call, so a control that could not be added fails the build before it is placed.
bool KpxPlaneToWall::BuildControls() {
    if (!BuildWallPage()) return false;
    image_label = g_suites.ctrl->AddLabel(tr("Image Plane"));
    img_x = sliders.Add(g_suites.ctrl, "ImgX", tr("Trans X"), 0, -1000, 1000, 0.001, true);
    img_y = sliders.Add(g_suites.ctrl, "ImgY", tr("Trans Y"), 0, -1000, 1000, 0.001, true);
    img_z = sliders.Add(g_suites.ctrl, "ImgZ", tr("Trans Z"), 0, -1000, 1000, 0.001, true);
    img_rx = sliders.Add(g_suites.ctrl, "ImgRx", tr("Rotate X"), 0, -360, 360, 0.001, true);
    img_ry = sliders.Add(g_suites.ctrl, "ImgRy", tr("Rotate Y"), 0, -360, 360, 0.001, true);
    img_rz = sliders.Add(g_suites.ctrl, "ImgRz", tr("Rotate Z"), 0, -360, 360, 0.001, true);
    img_width = sliders.Add(g_suites.ctrl, "ImgWidth", tr("Width"), 1, 0, 10000, 0.001, true);
    img_height = sliders.Add(g_suites.ctrl, "ImgHeight", tr("Height"), 1, 0, 10000, 0.001, true);
    // Hidden state, not shown to the user: InputsChanged sets it from the input, and
    // OnControlChanged uses it to keep width and height linked.
    img_aspect = sliders.Add(g_suites.ctrl, "ImgAspec", tr("Aspect"), 16.0 / 9.0, 0.01, 1000, 0.00001, true);
    const int image_ids[] = {image_label, img_x,  img_y,     img_z,      img_rx,
                             img_ry,      img_rz, img_width, img_height, img_aspect};
    for (int id : image_ids)
        if (id < 0) return false;
    g_suites.ctrl->Place(image_label, 7, 0, 1, 1);
    g_suites.ctrl->Place(img_x, 8, 0, 1, 1);
    g_suites.ctrl->Place(img_y, 9, 0, 1, 1);
    g_suites.ctrl->Place(img_z, 10, 0, 1, 1);
    g_suites.ctrl->Place(img_rx, 8, 1, 1, 1);
    g_suites.ctrl->Place(img_ry, 9, 1, 1, 1);
    g_suites.ctrl->Place(img_rz, 10, 1, 1, 1);
    g_suites.ctrl->Place(img_width, 11, 0, 1, 1);
    g_suites.ctrl->Place(img_height, 11, 1, 1, 1);
    g_suites.ctrl->Hide(img_aspect);  // kept for the width/height link, never placed
    if (!BuildCameraGroup(2.5f)) return false;
    bg_label = g_suites.ctrl->AddLabel(tr("Background"));
    show_bg = g_suites.ctrl->AddCheckbox("ShowBg", tr("Enable"), false, false);
    still_button = g_suites.ctrl->AddButton(tr("Use Foreground Still"));
    bg_fit = g_suites.ctrl->AddCheckbox("2dBgFit", "Fit", true, true);
    bg_scale = sliders.Add(g_suites.ctrl, "2dBgScale", tr("Scale"), 1, 0.001, 100, 0.001, true);
    bg_offset_x = sliders.Add(g_suites.ctrl, "2dBgOffsetX", tr("X Offset"), 0, -10000, 10000, 1, true);
    bg_offset_y = sliders.Add(g_suites.ctrl, "2dBgOffsetY", tr("Y Offset"), 0, -10000, 10000, 1, true);
    ext_gain = sliders.Add(g_suites.ctrl, "ExtGain", tr("Gain"), 0.25, 0, 10, 0.001, true);
    const int bg_ids[] = {bg_label, show_bg, still_button, bg_fit, bg_scale, bg_offset_x, bg_offset_y, ext_gain};
    for (int id : bg_ids)
        if (id < 0) return false;
    g_suites.ctrl->SetTooltip(still_button, tr("Take a still / snapshot image as background"));
    g_suites.ctrl->Place(bg_label, 7, 4, 1, 1);
    g_suites.ctrl->Place(show_bg, 8, 4, 1, 1);
    g_suites.ctrl->Place(still_button, 9, 4, 1, 1);
    g_suites.ctrl->Place(bg_fit, 8, 5, 1, 1);
    g_suites.ctrl->Place(bg_scale, 9, 5, 1, 1);
    g_suites.ctrl->Place(bg_offset_x, 10, 5, 1, 1);
    g_suites.ctrl->Place(bg_offset_y, 11, 5, 1, 1);
    g_suites.ctrl->Place(ext_gain, 12, 5, 1, 1);
    return true;
}

// The frame's rules run first. Scale and offsets are enabled only with the background on and Fit
// off, because DrawBackground reads them only then.
void KpxPlaneToWall::UpdateControlStates() {
    UpdateFrameStates();
    const bool bg = g_suites.ctrl->GetBool(show_bg);
    g_suites.ctrl->Enable(still_button, bg);
    g_suites.ctrl->Enable(bg_fit, bg);
    g_suites.ctrl->Enable(ext_gain, bg);
    const bool manual = bg && !g_suites.ctrl->GetBool(bg_fit);
    g_suites.ctrl->Enable(bg_scale, manual);
    g_suites.ctrl->Enable(bg_offset_x, manual);
    g_suites.ctrl->Enable(bg_offset_y, manual);
}

// HandleFrameControl takes the frame's own ids first. The width/height link keeps width = aspect ×
// height: with aspect 1.6, width 3.2 gives height 2.0, and height 2.0 gives width 3.2.
void KpxPlaneToWall::OnControlChanged(int id) {
    if (HandleFrameControl(id)) return;
    if (id == img_width) {
        // Height follows the width at the input's aspect (a zero aspect, which
        // the slider's range does not allow, changes nothing).
        const double aspect = sliders.Double(g_suites.ctrl, img_aspect);
        if (aspect > 0) g_suites.ctrl->SetDouble(img_height, sliders.Double(g_suites.ctrl, img_width) / aspect);
    } else if (id == img_height) {
        // Multiplying by the aspect cannot divide by zero, so no guard is needed here.
        g_suites.ctrl->SetDouble(img_width,
                                 sliders.Double(g_suites.ctrl, img_aspect) * sliders.Double(g_suites.ctrl, img_height));
    } else if (id == show_bg || id == bg_fit) {
        UpdateControlStates();
    } else if (id == still_button) {
        start_lumeth_components_action(5);
    }
}

// Adopts input 0's display aspect and keeps the plane's height, refitting the width. Example:
// 1920×1080 with pixel aspect 1 gives an aspect of 1.7778, so a height of 1 sets the width to
// 1.7778. Nothing changes without the node suite or an input.
void KpxPlaneToWall::InputsChanged() {
    if (!g_suites.nodev2) return;
    KpxFXNode* input = g_suites.nodev2->GetInputNode(0, 0);
    if (!input) return;
    int w = 0, h = 0;
    g_suites.nodev2->GetSize(input, &w, &h);
    // With h = 0 the double division gives inf or NaN instead of trapping, and the next check
    // rejects it.
    const double aspect = double(w) * g_suites.nodev2->GetPixelAspect(input) / double(h);
    // An input without a size has no aspect; the plane keeps its own.
    if (h <= 0 || w <= 0 || !std::isfinite(aspect) || aspect <= 0) return;
    g_suites.ctrl->SetDouble(img_aspect, aspect);
    g_suites.ctrl->SetDouble(img_width, sliders.Double(g_suites.ctrl, img_height) * aspect);
}

// Draws the background into the target. Fit uses the larger of the two scale ratios so the image
// covers the whole target, centred. Example: a 1000×1000 source on 1920×1080 gives s = 1.92, x =
// 0, y = (1080 − 1920) / 2 = −420.
void KpxPlaneToWall::DrawBackground(TextureRef* source, RBTextureRef* target) {
    int W = 0, H = 0, w = 0, h = 0;
    g_suites.image->GetSize(g_suites.gfx->GetImage(target), &W, &H);
    g_suites.image->GetSize(g_suites.gfx->GetImage(source), &w, &h);
    if (w <= 0 || h <= 0) return;  // nothing to scale
    float s, x, y;
    const float fW = float(W), fH = float(H), fw = float(w), fh = float(h);
    if (g_suites.ctrl->GetBool(bg_fit)) {
        s = std::max(fW / fw, fH / fh);
        x = (fW - fw * s) / 2.0f;
        y = (fH - fh * s) / 2.0f;
    } else {
        // Manual mode centres the scaled image, then shifts it by the offsets in pixels.
        s = float(sliders.Double(g_suites.ctrl, bg_scale));
        x = (fW - fw * s) / 2.0f + float(sliders.Double(g_suites.ctrl, bg_offset_x));
        y = (fH - fh * s) / 2.0f + float(sliders.Double(g_suites.ctrl, bg_offset_y));
        // True when a gap is left at the left, top, right or bottom edge. Only then is the target
        // cleared to transparent black, so the uncovered area does not keep older content.
        if (x > 0 || y > 0 || fW > fw * s + x || fH > fh * s + y) {
            const float clear[4] = {0, 0, 0, 0};
            GfxClearBackground(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);
        }
    }
    // Gain multiplies the background's RGB and leaves alpha at 1; the default of 0.25 dims the
    // background under the projection.
    const float g = float(sliders.Double(g_suites.ctrl, ext_gain));
    GfxSetColor4f(g, g, g, 1.0f);
    gl_blit_image(source, x, y, s, s, 0, g_suites.gfx->GetTextureNode(source), false);
}

// Begin readies the renderer and returns input 0, or null after logging. When a background is
// drawn, blending is switched on and the projection is told not to clear, so it lands on top of
// the background.
bool KpxPlaneToWall::Render(KpxRenderData* data) {
    TextureRef* input = projection.Begin(*this, data->time, kClassName);
    if (!input) return false;
    bool clear = true;
    if (g_suites.ctrl->GetBool(show_bg)) {
        // Input 1 is released right after drawing. Input 0 stands in when input 1 is missing and
        // is released later by FinishRender.
        TextureRef* background = g_suites.gfx->GetInputEx(1, data->time, -1, 0);
        DrawBackground(background ? background : input, data->target);
        if (background) g_suites.gfx->Release(background);
        gl_blendfunc(6, 7, 1, 0);
        clear = false;
    }
    // The plane's position, rotation and size are read from the sliders anew on every render.
    projection->SetPlanePosition(sliders.Double(g_suites.ctrl, img_x), sliders.Double(g_suites.ctrl, img_y),
                                 sliders.Double(g_suites.ctrl, img_z));
    projection->SetPlaneRotation(sliders.Double(g_suites.ctrl, img_rx), sliders.Double(g_suites.ctrl, img_ry),
                                 sliders.Double(g_suites.ctrl, img_rz));
    projection->SetPlaneSize(sliders.Double(g_suites.ctrl, img_width), sliders.Double(g_suites.ctrl, img_height));
    const bool rendered = projection->Render(input, data->target, clear);
    gl_blend(0, 0);  // also when the projection failed after the background
    return FinishRender(rendered, input, kClassName);
}

}  // namespace

// The host's single entry point; WallAction maps each action number to a row of its table.
KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return WallAction<KpxPlaneToWall>(info, action, data);
}
