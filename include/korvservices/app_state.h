// KorvServices: the host application's state, as the drivers ask it.
//
// A control-surface driver calls krrv_state (4) before every connection
// attempt and makes no attempt while it answers non-zero; 0 lets it connect.
// What the state means otherwise is the host's business.
#pragma once

#include "korvservices/image.h"  // KORVSERVICES_API

// The host application's state `which`.
KORVSERVICES_API int krrv_state(int which);
