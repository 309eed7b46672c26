// Controls of the KorvServices stand-in (host/korvservices) for the programs
// and tests that play the host.  Not part of what a deliverable compiles
// against: only a host links this folder (target KorvServicesStandin).
//
// krrv_state (include/korvservices/app_state.h): the stand-in answers, for
// each `which`, the value last set here, else the one the environment gives,
// else 0.  The environment variable, read at the first use of the state:
//
//   KORVSERVICES_KRRV_STATE=<which>:<value>[,<which>:<value>...]
//       e.g. "4:1" makes krrv_state (4) answer 1, so the control-surface
//       drivers make no connection attempt until a host sets it to 0.
//
// Every call of krrv_state is counted, so that a host can see that a driver
// asked (and so made its decision) without waiting on the clock.
#pragma once

#include "korvservices/image.h"  // KORVSERVICES_API

namespace korvservices_standin {

// From now on krrv_state (which) answers `value`; wakes no one.
KORVSERVICES_API void set_krrv_state(int which, int value);
// What krrv_state (which) answers now (without counting a call).
KORVSERVICES_API int krrv_state_value(int which);
// How many times krrv_state (which) has been called in this process.
KORVSERVICES_API long krrv_state_calls(int which);
// Waits until krrv_state (which) has been called `count` times in all, or
// `limit_ms` milliseconds have passed; true when the count was reached.
KORVSERVICES_API bool wait_krrv_state_calls(int which, long count, int limit_ms);

}  // namespace korvservices_standin
