// KORV_HOST_SIDE marks what a contract header (the headers under include/
// that the deliverables compile against) still declares for our stand-in's
// own side: its tools and tests use it, the host's contract has no such thing,
// and no deliverable
// may.  The deliverables are built with KORV_DELIVERABLE defined, and there a
// use of such a declaration is a compile error; everywhere else the mark is
// nothing.  scripts/check-headers lists these declarations.
#pragma once

#if defined(KORV_DELIVERABLE)
#define KORV_HOST_SIDE __attribute__((unavailable("the stand-in's host side, not the host's contract")))
#else
#define KORV_HOST_SIDE
#endif
