// A pool of worker threads for the host's CPU-heavy image work (the optical
// flow): parallel_for splits a range of rows over all cores.  Host side only.
#pragma once

#include <functional>

namespace kpool {

// Calls body(begin, end) over [0, count) in chunks, on the pool's threads
// and the calling thread, and returns when every chunk is done.  Calls from
// several threads at once take turns.  Small ranges run on the caller.
void parallel_for(int count, const std::function<void(int begin, int end)>& body);

// Number of threads that work on a range (the workers plus the caller).
int thread_count();

}  // namespace kpool
