// Keeping a state file the program cannot use aside before anything is written over it.
#pragma once
#include <filesystem>
#include <optional>

namespace rvn::core {

// Moves `path` aside as "<name>.corrupt-<UTC stamp>" (a free name) and logs one line naming it,
// for a state file that parses but has a shape the program cannot use (keep_corrupt_aside of
// json.h does the same for one that does not parse). Returns the new path; absent when there was
// nothing to move or the move failed (also logged).
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path);

}  // namespace rvn::core
