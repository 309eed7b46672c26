// Nodes, suites and controls of the contract host's KorvServices.  A node is a
// block of poison whose table numbers the contract's slots and which holds
// the record of its instance at 0x9B0; the suites hold the contract's
// functions at their offsets and traps everywhere else.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "services_state.h"

namespace svc {
namespace {

// The host's record of each node it has made, keyed by the node object's address. find_node,
// new_node and delete_node reach it under lock(). std::map keeps each Node at a fixed address, so
// Node references and the pointers held in g_current stay valid until that entry is erased.
std::map<const void*, Node> g_nodes;
// node_action pushes a node here just before calling into the plug-in and pops it right after, so
// nested actions stack up. current_node reads the back of this vector. When it is empty no action
// is running, and current() treats that as a fatal error.
std::vector<Node*> g_current;  // nodes whose actions run, innermost last

// Every node slot below starts here. A slot called on an object that is not in g_nodes stops with
// a fatal error naming that slot, before any field is read.
Node& self_node(const void* self, const char* what) { return node(self, what); }

// ---- node slots ---------------------------------------------------------------
uint32_t node_get_flags(void* self, int zero) {
    // The second argument is expected to be zero. Any other value is recorded as a fault, but the
    // flags are still returned.
    if (zero != 0) ledger::fault("KpxFXNode::GetFlags (slot 4) with %d", zero);
    return self_node(self, "slot 4").flags;
}
void node_set_flags(void* self, uint32_t flags, int zero) {
    if (zero != 0) ledger::fault("KpxFXNode::SetFlags (slot 5) with %d", zero);
    self_node(self, "slot 5").flags = flags;
    ledger::note("KpxFXNode::SetFlags 0x%X", flags);
}
// Either out-pointer may be null. The size reported is whatever node_set_output_size last stored,
// and the call reports success in every case.
bool node_get_output_size(void* self, int* width, int* height) {
    Node& n = self_node(self, "slot 51");
    if (width) *width = n.output_width;
    if (height) *height = n.output_height;
    return true;
}
// The size stored here is what nodev2_get_size falls back to when the node's output texture has no
// format record.
bool node_set_output_size(void* self, int width, int height) {
    Node& n = self_node(self, "slot 52");
    ledger::note("KpxFXNode::SetOutputSize %d %d", width, height);
    n.output_width = width;
    n.output_height = height;
    return true;
}
void node_refresh(void* self) {
    self_node(self, "slot 93");
    ledger::note("KpxFXNode::Refresh");
}
// Gives the same range, 0 to 99, for every node; null out-pointers are skipped.
void node_get_frame_range(void* self, int* first, int* last) {
    self_node(self, "slot 97");
    if (first) *first = 0;
    if (last) *last = 99;
}
// Checks that the object is a node, then gives mode 0; node_get_layout_mode does the same.
int node_get_format_mode(void* self) {
    self_node(self, "slot 104");
    return 0;
}
void node_set_node_option(void* self, bool on) {
    self_node(self, "slot 105");
    ledger::note("KpxFXNode::SetNodeOption %d", on);
}
int node_get_layout_mode(void* self) {
    self_node(self, "slot 106");
    return 0;
}
// The track list's operations and its items' record are not laid out by the
// contract, so this host has no audio tracks to give.
void* node_get_audio_tracks(void* self, double, void*) {
    self_node(self, "slot 146");
    ledger::note("KpxFXNode::GetAudioTracks");
    return nullptr;
}
// An index outside 0 to inputs.size() - 1, including a negative one, gives null without a fault.
// An index in range may also give null, for an input with nothing connected.
void* node_get_input(void* self, int index) {
    Node& n = self_node(self, "slot 175");
    if (index < 0 || index >= int(n.inputs.size())) return nullptr;
    return n.inputs[size_t(index)];
}
// Gives the identity transform at any time: no offset, scale 1 on both axes and depth 0. Null
// out-pointers are skipped.
void node_get_transform(void* self, double, double* x, double* y, double* sx, double* sy, double* z) {
    self_node(self, "slot 181");
    if (x) *x = 0;
    if (y) *y = 0;
    if (sx) *sx = 1;
    if (sy) *sy = 1;
    if (z) *z = 0;
}
void node_set_cache_format(void* self, int a, int b, const char* format) {
    self_node(self, "slot 226");
    ledger::note("KpxFXNode::SetCacheFormat %d %d %s", a, b, format ? format : "(null)");
}
void node_invalidate(void* self, double from, double to) {
    self_node(self, "slot 291");
    ledger::note("KpxFXNode::Invalidate %g %g", from, to);
}
void node_set_camera_linked(void* self, bool linked) {
    self_node(self, "slot 305").camera_linked = linked;
    ledger::note("KpxFXNode::SetCameraLinked %d", linked);
}
void node_bake_reset(void* self) {
    self_node(self, "slot 355");
    ledger::note("KpxFXNode::BakeReset");
}
void node_bake_set_mode(void* self, int a, int b) {
    self_node(self, "slot 357");
    ledger::note("KpxFXNode::BakeSetMode %d %d", a, b);
}
void node_bake_prepare(void* self) {
    self_node(self, "slot 362");
    ledger::note("KpxFXNode::BakePrepare");
}

// The table is built once, on the first call, and every node's first 8 bytes point at it.
// check_node_bytes compares those bytes against this same pointer, so the table must stay the
// single shared one. Slots not set below keep what ledger::trap_table put there.
void** node_table() {
    static void** table = [] {
        void** t = ledger::trap_table(NODE_SLOTS + 8);
        // Each function's address is cast to void* so that functions with different signatures fit
        // one array. The slot the plug-in calls decides the signature it is called with, so each
        // function must sit at its contract slot.
        auto set = [t](int slot, auto fn) { t[slot] = reinterpret_cast<void*>(fn); };
        set(NODE_SLOT_GET_FLAGS, &node_get_flags);
        set(NODE_SLOT_SET_FLAGS, &node_set_flags);
        set(NODE_SLOT_GET_OUTPUT_SIZE, &node_get_output_size);
        set(NODE_SLOT_SET_OUTPUT_SIZE, &node_set_output_size);
        set(NODE_SLOT_REFRESH, &node_refresh);
        set(NODE_SLOT_GET_FRAME_RANGE, &node_get_frame_range);
        set(NODE_SLOT_GET_FORMAT_MODE, &node_get_format_mode);
        set(NODE_SLOT_SET_NODE_OPTION, &node_set_node_option);
        set(NODE_SLOT_GET_LAYOUT_MODE, &node_get_layout_mode);
        set(NODE_SLOT_GET_AUDIO_TRACKS, &node_get_audio_tracks);
        set(NODE_SLOT_GET_INPUT, &node_get_input);
        set(NODE_SLOT_GET_TRANSFORM, &node_get_transform);
        set(NODE_SLOT_SET_CACHE_FORMAT, &node_set_cache_format);
        set(NODE_SLOT_INVALIDATE, &node_invalidate);
        set(NODE_SLOT_SET_CAMERA_LINKED, &node_set_camera_linked);
        set(NODE_SLOT_BAKE_RESET, &node_bake_reset);
        set(NODE_SLOT_BAKE_SET_MODE, &node_bake_set_mode);
        set(NODE_SLOT_BAKE_PREPARE, &node_bake_prepare);
        return t;
    }();
    return table;
}

// ---- suites ---------------------------------------------------------------------
Node& current(const char* what) {
    Node* n = current_node();
    if (!n) ledger::fatal("%s called outside an action of a node", what);
    return *n;
}

// Formats into a 2048-byte buffer, so vsnprintf cuts longer messages short. The same text goes to
// the ledger and to stderr.
void log_line(const char* kind, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    ledger::note("Log.%s: %s", kind, text);
    std::fprintf(stderr, "[host Log.%s] %s\n", kind, text);
}
// Each variadic entry starts its va_list, hands it to log_line and ends it here. log_line only
// reads the list and does not end it.
void log_info(const char* format, ...) {
    va_list a;
    va_start(a, format);
    log_line("Info", format, a);
    va_end(a);
}
void log_warning(const char* format, ...) {
    va_list a;
    va_start(a, format);
    log_line("Warning", format, a);
    va_end(a);
}
void log_error(const char* format, ...) {
    va_list a;
    va_start(a, format);
    log_line("Error", format, a);
    va_end(a);
}

// Only frame 0 at time 0 is expected; any other request is a fault. Every caller, whatever it
// asked for, gets the same 1920x1080 block with 4 channels, made on the first call.
_image_str* image_get_frame(int zero, double time) {
    if (zero != 0 || time != 0.0) ledger::fault("Image.GetFrame (%d, %g)", zero, time);
    static _image_str* frame = new_format_block(1920, 1080, 4, 0);
    return frame;
}
void image_redraw() { ledger::note("Image.Redraw"); }
// Only null is checked, and a null record is fatal before any field of it is read.
void check_format_record(const _image_str* image, const char* what) {
    if (!image) ledger::fatal("%s without an image record", what);
}
void image_get_size(_image_str* image, int* width, int* height) {
    check_format_record(image, "Image.GetSize");
    if (width) *width = image->width;
    if (height) *height = image->height;
}
bool image_is_flipped(_image_str* image) {
    check_format_record(image, "Image.IsFlipped");
    return false;
}

// Shared by GFX.GetInput and GFX.GetInputEx. An index out of range is a fault and gives null. A
// time that is not finite is only a fault, and the lookup goes on. An input with nothing connected
// gives null without a fault. Otherwise the connected object must be a known node, and its output
// texture, which may be null, is returned.
void* input_texture(int input, double time, const char* what) {
    Node& n = current(what);
    if (input < 0 || input >= int(n.inputs.size())) {
        ledger::fault("%s of input %d", what, input);
        return nullptr;
    }
    if (!std::isfinite(time)) ledger::fault("%s at a time that is not a number", what);
    void* source = n.inputs[size_t(input)];
    if (!source) return nullptr;
    ledger::note("%s %d", what, input);
    return node(source, what).output;
}
TextureRef* gfx_get_input(int input, double time, int mode) {
    (void)mode;
    return static_cast<TextureRef*>(input_texture(input, time, "GFX.GetInput"));
}
// Only checks the handle and records the call. The texture is not freed here and its reference
// count is not changed.
void gfx_release(TextureRef* t) {
    texture(t, "GFX.Release");
    ledger::note("GFX.Release");
}
// Gives no flags for any input; only a nonzero last argument is checked.
uint32_t gfx_get_input_flags(int input, double, int zero) {
    if (zero != 0) ledger::fault("GFX.GetInputFlags (%d, ., %d)", input, zero);
    return 0;
}
_image_str* gfx_get_image(TextureRef* t) { return texture(t, "GFX.GetImage").format; }
void gfx_bind_texture(TextureRef* t, bool bind) {
    texture(t, "GFX.BindTexture");
    ledger::note("GFX.BindTexture %d", bind);
}
// The source must be a known texture and both sizes must be positive. draw_into then checks the
// target and records the draw against it.
void gfx_blit(RBTextureRef* target_ref, TextureRef* source, int, int, int width, int height, bool, bool) {
    texture(source, "GFX.Blit source");
    if (width <= 0 || height <= 0) ledger::fault("GFX.Blit of %dx%d", width, height);
    draw_into(target_ref, "GFX.Blit");
}
// Mode 1 with a positive size is the only call accepted without a fault.
void gfx_set_line_mask(int width, int height, int mode) {
    if (width <= 0 || height <= 0 || mode != 1) ledger::fault("GFX.SetLineMask (%d, %d, %d)", width, height, mode);
    ledger::note("GFX.SetLineMask");
}
// Pushes onto the render target stack. node_action compares that stack's depth before and after
// each action, so every begin needs a matching GFX.EndTarget within the same action.
bool gfx_begin_target(RBTextureRef* target_ref) {
    push_target(target_ref);
    return true;
}
void gfx_end_target(RBTextureRef* target_ref) { pop_target(target_ref, "GFX.EndTarget"); }
TextureRef* gfx_get_input_ex(int input, double time, int mode, int zero) {
    (void)mode;
    if (zero != 0) ledger::fault("GFX.GetInputEx with %d as its last argument", zero);
    return static_cast<TextureRef*>(input_texture(input, time, "GFX.GetInputEx"));
}
// A non-positive size or null pixels gives null after a fault. Otherwise a texture of that size
// named "created" is made. Its created flag is what later lets GFX.DestroyTexture pass without a
// fault.
TextureRef* gfx_create_texture(int width, int height, int format, int channels, const void* pixels) {
    ledger::note("GFX.CreateTexture %dx%d %d %d", width, height, format, channels);
    if (width <= 0 || height <= 0 || !pixels) {
        ledger::fault("GFX.CreateTexture (%d, %d, %d, %d, %p)", width, height, format, channels, pixels);
        return nullptr;
    }
    void* t = new_texture("created", width, height, 0, false);
    texture(t, "GFX.CreateTexture").created = true;
    return static_cast<TextureRef*>(t);
}
// Destroying a texture that GFX.CreateTexture did not make is recorded as a fault, but the texture
// is still freed.
void gfx_destroy_texture(TextureRef* t) {
    Texture& tex = texture(t, "GFX.DestroyTexture");
    if (!tex.created) ledger::fault("GFX.DestroyTexture of %s, which GFX.CreateTexture did not make", tex.name.c_str());
    ledger::note("GFX.DestroyTexture");
    free_texture(t);
}
void* gfx_get_context() { return GfxGetContext(); }
TextureNode* gfx_get_texture_node(TextureRef* t) { return static_cast<TextureNode*>(texture(t, "GFX.GetTextureNode").node); }

// Controls.
int add_control(const char* kind, const char* key, const char* label) {
    Node& n = current(kind);
    Control c;
    c.id = int(n.controls.size());
    c.kind = kind;
    c.key = key ? key : "";
    c.label = label ? label : "";
    n.controls.push_back(c);
    return c.id;
}
// Looks the id up in the node whose action is running. An id that add_control did not hand out for
// that node is fatal, so each Ctrl function below first proves the plug-in made the control.
Control& ctl(int id, const char* what) {
    Control* c = control(current(what), id, what);
    if (!c) ledger::fatal("%s of control %d, which the plug-in did not make", what, id);
    return *c;
}
void ctrl_add_page(const char* title) { ledger::note("Ctrl.AddPage %s", title ? title : "(null)"); }
int ctrl_add_label(const char* text) { return add_control("label", nullptr, text); }
int ctrl_add_button(const char* label) { return add_control("button", nullptr, label); }
int ctrl_add_text(const char* key, const char* label, const char* value) {
    int id = add_control("text", key, label);
    ctl(id, "Ctrl.AddText").text = value ? value : "";
    return id;
}
// Splits items at every comma and keeps empty pieces, because the loop runs while start <= size.
// "a,b" gives "a" and "b", while "a," gives "a" and "". A null or empty list gives one empty
// label. The selected index is stored as both selected and value.
int ctrl_add_choice(const char* key, const char* label, const char* items, int selected) {
    int id = add_control("choice", key, label);
    Control& c = ctl(id, "Ctrl.AddChoice");
    std::string list = items ? items : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        c.item_labels.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    c.selected = selected;
    c.value = selected;
    return id;
}
int ctrl_add_checkbox(const char* key, const char* label, bool value, bool) {
    int id = add_control("checkbox", key, label);
    ctl(id, "Ctrl.AddCheckbox").flag = value;
    return id;
}
// The range check is written with negations so that NaN bounds or a NaN step also fault. The step
// is checked but not stored; only value, minimum and maximum are kept.
int ctrl_add_slider(const char* key, const char* label, double value, double minimum, double maximum, double step,
                    bool) {
    int id = add_control("slider", key, label);
    Control& c = ctl(id, "Ctrl.AddSlider");
    if (!(minimum <= maximum) || !(step >= 0)) ledger::fault("Ctrl.AddSlider %s: range %g..%g step %g", c.key.c_str(), minimum, maximum, step);
    c.value = value, c.minimum = minimum, c.maximum = maximum;
    return id;
}
// A null rgba leaves the control's colour as a fresh Control has it.
int ctrl_add_colour(const char* key, const char* label, const double* rgba, bool) {
    int id = add_control("colour", key, label);
    if (rgba) std::memcpy(ctl(id, "Ctrl.AddColour").rgba, rgba, sizeof(double) * 4);
    return id;
}
// Fills suite offsets whose functions take nothing and do nothing.
void ctrl_nothing() {}
void ctrl_place(int id, float, float, float, float) { ctl(id, "Ctrl.Place"); }
void ctrl_enable(int id, bool on) { ctl(id, "Ctrl.Enable").enabled = on; }
void ctrl_show(int id, bool on) { ctl(id, "Ctrl.Show").shown = on; }
void ctrl_hide(int id) { ctl(id, "Ctrl.Hide").shown = false; }
void ctrl_set_label(int id, const char* text) { ctl(id, "Ctrl.SetLabel").label = text ? text : ""; }
void ctrl_set_label_style(int id, int) { ctl(id, "Ctrl.SetLabelStyle"); }
void ctrl_set_maximum(int id, double value) { ctl(id, "Ctrl.SetMaximum").maximum = value; }
bool ctrl_get_bool(int id) { return ctl(id, "Ctrl.GetBool").flag; }
void ctrl_set_bool(int id, bool value) { ctl(id, "Ctrl.SetBool").flag = value; }
// The result depends on the kind. A popup gives its selected item's value, or -1 when the
// selection is outside its items. A choice gives its selected index. Any other kind truncates the
// stored double, so 2.9 reads as 2.
int ctrl_get_int(int id) {
    Control& c = ctl(id, "Ctrl.GetInt");
    if (c.kind == "popup") return c.selected >= 0 && c.selected < int(c.items.size()) ? c.items[size_t(c.selected)].value : -1;
    if (c.kind == "choice") return c.selected;
    return int(c.value);
}
// For a popup the value is looked up among its items, and the last match wins: items valued 5, 7,
// 5 with value 5 select index 2. A value of -1 that matches nothing clears the selection without a
// fault. A choice takes the value as its index without a range check.
void ctrl_set_int(int id, int value) {
    Control& c = ctl(id, "Ctrl.SetInt");
    if (c.kind == "popup") {
        c.selected = -1;
        for (size_t i = 0; i < c.items.size(); ++i)
            if (c.items[i].value == value) c.selected = int(i);
        if (value != -1 && c.selected < 0) ledger::fault("Ctrl.SetInt %s: no item has the value %d", c.key.c_str(), value);
    } else if (c.kind == "choice") {
        c.selected = value;
    } else {
        c.value = value;
    }
}
// The float and double accessors share the control's one double field, so a float written here
// reads back through ctrl_get_double, and the reverse.
float ctrl_get_float(int id) { return float(ctl(id, "Ctrl.GetFloat").value); }
void ctrl_set_float(int id, float value) { ctl(id, "Ctrl.SetFloat").value = value; }
double ctrl_get_double(int id) { return ctl(id, "Ctrl.GetDouble").value; }
void ctrl_set_double(int id, double value) {
    if (!std::isfinite(value)) ledger::fault("Ctrl.SetDouble with a value that is not a number");
    ctl(id, "Ctrl.SetDouble").value = value;
}
// A popup gives its selected item's label, or an empty string when the selection is outside its
// labels. Every other kind gives its text field. The pointer lives inside the control's strings,
// so changing the text or items can leave it dangling.
const char* ctrl_get_text(int id) {
    Control& c = ctl(id, "Ctrl.GetText");
    if (c.kind == "popup")
        return c.selected >= 0 && c.selected < int(c.item_labels.size()) ? c.item_labels[size_t(c.selected)].c_str() : "";
    return c.text.c_str();
}
void ctrl_set_text(int id, const char* text) { ctl(id, "Ctrl.SetText").text = text ? text : ""; }
// A null destination is fatal here, whereas ctrl_set_colour does nothing when given a null source.
void ctrl_get_colour(int id, double* rgba) {
    if (!rgba) ledger::fatal("Ctrl.GetColour without a place for the colour");
    std::memcpy(rgba, ctl(id, "Ctrl.GetColour").rgba, sizeof(double) * 4);
}
void ctrl_set_colour(int id, const double* rgba) {
    if (rgba) std::memcpy(ctl(id, "Ctrl.SetColour").rgba, rgba, sizeof(double) * 4);
}
// Both check only the id and drop the option value; the suite places them at several offsets.
void ctrl_id_flag(int id, bool) { ctl(id, "Ctrl option"); }
void ctrl_id_int(int id, int) { ctl(id, "Ctrl option"); }
// Copies a list of items up to its end entry; checks the entries the way
// the plug-ins write them.
void take_items(Control& c, const KPX_OPTION_ITEM* items, const char* what) {
    c.items.clear();
    c.item_labels.clear();
    if (!items) return;
    // The scan has no length to go by and walks until it meets an entry with a null label.
    for (int i = 0;; ++i) {
        const KPX_OPTION_ITEM& item = items[i];
        // A null label ends the list. Two end forms pass: all zero, or id -1 and value -1 with
        // enabled 0. Any other entry with a null label still ends the list, but is a fault.
        if (!item.label) {
            bool zero = item.id == 0 && item.enabled == 0 && item.value == 0;
            bool colour_end = item.id == -1 && item.enabled == 0 && item.value == -1;
            if (!zero && !colour_end) ledger::fault("%s %s: the list ends with an entry that is not all zero", what, c.key.c_str());
            break;
        }
        // This check comes after the label check, so up to 4097 items are taken. Reaching a 4098th
        // entry that still has a label is fatal.
        if (i > 4096) ledger::fatal("%s %s: a list without an end entry", what, c.key.c_str());
        // The plug-ins write id -1 and enabled 1 on each item. Any other pair is a fault, but the
        // item is still kept.
        if (item.id != -1 || item.enabled != 1) ledger::fault("%s %s: item %d has id %d, enabled %d", what, c.key.c_str(), i, item.id, item.enabled);
        c.items.push_back(item);
        c.item_labels.push_back(item.label);
    }
}
// The selected index is kept as given even when it lies outside the items; ctrl_get_int then reads
// -1 for it.
int ctrl_add_popup(const char* key, const char* label, const KPX_OPTION_ITEM* items, int selected) {
    int id = add_control("popup", key, label);
    Control& c = ctl(id, "Ctrl.AddPopup");
    take_items(c, items, "Ctrl.AddPopup");
    c.selected = selected;
    return id;
}
// After the items are replaced, a selection at or past the new end is cleared to -1, so the
// getters no longer see a stale index.
void ctrl_set_popup_items(int id, const KPX_OPTION_ITEM* items) {
    Control& c = ctl(id, "Ctrl.SetPopupItems");
    take_items(c, items, "Ctrl.SetPopupItems");
    if (c.selected >= int(c.items.size())) c.selected = -1;
}
void ctrl_set_tooltip(int id, const char*) { ctl(id, "Ctrl.SetTooltip"); }

// No dialog is shown and the folder buffer is left as it was. Missing arguments are a fault, and
// the title is recorded.
void utils_open_file_dialog(const char* title, char* folder, const void* filter) {
    if (!title || !folder || !filter) ledger::fault("Utils.OpenFileDialog without a title, folder or filter");
    ledger::note("Utils.OpenFileDialog %s", title ? title : "(null)");
}
const char* utils_get_default_folder() { return "/tmp"; }
// The path is only recorded. A nonzero first argument is a fault.
void utils_set_folder(int zero, const char* path) {
    if (zero != 0) ledger::fault("Utils.SetFolder (%d, ...)", zero);
    ledger::note("Utils.SetFolder %s", path ? path : "(null)");
}

// Checks the index against the running node's inputs and gives null when it is out of range, or
// when nothing is connected there.
void* nodev2_get_input_node(int zero, int input) {
    if (zero != 0) ledger::fault("NodeV2.GetInputNode (%d, %d)", zero, input);
    Node& n = current("NodeV2.GetInputNode");
    return input >= 0 && input < int(n.inputs.size()) ? n.inputs[size_t(input)] : nullptr;
}
// Prefers the size in the format record of the node's output texture. Without an output texture,
// or one without a format, it falls back to the size node_set_output_size stored.
void nodev2_get_size(void* object, int* width, int* height) {
    Node& n = node(object, "NodeV2.GetSize");
    const _image_str* f = n.output ? texture(n.output, "NodeV2.GetSize").format : nullptr;
    if (width) *width = f ? f->width : n.output_width;
    if (height) *height = f ? f->height : n.output_height;
}
// Every node reports 25 frames per second, and nodev2_get_pixel_aspect reports square pixels.
double nodev2_get_frame_rate(void* object) {
    node(object, "NodeV2.GetFrameRate");
    return 25.0;
}
double nodev2_get_pixel_aspect(void* object) {
    node(object, "NodeV2.GetPixelAspect");
    return 1.0;
}
// Audio is not read from anywhere. After checks, the requested frames are filled with a constant
// byte and the full sample count is returned as read.
uint64_t nodev2_read_audio(void* object, double rate, int bits, int bytes_per_sample, int, uint64_t mask, double start,
                           uint64_t samples, void* buffer, uint64_t buffer_bytes) {
    node(object, "NodeV2.ReadAudio");
    ledger::note("NodeV2.ReadAudio %g %d %d 0x%llX %g %llu", rate, bits, bytes_per_sample, (unsigned long long)mask,
                 start, (unsigned long long)samples);
    // A frame holds one sample for each bit set in mask. With 2 bytes per sample and mask 0x3, a
    // frame is 4 bytes, so 480 samples need 1920 bytes.
    uint64_t frame = uint64_t(bytes_per_sample) * uint64_t(__builtin_popcountll(mask));
    // A null buffer, an empty mask, zero bytes per sample or a buffer too small for samples *
    // frame bytes is a fault, and nothing is written.
    if (!buffer || frame == 0 || samples * frame > buffer_bytes) {
        ledger::fault("NodeV2.ReadAudio: %llu samples of %llu bytes do not fit %llu bytes", (unsigned long long)samples,
                      (unsigned long long)frame, (unsigned long long)buffer_bytes);
        return 0;
    }
    std::memset(buffer, 0x11, samples * frame);
    return samples;
}
// One 64-byte object of class "clip" is made on the first call and returned for every node and
// time. check_clip recognises it by that class name.
void* nodev2_get_clip(void* object, double) {
    node(object, "NodeV2.GetClip");
    static void* clip = ledger::make_object("clip", 64);
    return clip;
}
void check_clip(const void* clip, const char* what) {
    if (std::strcmp(ledger::class_of(clip), "clip") != 0) ledger::fatal("%s of %p, which is no clip handle", what, clip);
}
// Only indexes 3 and 4 have text; any other gives null. nodev2_find_clip_field maps field 1 to 3
// and field 2 to 4, so finding a field and reading it gives "Scene 7" or "Take 2".
const char* nodev2_get_clip_text(void* clip, int index) {
    check_clip(clip, "NodeV2.GetClipText");
    return index == 3 ? "Scene 7" : index == 4 ? "Take 2" : nullptr;
}
int nodev2_find_clip_field(void* clip, int field) {
    check_clip(clip, "NodeV2.FindClipField");
    return field == 1 ? 3 : field == 2 ? 4 : -1;
}
void nodev2_set_colour_space(int space, int transfer) { ledger::note("NodeV2.SetColourSpace %d %d", space, transfer); }
void nodev2_set_colour_space_flag(int flag) { ledger::note("NodeV2.SetColourSpaceFlag %d", flag); }
int nodev2_get_vr_mode() { return 0; }
int nodev2_get_view_index() { return 0; }
// Both handles are checked and the call is recorded, but the shared clip object is not dropped.
void nodev2_release_clip(void* object, void* clip) {
    node(object, "NodeV2.ReleaseClip");
    check_clip(clip, "NodeV2.ReleaseClip");
    ledger::note("NodeV2.ReleaseClip");
}
// Any null out-pointer is fatal. Otherwise every node reports 48000 Hz, 16 bits in 2 bytes per
// sample, 2 channels and no flags.
bool nodev2_get_audio_info(void* object, double, double* rate, int* bits, int* bytes, int* channels, uint32_t* flags) {
    node(object, "NodeV2.GetAudioInfo");
    if (!rate || !bits || !bytes || !channels || !flags) ledger::fatal("NodeV2.GetAudioInfo without a place for a value");
    *rate = 48000, *bits = 16, *bytes = 2, *channels = 2, *flags = 0;
    return true;
}
// Always reads input 0 of the node whose action is running.
void* node_get_input_node(int zero) {
    if (zero != 0) ledger::fault("Node.GetInputNode (%d)", zero);
    Node& n = current("Node.GetInputNode");
    return n.inputs[0];
}

void ovl_draw_marker(void*, float, float, bool) { ledger::note("Ovl.DrawMarker"); }
void ovl_draw_rect(void*, float, float, float, float, bool) { ledger::note("Ovl.DrawRect"); }
// Passes the value through unchanged, so overlay coordinates are already view coordinates. The
// overlay suite places it at two offsets.
float ovl_to_view(float v) { return v; }

// Each non-null name gets a new 64-byte "font" object whatever sizes are asked for. A null name
// gives null.
void* font_get_font(const char* name, float, float) { return name ? ledger::make_object("font", 64) : nullptr; }
void font_nothing() {}
// Every text measures 10 by 10, whatever its font or length.
void font_measure(void*, const char*, float* width, float* height) {
    if (width) *width = 10;
    if (height) *height = 10;
}
// Records a draw through draw under the name Font.DrawText.
void font_draw_text(void*, const char*, float, float, float, float, int, float, double) { draw("Font.DrawText"); }

// One function placed at a byte offset inside a suite.
struct SuiteEntry {
    size_t offset;
    void* function;
};
// Offsets are in bytes and divided by 8 to give a pointer index, so 0x18 is index 3. The table has
// the highest index plus 9 entries. The Log suite's highest offset, 0x20, is index 4, so it gets
// 13 entries, and an empty list such as kMultiProc still gets 9. Indexes not listed keep what
// ledger::suite_table put there.
void* make_suite(Suite s, std::initializer_list<SuiteEntry> entries) {
    size_t last = 0;
    for (const SuiteEntry& e : entries) last = std::max(last, e.offset / 8);
    void** table = ledger::suite_table(int(s), kSuiteNames[s], int(last) + 9);
    for (const SuiteEntry& e : entries) table[e.offset / 8] = e.function;
    return table;
}
// Shortens the cast of a function's address to void* in the suite lists below.
#define F(fn) reinterpret_cast<void*>(&fn)

}  // namespace

// Gives null for any object that is not a node. The pointer stays valid only while the node
// remains in g_nodes.
Node* find_node(const void* object) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = g_nodes.find(object);
    return found == g_nodes.end() ? nullptr : &found->second;
}
Node& node(const void* object, const char* what) {
    Node* n = find_node(object);
    if (!n) ledger::fatal("%s on %p, which is no node of the host (a %s)", what, object, ledger::class_of(object));
    return *n;
}
// Reads the innermost running node under the same lock that node_action pushes and pops with.
Node* current_node() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return g_current.empty() ? nullptr : g_current.back();
}
// Ids are positions in n.controls, so a negative id or one at or past the end gives null.
Control* control(Node& n, int id, const char*) {
    return id >= 0 && id < int(n.controls.size()) ? &n.controls[size_t(id)] : nullptr;
}

// The suites are built once, on the first call, and the list must keep the order of the Suite
// values, since suites[i] is handed out for kSuiteNames[i]. Names are matched exactly. A null or
// unknown name is recorded and gives null.
void* suite(const char* name) {
    static void* suites[kSuiteCount] = {
        make_suite(kLog, {{0x08, F(log_info)}, {0x18, F(log_warning)}, {0x20, F(log_error)}}),
        make_suite(kImage, {{0x10, F(image_get_frame)},
                            {0x18, F(image_redraw)},
                            {0x20, F(image_get_size)},
                            {0x28, F(image_is_flipped)}}),
        make_suite(kGfx, {{0x00, F(gfx_get_input)},
                          {0x08, F(gfx_release)},
                          {0x10, F(gfx_get_input_flags)},
                          {0x18, F(gfx_get_image)},
                          {0x20, F(gfx_bind_texture)},
                          {0x30, F(gfx_blit)},
                          {0x38, F(gfx_set_line_mask)},
                          {0x58, F(gfx_begin_target)},
                          {0x60, F(gfx_end_target)},
                          {0x70, F(gfx_get_input_ex)},
                          {0x90, F(gfx_create_texture)},
                          {0x98, F(gfx_destroy_texture)},
                          {0xB0, F(gfx_get_context)},
                          {0xB8, F(gfx_get_texture_node)}}),
        make_suite(kCtrl, {{0x00, F(ctrl_add_page)},       {0x08, F(ctrl_add_label)},
                           {0x18, F(ctrl_add_button)},     {0x38, F(ctrl_add_text)},
                           {0x48, F(ctrl_add_choice)},     {0x50, F(ctrl_add_checkbox)},
                           {0x58, F(ctrl_add_slider)},     {0x60, F(ctrl_add_colour)},
                           {0x88, F(ctrl_nothing)},        {0x90, F(ctrl_nothing)},
                           {0x98, F(ctrl_nothing)},        {0xA0, F(ctrl_place)},
                           {0xB0, F(ctrl_enable)},         {0xC0, F(ctrl_show)},
                           {0xC8, F(ctrl_hide)},           {0xD0, F(ctrl_set_label)},
                           {0xD8, F(ctrl_set_label_style)}, {0xF8, F(ctrl_set_maximum)},
                           {0x108, F(ctrl_get_bool)},      {0x110, F(ctrl_set_bool)},
                           {0x118, F(ctrl_get_int)},       {0x120, F(ctrl_set_int)},
                           {0x130, F(ctrl_get_float)},     {0x138, F(ctrl_set_float)},
                           {0x148, F(ctrl_get_double)},    {0x150, F(ctrl_set_double)},
                           {0x158, F(ctrl_set_double)},    {0x160, F(ctrl_get_text)},
                           {0x168, F(ctrl_set_text)},      {0x170, F(ctrl_get_colour)},
                           {0x178, F(ctrl_set_colour)},    {0x188, F(ctrl_id_flag)},
                           {0x1D0, F(ctrl_id_flag)},       {0x1F0, F(ctrl_id_flag)},
                           {0x218, F(ctrl_nothing)},       {0x238, F(ctrl_id_int)},
                           {0x2A0, F(ctrl_id_flag)},       {0x2A8, F(ctrl_add_popup)},
                           {0x2E0, F(ctrl_id_int)},        {0x2E8, F(ctrl_set_popup_items)},
                           {0x2F0, F(ctrl_set_tooltip)}}),
        make_suite(kUtils, {{0x00, F(utils_open_file_dialog)},
                            {0x20, F(utils_get_default_folder)},
                            {0x60, F(utils_set_folder)}}),
        make_suite(kNodeV2, {{0x18, F(nodev2_get_input_node)},
                             {0x28, F(nodev2_get_size)},
                             {0x40, F(nodev2_get_frame_rate)},
                             {0x50, F(nodev2_get_pixel_aspect)},
                             {0x60, F(nodev2_read_audio)},
                             {0x68, F(nodev2_get_clip)},
                             {0x80, F(nodev2_get_clip_text)},
                             {0x98, F(nodev2_find_clip_field)},
                             {0xA8, F(nodev2_set_colour_space)},
                             {0xC0, F(nodev2_set_colour_space_flag)},
                             {0xC8, F(nodev2_get_vr_mode)},
                             {0xD8, F(nodev2_get_view_index)},
                             {0x108, F(nodev2_release_clip)},
                             {0x118, F(nodev2_get_audio_info)}}),
        make_suite(kNode, {{0x18, F(node_get_input_node)}}),
        make_suite(kFont, {{0x10, F(font_get_font)},
                           {0x28, F(font_draw_text)},
                           {0x30, F(font_measure)},
                           {0x40, F(font_nothing)},
                           {0x90, F(font_nothing)}}),
        make_suite(kOvl, {{0x20, F(ovl_draw_marker)}, {0x30, F(ovl_draw_rect)}, {0x48, F(ovl_to_view)}, {0x50, F(ovl_to_view)}}),
        make_suite(kMultiProc, {}),
    };
    for (int i = 0; i < kSuiteCount; ++i)
        if (name && std::strcmp(name, kSuiteNames[i]) == 0) {
            ledger::note("get_suite %s", name);
            return suites[i];
        }
    ledger::note("get_suite %s: none", name ? name : "(null)");
    return nullptr;
}

// ---- host side of nodes -------------------------------------------------------------
void* new_node(const KpxInformation* exported, KpxAction entry) {
    void* object = ledger::make_object("KpxFXNode", kNodeSize);
    void** table = node_table();
    // The pointers are copied in with memcpy, so the raw block is never accessed through a void**
    // type.
    std::memcpy(object, &table, sizeof table);
    Node n;
    n.object = object;
    if (exported) {
        // The record is the host's own copy of the exported one. The host then sets get_suite,
        // node, instance and reserved itself.
        n.record = static_cast<KpxInformation*>(ledger::make_object("KpxInformation", sizeof(KpxInformation)));
        *n.record = *exported;
        n.record->get_suite = &suite;
        n.record->node = static_cast<KpxFXNode*>(object);
        n.record->instance = nullptr;
        n.record->reserved = nullptr;
        // The snapshot is taken after the host's own writes, so check_node_bytes counts only
        // changes made later by the plug-in.
        std::memcpy(n.snapshot.data(), n.record, sizeof(KpxInformation));
        n.entry = entry;
    }
    std::memcpy(static_cast<char*>(object) + kNodeInformationOffset, &n.record, sizeof n.record);
    // The node becomes visible to find_node only here, once it is fully built.
    std::lock_guard<std::recursive_mutex> hold(lock());
    g_nodes[object] = n;
    return object;
}

// Runs after each action and before deletion. It checks the poison on every node byte except its
// two pointer fields, then checks that those pointers are unchanged. Finally it compares the
// record with its snapshot, byte by byte.
void check_node_bytes(Node& n, const char* what) {
    ledger::check_poison(n.object, kNodeSize, {{0, 8}, {kNodeInformationOffset, 8}}, "KpxFXNode");
    void* table = nullptr;
    KpxInformation* record = nullptr;
    std::memcpy(&table, n.object, sizeof table);
    std::memcpy(&record, static_cast<char*>(n.object) + kNodeInformationOffset, sizeof record);
    if (table != node_table() || record != n.record) ledger::fault("%s: the node's table or record pointer changed", what);
    if (!n.record) return;
    // The plug-in writes nothing into its record but `instance`.
    const auto* now = reinterpret_cast<const uint8_t*>(n.record);
    for (size_t i = 0; i < sizeof(KpxInformation); ++i) {
        // Skips the 8 bytes of instance, the one field the plug-in may write. Only the first other
        // changed byte is reported, because of the break.
        if (i >= offsetof(KpxInformation, instance) && i < offsetof(KpxInformation, instance) + 8) continue;
        if (now[i] != n.snapshot[i]) {
            ledger::fault("%s: byte 0x%zX of the record changed; a plug-in writes only its instance field", what, i);
            break;
        }
    }
}

// Notes the depth of both matrix stacks, the number of bound render targets and the shader program
// in use before the call, and checks that the plug-in put each back. The lock is held only for the
// push and the pop, not while the plug-in runs. The checks run after the pop, with any outer node
// current again.
bool node_action(void* object, int action, void* data) {
    Node& n = node(object, "an action");
    if (!n.entry) ledger::fatal("an action sent to a node without a plug-in");
    const int mv = matrix_depth(0), proj = matrix_depth(1), bound = target_depth();
    void* program = current_program();
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        g_current.push_back(&n);
    }
    bool result = n.entry(n.record, action, data);
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        g_current.pop_back();
    }
    char what[64];
    // Names the action, such as "action 3", in every fault message that follows.
    std::snprintf(what, sizeof what, "action %d", action);
    check_node_bytes(n, what);
    if (matrix_depth(0) != mv || matrix_depth(1) != proj)
        ledger::fault("%s left the matrix stacks at depths %d and %d (were %d and %d)", what, matrix_depth(0),
                      matrix_depth(1), mv, proj);
    if (target_depth() != bound) ledger::fault("%s left %d render targets bound (were %d)", what, target_depth(), bound);
    if (current_program() != program) ledger::fault("%s left a program of the shader cache in use", what);
    return result;
}

// An object that is not a node returns at once, so deleting the same object twice does nothing the
// second time. The node's bytes and record are checked before the record is dropped.
void delete_node(void* object) {
    Node* n = find_node(object);
    if (!n) return;
    check_node_bytes(*n, "deleting the node");
    if (n->record) {
        ledger::check_poison(n->record, sizeof(KpxInformation), {{0, sizeof(KpxInformation)}}, "KpxInformation");
        ledger::drop(n->record);
    }
    // The output texture is freed along with the node. Any acquire through slot 7 not matched by
    // slot 8 is reported with the count left over.
    if (n->output) {
        Texture& t = texture(n->output, "deleting a source node");
        if (t.references != 0)
            ledger::fault("%s: acquired (slot 7) %d more times than given back (slot 8)", t.name.c_str(), t.references);
        free_texture(n->output);
    }
    // The map entry is erased and the block dropped last, under the lock, so find_node never
    // returns a node that is already gone.
    std::lock_guard<std::recursive_mutex> hold(lock());
    g_nodes.erase(object);
    ledger::drop(object);
}

}  // namespace svc

using namespace svc;

// ---- functions of nodes and parameters ---------------------------------------------
bool KpxFXNode::LumethAction(KpxInformation* info, int action, void* data, bool a, bool b) {
    Node& n = node(this, "KpxFXNode::LumethAction");
    ledger::note("KpxFXNode::LumethAction %d %d %d", action, a, b);
    if (info != n.record) ledger::fault("KpxFXNode::LumethAction with a record that is not the node's own");
    if (a || !b) ledger::fault("KpxFXNode::LumethAction with the flags %d, %d (false, true expected)", a, b);
    return node_action(this, action, data);
}

// The contract names the parameter record's fields (widget, animated flag,
// owner) without placing them; this host has no parameter to hand out, which
// the callers take as a control without a parameter.
param_str* FXNode::get_param_from_index(int id) {
    // An id the node never made is a fault. The call is recorded and null is returned in every
    // case.
    Node& n = node(this, "FXNode::get_param_from_index");
    if (!control(n, id, "")) ledger::fault("FXNode::get_param_from_index of control %d, which the node does not have", id);
    ledger::note("FXNode::get_param_from_index %d", id);
    return nullptr;
}
// Any key gives null after the object is checked to be a node.
param_str* FXNode::get_param(const char* key) {
    node(this, "FXNode::get_param");
    ledger::note("FXNode::get_param %s", key ? key : "(null)");
    return nullptr;
}
// No widget comes out of this host, so any call here is a fault.
void FXNode::set_control_store_value(void*, bool) {
    node(this, "FXNode::set_control_store_value");
    ledger::fault("FXNode::set_control_store_value with a widget this host never handed out");
}
// One eye value is shared by all nodes. It starts at 0 and each call returns the one before it, so
// calls with 1 and then 0 return 0 and then 1.
int FXNode::set_stereo_override(int eye) {
    static int current = 0;
    ledger::note("FXNode::set_stereo_override %d", eye);
    int previous = current;
    current = eye;
    return previous;
}
// The widget, channel and animation methods from here on are reached only through objects this
// host does not hand out. Each of them records a fault or stops with a fatal error.
void CWidget::SetOption(double) { ledger::fault("CWidget::SetOption on a widget this host never handed out"); }
int CChannel::Num_Triples() const {
    ledger::fatal("CChannel::Num_Triples on a channel this host never handed out");
}
void CChannel::Curve_Mode(int, int) { ledger::fatal("CChannel::Curve_Mode on a channel this host never handed out"); }
int Animatable::GetChannelCount() const { ledger::fatal("Animatable::GetChannelCount on an animation this host never handed out"); }
CChannel* Animatable::GetChannel(int) { ledger::fatal("Animatable::GetChannel on an animation this host never handed out"); }
bool Animatable::set_key(int, double, double) { ledger::fatal("Animatable::set_key on an animation this host never handed out"); }
double Animatable::evaluate(int, double) { ledger::fatal("Animatable::evaluate on an animation this host never handed out"); }
int Animatable::get_key_mode() const { ledger::fatal("Animatable::get_key_mode on an animation this host never handed out"); }
