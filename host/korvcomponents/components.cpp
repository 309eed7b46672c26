// The KorvComponents stand-in: the run loop, the start-up error report and
// the components' close-down.  Every call is recorded with the KorvServices
// stand-in's call record, and a fault is raised where its settings say
// (host/korvservices/standin/korvservices_standin.h).

#include "korvcomponents/korvcomponents.h"

#include <cstdio>
#include <string>

#include "korvservices_standin.h"

using korvservices_standin::record_call;

void KR_Run_Loop(const char* media_path) { record_call("KR_Run_Loop", {media_path ? media_path : "(null)"}); }

void KR_StartupError(const char* message) {
    record_call("KR_StartupError", {message ? message : "(null)"});
    // The real library shows a dialog; the stand-in shows the text.
    std::fprintf(stderr, "start-up error: %s\n", message ? message : "");
}

void KR_SysClosedown() { record_call("KR_SysClosedown"); }
