// KpxCheckerboard ("Test Pattern"): a checkerboard of two colours, or an
// LED-wall grid (cells outlined and numbered, alignment circles and
// diagonals) over the whole output frame.  Its "Background" input is not
// read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/suite_fetch.h"
#include "kpx/translate_record.h"
#include "korvcore/korvcore.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Test Pattern", "Display Test Pattern",
     "01CB9451-EF1A-4B7C-AE9C-8A0486E1993C", 1, 0, 32, "Background"}, 0, 1);
}

namespace {

// The record's texts in the user's language (not its rights notice), set when
// the library is loaded.
[[maybe_unused]] const bool g_record_translated =
    kpx::TranslateRecordTexts(KPX_Info, kpx::kCategory | kpx::kName | kpx::kDescription | kpx::kInputNames);

enum { PATTERN_CHECKERBOARD = 0, PATTERN_LED_WALL_GRID = 1 };
// Cells drawn per batch of triangles, so that a board of tiny cells does not
// collect millions of vertices at once.
constexpr int kCellsPerBatch = 65536;

kpx::HostSuites g_suites;
bool g_fetched = false;
int g_instances = 0;

struct TestPattern {
    int pattern = -1, cols = -1, rows = -1, width = -1, height = -1, colA = -1, colB = -1, colC = -1, alpha = -1;
    KPX_OPTION_ITEM items[3] = {};
    kpx::SliderRanges sliders;
};

bool fetch_suites(KpxInformation* info) {
    if (g_fetched) return true;
    if (!kpx::FetchSuites(info, kpx::Suite("Log", g_suites.log))) return false;
    if (!kpx::FetchSuites(info, kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                          kpx::Suite("Ctrl", g_suites.ctrl), kpx::Suite("NodeV2", g_suites.nodev2),
                          kpx::Suite("Font", g_suites.font))) {
        g_suites.log->Error("KpxTestPattern: Failed to fetch suites");
        return false;
    }
    g_fetched = true;
    return true;
}

bool BuildControls(TestPattern* p) {
    p->items[0] = {kr_pgettext(nullptr, "Checkerboard"), -1, 1, {}, 0, 0};
    p->items[1] = {kr_pgettext(nullptr, "LED Wall Grid"), -1, 1, {}, 1, 0};
    p->items[2] = {};
    p->pattern = g_suites.ctrl->AddPopup("pattern", kr_pgettext(nullptr, "Pattern:"), p->items, 0);
    p->rows = p->sliders.Add(g_suites.ctrl, "rows", "Rows", 7, 1, 2048, 1, false);
    p->cols = p->sliders.Add(g_suites.ctrl, "cols", "Cols", 7, 1, 2048, 1, false);
    p->width = p->sliders.Add(g_suites.ctrl, "width", "Width", 100, 0, 2048, 0.1, false);
    p->height = p->sliders.Add(g_suites.ctrl, "height", "Height", 100, 0, 2048, 0.1, false);
    const double a[4] = {0.9, 0.9, 0.9, 1}, b[4] = {0, 0, 0, 1}, c[4] = {0, 1, 1, 1};
    p->colA = g_suites.ctrl->AddColour("colA", "", a, false);
    p->colB = g_suites.ctrl->AddColour("colB", "", b, false);
    p->colC = g_suites.ctrl->AddColour("colC", "", c, false);
    p->alpha = p->sliders.Add(g_suites.ctrl, "alpha", "Opacity", 60, 0, 100, 0.1, false);
    const int ids[] = {p->pattern, p->rows, p->cols, p->width, p->height, p->colA, p->colB, p->colC, p->alpha};
    for (int id : ids)
        if (id < 0) return false;
    g_suites.ctrl->Place(p->pattern, 0, 0, 2, 1);
    g_suites.ctrl->Place(p->rows, 1, 0, 1, 1);
    g_suites.ctrl->Place(p->cols, 1, 1, 1, 1);
    g_suites.ctrl->Place(p->width, 2, 0, 1, 1);
    g_suites.ctrl->Place(p->height, 2, 1, 1, 1);
    g_suites.ctrl->Place(p->colA, 3, 0, 1, 1);
    g_suites.ctrl->Place(p->colB, 3, 1, 1, 1);
    g_suites.ctrl->Place(p->colC, 3, 2, 1, 1);
    g_suites.ctrl->Place(p->alpha, 4, 0, 1, 1);
    return true;
}

void UpdateControlStates(TestPattern* p) {
    const bool grid = g_suites.ctrl->GetInt(p->pattern) == PATTERN_LED_WALL_GRID;
    g_suites.ctrl->Show(p->colC, grid);
    g_suites.ctrl->Show(p->width, !grid);
    g_suites.ctrl->Show(p->height, !grid);
}

bool create(KpxInformation* info) {
    if (!info->get_suite || !fetch_suites(info)) return false;
    auto* p = new TestPattern();
    if (!kpxaction::KeepIfBuilt(info, p, BuildControls(p), g_suites.log, "KpxTestPattern")) return false;
    ++g_instances;
    return true;
}

void destroy(KpxInformation* info) {
    if (kpxaction::DeleteInstance<TestPattern>(info)) --g_instances;
}

// A circle of 100 segments from (cx + r, cy) round to the same point.
void circle(GfxLineRenderer* lines, float cx, float cy, float r) {
    float px = cx + r, py = cy;
    for (int k = 1; k <= 100; ++k) {
        const float a = float(k) * 6.2831855f / 100.0f;
        const float x = cx + r * std::cos(a), y = cy + r * std::sin(a);
        lines->Line(px, py, x, y);
        px = x;
        py = y;
    }
}

struct Grid {
    int rows, cols, x0, y0, cw, ch;
    float a[4], b[4], c[4];  // colours, a and b at the opacity
};

void draw_checkerboard(krgfxw::Context* context, const Grid& g) {
    GfxColorShader* shader = GfxColorShader::Get(context);
    GfxPrimitiveRenderer* prim = GfxPrimitiveRenderer::Get(context);
    if (!shader || !prim) return;
    shader->Bind(GfxGetModelViewProjectionMatrix());
    // Cells wholly outside the frame change no pixel and are skipped.
    int frame[4];
    context->GetViewport(frame);
    const int first_i = std::max(0, -g.x0 / g.cw - 1), last_i = std::min(g.cols, (frame[2] - g.x0) / g.cw + 1);
    const int first_j = std::max(0, -g.y0 / g.ch - 1), last_j = std::min(g.rows, (frame[3] - g.y0) / g.ch + 1);
    int batch = 0;
    prim->Begin(GFX_TRIANGLES);
    for (int i = first_i; i < last_i; ++i)
        for (int j = first_j; j < last_j; ++j) {
            const float* c = (i + j) % 2 == 1 ? g.a : g.b;
            prim->Color4f(c[0], c[1], c[2], c[3]);
            const int x = g.x0 + i * g.cw, y = g.y0 + j * g.ch;
            prim->Vertex2i(x, y);
            prim->Vertex2i(x + g.cw, y);
            prim->Vertex2i(x + g.cw, y + g.ch);
            prim->Vertex2i(x, y);
            prim->Vertex2i(x + g.cw, y + g.ch);
            prim->Vertex2i(x, y + g.ch);
            if (++batch == kCellsPerBatch) {
                prim->End();
                prim->Begin(GFX_TRIANGLES);
                batch = 0;
            }
        }
    prim->End();
    shader->Unbind();
}

void draw_grid(krgfxw::Context* context, const Grid& g, double time) {
    const int W = g.cols * g.cw, H = g.rows * g.ch;
    // 1. The grid area in colour B.
    GfxSetColor4f(g.b[0], g.b[1], g.b[2], g.b[3]);
    GfxRecti(g.x0, g.y0, g.x0 + W, g.y0 + H);

    // 2. Cell outlines in colour A.
    GfxColorShader* shader = GfxColorShader::Get(context);
    GfxPrimitiveRenderer* prim = GfxPrimitiveRenderer::Get(context);
    // Every cell's outline is the one-pixel border of its rectangle
    // (x, y)-(x + cw - 1, y + ch - 1).  The cells share their rows and
    // columns, so the outlines are drawn as two lines per grid row and two
    // per grid column, each running across the whole grid: the same pixels
    // as four sides per cell, with (R + C) * 4 vertices instead of R * C * 8
    // (a 2048 x 2048 grid would otherwise send 32 million).  A line between
    // pixel centres covers its first pixel and not its last, so each runs
    // one pixel past the grid's last pixel centre.
    if (shader && prim) {
        shader->Bind(GfxGetModelViewProjectionMatrix());
        prim->Begin(GFX_LINES);
        prim->Color4f(g.a[0], g.a[1], g.a[2], g.a[3]);
        const float left = float(g.x0) + 0.5f, right = left + float(W);
        const float bottom = float(g.y0) + 0.5f, top = bottom + float(H);
        for (int j = 0; j < g.rows; ++j)
            for (int edge : {0, g.ch - 1}) {
                const float y = bottom + float(j * g.ch + edge);
                prim->Vertex2f(left, y);
                prim->Vertex2f(right, y);
            }
        for (int i = 0; i < g.cols; ++i)
            for (int edge : {0, g.cw - 1}) {
                const float x = left + float(i * g.cw + edge);
                prim->Vertex2f(x, bottom);
                prim->Vertex2f(x, top);
            }
        prim->End();
        shader->Unbind();
    }

    // 3. Cell labels "column,row", the row at y0 numbered R.
    Widget_small_font();
    const WidgetFontInfo* info = Widget_get_fontinfo(1);
    const float s = float(std::min(g.cw, g.ch) / 5);
    KpxFont font = info ? g_suites.font->GetFont(info->name, s, s) : nullptr;
    if (font) {
        char text[32];
        for (int i = 0; i < g.cols; ++i)
            for (int j = 0; j < g.rows; ++j) {
                // The text box is the cell inside its one-pixel outline, so
                // that a label never covers its own or a neighbour's outline.
                const float x = float(g.x0 + i * g.cw + 1), y = float(g.y0 + j * g.ch + 1);
                std::snprintf(text, sizeof text, "%d,%d", i + 1, g.rows - j);
                g_suites.font->Begin(0);
                g_suites.font->SetColour(g.a[0], g.a[1], g.a[2], g.a[3]);
                float tw = 0, th = 0;
                g_suites.font->MeasureText(font, text, &tw, &th);
                if (float(g.cw) > tw + 11 && float(g.ch) > th + 11) {
                    gl_blend(1, 2);
                    g_suites.font->DrawText(font, text, x, y, float(g.cw - 2), float(g.ch - 2), 9, 0, time);
                    gl_blend(0, 0);
                }
            }
    }

    // 4. Alignment circles and diagonals in colour C at full opacity.
    GfxSetColor4f(g.c[0], g.c[1], g.c[2], 1.0f);
    GfxLineRenderer* lines = GfxLineRenderer::Get(context);
    if (!lines) return;
    lines->Begin();
    const float x0 = float(g.x0), y0 = float(g.y0), cw = float(g.cw), ch = float(g.ch);
    if (g.cols > 3 && g.rows > 3) {
        const float r = float(std::min(g.cw, g.ch));
        circle(lines, x0 + cw, y0 + ch, r);
        circle(lines, x0 + cw, y0 + float(g.rows - 1) * ch, r);
        circle(lines, x0 + float(g.cols - 1) * cw, y0 + float(g.rows - 1) * ch, r);
        circle(lines, x0 + float(g.cols - 1) * cw, y0 + ch, r);
    }
    circle(lines, float(g.x0 + W / 2), float(g.y0 + H / 2), float(std::min(W, H) / 2));
    lines->Line(x0 + 0.5f, y0 + 0.5f, x0 + 0.5f + float(W - 1), y0 + 0.5f + float(H - 1));
    lines->Line(x0 + 0.5f, y0 + 0.5f + float(H - 1), x0 + 0.5f + float(W - 1), y0 + 0.5f);
    lines->End();
}

void Render(TestPattern* p, KpxRenderData* r) {
    krgfxw::Context* context = g_suites.gfx->GetContext();
    if (!context) return;
    const float clear[4] = {0, 0, 0, 0};
    context->Clear(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);

    const int pattern = g_suites.ctrl->GetInt(p->pattern);
    const int rows = p->sliders.Int(g_suites.ctrl, p->rows), cols = p->sliders.Int(g_suites.ctrl, p->cols);
    const int width = p->sliders.Int(g_suites.ctrl, p->width), height = p->sliders.Int(g_suites.ctrl, p->height);
    double a[4], b[4], c[4];
    g_suites.ctrl->GetColour(p->colA, a);
    g_suites.ctrl->GetColour(p->colB, b);
    g_suites.ctrl->GetColour(p->colC, c);
    const float o = float(p->sliders.Int(g_suites.ctrl, p->alpha)) / 100.0f;

    // No rows, no columns or no frame: nothing to draw (and nothing to divide by).
    if (rows <= 0 || cols <= 0 || r->width <= 0 || r->height <= 0) return;
    Grid g{};
    g.rows = rows;
    g.cols = cols;
    if (pattern == PATTERN_CHECKERBOARD && width > 0 && height > 0) {
        g.cw = width;
        g.ch = height;
        g.x0 = (r->width - cols * width) / 2;
        g.y0 = (r->height - rows * height) / 2;
    } else {
        g.cw = r->width / cols;
        g.ch = r->height / rows;
        g.x0 = g.y0 = 0;
    }
    // More cells than pixels: cells of no size draw nothing.
    if (g.cw <= 0 || g.ch <= 0) return;
    for (int k = 0; k < 3; ++k) {
        g.a[k] = float(a[k]);
        g.b[k] = float(b[k]);
        g.c[k] = float(c[k]);
    }
    g.a[3] = g.b[3] = o;
    g.c[3] = 1;
    if (pattern == PATTERN_LED_WALL_GRID) draw_grid(context, g, r->time);
    else draw_checkerboard(context, g);
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<TestPattern> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<Render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, Call<UpdateControlStates>},
        {KPX_ACTION_LOADED, kNeedsInstance, Call<UpdateControlStates>},
    };
    return Answer(kActions, info, action, data);
}
