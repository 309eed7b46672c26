// KpxStereoGenerator ("Stereo Generator"): turns the stereoscopic source on
// input 0 into one of seven stereo layouts.  Both eyes are fetched by
// overriding the host's stereo eye while asking for the input; the layout is
// drawn by the host (kr_render_stereo_target).
#include <cstdint>

#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/translate_record.h"
#include "kpx/korvservices.h"
#include "kpx/suite_fetch.h"
#include "korvcore/korvcore.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Generators", "Stereo Generator", "Generate stereo output patterns",
     "C2548BC7-E591-44F2-A61E-35E97E8D1F7B", 1, 0, 48, "Left,Right"}, 1, 2);
}

namespace {

// The record's texts in the user's language, set when the library is loaded.
[[maybe_unused]] const bool g_record_translated = kpx::TranslateRecord(KPX_Info);

constexpr int kMaxInputs = 2;
// Node flag the plug-in sets on its node (its meaning is the host's).
constexpr uint32_t kStereoNodeFlag = 0x400000;
enum { EYE_LEFT = 1, EYE_RIGHT = 2 };

kpx::HostSuites g_suites;
int g_instances = 0;

struct StereoGenerator {
    int inputs = -1;  // connected inputs; -1 until counted
    int label = -1, pattern = -1;
};

bool fetch_suites(KpxInformation* info) {
    return kpx::FetchSuites(info, kpx::Suite("NodeV2", g_suites.nodev2), kpx::Suite("Log", g_suites.log),
                            kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                            kpx::Suite("Ctrl", g_suites.ctrl));
}

void mark_node(KpxInformation* info) {
    if (!info->node) return;
    info->node->SetFlags(info->node->GetFlags(0) | kStereoNodeFlag, 0);
}

void destroy(KpxInformation* info) {
    if (kpxaction::DeleteInstance<StereoGenerator>(info)) --g_instances;
}

void inputs_changed(StereoGenerator* s) { s->inputs = -1; }

bool create(KpxInformation* info) {
    ++g_instances;
    info->instance = new StereoGenerator();
    // A creation that fails leaves no instance behind in the record.
    if (!info->get_suite || !fetch_suites(info)) {
        destroy(info);
        return false;
    }
    auto* s = static_cast<StereoGenerator*>(info->instance);
    s->inputs = -1;
    mark_node(info);
    s->label = g_suites.ctrl->AddLabel(kr_pgettext(nullptr, "Stereo Pattern"));
    s->pattern = g_suites.ctrl->AddChoice(
        "stereo_pattern", "%s",
        kr_pgettext(nullptr, "Left,Right,Side by Side,Over/Under,Line interleave,Checkerboard,Anaglyph"), 0);
    if (s->label < 0 || s->pattern < 0) {
        destroy(info);
        return false;
    }
    g_suites.ctrl->Place(s->label, 1, 0, 0.5f, 1);
    g_suites.ctrl->Place(s->pattern, 1, 0.5f, 1.5f, 1);
    return true;
}

int count_inputs() {
    int n = 0;
    while (n < kMaxInputs && g_suites.nodev2->GetInputNode(0, n)) ++n;
    return n;
}

// Puts the host's stereo override back however the render ends.
struct OverrideGuard {
    int previous;
    explicit OverrideGuard(int eye) : previous(FXNode::set_stereo_override(eye)) {}
    ~OverrideGuard() { FXNode::set_stereo_override(previous); }
};

bool render(StereoGenerator* s, KpxRenderData* r) {
    if (s->inputs == -1) s->inputs = count_inputs();
    const float clear[4] = {0, 0, 0, 0};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, clear, 1.0f, 0);
    if (!(s->inputs > 0 && r->target && g_suites.nodev2->GetInputNode(0, 0))) return false;

    TextureRef* left = nullptr;
    TextureRef* right = nullptr;
    {
        OverrideGuard guard(EYE_LEFT);
        left = g_suites.gfx->GetInputEx(0, r->time, -1, 0);
        FXNode::set_stereo_override(EYE_RIGHT);
        right = g_suites.gfx->GetInputEx(0, r->time, -1, 0);
    }
    const bool result = kr_render_stereo_target(r->target, left, right, g_suites.ctrl->GetInt(s->pattern) + 1, false);
    if (left) g_suites.gfx->Release(left);
    if (right) g_suites.gfx->Release(right);
    return result;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<StereoGenerator> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsNothing, AnswerTrue},
        {KPX_ACTION_VALUES_CHANGED, kNeedsNothing, AnswerTrue},
        {KPX_ACTION_LOADED, kNeedsNothing, Call<mark_node>},
        {KPX_ACTION_QUERY_ACTIVE, kNeedsData, AnswerYes},
        {KPX_ACTION_INPUTS_CHANGED, kNeedsInstance, Call<inputs_changed>},
    };
    return Answer(kActions, info, action, data);
}
