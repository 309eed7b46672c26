// The highlight program's layout and the frame of a highlight effect.
#include "highlight_effect.h"

namespace kpxcf {

namespace {

// Both effects draw their blur into the same two targets.
const TwoPassBlur kHighlightBlur{kHighlightBlurProgram, "diffusion_blur_fbo1", "diffusion_blur_fbo2"};

}  // namespace

// The members follow the offsets of highlight_fs_params_t: the size at 0, the mode at 8, strength
// at 12, the threshold at 16, then `more`, which can name a member at 20.
kpxsk::ProgramLayout HighlightLayout(const char* label, kpxsk::StageSources fragment, const char* mode,
                                     kpxsk::BlockMember more) {
    return {
        .label = label,
        .vertex = &kQuadVertex,
        .fragment = fragment,
        .fs_block_size = sizeof(highlight_fs_params_t),
        .textures = {"image_lq_smp", "image_smp"},
        .fs_members = {{"_72.image_resolution", SG_UNIFORMTYPE_FLOAT2},
                       {mode, SG_UNIFORMTYPE_INT},
                       {"_72.strength", SG_UNIFORMTYPE_FLOAT},
                       {"_72.high_threshold", SG_UNIFORMTYPE_FLOAT},
                       more},
    };
}

bool RenderHighlights(FullFramePass& pass, KpxRenderData& render, float spread, highlight_fs_params_t block) {
    // The blurred image is a target held by the pass; on failure the function returns without
    // drawing.
    RBTextureRef* blurred = RunTwoPassBlur(pass, kHighlightBlur, pass.InputNode(), render, spread);
    if (!blurred) return false;
    // The frame size is written here, so whatever the caller put in `block.image_resolution` is
    // replaced.
    block.image_resolution[0] = static_cast<float>(render.width);
    block.image_resolution[1] = static_cast<float>(render.height);
    // Slot 0 gets the blurred image and slot 1 the input, matching "image_lq_smp" and "image_smp";
    // a null target draws into the host's output.
    if (!pass.Draw(kHighlightProgram, nullptr, {FullFramePass::NodeOf(blurred), pass.InputNode()}, &block,
                   sizeof block))
        return false;
    pass.ReleaseTarget(blurred);
    // Ends the pass now with the input given back, so the pass's destructor later does nothing.
    pass.End(true);
    render.result_flag = 0;
    return true;
}

}  // namespace kpxcf
