// What the four full-frame shader effects share: the library-wide state
// (instance counter, Log suite, programs with their fetched flag, frame size),
// the reset convention, the full-frame render pass and the textured-quad
// vertex stage of their programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kpx/korvservices.h"
#include "kpx/shader_desc.h"
#include "kpx/shader_text.h"
#include "kpx/simple_sokol_shader.h"
#include "kpx_plugin.h"

namespace kpxcf {

// One program of a library: its cache key, its descriptor builder and the
// program the cache handed out.
struct ShaderSlot {
    const char* key = nullptr;
    sg_shader_builder builder = nullptr;
    krgfxw::ShaderProgram* program = nullptr;
};

// The state one loaded library shares between all its instances.  Nothing
// here locks: the host drives its plug-ins from one thread.
//
// Programs are never released by the library.  They are fetched at the first
// render while the fetched flag is clear; when the last instance goes the flag
// is cleared, the programs stay in the host's cache, and the next render
// fetches them again by key (finding the same programs).
class EffectModule {
public:
    static constexpr int kMaxPrograms = 4;
    static constexpr int kDefaultWidth = 1920;
    static constexpr int kDefaultHeight = 1080;

    EffectModule(std::initializer_list<ShaderSlot> programs);

    // Counts a new instance and fetches the Log suite again through the record.
    void InstanceCreated(const KpxInformation* info);
    // Counts an instance down; the last one clears the fetched flag.
    void InstanceDestroyed();

    // Fetches every program while the flag is clear; the flag is set once all
    // of them came back.  True when every program is at hand.
    bool FetchPrograms();

    krgfxw::ShaderProgram* Program(int index) const;
    sg_shader_builder Builder(int index) const;
    int ProgramCount() const { return count_; }

    int Instances() const { return instances_; }
    bool Fetched() const { return fetched_; }
    KpxLogSuite* Log() const { return log_; }

    // Size of the frame being rendered (the last render's size).
    int frame_width = kDefaultWidth;
    int frame_height = kDefaultHeight;

private:
    ShaderSlot slots_[kMaxPrograms];
    int count_ = 0;
    int instances_ = 0;
    bool fetched_ = false;
    KpxLogSuite* log_ = nullptr;
};

// Whether an action asks for the reset of the effect's main controls: action
// 34, or a control or values change (15, 42) that names no control.
inline bool IsResetRequest(int action, const void* data) {
    return action == KPX_ACTION_RESET ||
           ((action == KPX_ACTION_CONTROL_CHANGED || action == KPX_ACTION_VALUES_CHANGED) && data == nullptr);
}

// The control named by a change action (15, 42), or -1.
inline int ChangedControl(int action, const void* data) {
    if ((action != KPX_ACTION_CONTROL_CHANGED && action != KPX_ACTION_VALUES_CHANGED) || !data) return -1;
    return *static_cast<const int32_t*>(data);
}

// Answers action 5: capability bytes 0 and 3 set, the others left as the host
// put them.
inline bool AnswerCapabilities(void* data) {
    if (!data) return false;
    auto* bytes = static_cast<uint8_t*>(data);
    bytes[0] = 1;
    bytes[3] = 1;
    return true;
}

// One full-frame render: fetches the programs, takes input 0, draws passes
// with the library's programs into intermediate targets or the host's
// output, and tidies up (targets released, matrix popped, input given back)
// when it ends or goes out of scope.
class FullFramePass {
public:
    FullFramePass(EffectModule& module, KpxGfxSuite* gfx, KpxLogSuite* log, const char* class_name);
    ~FullFramePass();
    FullFramePass(const FullFramePass&) = delete;
    FullFramePass& operator=(const FullFramePass&) = delete;

    // Programs, input texture and its sampler state, model-view matrix pushed
    // as identity, frame size remembered.  False when a program or the input
    // is missing; then nothing has been drawn.
    bool Begin(const KpxRenderData* render);

    TextureNode* InputNode() const { return input_node_; }

    // A render target of the frame's size, named, allocated; null when the
    // host cannot make one.  Up to kMaxTargets per render.
    RBTextureRef* NewTarget(const char* name);
    // Gives a target back to the host at once (null is ignored).
    void ReleaseTarget(RBTextureRef*& target);
    // The sampler state of a target, for reading it in a later pass.
    static TextureNode* NodeOf(RBTextureRef* target);

    // One pass: binds `target` (null: the host's current target), selects the
    // program, binds `textures` at slots 0, 1, 2 in order (a null entry leaves
    // its slot empty), uploads the matrix and the fragment block, draws the
    // frame as one quad and selects no program again.  False when the program
    // cannot be used or the target cannot be bound.
    bool Draw(int program_index, RBTextureRef* target, std::initializer_list<TextureNode*> textures,
              const void* fs_block, int fs_size);

    // Ends the render: releases the targets still held, pops the matrix and,
    // when `give_back_input`, hands the input back with GFX.Release.
    void End(bool give_back_input);

    static constexpr int kMaxTargets = 4;

private:
    EffectModule& module_;
    KpxGfxSuite* gfx_;
    KpxLogSuite* log_;
    const char* class_name_;
    TextureRef* input_ = nullptr;
    TextureNode* input_node_ = nullptr;
    bool matrix_pushed_ = false;
    bool ended_ = false;
    RBTextureRef* targets_[kMaxTargets] = {};
};

// The vertex stage every program of these effects uses: the position
// (attribute 0, "vertex_in") times the model-view-projection matrix of
// `vs_params`, the texture coordinate (attribute 2, "txcoord_in") passed on
// as `uv`, the colour (attribute 1, "color_in") passed on as `color`.
extern const char* const kGlslQuadVertex;
extern const char* const kMetalQuadVertex;

// That stage as the vertex stage of a program layout.
extern const kpxsk::VertexStage kQuadVertex;

// What the fragment stage of these programs takes from that vertex stage and
// gives out: `uv` in, `frag_color` out.
inline constexpr auto kGlslQuadFragmentIo = kpxsk::glsl_fragment_io("vec2", "uv", "frag_color");
inline constexpr auto kMetalQuadFragmentIo = kpxsk::metal_fragment_io("float2", "uv", "frag_color");

// A fragment block that opens with the frame's size in pixels,
// `image_resolution`, followed by `members` (written alike in both
// languages), as GLSL and as Metal write it.
template <size_t N, class... Members>
consteval auto glsl_frame_block(const char (&name)[N], const Members&... members) {
    return kpxsk::struct_text(name, "    vec2 image_resolution;\n", members...);
}
template <size_t N, class... Members>
consteval auto metal_frame_block(const char (&name)[N], const Members&... members) {
    return kpxsk::struct_text(name, "    float2 image_resolution;\n", members...);
}

// The vertex uniform block: the model-view-projection matrix.
struct quad_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(quad_vs_params_t) == 64);

}  // namespace kpxcf
