// `reelvane clip-short CLIP OUT_DIR [GAME [STREAMER [RANK [FACECAM]]]]`: a whole clip file
// rendered as one card, without trimming; the hook text comes from CLIP_HOOK.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "shorts/short.h"

namespace {

// Fills one options record from the positional arguments and the CLIP_HOOK environment variable,
// renders the clip with it and prints the resulting path. The arguments are matched by position,
// so giving RANK or FACECAM means giving the ones before it as well.
rvn::cli::CommandRegistration clip_short(
    "clip-short",
    "Render a whole clip as one vertical short card (hook text from CLIP_HOOK); "
    "`short` trims around a kill first",
    [](CLI::App& app) {
      struct Args {
        std::string clip, out, game = "Valorant", streamer, rank = "1", facecam = "off";
      };
      auto a = std::make_shared<Args>();
      app.add_option("CLIP", a->clip, "The clip file")->required();
      app.add_option("OUT_DIR", a->out, "Output folder")->required();
      app.add_option("GAME", a->game, "Game (Fortnite gets the hybrid layout)")
          ->capture_default_str();
      app.add_option("STREAMER", a->streamer, "Streamer handle, for the per-streamer playbook");
      app.add_option("RANK", a->rank, "Card rank (used only when all digits)")
          ->capture_default_str();
      app.add_option("FACECAM", a->facecam, "on/1/true/yes: look for the streamer's camera")
          ->capture_default_str();
      return [a] {
        rvn::shorts::ClipToShortOptions o;
        o.game = a->game;
        if (!a->streamer.empty()) o.streamer = a->streamer;
        // The length limit keeps std::stoi within int: eight digits reach at most 99999999. "007"
        // becomes 7, while an empty text, "2a" or a nine-digit number falls back to rank 1 without
        // an error.
        bool digits = !a->rank.empty() && a->rank.size() < 9 &&
                      a->rank.find_first_not_of("0123456789") == std::string::npos;
        o.rank = digits ? std::stoi(a->rank) : 1;
        o.facecam = a->facecam;
        // getenv returns null when the variable is unset, and a std::string must not be assigned
        // from null, so that case becomes an empty hook.
        const char* hook = std::getenv("CLIP_HOOK");
        o.hook = hook ? hook : "";
        auto out = rvn::shorts::clip_to_short(a->clip, a->out, o);
        std::cout << "\nTIER1 OUTPUT: " << out.string() << std::endl;
        return 0;
      };
    });

}  // namespace
