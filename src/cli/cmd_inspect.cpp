// `reelvane inspect FILE [--preset KEY] [--pristine]`: the delivery quality check of a finished
// video, printed as JSON. Exits 0 when the file passed and 1 when it did not, so scripts can gate
// an upload on it.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"
#include "media/styles.h"
#include "render/quality.h"

namespace {

rvn::cli::CommandRegistration inspect(
    "inspect",
    "Check a finished video against the delivery gate (resolution, frame rate, audio format, "
    "loudness, true peak, black, silent and frozen stretches); prints the report as JSON and "
    "exits 0 when it passed, 1 when it did not",
    [](CLI::App& app) {
      struct Options {
        std::string file;
        std::string preset{rvn::media::DEFAULT_EXPORT_PRESET};
        bool pristine = false;
      };
      auto options = std::make_shared<Options>();
      std::vector<std::string> keys;
      for (const auto& p : rvn::media::EXPORT_PRESETS) keys.emplace_back(p.key);
      app.add_option("FILE", options->file, "The video to inspect")->required();
      app.add_option("--preset", options->preset, "Export preset whose floors apply")
          ->check(CLI::IsMember(keys, CLI::ignore_case))
          ->capture_default_str();
      app.add_flag("--pristine", options->pristine, "Record the check as a Pristine render");
      return [options] {
        rvn::render::QcReport report =
            rvn::render::inspect(options->file, options->pristine, options->preset);
        std::cout << rvn::core::dump_pretty(report.to_json()) << std::endl;
        return report.passed ? 0 : 1;
      };
    });

}  // namespace
