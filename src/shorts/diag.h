// The shorts pipeline's log lines go to the diagnostic stream (standard error), one whole line at
// a time from any thread, so that a command's standard output carries only its results.
#pragma once
#include <string>

namespace rvn::shorts {

void diag(const std::string& line);

}  // namespace rvn::shorts
