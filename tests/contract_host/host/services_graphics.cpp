// Graphics of the contract host's KorvServices: no pictures are drawn, but
// every call is checked and noted, and draws are counted per render target.
// Host objects (context, programs, renderers, matrices, textures, sampler
// states) are blocks of poison reached through the functions and slots the
// contract gives.
#include <cmath>
#include <cstring>

#include "services_state.h"

namespace svc {
namespace {

// Bookkeeping for every host texture and render target, keyed by the object's address. new_texture
// adds entries and free_texture removes them, and find_texture hands out pointers into this map,
// which stay valid until that entry is erased.
std::map<const void*, Texture> g_textures;
// Entries are added and erased together with their texture, so a sampler state stops being
// recognised once its texture is freed.
std::map<const void*, int> g_texture_nodes;  // sampler state -> nothing but its existence
// The back entry is the bound target. push_target and pop_target keep the bound byte at
// kTargetBoundOffset at 1 only for that back entry and at 0 for every object below it.
std::vector<void*> g_bound;                   // bind stack of render targets

// ---- texture slots ------------------------------------------------------------
TextureNode* texture_get_node(void* self) { return static_cast<TextureNode*>(texture(self, "slot 3").node); }
// Slot 7 of a texture's table only raises the count and always returns true. A pointer that is not
// a host texture stops in texture().
bool texture_allocate(void* self) {
    Texture& t = texture(self, "slot 7 (Allocate)");
    ++t.references;
    return true;
}
// Slot 8 lowers the count, and going below zero is reported but not undone. An object is freed
// only when it is marked made (NewRef sets that flag) and its count reaches exactly zero. A target
// still on the bind stack is reported and kept instead.
void texture_release(void* self) {
    Texture& t = texture(self, "slot 8 (Release)");
    if (--t.references < 0) ledger::fault("%s: given back (slot 8) more often than acquired (slot 7)", t.name.c_str());
    if (t.made && t.references == 0) {
        if (self == bound_target()) ledger::fault("%s: given back while it is the bound render target", t.name.c_str());
        else free_texture(self);
    }
}

// Built once and shared by every texture, since new_texture copies this same pointer into each
// object's first 8 bytes. All 24 slots come from ledger::trap_table, and only slots 3, 7 and 8 are
// replaced by host functions.
void** texture_table() {
    static void** table = [] {
        void** t = ledger::trap_table(24);
        t[TEXTURE_SLOT_NODE] = reinterpret_cast<void*>(&texture_get_node);
        t[TEXTURE_SLOT_ALLOCATE] = reinterpret_cast<void*>(&texture_allocate);
        t[TEXTURE_SLOT_RELEASE] = reinterpret_cast<void*>(&texture_release);
        return t;
    }();
    return table;
}

// ---- matrices -----------------------------------------------------------------------
using Matrix = std::array<float, 16>;  // column-major
// Column-major like the other matrices, so columns are laid out consecutively. Translation
// therefore lives in elements 12 to 14.
constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Stack 0 is the model-view stack and stack 1 the projection stack, matching GfxGetModelViewMatrix
// and GfxGetProjectionMatrix. Each starts with one identity, so back() is always valid, and Pop
// refuses to remove that last entry.
std::vector<Matrix> g_stacks[2] = {{kIdentity}, {kIdentity}};
// Made lazily by matrix_object. stack_of maps a `this` pointer back to its index by comparing
// against these two addresses.
void* g_matrix_objects[2] = {nullptr, nullptr};

// Returns a×b with element (row, column) stored at column*4+row. Each output cell is the dot
// product of row `row` of a with column `c` of b.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[size_t(k * 4 + row)] * b[size_t(c * 4 + k)];
            r[size_t(c * 4 + row)] = s;
        }
    return r;
}

// A null pointer or any pointer other than the two matrix objects is fatal. A GfxMatrix method can
// therefore only act on the host's own two stacks.
int stack_of(const void* self) {
    for (int i = 0; i < 2; ++i)
        if (self && self == g_matrix_objects[i]) return i;
    ledger::fatal("GfxMatrix function called on %p, which is no matrix stack of the host", self);
}

// Creation happens under the lock, so two threads asking at once get the same object.
void* matrix_object(int which) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    if (!g_matrix_objects[which]) g_matrix_objects[which] = ledger::make_object("GfxMatrix", 64);
    return g_matrix_objects[which];
}

// ---- programs and the context -----------------------------------------------------------
struct Program {
    // The ledger object handed to plug-ins as the krgfxw::ShaderProgram.
    void* object = nullptr;
    // The number of find_or_new_shader calls not yet matched by a release_shader. The program is
    // erased and dropped when this falls to zero.
    int users = 0;
    // Release callbacks with their user pointers, in registration order. They run once, when the
    // last user releases the program.
    std::vector<std::pair<krgfxw::shader_cache::ReleaseCallback, void*>> callbacks;
};
// Keyed by the key string the plug-in gives find_or_new_shader, so equal keys share one program.
std::map<std::string, Program> g_programs;
// Set by UseProgram (null clears it). release_program compares against it before dropping a
// program.
void* g_program_in_use = nullptr;
void* g_context = nullptr;

// The function behind the context's IsSupported slot. It only notes the call and always reports
// support.
bool context_is_supported(void*) {
    ledger::note("krgfxw::Context::IsSupported");
    return true;
}

// Made on first use. The object's first pointer-sized bytes are overwritten with the address of a
// trap table whose IsSupported slot is a host function, so a call through that slot lands in
// context_is_supported.
void* context_object() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    if (!g_context) {
        g_context = ledger::make_object("krgfxw::Context", 128);
        void** table = ledger::trap_table(8);
        table[krgfxw::CONTEXT_SLOT_IS_SUPPORTED] = reinterpret_cast<void*>(&context_is_supported);
        std::memcpy(g_context, &table, sizeof table);
    }
    return g_context;
}

// context_object creates the context if needed, so any `self` that is not that single object is
// reported, including null.
void check_context(const void* self, const char* what) {
    if (self != context_object()) ledger::fault("%s called on %p, which is not the host's graphics context", what, self);
}

// Host objects that are one per context.
void* per_context(const char* name, krgfxw::Context* context) {
    // The context is checked first. There is then one object per class name, shared by every
    // caller, because the map is keyed by name only; for example, two GfxPrimitiveRenderer::Get
    // calls return the same pointer.
    check_context(context, name);
    static std::map<std::string, void*> objects;
    std::lock_guard<std::recursive_mutex> hold(lock());
    void*& object = objects[name];
    if (!object) object = ledger::make_object(name, 64);
    return object;
}
// Compares the class name the ledger recorded when the object was made. A renderer method called
// on, say, a texture is therefore fatal.
void check_self(const void* self, const char* name) {
    if (std::strcmp(ledger::class_of(self), name) != 0)
        ledger::fatal("%s function called on %p, which is a %s", name, self, ledger::class_of(self));
}

// The primitive renderer's vertices since Begin.
int g_primitive = -1, g_vertices = 0;
// State of the one line renderer between Begin and End. End counts a draw only when at least one
// Line arrived.
bool g_lines_open = false;
int g_lines = 0;

}  // namespace

// ---- textures ---------------------------------------------------------------------------
Texture* find_texture(const void* object) {
    // The lock is recursive, so callers already holding it, such as free_texture's callers, may
    // call this.
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = g_textures.find(object);
    return found == g_textures.end() ? nullptr : &found->second;
}
// Like find_texture, but an unknown pointer is fatal. `what` names the calling operation in the
// message.
Texture& texture(const void* object, const char* what) {
    Texture* t = find_texture(object);
    if (!t) ledger::fatal("%s: %p is no texture of the host (a %s)", what, object, ledger::class_of(object));
    return *t;
}
// Adds the requirement that the object was made as a render target. A plain TextureRef passed
// where an RBTextureRef is needed is fatal.
Texture& target(const void* object, const char* what) {
    Texture& t = texture(object, what);
    if (!t.target) ledger::fatal("%s: %s is a texture, not a render target", what, t.name.c_str());
    return t;
}
// A separate 64-byte ledger block whose first bytes hold the _image_str. free_texture later checks
// that the rest of it is still poison.
_image_str* new_format_block(int width, int height, int channels, int flags) {
    auto* f = static_cast<_image_str*>(ledger::make_object("_image_str", 64));
    *f = _image_str{width, height, channels, flags, nullptr};
    return f;
}
// Every texture gets the shared slot table in its first pointer, a TextureNode used as its sampler
// state, and a format record that always has 4 channels. The format record sits inside the object
// for targets and in its own block otherwise. The new entry starts with both the created and made
// flags as the Texture defaults give them.
void* new_texture(const char* name, int width, int height, int flags, bool is_target) {
    void* object = ledger::make_object(is_target ? "RBTextureRef" : "TextureRef", kTextureSize);
    void** table = texture_table();
    std::memcpy(object, &table, sizeof table);
    Texture t;
    t.object = object;
    t.target = is_target;
    t.name = name;
    if (is_target) {
        // The target's own format record, at the offset the contract fixes.
        t.format = reinterpret_cast<_image_str*>(static_cast<char*>(object) + kTargetFormatOffset);
        *t.format = _image_str{width, height, 4, flags, nullptr};
        static_cast<uint8_t*>(object)[kTargetBoundOffset] = 0;
    } else {
        t.format = new_format_block(width, height, 4, flags);
    }
    t.node = ledger::make_object("TextureNode", 64);
    // Only the map updates need the lock. The objects above are fresh and not yet visible to other
    // threads.
    std::lock_guard<std::recursive_mutex> hold(lock());
    g_texture_nodes[t.node] = 1;
    g_textures[object] = t;
    return object;
}
// Unknown pointers are ignored. Before dropping, the fields listed as offset and length pairs are
// the only bytes the host wrote: the table pointer, and for targets also the format record and the
// bound byte. check_poison is given those fields to exempt while it checks the remaining bytes of
// the object.
void free_texture(void* object) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = g_textures.find(object);
    if (found == g_textures.end()) return;
    Texture& t = found->second;
    ledger::Fields fields = {{0, 8}};
    if (t.target) fields = {{0, 8}, {kTargetFormatOffset, sizeof(_image_str)}, {kTargetBoundOffset, 1}};
    ledger::check_poison(object, kTextureSize, fields, t.name.c_str());
    // The host never writes into a TextureNode, so no field is exempted.
    ledger::check_poison(t.node, 64, {}, (t.name + "'s TextureNode").c_str());
    if (!t.target) {
        ledger::check_poison(t.format, 64, {{0, sizeof(_image_str)}}, (t.name + "'s format record").c_str());
        ledger::drop(t.format);
    }
    // Erased before the drop, so is_texture_node stops accepting the node as soon as it is freed.
    g_texture_nodes.erase(t.node);
    ledger::drop(t.node);
    g_textures.erase(found);
    ledger::drop(object);
}
bool is_texture_node(const void* object) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return g_texture_nodes.count(object) != 0;
}
// An entry counts only when its created or made flag is set. new_texture sets neither, and NewRef
// sets made.
int live_textures() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    int n = 0;
    for (auto& [object, t] : g_textures) n += t.created || t.made;
    return n;
}

// Null when nothing is bound.
void* bound_target() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return g_bound.empty() ? nullptr : g_bound.back();
}
// Only render targets may be bound. The reference count is checked by RBTextureRef::Bind, not
// here.
void push_target(void* object) {
    Texture& t = target(object, "binding a render target");
    std::lock_guard<std::recursive_mutex> hold(lock());
    if (!g_bound.empty()) static_cast<uint8_t*>(g_bound.back())[kTargetBoundOffset] = 0;
    g_bound.push_back(object);
    static_cast<uint8_t*>(object)[kTargetBoundOffset] = 1;
    ledger::note("bind %s", t.name.c_str());
}
// Only the top of the stack may be unbound. For example, binding A then B and unbinding A reports
// a problem, returns false and leaves B bound. After a good pop, the new top gets its bound byte
// back.
bool pop_target(void* object, const char* what) {
    Texture& t = target(object, what);
    std::lock_guard<std::recursive_mutex> hold(lock());
    if (g_bound.empty() || g_bound.back() != object) {
        ledger::fault("%s: %s is not the bound render target", what, t.name.c_str());
        return false;
    }
    g_bound.pop_back();
    static_cast<uint8_t*>(object)[kTargetBoundOffset] = 0;
    if (!g_bound.empty()) static_cast<uint8_t*>(g_bound.back())[kTargetBoundOffset] = 1;
    ledger::note("unbind %s", t.name.c_str());
    return true;
}
int target_depth() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return int(g_bound.size());
}
// Draws are counted on the target object itself, whatever is currently bound.
void draw_into(const void* object, const char* what) {
    Texture& t = target(object, what);
    ++t.draws;
    ledger::note("draw %s into %s", what, t.name.c_str());
}
// Used for drawing calls that have no explicit destination. With nothing bound the call is
// reported and no draw is counted anywhere.
void draw(const char* what) {
    void* object = bound_target();
    if (!object) {
        ledger::fault("%s draws with no render target bound", what);
        return;
    }
    draw_into(object, what);
}

// 1 means only the base identity is on that stack.
int matrix_depth(int which) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return int(g_stacks[which].size());
}
// Projection times model-view, recomputed on every call. The static result keeps the returned
// pointer valid, but each later call overwrites the 16 floats it points to.
const float* mvp() {
    static Matrix result;
    std::lock_guard<std::recursive_mutex> hold(lock());
    result = multiply(g_stacks[1].back(), g_stacks[0].back());
    return result.data();
}
void* current_program() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    return g_program_in_use;
}
// A linear scan over cached programs, since the map is keyed by string and not by object.
bool is_program(const void* object) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    for (auto& [key, p] : g_programs)
        if (p.object == object) return true;
    return false;
}
// -1 marks an uncached key, so it cannot be mistaken for a count of zero.
int shader_users(const char* key) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = g_programs.find(key);
    return found == g_programs.end() ? -1 : found->second.users;
}

}  // namespace svc

using namespace svc;

// ---- matrices ------------------------------------------------------------------------------
GfxMatrix* GfxGetModelViewMatrix() { return static_cast<GfxMatrix*>(matrix_object(0)); }
// Stack 1 is the projection stack.
GfxMatrix* GfxGetProjectionMatrix() { return static_cast<GfxMatrix*>(matrix_object(1)); }
const float* GfxGetModelViewProjectionMatrix() { return mvp(); }

// Copies the current top, so later changes affect only the new top until Pop.
void GfxMatrix::Push() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto& s = g_stacks[stack_of(this)];
    s.push_back(s.back());
}
// Pop never removes the base entry, so back() on the stack stays valid.
void GfxMatrix::Pop() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto& s = g_stacks[stack_of(this)];
    if (s.size() < 2) {
        ledger::fault("GfxMatrix::Pop of the last matrix");
        return;
    }
    s.pop_back();
}
// Only the top is replaced; entries below keep their matrices.
void GfxMatrix::LoadIdentity() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    g_stacks[stack_of(this)].back() = kIdentity;
}
// Post-multiplies the top by m, so the transform applied last acts first on vertices. For example,
// Translate then Scale scales a point before moving it.
static void apply_matrix(const void* self, const Matrix& m) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto& top = g_stacks[stack_of(self)].back();
    top = multiply(top, m);
}
// Translate(2,0,0) on the identity sets m[12]=2, and the point (1,0,0,1) then maps to (3,0,0,1).
void GfxMatrix::Translate(float x, float y, float z) {
    Matrix m = kIdentity;
    m[12] = x, m[13] = y, m[14] = z;
    apply_matrix(this, m);
}
// The diagonal holds the three factors. A zero factor flattens that axis without any complaint.
void GfxMatrix::Scale(float x, float y, float z) {
    Matrix m = kIdentity;
    m[0] = x, m[5] = y, m[10] = z;
    apply_matrix(this, m);
}
// The axis is normalised first, and a zero-length axis leaves the matrix unchanged. Degrees become
// radians via π/180. For example, Rotate(90,0,0,1) gives c=0, s=1, m[1]=1 and m[4]=-1, so the x
// axis maps onto y.
void GfxMatrix::Rotate(float degrees, float x, float y, float z) {
    float n = std::sqrt(x * x + y * y + z * z);
    if (n == 0) return;
    x /= n, y /= n, z /= n;
    float a = degrees * 0.017453292f, c = std::cos(a), s = std::sin(a), k = 1 - c;
    Matrix m = {x * x * k + c,     y * x * k + z * s, x * z * k - y * s, 0, x * y * k - z * s, y * y * k + c,
                y * z * k + x * s, 0,                 x * z * k + y * s, y * z * k - x * s, z * z * k + c, 0,
                0,                 0,                 0,                 1};
    apply_matrix(this, m);
}
// If any pair of planes coincides, the call is reported and the stack is untouched. Otherwise this
// is the standard perspective frustum, with m[11]=-1 carrying -z into w. For example, l=-1, r=1,
// b=-1, t=1, n=1, f=3 gives m[0]=m[5]=1, m[10]=-2 and m[14]=-3.
void GfxMatrix::Frustum(double l, double r, double b, double t, double n, double f) {
    if (r == l || t == b || f == n) {
        ledger::fault("GfxMatrix::Frustum with an empty volume");
        return;
    }
    Matrix m{};
    m[0] = float(2 * n / (r - l));
    m[5] = float(2 * n / (t - b));
    m[8] = float((r + l) / (r - l));
    m[9] = float((t + b) / (t - b));
    m[10] = float(-(f + n) / (f - n));
    m[11] = -1;
    m[14] = float(-2 * f * n / (f - n));
    apply_matrix(this, m);
}

// ---- drawing state ------------------------------------------------------------------------
krgfxw::Context* GfxGetContext() { return static_cast<krgfxw::Context*>(context_object()); }
// Bit 1 of flags asks for a colour clear, which needs rgba. The draw is counted into the bound
// target even when that check fails.
void GfxClearBackground(int flags, const float* rgba, float, int) {
    if ((flags & 1) && !rgba) ledger::fault("GfxClearBackground of the colour without a colour");
    draw("GfxClearBackground");
}
// Colour is not recorded.
void GfxSetColor4f(float, float, float, float) {}
void GfxRecti(int, int, int, int) { draw("GfxRecti"); }
// gl_blend and gl_blendfunc only note their arguments and always return 0.
int gl_blend(int mode, int preset) {
    ledger::note("gl_blend %d %d", mode, preset);
    return 0;
}
int gl_blendfunc(int a, int b, int c, int d) {
    ledger::note("gl_blendfunc %d %d %d %d", a, b, c, d);
    return 0;
}
void gl_blendcolor(float, float, float, float) {}
// The source must be a host texture, or the call is fatal. The draw is counted into the bound
// target, not into the source.
void kr_blit_buffer(TextureRef* texture_ref, int x, int y, bool, bool) {
    Texture& t = texture(texture_ref, "kr_blit_buffer");
    ledger::note("kr_blit_buffer %s %d %d", t.name.c_str(), x, y);
    draw("kr_blit_buffer");
}
// A null sampler is accepted, while a non-null one must be a TextureNode of a live host texture.
void gl_blit_image(TextureRef* image, float, float, float, float, float, TextureNode* sampler, bool) {
    texture(image, "gl_blit_image");
    if (sampler && !is_texture_node(sampler)) ledger::fault("gl_blit_image: %p is no sampler state of the host", sampler);
    draw("gl_blit_image");
}
// Units 0 to 15 are accepted, and anything else is reported.
void texture_set_active(int unit) {
    if (unit < 0 || unit > 15) ledger::fault("texture_set_active %d", unit);
}
float kr_get_framebuffer_y_scale() { return 1.0f; }
// With `into`, the draw is counted on `into`, which must be a render target, and `into` itself is
// returned. Without it, a new target is made with the source's size and flags and a count of 1.
// Its made flag stays unset, so slot 8 never frees it and live_textures does not count it.
TextureRef* gfx_blur_buffer(RBTextureRef* into, TextureRef* source, double, double size, bool, double, bool, double) {
    Texture& s = texture(source, "gfx_blur_buffer");
    ledger::note("gfx_blur_buffer %s %g", s.name.c_str(), size);
    if (into) {
        draw_into(into, "gfx_blur_buffer");
        return reinterpret_cast<TextureRef*>(into);
    }
    // A new target of the host's; whether the caller gives it back is the
    // host's rule, and this host keeps it.
    void* blurred = new_texture("blurred", s.format->width, s.format->height, s.format->flags, true);
    texture(blurred, "gfx_blur_buffer").references = 1;
    return static_cast<TextureRef*>(blurred);
}
// left and right are optional, but if given they must be host textures. A null target or a layout
// outside 1 to 7 returns false with nothing drawn. Otherwise the draw is counted on target_ref
// whether or not it is bound.
bool kr_render_stereo_target(RBTextureRef* target_ref, TextureRef* left, TextureRef* right, int layout, bool reserved) {
    ledger::note("kr_render_stereo_target %d %d", layout, reserved);
    if (left) texture(left, "kr_render_stereo_target");
    if (right) texture(right, "kr_render_stereo_target");
    if (!target_ref || layout < 1 || layout > 7) return false;
    draw_into(target_ref, "kr_render_stereo_target");
    return true;
}
void Widget_small_font() { ledger::note("Widget_small_font"); }
// The record's layout is not part of the contract: no record is given.
const void* Widget_get_fontinfo(int which) {
    // Callers always get null and must cope with having no font record.
    ledger::note("Widget_get_fontinfo %d", which);
    return nullptr;
}

// ---- the context ----------------------------------------------------------------------------
int krgfxw::Context::UseProgram(ShaderProgram* program) {
    // A null program clears the current program. An uncached pointer is reported, returns -1 and
    // leaves the current program unchanged.
    check_context(this, "krgfxw::Context::UseProgram");
    if (program && !is_program(program)) {
        ledger::fault("krgfxw::Context::UseProgram: %p is no program of the shader cache", static_cast<void*>(program));
        return -1;
    }
    std::lock_guard<std::recursive_mutex> hold(lock());
    g_program_in_use = program;
    return 0;
}
// Only validates: null nodes are accepted, and slots 0 to 15 and enable values 0 or 1 pass. No
// binding state is kept.
void krgfxw::Context::BindTexture(TextureNode* node, int enable, int slot) {
    check_context(this, "krgfxw::Context::BindTexture");
    if (node && !is_texture_node(node)) ledger::fault("krgfxw::Context::BindTexture: %p is no sampler state", static_cast<void*>(node));
    if (slot < 0 || slot > 15 || (enable != 0 && enable != 1)) ledger::fault("krgfxw::Context::BindTexture %d %d", enable, slot);
}
// Counts as a draw into whatever target is bound.
void krgfxw::Context::Clear(int, const float*, float, int) {
    check_context(this, "krgfxw::Context::Clear");
    draw("krgfxw::Context::Clear");
}
bool krgfxw::Context::IsOriginTop() const {
    check_context(this, "krgfxw::Context::IsOriginTop");
    ledger::note("krgfxw::Context::IsOriginTop");
    return false;
}
void krgfxw::Context::SetScissor(int x, int y, int w, int h, bool origin_bottom) {
    check_context(this, "krgfxw::Context::SetScissor");
    ledger::note("krgfxw::Context::SetScissor %d %d %d %d %d", x, y, w, h, origin_bottom);
}
// Only notes the request. GetScissorTest reports false whatever was set here.
void krgfxw::Context::SetScissorTest(bool on) { ledger::note("krgfxw::Context::SetScissorTest %d", on); }
bool krgfxw::Context::GetScissorTest() const { return false; }
// Reports origin 0,0 and the size of the bound target's format record, or 0 by 0 with nothing
// bound. xywh must hold four ints.
void krgfxw::Context::GetViewport(int* xywh) const {
    check_context(this, "krgfxw::Context::GetViewport");
    void* bound = bound_target();
    Texture* t = bound ? find_texture(bound) : nullptr;
    xywh[0] = xywh[1] = 0;
    xywh[2] = t ? t->format->width : 0;
    xywh[3] = t ? t->format->height : 0;
}
void krgfxw::Context::SetStencilTest(bool on) { ledger::note("krgfxw::Context::SetStencilTest %d", on); }
void krgfxw::Context::SetStencilFunc(int f, int r, int m) { ledger::note("krgfxw::Context::SetStencilFunc %d %d %d", f, r, m); }
void krgfxw::Context::SetStencilOp(int a, int b, int c) { ledger::note("krgfxw::Context::SetStencilOp %d %d %d", a, b, c); }

// ---- programs ------------------------------------------------------------------------------
int krgfxw::ShaderProgram::SetUniformBlock(int stage, const void* data, int size) {
    // The arguments are validated, and then -1 is always returned.
    if (!is_program(this)) ledger::fatal("ShaderProgram::SetUniformBlock on %p, no program", static_cast<void*>(this));
    if ((stage != 0 && stage != 1) || !data || size <= 0) ledger::fault("ShaderProgram::SetUniformBlock %d %d", stage, size);
    // This host takes no blocks directly: the caller uploads through
    // set_uniforms_and_bindings.
    return -1;
}
int krgfxw::ShaderProgram::IsMetal() const {
    if (!is_program(this)) ledger::fatal("ShaderProgram::IsMetal on %p, no program", static_cast<const void*>(this));
    return 0;
}
void krgfxw::set_uniforms_and_bindings(const sg_shader_desc* descriptor, const void* vs, const void* fs,
                                       ShaderProgram* program) {
    // The first 64 bytes of vs, 16 floats, must equal the matrix mvp() computes now. A caller must
    // therefore build its vertex block from the current stacks after its last matrix change. A
    // non-program is fatal.
    if (!is_program(program)) ledger::fatal("set_uniforms_and_bindings with %p, no program", static_cast<void*>(program));
    if (!descriptor || !vs || !fs) ledger::fault("set_uniforms_and_bindings without a descriptor or a block");
    if (vs && std::memcmp(vs, mvp(), 64) != 0)
        ledger::fault("set_uniforms_and_bindings: the vertex block is not the model-view-projection matrix in force");
    ledger::note("set_uniforms_and_bindings");
}
krgfxw::ShaderProgram* krgfxw::shader_cache::find_or_new_shader(const char* key, Builder builder,
                                                               ReleaseCallback on_release, void* user) {
    // A null key or builder returns null before any lookup.
    if (!key || !builder) {
        ledger::fault("find_or_new_shader without a key or a builder");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = g_programs.find(key);
    if (found == g_programs.end()) {
        // A builder gives a descriptor for back ends 5 and 9 only.
        if (!builder(sg_backend(9)) || !builder(sg_backend(5))) {
            ledger::fault("shader builder of \"%s\" gives no descriptor for back end 9 or 5", key);
            return nullptr;
        }
        // A descriptor for back end 1 is reported, but the program is still made. The builder is
        // consulted only on the first request for a key; later requests reuse the cached program
        // and ignore their builder.
        if (builder(sg_backend(1))) ledger::fault("shader builder of \"%s\" gives a descriptor for back end 1", key);
        Program p;
        p.object = ledger::make_object("krgfxw::ShaderProgram", 64);
        found = g_programs.emplace(key, p).first;
    }
    // Every call adds a user and appends its callback, even for a repeated key. The same callback
    // given twice is therefore run twice at release.
    ++found->second.users;
    if (on_release) found->second.callbacks.emplace_back(on_release, user);
    ledger::note("find_or_new_shader %s", key);
    return static_cast<ShaderProgram*>(found->second.object);
}
// Runs with the lock held by its callers. The callbacks and object are copied out because erase
// destroys the Program. Callbacks run after the erase, still under the recursive lock, and before
// the object is dropped, so they see a live pointer that is no longer cached.
static void release_program(std::map<std::string, svc::Program>::iterator found) {
    ledger::note("release_shader %s", found->first.c_str());
    if (--found->second.users > 0) return;
    auto callbacks = found->second.callbacks;
    void* object = found->second.object;
    g_programs.erase(found);
    if (g_program_in_use == object) ledger::fault("a program released while it is in use");
    for (auto& [callback, user] : callbacks) callback(static_cast<krgfxw::ShaderProgram*>(object), user);
    ledger::drop(object);
}
// A null key is treated the same as an uncached one.
void krgfxw::shader_cache::release_shader(const char* key) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    auto found = key ? g_programs.find(key) : g_programs.end();
    if (found == g_programs.end()) {
        ledger::fault("release_shader of \"%s\", which is not cached", key ? key : "(null)");
        return;
    }
    release_program(found);
}
// Finds the program by object with a linear scan and releases only the first match.
void krgfxw::shader_cache::release_shader(ShaderProgram* program) {
    std::lock_guard<std::recursive_mutex> hold(lock());
    for (auto found = g_programs.begin(); found != g_programs.end(); ++found)
        if (found->second.object == program) return release_program(found);
    ledger::fault("release_shader of %p, which is not cached", static_cast<void*>(program));
}

// ---- renderers of the context -------------------------------------------------------------------
GfxPrimitiveRenderer* GfxPrimitiveRenderer::Get(krgfxw::Context* context) {
    // Returns the single shared renderer once the context passes check_context.
    return static_cast<GfxPrimitiveRenderer*>(per_context("GfxPrimitiveRenderer", context));
}
// g_primitive is -1 when no Begin is open. A nested Begin or a primitive outside 0 to 5 is
// reported, but the new primitive is still taken and the vertex count reset.
void GfxPrimitiveRenderer::Begin(int primitive) {
    check_self(this, "GfxPrimitiveRenderer");
    if (g_primitive >= 0) ledger::fault("GfxPrimitiveRenderer::Begin inside Begin/End");
    if (primitive < 0 || primitive > 5) ledger::fault("GfxPrimitiveRenderer::Begin %d", primitive);
    g_primitive = primitive;
    g_vertices = 0;
}
// Vertices are counted even outside Begin/End after reporting it. The count only decides whether
// End records a draw.
static void vertex(const void* self) {
    check_self(self, "GfxPrimitiveRenderer");
    if (g_primitive < 0) ledger::fault("a vertex outside GfxPrimitiveRenderer::Begin/End");
    ++g_vertices;
}
// Colour and texture-coordinate calls only check that `this` is the renderer.
void GfxPrimitiveRenderer::Color(float, float, float) { check_self(this, "GfxPrimitiveRenderer"); }
void GfxPrimitiveRenderer::Color4f(float, float, float, float) { check_self(this, "GfxPrimitiveRenderer"); }
void GfxPrimitiveRenderer::TexCoord2f(float, float) { check_self(this, "GfxPrimitiveRenderer"); }
void GfxPrimitiveRenderer::TexCoord3f(float, float, float) { check_self(this, "GfxPrimitiveRenderer"); }
void GfxPrimitiveRenderer::Vertex2i(int, int) { vertex(this); }
void GfxPrimitiveRenderer::Vertex2f(float, float) { vertex(this); }
void GfxPrimitiveRenderer::Vertex3f(float, float, float) { vertex(this); }
// A draw labelled, for example, "primitive 4 of 6 vertices" goes into the bound target. A
// Begin/End pair with no vertices counts no draw, and End always closes the primitive.
void GfxPrimitiveRenderer::End() {
    check_self(this, "GfxPrimitiveRenderer");
    if (g_primitive < 0) ledger::fault("GfxPrimitiveRenderer::End without Begin");
    char what[64];
    std::snprintf(what, sizeof what, "primitive %d of %d vertices", g_primitive, g_vertices);
    if (g_vertices > 0) draw(what);
    g_primitive = -1;
}

GfxLineRenderer* GfxLineRenderer::Get(krgfxw::Context* context) {
    return static_cast<GfxLineRenderer*>(per_context("GfxLineRenderer", context));
}
// Begin resets the line count without checking for an open Begin.
void GfxLineRenderer::Begin() {
    check_self(this, "GfxLineRenderer");
    g_lines_open = true;
    g_lines = 0;
}
void GfxLineRenderer::Line(float, float, float, float) {
    check_self(this, "GfxLineRenderer");
    if (!g_lines_open) ledger::fault("GfxLineRenderer::Line outside Begin/End");
    ++g_lines;
}
// End without Begin passes quietly. A draw is counted only when Line was called at least once.
void GfxLineRenderer::End() {
    check_self(this, "GfxLineRenderer");
    if (g_lines) draw("lines");
    g_lines_open = false;
}

// Defines Get, both Bind overloads, SetMvp and Unbind for a shader class. Each class gets its own
// per-context object named after the class, and both Binds always return true.
#define CONTRACT_HOST_SHADER(cls)                                                                                  \
    cls* cls::Get(krgfxw::Context* context) { return static_cast<cls*>(per_context(#cls, context)); }            \
    bool cls::Bind() {                                                                                             \
        check_self(this, #cls);                                                                                    \
        ledger::note(#cls "::Bind");                                                                               \
        return true;                                                                                               \
    }                                                                                                              \
    bool cls::Bind(const float* m) {                                                                               \
        check_self(this, #cls);                                                                                    \
        if (!m) ledger::fault(#cls "::Bind without a matrix");                                                    \
        ledger::note(#cls "::Bind");                                                                               \
        return true;                                                                                               \
    }                                                                                                              \
    void cls::SetMvp(const float* m) {                                                                             \
        check_self(this, #cls);                                                                                    \
        if (!m) ledger::fault(#cls "::SetMvp without a matrix");                                                  \
    }                                                                                                              \
    void cls::Unbind() { check_self(this, #cls); }
// Instantiated for the colour shader and the texture shader, giving two separate per-context
// objects.
CONTRACT_HOST_SHADER(GfxColorShader)
CONTRACT_HOST_SHADER(GfxTextureShader)
#undef CONTRACT_HOST_SHADER

// ---- sampler states, textures, targets -----------------------------------------------------------
static void check_sampler(const void* self, const char* what) {
    // Unlike BindTexture, which only reports, a foreign pointer here is fatal.
    if (!is_texture_node(self)) ledger::fatal("%s on %p, which is no sampler state of the host", what, self);
}
// The filter and wrap setters only validate `this`; no sampler settings are stored.
void TextureNode::SetMinFilter(int) { check_sampler(this, "TextureNode::SetMinFilter"); }
void TextureNode::SetMagFilter(int) { check_sampler(this, "TextureNode::SetMagFilter"); }
void TextureNode::SetWrapS(int) { check_sampler(this, "TextureNode::SetWrapS"); }
void TextureNode::SetWrapT(int) { check_sampler(this, "TextureNode::SetWrapT"); }
void TextureNode::set_filter(int) { check_sampler(this, "TextureNode::set_filter"); }
void TextureNode::set_bordermode(int) { check_sampler(this, "TextureNode::set_bordermode"); }
// enable and disable note the stage but keep no enabled state.
void TextureNode::enable(int stage) {
    check_sampler(this, "TextureNode::enable");
    ledger::note("TextureNode::enable %d", stage);
}
void TextureNode::disable(int stage) {
    check_sampler(this, "TextureNode::disable");
    ledger::note("TextureNode::disable %d", stage);
}

// Accepts render targets too, because texture() does not require a plain texture. Binding for
// sampling leaves the render-target stack untouched.
void TextureRef::Bind(int unit) {
    Texture& t = texture(this, "TextureRef::Bind");
    ledger::note("TextureRef::Bind %s %d", t.name.c_str(), unit);
}
void TextureRef::Unbind() {
    Texture& t = texture(this, "TextureRef::Unbind");
    ledger::note("TextureRef::Unbind %s", t.name.c_str());
}

RBTextureRef* RBTextureRef::NewRef(const _image_str* format, const char* name, int format_code, int flags, bool shared) {
    // A null format or a non-positive width or height returns null. format_code and shared are
    // only noted.
    if (!format || format->width <= 0 || format->height <= 0) {
        ledger::fault("RBTextureRef::NewRef without a format of a size");
        return nullptr;
    }
    ledger::note("RBTextureRef::NewRef %s %dx%d %d %d %d %d", name ? name : "(null)", format->width, format->height,
                 format->flags, format_code, flags, shared);
    // Counted from 0: the caller acquires it with slot 7 and gives it back
    // with slot 8 when its render ends.
    void* made = new_texture(name ? name : "", format->width, format->height, format->flags, true);
    // The count starts at 0, so Bind before slot 7 is reported, and the slot 8 call that brings it
    // back to 0 frees the target unless it is still bound.
    texture(made, "RBTextureRef::NewRef").made = true;
    return static_cast<RBTextureRef*>(made);
}
// A target that has not been acquired is reported but still pushed and bound.
bool RBTextureRef::Bind() {
    Texture& t = target(this, "RBTextureRef::Bind");
    if (t.references <= 0) ledger::fault("RBTextureRef::Bind of %s, which is not acquired", t.name.c_str());
    push_target(this);
    return true;
}
// The bool argument is ignored, and a target not on top of the stack is reported and stays bound.
void RBTextureRef::UnBind(bool) { pop_target(this, "RBTextureRef::UnBind"); }
// A size change is reported, but the whole record, new size included, is still copied into the
// target's own format record.
void RBTextureRef::set_format(const _image_str* format) {
    Texture& t = target(this, "RBTextureRef::set_format");
    if (!format) {
        ledger::fault("RBTextureRef::set_format without a record");
        return;
    }
    ledger::note("RBTextureRef::set_format %dx%dx%d flags 0x%X", format->width, format->height, format->channels,
                 format->flags);
    if (format->width != t.format->width || format->height != t.format->height)
        ledger::fault("RBTextureRef::set_format changes the size of %s (%dx%d to %dx%d)", t.name.c_str(),
                      t.format->width, t.format->height, format->width, format->height);
    *t.format = *format;
}
int KrRenderBuffer::get_render_format() { return 0x10; }

// ---- the named fragment programs -------------------------------------------------------------------
krFragentProgram* krFragentProgram::GetProgram(const char* name, int kind, unsigned long flags, int a, int b, int c) {
    ledger::note("krFragentProgram::GetProgram %s %d 0x%lX %d %d %d", name ? name : "(null)", kind, flags, a, b, c);
    // Only the name "View360" yields a program; any other name, or null, gives null.
    if (!name || std::strcmp(name, "View360") != 0) return nullptr;
    // One object is made on the first matching call and returned for every later one, whatever
    // kind, flags or numbers are passed.
    static void* program = ledger::make_object("krFragentProgram", 64);
    return static_cast<krFragentProgram*>(program);
}
// These methods only check that `this` is that program object.
void krFragentProgram::configure(const void*) { check_self(this, "krFragentProgram"); }
bool krFragentProgram::push_shader(bool) {
    check_self(this, "krFragentProgram");
    ledger::note("krFragentProgram::push_shader");
    return true;
}
void krFragentProgram::pop_shader() {
    check_self(this, "krFragentProgram");
    ledger::note("krFragentProgram::pop_shader");
}
void krFragentProgram::set_sphere_tx_xywh(float, float, float, float, float) { check_self(this, "krFragentProgram"); }
void krFragentProgram::update_mvp_mat(const float*) { check_self(this, "krFragentProgram"); }
