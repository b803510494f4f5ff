// Executables the program runs, each found once per process: a setting may name a build,
// otherwise the one on the search path.
#pragma once
#include <optional>
#include <string>

namespace rvn::core {

// `setting` names an environment variable (for example RVN_FFMPEG) that may hold a path to the
// executable; when it is unset or blank, `name` is looked up on the search path. Absent when
// neither gives a runnable file.
std::optional<std::string> find_tool(const std::string& name, const char* setting);

}  // namespace rvn::core
