#include "core/heap.h"

#include <malloc.h>

namespace rvn::core {

namespace {
// glibc's default fast-bin limit on 64-bit systems (64 * sizeof(size_t) / 4).
constexpr int DEFAULT_MXFAST = 128;
}  // namespace

void tune_heap_for_service() {
  // The service builds and frees trees of hundreds of thousands of small JSON nodes per clip
  // listing. Freed into the fast bins, they are merged again by a consolidation pass on the next
  // large request, which cost about a quarter of a 1,000-clip listing; without fast bins the
  // per-thread caches still serve the small churn and the merging happens as memory is freed.
  mallopt(M_MXFAST, 0);
}

void default_heap() { mallopt(M_MXFAST, DEFAULT_MXFAST); }

}  // namespace rvn::core
