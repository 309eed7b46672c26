// The full-frame shader effects' shared frame: library-wide state, the render
// pass and the textured-quad vertex stage.
#include "effect_frame.h"

#include <cstring>

#include "kpx/frame_quad.h"
#include "kpx/simple_sokol_shader.h"

namespace kpxcf {

// ---------------------------------------------------------------------------
// EffectModule
// ---------------------------------------------------------------------------

EffectModule::EffectModule(std::initializer_list<ShaderSlot> programs) {
    // Programs past kMaxPrograms (4) are dropped without notice, and every slot starts with no
    // program whatever the caller put in `program`, so only FetchPrograms fills it.
    for (const ShaderSlot& slot : programs) {
        if (count_ >= kMaxPrograms) break;
        slots_[count_++] = ShaderSlot{slot.key, slot.builder, nullptr};
    }
}

// The Log suite is fetched again on every creation, so the record of the most recent instance
// decides it; a record without get_suite leaves the module with no Log suite at all.
void EffectModule::InstanceCreated(const KpxInformation* info) {
    ++instances_;
    log_ = info && info->get_suite ? static_cast<KpxLogSuite*>(info->get_suite("Log")) : nullptr;
}

void EffectModule::InstanceDestroyed() {
    --instances_;
    // The programs stay in the host's cache; the next render asks for them
    // again by key.
    if (instances_ <= 0) fetched_ = false;
}

// Once the flag is set this returns at once without asking the cache. The loop does not stop at a
// failure, so each slot is asked every time: with two programs where the second comes back null,
// `all` ends false, the flag stays clear and the next render asks for both again.
bool EffectModule::FetchPrograms() {
    if (fetched_) return true;
    bool all = true;
    for (int i = 0; i < count_; ++i) {
        ShaderSlot& slot = slots_[i];
        slot.program = krgfxw::shader_cache::find_or_new_shader(slot.key, slot.builder, nullptr, nullptr);
        all = all && slot.program != nullptr;
    }
    // A program that could not be had is asked for again at the next render.
    fetched_ = all;
    return all;
}

// An index outside 0..count_-1 gives null, which Draw takes as a failed pass.
krgfxw::ShaderProgram* EffectModule::Program(int index) const {
    return index >= 0 && index < count_ ? slots_[index].program : nullptr;
}

sg_shader_builder EffectModule::Builder(int index) const {
    return index >= 0 && index < count_ ? slots_[index].builder : nullptr;
}

// ---------------------------------------------------------------------------
// FullFramePass
// ---------------------------------------------------------------------------

FullFramePass::FullFramePass(EffectModule& module, KpxGfxSuite* gfx, KpxLogSuite* log, const char* class_name)
    : module_(module), gfx_(gfx), log_(log), class_name_(class_name ? class_name : "") {}

// End is guarded by `ended_`, so after an explicit End this does nothing; otherwise the input is
// given back here.
FullFramePass::~FullFramePass() { End(true); }

// The programs are checked before the input is taken, so a failed fetch leaves no input to give
// back.
bool FullFramePass::Begin(const KpxRenderData* render) {
    if (!render || !gfx_ || !gfx_->GetInput) return false;
    if (!module_.FetchPrograms()) {
        if (log_ && log_->Error) log_->Error("%s: shader programs are not available", class_name_);
        return false;
    }
    input_ = gfx_->GetInput(0, render->time, -1);
    if (!input_) return false;
    GfxMatrix* model_view = GfxGetModelViewMatrix();
    // `matrix_pushed_` records the push so End pops only a matrix this pass pushed.
    if (model_view) {
        model_view->Push();
        model_view->LoadIdentity();
        matrix_pushed_ = true;
    }
    input_node_ = gfx_->GetTextureNode ? gfx_->GetTextureNode(input_) : nullptr;
    // The size goes into the shared module, so NewTarget and Draw of every instance use the size
    // of the latest Begin.
    module_.frame_width = render->width;
    module_.frame_height = render->height;
    return true;
}

// Takes the first empty slot of four; with all four held it returns null without asking the host.
RBTextureRef* FullFramePass::NewTarget(const char* name) {
    int free_slot = -1;
    for (int i = 0; i < kMaxTargets && free_slot < 0; ++i)
        if (!targets_[i]) free_slot = i;
    if (free_slot < 0) return nullptr;
    // A format record of the frame's size with four channels of the render
    // targets' depth code and no pixels.
    _image_str format{module_.frame_width, module_.frame_height, 4, IMAGE_DEPTH_FLOAT, nullptr};
    // Keeps the render buffer's format code and adds the record's flags except its depth bits.
    int format_code = KrRenderBuffer::get_render_format() | (format.flags & ~IMAGE_DEPTH_MASK);
    RBTextureRef* target = RBTextureRef::NewRef(&format, name, format_code, 0, false);
    if (!target) return nullptr;
    // A target that cannot allocate is released at once and never stored, so End has nothing of it
    // to release.
    if (!target->Allocate()) {
        target->Release();
        return nullptr;
    }
    targets_[free_slot] = target;
    return target;
}

// Every slot holding this target is cleared and the caller's pointer nulled, so End cannot release
// it a second time.
void FullFramePass::ReleaseTarget(RBTextureRef*& target) {
    if (!target) return;
    for (RBTextureRef*& held : targets_)
        if (held == target) held = nullptr;
    target->Release();
    target = nullptr;
}

TextureNode* FullFramePass::NodeOf(RBTextureRef* target) { return target ? target->GetNode() : nullptr; }

bool FullFramePass::Draw(int program_index, RBTextureRef* target, std::initializer_list<TextureNode*> textures,
                         const void* fs_block, int fs_size) {
    krgfxw::ShaderProgram* program = module_.Program(program_index);
    krgfxw::Context* context = GfxGetContext();
    if (!program || !context) return false;
    // The target is bound before the program is selected; a failed bind returns before any program
    // or texture is touched.
    if (target && !target->Bind()) return false;
    bool ok = context->UseProgram(program) == 0;
    if (ok) {
        int slot = 0;
        for (TextureNode* node : textures) {
            // Only slots 0 to 2 are used and later entries are ignored; a null entry still takes
            // its slot, so {nullptr, node} binds `node` at slot 1.
            if (slot > 2) break;
            if (node) context->BindTexture(node, 1, slot);
            ++slot;
        }
        quad_vs_params_t vs;
        // Copies the 64 bytes of the current model-view-projection matrix, the identity pushed in
        // Begin combined with the host's projection.
        std::memcpy(vs.ModelViewProjectionMatrix, GfxGetModelViewProjectionMatrix(), sizeof vs);
        ok = kpxsk::apply_uniforms(program, module_.Builder(program_index), &vs, static_cast<int>(sizeof vs),
                                   fs_block, fs_size);
        // The quad is drawn only when the uniforms went up.
        ok = ok && kpx::DrawFrameQuad(context, module_.frame_width, module_.frame_height);
        context->UseProgram(nullptr);
        // Leave no texture of this pass on a unit: a target read here may be
        // drawn into or freed next.
        slot = 0;
        for (TextureNode* node : textures) {
            if (slot > 2) break;
            if (node) context->BindTexture(node, 0, slot);
            ++slot;
        }
    }
    // The target is unbound even when the program or the draw failed.
    if (target) target->UnBind(true);
    return ok;
}

void FullFramePass::End(bool give_back_input) {
    if (ended_) return;
    ended_ = true;
    for (RBTextureRef*& target : targets_)
        if (target) {
            target->Release();
            target = nullptr;
        }
    if (matrix_pushed_) {
        GfxGetModelViewMatrix()->Pop();
        matrix_pushed_ = false;
    }
    if (give_back_input && input_ && gfx_ && gfx_->Release) gfx_->Release(input_);
    input_ = nullptr;
    input_node_ = nullptr;
}

// ---------------------------------------------------------------------------
// The textured-quad vertex stage
// ---------------------------------------------------------------------------

// The GLSL main is written out: it multiplies by the matrix in one statement,
// where kpxsk::glsl_vertex_main first names the matrix "mvp".
constexpr auto kGlslQuadVertexText = kpxsk::join_texts(
    kpxsk::kGlslVersion, kpxsk::kGlslVertexBlock, kpxsk::glsl_attribute(0, "vec3", "vertex_in"),
    kpxsk::glsl_attribute(1, "vec4", "color_in"), kpxsk::glsl_attribute(2, "vec3", "txcoord_in"),
    kpxsk::glsl_out("vec2", "uv"), kpxsk::glsl_out("vec4", "color"),
    "\n"
    "void main()\n"
    "{\n"
    "    gl_Position = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]) * vec4(vertex_in, 1.0);\n"
    "    uv = txcoord_in.xy;\n"
    "    color = color_in;\n"
    "}\n");
const char* const kGlslQuadVertex = kGlslQuadVertexText.text;

constexpr auto kMetalQuadVertexText = kpxsk::metal_vertex_text(
    kpxsk::join_texts(kpxsk::metal_varying(0, "float2", "uv"), kpxsk::metal_varying(1, "float4", "color")),
    kpxsk::join_texts(kpxsk::metal_attribute(0, "float3", "vertex_in"), kpxsk::metal_attribute(1, "float4", "color_in"),
                      kpxsk::metal_attribute(2, "float3", "txcoord_in")),
    "_19", "vertex_in", "    out.uv = in.txcoord_in.xy;\n", "    out.color = in.color_in;\n");
const char* const kMetalQuadVertex = kMetalQuadVertexText.text;

const kpxsk::VertexStage kQuadVertex = {
    {kGlslQuadVertex, kMetalQuadVertex},
    {"vertex_in", "color_in", "txcoord_in"},
    {-1, -1, -1},
};

}  // namespace kpxcf
