// Leftovers of a run that crashed or was stopped mid-work: render working folders (gigabytes
// with real clips), temporary siblings of state files and half-made listening copies. Nothing
// else removes them, so the service sweeps them when it starts. Only names this program creates
// are touched, in its own folders; a name that carries a process id is left alone while that
// process still runs (another service may share the data folder).
#pragma once
#include <filesystem>
#include <vector>

#include "core/paths.h"

namespace rvn::server {

// Removes the leftovers and logs one line for each; returns what was removed.
std::vector<std::filesystem::path> sweep_leftovers(const core::Paths& paths);

}  // namespace rvn::server
