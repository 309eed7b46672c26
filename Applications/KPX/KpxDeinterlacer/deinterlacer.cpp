// KpxDeinterlacer: changes the frame structure of its input clip.  It weaves
// two progressive frames into one interlaced frame, splits an interlaced
// frame into two progressive frames (line doubling one field), adds or
// removes 3:2 pulldown, and converts between 24 and 25 frames per second by
// repeating or dropping one frame in 25.  The host learns the new timing
// (frame rate, frame count, the source frames of each output frame); each
// output frame is drawn from up to two source frames, one per field, through
// the stencil test.
#include <cmath>
#include <cstdint>

#include "deinterlace_map.h"
#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/translate_record.h"
#include "kpx/korvservices.h"
#include "kpx/slider_ranges.h"
#include "kpx/suite_fetch.h"
#include "korvcore/korvcore.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Deinterlacer", "Provides various interlacing options",
     "00000000-0000-0000-0000-000000001313", 1, 0, 32, "Input One"});
}

namespace {

// The record's texts in the user's language, set when the library is loaded.
[[maybe_unused]] const bool g_record_translated = kpx::TranslateRecord(KPX_Info);

kpx::HostSuites g_suites;

struct Deinterlacer {
    double source_times[2] = {0, 0};  // handed to the host by action 3
    int mode_id = -1, field_id = -1, offset_id = -1;
    bool rendering = false;
    kpx::SliderRanges sliders;
};

bool create(KpxInformation* info) {
    if (!kpx::FetchSuites(info, kpx::Suite("Node", g_suites.node), kpx::Suite("Log", g_suites.log),
                          kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                          kpx::Suite("Ctrl", g_suites.ctrl)))
        return false;
    auto* instance = new Deinterlacer();
    info->instance = instance;
    g_suites.ctrl->AddLabel(kr_pgettext(nullptr, "Select format:"));
    instance->mode_id = g_suites.ctrl->AddChoice(
        "mode", kr_pgettext(nullptr, "Mode: %s"),
        kr_pgettext(nullptr, "Interlace, De-interlace, 3:2 Pulldown, 3:2 Remove, 24 to 25, 25 to 24"),
        deinterlace::MODE_DEINTERLACE);
    instance->field_id = g_suites.ctrl->AddChoice("fDom", kr_pgettext(nullptr, "%s"),
                                                  kr_pgettext(nullptr, "Upper Field, Lower Field"), 0);
    instance->offset_id =
        instance->sliders.Add(g_suites.ctrl, "offs", kr_pgettext(nullptr, "Offset"), 0.0, 0.0, 24.0, 1.0, false);
    return true;
}

int current_mode(const Deinterlacer* instance) { return g_suites.ctrl->GetInt(instance->mode_id); }
int current_offset(const Deinterlacer* instance) { return instance->sliders.Int(g_suites.ctrl, instance->offset_id); }

bool map_time(Deinterlacer* instance, KpxTimeMap* map) {
    if (!map) return false;
    const int mode = current_mode(instance);
    if (!instance->rendering && map->time_flag != -1)
        map->time = deinterlace::map_source_frame(map->time, mode, current_offset(instance), 0);
    map->frame_count = deinterlace::output_frame_count(map->frame_count, mode);
    map->frame_rate *= deinterlace::rate_factor(mode);
    return true;
}

bool source_frames(Deinterlacer* instance, KpxSourceFrames* frames) {
    if (!frames) return false;
    const int mode = current_mode(instance), offset = current_offset(instance);
    instance->source_times[0] = deinterlace::map_source_frame(frames->time, mode, offset, 0);
    instance->source_times[1] = deinterlace::map_source_frame(frames->time, mode, offset, 1);
    frames->count = 2;
    frames->times = instance->source_times;
    return true;
}

void control_changed(Deinterlacer* instance, const int32_t* changed) {
    const int mode = current_mode(instance);
    if (mode >= deinterlace::MODE_PULLDOWN)
        instance->sliders.SetMaximum(g_suites.ctrl, instance->offset_id,
                                     mode >= deinterlace::MODE_24_TO_25 ? 24.0 : 4.0);
    if (changed && *changed == instance->mode_id)
        g_suites.ctrl->Enable(instance->offset_id, mode >= deinterlace::MODE_PULLDOWN);
}

void render(Deinterlacer* instance, KpxRenderData* record) {
    const int mode = current_mode(instance), offset = current_offset(instance);
    const bool upper_first = g_suites.ctrl->GetInt(instance->field_id) == 0;
    const bool flipped = g_suites.image->IsFlipped(g_suites.gfx->GetImage(record->target));
    instance->rendering = true;

    TextureRef* first = nullptr;
    TextureRef* second = nullptr;
    bool second_owned = false;  // a texture of its own (not the first again)
    int y1 = 0, y2 = 0;
    if (g_suites.node->GetInputNode(0)) {
        const int frame0 = deinterlace::map_source_frame(record->time, mode, offset, 0);
        const int frame1 = deinterlace::map_source_frame(record->time, mode, offset, 1);
        first = g_suites.gfx->GetInput(0, frame0, -1);
        if (mode == deinterlace::MODE_INTERLACE) {
            second = g_suites.gfx->GetInput(0, frame1, -1);
            second_owned = true;
        } else if (mode == deinterlace::MODE_DEINTERLACE) {
            second = first;
            deinterlace::line_offsets(record->time, upper_first, flipped, &y1, &y2);
        } else if (frame1 != frame0) {
            second = g_suites.gfx->GetInput(0, frame1, -1);
            second_owned = true;
        }
    }

    bool mirror_x = false, mirror_y = false;
    const uint32_t flags = g_suites.gfx->GetInputFlags(0, record->time, 0);
    if (!(flags & 1)) {
        mirror_x = (flags & 2) != 0;
        mirror_y = (flags & 4) != 0;
    }

    const int width = record->width, height = record->height;
    if (!first) {
        const float transparent[4] = {0, 0, 0, 0};
        GfxClearBackground(krgfxw::CLEAR_COLOUR, transparent, 1.0f, 0);
    } else if (!second) {
        g_suites.gfx->Blit(record->target, first, 0, 0, width, height, mirror_x, mirror_y);
    } else {
        krgfxw::Context* context = GfxGetContext();
        g_suites.gfx->SetLineMask(width, height, 1);
        context->SetStencilTest(true);
        // The mask marks the lower field's lines; pass 1 draws the other lines.
        context->SetStencilFunc(flipped ? krgfxw::COMPARE_EQUAL : krgfxw::COMPARE_NOTEQUAL, 1, 1);
        context->SetStencilOp(krgfxw::STENCIL_KEEP, krgfxw::STENCIL_KEEP, krgfxw::STENCIL_KEEP);
        g_suites.gfx->Blit(record->target, upper_first ? first : second, 0, y1, width, height, mirror_x, mirror_y);
        context->SetStencilFunc(flipped ? krgfxw::COMPARE_NOTEQUAL : krgfxw::COMPARE_EQUAL, 1, 1);
        g_suites.gfx->Blit(record->target, upper_first ? second : first, 0, y2, width, height, mirror_x, mirror_y);
        context->SetStencilTest(false);
    }

    // This host counts the textures it hands out: each one goes back once.
    if (second && second_owned) g_suites.gfx->Release(second);
    if (first) g_suites.gfx->Release(first);
    instance->rendering = false;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<Deinterlacer> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, DestroyInstance},
        {KPX_ACTION_MAP_TIME, kNeedsInstance, Call<map_time>},
        {KPX_ACTION_SOURCE_FRAMES, kNeedsInstance, Call<source_frames>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 2, 3>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
        {KPX_ACTION_CONTROL_CHANGED, kNeedsInstance, Call<control_changed>},
    };
    return Answer(kActions, info, action, data);
}
