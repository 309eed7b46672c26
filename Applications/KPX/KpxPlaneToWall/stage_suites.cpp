// The suites and stage of the stage plug-ins (see stage_suites.h).
#include "stage_suites.h"

#include "kpx/suite_fetch.h"

namespace stage_frame {

kpx::HostSuites g_suites;

namespace {
bool g_fetched = false;
}  // namespace

bool FetchSuites(KpxInformation* info, const char* class_name, bool want_nodev2) {
    if (g_fetched) return true;
    if (!kpx::FetchSuites(info, kpx::Suite("Log", g_suites.log))) return false;
    if (!kpx::FetchSuites(info, kpx::Suite("Image", g_suites.image), kpx::Suite("GFX", g_suites.gfx),
                          kpx::Suite("Ctrl", g_suites.ctrl), kpx::Suite("Utils", g_suites.utils))) {
        g_suites.log->Error("%s: Failed to fetch suites", class_name);
        return false;
    }
    // NodeV2 is optional: only the plug-ins that ask for it use it.
    g_suites.nodev2 = want_nodev2 ? static_cast<KpxNodeV2Suite*>(info->get_suite("NodeV2")) : nullptr;
    g_fetched = true;
    return true;
}

void SendStageChanged(KpxFXNode* node, StageConfig* stage) {
    if (!node) return;
    node->LumethAction(kpx_node_information(node), KPX_ACTION_STAGE_CHANGED, stage, false, true);
}

StageConfig* ActiveStage() {
    StageManager* manager = StageManager::GetInstance();
    return manager ? manager->GetActiveStage() : nullptr;
}

}  // namespace stage_frame
