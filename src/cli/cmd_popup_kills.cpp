// `reelvane popup-kills VIDEO [--hud-region R] [--no-auto] [--step S]`: the reward-popup kill
// detector on one clip, with its progress and one line per detected kill.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "detect/popup.h"

namespace {

// Translates the command line into PopupOptions, runs the detector once and prints its events.
// Finding no kills is still a success: the summary says 0 and the exit status stays 0.
rvn::cli::CommandRegistration popup_kills(
    "popup-kills",
    "Find your own knocks and eliminations in a Fortnite clip from the +XP reward popup and the "
    "centre ELIMINATED banner",
    [](CLI::App& app) {
      struct Options {
        std::string video;
        std::string hud_region;
        bool no_auto = false;
        double step = rvn::detect::DEFAULT_STEP;
      };
      // Outlives the setup function through the runner's copy, because parsing fills the fields
      // later.
      auto options = std::make_shared<Options>();
      app.add_option("VIDEO", options->video, "The clip to scan")->required();
      app.add_option("--hud-region", options->hud_region,
                     "The popup box by hand, overriding self-location: x0,y0,x1,y1 in fractions "
                     "or pixels with @WIDTHxHEIGHT");
      app.add_flag("--no-auto", options->no_auto,
                   "Do not self-locate the popup; read the fixed standard popup box");
      // Zero and negative steps are refused at parsing, as the value is a distance in seconds
      // between frames.
      app.add_option("--step", options->step, "Seconds between read frames")
          ->check(CLI::PositiveNumber)
          ->capture_default_str();
      return [options] {
        rvn::detect::PopupOptions o;
        o.step = options->step;
        // The flag is worded as a negative, so it is inverted here; without it self-location stays
        // on.
        o.auto_locate = !options->no_auto;
        // An omitted region leaves the field at its default instead of passing on an empty string.
        if (!options->hud_region.empty()) o.hud_region = options->hud_region;
        // Called while the scan runs. The fraction is ignored, and std::endl flushes so that
        // messages show up at once even through a pipe.
        o.progress = [](double, const std::string& message) {
          std::cout << "  ." << message << std::endl;
        };
        rvn::detect::Detection d = rvn::detect::detect(options->video, o);
        // Rounded to whole seconds, so a 61.6 second clip shows as "(62s)".
        std::cout << fmt::format("=== {}  ({:.0f}s) -> {} kills ===", options->video, d.duration,
                                 d.events.size())
                  << "\n";
        for (const auto& e : d.events)
          std::cout << fmt::format("  kill@{:5.1f}s  banner@{:.1f}  [{}]  '{}'", e.kill, e.banner,
                                   e.kind, e.raw)
                    << "\n";
        return 0;
      };
    });

}  // namespace
