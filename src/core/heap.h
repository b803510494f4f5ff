#pragma once

namespace rvn::core {

// Heap settings for the long-running service; see heap.cpp for why.
void tune_heap_for_service();

// The C library's own settings again (the benchmark compares both in one process).
void default_heap();

}  // namespace rvn::core
