// `reelvane killfeed-kills VIDEO [--fps F] [--start S] [--hud-region R] [--auto]`: the Valorant
// killfeed "Me" detector on one clip: the rows the player killed and died in.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "detect/killfeed.h"
#include "detect/locate.h"

namespace {

// Settles on one screen region, scans the clip's killfeed inside it and prints each row as a kill
// or a death with the other player's name. The region comes from --hud-region, from the fixed crop
// or from a search of the video, and the scan that follows is the same for all three. The command
// returns 1 when the search finds no region or the scan finds no rows, and 0 otherwise.
rvn::cli::CommandRegistration killfeed_kills(
    "killfeed-kills",
    "Find your own kills and deaths in a Valorant clip from the killfeed rows that name you "
    "\"Me\"",
    [](CLI::App& app) {
      struct Options {
        std::string video;
        double fps = 1.0;
        double start = 0;
        std::string hud_region;
        bool autolocate = false;
      };
      auto options = std::make_shared<Options>();
      app.add_option("VIDEO", options->video, "The clip to scan")->required();
      app.add_option("--fps", options->fps, "Killfeed reads per second of video")
          ->check(CLI::PositiveNumber)
          ->capture_default_str();
      app.add_option("--start", options->start, "seconds into the source this clip began")
          ->capture_default_str();
      app.add_option("--hud-region", options->hud_region,
                     "The killfeed box by hand: x0,y0,x1,y1 in fractions or pixels with "
                     "@WIDTHxHEIGHT");
      app.add_flag("--auto", options->autolocate,
                   "Self-locate the killfeed instead of the fixed top-right crop (unusual "
                   "layouts)");
      return [options] {
        namespace kf = rvn::detect::killfeed;
        using rvn::detect::HudRegion;
        HudRegion region;
        // A typed region is tested first, so it wins when --auto is given as well and no search is
        // run.
        if (!options->hud_region.empty()) {
          region = rvn::detect::parse_region(options->hud_region);
          std::cout << "using manual killfeed region: " << region.text() << std::endl;
        } else if (!options->autolocate) {
          // Wrapping the fixed crop in a HudRegion lets the code below treat it like a typed or
          // located one.
          region = HudRegion(kf::CROP, 0, "manual");
          std::cout << "using fixed top-right killfeed crop: " << region.text() << std::endl;
        } else {
          std::cout << "locating the POV killfeed ('Me' rows)..." << std::endl;
          // The search has its own sampling rate, set here; --fps affects only the scan
          // afterwards.
          rvn::detect::LocateOptions lo;
          lo.scan_fps = 1.0;
          lo.need_hits = 2;
          lo.lock_hits = 4;
          lo.progress = [](double, const std::string& message) {
            std::cout << "  ." << message << std::endl;
          };
          auto located = rvn::detect::locate(options->video, kf::me_row_boxes, lo);
          // A failed search ends the command instead of falling back to the fixed crop, since
          // --auto is meant for layouts where that crop does not fit.
          if (!located) {
            std::cout << "could not locate the killfeed 'Me' rows in this VOD -- blind, no kills "
                         "emitted.\n"
                      << "  (facecam over the feed, or few POV kills to sight?) pass --hud-region "
                         "to override."
                      << std::endl;
            return 1;
          }
          region = *located;
          std::cout << "located killfeed: " << region.text() << std::endl;
        }
        kf::ScanOptions o;
        o.fps = options->fps;
        o.start = options->start;
        o.region = region.as_tuple();
        std::vector<kf::FeedRow> rows = kf::scan(options->video, o);
        if (rows.empty()) {
          std::cout << "no POV kill/death rows found" << std::endl;
          return 1;
        }
        int kills = 0, deaths = 0;
        for (const auto& r : rows) {
          // Any kind other than "kill" is shown and counted as a death, so the two totals add up
          // to the number of rows.
          bool kill = r.kind == "kill";
          // The verb is padded to 16 characters so the names line up: "killed" gets ten spaces and
          // "was killed by" gets three.
          std::cout << fmt::format("  t={:6.1f}s   {:<16} {}", r.t,
                                   kill ? "killed" : "was killed by", r.other)
                    << "\n";
          (kill ? kills : deaths)++;
        }
        std::cout << "\n" << fmt::format("  {} kill(s), {} death(s)", kills, deaths) << std::endl;
        return 0;
      };
    });

}  // namespace
