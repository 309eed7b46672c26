// Textures, sampler state and render targets with their bind stack.
#include <cstring>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

using kgfx::current_context;

namespace {
// Maps the host's wrap codes to GL wrap modes: 1 gives mirrored repeat, 2 repeat, 4 clamp to
// border, and any other code (0 and 3 included) clamp to edge, so no code is refused.
GLenum wrap_from_code(int code) {
    switch (code) {
    case 1: return GL_MIRRORED_REPEAT;
    case 2: return GL_REPEAT;
    case 4: return GL_CLAMP_TO_BORDER;
    default: return GL_CLAMP_TO_EDGE;
    }
}

// Accepts exactly the four GL enums that wrap_from_code can return, so set_bordermode never stores
// a wrap value that Apply would hand to GL unchecked.
bool valid_wrap(unsigned value) {
    return value == GL_CLAMP_TO_EDGE || value == GL_REPEAT || value == GL_MIRRORED_REPEAT ||
           value == GL_CLAMP_TO_BORDER;
}
}  // namespace

// ---------------------------------------------------------------------------
// TextureNode
// ---------------------------------------------------------------------------

void TextureNode::SetMinFilter(int code) { min_filter = code == 0 ? 0 : 1; }
void TextureNode::SetMagFilter(int code) { mag_filter = code == 0 ? 0 : 1; }
void TextureNode::SetWrapS(int code) { wrap_s = wrap_from_code(code); }
void TextureNode::SetWrapT(int code) { wrap_t = wrap_from_code(code); }
// Unlike SetMinFilter and SetMagFilter, where code 0 means nearest, here only code 16 gives
// nearest filtering for both directions; every other code, 0 included, gives linear.
void TextureNode::set_filter(int code) { min_filter = mag_filter = code == 16 ? 0 : 1; }

// Takes a GL wrap enum, not a host code; an unknown value is warned about and leaves both wrap
// modes as they were.
void TextureNode::set_bordermode(int gl_wrap) {
    if (!valid_wrap(static_cast<unsigned>(gl_wrap))) {
        msgwarn("KorvServices: unknown border mode %d ignored", gl_wrap);
        return;
    }
    wrap_s = wrap_t = static_cast<unsigned>(gl_wrap);
}

unsigned TextureNode::GlName() const { return texture_; }

// Writes the node's sampler state into whatever texture is bound to GL_TEXTURE_2D on the active
// unit, so the texture must be bound first, as FromPixels and EnsureStorage do; the border colour
// is always transparent black, which GL_CLAMP_TO_BORDER samples outside the image.
void TextureNode::Apply() const {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap_s));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap_t));
    const float transparent[4] = {0, 0, 0, 0};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, transparent);
}

// The stage is passed through as the texture unit; with no context, enabling and disabling do
// nothing.
void TextureNode::enable(int stage) {
    if (current_context()) current_context()->BindTexture(this, 1, stage);
}

void TextureNode::disable(int stage) {
    if (current_context()) current_context()->BindTexture(this, 0, stage);
}

// ---------------------------------------------------------------------------
// TextureRef
// ---------------------------------------------------------------------------

TextureRef::~TextureRef() {
    // The GL name is deleted only while a context exists; with none, only the object goes.
    if (node_.texture_ && current_context()) glDeleteTextures(1, &node_.texture_);
}

// The offsets the host fixes in its texture objects, checked where the
// compiler lays the classes out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct TextureLayout {
    // Each assertion ties a member's place to a constant the host fixes, so moving a member of
    // TextureRef or RBTextureRef stops the build instead of shifting what the host reads.
    static_assert(offsetof(TextureRef, format_) == KR_TEXTURE_FORMAT_OFFSET, "a texture's format record");
    static_assert(offsetof(RBTextureRef, format_) == KR_TEXTURE_FORMAT_OFFSET, "a render target's format record");
    // The flags word is found as the format record's offset inside the render target plus the
    // flags' offset inside _image_str.
    static_assert(offsetof(RBTextureRef, format_) + offsetof(_image_str, flags) == KR_TEXTURE_FORMAT_FLAGS_OFFSET,
                  "the format record's flags word");
    static_assert(offsetof(RBTextureRef, bound_) == KR_RENDER_TARGET_BOUND_OFFSET, "a render target's bound flag");
    static_assert(sizeof(RBTextureRef::bound_) == 1, "the bound flag is one byte");
};
#pragma GCC diagnostic pop

// The destructor is chosen by render_target_, which only NewRef sets, so a render target also
// unbinds itself and frees its framebuffer and renderbuffer; without KORV_DELETE_FREE only
// destructors run and the memory stays.
void TextureRef::DeleteSelf(int flags) {
    if (render_target_) {
        auto* target = static_cast<RBTextureRef*>(this);
        target->~RBTextureRef();
        if (flags & KORV_DELETE_FREE) ::operator delete(target);
        return;
    }
    this->~TextureRef();
    if (flags & KORV_DELETE_FREE) ::operator delete(this);
}

void TextureRef::Bind(int unit) {
    if (current_context()) current_context()->BindTexture(&node_, 1, unit);
}

// Always unbinds from unit 0, whatever unit Bind used.
void TextureRef::Unbind() {
    if (current_context()) current_context()->BindTexture(&node_, 0, 0);
}

TextureNode* TextureRef::GetNode() { return &node_; }
int TextureRef::Width() const { return format_.width; }
int TextureRef::Height() const { return format_.height; }
bool TextureRef::IsRenderTarget() const { return render_target_ != 0; }
_image_str* TextureRef::Format() { return &format_; }
int TextureRef::References() const { return references_; }

bool TextureRef::Allocate() {
    ++references_;
    return true;
}

// Each Allocate is matched by one Release; the call that brings the count to zero or below
// destroys and frees the object, which must not be touched after it.
void TextureRef::Release() {
    if (--references_ <= 0) DeleteSelf(KORV_DELETE_FREE);
}

// Refuses when there is no context, when a side is outside 1..16384, when channels are outside
// 1..4 or for an unknown depth code; storage is always GL_RGBA32F, so the given pixels are
// converted from their channel layout and depth.
TextureRef* TextureRef::FromPixels(int width, int height, int channels, int depth_code, const void* pixels) {
    if (!current_context()) {
        msgerror("KorvServices: no graphics context for a texture");
        return nullptr;
    }
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || channels < 1 || channels > 4) {
        msgerror("KorvServices: texture of %dx%dx%d refused", width, height, channels);
        return nullptr;
    }
    GLenum type;
    switch (depth_code) {
    case IMAGE_DEPTH_8: type = GL_UNSIGNED_BYTE; break;
    case IMAGE_DEPTH_16: type = GL_UNSIGNED_SHORT; break;
    case IMAGE_DEPTH_FLOAT: type = GL_FLOAT; break;
    default:
        msgerror("KorvServices: texture depth code %d is not supported", depth_code);
        return nullptr;
    }
    // Indexed by channels - 1, which the range check keeps within 0..3: one channel reads as
    // GL_RED, four as GL_RGBA.
    static const GLenum kFormats[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
    // Cleared first so that the single glGetError after the upload reports only the calls of this
    // texture.
    kgfx::clear_errors();
    auto* texture = new TextureRef();
    glGenTextures(1, &texture->node_.texture_);
    glBindTexture(GL_TEXTURE_2D, texture->node_.texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, kFormats[channels - 1], type, pixels);
    if (channels == 1) {
        // Grey shows as grey, not red.
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
    texture->node_.Apply();
    glBindTexture(GL_TEXTURE_2D, 0);
    // An error from any step frees the texture, its GL name with it through the destructor, and
    // gives null.
    if (glGetError() != GL_NO_ERROR) {
        msgerror("KorvServices: texture of %dx%d could not be created", width, height);
        texture->DeleteSelf(KORV_DELETE_FREE);
        return nullptr;
    }
    texture->format_.width = width;
    texture->format_.height = height;
    texture->format_.channels = channels;
    // The alpha flag is set only for four channels; the depth code is kept in the flags as given.
    texture->format_.flags = depth_code | (channels == 4 ? IMAGE_FLAG_ALPHA : 0);
    return texture;
}

// A null image or null pixel data gives null; the depth is the masked depth bits of the image's
// flags.
TextureRef* TextureRef::FromImage(const _image_str* image) {
    if (!image || !image->data) return nullptr;
    int depth = image->flags & IMAGE_DEPTH_MASK;
    int channels = image->channels;
    // Rows stored top first are turned over so that the texture's first row
    // is the bottom one, like every other texture of this host.
    if (!(image->flags & IMAGE_FLAG_TOP_FIRST))
        return FromPixels(image->width, image->height, channels, depth, image->data);
    // Bytes per row: a width of 100 with 3 channels at 2 bytes each gives 600.
    size_t row = size_t(image->width) * size_t(channels) * size_t(image_depth_bytes(depth));
    // A zero row size returns null rather than building an empty copy and uploading it.
    if (row == 0) return nullptr;
    std::vector<unsigned char> flipped(row * size_t(image->height));
    const auto* source = static_cast<const unsigned char*>(image->data);
    // Row y of the copy takes source row height - 1 - y: with 4 rows, rows 0..3 take source rows
    // 3, 2, 1 and 0.
    for (int y = 0; y < image->height; ++y)
        std::memcpy(flipped.data() + size_t(y) * row, source + size_t(image->height - 1 - y) * row, row);
    return FromPixels(image->width, image->height, channels, depth, flipped.data());
}

// ---------------------------------------------------------------------------
// RBTextureRef
// ---------------------------------------------------------------------------

int KrRenderBuffer::get_render_format() { return IMAGE_DEPTH_FLOAT; }

// Only the size is checked here and no GL object is made: storage comes on the first Allocate or
// Bind through EnsureStorage; flags and shared are ignored, channels are forced to 4 and the pixel
// pointer is dropped so the copy never refers to the caller's data.
RBTextureRef* RBTextureRef::NewRef(const _image_str* format, const char* name, int format_code, int flags,
                                   bool shared) {
    (void)flags;
    (void)shared;
    if (!format || format->width <= 0 || format->height <= 0 || format->width > 16384 || format->height > 16384) {
        msgerror("KorvServices: render target '%s' has no usable size", name ? name : "");
        return nullptr;
    }
    auto* target = new RBTextureRef();
    target->render_target_ = 1;
    target->name_ = name ? name : "";
    target->format_code_ = format_code;
    target->format_ = *format;
    target->format_.data = nullptr;
    target->format_.channels = 4;
    target->references_ = 0;
    return target;
}

// A bound target is taken off the bind stack with a warning, so the stack keeps no pointer to
// freed memory; the viewport and projection saved in that entry are not restored.
RBTextureRef::~RBTextureRef() {
    if (bound_) {
        auto& stack = kgfx::target_stack();
        for (auto it = stack.begin(); it != stack.end(); ++it)
            if (it->target == this) {
                msgwarn("KorvServices: render target '%s' freed while bound", name_.c_str());
                stack.erase(it);
                break;
            }
    }
    if (current_context()) {
        if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
        if (depth_stencil_) glDeleteRenderbuffers(1, &depth_stencil_);
    }
}

// Does nothing once framebuffer_ exists; otherwise makes a float RGBA colour texture, a
// depth24/stencil8 renderbuffer and a framebuffer joining them.
bool RBTextureRef::EnsureStorage() {
    if (framebuffer_) return true;
    if (!current_context()) {
        msgerror("KorvServices: no graphics context for render target '%s'", name_.c_str());
        return false;
    }
    glGenTextures(1, &node_.texture_);
    glBindTexture(GL_TEXTURE_2D, node_.texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, format_.width, format_.height, 0, GL_RGBA, GL_FLOAT, nullptr);
    node_.Apply();
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenRenderbuffers(1, &depth_stencil_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_stencil_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, format_.width, format_.height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    GLint previous = 0;
    // The draw framebuffer in use is saved and rebound after the completeness check, so making
    // storage while another target is bound does not redirect drawing.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, node_.texture_, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        msgerror("KorvServices: render target '%s' is incomplete (0x%x)", name_.c_str(), status);
        return false;
    }
    // The depth bits of the flags become float, since the colour storage is always float; all
    // other flag bits are kept.
    format_.flags = IMAGE_DEPTH_FLOAT | (format_.flags & ~IMAGE_DEPTH_MASK);
    return true;
}

// The reference is counted only once storage exists, so a target whose storage fails holds none.
bool RBTextureRef::Allocate() {
    if (!EnsureStorage()) return false;
    ++references_;
    return true;
}

bool RBTextureRef::IsBound() const { return bound_; }
const char* RBTextureRef::Name() const { return name_.c_str(); }
int RBTextureRef::FormatCode() const { return format_code_; }
void RBTextureRef::RefuseBind(bool refuse) { refuse_bind_ = refuse; }

// Fails with nothing pushed when binds are refused or storage cannot be made; otherwise saves the
// viewport and projection in force, binds the framebuffer and maps the whole target with an
// orthographic projection whose origin is bottom left: 640 by 480 maps x 0..640 and y 0..480 to
// its pixels.
bool RBTextureRef::Bind() {
    if (refuse_bind_ || !EnsureStorage()) return false;
    kgfx::BoundTarget saved{};
    saved.target = this;
    glGetIntegerv(GL_VIEWPORT, saved.viewport);
    std::memcpy(saved.projection.data(), GfxGetProjectionMatrix()->Get(), sizeof(float) * 16);
    auto& stack = kgfx::target_stack();
    // Only the innermost target keeps bound_ set; UnBind sets it back on the new top.
    if (!stack.empty()) stack.back().target->bound_ = false;
    stack.push_back(saved);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, format_.width, format_.height);
    GfxMatrix* projection = GfxGetProjectionMatrix();
    projection->LoadIdentity();
    projection->Ortho(0, format_.width, 0, format_.height, -1, 1);
    bound_ = true;
    return true;
}

// Only the top of the stack may be unbound, and state is restored whatever restore says: the next
// target's framebuffer, or the default framebuffer 0 when the stack empties, and the viewport and
// projection that were current when this target was bound.
void RBTextureRef::UnBind(bool restore) {
    (void)restore;
    auto& stack = kgfx::target_stack();
    if (stack.empty() || stack.back().target != this) {
        msgwarn("KorvServices: render target '%s' unbound while not bound on top", name_.c_str());
        return;
    }
    kgfx::BoundTarget saved = stack.back();
    stack.pop_back();
    bound_ = false;
    GLuint previous = 0;
    if (!stack.empty()) {
        stack.back().target->bound_ = true;
        previous = stack.back().target->framebuffer_;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, previous);
    glViewport(saved.viewport[0], saved.viewport[1], saved.viewport[2], saved.viewport[3]);
    GfxGetProjectionMatrix()->Load(saved.projection.data());
}

// Replaces the flags only; width, height, channels and the GL objects stay.
void RBTextureRef::set_format(const _image_str* format) {
    if (!format) return;
    // The size and storage stay; the flags say what the pixels mean.
    format_.flags = format->flags;
}

// rgba must hold width × height × 4 floats, bottom row first: 1920 by 1080 needs 8,294,400 floats;
// false without storage, and the read framebuffer binding is restored either way.
bool RBTextureRef::ReadPixels(float* rgba) const {
    if (!framebuffer_ || !rgba || !current_context()) return false;
    kgfx::clear_errors();
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glReadPixels(0, 0, format_.width, format_.height, GL_RGBA, GL_FLOAT, rgba);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
    return glGetError() == GL_NO_ERROR;
}
