// `reelvane counter-kills VIDEO [--fps F] [--start S] [--region R] [--no-knocks]`: the
// elimination-counter detector on one clip, with its progress and one line per detected kill.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "detect/counter.h"

namespace {

// Copies the parsed options into the scanner's own record, runs the scan over the clip and prints
// a line per detected event followed by totals. Progress and results share standard output. The
// exit code is 0 when something was found and 1 when nothing was, so a script can tell the two
// apart without reading the text.
rvn::cli::CommandRegistration counter_kills(
    "counter-kills",
    "Find your own eliminations and knocks in a Fortnite clip from the top-right counter stack "
    "(for players who switch the reward popup off)",
    [](CLI::App& app) {
      struct Options {
        std::string video;
        double fps = 1.0;
        double start = 0;
        std::string region;
        bool no_knocks = false;
      };
      auto options = std::make_shared<Options>();
      app.add_option("VIDEO", options->video, "The clip to scan")->required();
      // Zero and negative rates are refused during parsing, before the scan can start.
      app.add_option("--fps", options->fps, "Counter reads per second of video")
          ->check(CLI::PositiveNumber)
          ->capture_default_str();
      app.add_option("--start", options->start,
                     "Seconds into the source at which this clip began (added to every time)")
          ->capture_default_str();
      app.add_option("--region", options->region,
                     "The counter's number column by hand: x0,y0,x1,y1 in fractions or pixels "
                     "with @WIDTHxHEIGHT");
      app.add_flag("--no-knocks", options->no_knocks, "Count eliminations only");
      return [options] {
        namespace counter = rvn::detect::counter;
        // The flag is stored as "no knocks" and the scanner takes "knocks", hence the negation
        // below. The region is set only when one was typed; otherwise the field keeps its default.
        counter::ScanOptions o;
        o.fps = options->fps;
        o.start = options->start;
        o.knocks = !options->no_knocks;
        if (!options->region.empty())
          o.region = rvn::detect::parse_region(options->region).as_tuple();
        o.progress = [](double, const std::string& message) {
          std::cout << "  ." << message << std::endl;
        };
        std::cout << "reading the top-right elim/knock counter for POV frags ..." << std::endl;
        std::vector<counter::CounterKill> kills = counter::scan(options->video, o);
        if (kills.empty()) {
          std::cout << "no frags detected (counter never stepped up -- check --region / HUD "
                       "scale / this VOD)."
                    << std::endl;
          return 1;
        }
        // Any kind other than "elim" is counted as a knock, so the two totals add up to
        // kills.size(): three elims and two knocks print "5 frag(s): 3 elim, 2 knock". A new kind
        // would need its own counter here.
        int elims = 0, knocks = 0;
        for (const auto& k : kills) {
          std::cout << fmt::format("  t={:7.1f}s   {}", k.t, k.kind) << "\n";
          (k.kind == "elim" ? elims : knocks)++;
        }
        std::cout << "\n"
                  << fmt::format("  {} frag(s): {} elim, {} knock", kills.size(), elims, knocks)
                  << std::endl;
        return 0;
      };
    });

}  // namespace
