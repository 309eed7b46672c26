// KpxVideowall ("Videowall"): tiles the connected inputs (up to 16) into one
// frame as a near-square grid of equal cells, separated and framed by a
// border.  Each input keeps the pan and zoom its node holds, scaled into its
// cell and clipped to it.
#include <cmath>
#include <cstdint>

#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/translate_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/suite_fetch.h"
#include "korvcore/korvcore.h"

extern "C" {
// The trailing list names sixteen inputs, one for each cell that count_inputs can report.
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Videowall", "Creates a videowall image of all inputs",
     "94F2DF40-D364-4EAB-8C85-851A2859A8F0", 1, 0, 32,
     "I1,I2,I3,I4,I5,I6,I7,I8,I9,I10,I11,I12,I13,I14,I15,I16"},
    0, 16);
}

namespace {

// The record's texts in the user's language, set when the library is loaded.
[[maybe_unused]] const bool g_record_translated = kpx::TranslateRecord(KPX_Info);

// Caps count_inputs, so the grid never has more than 16 cells (at most 4 by 4).
constexpr int kMaxInputs = 16;
// Bit of an image's flags; when input and target disagree on it, draw_cell swaps the texture's v
// coordinates.
constexpr uint32_t kTopFirst = 0x800;
// Input image bit that picks the quad colour: Color(1,1,1) when set, Color4f(1,1,1,0) when clear.
constexpr uint32_t kHasAlpha = 0x100;

// Shared by every instance; filled when an instance is created while none exist.
kpx::HostSuites g_suites;
int g_instances = 0;

// Control ids stay -1 until create adds the controls.
struct Videowall {
    int label = -1, size = -1, color = -1;
    int inputs = -1;  // connected inputs; -1 until counted
    // Holds the slider ranges so that render can read the border size back with Int.
    kpx::SliderRanges sliders;
};

bool fetch_suites(KpxInformation* info) {
    return kpx::FetchSuites(info, kpx::Suite("NodeV2", g_suites.nodev2), kpx::Suite("Log", g_suites.log),
                            kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                            kpx::Suite("Ctrl", g_suites.ctrl));
}

// Later instances reuse the suites fetched by the first one. The counter is taken back when
// KeepIfBuilt reports a failed build, so g_instances counts only kept instances.
bool create(KpxInformation* info) {
    if (!info->get_suite) return false;
    if (g_instances == 0 && !fetch_suites(info)) return false;
    auto* w = new Videowall();
    ++g_instances;
    w->label = g_suites.ctrl->AddLabel(kr_pgettext(nullptr, "Border"));
    const double black[4] = {0, 0, 0, 1};
    // Border width in target pixels, 0 to 100 in steps of 1, starting at 0.
    w->size = w->sliders.Add(g_suites.ctrl, "size", "Size", 0, 0, 100, 1, true);
    w->color = g_suites.ctrl->AddColour("color", "Color", black, true);
    if (!kpxaction::KeepIfBuilt(info, w, w->label >= 0 && w->size >= 0 && w->color >= 0)) {
        --g_instances;
        return false;
    }
    g_suites.ctrl->Place(w->label, 0, 0, 1, 1);
    g_suites.ctrl->Place(w->size, 1, 0, 1, 1);
    g_suites.ctrl->Place(w->color, 2, 0, 1, 1);
    return true;
}

void destroy(KpxInformation* info) {
    // The counter drops only when an instance was actually deleted.
    if (kpxaction::DeleteInstance<Videowall>(info)) --g_instances;
}

// -1 makes the next render count the inputs again.
void inputs_changed(Videowall* w) { w->inputs = -1; }

// Inputs 0 .. n - 1 all have nodes and input n has none.
int count_inputs() {
    // Stops at the first unconnected input, so with inputs 0, 1 and 3 connected the count is 2 and
    // input 3 gets no cell.
    int n = 0;
    while (n < kMaxInputs && g_suites.nodev2->GetInputNode(0, n)) ++n;
    return n;
}

// Draws one input into the cell (x0,y0)-(x1,y1) of a W by H target, with the node's pan and zoom
// at time t scaled to the cell and clipped to it.
void draw_cell(int index, KpxFXNode* node, TextureRef* texture, RBTextureRef* target, int W, int H, int b, double t,
               int x0, int y0, int x1, int y1) {
    double ox = 0, oy = 0, sx = 1, sy = 1, z = 0;
    node->GetTransform(t, &ox, &oy, &sx, &sy, &z);

    _image_str* input_format = g_suites.gfx->GetImage(texture);
    _image_str* target_format = g_suites.gfx->GetImage(target);
    const uint32_t input_flags = input_format ? uint32_t(input_format->flags) : 0;
    const uint32_t target_flags = target_format ? uint32_t(target_format->flags) : 0;
    const bool orders_differ = ((input_flags ^ target_flags) & kTopFirst) != 0;
    // With bit 1 set, only the row-order mismatch decides the flip. Otherwise bit 2 toggles that
    // flip and bit 4 mirrors. For example, mismatched orders plus bit 2 give no flip.
    const uint32_t flags = g_suites.gfx->GetInputFlags(index, t, 0);
    bool flip, mirror;
    if (flags & 1) {
        flip = orders_differ;
        mirror = false;
    } else {
        flip = orders_differ != ((flags & 2) != 0);
        mirror = (flags & 4) != 0;
    }

    krgfxw::Context* context = g_suites.gfx->GetContext();
    // Returns before any matrix or texture state is touched; render still releases the texture.
    if (!context) return;
    GfxMatrix* mv = GfxGetModelViewMatrix();
    mv->Push();
    mv->LoadIdentity();
    texture->Bind(0);

    const int cw = x1 - x0, ch = y1 - y0;
    // Clips to the cell so that zoomed or panned content cannot spill into the border or
    // neighbouring cells.
    context->SetScissor(x0, y0, cw, ch, !context->IsOriginTop());
    context->SetScissorTest(true);

    // Pan and zoom act about the cell centre: move to the centre, pan, scale, then move back.
    const float cx = float(x0) + float(cw) / 2, cy = float(y0) + float(ch) / 2;
    mv->Translate(cx, cy, 0);
    // The pan is scaled from the bordered frame to the cell. For example, ox = 100 with W - b =
    // 1000 and cw = 250 shifts the image 25 pixels. y is negated. render guarantees W - b and H -
    // b are positive.
    mv->Translate(float(ox * cw / (W - b)), float(-oy * ch / (H - b)), float(z));
    mv->Scale(float(sx), float(sy), 1);
    mv->Translate(-cx, -cy, 0);

    GfxTextureShader* shader = GfxTextureShader::Get(context);
    GfxPrimitiveRenderer* prim = GfxPrimitiveRenderer::Get(context);
    if (shader && prim && shader->Bind(GfxGetModelViewProjectionMatrix())) {
        prim->Begin(GFX_TRIANGLE_STRIP);
        if (input_flags & kHasAlpha) prim->Color(1, 1, 1);
        else prim->Color4f(1, 1, 1, 0);
        // Mirroring swaps u and flipping swaps v, so the quad's corners sample the texture
        // reversed.
        const float u0 = mirror ? 1.f : 0.f, u1 = mirror ? 0.f : 1.f;
        const float v0 = flip ? 1.f : 0.f, v1 = flip ? 0.f : 1.f;
        // Corner order top-left, top-right, bottom-left, bottom-right makes two triangles of the
        // strip that cover the cell.
        prim->TexCoord2f(u0, v0);
        prim->Vertex2i(x0, y0);
        prim->TexCoord2f(u1, v0);
        prim->Vertex2i(x1, y0);
        prim->TexCoord2f(u0, v1);
        prim->Vertex2i(x0, y1);
        prim->TexCoord2f(u1, v1);
        prim->Vertex2i(x1, y1);
        prim->End();
        shader->Unbind();
    }

    // Undoes the scissor, texture binding and matrix push in reverse order.
    context->SetScissorTest(false);
    texture->Unbind();
    mv->Pop();
}

// Clearing to the border colour first leaves the border, and any grid slots without an input, in
// that colour.
void render(Videowall* w, KpxRenderData* r) {
    if (w->inputs == -1) w->inputs = count_inputs();
    double colour[4] = {0, 0, 0, 1};
    g_suites.ctrl->GetColour(w->color, colour);
    int b = w->sliders.Int(g_suites.ctrl, w->size);
    const float clear[4] = {float(colour[0]), float(colour[1]), float(colour[2]), float(colour[3])};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);

    const int n = w->inputs;
    if (n <= 0 || !r->target) return;
    const int W = r->width, H = r->height;
    if (b < 0) b = 0;
    // A border that leaves no room for the cells: the frame stays in the
    // border colour.
    if (W - b <= 0 || H - b <= 0) return;
    // d columns is ceil(sqrt n) and e rows is ceil(n / d). For example, n = 5 gives 3 by 2 with
    // one empty slot, and n = 16 gives 4 by 4.
    const int d = int(std::ceil(std::sqrt(double(n))));
    const int e = (n + d - 1) / d;
    for (int i = 0; i < n; ++i) {
        KpxFXNode* node = g_suites.nodev2->GetInputNode(0, i);
        TextureRef* texture = node ? g_suites.gfx->GetInput(i, r->time, -1) : nullptr;
        if (!node || !texture) {
            if (texture) g_suites.gfx->Release(texture);
            continue;
        }
        const int c = i % d, row = i / d;
        // Each cell starts b past the previous one's end. For example, W = 1000, b = 10 and d = 3
        // give columns 10..330, 340..660 and 670..990, which leaves a border of b on every side.
        const int x0 = b + (W - b) * c / d, x1 = (W - b) * (c + 1) / d;
        const int y0 = b + (H - b) * row / e, y1 = (H - b) * (row + 1) / e;
        // Cells narrower than the border have no inside to draw into.
        if (x1 > x0 && y1 > y0) draw_cell(i, node, texture, r->target, W, H, b, r->time, x0, y0, x1, y1);
        // Released whether or not the cell was drawn.
        g_suites.gfx->Release(texture);
    }
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    // Each row pairs an action with what the call needs and its handler. Answer picks the row for
    // the action.
    static constexpr Row<Videowall> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
        {KPX_ACTION_QUERY_ACTIVE, kNeedsData, AnswerYes},
        {KPX_ACTION_INPUTS_CHANGED, kNeedsInstance, Call<inputs_changed>},
    };
    return Answer(kActions, info, action, data);
}
