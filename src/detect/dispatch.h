// One entry point for "find my kills in this clip", per game: Fortnite through the reward popup
// with the elimination counter as the fallback when the popup saw nothing, Valorant through the
// killfeed rows of "Me". Every event carries its source, so the caller can keep the evidence.
#pragma once
#include <filesystem>
#include <string>

#include "detect/popup.h"

namespace rvn::detect {

// The kills of one clip of `game` ("fortnite" or "valorant", any case and blanks; empty means
// fortnite). Throws rvn::Error "game must be fortnite or valorant" before any video is read; the
// popup detector's and the killfeed scan's failures propagate; the counter fallback's failure is
// reported and gives no events. `finish_policy` applies to the popup detector's events only.
Detection detect_game(const std::filesystem::path& video, const std::string& game = "fortnite",
                      const Progress& progress = {}, const std::string& finish_policy = "fold");

// The game's name as detect_game takes it; throws for any other game.
std::string normalise_game(const std::string& game);

}  // namespace rvn::detect
