// The one worker pool of the process, and the one answer to "how many CPUs".
//
// API, for every parallel loop in core/ and the bindings:
//   pool::cpu_count()            the CPUs this process may run on: the size of its affinity mask
//                                (what `taskset`, cgroups' cpusets and Ray set), at least 1. The
//                                default worker count wherever a caller names none; Python reads
//                                it as quorant_batch.cpu_count().
//   pool::run(threads, units, work, check)
//                                calls work(u) once for every u in [0, units), on up to `threads`
//                                threads of which the calling thread is one; each thread takes
//                                the next unit when it finishes one, so units finish in any order
//                                and work must only write what unit u owns. Returns once every
//                                unit has run and every helper has left the call. After the first
//                                exception no further unit starts, and that exception is rethrown
//                                to the caller once every helper has stopped. `check` (may be
//                                empty) runs on the calling thread only, between its units and
//                                while it waits for the helpers' last units; whatever it throws
//                                ends the call the same way (the batch module's Ctrl-C).
// The helpers are threads of one process-wide pool, started on first need (as many as the largest
// call has asked for, less one) and kept for later calls. Calls from several threads at once share
// them; each caller always works on its own call, so a call (a nested one too) never waits for a
// helper to become free. threads = 1, or units <= 1, runs everything on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

#include "kernels/export.h"

namespace pool {

QUORANT_API int cpu_count();

QUORANT_API void run(int threads, size_t units, const std::function<void(size_t)>& work,
                     const std::function<void()>& check = {});

// Throws std::invalid_argument "threads must be at least 1" for threads < 1: the one check of a
// worker count that a caller gives.
inline void check_threads(int threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1");
}

// Sizes units for n items: at most `most` items each, yet small enough that each of `threads`
// threads gets one. Every unit but the last holds the returned count.
inline size_t unit_size(size_t n, size_t most, int threads) {
  const size_t t = threads > 1 ? static_cast<size_t>(threads) : 1;
  const size_t even = (n + t - 1) / t;
  const size_t size = even < most ? even : most;
  return size > 0 ? size : 1;
}

// Runs work(first, count) over the n items [0, n) cut into consecutive runs of
// unit_size(n, most, threads) items (the last may be shorter), one unit of run() each.
template <class Work>
void run_blocks(int threads, size_t n, size_t most, const Work& work,
                const std::function<void()>& check = {}) {
  const size_t per_unit = unit_size(n, most, threads);
  run(
      threads, (n + per_unit - 1) / per_unit,
      [&](size_t u) {
        const size_t first = u * per_unit;
        work(first, n - first < per_unit ? n - first : per_unit);
      },
      check);
}

}  // namespace pool
