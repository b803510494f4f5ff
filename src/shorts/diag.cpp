/*
 * Writes each line and flushes it under one process-wide mutex, so concurrent callers' lines
 * cannot interleave.
 */
#include "shorts/diag.h"

#include <iostream>
#include <mutex>

namespace rvn::shorts {

void diag(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cerr << line << '\n' << std::flush;
}

}  // namespace rvn::shorts
