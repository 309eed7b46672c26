// Nodes: the host's side of one plug-in instance (record, action path,
// controls, inputs and rendering) and image nodes that feed them.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gfx_internal.h"
#include "kpx/node_data.h"
#include "korvcore/korvcore.h"

namespace {
// The node whose action runs on this thread; the stereo override below is one value for all
// threads.
thread_local KpxFXNode* g_current = nullptr;
int g_stereo_override = 0;

// Sets the current node for one scope and restores the previous one on leaving, so an action run
// inside another node's action hands the current node back to the outer one.
struct CurrentNode {
    explicit CurrentNode(KpxFXNode* node) : previous(g_current) { g_current = node; }
    ~CurrentNode() { g_current = previous; }
    KpxFXNode* previous;
};

// The size used when neither the node nor its first input gives one.
constexpr int kDefaultWidth = 1920, kDefaultHeight = 1080;
}  // namespace

KpxFXNode* kpx_current_node() { return g_current; }

// Returns the node that was current so the caller can restore it.
KpxFXNode* kpx_set_current_node(KpxFXNode* node) {
    KpxFXNode* previous = g_current;
    g_current = node;
    return previous;
}

// ---------------------------------------------------------------------------
// FXNode
// ---------------------------------------------------------------------------

FXNode::~FXNode() = default;

// Works only on a KpxFXNode; ids outside the parameter list give null.
param_str* FXNode::get_param_from_index(int id) {
    auto* self = dynamic_cast<KpxFXNode*>(this);
    if (!self) return nullptr;
    KpxNodeData* d = self->Data();
    if (id < 0 || id >= static_cast<int>(d->params.size())) return nullptr;
    return &d->params[static_cast<size_t>(id)];
}

// The control id that FindControl returns is used as the index into params, so an unknown key (-1)
// gives null.
param_str* FXNode::get_param(const char* key) {
    auto* self = dynamic_cast<KpxFXNode*>(this);
    if (!self || !key) return nullptr;
    return get_param_from_index(self->FindControl(key));
}

// A parameter and a control are matched by index: each parameter with this widget sets stored on
// the control at its own index.
void FXNode::set_control_store_value(void* widget, bool store) {
    auto* self = dynamic_cast<KpxFXNode*>(this);
    if (!self) return;
    KpxNodeData* d = self->Data();
    for (size_t i = 0; i < d->params.size(); ++i)
        if (d->params[i].widget == widget) d->controls[i].stored = store;
}

// Returns the previous eye; Output reads the current value by setting it and setting it back.
int FXNode::set_stereo_override(int eye) {
    int previous = g_stereo_override;
    g_stereo_override = eye;
    return previous;
}

// ---------------------------------------------------------------------------
// KpxFXNode: slots the plug-ins call
// ---------------------------------------------------------------------------

KpxFXNode::KpxFXNode() : data_(std::make_unique<KpxNodeData>()) {}

// Ends the plug-in instance first, then drops the node's reference to its cached output and to
// every frame it was given.
KpxFXNode::~KpxFXNode() {
    if (data_->plugin && data_->info.instance) Destroy();
    if (data_->output) data_->output->Release();
    for (TextureRef* frame : data_->frames) frame->Release();
    for (TextureRef* frame : data_->right_frames) frame->Release();
}

uint32_t KpxFXNode::GetFlags(int) { return data_->flags; }
void KpxFXNode::SetFlags(uint32_t flags, int) { data_->flags = flags; }

// Uses the node's own size when both sides are positive, else input 0's size, else 1920 by 1080;
// the input is not asked when it is this node or while this node renders, where asking could
// recurse. Always returns true.
bool KpxFXNode::GetOutputSize(int* width, int* height) {
    int w = data_->width, h = data_->height;
    if (w <= 0 || h <= 0) {
        KpxFXNode* input = GetInput(0);
        if (input && input != this && !data_->rendering) {
            input->GetOutputSize(&w, &h);
        } else {
            w = kDefaultWidth;
            h = kDefaultHeight;
        }
    }
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

// Sides must be within 1..16384, the limit render targets also check; a change drops the cached
// output.
bool KpxFXNode::SetOutputSize(int width, int height) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    data_->width = width;
    data_->height = height;
    Invalidate(-1.0, -1.0);
    return true;
}

void KpxFXNode::Refresh() {
    ++data_->refreshes;
    Invalidate(-1.0, -1.0);
}

void KpxFXNode::GetFrameRange(int* first, int* last) {
    if (first) *first = data_->first_frame;
    if (last) *last = data_->last_frame;
}

int KpxFXNode::GetFormatMode() { return data_->format_mode; }
void KpxFXNode::SetNodeOption(bool on) { data_->node_option = on; }
int KpxFXNode::GetLayoutMode() { return data_->layout_mode; }
void* KpxFXNode::GetAudioTracks(double, void*) { return nullptr; }  // no audio in this host

// Gives null for an index past the slots made so far or for a slot never filled.
KpxFXNode* KpxFXNode::GetInput(int index) {
    if (index < 0 || index >= static_cast<int>(data_->inputs.size())) return nullptr;
    return data_->inputs[static_cast<size_t>(index)];
}

// Read in the order SetTransform stores: x, y, scale x, scale y, z; the time is not used.
void KpxFXNode::GetTransform(double, double* x, double* y, double* scale_x, double* scale_y, double* z) {
    const double* t = data_->transform;
    if (x) *x = t[0];
    if (y) *y = t[1];
    if (scale_x) *scale_x = t[2];
    if (scale_y) *scale_y = t[3];
    if (z) *z = t[4];
}

void KpxFXNode::SetCacheFormat(int a, int b, const char* format) {
    data_->cache_a = a;
    data_->cache_b = b;
    data_->cache_format = format ? format : "";
}

// The time range is not used: any call drops the node's reference to its cached output, so the
// next Output renders again.
void KpxFXNode::Invalidate(double, double) {
    ++data_->invalidations;
    if (data_->output) {
        data_->output->Release();
        data_->output = nullptr;
    }
}

void KpxFXNode::SetCameraLinked(bool linked) { data_->camera_linked = linked; }
void KpxFXNode::BakeReset() { ++data_->bake_resets; }
void KpxFXNode::BakeSetMode(int a, int b) {
    data_->bake_mode[0] = a;
    data_->bake_mode[1] = b;
}
void KpxFXNode::BakePrepare() { ++data_->bake_prepares; }

KpxInformation* KpxFXNode::GetInformation() const { return information_; }

namespace {

// Gives every keyed control of a node its curve's value at `time`.
void evaluate_keyed_controls(KpxNodeData* d, double time) {
    // Bounded by both lists, so a parameter without a control at its index is skipped; a control
    // whose curve reports key mode 2 keeps its current value.
    for (size_t i = 0; i < d->params.size() && i < d->controls.size(); ++i) {
        const param_str& param = d->params[i];
        Animatable* animation = param.animated && param.owner ? param.owner->animatable : nullptr;
        if (animation && animation->get_key_mode() != 2) d->controls[i].value = animation->evaluate(0, time);
    }
}

}  // namespace

// Refuses nodes without a plug-in entry; before an instance exists only create and destroy get
// through. The node is current for this call only, so nested calls restore the outer node.
bool KpxFXNode::LumethAction(KpxInformation* info, int action, void* data, bool, bool) {
    if (!data_->plugin || !data_->entry || !info) return false;
    // The plug-ins rely on getting nothing but create and destroy while they
    // have no instance.
    if (action != KPX_ACTION_CREATE && action != KPX_ACTION_DESTROY && !info->instance) return false;
    CurrentNode current(this);
    // A tick reads the controls at its own time: keyed controls take their
    // curves' values there, as a render does at the time it renders.
    if (action == KPX_ACTION_TICK && data && info == &data_->info)
        evaluate_keyed_controls(data_.get(), *static_cast<const double*>(data));
    return data_->entry(info, action, data);
}

// ---------------------------------------------------------------------------
// KpxFXNode: host side
// ---------------------------------------------------------------------------

KpxFXNode* KpxFXNode::NewPluginNode(const KpxInformation* exported, KpxActionEntry entry) {
    // Copies the exported record and overwrites the suite getter, node, instance and reserved
    // fields; information_ points at the node's own copy, so the plug-in always sees this record.
    if (!exported || !entry) return nullptr;
    auto* node = new KpxFXNode();
    KpxNodeData* d = node->data_.get();
    d->plugin = true;
    d->entry = entry;
    d->info = *exported;
    d->info.get_suite = kpx_get_suite;
    d->info.node = node;
    d->info.instance = nullptr;
    d->info.reserved = nullptr;
    node->information_ = &d->info;
    return node;
}

// An image node has no plug-in; a size of 0 is later taken from its first left-eye frame.
KpxFXNode* KpxFXNode::NewImageNode(int width, int height) {
    auto* node = new KpxFXNode();
    node->data_->width = width;
    node->data_->height = height;
    return node;
}

void KpxFXNode::SetTransform(double x, double y, double scale_x, double scale_y, double z) {
    double* t = data_->transform;
    t[0] = x;
    t[1] = y;
    t[2] = scale_x;
    t[3] = scale_y;
    t[4] = z;
    Invalidate(-1.0, -1.0);
}

// Takes over the caller's reference, released when the node goes; eye 2 fills the right-eye list
// without touching size or range, and any other eye appends to the main list with last_frame set
// to the newest index, so a third frame gives 2.
bool KpxFXNode::AddFrame(TextureRef* texture, int eye) {
    if (!texture || data_->plugin) return false;
    if (eye == 2) {
        data_->right_frames.push_back(texture);
        return true;
    }
    data_->frames.push_back(texture);
    if (data_->width <= 0 || data_->height <= 0) {
        data_->width = texture->Width();
        data_->height = texture->Height();
    }
    data_->last_frame = static_cast<int>(data_->frames.size()) - 1;
    return true;
}

bool KpxFXNode::HasInstance() const { return data_->plugin && data_->info.instance != nullptr; }

// Needs no instance yet; creation counts as done only when the action returns true and the plug-in
// has set an instance.
bool KpxFXNode::Create(int host_major, int host_minor) {
    if (!data_->plugin) return false;
    if (data_->info.instance) {
        msgerror("KorvServices: node of '%s' already has an instance", data_->info.name ? data_->info.name : "");
        return false;
    }
    KpxHostVersion version{host_major, host_minor};
    bool ok = LumethAction(&data_->info, KPX_ACTION_CREATE, &version);
    if (!ok || !data_->info.instance) {
        // A plug-in may leave an instance behind when creation fails; it is
        // the plug-in's to free.
        if (data_->info.instance) LumethAction(&data_->info, KPX_ACTION_DESTROY, nullptr);
        return false;
    }
    return true;
}

// The cached output is released before the instance ends, since it holds the plug-in's last
// render.
bool KpxFXNode::Destroy() {
    if (!data_->plugin) return false;
    if (data_->output) {
        data_->output->Release();
        data_->output = nullptr;
    }
    return LumethAction(&data_->info, KPX_ACTION_DESTROY, nullptr);
}

// Each call makes a new float RGBA target of width by height, binds it, clears colour, depth and
// stencil to 0, 1 and 0, resets the program, colour and blending, pushes an identity model-view,
// runs the render action and then undoes all of that.
RBTextureRef* KpxFXNode::Render(double time, int width, int height, uint8_t* result_flag) {
    if (!data_->plugin || !data_->info.instance) {
        msgerror("KorvServices: render of a node without a plug-in instance");
        return nullptr;
    }
    // The rendering flag is what stops a node that reaches itself through its inputs.
    if (data_->rendering) {
        msgerror("KorvServices: node '%s' feeds itself", data_->info.name ? data_->info.name : "");
        return nullptr;
    }
    krgfxw::Context* context = GfxGetContext();
    if (!context) {
        msgerror("KorvServices: no graphics context for rendering");
        return nullptr;
    }
    // An input rendered while another node renders (GFX.GetInput) must leave
    // the outer render's state as it found it.
    struct SavedState {
        GLint blend = 0, src_rgb = 0, dst_rgb = 0, src_alpha = 0, dst_alpha = 0, scissor = 0, stencil = 0;
        GLint active_texture = GL_TEXTURE0;
        krgfxw::ShaderProgram* program = nullptr;
        float colour[4] = {1, 1, 1, 1};
    } saved;
    // A non-empty bind stack means another render is under way, so its GL state is saved here and
    // put back afterwards; a top-level render skips both.
    const bool nested = !kgfx::target_stack().empty();
    if (nested) {
        saved.blend = glIsEnabled(GL_BLEND);
        glGetIntegerv(GL_BLEND_SRC_RGB, &saved.src_rgb);
        glGetIntegerv(GL_BLEND_DST_RGB, &saved.dst_rgb);
        glGetIntegerv(GL_BLEND_SRC_ALPHA, &saved.src_alpha);
        glGetIntegerv(GL_BLEND_DST_ALPHA, &saved.dst_alpha);
        saved.scissor = glIsEnabled(GL_SCISSOR_TEST);
        saved.stencil = glIsEnabled(GL_STENCIL_TEST);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &saved.active_texture);
        saved.program = context->CurrentProgram();
        std::memcpy(saved.colour, context->colour, sizeof saved.colour);
    }
    // Fields in order: width, height, 4 channels, float depth with alpha, no pixel data.
    _image_str format{width, height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "node output", KrRenderBuffer::get_render_format());
    if (!target) return nullptr;
    // Allocate gives the one reference the caller will own; when storage or binding fails the
    // target is freed directly.
    if (!target->Allocate() || !target->Bind()) {
        target->DeleteSelf(KORV_DELETE_FREE);
        return nullptr;
    }
    data_->rendering = true;
    data_->frame_format = format;
    const float clear[4] = {0, 0, 0, 0};
    context->Clear(krgfxw::CLEAR_COLOUR | krgfxw::CLEAR_DEPTH | krgfxw::CLEAR_STENCIL, clear, 1.0f, 0);
    context->UseProgram(nullptr);
    GfxSetColor4f(1, 1, 1, 1);
    kgfx::reset_blending();
    GfxMatrix* model_view = GfxGetModelViewMatrix();
    model_view->Push();
    model_view->LoadIdentity();
    // Taken after this render's own push, so imbalance left by the plug-in can be seen and undone.
    int depth = model_view->Depth();

    KpxRenderData record{};
    record.time = time;
    record.target = target;
    record.width = width;
    record.height = height;
    // Keyed controls take their curves' values at the time rendered.
    evaluate_keyed_controls(data_.get(), time);
    bool ok = LumethAction(&data_->info, KPX_ACTION_RENDER, &record);

    // Extra levels the plug-in pushed are warned about and popped back to the recorded depth.
    if (model_view->Depth() != depth)
        msgwarn("KorvServices: '%s' left the model-view stack %d deep instead of %d",
                data_->info.name ? data_->info.name : "", model_view->Depth(), depth);
    while (model_view->Depth() > depth) model_view->Pop();
    // Pops the level pushed before the action.
    model_view->Pop();
    context->UseProgram(nullptr);
    kgfx::reset_blending();
    context->SetScissorTest(false);
    context->SetStencilTest(false);
    // Targets the plug-in left bound are unbound down to the output.
    auto& stack = kgfx::target_stack();
    while (!stack.empty() && stack.back().target != target) stack.back().target->UnBind(true);
    // Unbinding the output restores the viewport, projection and framebuffer of the outer render,
    // or the default ones.
    target->UnBind(true);
    if (nested) {
        saved.blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        glBlendFuncSeparate(static_cast<GLenum>(saved.src_rgb), static_cast<GLenum>(saved.dst_rgb),
                            static_cast<GLenum>(saved.src_alpha), static_cast<GLenum>(saved.dst_alpha));
        context->SetScissorTest(saved.scissor != 0);
        context->SetStencilTest(saved.stencil != 0);
        glActiveTexture(static_cast<GLenum>(saved.active_texture));
        context->UseProgram(saved.program);
        std::memcpy(context->colour, saved.colour, sizeof saved.colour);
    }
    data_->rendering = false;
    // The plug-in's result flag is passed on even when the render fails.
    if (result_flag) *result_flag = record.result_flag;
    // On failure the only reference goes, which frees the target.
    if (!ok) {
        target->Release();
        return nullptr;
    }
    return target;
}

// Each texture returned carries a new reference the caller must Release.
TextureRef* KpxFXNode::Output(double time) {
    const int eye = FXNode::set_stereo_override(0);
    FXNode::set_stereo_override(eye);
    if (!data_->plugin) {
        const std::vector<TextureRef*>& frames =
            eye == 2 && !data_->right_frames.empty() ? data_->right_frames : data_->frames;
        if (frames.empty()) return nullptr;
        // An image node shows frame floor(time), clamped to the list: time 2.7 gives frame 2, -1
        // gives 0, and a time past the end gives the last frame; the right-eye list is used for
        // eye 2 only when it has frames.
        double index = std::floor(time);
        size_t i = index <= 0 ? 0 : static_cast<size_t>(index);
        if (i >= frames.size()) i = frames.size() - 1;
        TextureRef* frame = frames[i];
        frame->Allocate();
        return frame;
    }
    // The cache is used only for the exact same time and eye.
    if (data_->output && data_->output_time == time && data_->output_eye == eye) {
        data_->output->Allocate();
        return data_->output;
    }
    int w = 0, h = 0;
    GetOutputSize(&w, &h);
    // The target comes with one reference, kept by the node; the Allocate below adds the caller's,
    // so a fresh output has two.
    RBTextureRef* target = Render(time, w, h);
    if (!target) return nullptr;
    if (data_->output) data_->output->Release();
    data_->output = target;  // the node keeps one reference
    data_->output_time = time;
    data_->output_eye = eye;
    target->Allocate();
    return target;
}

void KpxFXNode::SetInputNode(int index, KpxFXNode* node) {
    // Indexes 0..64 are accepted; both lists grow together, new slots empty with flags 0.
    if (index < 0 || index > 64) return;
    size_t i = static_cast<size_t>(index);
    if (data_->inputs.size() <= i) {
        data_->inputs.resize(i + 1, nullptr);
        data_->input_flags.resize(i + 1, 0);
    }
    data_->inputs[i] = node;
    Invalidate(-1.0, -1.0);
}

int KpxFXNode::InputCount() const { return static_cast<int>(data_->inputs.size()); }

// Indexes past the slots made by SetInputNode are ignored, and InputFlags gives 0 for them.
void KpxFXNode::SetInputFlags(int index, uint32_t flags) {
    if (index < 0 || index >= static_cast<int>(data_->input_flags.size())) return;
    data_->input_flags[static_cast<size_t>(index)] = flags;
}

uint32_t KpxFXNode::InputFlags(int index) const {
    if (index < 0 || index >= static_cast<int>(data_->input_flags.size())) return 0;
    return data_->input_flags[static_cast<size_t>(index)];
}

void KpxFXNode::SetFrameRate(double rate) { data_->frame_rate = rate; }
double KpxFXNode::FrameRate() const { return data_->frame_rate; }
void KpxFXNode::SetPixelAspect(double aspect) { data_->pixel_aspect = aspect; }
double KpxFXNode::PixelAspect() const { return data_->pixel_aspect; }
void KpxFXNode::SetFrameRange(int first, int last) {
    data_->first_frame = first;
    data_->last_frame = last;
}

// ---------------------------------------------------------------------------
// Controls, host side (changes made by the user)
// ---------------------------------------------------------------------------

int KpxFXNode::ControlCount() const { return static_cast<int>(data_->controls.size()); }

const KpxControl* KpxFXNode::Control(int id) const {
    if (id < 0 || id >= ControlCount()) return nullptr;
    return &data_->controls[static_cast<size_t>(id)];
}

// Keyed controls are searched first, then keyless buttons by label; the result is the control's
// own id, not its position in the list.
int KpxFXNode::FindControl(const char* key) const {
    if (!key) return -1;
    for (const KpxControl& c : data_->controls)
        if (!c.key.empty() && c.key == key) return c.id;
    // Buttons and labels have no key: their label names them.
    for (const KpxControl& c : data_->controls)
        if (c.key.empty() && c.kind == KPX_CONTROL_BUTTON && c.label == key) return c.id;
    return -1;
}

namespace {

// The whole text must be one finite number: "", "1.5x", "inf", "nan" and an overflowing "1e400"
// are refused and leave *out unchanged.
bool parse_double(const char* text, double* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Case is ignored, so "TRUE" and "On" pass; text must not be null, which SetControlFromText
// ensures.
bool parse_bool(const char* text, bool* out) {
    static const char* const kTrue[] = {"1", "true", "on", "yes"};
    static const char* const kFalse[] = {"0", "false", "off", "no"};
    for (const char* t : kTrue)
        if (strcasecmp(text, t) == 0) return (*out = true), true;
    for (const char* f : kFalse)
        if (strcasecmp(text, f) == 0) return (*out = false), true;
    return false;
}

// Clamps only when maximum exceeds minimum: with 0..10, 12 becomes 10; equal or inverted bounds
// leave any value.
double clamp_to_range(const KpxControl& c, double v) {
    if (c.maximum > c.minimum) {
        if (v < c.minimum) v = c.minimum;
        if (v > c.maximum) v = c.maximum;
    }
    return v;
}

}  // namespace

// A label is refused and a button is pressed whatever the text; any other change drops the cached
// output and tells the plug-in when the control asks for notice and an instance exists. On failure
// the control is unchanged.
bool KpxFXNode::SetControlFromText(const char* key, const char* text, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    int id = FindControl(key);
    if (id < 0) return fail(std::string("no control with the key \"") + (key ? key : "") + "\"");
    if (!text) text = "";
    KpxControl& c = data_->controls[static_cast<size_t>(id)];
    switch (c.kind) {
    case KPX_CONTROL_LABEL:
        return fail("\"" + c.key + "\" is a label");
    case KPX_CONTROL_BUTTON:
        return PressButton(id);
    case KPX_CONTROL_CHECKBOX: {
        bool v;
        if (!parse_bool(text, &v)) return fail(std::string("\"") + text + "\" is not on or off");
        c.bool_value = v;
        break;
    }
    case KPX_CONTROL_SLIDER: {
        double v;
        if (!parse_double(text, &v)) return fail(std::string("\"") + text + "\" is not a number");
        c.value = clamp_to_range(c, v);
        break;
    }
    case KPX_CONTROL_TEXT:
        // Length is counted in bytes; a maximum of 0 or below means no limit.
        if (c.max_length > 0 && std::strlen(text) > static_cast<size_t>(c.max_length))
            return fail("the text is longer than " + std::to_string(c.max_length) + " characters");
        c.text = text;
        break;
    case KPX_CONTROL_CHOICE:
    case KPX_CONTROL_POPUP: {
        // An exact label match wins over a numeric one: "2" picks an item labelled "2" before an
        // item whose value is 2; the first match wins in each pass.
        int found = -1;
        for (size_t i = 0; i < c.items.size() && found < 0; ++i)
            if (c.items[i].label == text) found = static_cast<int>(i);
        double v;
        if (found < 0 && parse_double(text, &v)) {
            for (size_t i = 0; i < c.items.size() && found < 0; ++i)
                if (c.items[i].value == v) found = static_cast<int>(i);
        }
        if (found < 0) return fail(std::string("\"") + text + "\" is not an item of \"" + c.key + "\"");
        c.selected = found;
        break;
    }
    case KPX_CONTROL_COLOUR: {
        double rgba[4] = {0, 0, 0, 1};
        std::string s = text;
        std::vector<std::string> parts;
        // Splits on every comma: "1,0.5,0" gives three parts and alpha stays 1; an empty part, as
        // from a trailing comma, fails to parse.
        for (size_t start = 0;;) {
            size_t comma = s.find(',', start);
            parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        bool ok = parts.size() == 3 || parts.size() == 4;
        for (size_t i = 0; ok && i < parts.size(); ++i) ok = parse_double(parts[i].c_str(), &rgba[i]);
        if (!ok) return fail("a colour is \"r,g,b\" or \"r,g,b,a\"");
        std::memcpy(c.rgba, rgba, sizeof rgba);
        break;
    }
    }
    Invalidate(-1.0, -1.0);
    if (c.notify && HasInstance()) {
        int32_t changed = id;
        LumethAction(&data_->info, KPX_ACTION_CONTROL_CHANGED, &changed);
    }
    return true;
}

// Only enabled buttons can be pressed; the pressed flag is left set for the plug-in to read.
bool KpxFXNode::PressButton(int id) {
    if (id < 0 || id >= ControlCount()) return false;
    KpxControl& c = data_->controls[static_cast<size_t>(id)];
    if (c.kind != KPX_CONTROL_BUTTON || !c.enabled) return false;
    c.pressed = true;
    Invalidate(-1.0, -1.0);
    if (c.notify && HasInstance()) {
        int32_t changed = id;
        LumethAction(&data_->info, KPX_ACTION_CONTROL_CHANGED, &changed);
    }
    return true;
}

// The shapes are copied out even when the action fails.
bool KpxFXNode::DrawOverlay(std::vector<KpxOverlayShape>* shapes) {
    if (!HasInstance()) return false;
    KpxOverlay_s overlay;
    bool ok = LumethAction(&data_->info, KPX_ACTION_DRAW_OVERLAY, &overlay);
    if (shapes) *shapes = overlay.shapes;
    return ok;
}

// The dialog is marked closed before the plug-in is told; it gets a pointer to the path pointer,
// valid only for this call.
bool KpxFXNode::ChooseFile(const char* path) {
    if (!path || !HasInstance()) return false;
    data_->dialog_open = false;
    const char* chosen = path;
    return LumethAction(&data_->info, KPX_ACTION_SET_FILE, &chosen);
}
