// Shared pieces of the plug-in host tests.
#pragma once

#include "kpx_test_support.h"

// The one headless context of the test program (made on first use).
inline krgfxw::Context* test_context() { return headless_context(); }
