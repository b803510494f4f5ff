// reelvane: without arguments the launcher; every other entry is a subcommand.
#include <iostream>
#include <map>
#include <memory>

#include "cli/command.h"
#include "core/error.h"
#include "server/launcher.h"

namespace rvn::cli {

namespace {
struct Entry {
  std::string description;
  CommandSetup setup;
};
// A function-local static is built on first use. The registrations are globals in several source
// files whose initialization order is not fixed, so a plain global map might be used before it was
// constructed.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
}  // namespace

CommandRegistration::CommandRegistration(const std::string& name, const std::string& description,
                                         CommandSetup setup) {
  // Registering a name a second time replaces the earlier entry without a message.
  table()[name] = Entry{description, std::move(setup)};
}

}  // namespace rvn::cli

int main(int argc, char** argv) {
  using namespace rvn::cli;
  if (argc <= 1) return rvn::server::launcher_main();
  CLI::App app{"Reelvane: beat-synced montages and vertical shorts from your gameplay clips.\n"
               "Run without arguments to start the editor."};
  // Exactly one subcommand is required; none or two is a parse error.
  app.require_subcommand(1);
  std::map<CLI::App*, std::function<int()>> runners;
  for (auto& [name, entry] : table()) {
    CLI::App* sub = app.add_subcommand(name, entry.description);
    // Setup runs for all the registered commands, since their options must exist before parsing.
    // It should therefore only declare options and leave real work to the returned runner.
    runners[sub] = entry.setup(*sub);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help requests through this exception too; exit prints the right text and gives
    // 0 for help and non-zero for real errors.
    return app.exit(e);
  }
  for (auto& [sub, run] : runners) {
    if (sub->parsed()) {
      try {
        // The runner's result becomes the process's exit status, and an exception it lets out
        // becomes one line on standard error and status 1.
        return run();
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
    }
  }
  return 1;
}
