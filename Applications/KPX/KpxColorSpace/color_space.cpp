// KpxColorSpace: converts its input from a chosen colour space and transfer
// function into another chosen pair and announces the output's colour space
// to the host.  The lists of colour spaces and transfer functions, their
// default pairing and the conversion are the host's; the plug-in passes the
// host's ids through unchanged (a popup's item value is the id).
#include <cstdint>
#include <vector>

#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/translate_record.h"
#include "kpx/korvservices.h"
#include "kpx/suite_fetch.h"
#include "korvcore/korvcore.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Colorspace Converter", "Gamut and transfer function converter",
     "ea44946a-64d4-4ea2-bea8-01e3b636b977", 1, 0, 240, "None"});
}

namespace {

// The record's texts in the user's language, set when the library is loaded.
[[maybe_unused]] const bool g_record_translated = kpx::TranslateRecord(KPX_Info);

// Configuration switch: while on, a new colour space leaves its EOTF popup alone.
constexpr int kKeepEotfSwitch = 27;

kpx::HostSuites g_suites;

struct ColorSpace {
    int input_label = -1, gamut_in = -1, eotf_in = -1;
    int output_label = -1, gamut_out = -1, eotf_out = -1;
};

typedef int (*ListEntry)(int index, int* id, const char** label);

// A popup list of the host's entries: value = the host's id; the last entry
// has no label, id -1, enabled 0 and value -1.
std::vector<KPX_OPTION_ITEM> build_list(int count, ListEntry entry) {
    std::vector<KPX_OPTION_ITEM> items;
    items.reserve(static_cast<size_t>(count > 0 ? count : 0) + 1);
    for (int i = 0; i < count; ++i) {
        int id = -1;
        const char* label = nullptr;
        if (entry(i, &id, &label) < 0) break;
        KPX_OPTION_ITEM item{};
        item.label = label;
        item.id = -1;
        item.enabled = 1;
        item.value = id;
        items.push_back(item);
    }
    KPX_OPTION_ITEM end{};
    end.label = nullptr;
    end.id = -1;
    end.enabled = 0;
    end.value = -1;
    items.push_back(end);
    return items;
}

// One column of controls: its title, then the colour-space and EOTF popups
// under it, in the rows 0 to 2 of the given column.
void add_column(const char* title, int column, const char* gamut_key, const char* eotf_key,
                const std::vector<KPX_OPTION_ITEM>& spaces, const std::vector<KPX_OPTION_ITEM>& curves, int* label,
                int* gamut, int* eotf) {
    *label = g_suites.ctrl->AddLabel(title);
    g_suites.ctrl->Place(*label, 0, column, 1, 1);
    *gamut = g_suites.ctrl->AddPopup(gamut_key, kr_pgettext(nullptr, "Color:"), spaces.data(), 0);
    g_suites.ctrl->Place(*gamut, 1, column, 1, 1);
    *eotf = g_suites.ctrl->AddPopup(eotf_key, kr_pgettext(nullptr, "EOTF:"), curves.data(), 0);
    g_suites.ctrl->Place(*eotf, 2, column, 1, 1);
}

bool create(KpxInformation* info) {
    if (!kpx::FetchSuites(info, kpx::Suite("Log", g_suites.log), kpx::Suite("Image", g_suites.image),
                          kpx::Suite("GFX", g_suites.gfx), kpx::Suite("Ctrl", g_suites.ctrl),
                          kpx::Suite("NodeV2", g_suites.nodev2)))
        return false;

    auto* instance = new ColorSpace();
    info->instance = instance;
    std::vector<KPX_OPTION_ITEM> spaces = build_list(cspace_get_count(), cspace_get_label_from_index);
    std::vector<KPX_OPTION_ITEM> curves = build_list(eotf_get_count(), eotf_get_label_from_index);

    add_column(kr_pgettext(nullptr, "Input"), 0, "gmut_in", "gamma_in", spaces, curves, &instance->input_label,
               &instance->gamut_in, &instance->eotf_in);
    add_column(kr_pgettext(nullptr, "Output"), 2, "gmut_out", "gamma_out", spaces, curves, &instance->output_label,
               &instance->gamut_out, &instance->eotf_out);
    // The popups keep copies of their items; the lists go now.
    return true;
}

bool render(ColorSpace* instance, KpxRenderData* record) {
    TextureRef* input = g_suites.gfx->GetInput(0, record->time, -1);
    if (!input) return true;
    _image_str* source_format = g_suites.gfx->GetImage(input);
    _image_str* dest_format = g_suites.gfx->GetImage(record->target);
    const int eotf_in = g_suites.ctrl->GetInt(instance->eotf_in);
    const int eotf_out = g_suites.ctrl->GetInt(instance->eotf_out);
    const int gamut_in = g_suites.ctrl->GetInt(instance->gamut_in);
    const int gamut_out = g_suites.ctrl->GetInt(instance->gamut_out);
    bool converted = true;
    if (gamut_in == gamut_out && eotf_in == eotf_out) {
        g_suites.gfx->Blit(record->target, input, 0, 0, record->width, record->height, false, false);
    } else if (!source_format || !dest_format) {
        converted = false;
    } else {
        KR_CSC converter;
        converter.set_dest_colorspace(gamut_out, eotf_out);
        GfxMatrix* model_view = GfxGetModelViewMatrix();
        model_view->Push();
        model_view->LoadIdentity();
        // A conversion that draws nothing fails the render rather than
        // passing the untouched target off as the converted frame.
        converted = converter.CopyConvert(input->GetNode(), *source_format, gamut_in, eotf_in, dest_format, 0.0, 0.0);
        model_view->Pop();
    }
    g_suites.gfx->Release(input);
    return converted;
}

void control_changed(ColorSpace* instance, const int32_t* changed) {
    const bool keep_eotf = sconfig_get_bool(kKeepEotfSwitch);
    const int gin = g_suites.ctrl->GetInt(instance->gamut_in);
    if (changed && *changed == instance->gamut_in && !keep_eotf)
        g_suites.ctrl->SetInt(instance->eotf_in, cspace_get_def_eotf(gin));
    const int gout = g_suites.ctrl->GetInt(instance->gamut_out);
    if (!changed) return;
    if (*changed == instance->gamut_out && !keep_eotf)
        g_suites.ctrl->SetInt(instance->eotf_out, cspace_get_def_eotf(gout));
    if (*changed == instance->gamut_out || *changed == instance->eotf_out)
        g_suites.nodev2->SetColourSpace(gout, g_suites.ctrl->GetInt(instance->eotf_out));
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<ColorSpace> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, DestroyInstance},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, Call<control_changed>},
        {KPX_ACTION_RESET, kNeedsInstance, Call<control_changed>},
        {KPX_ACTION_VALUES_CHANGED, kNeedsInstance, Call<control_changed>},
        {KPX_ACTION_LOADED, kNeedsNothing, AnswerTrue},
        {KPX_ACTION_INPUTS_CHANGED, kNeedsNothing, AnswerTrue},
    };
    return Answer(kActions, info, action, data);
}
