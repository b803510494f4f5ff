// `reelvane beats AUDIO_FILE`: the song's beat map (tempo, beats, drop, drop candidates,
// duration, beat length) as one JSON object.
#include <filesystem>
#include <iostream>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "media/beats.h"

namespace {

namespace fs = std::filesystem;

rvn::cli::CommandRegistration beats(
    "beats",
    "Analyse an audio file and print its beat map as JSON: tempo, beats, drop, drop_candidates, "
    "duration, bdur",
    [](CLI::App& app) {
      auto file = std::make_shared<std::string>();
      app.add_option("AUDIO_FILE", *file, "Song or any file with an audio stream")->required();
      return [file] {
        fs::path path(*file);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw rvn::Error("no such file: " + *file);
        std::cout << rvn::core::dump_line(rvn::media::to_json(rvn::media::beat_map(path)))
                  << std::endl;
        return 0;
      };
    });

}  // namespace
