// KpxBrevanta: fills the frame with a background colour and draws one
// rectangular patch of another colour, for measuring a monitor with an
// outside calibration program.  The colours and, unless the user sizes the
// patch by hand, its place and size come from that program's calibration
// server over TCP (port 20002): a 32-bit length in network byte order, then
// that many bytes of text.  The patch can also be placed and sized on the
// viewer with three handles.  The texts are shown as they are.
//
// The connection is made on the host's thread when the user ticks "connect";
// the attempt waits at most kConnectTimeoutMs.  Messages are read on every
// tick without blocking (a message still incomplete 0.5 s after its length
// arrived is dropped with a log line, and the rest of it is skipped so that
// the stream stays in step).  Messages longer than kMaxMessage are skipped
// unread, with a log line that gives their length.
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kpx/host_suites.h"
#include "kpx/action_table.h"
#include "kpx/effect_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "korvos/korv_module.h"
#include "kpx/suite_fetch.h"
#include "patch_message.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Generators", "Brevanta Calibration", "This plugin displays monitor calibration patches",
     "F75BFB87-D4FD-415E-92F7-C214CBA8330F", 2, 1, 240, "none"}, 0, 0);
}

namespace {

constexpr int kServerPort = 20002;
// Environment setting that points the plug-in at another port (for tests
// with a server of their own); the address comes from the "Address:" field.
constexpr const char* kPortSetting = "KPX_BREVANTA_PORT";
constexpr int kConnectTimeoutMs = 3000;
constexpr uint32_t kEndOfConnection = 0xFFFFFFFFu;
constexpr uint32_t kMaxMessage = 64 * 1024;
// How long a tick waits for the rest of a message body: 50 waits of 10 ms.
constexpr int kReadWindowMs = 50 * 10;
constexpr size_t kMaxAddress = 255;
constexpr float kHandleSize = 10;
constexpr int kHitReach = 5;

kpx::HostSuites g_suites;

struct Brevanta {
    int enable = -1, colour = -1, background = -1, address = -1, connect = -1, patch_size = -1;
    int reset = -1, load_lut = -1, x = -1, y = -1, w = -1, h = -1;
    bool hit_centre = false, hit_width = false, hit_height = false;
    float grab_offset[2] = {0, 0};
    bool dragging = false;
    bool connected = false;
    int socket = -1;
    int frame_width = 0, frame_height = 0;
    bool auto_geometry = true;
    bool manual_size = false;
    char* lut_folder = nullptr;  // 260 bytes: start folder of the LUT dialog
    uint64_t discard = 0;        // bytes of a dropped or refused message still to skip
    kpx::SliderRanges sliders;   // X, Y, W and H, read within the frame
};

int server_port() {
    const char* text = std::getenv(kPortSetting);
    if (!text || !*text) return kServerPort;
    char* end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return kServerPort;
    return int(port);
}

void close_socket(Brevanta* b) {
    if (b->socket >= 0) korvos::close_fd(b->socket);
    b->socket = -1;
}

void disconnect(Brevanta* b) {
    if (b->connected) close_socket(b);
    b->connected = false;
    b->socket = -1;
    b->discard = 0;
}

void show_disconnected(Brevanta* b) { g_suites.ctrl->SetLabel(b->connect, "connect"); }

// Opens the connection to the server named in the address field; false on
// any failure (unknown host, refused, no answer within the time-out).
bool open_connection(Brevanta* b) {
    const char* address = g_suites.ctrl->GetText(b->address);
    if (!address || !*address) return false;
    size_t length = 0;
    while (length <= kMaxAddress && address[length]) ++length;
    if (length > kMaxAddress) return false;
    std::string host(address);
    std::string port = std::to_string(server_port());
    int fd = korvos::tcp_connect(host.c_str(), port.c_str(), kConnectTimeoutMs);
    if (fd < 0) return false;
    b->socket = fd;
    return true;
}

void connect_to_server(Brevanta* b) {
    if (b->connected) disconnect(b);
    if (open_connection(b)) {
        b->connected = true;
        b->discard = 0;
        g_suites.ctrl->SetLabel(b->connect, "disconnect");
    } else {
        g_suites.ctrl->SetBool(b->connect, false);
        g_suites.ctrl->SetLabel(b->connect, "connect");
        b->connected = false;
        b->socket = -1;
    }
}

void apply_message(Brevanta* b, const PatchMessage& m) {
    if (!m.has_patch) return;
    const PatchGroup& p = m.patch;
    auto in_range = [](int v) { return v >= 0 && v <= 255; };
    if (!in_range(p.red) || !in_range(p.green) || !in_range(p.blue)) return;
    // The geometry is fractions of the frame; a value that is not a number
    // from 0 to 1 makes the whole message suspect, so none of it is used.
    auto fraction = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
    if (!fraction(p.x) || !fraction(p.y) || !fraction(p.cx) || !fraction(p.cy)) {
        if (g_suites.log)
            g_suites.log->Warning(
                "KpxBrevanta: refused a calibration message whose patch geometry is not a fraction of "
                "the frame (x %g, y %g, cx %g, cy %g; -1 where no number was read)",
                p.x, p.y, p.cx, p.cy);
        return;
    }
    if (b->auto_geometry && (p.x > 0 || p.y > 0 || p.cx < 1 || p.cy < 1)) {
        const double fw = b->frame_width, fh = b->frame_height;
        g_suites.ctrl->SetDouble(b->x, p.x * fw);
        g_suites.ctrl->SetDouble(b->y, (1 - p.y) * fh - p.cy * fh);
        g_suites.ctrl->SetDouble(b->w, p.cx * fw);
        g_suites.ctrl->SetDouble(b->h, p.cy * fh);
    }
    const double patch[4] = {p.red / 255.0, p.green / 255.0, p.blue / 255.0, 1};
    g_suites.ctrl->SetColour(b->colour, patch);
    double background[4] = {0, 0, 0, 1};
    const PatchGroup& g = m.background;
    if (m.has_background && in_range(g.red) && in_range(g.green) && in_range(g.blue)) {
        background[0] = g.red / 255.0;
        background[1] = g.green / 255.0;
        background[2] = g.blue / 255.0;
    }
    g_suites.ctrl->SetColour(b->background, background);
    g_suites.image->Redraw();
}

// Skips what is left of a dropped message, as far as it has arrived; true
// when nothing is left to skip.
bool skip_pending(Brevanta* b) {
    char scratch[4096];
    while (b->discard > 0) {
        size_t want = b->discard < sizeof scratch ? size_t(b->discard) : sizeof scratch;
        long got = korvos::socket_read(b->socket, scratch, want, false);
        if (got <= 0) return false;
        b->discard -= uint64_t(got);
    }
    return true;
}

// Reads one message when one is there.
void tick(Brevanta* b) {
    if (!b->connected || b->socket < 0) return;
    if (!skip_pending(b)) return;
    unsigned char prefix[4];
    // A length that has only partly arrived stays in the socket until it is whole.
    long got = korvos::socket_read(b->socket, prefix, sizeof prefix, true);
    if (got < long(sizeof prefix)) return;
    if (korvos::socket_read(b->socket, prefix, sizeof prefix, false) != long(sizeof prefix)) return;
    // Network byte order: the most significant byte first.
    const uint32_t length = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 |
                            uint32_t(prefix[3]);
    if (length == kEndOfConnection) {
        disconnect(b);
        show_disconnected(b);
        return;
    }
    if (length > kMaxMessage) {
        if (g_suites.log)
            g_suites.log->Warning("KpxBrevanta: skipped a calibration message of %u bytes (more than the %u accepted)",
                                  unsigned(length), unsigned(kMaxMessage));
        b->discard = length;
        skip_pending(b);
        return;
    }
    // The body is read for as long as it keeps arriving within the read
    // window, however many pieces it comes in.
    std::vector<char> text(size_t(length) + 1, 0);
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWindowMs);
    while (have < length) {
        long n = korvos::socket_read(b->socket, text.data() + have, length - have, false);
        if (n > 0) {
            have += size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        korvos::wait_readable(b->socket, int(left.count()));
    }
    if (have < length) {
        if (g_suites.log)
            g_suites.log->Warning(
                "KpxBrevanta: dropped a calibration message that was incomplete after %d ms (%zu of %u "
                "bytes)",
                kReadWindowMs, have, unsigned(length));
        b->discard = length - have;
        return;
    }
    apply_message(b, parse_patch_message(text.data(), length));
}

void enable_geometry(Brevanta* b, bool on) {
    for (int id : {b->reset, b->x, b->y, b->w, b->h}) g_suites.ctrl->Enable(id, on);
}

void control_changed(Brevanta* b, int id) {
    const bool enabled = g_suites.ctrl->GetBool(b->enable);
    if (id == b->enable) {
        for (int c : {b->colour, b->background, b->address, b->connect, b->patch_size, b->load_lut})
            g_suites.ctrl->Enable(c, enabled);
        enable_geometry(b, enabled && b->manual_size);
    }
    if (enabled) {
        if (g_suites.ctrl->GetBool(b->patch_size)) {
            enable_geometry(b, true);
            b->manual_size = true;
            b->auto_geometry = false;
        } else {
            enable_geometry(b, false);
            b->manual_size = false;
            b->auto_geometry = true;
        }
    }
    if (id == b->load_lut) {
        if (!b->lut_folder) {
            b->lut_folder = static_cast<char*>(std::calloc(260, 1));
            const char* folder = g_suites.utils->GetDefaultFolder();
            if (b->lut_folder && folder) std::strncpy(b->lut_folder, folder, 259);
        }
        static const KpxFileFilter filter = {"3D LUT Formats, *.3dl", 0, 0};
        if (b->lut_folder) g_suites.utils->OpenFileDialog("LUT Load", b->lut_folder, &filter);
    }
    if (id == b->reset) {
        g_suites.ctrl->SetDouble(b->x, 0);
        g_suites.ctrl->SetDouble(b->y, 0);
        g_suites.ctrl->SetDouble(b->w, b->frame_width);
        g_suites.ctrl->SetDouble(b->h, b->frame_height);
        g_suites.ctrl->SetBool(b->reset, false);
    }
    if (id == b->connect) {
        if (g_suites.ctrl->GetBool(b->connect)) {
            connect_to_server(b);
        } else {
            disconnect(b);
            show_disconnected(b);
        }
    }
}

void set_file(Brevanta* b, const char* const* path) {
    if (!path || !*path) return;
    if (!b->lut_folder) b->lut_folder = static_cast<char*>(std::calloc(260, 1));
    if (!b->lut_folder) return;
    std::strncpy(b->lut_folder, *path, 259);
    b->lut_folder[259] = '\0';
    g_suites.utils->SetFolder(0, *path);
}

// The patch corners and handles in viewer units.
struct Handles {
    float x0, y0, x1, y1, cx, cy;
};

Handles handles(Brevanta* b) {
    const float X = b->sliders.Float(g_suites.ctrl, b->x), Y = b->sliders.Float(g_suites.ctrl, b->y);
    const float W = b->sliders.Float(g_suites.ctrl, b->w), H = b->sliders.Float(g_suites.ctrl, b->h);
    Handles h;
    h.x0 = g_suites.ovl->ToViewX(X);
    h.y0 = g_suites.ovl->ToViewY(Y);
    h.x1 = g_suites.ovl->ToViewX(X + W);
    h.y1 = g_suites.ovl->ToViewY(Y + H);
    h.cx = h.x0 + (h.x1 - h.x0) * 0.5f;
    h.cy = h.y0 + (h.y1 - h.y0) * 0.5f;
    return h;
}

void draw_overlay(Brevanta* b, KpxOverlay overlay) {
    if (!g_suites.ctrl->GetBool(b->patch_size)) return;
    const Handles h = handles(b);
    const bool lit = b->hit_centre || b->hit_width || b->hit_height;
    g_suites.ovl->DrawRect(overlay, h.cx, h.cy, h.x1 - h.x0, h.y1 - h.y0, lit);
    g_suites.ovl->DrawMarker(overlay, h.cx, h.cy, lit);
    g_suites.ovl->DrawRect(overlay, h.cx, h.cy, kHandleSize, kHandleSize, lit);
    g_suites.ovl->DrawRect(overlay, h.x1, h.cy, kHandleSize, kHandleSize, lit);
    g_suites.ovl->DrawRect(overlay, h.cx, h.y1, kHandleSize, kHandleSize, lit);
}

// A distance across the viewer as a distance in the image: the viewer shows
// the image scaled (and moved), which its scale over the frame's width or
// height undoes.
double view_to_image(double distance, float (*to_view)(float), int frame_size) {
    const double span = frame_size > 0 ? frame_size : 1;
    const double scale = (double(to_view(float(span))) - double(to_view(0.0f))) / span;
    return std::isfinite(scale) && std::fabs(scale) > 1e-9 ? distance / scale : distance;
}
double to_image_x(const Brevanta* b, double distance) {
    return view_to_image(distance, g_suites.ovl->ToViewX, b->frame_width);
}
double to_image_y(const Brevanta* b, double distance) {
    return view_to_image(distance, g_suites.ovl->ToViewY, b->frame_height);
}

bool near_handle(float mx, float my, float hx, float hy) {
    int dx = int(mx) - int(hx), dy = int(my) - int(hy);
    return dx >= -kHitReach && dx <= kHitReach && dy >= -kHitReach && dy <= kHitReach;
}

bool mouse(Brevanta* b, int action, const KpxMouse* m) {
    if (!m) return false;
    const float mx = g_suites.ovl->ToViewX(m->x), my = g_suites.ovl->ToViewY(m->y);
    const Handles h = handles(b);
    bool centre = b->hit_centre, width = b->hit_width, height = b->hit_height;
    if (!b->dragging) {
        centre = near_handle(mx, my, h.cx, h.cy);
        width = near_handle(mx, my, h.x1, h.cy);
        height = near_handle(mx, my, h.cx, h.y1);
    }
    bool result = false;
    switch (action) {
    case KPX_ACTION_MOUSE_DOWN:
        if (centre || width || height) {
            const float gx = width ? h.x1 : h.cx, gy = width ? h.cy : height ? h.y1 : h.cy;
            b->grab_offset[0] = mx - gx;
            b->grab_offset[1] = my - gy;
            b->dragging = true;
            result = true;
        }
        break;
    case KPX_ACTION_MOUSE_DRAG: {
        if (!b->dragging) break;
        // How far the grabbed handle is from where the mouse now holds it,
        // in the image: each slider moves by that, so the handle stays under
        // the mouse (the width and height handles sit on the patch's far
        // edges, the centre handle moves the whole patch).
        const double dx = to_image_x(b, mx - b->grab_offset[0] - (width ? h.x1 : h.cx));
        const double dy = to_image_y(b, my - b->grab_offset[1] - (height ? h.y1 : h.cy));
        auto move = [b](int id, double by) {
            g_suites.ctrl->SetDoubleInteractive(id, b->sliders.Double(g_suites.ctrl, id) + by);
        };
        if (width) {
            move(b->w, dx);
        } else if (height) {
            move(b->h, dy);
        } else if (centre) {
            move(b->x, dx);
            move(b->y, dy);
        }
        result = true;
        break;
    }
    case KPX_ACTION_MOUSE_UP:
        result = b->dragging;
        b->dragging = false;
        centre = width = height = false;
        break;
    default:
        break;
    }
    b->hit_centre = centre;
    b->hit_width = width;
    b->hit_height = height;
    return result;
}

void render(Brevanta* b, KpxRenderData*) {
    double patch[4] = {1, 1, 1, 1}, background[4] = {0, 0, 0, 1};
    g_suites.ctrl->GetColour(b->colour, patch);
    g_suites.ctrl->GetColour(b->background, background);
    const float clear[4] = {float(background[0]), float(background[1]), float(background[2]), 1.0f};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);
    const float X = b->sliders.Float(g_suites.ctrl, b->x), Y = b->sliders.Float(g_suites.ctrl, b->y);
    const float W = b->sliders.Float(g_suites.ctrl, b->w), H = b->sliders.Float(g_suites.ctrl, b->h);
    krgfxw::Context* context = GfxGetContext();
    if (!context) return;
    GfxColorShader* shader = GfxColorShader::Get(context);
    GfxPrimitiveRenderer* quad = GfxPrimitiveRenderer::Get(context);
    if (!shader || !quad) return;
    shader->Bind();
    shader->SetMvp(GfxGetModelViewProjectionMatrix());
    quad->Begin(GFX_TRIANGLE_STRIP);
    quad->Color(float(patch[0]), float(patch[1]), float(patch[2]));
    quad->Vertex2f(X, Y);
    quad->Vertex2f(X + W, Y);
    quad->Vertex2f(X, Y + H);
    quad->Vertex2f(X + W, Y + H);
    quad->End();
    shader->Unbind();
}

bool create(KpxInformation* info) {
    auto* b = new Brevanta();
    if (!kpx::FetchSuites(info, kpx::Suite("Node", g_suites.node), kpx::Suite("Log", g_suites.log),
                          kpx::Suite("Image", g_suites.image), kpx::Suite("Ctrl", g_suites.ctrl),
                          kpx::Suite("Utils", g_suites.utils), kpx::Suite("Ovl", g_suites.ovl))) {
        delete b;
        return false;
    }
    if (_image_str* frame = g_suites.image->GetFrame(0, 0.0))
        g_suites.image->GetSize(frame, &b->frame_width, &b->frame_height);
    const double fw = b->frame_width, fh = b->frame_height;

    KpxCtrlSuite* c = g_suites.ctrl;
    b->enable = c->AddCheckbox("switch", "", true, false);
    c->AddLabel("Colour Space CMS");
    b->load_lut = c->AddButton("Load LUT");
    c->NewRow();
    c->AddLabel("Colour:");
    const double white[4] = {1, 1, 1, 1}, black[4] = {0, 0, 0, 1};
    b->colour = c->AddColour("colour", "", white, false);
    c->NewRow();
    c->AddLabel("BG Colour:");
    b->background = c->AddColour("colourbg", "", black, false);
    c->NewRow();
    c->AddLabel("Address:");
    b->address = c->AddText("bvcmsIpAddr", "Calibration server address", "localhost");
    c->NewRow();
    c->AddLabel("Connect:");
    b->connect = c->AddCheckbox("connect", "connect", false, false);
    c->NewRow();
    c->AddSeparator();
    c->NewRow();
    c->NewRow();
    c->AddLabel("Patch Size");
    b->patch_size = c->AddCheckbox("switch2", "", false, false);
    b->reset = c->AddButton("RESET");
    c->NewRow();
    c->AddLabel("Position:");
    b->x = b->sliders.Add(c, "posX", "X:", 0, 0, fw, 1, false);
    b->y = b->sliders.Add(c, "posY", "Y:", 0, 0, fh, 1, false);
    c->NewRow();
    c->AddLabel("Dimensions:");
    b->w = b->sliders.Add(c, "dimW", "W:", fw, 0, fw, 1, false);
    b->h = b->sliders.Add(c, "dimH", "H:", fh, 0, fh, 1, false);
    c->NewRow();
    enable_geometry(b, false);
    info->instance = b;
    return true;
}

void destroy(KpxInformation* info) {
    auto* b = static_cast<Brevanta*>(info->instance);
    if (!b) return;
    std::free(b->lut_folder);
    b->lut_folder = nullptr;
    disconnect(b);
    g_suites.ctrl->SetBool(b->connect, false);
    g_suites.ctrl->SetLabel(b->connect, "connect");
    delete b;
    info->instance = nullptr;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<Brevanta> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsInstanceAndData, Capabilities<0>},
        {KPX_ACTION_RENDER, kNeedsInstance, Call<render>},
        {KPX_ACTION_QUERY_OVERLAY, kNeedsInstance, AnswerYes},
        {KPX_ACTION_DRAW_OVERLAY, kNeedsInstance, Call<draw_overlay>},
        {KPX_ACTION_MOUSE_DOWN, kNeedsInstance, Call<mouse>},
        {KPX_ACTION_MOUSE_DRAG, kNeedsInstance, Call<mouse>},
        {KPX_ACTION_MOUSE_UP, kNeedsInstance, Call<mouse>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, CallWithControlId<control_changed>},
        {KPX_ACTION_SET_FILE, kNeedsInstance, Call<set_file>},
        {KPX_ACTION_TICK, kNeedsInstance, Call<tick>},
    };
    return Answer(kActions, info, action, data);
}
