/*
 * Writes the line, its newline and a flush under one mutex, so concurrent lines never interleave.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace rvn::core {

void log_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace rvn::core
