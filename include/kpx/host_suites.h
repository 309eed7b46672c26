// The host's suites a plug-in library renders through, one pointer each.  A
// library keeps one set for all its instances (fetched with kpx::FetchSuites
// from suite_fetch.h); the suites it never asks for stay null.
#pragma once

#include "kpx/kpx.h"

namespace kpx {

struct HostSuites {
    KpxNodeSuite* node = nullptr;
    KpxNodeV2Suite* nodev2 = nullptr;
    KpxLogSuite* log = nullptr;
    KpxImageSuite* image = nullptr;
    KpxGfxSuite* gfx = nullptr;
    KpxCtrlSuite* ctrl = nullptr;
    KpxUtilsSuite* utils = nullptr;
    KpxOvlSuite* ovl = nullptr;
    KpxFontSuite* font = nullptr;
};

}  // namespace kpx
