// The application log: standard output, one whole line at a time from any thread (the launcher
// redirects it to the log file when there is no console).
#pragma once
#include <string>

namespace rvn::core {

void log_line(const std::string& line);

}  // namespace rvn::core
