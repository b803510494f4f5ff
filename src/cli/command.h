// The subcommand table. Each command registers itself from its own source file.
#pragma once
#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace rvn::cli {

// `setup` declares the subcommand's options on `app` and returns the function that runs it.
using CommandSetup = std::function<std::function<int()>(CLI::App& app)>;

struct CommandRegistration {
  CommandRegistration(const std::string& name, const std::string& description, CommandSetup setup);
};

}  // namespace rvn::cli
