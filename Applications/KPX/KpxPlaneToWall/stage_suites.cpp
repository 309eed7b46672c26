// The suites and stage of the stage plug-ins (see stage_suites.h).
#include "stage_suites.h"

namespace stage_frame {

KpxLogSuite* g_log = nullptr;
KpxImageSuite* g_image = nullptr;
KpxGfxSuite* g_gfx = nullptr;
KpxCtrlSuite* g_ctrl = nullptr;
KpxUtilsSuite* g_utils = nullptr;
KpxNodeV2Suite* g_nodev2 = nullptr;

namespace {
bool g_fetched = false;
}  // namespace

bool FetchSuites(KpxInformation* info, const char* class_name, bool want_nodev2) {
    if (g_fetched) return true;
    if (!info->get_suite) return false;
    g_log = static_cast<KpxLogSuite*>(info->get_suite("Log"));
    if (!g_log) return false;
    g_image = static_cast<KpxImageSuite*>(info->get_suite("Image"));
    g_gfx = static_cast<KpxGfxSuite*>(info->get_suite("GFX"));
    g_ctrl = static_cast<KpxCtrlSuite*>(info->get_suite("Ctrl"));
    g_utils = static_cast<KpxUtilsSuite*>(info->get_suite("Utils"));
    g_nodev2 = want_nodev2 ? static_cast<KpxNodeV2Suite*>(info->get_suite("NodeV2")) : nullptr;
    if (!g_image || !g_gfx || !g_ctrl || !g_utils) {
        g_log->Error("%s: Failed to fetch suites", class_name);
        return false;
    }
    g_fetched = true;
    return true;
}

void SendStageChanged(KpxFXNode* node, StageConfig* stage) {
    if (!node) return;
    node->LumethAction(node->GetInformation(), KPX_ACTION_STAGE_CHANGED, stage, false, true);
}

StageConfig* ActiveStage() {
    StageManager* manager = StageManager::GetInstance();
    return manager ? manager->GetActiveStage() : nullptr;
}

}  // namespace stage_frame
