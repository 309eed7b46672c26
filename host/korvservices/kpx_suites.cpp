// The suites: the host functions a plug-in fetches by name.  Every function
// works on the node that is current for the action being delivered.
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fonts.h"
#include "gfx_internal.h"
#include "kpx/node_data.h"
#include "korvcore/korvcore.h"

namespace {

// Every suite entry starts here: it fetches the node whose action is being delivered and returns
// that node's data. Outside an action, it logs an error naming the calling entry through `what`
// and returns null, so each caller must stop on null.
KpxNodeData* node_data(const char* what) {
    KpxFXNode* node = kpx_current_node();
    if (!node) {
        msgerror("KorvServices: %s called outside a plug-in action", what);
        return nullptr;
    }
    return node->Data();
}

// Looks up a control by the id the Ctrl entries handed out, which is its index in `controls`. A
// negative id or one past the end is logged with the entry's name and gives null.
KpxControl* control(int id, const char* what) {
    KpxNodeData* d = node_data(what);
    if (!d) return nullptr;
    if (id < 0 || id >= static_cast<int>(d->controls.size())) {
        msgerror("KorvServices: %s: no control %d", what, id);
        return nullptr;
    }
    return &d->controls[static_cast<size_t>(id)];
}

// ----- Log -----

std::string vformat(const char* format, va_list args) {
    // A null format gives an empty string rather than reaching vsnprintf.
    if (!format) return {};
    // The sizing pass consumes a va_list, so it runs on a copy and `args` stays fresh for the real
    // pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // On an encoding error the format text itself is returned, unformatted.
    if (n < 0) return format;
    // One extra byte holds vsnprintf's terminator. The resize then drops it, so the string's
    // length is exactly `n`.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// A Log suite entry: the plug-in's message, formatted here, goes out as the
// host's message of the entry's level.
template <void (*Message)(const char* format, ...)>
void log_at_level(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    // The text is passed as an argument to "%s", so a '%' that formatting produced is printed as
    // is and not read as a new conversion.
    Message("%s", text.c_str());
}

// ----- Image -----

_image_str* image_get_frame(int, double) {
    // The frame and time arguments are ignored: every call returns the same struct, held in the
    // node's data.
    KpxNodeData* d = node_data("Image.GetFrame");
    if (!d) return nullptr;
    // A width of zero or less marks the format as not yet filled. The first call sizes it from the
    // node's output as four float channels with alpha, and later calls return it unchanged.
    if (d->frame_format.width <= 0) {
        int w = 0, h = 0;
        kpx_current_node()->GetOutputSize(&w, &h);
        d->frame_format = _image_str{w, h, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    }
    return &d->frame_format;
}

void image_redraw() {
    // Only counts the requests in the node's data, one per call.
    if (KpxNodeData* d = node_data("Image.Redraw")) ++d->redraws;
}

void image_get_size(_image_str* image, int* width, int* height) {
    // A null image reports 0 by 0, and either out pointer may be null.
    if (width) *width = image ? image->width : 0;
    if (height) *height = image ? image->height : 0;
}

bool image_is_flipped(_image_str* image) { return image && (image->flags & IMAGE_FLAG_TOP_FIRST); }

// ----- GFX -----

TextureRef* gfx_get_input(int input, double time, int) {
    KpxNodeData* d = node_data("GFX.GetInput");
    // An input index outside the node's list, or a slot holding no node, gives null instead of a
    // texture.
    if (!d || input < 0 || input >= static_cast<int>(d->inputs.size())) return nullptr;
    KpxFXNode* source = d->inputs[static_cast<size_t>(input)];
    return source ? source->Output(time) : nullptr;
}

void gfx_release(TextureRef* texture) {
    if (texture) texture->Release();
}

uint32_t gfx_get_input_flags(int input, double, int) {
    KpxFXNode* node = kpx_current_node();
    return node ? node->InputFlags(input) : 0;
}

_image_str* gfx_get_image(TextureRef* texture) { return texture ? texture->Format() : nullptr; }

void gfx_bind_texture(TextureRef* texture, bool bind) {
    krgfxw::Context* context = GfxGetContext();
    if (!texture || !context) return;
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    // The texture goes to the unit that is active right now. For example, with GL_TEXTURE3 active
    // the unit passed is 3, and `bind` false passes 0 to the same unit.
    context->BindTexture(texture->GetNode(), bind ? 1 : 0, active - GL_TEXTURE0);
}

void gfx_blit(RBTextureRef* target, TextureRef* source, int x, int y, int width, int height, bool flip, bool flop) {
    krgfxw::Context* context = GfxGetContext();
    if (!context || !source) return;
    // The target is bound only when it is not bound already, so a blit inside
    // BeginTarget/EndTarget draws into that binding and leaves it bound afterwards.
    bool bind = target && !target->IsBound();
    // If the bind fails, nothing is drawn and the colour is never touched.
    if (bind && !target->Bind()) return;
    // A textured quad in white with the host's copy program, blended as the
    // caller has set blending; the program in use stays selected.
    float saved[4];
    // The current colour is saved and restored around the draw, so the white needed to copy texels
    // unchanged does not leak into the plug-in's later drawing.
    std::memcpy(saved, context->colour, sizeof saved);
    GfxSetColor4f(1, 1, 1, 1);
    // `flip` swaps the vertical texture coordinates and `flop` the horizontal ones. With flip set,
    // v runs from 1 at `y` to 0 at `y + height`.
    float u0 = flop ? 1.f : 0.f, u1 = flop ? 0.f : 1.f, v0 = flip ? 1.f : 0.f, v1 = flip ? 0.f : 1.f;
    kgfx::draw_quad(float(x), float(y), float(x + width), float(y + height), u0, v0, u1, v1, source, true);
    std::memcpy(context->colour, saved, sizeof saved);
    // Unbinds only a binding this call made itself.
    if (bind) target->UnBind(true);
}

void gfx_set_line_mask(int width, int height, int field) { kgfx::set_line_mask(width, height, field); }

// A null target reports failure, as a failed bind does.
bool gfx_begin_target(RBTextureRef* target) { return target && target->Bind(); }

void gfx_end_target(RBTextureRef* target) {
    if (target) target->UnBind(true);
}

// The last argument is dropped, so this behaves exactly as GetInput.
TextureRef* gfx_get_input_ex(int input, double time, int mode, int) { return gfx_get_input(input, time, mode); }

TextureRef* gfx_create_texture(int width, int height, int format, int channels, const void* pixels) {
    // Format 16: 8-bit samples, read by shaders as 0..1.
    if (format != 16) {
        msgerror("KorvServices: GFX.CreateTexture format %d is not supported", format);
        return nullptr;
    }
    // The pixels are taken as 8-bit samples with `channels` per pixel, at width by height.
    return TextureRef::FromPixels(width, height, channels, IMAGE_DEPTH_8, pixels);
}

void gfx_destroy_texture(TextureRef* texture) {
    if (texture) texture->Release();
}

TextureNode* gfx_get_texture_node(TextureRef* texture) { return texture ? texture->GetNode() : nullptr; }

// ----- Ctrl -----

int add_control(KpxControlKind kind, const char* key, const char* label, const char* what) {
    // Returns -1 outside an action. The Ctrl entries test for that before touching the control.
    KpxNodeData* d = node_data(what);
    if (!d) return -1;
    KpxControl c;
    // The id is the control's index, and one entry is appended to each of `controls`,
    // `param_states` and `params` here. That keeps all three in step, so an id indexes the same
    // control in each.
    c.id = static_cast<int>(d->controls.size());
    c.kind = kind;
    // Null key or label strings are stored as empty strings.
    c.key = key ? key : "";
    c.label = label ? label : "";
    // New controls land on the page and row that AddPage/NextPage and NewRow/AddSeparator have
    // reached; Place can override the row later.
    c.page = d->current_page;
    c.row = d->auto_row;
    d->controls.push_back(c);
    // Each state is held through a unique_ptr, so the widget and owner addresses stored in
    // `params` stay fixed when `param_states` grows.
    d->param_states.push_back(std::make_unique<KpxParamState>());
    KpxParamState* state = d->param_states.back().get();
    d->params.push_back(param_str{&state->widget, c.id, false, &state->owner});
    return c.id;
}

KpxControl* last_control(int id) {
    KpxNodeData* d = node_data("Ctrl");
    // Used only on ids that add_control has just returned, so only the sign is checked here.
    return d && id >= 0 ? &d->controls[static_cast<size_t>(id)] : nullptr;
}

void ctrl_add_page(const char* title) {
    // Titles are only collected; NextPage compares its page count against them.
    if (KpxNodeData* d = node_data("Ctrl.AddPage")) d->page_titles.push_back(title ? title : "");
}

int ctrl_add_label(const char* text) { return add_control(KPX_CONTROL_LABEL, nullptr, text, "Ctrl.AddLabel"); }
int ctrl_add_button(const char* label) { return add_control(KPX_CONTROL_BUTTON, nullptr, label, "Ctrl.AddButton"); }

int ctrl_add_text(const char* key, const char* label, const char* value) {
    int id = add_control(KPX_CONTROL_TEXT, key, label, "Ctrl.AddText");
    // Setting text here is safe because an id of 0 or more means an action is current.
    if (id >= 0) last_control(id)->text = value ? value : "";
    return id;
}

int ctrl_add_choice(const char* key, const char* label, const char* items, int selected) {
    int id = add_control(KPX_CONTROL_CHOICE, key, label, "Ctrl.AddChoice");
    if (id < 0) return id;
    KpxControl* c = last_control(id);
    std::string list = items ? items : "";
    size_t start = 0;
    int position = 0;
    // Items split on commas and are numbered in order. "a,,b" gives "a" as 0, "" as 1 and "b" as
    // 2, and a trailing comma adds one more empty item. A null or empty list gives no items.
    while (!list.empty()) {
        size_t comma = list.find(',', start);
        KpxControlItem item;
        item.label = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // "a, b, c" lists items "a", "b", "c".
        size_t first = item.label.find_first_not_of(' ');
        // Only spaces are trimmed, from both ends. An item of spaces only becomes empty.
        item.label = first == std::string::npos ? "" : item.label.substr(first, item.label.find_last_not_of(' ') - first + 1);
        item.value = position++;
        c->items.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // `selected` is an index into the items; an index out of range leaves nothing selected (-1).
    c->selected = selected >= 0 && selected < static_cast<int>(c->items.size()) ? selected : -1;
    return id;
}

int ctrl_add_checkbox(const char* key, const char* label, bool value, bool flag) {
    int id = add_control(KPX_CONTROL_CHECKBOX, key, label, "Ctrl.AddCheckbox");
    if (id >= 0) {
        // `value` is the initial check state. `flag` is only stored here.
        last_control(id)->bool_value = value;
        last_control(id)->flag = flag;
    }
    return id;
}

int ctrl_add_slider(const char* key, const char* label, double value, double min, double max, double step,
                    bool animatable) {
    int id = add_control(KPX_CONTROL_SLIDER, key, label, "Ctrl.AddSlider");
    if (id < 0) return id;
    KpxControl* c = last_control(id);
    c->minimum = min;
    c->maximum = max;
    c->step = step;
    c->animatable = animatable;
    c->value = value;
    // Only animatable sliders link their parameter to an animation.
    if (animatable) {
        // Keys on this control are kept by its parameter's animation.
        KpxNodeData* d = node_data("Ctrl.AddSlider");
        // The parameter and its state are found by the control's id, using the lockstep indexing
        // that add_control keeps.
        param_str& param = d->params[static_cast<size_t>(id)];
        param.animated = true;
        param.owner->animatable = &d->param_states[static_cast<size_t>(id)]->animation;
    }
    return id;
}

int ctrl_add_colour(const char* key, const char* label, const double* rgba, bool flag) {
    int id = add_control(KPX_CONTROL_COLOUR, key, label, "Ctrl.AddColour");
    if (id < 0) return id;
    KpxControl* c = last_control(id);
    // With null `rgba` the colour keeps the control's initial value.
    if (rgba) std::memcpy(c->rgba, rgba, sizeof c->rgba);
    c->flag = flag;
    return id;
}

void ctrl_new_row() {
    // Starting a new row only advances the row counter; Place overrides it per control.
    if (KpxNodeData* d = node_data("Ctrl.NewRow")) d->auto_row += 1;
}

void ctrl_add_separator() {
    if (KpxNodeData* d = node_data("Ctrl.AddSeparator")) {
        // A separator is counted and also takes a row of its own.
        ++d->separators;
        d->auto_row += 1;
    }
}

void ctrl_next_page() {
    if (KpxNodeData* d = node_data("Ctrl.NextPage")) {
        ++d->current_page;
        // Each page starts its automatic rows again at 0.
        d->auto_row = 0;
        // The page still advances past the declared titles, with a warning. After one AddPage, the
        // first NextPage makes the page 1 against one title and warns.
        if (d->current_page >= static_cast<int>(d->page_titles.size()))
            msgwarn("KorvServices: Ctrl.NextPage passes the %zu declared pages", d->page_titles.size());
    }
}

void ctrl_place(int id, float row, float column, float width, float height) {
    if (KpxControl* c = control(id, "Ctrl.Place")) {
        // These values replace the automatic row set when the control was added.
        c->row = row;
        c->column = column;
        c->width = width;
        c->height = height;
    }
}

void ctrl_enable(int id, bool on) {
    if (KpxControl* c = control(id, "Ctrl.Enable")) c->enabled = on;
}
void ctrl_show(int id, bool on) {
    if (KpxControl* c = control(id, "Ctrl.Show")) c->shown = on;
}
void ctrl_hide(int id) {
    // The same as Show with false.
    if (KpxControl* c = control(id, "Ctrl.Hide")) c->shown = false;
}
void ctrl_set_label(int id, const char* text) {
    if (KpxControl* c = control(id, "Ctrl.SetLabel")) c->label = text ? text : "";
}
void ctrl_set_label_style(int id, int style) {
    if (KpxControl* c = control(id, "Ctrl.SetLabelStyle")) c->label_style = style;
}

void ctrl_set_maximum(int id, double max) {
    if (KpxControl* c = control(id, "Ctrl.SetMaximum")) {
        c->maximum = max;
        // Only a slider's value is pulled down to the new maximum, and only when that maximum is
        // not below the minimum. A value of 8 with a new maximum of 5 and minimum 0 becomes 5.
        if (c->kind == KPX_CONTROL_SLIDER && c->value > max && max >= c->minimum) c->value = max;
    }
}

bool ctrl_get_bool(int id) {
    KpxControl* c = control(id, "Ctrl.GetBool");
    if (!c) return false;
    // A button reports whether it is pressed, and a slider whether its value is nonzero. Other
    // kinds report their stored bool.
    if (c->kind == KPX_CONTROL_BUTTON) return c->pressed;
    if (c->kind == KPX_CONTROL_SLIDER) return c->value != 0;
    return c->bool_value;
}

void ctrl_set_bool(int id, bool value) {
    KpxControl* c = control(id, "Ctrl.SetBool");
    if (!c) return;
    if (c->kind == KPX_CONTROL_BUTTON) {
        // On a button this can only clear the pressed state; passing true leaves it as it is.
        if (!value) c->pressed = false;
    } else {
        c->bool_value = value;
    }
}

int selected_value(const KpxControl& c) {
    // Gives the selected item's `value`, not its index, or -1 when nothing valid is selected.
    if (c.selected < 0 || c.selected >= static_cast<int>(c.items.size())) return -1;
    return c.items[static_cast<size_t>(c.selected)].value;
}

int ctrl_get_int(int id) {
    KpxControl* c = control(id, "Ctrl.GetInt");
    if (!c) return 0;
    switch (c->kind) {
    case KPX_CONTROL_CHOICE:
    case KPX_CONTROL_POPUP: return selected_value(*c);
    case KPX_CONTROL_CHECKBOX: return c->bool_value ? 1 : 0;
    case KPX_CONTROL_BUTTON: return c->pressed ? 1 : 0;
    // Numbers are rounded half away from zero: 2.5 gives 3 and -2.5 gives -3.
    default: return static_cast<int>(std::lround(c->value));
    }
}

void set_number(KpxControl* c, double value) {
    // Clamping happens only when the range is proper. With a maximum at or below the minimum, any
    // value is stored as given. With range 0..10, a value of 12 becomes 10.
    if (c->maximum > c->minimum) {
        if (value < c->minimum) value = c->minimum;
        if (value > c->maximum) value = c->maximum;
    }
    c->value = value;
}

void ctrl_set_int(int id, int value) {
    KpxControl* c = control(id, "Ctrl.SetInt");
    if (!c) return;
    // For lists the int is an item value, not an index. -1 clears the selection, and the first
    // item with a matching value is selected.
    if (c->kind == KPX_CONTROL_CHOICE || c->kind == KPX_CONTROL_POPUP) {
        if (value == -1) {
            c->selected = -1;
            return;
        }
        for (size_t i = 0; i < c->items.size(); ++i)
            if (c->items[i].value == value) {
                c->selected = static_cast<int>(i);
                return;
            }
        // An unknown value is logged and the current selection is kept.
        msgwarn("KorvServices: Ctrl.SetInt: list \"%s\" has no item of value %d", c->key.c_str(), value);
        return;
    }
    if (c->kind == KPX_CONTROL_CHECKBOX) {
        // Any nonzero int checks the box.
        c->bool_value = value != 0;
        return;
    }
    // Other kinds, sliders included, take the int as a number, clamped to the control's range.
    set_number(c, value);
}

// The number a control holds: the selected item's value for a choice or a
// popup, 1 or 0 for a check box, else its value.
double number_of(const KpxControl& c) {
    switch (c.kind) {
    case KPX_CONTROL_CHOICE:
    case KPX_CONTROL_POPUP: return selected_value(c);
    case KPX_CONTROL_CHECKBOX: return c.bool_value ? 1.0 : 0.0;
    default: return c.value;
    }
}

float ctrl_get_float(int id) {
    KpxControl* c = control(id, "Ctrl.GetFloat");
    // Outside an action or for a bad id, this gives 0.
    return c ? static_cast<float>(number_of(*c)) : 0.0f;
}
void ctrl_set_float(int id, float value) {
    if (KpxControl* c = control(id, "Ctrl.SetFloat")) set_number(c, value);
}
double ctrl_get_double(int id) {
    KpxControl* c = control(id, "Ctrl.GetDouble");
    return c ? number_of(*c) : 0.0;
}
void ctrl_set_double(int id, double value) {
    if (KpxControl* c = control(id, "Ctrl.SetDouble")) set_number(c, value);
}
void ctrl_set_double_interactive(int id, double value) {
    // This clamps and stores exactly as SetDouble does.
    if (KpxControl* c = control(id, "Ctrl.SetDoubleInteractive")) set_number(c, value);
}

const char* ctrl_get_text(int id) {
    // The returned pointer refers into the control's own string. It stays valid until that string
    // is next set; outside an action it is a static "".
    KpxControl* c = control(id, "Ctrl.GetText");
    if (!c) return "";
    // For a list the text is the selected item's label, or "" when nothing is selected.
    if (c->kind == KPX_CONTROL_CHOICE || c->kind == KPX_CONTROL_POPUP) {
        if (c->selected < 0 || c->selected >= static_cast<int>(c->items.size())) return "";
        return c->items[static_cast<size_t>(c->selected)].label.c_str();
    }
    // Labels and buttons report their label; every other kind reports its `text` field.
    if (c->kind == KPX_CONTROL_LABEL || c->kind == KPX_CONTROL_BUTTON) return c->label.c_str();
    return c->text.c_str();
}

void ctrl_set_text(int id, const char* text) {
    // For a list, label or button this stores into `text`, which GetText does not read for those
    // kinds.
    if (KpxControl* c = control(id, "Ctrl.SetText")) c->text = text ? text : "";
}

void ctrl_get_colour(int id, double* rgba) {
    KpxControl* c = control(id, "Ctrl.GetColour");
    if (!rgba) return;
    // The four doubles are copied out in the order r, g, b, a.
    if (c) std::memcpy(rgba, c->rgba, sizeof c->rgba);
    else rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
}

void ctrl_set_colour(int id, const double* rgba) {
    KpxControl* c = control(id, "Ctrl.SetColour");
    if (c && rgba) std::memcpy(c->rgba, rgba, sizeof c->rgba);
}

void ctrl_set_text_option_a(int id, bool on) {
    if (KpxControl* c = control(id, "Ctrl.SetTextOptionA")) c->text_option[0] = on;
}
void ctrl_set_notify(int id, bool notify) {
    if (KpxControl* c = control(id, "Ctrl.SetNotify")) c->notify = notify;
}
void ctrl_set_text_option_b(int id, bool on) {
    if (KpxControl* c = control(id, "Ctrl.SetTextOptionB")) c->text_option[1] = on;
}
void ctrl_begin_update() {
    // Only counted; nothing here acts on the count.
    if (KpxNodeData* d = node_data("Ctrl.BeginUpdate")) ++d->update_count;
}
void ctrl_set_max_length(int id, int characters) {
    // The limit is only stored here; no existing text is cut to fit it.
    if (KpxControl* c = control(id, "Ctrl.SetMaxLength")) c->max_length = characters;
}
void ctrl_set_text_option_c(int id, bool on) {
    if (KpxControl* c = control(id, "Ctrl.SetTextOptionC")) c->text_option[2] = on;
}

void copy_items(KpxControl* c, const KPX_OPTION_ITEM* items) {
    // The old items are always dropped. A null list, or one whose first label is null, leaves the
    // control empty.
    c->items.clear();
    // The list ends at the first item with a null label.
    for (const KPX_OPTION_ITEM* item = items; item && item->label; ++item) {
        KpxControlItem copy;
        copy.label = item->label;
        copy.id = item->id;
        copy.enabled = item->enabled != 0;
        copy.value = item->value;
        c->items.push_back(copy);
    }
}

int ctrl_add_popup(const char* key, const char* label, const KPX_OPTION_ITEM* items, int selected_index) {
    int id = add_control(KPX_CONTROL_POPUP, key, label, "Ctrl.AddPopup");
    if (id < 0) return id;
    KpxControl* c = last_control(id);
    copy_items(c, items);
    // The initial selection is an index here, while SetInt takes an item value. An index out of
    // range selects nothing.
    c->selected = selected_index >= 0 && selected_index < static_cast<int>(c->items.size()) ? selected_index : -1;
    return id;
}

void ctrl_set_label_icon(int id, int icon) {
    if (KpxControl* c = control(id, "Ctrl.SetLabelIcon")) c->label_icon = icon;
}

void ctrl_set_popup_items(int id, const KPX_OPTION_ITEM* items) {
    KpxControl* c = control(id, "Ctrl.SetPopupItems");
    if (!c) return;
    // The selection follows its value into the new list, when the value is still there.
    int value = selected_value(*c);
    copy_items(c, items);
    c->selected = -1;
    if (value != -1)
        for (size_t i = 0; i < c->items.size(); ++i)
            if (c->items[i].value == value) {
                c->selected = static_cast<int>(i);
                break;
            }
}

void ctrl_set_tooltip(int id, const char* text) {
    if (KpxControl* c = control(id, "Ctrl.SetTooltip")) c->tooltip = text ? text : "";
}

// ----- Utils -----

void utils_open_file_dialog(const char* title, char* start_folder, const KpxFileFilter* filter) {
    KpxNodeData* d = node_data("Utils.OpenFileDialog");
    if (!d) return;
    // This only records the request and its settings in the node's data; no dialog is shown from
    // here.
    d->dialog_open = true;
    d->dialog_title = title ? title : "";
    // At most 260 bytes of the folder are read, so a buffer with no terminator in that span is cut
    // off there.
    d->dialog_folder = start_folder ? std::string(start_folder, strnlen(start_folder, 260)) : "";
    // A null filter, or a filter whose string is null, is stored as an empty string.
    d->dialog_filter = filter && filter->filter ? filter->filter : "";
}

const char* utils_get_default_folder() {
    // The result lives in one static string, so each call overwrites the text a previous call
    // returned.
    static std::string folder;
    const char* home = kr_home();
    // The host's home comes first, then HOME, then "/" when both are missing or empty.
    if (!home || !*home) home = std::getenv("HOME");
    folder = home && *home ? home : "/";
    return folder.c_str();
}

void utils_set_folder(int, const char* path) {
    if (KpxNodeData* d = node_data("Utils.SetFolder")) d->folder = path ? path : "";
}

// ----- NodeV2 and Node -----

KpxFXNode* nodev2_get_input_node(int, int input) {
    KpxFXNode* node = kpx_current_node();
    // The first argument is ignored; inputs are always taken from the current node.
    return node ? node->GetInput(input) : nullptr;
}

void nodev2_get_size(KpxFXNode* node, int* width, int* height) {
    if (node) {
        node->GetOutputSize(width, height);
        return;
    }
    // With no node both sizes become 0; either out pointer may be null.
    if (width) *width = 0;
    if (height) *height = 0;
}

double nodev2_get_frame_rate(KpxFXNode* node) { return node ? node->FrameRate() : 0.0; }
// With no node the aspect is 1.0, meaning square pixels, while the frame rate is 0.
double nodev2_get_pixel_aspect(KpxFXNode* node) { return node ? node->PixelAspect() : 1.0; }

uint64_t nodev2_read_audio(KpxFXNode*, double, int, int, int, uint64_t, double, uint64_t, void*, uint64_t) {
    return 0;  // this host carries no audio
}

KpxClip nodev2_get_clip(KpxFXNode*, double) { return nullptr; }  // no clips either
const char* nodev2_get_clip_text(KpxClip, int) { return nullptr; }
int nodev2_find_clip_field(KpxClip, int) { return -1; }

void nodev2_set_colour_space(int colour_space, int transfer_function) {
    if (KpxNodeData* d = node_data("NodeV2.SetColourSpace")) {
        d->colour_space = colour_space;
        d->transfer_function = transfer_function;
    }
}

void nodev2_set_colour_space_flag(int flag) {
    if (KpxNodeData* d = node_data("NodeV2.SetColourSpaceFlag")) d->colour_space_flag = flag;
}

int nodev2_get_vr_mode() {
    KpxNodeData* d = node_data("NodeV2.GetVrMode");
    return d ? d->vr_mode : 0;
}

int nodev2_get_view_index() {
    // The override is read by setting it to 0 and at once putting back the value that was
    // returned, so the setting is left as it was. An eye of 2 maps to view 1, and any other eye to
    // view 0.
    int eye = FXNode::set_stereo_override(0);
    FXNode::set_stereo_override(eye);
    return eye == 2 ? 1 : 0;
}

void nodev2_release_clip(KpxFXNode*, KpxClip) {}

// Reports failure and leaves all out arguments untouched.
bool nodev2_get_audio_info(KpxFXNode*, double, double*, int*, int*, int*, uint32_t*) { return false; }

// The argument is ignored: this always gives input 0 of the current node.
KpxFXNode* node_get_input_node(int) { return nodev2_get_input_node(0, 0); }

// ----- Ovl: the viewer shows the image at one viewer unit per pixel -----

void ovl_draw_marker(KpxOverlay overlay, float x, float y, bool highlighted) {
    // Shapes are only collected on the overlay for drawing later; a null overlay is ignored.
    if (overlay) overlay->shapes.push_back({KpxOverlayShape::MARKER, x, y, 0, 0, highlighted});
}

void ovl_draw_rect(KpxOverlay overlay, float x, float y, float width, float height, bool highlighted) {
    if (overlay) overlay->shapes.push_back({KpxOverlayShape::RECT, x, y, width, height, highlighted});
}

// With one viewer unit per pixel, both conversions return their input unchanged.
float ovl_to_view_x(float x) { return x; }
float ovl_to_view_y(float y) { return y; }

// ----- Font -----

KpxFont font_get_font(const char* name, float size_x, float size_y) { return kgfx::font_get(name, size_x, size_y); }
void font_draw_text(KpxFont font, const char* text, float x, float y, float box_width, float box_height, int flags,
                    float, double) {
    // The last two arguments are accepted but not used.
    kgfx::font_draw(font, text, x, y, box_width, box_height, flags);
}
void font_measure_text(KpxFont font, const char* text, float* width, float* height) {
    kgfx::font_measure(font, text, width, height);
}
void font_begin(int) { kgfx::font_begin(); }
void font_set_colour(float r, float g, float b, float a) { kgfx::font_set_colour(r, g, b, a); }

int multiproc_processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown, so at least 1 is always reported.
    return n ? static_cast<int>(n) : 1;
}

// ----- the tables: one per suite, each slot named; unnamed slots stay null -----

KpxLogSuite g_log = {
    .Info = log_at_level<msginfo>, .Warning = log_at_level<msgwarn>, .Error = log_at_level<msgerror>};

// Any slot not named in these tables stays null, so callers must check an entry before calling it.
KpxImageSuite g_image = {.GetFrame = image_get_frame, .Redraw = image_redraw, .GetSize = image_get_size,
                         .IsFlipped = image_is_flipped};

KpxGfxSuite g_gfx = {
    // inputs
    .GetInput = gfx_get_input, .Release = gfx_release, .GetInputFlags = gfx_get_input_flags,
    .GetImage = gfx_get_image, .BindTexture = gfx_bind_texture,
    // drawing into targets
    .Blit = gfx_blit, .SetLineMask = gfx_set_line_mask, .BeginTarget = gfx_begin_target,
    .EndTarget = gfx_end_target, .GetInputEx = gfx_get_input_ex,
    // textures and the context
    .CreateTexture = gfx_create_texture, .DestroyTexture = gfx_destroy_texture, .GetContext = GfxGetContext,
    .GetTextureNode = gfx_get_texture_node};

KpxCtrlSuite g_ctrl = {
    // adding controls and laying them out
    .AddPage = ctrl_add_page, .AddLabel = ctrl_add_label, .AddButton = ctrl_add_button, .AddText = ctrl_add_text,
    .AddChoice = ctrl_add_choice, .AddCheckbox = ctrl_add_checkbox, .AddSlider = ctrl_add_slider,
    .AddColour = ctrl_add_colour, .NewRow = ctrl_new_row, .AddSeparator = ctrl_add_separator,
    .NextPage = ctrl_next_page, .Place = ctrl_place,
    // state and labels
    .Enable = ctrl_enable, .Show = ctrl_show, .Hide = ctrl_hide, .SetLabel = ctrl_set_label,
    .SetLabelStyle = ctrl_set_label_style, .SetMaximum = ctrl_set_maximum,
    // values
    .GetBool = ctrl_get_bool, .SetBool = ctrl_set_bool, .GetInt = ctrl_get_int, .SetInt = ctrl_set_int,
    .GetFloat = ctrl_get_float, .SetFloat = ctrl_set_float, .GetDouble = ctrl_get_double,
    .SetDouble = ctrl_set_double, .SetDoubleInteractive = ctrl_set_double_interactive, .GetText = ctrl_get_text,
    .SetText = ctrl_set_text, .GetColour = ctrl_get_colour, .SetColour = ctrl_set_colour,
    // options, popups and tooltips
    .SetTextOptionA = ctrl_set_text_option_a, .SetNotify = ctrl_set_notify, .SetTextOptionB = ctrl_set_text_option_b,
    .BeginUpdate = ctrl_begin_update, .SetMaxLength = ctrl_set_max_length, .SetTextOptionC = ctrl_set_text_option_c,
    .AddPopup = ctrl_add_popup, .SetLabelIcon = ctrl_set_label_icon, .SetPopupItems = ctrl_set_popup_items,
    .SetTooltip = ctrl_set_tooltip};

// The initializer lists slots in the order of the struct's members, as designated initializers
// require in C++.
KpxUtilsSuite g_utils = {.OpenFileDialog = utils_open_file_dialog, .GetDefaultFolder = utils_get_default_folder,
                         .SetFolder = utils_set_folder};

KpxNodeV2Suite g_nodev2 = {
    // the input and its format
    .GetInputNode = nodev2_get_input_node, .GetSize = nodev2_get_size, .GetFrameRate = nodev2_get_frame_rate,
    .GetPixelAspect = nodev2_get_pixel_aspect,
    // audio and clips
    .ReadAudio = nodev2_read_audio, .GetClip = nodev2_get_clip, .GetClipText = nodev2_get_clip_text,
    .FindClipField = nodev2_find_clip_field,
    // colour, views and the rest
    .SetColourSpace = nodev2_set_colour_space, .SetColourSpaceFlag = nodev2_set_colour_space_flag,
    .GetVrMode = nodev2_get_vr_mode, .GetViewIndex = nodev2_get_view_index, .ReleaseClip = nodev2_release_clip,
    .GetAudioInfo = nodev2_get_audio_info};

// The older Node suite has a single entry.
KpxNodeSuite g_node = {.GetInputNode = node_get_input_node};

KpxOvlSuite g_ovl = {.DrawMarker = ovl_draw_marker, .DrawRect = ovl_draw_rect, .ToViewX = ovl_to_view_x,
                     .ToViewY = ovl_to_view_y};

KpxFontSuite g_font = {.GetFont = font_get_font, .DrawText = font_draw_text, .MeasureText = font_measure_text,
                       .Begin = font_begin, .SetColour = font_set_colour};

// Unlike the other tables, this is filled by position, so the function lands in the struct's first
// slot.
KpxMultiProcSuite g_multiproc = {multiproc_processor_count};

}  // namespace

void* kpx_get_suite(const char* name) {
    // Names are matched exactly and case-sensitively, and a null name finds nothing.
    if (!name) return nullptr;
    struct Named {
        const char* name;
        void* table;
    };
    // The tables themselves have static storage, so the returned pointers stay valid after this
    // function returns.
    const Named suites[] = {{"Log", &g_log},       {"Image", &g_image}, {"GFX", &g_gfx},   {"Ctrl", &g_ctrl},
                            {"Utils", &g_utils},   {"NodeV2", &g_nodev2}, {"Node", &g_node}, {"Font", &g_font},
                            {"Ovl", &g_ovl},       {"MultiProc", &g_multiproc}};
    for (const Named& s : suites)
        if (std::strcmp(s.name, name) == 0) return s.table;
    // An unknown name gives null; on a match the caller casts the result to that suite's struct.
    return nullptr;
}
