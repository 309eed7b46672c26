// KpxEquirectangular: places a flat 2D element into a 360-degree (or
// 180-degree) equirectangular frame.  The element hangs on a plane in front
// of the viewer; Yaw, Pitch and Roll turn it around the viewer, either from
// the sliders or by dragging a handle on the viewer.  The record and every
// control text pass through the translation catalogue.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "equirect_shader.h"
#include "sphere_frame.h"
#include "korvcore/korvcore.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info =
    kpxsphere::SphereRecord("2D->Eq Transformer", "Convert 2D elements to equirectangular",
                            "e99457f0-dba8-11e5-a837-0800200c9a66", "Input One");
}

namespace {

// The record's texts in the user's language, from when the library loads.
const bool g_record_translated = (kpxsphere::TranslateRecord(KPX_Info), true);

constexpr auto* tr = &kpxsphere::Translate;

constexpr const char* kProgramKey = "trans_2d_to_equi";
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = 0.0174532925199433;
constexpr double kRadToDeg = 57.29577951308232;
// A drag starts only if the mouse is within 32 frame pixels of the handle on both axes.
constexpr int kHandleReach = 32;  // pixels around the handle that start a drag

kpxsphere::Suites g_suites;
// These are references into g_suites, so they see whatever suites the last successful create
// copied in.
KpxImageSuite*& g_image = g_suites.image;
KpxGfxSuite*& g_gfx = g_suites.gfx;
KpxCtrlSuite*& g_ctrl = g_suites.ctrl;
KpxOvlSuite* g_ovl = nullptr;
// When the count falls to zero, destroy releases the shared program.
int g_instances = 0;
// Null means the program is fetched at the next render; forget_program sets it back to null when
// the cache drops it.
krgfxw::ShaderProgram* g_program = nullptr;
// The filter taps and what they were computed for.
double g_tap_size = 0;
// g_tap_size starts at 0, which no Size value (minimum 1) equals, so the first render always
// computes the taps; until then there is a single centre tap of weight 1.
int g_tap_width = 0, g_tap_height = 0;
int g_tap_count = 1;
float g_taps[kEquiMaxTaps][4] = {{0, 0, 1, 0}};

// Holds per-instance state: control ids (-1 until create), the scale pair that linked scaling
// keeps in ratio, the frame size of the last render, and the handle position as fractions of that
// frame.
struct Equirect {
    KpxFXNode* node = nullptr;
    kpxsphere::Orientation orientation;
    int dist = -1;
    int offs_x = -1, offs_y = -1, scale_x = -1, scale_y = -1, link_scale = -1, rotation = -1;
    int sample_size = -1, vr_mode = -1;
    double linked_scale_x = 1, linked_scale_y = 1;
    // The frame size stays 0 until the first render; until then the mouse handlers ignore events.
    int frame_width = 0, frame_height = 0;
    float handle_u = 0.5f, handle_v = 0.5f;
    bool dragging = false;
    kpx::SliderRanges sliders;
};

// The cache dropped the program: fetch it again at the next render.
void forget_program(krgfxw::ShaderProgram*, void*) { g_program = nullptr; }

// ----- matrices (column-major, element [col * 4 + row]) -----

void identity(float* m) {
    std::memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1;
}

// m = m * R(degrees about the axis), as a rotation of the fixed pipeline.
void rotate(float* m, double degrees, double x, double y, double z) {
    double length = std::sqrt(x * x + y * y + z * z);
    // A zero-length axis leaves m unchanged.
    if (length == 0) return;
    x /= length, y /= length, z /= length;
    double a = degrees * kDegToRad, c = std::cos(a), s = std::sin(a), k = 1 - c;
    // Column-major rotation matrix. Example: 90 degrees about (0, 1, 0) gives c = 0, s = 1, k = 1,
    // so column 0 is (0, 0, -1), which turns x into -z.
    double r[16] = {x * x * k + c,     y * x * k + z * s, x * z * k - y * s, 0,
                    x * y * k - z * s, y * y * k + c,     y * z * k + x * s, 0,
                    x * z * k + y * s, y * z * k - x * s, z * z * k + c,     0,
                    0,                 0,                 0,                 1};
    // The product goes to out first because every element of m is read while the product is
    // formed.
    float out[16];
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            for (int i = 0; i < 4; ++i) sum += double(m[i * 4 + row]) * r[col * 4 + i];
            out[col * 4 + row] = float(sum);
        }
    std::memcpy(m, out, sizeof out);
}

// The result is identity * Yaw * Pitch * Roll, so a vector is rolled first (about -z), then
// pitched, then yawed.
void orientation(const Equirect* e, float* m) {
    identity(m);
    rotate(m, e->sliders.Float(g_ctrl, e->orientation.yaw), 0, 1, 0);
    rotate(m, e->sliders.Float(g_ctrl, e->orientation.pitch), 1, 0, 0);
    rotate(m, e->sliders.Float(g_ctrl, e->orientation.roll), 0, 0, -1);
}

// Choice index 0 is "180 degrees"; any other index is 360.
bool is_360(const Equirect* e) { return g_ctrl->GetInt(e->vr_mode) != 0; }

// The handle sits where the plane's centre lands in the frame.
void update_handle(Equirect* e) {
    float m[16];
    orientation(e, m);
    // The negated third row of m equals the transpose of m applied to (0, 0, -1). This is the
    // frame direction that the shader's turn sends straight at the plane's centre.
    double dx = -m[2], dy = -m[6], dz = -m[10];
    bool full = is_360(e);
    double k = full ? 2 : 1, o = full ? 0.75 : 1;
    // This inverts the shader's direction: dz / dx gives phi shifted by pi, and dy gives theta.
    // Example: for the identity, dx = 0, dy = 0, dz = -1, and atan2 gives -pi/2, so in 360 mode u
    // = -0.25 + 0.75 = 0.5 and v = 1 - (pi/2)/pi = 0.5: the frame centre.
    double u = std::atan2(dz, dx) / (k * kPi) + o;
    double v = 1 - std::acos(std::fmax(-1.0, std::fmin(1.0, dy))) / kPi;
    // In 360 mode u wraps into [0, 1). In 180 mode it is only folded into [-0.5, 1.5], so the
    // handle can lie outside the frame.
    if (full) {
        u -= std::floor(u);
    } else {
        while (u < -0.5) u += 2;
        while (u > 1.5) u -= 2;
    }
    e->handle_u = float(u);
    e->handle_v = float(v);
}

// The rotation that turns unit vector a into unit vector b (axis-angle).
// Parallel vectors give the identity; opposite ones a half turn about
// `fallback`.
void turn(const double* a, const double* b, const double* fallback, double r[3][3]) {
    // The axis is a x b and the angle is atan2(|a x b|, a . b). If the cross product nearly
    // vanishes, dot > 0 gives angle 0 (the identity); otherwise atan2 has already given pi, a half
    // turn about fallback.
    double axis[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    double angle = std::atan2(length, dot);
    if (length < 1e-12) {
        if (dot > 0) angle = 0;
        axis[0] = fallback[0], axis[1] = fallback[1], axis[2] = fallback[2];
        length = 1;
    }
    double x = axis[0] / length, y = axis[1] / length, z = axis[2] / length;
    double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    // r is row-major, r[row][col].
    r[0][0] = x * x * k + c, r[0][1] = x * y * k - z * s, r[0][2] = x * z * k + y * s;
    r[1][0] = y * x * k + z * s, r[1][1] = y * y * k + c, r[1][2] = y * z * k - x * s;
    r[2][0] = z * x * k - y * s, r[2][1] = z * y * k + x * s, r[2][2] = z * z * k + c;
}

// Turns the plane so that its centre lands under a point of the frame.
void orient_to(Equirect* e, double x, double y) {
    // The mouse position becomes latitude a (from -pi/2 at the top to pi/2 at the bottom) and
    // longitude b. P is that point on the unit sphere and Q is its foot on the equator.
    const double W = e->frame_width, H = e->frame_height;
    const double k = is_360(e) ? 2 : 1;
    double a = (y / H - 0.5) * kPi, b = (x / W - 0.5) * k * kPi;
    double P[3] = {std::cos(b) * std::cos(a), std::sin(b) * std::cos(a), std::sin(a)};
    // Q = (cos b cos a, sin b cos a, 0), normalised: cos a >= 0 in the frame,
    // and at the poles the longitude still gives its direction.
    double Q[3] = {std::cos(b), std::sin(b), 0};
    double X[3] = {1, 0, 0}, Z[3] = {0, 0, 1};
    double r1[3][3], r2[3][3], n[3][3];
    // The first turn carries X to Q about Z, the second lifts Q to P, and n = r2 * r1. Example: a
    // click at the frame centre gives a = b = 0 and P = Q = X, so n is the identity and all three
    // angles are 0.
    turn(X, Q, Z, r1);
    turn(Q, P, Z, r2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) n[r][c] = r2[r][0] * r1[0][c] + r2[r][1] * r1[1][c] + r2[r][2] * r1[2][c];
    double yaw = -std::atan2(n[0][1], n[0][0]) * kRadToDeg;
    double pitch = std::atan2(n[0][2], std::hypot(n[1][2], n[2][2])) * kRadToDeg;
    double roll = -std::atan2(n[1][2], n[2][2]) * kRadToDeg;
    // The sliders are set to the angles read from n. update_handle then places the handle from
    // what the sliders hold, not from the mouse position.
    g_ctrl->SetFloat(e->orientation.yaw, float(yaw));
    g_ctrl->SetFloat(e->orientation.pitch, float(pitch));
    g_ctrl->SetFloat(e->orientation.roll, float(roll));
    update_handle(e);
}

// Stores the pair whose ratio linked scaling preserves.
void remember_scale(Equirect* e) {
    e->linked_scale_x = e->sliders.Double(g_ctrl, e->scale_x);
    e->linked_scale_y = e->sliders.Double(g_ctrl, e->scale_y);
}

void control_changed(Equirect* e, int id) {
    // Linked scaling keeps the remembered ratio. Example: with 2 and 1 remembered, setting Scale X
    // to 4 sets Scale Y to 1 * 4 / 2 = 2. Equal or near-zero remembered values, or a near-zero
    // result, copy the edited value instead. The remembered pair is not updated by these edits.
    if (g_ctrl->GetBool(e->link_scale)) {
        const double a = e->linked_scale_x, b = e->linked_scale_y;
        if (id == e->scale_x) {
            double x = e->sliders.Double(g_ctrl, e->scale_x);
            double y = (std::fabs(a - b) < 1e-9 || std::fabs(a) < 1e-9) ? x : b * x / a;
            if (std::fabs(y) < 1e-9) y = x;
            g_ctrl->SetDouble(e->scale_y, y);
        } else if (id == e->scale_y) {
            double y = e->sliders.Double(g_ctrl, e->scale_y);
            double x = (std::fabs(a - b) < 1e-9 || std::fabs(b) < 1e-9) ? y : a * y / b;
            if (std::fabs(x) < 1e-9) x = y;
            g_ctrl->SetDouble(e->scale_x, x);
        } else if (id == e->link_scale) {
            remember_scale(e);
        }
    }
    // Every change moves the handle, including the orientation sliders and the VR mode.
    update_handle(e);
}

bool create(KpxInformation* info) {
    // Published only when every suite came: live instances use them.
    kpxsphere::Suites suites;
    // The suites are fetched into a local set and copied to the globals only once every suite, Ovl
    // included, has arrived.
    const bool found = kpxsphere::FetchSuites(info, suites);
    auto* ovl = static_cast<KpxOvlSuite*>(kpxsphere::FetchSuite(info, "Ovl"));
    if (!found || !ovl) return false;
    g_suites = suites;
    g_ovl = ovl;

    // The instance is allocated only after the suites succeed, so a failed create leaves nothing
    // to delete or count.
    auto* e = new Equirect();
    e->node = info->node;
    KpxCtrlSuite* c = g_ctrl;
    // The controls are laid out in columns 0, 2 and 4; place returns the id it was given.
    auto place = [c](int id, float row, float column) { return kpxsphere::PlaceCell(c, id, row, column); };
    place(c->AddLabel(tr("Plane")), 0, 0);
    e->orientation = kpxsphere::AddOrientation(c, e->sliders, 0, tr);
    // Distance defaults to 1, with a lower bound of 0.1.
    e->dist = place(e->sliders.Add(c, "Dist", tr("Distance"), 1, 0.1, 100, 0.01, true), 4, 0);
    place(c->AddLabel(tr("Position")), 0, 2);
    e->offs_x = place(e->sliders.Add(c, "OffsX", tr("Offset X"), 0, -100, 100, 0.001, true), 1, 2);
    e->offs_y = place(e->sliders.Add(c, "OffsY", tr("Offset Y"), 0, -100, 100, 0.001, true), 2, 2);
    e->rotation = place(e->sliders.Add(c, "Rotation", tr("Rotation"), 0, -360, 360, 0.001, true), 3, 2);
    // Both scales may be 0 or negative; render turns a near-zero scale into a reciprocal of 0.
    e->scale_x = place(e->sliders.Add(c, "ScaleX", tr("Scale X"), 1, -100, 100, 0.001, true), 4, 2);
    e->scale_y = place(e->sliders.Add(c, "ScaleY", tr("Scale Y"), 1, -100, 100, 0.001, true), 5, 2);
    e->link_scale = place(c->AddCheckbox("LinkS", tr("Link Scale"), true, false), 6, 2);
    place(c->AddLabel(tr("Filter")), 0, 4);
    // Size runs from 1 to 10, which gives 1 to 9 taps across in compute_taps.
    e->sample_size = place(e->sliders.Add(c, "SampleS", tr("Size"), 1, 1, 10, 0.01, true), 1, 4);
    // The default choice is index 1, 360 degrees.
    e->vr_mode = place(c->AddChoice("vrMode", tr("Vr Mode: %s"), tr("180 degrees,360 degrees"), 1), 3, 4);

    info->instance = e;
    ++g_instances;
    return true;
}

void destroy(KpxInformation* info) {
    // The count drops only when an instance was actually deleted, and the last one releases the
    // program.
    if (kpxaction::DeleteInstance<Equirect>(info) && --g_instances == 0 && g_program) {
        // The release callback forgets the program as well.
        krgfxw::shader_cache::release_shader(kProgramKey);
        g_program = nullptr;
    }
}

// A Gaussian of standard deviation Size / 3 over n x n texels (n odd, at
// most 9), weights summing to 1.
void compute_taps(double size, int width, int height) {
    // Examples: size 1 gives n = 1 (one tap); size 2.5 gives ceil 3, so n = 5 and sigma is about
    // 0.83; size 10 gives 19, clamped to 9, so 81 taps fill kEquiMaxTaps.
    int n = 2 * int(std::ceil(size)) - 1;
    if (n > 9) n = 9;
    if (n < 1) n = 1;
    const double centre = (n - 1) / 2.0, sigma = size / 3.0;
    double total = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            double di = (i - centre) / sigma, dj = (j - centre) / sigma;
            // The constant factor cancels in the normalisation below.
            double w = std::exp(-0.5 * (di * di + dj * dj)) / (2 * kPi * sigma * sigma);
            float* tap = g_taps[i + j * n];
            // Offsets in texels divided by the input size become texture-coordinate offsets; taps
            // are stored row by row.
            tap[0] = float((i - centre) / width);
            tap[1] = float((j - centre) / height);
            tap[2] = float(w);
            tap[3] = 0;
            total += w;
        }
    for (int k = 0; k < n * n; ++k) g_taps[k][2] = float(g_taps[k][2] / total);
    g_tap_count = n * n;
    g_tap_size = size;
    g_tap_width = width;
    g_tap_height = height;
}

bool render(KpxInformation* info, Equirect* e, KpxRenderData* record) {
    TextureRef* input = g_gfx->GetInputEx(0, record->time, -1, 0);
    if (!input) return false;
    _image_str* in_format = g_gfx->GetImage(input);
    _image_str* out_format = g_gfx->GetImage(reinterpret_cast<TextureRef*>(record->target));
    const bool flipped = out_format && g_image->IsFlipped(out_format);
    KpxFXNode* node = e->node ? e->node : info->node;
    const bool stacked = node && node->GetLayoutMode() == 3;

    // The program is fetched lazily. Resetting g_tap_size forces the taps to be recomputed later
    // in this same render. If the fetch fails, the input is released and the render reports true
    // with nothing drawn.
    if (!g_program) {
        g_program = krgfxw::shader_cache::find_or_new_shader(kProgramKey, trans_2d_to_equi_program_shader_desc,
                                                             forget_program, nullptr);
        g_tap_size = 0;
        if (!g_program) {
            g_gfx->Release(input);
            return true;
        }
    }
    krgfxw::Context* context = g_gfx->GetContext();
    // With no context, or if UseProgram returns nonzero, the input is released and the render
    // fails.
    if (!context || context->UseProgram(g_program) != 0) {
        g_gfx->Release(input);
        return false;
    }
    // Linear filtering, transparent outside the element.  The sampler state
    // is set before the bind: the host takes it over when it binds.
    kpxsphere::BindInput(g_gfx, input, 4, 4);

    // The output size falls back to the record's size, and the input size is kept at least 1 for
    // the divisions below.
    int in_w = 0, in_h = 0, out_w = record->width, out_h = record->height;
    if (in_format) g_image->GetSize(in_format, &in_w, &in_h);
    if (out_format) g_image->GetSize(out_format, &out_w, &out_h);
    if (in_w < 1) in_w = 1;
    if (in_h < 1) in_h = 1;

    // The block is shared by every instance and call and is zeroed each time, so the padding and
    // any taps past numPoints are 0.
    static trans_2d_to_equi_fs_params_t fs;
    std::memset(&fs, 0, sizeof fs);
    orientation(e, fs.rotationMatrix);
    // When flipped, the shader reads v' = 1 - v.
    fs.flipA = flipped ? 1.0f : 0.0f;
    fs.flipB = flipped ? -1.0f : 1.0f;
    // For stacked eyes, floor(2 v') picks row 0 or 1, and theta spans 0 to pi within each half.
    fs.stereoA = stacked ? 0.5f : 1.0f;
    fs.stereoB = stacked ? 2.0f : 1.0f;
    const bool full = is_360(e);
    // In 360 mode phi = (2u - 0.5) pi, running from -pi/2 to 3pi/2; in 180 mode phi = u pi.
    fs.txXScale = full ? 2.0f : 1.0f;
    fs.txXOffset = full ? 0.5f : 0.0f;
    fs.dist = e->sliders.Float(g_ctrl, e->dist);
    fs.offsX = e->sliders.Float(g_ctrl, e->offs_x);
    fs.offsY = e->sliders.Float(g_ctrl, e->offs_y);
    const double sx = e->sliders.Double(g_ctrl, e->scale_x), sy = e->sliders.Double(g_ctrl, e->scale_y);
    // With a reciprocal of 0, every hit samples coordinate 0.5 along that axis.
    fs.scaleX = std::fabs(sx) < 1e-9 ? 0.0f : float(1.0 / sx);
    fs.scaleY = std::fabs(sy) < 1e-9 ? 0.0f : float(1.0 / sy);
    const double r = e->sliders.Double(g_ctrl, e->rotation) * kDegToRad;
    // The columns are (cos, -sin) and (sin, cos), so q = (cos r px + sin r py, -sin r px + cos r
    // py), which turns p by -r.
    fs.rotZ[0] = float(std::cos(r));
    fs.rotZ[1] = float(-std::sin(r));
    fs.rotZ[4] = float(std::sin(r));
    fs.rotZ[5] = float(std::cos(r));
    // Here tsY = out_h / in_h and tsX = out_h / in_w. Example: an output 2048 high with a 1920 x
    // 1080 input gives tsY of about 1.896 and tsX of about 1.067.
    fs.tsY = float(double(out_h) / in_h);
    fs.tsX = float(double(in_h) / in_w * fs.tsY);
    const double size = e->sliders.Double(g_ctrl, e->sample_size);
    // Taps are recomputed only when the size or the input dimensions change.
    if (size != g_tap_size || in_w != g_tap_width || in_h != g_tap_height) compute_taps(size, in_w, in_h);
    // Only the live taps are copied; the rest stay zero from the memset.
    std::memcpy(fs.samples, g_taps, sizeof(float) * 4 * size_t(g_tap_count));
    fs.numPoints = g_tap_count;

    trans_2d_to_equi_vs_params_t vs;
    std::memcpy(vs.ModelViewProjectionMatrix, GfxGetModelViewProjectionMatrix(), sizeof vs);
    kpxsk::apply_uniforms(g_program, trans_2d_to_equi_program_shader_desc, &vs, sizeof vs, &fs, sizeof fs);

    // The program is unbound, the texture unbound and the input released only after the quad is
    // drawn.
    kpxsphere::DrawFrameQuad(context, record->width, record->height, flipped);
    context->UseProgram(nullptr);
    g_gfx->BindTexture(input, false);
    g_gfx->Release(input);
    return true;
}

bool render_action(KpxInformation* info, Equirect* e, KpxRenderData* record) {
    // The frame size is stored before rendering so that the overlay and mouse handlers match the
    // frame just drawn.
    e->frame_width = record->width;
    e->frame_height = record->height;
    return render(info, e, record);
}

void draw_overlay(Equirect* e, KpxOverlay overlay) {
    // The handle's frame position is converted to view coordinates; whether a drag is in progress
    // is passed along.
    g_ovl->DrawMarker(overlay, g_ovl->ToViewX(float(e->frame_width) * e->handle_u),
                      g_ovl->ToViewY(float(e->frame_height) * e->handle_v), e->dragging);
}

void mouse_down(Equirect* e, const KpxMouse* mouse) {
    if (mouse && e->frame_width > 0 && e->frame_height > 0) {
        float hx = float(e->frame_width) * e->handle_u, hy = float(e->frame_height) * e->handle_v;
        // The mouse coordinates are compared directly with the handle's frame-pixel position.
        if (std::fabs(mouse->x - hx) < kHandleReach && std::fabs(mouse->y - hy) < kHandleReach) e->dragging = true;
    }
}

void mouse_drag(Equirect* e, const KpxMouse* mouse) {
    // Each drag event re-orients the plane to the mouse point.
    if (mouse && e->frame_width > 0 && e->frame_height > 0 && e->dragging) orient_to(e, mouse->x, mouse->y);
}

void mouse_up(Equirect* e) { e->dragging = false; }

// Action 15; without a control id every control's rules are applied.
void control_changed_action(Equirect* e, const int32_t* id) { control_changed(e, id ? *id : -1); }

// After values are set from outside, the remembered scale pair becomes the new values and the
// handle is placed again.
void values_changed(Equirect* e) {
    remember_scale(e);
    update_handle(e);
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    // Each row gives an action, what it needs before the call (instance, data or nothing) and its
    // handler; LOADED places the handle again.
    static constexpr Row<Equirect> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstanceAndData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render_action>},
        {KPX_ACTION_QUERY_OVERLAY, kNeedsInstance, AnswerYes},
        {KPX_ACTION_DRAW_OVERLAY, kNeedsInstance, Call<draw_overlay>},
        {KPX_ACTION_MOUSE_DOWN, kNeedsInstance, Call<mouse_down>},
        {KPX_ACTION_MOUSE_DRAG, kNeedsInstance, Call<mouse_drag>},
        {KPX_ACTION_MOUSE_UP, kNeedsInstance, Call<mouse_up>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, Call<control_changed_action>},
        {KPX_ACTION_LOADED, kNeedsInstance, Call<update_handle>},
        {KPX_ACTION_VALUES_CHANGED, kNeedsInstance, Call<values_changed>},
    };
    return Answer(kActions, info, action, data);
}
