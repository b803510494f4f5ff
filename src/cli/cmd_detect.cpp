// `reelvane detect VIDEO [--game fortnite|valorant] [--finish-policy fold|separate|ignore]
// [--json]`: the per-game kill detection on one clip. Progress goes to standard error; with
// --json standard output carries exactly one JSON object.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "detect/dispatch.h"
#include "detect/locate.h"

namespace {

// Brings the game name to its normal form, makes sure the video opens, runs that game's detection
// and derives clip segments from the events found. The same events and segments are then printed
// either as one JSON object or as readable lines. Finding no kills is a normal result with exit
// code 0; only an unreadable video is turned into an error here.
rvn::cli::CommandRegistration detect_command(
    "detect",
    "Find your own kills in one clip (Fortnite: reward popup, else the elimination counter; "
    "Valorant: killfeed rows of \"Me\")",
    [](CLI::App& app) {
      struct Options {
        std::string video;
        std::string game = "fortnite";
        std::string finish_policy = "fold";
        bool json = false;
      };
      auto options = std::make_shared<Options>();
      app.add_option("VIDEO", options->video, "The clip to scan")->required();
      app.add_option("--game", options->game, "fortnite or valorant")->capture_default_str();
      app.add_option("--finish-policy", options->finish_policy,
                     "What an elimination right after a knock is: fold (part of the knock), "
                     "separate (a finish event) or ignore (dropped)")
          ->capture_default_str();
      app.add_flag("--json", options->json,
                   "Print one JSON object: game, duration, events and segments");
      return [options] {
        namespace detect = rvn::detect;
        // The normalised name is used from here on, both to choose the detection and in the
        // output, so the printed game can differ from what was typed.
        std::string game = detect::normalise_game(options->game);
        // An unreadable file is an error here, not a clip without kills.
        std::error_code ec;
        // The cheap file test comes first, and the short circuit means only a regular file is
        // opened as video. The temporary reader is destroyed at the end of this condition, before
        // detection begins.
        if (!std::filesystem::is_regular_file(options->video, ec) ||
            !detect::SampledVideo(options->video).opened())
          throw rvn::Error("cannot read the video " + options->video);
        auto progress = [](double, const std::string& message) {
          std::cerr << "  ." << message << std::endl;
        };
        detect::Detection d =
            detect::detect_game(options->video, game, progress, options->finish_policy);
        // Worked out before the output form is chosen, so the JSON and the text show the same
        // segments.
        std::vector<detect::KillSegment> segments =
            detect::events_to_segments(d.events, d.duration);
        if (options->json) {
          // Both lists start as empty arrays, so a clip without kills prints "events":[] and
          // "segments":[] and a reader can loop over them without testing for null.
          rvn::Json out = {{"game", game},
                           {"duration", d.duration},
                           {"events", rvn::Json::array()},
                           {"segments", rvn::Json::array()}};
          for (const auto& e : d.events) out["events"].push_back(e.to_json());
          for (const auto& s : segments) out["segments"].push_back(s.to_json());
          std::cout << rvn::core::dump_line(out) << std::endl;
          return 0;
        }
        std::cout << fmt::format("{}: {} ({:.1f} s) -> {} kill(s)", game, options->video,
                                 d.duration, d.events.size())
                  << "\n";
        // An event may lack a source, in which case that column is left empty.
        for (const auto& e : d.events)
          std::cout << fmt::format("  kill@{:6.2f}s  banner@{:6.2f}s  [{}]  {}  '{}'", e.kill,
                                   e.banner, e.kind, e.source.value_or(""), e.raw)
                    << "\n";
        for (const auto& s : segments)
          std::cout << fmt::format("  clip {:.3f}-{:.3f}s around {:.3f}s [{}]", s.start, s.end,
                                   s.kill, s.kind)
                    << "\n";
        // The lines above end in a plain newline, so the whole text is flushed once here.
        std::cout << std::flush;
        return 0;
      };
    });

}  // namespace
