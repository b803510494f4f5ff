// The accents of a montage's sound: impact and cut events (MixEvent), how near neighbours merge,
// each event's weight, and the small rules that turn a timeline clip's metadata into accents
// (its impact profile, its per-style SFX weight, whether it opens a new section, its game-audio
// volume). Events and clips are JSON objects: the render pipeline builds them from its clip
// records and extra keys travel along unchanged.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::media {

// A MixEvent: {"t": seconds, "strength": 0..1.5, optional "sfx_weight" 0..1.25, "kind", "lane",
// ...}. The event normaliser always leaves "t" and "strength" as finite numbers.
using MixEvent = Json;

// What the impact profile of a clip decides: how loud its accent is and which lane it rides.
struct ImpactProfile {
  double accent = 1.0;
  std::string lane;  // "hero", "standard", "knock" or "finish"
  std::string kind;  // the clip's impact kind, trimmed and lower case ("elim" by default)
  bool operator==(const ImpactProfile&) const = default;
};

namespace detail {

// Events as given (absent: one event per fallback time with the default strength) to MixEvents
// sorted by t, equal times in their given order. A bare number n becomes {t: n, strength:
// default}; anything else that is not an object is dropped. t comes from "t", else "time", else
// 0, and is at least 0; strength (default when missing) is clamped to 0..1.5. An event whose t or
// strength is not a finite number (text included) is dropped.
std::vector<MixEvent> normalise_events(const std::optional<Json>& events,
                                       const std::vector<double>& fallback_times,
                                       double default_strength = 1.0);

// Merges near neighbours of time-sorted events. An event less than `cooldown` after the last
// retained one replaces it only when its strength x weight is strictly larger (the replacement
// becomes the new reference time) and is dropped otherwise.
std::vector<MixEvent> cooldown_events(const std::vector<MixEvent>& events, double cooldown);

// The event's "sfx_weight" when it is a finite number, else `fallback`; clamped to 0..1.25.
double event_weight(const MixEvent& event, double fallback);

// A clip's game-audio volume: its "vol" clamped to 0..2; 1.0 when missing or not a number.
double clip_vol(const Json& clip);

// The per-style weight of an accent category ("impact" or "whoosh") for a clip (or none): the
// clip's own "style" when it has a mix rule, else the montage style, else RAZAVA. Throws
// rvn::Error "Unsupported SFX event category: {category}" for any other category.
double event_sfx_weight(const Json* clip, std::string_view montage_style,
                        std::string_view category);

// The clip's accent, lane and kind under the impact policy of its own "style", else the montage
// style, else RAZAVA.
ImpactProfile impact_profile(const Json& clip, std::string_view montage_style);

// True when the clip opens a new section: "section_change" is set, or its role is one of hero,
// drive, finale, opener, breather and differs from the previous clip's role.
bool section_transition(const Json& clip, const Json* previous);

}  // namespace detail
}  // namespace rvn::media
