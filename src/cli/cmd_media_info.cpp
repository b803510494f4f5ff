// `reelvane media-info FILE`: the engine's three probes on one file, as one JSON line.
#include <filesystem>
#include <iostream>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "media/probe.h"

namespace {

namespace fs = std::filesystem;

rvn::cli::CommandRegistration media_info(
    "media-info",
    "Print the engine's probes of a media file as JSON: duration (container), seg_dur (frame "
    "count over frame rate), has_audio",
    [](CLI::App& app) {
      // Shared with the returned runner because the option writes into this string during parsing,
      // after the setup function has ended.
      auto file = std::make_shared<std::string>();
      app.add_option("FILE", *file, "Video or audio file")->required();
      return [file] {
        fs::path path(*file);
        std::error_code ec;
        // A folder or a failed lookup is refused here as well, before the probes start.
        if (!fs::is_regular_file(path, ec)) throw rvn::Error("no such file: " + *file);
        // The three probes are independent calls on the same path, and their results are collected
        // before anything is printed, so an exception from one leaves standard output empty.
        rvn::Json out{{"duration", rvn::media::detail::media_duration(path)},
                      {"seg_dur", rvn::media::detail::seg_dur(path)},
                      {"has_audio", rvn::media::detail::has_audio(path)}};
        std::cout << rvn::core::dump_line(out) << std::endl;
        return 0;
      };
    });

}  // namespace
