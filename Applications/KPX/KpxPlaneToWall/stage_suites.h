// What every stage plug-in (the LED-wall projections and the stage matte)
// needs of the host: its suites, fetched once per library, the active stage,
// and stage changes sent to a node's own plug-in as action 666.
//
// Each stage plug-in library compiles stage_suites.cpp in, so the suite
// pointers below are per library (fetched by its first instance).
#pragma once

#include "kpx/host_suites.h"
#include "kpx/korvservices.h"
#include "kpx/stage.h"

namespace stage_frame {

extern kpx::HostSuites g_suites;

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
