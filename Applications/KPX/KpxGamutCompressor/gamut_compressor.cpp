// KpxGamutCompressor: brings out-of-gamut colours of ACES2065-1 (AP0) media
// back towards the ACEScg (AP1) gamut with the ACES reference gamut
// compression, or undoes the compression when "Inverse" is on.  The texts
// are shown as they are (no translation).
#include <cstdint>
#include <cstring>

#include "gamut_compressor_shader.h"
#include "kpx/host_suites.h"
#include "kpx/effect_record.h"
#include "kpx/action_table.h"
#include "kpx/frame_quad.h"
#include "kpx/korvservices.h"
#include "kpx/suite_fetch.h"

extern "C" {
KPX_RECORD constinit KpxInformation KPX_Info = kpx::EffectRecord(
    {"Color", "ACES Gamut Compressor", "This plugin compresses AP0 to AP1",
     "EA052C89-3A9C-45D3-A1E2-D1274320B70A", 1, 0, 176, "Input One"});
}

namespace {

constexpr const char* kProgramKey = "gamut_compressor";

// Library-wide: the suites (fetched again by every creation), the number of
// live instances and the program they share.
kpx::HostSuites g_suites;
int g_instances = 0;
krgfxw::ShaderProgram* g_program = nullptr;

struct GamutCompressor {
    int inverse = 0;  // id of the "Inverse" check box
};

bool create(KpxInformation* info) {
    auto* instance = new GamutCompressor();
    info->instance = instance;
    if (!kpx::FetchSuites(info, kpx::Suite("Node", g_suites.node), kpx::Suite("Log", g_suites.log),
                          kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                          kpx::Suite("Ctrl", g_suites.ctrl), kpx::Suite("Ovl", g_suites.ovl))) {
        // A failed creation leaves nothing behind: an instance that was never
        // counted must not be counted down by a later destroy.
        delete instance;
        info->instance = nullptr;
        return false;
    }
    instance->inverse = g_suites.ctrl->AddCheckbox("inverseOnOff", "Inverse", false, false);
    ++g_instances;
    return true;
}

void destroy(KpxInformation* info) {
    if (kpxaction::DeleteInstance<GamutCompressor>(info) && --g_instances == 0 && g_program) {
        krgfxw::shader_cache::release_shader(kProgramKey);
        g_program = nullptr;
    }
}

bool render(GamutCompressor* instance, KpxRenderData* record) {
    TextureRef* input = g_suites.gfx->GetInput(0, record->time, -1);
    if (!input) {
        const float transparent[4] = {0, 0, 0, 0};
        GfxClearBackground(krgfxw::CLEAR_COLOUR, transparent, 1.0f, 0);
        return true;
    }
    g_suites.gfx->BindTexture(input, true);
    if (!g_program)
        g_program = krgfxw::shader_cache::find_or_new_shader(kProgramKey, gamut_compressor_program_shader_desc,
                                                             nullptr, nullptr);
    // Without its program nothing is drawn, and the render says so.
    bool drawn = false;
    if (g_program) {
        krgfxw::Context* context = g_suites.gfx->GetContext();
        if (context && context->UseProgram(g_program) == 0) {
            gamut_compressor_vs_params_t vs{};
            gamut_compressor_fs_params_t fs{};
            fs.invert = g_suites.ctrl->GetBool(instance->inverse) ? 1 : 0;
            std::memcpy(vs.ModelViewProjectionMatrix, GfxGetModelViewProjectionMatrix(), sizeof vs);
            kpxsk::apply_uniforms(g_program, gamut_compressor_program_shader_desc, &vs, sizeof vs, &fs, sizeof fs);

            GfxMatrix* model_view = GfxGetModelViewMatrix();
            model_view->Push();
            model_view->LoadIdentity();
            drawn = kpx::DrawFrameQuad(context, record->width, record->height);
            model_view->Pop();
            context->UseProgram(nullptr);
        }
    }
    g_suites.gfx->BindTexture(input, false);
    // This host counts the textures it hands out: the input goes back.
    g_suites.gfx->Release(input);
    return drawn;
}

}  // namespace

KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    using namespace kpxaction;
    static constexpr Row<GamutCompressor> kActions[] = {
        {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
        {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
        {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0>},
        {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
    };
    return Answer(kActions, info, action, data);
}
