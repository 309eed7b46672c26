// KpxMatteWrap: turns a keyed source into the matte of a light-wrap band.
// The source alpha is blurred by the host; the "MatteWrap" program takes the
// difference between the hard matte and the blurred one (a band just inside
// the edge, or inverted just outside it) as the new alpha and passes the
// colour through.
#include <cstdint>
#include <cstring>

#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/suite_fetch.h"
#include "kpx/translate_record.h"
#include "korvcore/korvcore.h"
#include "matte_wrap_shader.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Matte Wrap", "Generate a matte for a light wrap effect",
     "1bede1e5-8dd8-4193-ab2c-172c4cdc0e03", 1, 0, 64, "Source Matte"});
}

namespace {

// The record's category, name and description in the user's language, set
// when the library is loaded.
[[maybe_unused]] const bool g_record_translated =
    kpx::TranslateRecordTexts(KPX_Info, kpx::kCategory | kpx::kName | kpx::kDescription);

constexpr int kClampToEdge = 33071;
constexpr int kFilterLinear = 32;

// Library-wide: the suites (fetched by the first instance), the live
// instances and the program they share.
kpx::HostSuites g_suites;
bool g_fetched = false;
int g_instances = 0;
MatteWrapShader* g_shader = nullptr;

struct MatteWrap {
    int size = -1, gain = -1, invert = -1;
    kpx::SliderRanges sliders;
};

bool fetch_suites(KpxInformation* info) {
    if (g_fetched) return true;
    if (!kpx::FetchSuites(info, kpx::Suite("Log", g_suites.log))) return false;
    if (!kpx::FetchSuites(info, kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                          kpx::Suite("Ctrl", g_suites.ctrl))) {
        g_suites.log->Error("KpxMatteWrap: Failed to fetch suites");
        return false;
    }
    g_fetched = true;
    return true;
}

bool create(KpxInformation* info) {
    if (!info->get_suite || !fetch_suites(info)) return false;
    auto* instance = new MatteWrap();
    ++g_instances;
    instance->size = instance->sliders.Add(g_suites.ctrl, "Size", "Size", 0.0, 0.0, 1000.0, 0.001, true);
    instance->gain = instance->sliders.Add(g_suites.ctrl, "Gain", "Gain", 1.0, 0.0, 10.0, 0.001, true);
    instance->invert = g_suites.ctrl->AddCheckbox("Invert", "Invert", false, true);
    const bool built = instance->size >= 0 && instance->gain >= 0 && instance->invert >= 0;
    if (!kpxaction::KeepIfBuilt(info, instance, built, g_suites.log, "KpxMatteWrap")) {
        // Nothing of a failed creation stays behind: the instance is not
        // counted either.
        --g_instances;
        return false;
    }
    return true;
}

void destroy(KpxInformation* info) {
    if (kpxaction::DeleteInstance<MatteWrap>(info) && --g_instances == 0) {
        if (g_shader) g_shader->DeleteSelf(KORV_DELETE_FREE);  // releases "MatteWrap" from the cache
        g_shader = nullptr;
    }
}

// The render target's bound flag and format record, read at the offsets the
// host fixes in its object.
bool target_is_bound(const RBTextureRef* target) {
    unsigned char bound;
    std::memcpy(&bound, reinterpret_cast<const unsigned char*>(target) + KR_RENDER_TARGET_BOUND_OFFSET, 1);
    return bound != 0;
}
_image_str target_format(const RBTextureRef* target) {
    _image_str format;
    std::memcpy(&format, reinterpret_cast<const unsigned char*>(target) + KR_TEXTURE_FORMAT_OFFSET, sizeof format);
    return format;
}

bool render_matte(TextureRef* input, RBTextureRef* target, double size, float gain, bool invert) {
    GfxMatrix* model_view = GfxGetModelViewMatrix();
    model_view->Push();
    model_view->LoadIdentity();
    input->Allocate();
    target->Allocate();

    bool result = false;
    TextureRef* blurred = input;
    if (size > 0) blurred = gfx_blur_buffer(nullptr, input, 0.0, size, false, 0.0, false, 0.0);
    if (blurred) {
        bool loaded = true;
        if (!g_shader) {
            g_shader = new MatteWrapShader();
            if (!g_shader->Load()) {
                g_shader->DeleteSelf(KORV_DELETE_FREE);
                g_shader = nullptr;
                loaded = false;
            }
        }
        if (loaded && g_shader->Bind()) {
            g_shader->fs.invert = invert ? 1 : 0;
            g_shader->fs.gain = gain;
            bool bound_here = false;
            bool drawable = true;
            if (!target_is_bound(target)) {
                bound_here = target->Bind();
                drawable = bound_here;
            }
            if (drawable) {
                TextureNode* source_node = input->GetNode();
                TextureNode* blurred_node = blurred->GetNode();
                source_node->set_bordermode(kClampToEdge);
                source_node->set_filter(kFilterLinear);
                blurred_node->set_bordermode(kClampToEdge);
                blurred_node->set_filter(kFilterLinear);
                texture_set_active(1);
                blurred_node->enable(1);
                texture_set_active(0);
                g_shader->SetMVP();
                g_shader->ApplyUniforms();
                kr_blit_buffer(input, 0, 0, false, false);
                g_shader->Unbind();
                texture_set_active(1);
                blurred_node->disable(1);
                texture_set_active(0);
                if (bound_here) target->UnBind(true);
                result = true;
            }
            // A target that cannot be bound fails the render: nothing was drawn.
            g_shader->Unbind();
        }
        // The host hands the blurred copy to the caller, who gives it back.
        if (blurred != input) blurred->Release();
    }

    // The output has alpha, whatever happened above.
    _image_str format = target_format(target);
    if (!(format.flags & IMAGE_FLAG_ALPHA)) {
        format.flags |= IMAGE_FLAG_ALPHA;
        target->set_format(&format);
    }
    input->Release();
    target->Release();
    model_view->Pop();
    return result;
}

bool render(MatteWrap* instance, KpxRenderData* record) {
    TextureRef* input = g_suites.gfx->GetInput(0, record->time, -1);
    RBTextureRef* target = record->target;
    bool result = false;
    if (input && target)
        result = render_matte(input, target, instance->sliders.Double(g_suites.ctrl, instance->size),
                              instance->sliders.Float(g_suites.ctrl, instance->gain),
                              g_suites.ctrl->GetBool(instance->invert));
    // This host counts the textures it hands out; the input goes back.
    if (input) g_suites.gfx->Release(input);
    return result;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<MatteWrap> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
        // A record whose creation failed has no instance, and its library may
        // never have fetched its suites: such a render is answered false.
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
    };
    return Answer(kActions, info, action, data);
}
