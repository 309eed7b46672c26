// The retimer plug-in on the class-style frame.
#include "KpxRetimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "blend_source_shader.h"
#include "effect_frame.h"
#include "korvcore/korvcore.h"
#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/simple_sokol_shader.h"
#include "kpx/translate_record.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Effects", "Re-Timer", "Re-time media for speed-up or slowmotion", "EC067F00-F272-43AB-B196-3117A2092CF6", 1, 0,
     32, "Source"});
}

namespace {

constexpr double kEpsilon = 1e-9;
// What the Framerate control shows while the clip is held (0 %).
constexpr double kHoldRate = 100000.0;
const char* const kProgramKey = "blend_source";

// Fetch modes of GFX.GetInput: -1 the host's default, 64 the alternative the
// first frame of a render may ask for, 3 the frames of a trail.
constexpr int kFetchDefault = -1;
constexpr int kFetchAlternative = 64;
constexpr int kFetchTrail = 3;

// Module-wide state, shared by every instance of the library: the instance
// count (the retimer has no programs of the frame's own).
kpxcf::EffectModule g_module{std::initializer_list<kpxcf::ShaderSlot>{}};

// The record's texts and the mode items in the user's language, set when the
// library is loaded.
struct Translations {
    std::string mode_items;
    Translations() {
        kpx::TranslateRecord(KPX_Info);
        mode_items = std::string(kr_pgettext(nullptr, "Nearest Frame")) + "," + kr_pgettext(nullptr, "Rolling Mix") +
                     "," + kr_pgettext(nullptr, "Motion Estimated");
    }
};
Translations g_translations;

const char* tr(const char* text) { return kr_pgettext(nullptr, text); }

// Whether a texture asks for the alternative fetch mode: 1 in the low three
// bits of its format flags (and, for the rolling mix, bit 0x2000 as well).
bool wants_alternative_fetch(KpxGfxSuite* gfx, TextureRef* texture, bool rolling_mix) {
    _image_str* format = gfx->GetImage ? gfx->GetImage(texture) : nullptr;
    if (!format) return false;
    const uint32_t flags = static_cast<uint32_t>(format->flags);
    if ((flags & 7u) != 1u) return false;
    return !rolling_mix || (flags & 0x2000u) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

KpxRetimer::KpxRetimer(KpxInformation* info) : info_(info) {
    g_module.InstanceCreated(info);
    // Every creation fetches the suites afresh into its own instance: one
    // the host withholds now leaves the instances that live already as they
    // are.
    KpxGetSuite get = info ? info->get_suite : nullptr;
    suites_.nodev2 = get ? static_cast<KpxNodeV2Suite*>(get("NodeV2")) : nullptr;
    suites_.log = get ? static_cast<KpxLogSuite*>(get("Log")) : nullptr;
    suites_.gfx = get ? static_cast<KpxGfxSuite*>(get("GFX")) : nullptr;
    suites_.ctrl = get ? static_cast<KpxCtrlSuite*>(get("Ctrl")) : nullptr;
    suites_.image = get ? static_cast<KpxImageSuite*>(get("Image")) : nullptr;
    if (!suites_.nodev2 || !suites_.log || !suites_.gfx || !suites_.ctrl || !suites_.image)
        msgwarn("Re-Timer, suites not properly resolved...");
    // Without the Ctrl suite there is nothing to build the controls with;
    // the instance lives on and answers what it can.
    if (suites_.ctrl) BuildControls();
}

KpxRetimer::~KpxRetimer() {
    g_module.InstanceDestroyed();
    // The program goes with the last instance, and only when that instance
    // is one that fetched it.
    if (g_module.Instances() <= 0 && program_) krgfxw::shader_cache::release_shader(kProgramKey);
    program_ = nullptr;
}

void KpxRetimer::BuildControls() {
    KpxCtrlSuite* c = suites_.ctrl;
    c->AddPage(tr("Timing"));
    source_label_ = c->AddLabel(tr("Source"));
    framerate_label_ = c->AddLabel(tr("Framerate"));
    rate_value_ = c->AddLabel("0");
    target_label_ = c->AddLabel(tr("Target"));
    frame_label_ = c->AddLabel(tr("Frame"));
    frame_value_ = c->AddLabel("0");
    c->SetLabelStyle(rate_value_, 2);
    c->SetLabelStyle(frame_value_, 2);
    empty_label_ = c->AddLabel("");
    mode_label_ = c->AddLabel(tr("Mode"));
    mode_ = c->AddChoice("MODE", "%s", g_translations.mode_items.c_str(), MODE_NEAREST);
    fps_ = c->AddSlider("FPS", tr("Framerate"), 24.0, -10000.0, 10000.0, 0.01, false);
    percentage_ = c->AddSlider("PRC", tr("Percentage"), 100.0, -10000.0, 10000.0, 0.01, false);
    trails_ = sliders_.Add(c, "TRL", tr("Trails"), 0.0, 0.0, 10.0, 1.0, true);
    frame_ = c->AddSlider("FRM", tr("Frame"), 0.0, -1000.0, 100000.0, 0.01, true);

    ApplyWidgetSettings();

    c->Place(source_label_, 0, 0, 1, 1);
    c->Place(target_label_, 0, 1.25f, 1, 1);
    c->Place(mode_label_, 0, 2.5f, 1, 1);
    c->Place(framerate_label_, 1, 0, 0.5f, 1);
    c->Place(rate_value_, 1, 0.5f, 0.5f, 1);
    c->Place(fps_, 1, 1.25f, 1, 1);
    c->Place(mode_, 1, 2.5f, 1, 1);
    c->Place(trails_, 1, 3.5f, 1, 1);
    c->Place(empty_label_, 1, 5, 1, 1);
    c->Place(percentage_, 2, 1.25f, 1, 1);
    c->Place(frame_, 3, 0, 1, 1);
    c->Place(frame_label_, 3, 1.25f, 0.5f, 1);
    c->Place(frame_value_, 3, 1.75f, 0.5f, 1);

    if (sconfig_get_bool(8)) {
        c->AddPage(tr("Settings"));
        c->NextPage();
    }
    levels_ = sliders_.Add(c, "LVL", tr("Levels"), 5.0, 1.0, 16.0, 1.0, false);
    warpers_ = sliders_.Add(c, "WRP", tr("Warpers"), 3.0, 1.0, 100.0, 1.0, false);
    solvers_ = sliders_.Add(c, "SLV", tr("Solvers"), 128.0, 1.0, 200.0, 1.0, false);
    smoothness_ = sliders_.Add(c, "ALP", tr("Smoothness"), 25.0, 1.0, 100.0, 0.01, false);
    c->Place(levels_, 8, 0, 1, 1);
    c->Place(warpers_, 8, 1, 1, 1);
    c->Place(solvers_, 8, 2, 1, 1);
    c->Place(smoothness_, 8, 3, 1, 1);
}

// How far one drag of the host's widget reaches, written into the widget at
// byte 0x148: the rate and percentage sliders and, further, the frame slider
// (whose widget also takes host switch 126 as its option).
void KpxRetimer::ApplyWidgetSettings() {
    KpxFXNode* node = info_ ? info_->node : nullptr;
    if (!node) return;
    auto widget_of = [&](int id) -> CWidget* {
        param_str* param = node->get_param_from_index(id);
        return param ? static_cast<CWidget*>(param->widget) : nullptr;
    };
    auto set_reach = [](CWidget* widget, double reach) {
        std::memcpy(reinterpret_cast<unsigned char*>(widget) + 0x148, &reach, sizeof reach);
    };
    for (int id : {fps_, percentage_})
        if (CWidget* widget = widget_of(id)) set_reach(widget, 2000000.0);
    if (CWidget* widget = widget_of(frame_)) {
        set_reach(widget, 10000000.0);
        widget->SetOption(sconfig_get_bool(126) ? 1.0 : 0.0);
    }
}

Animatable* KpxRetimer::FrameAnimation() {
    KpxFXNode* node = info_ ? info_->node : nullptr;
    param_str* param = node ? node->get_param("FRM") : nullptr;
    if (!param || !param->animated || !param->owner) return nullptr;
    return param->owner->animatable;
}

double KpxRetimer::Double(int id) const { return suites_.ctrl && id >= 0 ? suites_.ctrl->GetDouble(id) : 0.0; }

void KpxRetimer::SetDouble(int id, double value) {
    if (suites_.ctrl && id >= 0 && std::isfinite(value)) suites_.ctrl->SetDouble(id, value);
}

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

// The Frame control is keyed when its parameter is animated and its
// animation is in force (key mode other than 2).
bool KpxRetimer::FrameKeyed() {
    Animatable* animation = FrameAnimation();
    return animation && animation->get_key_mode() != 2;
}

double KpxRetimer::Speed() {
    // A percentage of 0 holds the clip: every output time maps to the first
    // frame, whatever rate the Framerate control shows.
    if (Held()) return 0.0;
    const double fps = Double(fps_);
    // A target rate of 0 would make the speed infinite: the speed then comes
    // from the percentage, as when the source rate is unknown.
    if (std::fabs(source_rate_) > kEpsilon && std::fabs(fps) > kEpsilon) return source_rate_ / fps;
    const double ratio = Double(percentage_) / 100.0;
    if (std::fabs(ratio) > kEpsilon) return ratio;
    return 1.0;
}

bool KpxRetimer::Held() const {
    return suites_.ctrl && percentage_ >= 0 && std::fabs(Double(percentage_)) / 100.0 <= kEpsilon;
}

// The controls of a held clip: 0 %, the hold rate, and source frame 0 at
// the shown time.
void KpxRetimer::ShowHold() {
    SetDouble(percentage_, 0.0);
    SetDouble(fps_, kHoldRate);
    SetDouble(frame_, 0.0);
}

double KpxRetimer::MapTime(double time, bool ignore_curve) {
    if (!ignore_curve && FrameKeyed()) return FrameAnimation()->evaluate(0, time);
    const double speed = Speed();
    KpxFXNode* node = info_ ? info_->node : nullptr;
    if (!node) return speed * time;
    int first = 0, last = 0;
    node->GetFrameRange(&first, &last);
    const double s = speed >= 0 ? (time - first) * speed + first : (time - last) * speed + first;
    // Times before the source's start (and anything that is not a number)
    // become its first frame.
    return std::isfinite(s) && s > 0 ? s : 0.0;
}

void KpxRetimer::ReadSourceRate() {
    KpxFXNode* source =
        suites_.nodev2 && suites_.nodev2->GetInputNode ? suites_.nodev2->GetInputNode(0, 0) : nullptr;
    double rate = source && suites_.nodev2->GetFrameRate ? suites_.nodev2->GetFrameRate(source) : 0.0;
    if (std::isfinite(rate) && std::fabs(rate) >= kEpsilon) {
        source_rate_ = rate;
        source_rate_known_ = true;
    } else {
        source_rate_ = 24.0;
    }
    if (suites_.ctrl) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2lf fps", source_rate_);
        suites_.ctrl->SetLabel(rate_value_, text);
        target_rate_ = suites_.ctrl->GetDouble(fps_);
    }
}

void KpxRetimer::ControlChanged(int id) {
    if (!suites_.ctrl) return;
    // The three speed controls are matched through the source rate; one that
    // has never been read (a change before the host's load) is read first,
    // or a rate would turn into a percentage of 0, a hold.
    if ((id == fps_ || id == percentage_ || id == frame_) && std::fabs(source_rate_) <= kEpsilon) ReadSourceRate();
    if (id == fps_) {
        const double fps = Double(fps_);
        // A target rate of 0 has no ratio; the other two keep their values.
        if (std::fabs(fps) > kEpsilon) {
            const double r = source_rate_ / fps;
            SetDouble(percentage_, r * 100.0);
            SetDouble(frame_, r * last_tick_);
        }
    } else if (id == percentage_) {
        const double r = Double(percentage_) / 100.0;
        if (std::fabs(r) > kEpsilon) {
            SetDouble(fps_, source_rate_ / r);
            SetDouble(frame_, r * last_tick_);
        } else {
            ShowHold();
        }
    } else if (id == frame_) {
        const double v = Double(frame_);
        // Only a frame value at a time other than 0 gives a ratio; source
        // frame 0 there is the hold.
        if (!FrameKeyed() && std::fabs(last_tick_) > kEpsilon) {
            if (std::fabs(v) > kEpsilon) {
                const double r = v / last_tick_;
                SetDouble(percentage_, r * 100.0);
                SetDouble(fps_, source_rate_ / r);
            } else {
                ShowHold();
            }
        }
    } else if (id == mode_) {
        fetch_mode_ = kFetchDefault;
    }
    UpdateVisibility();
}

void KpxRetimer::UpdateVisibility() {
    KpxCtrlSuite* c = suites_.ctrl;
    c->Show(fps_, true);
    c->Enable(fps_, true);
    c->Show(percentage_, true);
    c->Enable(percentage_, true);
    const int mode = c->GetInt(mode_);
    const bool motion = mode == MODE_MOTION;
    if (mode == MODE_ROLLING_MIX)
        c->Show(trails_, true);
    else
        c->Show(trails_, false);
    for (int id : {levels_, warpers_, solvers_, smoothness_}) c->Enable(id, motion);
}

void KpxRetimer::Tick(double time) {
    if (std::fabs(time - last_tick_) > kEpsilon) {
        last_tick_ = time;
        if (suites_.ctrl) {
            char text[64];
            std::snprintf(text, sizeof text, "%.0lf", time);
            suites_.ctrl->SetLabel(frame_value_, text);
        }
    }
    if (!suites_.ctrl) return;
    if (FrameKeyed()) {
        suites_.ctrl->SetNotify(fps_, false);
        suites_.ctrl->SetNotify(percentage_, false);
        if (std::fabs(time) < kEpsilon) {
            SetDouble(fps_, source_rate_);
            SetDouble(percentage_, 100.0);
        } else {
            const double v = Double(frame_);
            if (std::fabs(v) < kEpsilon) {
                SetDouble(fps_, kHoldRate);
                SetDouble(percentage_, 0.0);
            } else {
                SetDouble(fps_, time * source_rate_ / v);
                SetDouble(percentage_, v * 100.0 / time);
            }
        }
        suites_.ctrl->SetNotify(fps_, true);
        suites_.ctrl->SetNotify(percentage_, true);
        return;
    }
    const double m = MapTime(time);
    if (std::fabs(Double(frame_) - m) > kEpsilon) {
        suites_.ctrl->SetNotify(frame_, false);
        SetDouble(frame_, m);
        suites_.ctrl->SetNotify(frame_, true);
    }
}

// Turns the speed into a keyed Frame curve over the node's frame range: a key
// at each end with the source time the speed gives there.
void KpxRetimer::Bake() {
    KpxFXNode* node = info_ ? info_->node : nullptr;
    if (!node) return;
    // A curve with two keys or more is there already.
    if (Animatable* animation = FrameAnimation()) {
        for (int i = 0; i < animation->GetChannelCount(); ++i)
            if (CChannel* channel = animation->GetChannel(i)) {
                if (channel->Num_Triples() >= 2) return;
                break;
            }
    }
    KpxFXNode* input = node->GetInput(0);
    if (!input) return;
    input->Refresh();
    param_str* param = node->get_param("FRM");
    if (!param || !param->animated || !param->owner) return;
    int first = 0, last = 0;
    node->GetFrameRange(&first, &last);
    node->BakePrepare();
    node->BakeReset();
    node->BakeSetMode(1, 1);
    Animatable* animation = param->owner->animatable;
    if (!animation) return;
    animation->set_key(0, first, MapTime(first, true));
    animation->set_key(0, last, MapTime(last, true));
    if (CChannel* channel = animation->GetChannel(0)) channel->Curve_Mode(1, 32);
    SetDouble(frame_, animation->evaluate(0, last_render_time_));
}

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

bool KpxRetimer::HandleAction(int action, void* data) {
    if (action == KPX_ACTION_LOADED || action == KPX_ACTION_INPUTS_CHANGED || action == KPX_ACTION_RESET) {
        source_rate_known_ = false;
        ReadSourceRate();
        if (action == KPX_ACTION_RESET) {
            // The percentage that goes with the target rate; a target rate
            // of 0 has none, and a held clip shows the hold rate, which is
            // no rate: the percentage keeps its value.
            if (std::fabs(target_rate_) > kEpsilon && !Held())
                SetDouble(percentage_, source_rate_ * 100.0 / target_rate_);
            SetDouble(trails_, 0.0);
        }
    }
    // A change of values made by the host starts the fetch mode over, with
    // or without a control named.
    if (action == KPX_ACTION_VALUES_CHANGED) fetch_mode_ = kFetchDefault;
    if (!data) return false;

    switch (action) {
    case KPX_ACTION_MAP_TIME: {
        auto* map = static_cast<KpxTimeMap*>(data);
        if (!busy_) {
            busy_ = true;
            map->time = MapTime(map->time);
            busy_ = false;
        }
        return true;
    }
    case KPX_ACTION_SOURCE_FRAMES: {
        auto* frames = static_cast<KpxSourceFrames*>(data);
        const bool was_busy = busy_;
        busy_ = true;
        times_[0] = MapTime(frames->time);
        times_[1] = MapTime(frames->time + 1.0);
        busy_ = was_busy;
        frames->times = times_;
        frames->count = 2;
        return true;
    }
    case KPX_ACTION_QUERY_CAPS: {
        kpxcf::AnswerCapabilities(data);
        if (suites_.ctrl && suites_.ctrl->GetInt(mode_) == MODE_MOTION) static_cast<uint8_t*>(data)[1] = 1;
        return true;
    }
    case KPX_ACTION_RENDER: {
        const bool was_busy = busy_;
        busy_ = true;
        if (!source_rate_known_) ReadSourceRate();
        bool ok = Render(static_cast<KpxRenderData*>(data));
        busy_ = was_busy;
        return ok;
    }
    case KPX_ACTION_CONTROL_CHANGED:
        ControlChanged(*static_cast<const int32_t*>(data));
        return true;
    case KPX_ACTION_QUERY_ACTIVE: {
        const bool same_rate = std::fabs(Double(fps_) - source_rate_) < kEpsilon;
        const bool no_trails = suites_.ctrl && sliders_.Int(suites_.ctrl, trails_) == 0;
        *static_cast<bool*>(data) = !(same_rate && no_trails);
        return true;
    }
    case KPX_ACTION_VALUES_CHANGED:
        return true;
    case KPX_ACTION_BAKE_KEYS:
        if (*static_cast<const bool*>(data)) Bake();
        return true;
    case KPX_ACTION_TICK:
        Tick(*static_cast<const double*>(data));
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------

TextureRef* KpxRetimer::FetchFirst(int frame, bool rolling_mix) {
    TextureRef* texture = suites_.gfx->GetInput(0, frame, fetch_mode_);
    if (texture && fetch_mode_ == kFetchDefault && wants_alternative_fetch(suites_.gfx, texture, rolling_mix)) {
        suites_.gfx->Release(texture);
        fetch_mode_ = kFetchAlternative;
        texture = suites_.gfx->GetInput(0, frame, fetch_mode_);
    }
    return texture;
}

bool KpxRetimer::Render(KpxRenderData* render) {
    if (!suites_.gfx || !suites_.ctrl) return false;
    last_render_time_ = render->time;
    const double s = FrameKeyed() ? Double(frame_) : MapTime(render->time);
    // The mapping never answers a negative time; a negative keyed value
    // stands for the first frame as well.
    const double source = std::isfinite(s) && s > 0 ? s : 0.0;
    const double whole = std::trunc(source);
    const int f = whole >= double(INT32_MAX - 16) ? INT32_MAX - 16 : static_cast<int>(whole);
    const double frac = source - whole;

    const uint32_t flags = suites_.gfx->GetInputFlags(0, f, 0);
    const bool flip = (flags & 1u) == 0 && (flags & 2u) != 0;
    const bool flop = (flags & 1u) == 0 && (flags & 4u) != 0;

    switch (suites_.ctrl->GetInt(mode_)) {
        case MODE_MOTION:
            return RenderMotion(render, f, frac, flip, flop);
        case MODE_ROLLING_MIX:
            return RenderRollingMix(render, f, frac, flip, flop);
        default:
            return RenderNearest(render, frac > 0.5 ? f + 1 : f, flip, flop);
    }
}

bool KpxRetimer::RenderNearest(KpxRenderData* render, int frame, bool flip, bool flop) {
    render->result_flag = 1;
    TextureRef* texture = suites_.gfx->GetInput(0, frame, kFetchDefault);
    if (!texture) return false;
    suites_.gfx->Blit(render->target, texture, 0, 0, render->width, render->height, flip, flop);
    suites_.gfx->Release(texture);
    return true;
}

bool KpxRetimer::RenderMotion(KpxRenderData* render, int f, double frac, bool flip, bool flop) {
    // Next to a whole frame the frame itself is copied, as Nearest Frame does.
    if (frac < 0.001) return RenderNearest(render, f, flip, flop);
    if (frac > 0.999) return RenderNearest(render, f + 1, flip, flop);
    const bool forward = frac <= 0.5;
    const int near_frame = forward ? f : f + 1;
    const int far_frame = forward ? f + 1 : f;
    const double d = forward ? frac : 1.0 - frac;

    TextureRef* near_texture = FetchFirst(near_frame, false);
    if (!near_texture) return false;
    render->result_flag = 1;
    TextureRef* far_texture = suites_.gfx->GetInput(0, far_frame, fetch_mode_);
    const bool far_is_near = far_texture == nullptr;
    if (far_is_near) far_texture = near_texture;

    const int levels = sliders_.Int(suites_.ctrl, levels_);
    const int warpers = sliders_.Int(suites_.ctrl, warpers_);
    const int solvers = sliders_.Int(suites_.ctrl, solvers_);
    const double smoothness = sliders_.Double(suites_.ctrl, smoothness_);
    bool ok = false;
    OpticalFlowMotionGenerator generator;
    if (generator.Setup(info_ ? info_->node : nullptr, near_texture, near_frame, far_texture, far_frame, levels)) {
        generator.Compute(static_cast<float>(smoothness / 100.0), warpers, solvers, false, false);
        if (!flip && !flop) {
            ok = generator.InterpolateGPU(d, render->target);
        } else {
            // The generator draws the frame as the source holds it; a
            // mirrored source is made in a frame of its own and copied
            // mirrored, as the whole frames are.
            _image_str format{render->width, render->height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA),
                              nullptr};
            RBTextureRef* between = RBTextureRef::NewRef(&format, "retimer in-between");
            if (between && between->Allocate()) {
                ok = generator.InterpolateGPU(d, between);
                if (ok) suites_.gfx->Blit(render->target, between, 0, 0, render->width, render->height, flip, flop);
            }
            if (between) between->Release();
        }
        generator.Release();
    }
    suites_.gfx->Release(near_texture);
    if (!far_is_near) suites_.gfx->Release(far_texture);
    return ok;
}

bool KpxRetimer::RenderRollingMix(KpxRenderData* render, int f, double frac, bool flip, bool flop) {
    TextureRef* first = FetchFirst(f, true);
    if (!first) return false;
    TextureRef* second = suites_.gfx->GetInput(0, f + 1, fetch_mode_);
    const bool second_is_first = second == nullptr;
    if (second_is_first) second = first;
    auto give_back = [&]() {
        if (!second_is_first) suites_.gfx->Release(second);
        suites_.gfx->Release(first);
    };
    if (!program_) {
        program_ = krgfxw::shader_cache::find_or_new_shader(kProgramKey, blend_source_program_shader_desc, nullptr,
                                                            nullptr);
        if (!program_) {
            give_back();
            return false;
        }
    }
    render->result_flag = 1;
    krgfxw::Context* context = suites_.gfx->GetContext();
    if (!context) {
        give_back();
        return false;
    }
    const int width = render->width, height = render->height;

    blend_source_vs_params_t vs{};
    blend_source_fs_params_t fs{};
    fs.Width = static_cast<float>(width);
    fs.Height = static_cast<float>(height);
    fs.Flip = flip ? 1 : 0;
    fs.Flop = flop ? 1 : 0;
    fs.Factor = static_cast<float>(frac);

    auto bind_pair = [&](TextureRef* unit0, TextureRef* unit1) {
        texture_set_active(1);
        suites_.gfx->BindTexture(unit1, true);
        if (TextureNode* node = suites_.gfx->GetTextureNode(unit1)) {
            node->set_filter(16);
            node->set_bordermode(33071);
        }
        texture_set_active(0);
        suites_.gfx->BindTexture(unit0, true);
        if (TextureNode* node = suites_.gfx->GetTextureNode(unit0)) {
            node->set_filter(16);
            node->set_bordermode(33071);
        }
    };
    auto unbind_unit1 = [&](TextureRef* unit1) {
        texture_set_active(1);
        suites_.gfx->BindTexture(unit1, false);
        texture_set_active(0);
    };
    auto draw_quad = [&]() {
        GfxPrimitiveRenderer* quad = GfxPrimitiveRenderer::Get(context);
        if (!quad) return;
        quad->Begin(GFX_TRIANGLE_STRIP);
        quad->Vertex2i(0, 0);
        quad->Vertex2i(width, 0);
        quad->Vertex2i(0, height);
        quad->Vertex2i(width, height);
        quad->End();
    };
    auto upload = [&]() {
        std::copy_n(GfxGetModelViewProjectionMatrix(), 16, vs.ModelViewProjectionMatrix);
        kpxsk::apply_uniforms(program_, blend_source_program_shader_desc, &vs, sizeof vs, &fs, sizeof fs);
    };

    if (context->UseProgram(program_) != 0) {
        give_back();
        return false;
    }
    upload();
    bind_pair(first, second);
    draw_quad();
    unbind_unit1(second);
    give_back();

    // Trails: each step lays the mid-way mix of a pair of frames further out
    // (f - i and f + 1 + i) over what is drawn, at a quarter of its weight.
    // A step whose frames do not exist (before the first source frame, or
    // not delivered) is left out.
    const int trails = sliders_.Int(suites_.ctrl, trails_);
    for (int i = 0; i < trails; ++i) {
        if (f - i < 0) break;
        TextureRef* a = suites_.gfx->GetInput(0, f - i, kFetchTrail);
        TextureRef* b = suites_.gfx->GetInput(0, f + 1 + i, kFetchTrail);
        if (!a || !b) {
            if (a) suites_.gfx->Release(a);
            if (b) suites_.gfx->Release(b);
            continue;
        }
        bind_pair(a, b);
        gl_blendfunc(krgfxw::BLEND_CONSTANT_ALPHA, krgfxw::BLEND_ONE_MINUS_CONSTANT_ALPHA, krgfxw::BLEND_CONSTANT_ALPHA,
                     krgfxw::BLEND_ONE_MINUS_CONSTANT_ALPHA);
        gl_blendcolor(1, 1, 1, 0.25f);
        context->UseProgram(program_);
        fs.Factor = 0.5f;
        upload();
        draw_quad();
        gl_blend(0, 0);
        unbind_unit1(b);
        suites_.gfx->Release(b);
        suites_.gfx->Release(a);
    }
    context->UseProgram(nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// The action entry
// ---------------------------------------------------------------------------

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    return kpxcf::Dispatch<KpxRetimer>(info, action, data);
}
