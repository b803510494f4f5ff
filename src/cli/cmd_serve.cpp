/*
 * Registers a subcommand without options whose runner calls serve_main and returns its result as
 * the exit status.
 */
#include "cli/command.h"
#include "server/service.h"

namespace {
rvn::cli::CommandRegistration serve(
    "serve", "Run the HTTP service alone (no browser; RVN_PORT chooses the port)",
    [](CLI::App&) { return [] { return rvn::server::serve_main(); }; });
}  // namespace
