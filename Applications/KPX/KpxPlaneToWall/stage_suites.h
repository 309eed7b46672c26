// What every stage plug-in (the LED-wall projections and the stage matte)
// needs of the host: its suites, fetched once per library, its texts in the
// user's language, the active stage, and stage changes sent to a node's own
// plug-in as action 666.
//
// Each stage plug-in library compiles stage_suites.cpp in, so the suite set
// below is per library (fetched by its first instance).
#pragma once

#include "korvcore/korvcore.h"
#include "kpx/host_suites.h"
#include "kpx/korvservices.h"
#include "kpx/stage.h"

namespace stage_frame {

extern kpx::HostSuites g_suites;

// A text in the user's language (no context).
inline const char* tr(const char* text) { return kr_pgettext(nullptr, text); }

// Fetches the suites once per library: "Log" (silent failure without it),
// then "Image", "GFX", "Ctrl", "Utils" (required, "<class>: Failed to fetch
// suites" when one is missing) and, when `want_nodev2`, "NodeV2" (optional).
bool FetchSuites(KpxInformation* info, const char* class_name, bool want_nodev2);

// Sends action 666 with a stage to a node's own plug-in, on the host's
// action path.
void SendStageChanged(KpxFXNode* node, StageConfig* stage);

// The active stage, or null without a stage manager or active stage.
StageConfig* ActiveStage();

}  // namespace stage_frame
