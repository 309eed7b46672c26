// Fault signals of the application's processes: the handlers' scopes and
// stacks (see korvos/korv_faults.h) and the memory load a fault report
// shows.
#pragma once

#include <cstddef>

#include "korvos/korv_faults.h"

namespace korvapp {

using korvos::AltSignalStack;
using korvos::FaultInfo;
using korvos::FaultSignalScope;
using korvos::pass_fault_on;

// The share of the machine's memory in use, in percent (0 to 100): total
// memory less the memory available to new work without swapping, as the
// kernel estimates it (MemAvailable, which counts reclaimable page cache as
// available).  `text` is the contents of /proc/meminfo; a kernel too old to
// give MemAvailable is approximated by free, buffer and cache memory.  -1
// when the text does not give the total.  Safe in a signal handler.
int memory_load_from_meminfo(const char* text, size_t size);

// memory_load_from_meminfo over the running system's /proc/meminfo; 0 when
// it cannot be read.  Safe in a signal handler (no allocation, no locks).
int memory_load_percent();

}  // namespace korvapp
