/*
 * Turns loosely typed event and clip JSON into clean accent data for the sound mix. Events go
 * first through normalise_events, which settles times and strengths and sorts them, and then
 * through cooldown_events, which depends on that order and on both fields being present. The clip
 * rules work separately: each reads a few metadata keys, tolerates missing or wrongly typed ones,
 * and falls back from the clip's own style to the montage style and then to the default style. No
 * state is kept between calls, and the style tables are only read.
 */
#include "media/mix_events.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/text.h"
#include "media/sfx.h"
#include "media/styles.h"

namespace rvn::media {

namespace {

// Upper bound for an event's strength, applied to given and default strengths alike.
constexpr double MAX_STRENGTH = 1.5;
constexpr double MAX_WEIGHT = 1.25;

// A role listed here puts a clip in the hero lane whatever its kind is.
constexpr std::array<std::string_view, 5> HERO_ROLES = {"ace", "hero", "clutch", "finale",
                                                        "opener"};
constexpr std::array<std::string_view, 8> HERO_KINDS = {
    "ace", "hero", "multi", "clutch", "endgame", "victory", "multikill", "victory_royale"};
// Kinds that leave the standard lane for the quieter distinction between a knock and a finish;
// impact_profile splits the two.
constexpr std::array<std::string_view, 5> DOWN_KINDS = {"down", "knock", "downed", "finish",
                                                        "finisher"};
// Differs from HERO_ROLES on purpose of use: "drive" and "breather" can open a section without
// earning a hero accent, while "ace" and "clutch" earn the accent without opening one.
constexpr std::array<std::string_view, 5> SECTION_ROLES = {"hero", "drive", "finale", "opener",
                                                           "breather"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_real(const Json& v) { return v.is_number(); }  // booleans are not numbers in the JSON model

// A finite number from a JSON number or from text that is entirely a decimal number.
std::optional<double> finite_number(const Json& v) {
  double x;
  if (is_real(v)) {
    x = v.get<double>();
  } else if (v.is_string()) {
    std::string s = core::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    const char* end = s.data() + s.size();
    // The whole text must be consumed, so "1.5" passes and "1.5s" is rejected. from_chars ignores
    // the locale, which keeps the decimal point a point everywhere.
    auto [ptr, ec] = std::from_chars(s.data(), end, x);
    if (ec != std::errc() || ptr != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Needed for text as well as numbers, since from_chars also accepts "inf" and "nan".
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// The scripting sense of "set": not null, false, zero or empty.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Returns a pointer into the object, valid only while that object lives and is not changed; null
// when the key is missing or the value is not an object.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Trimmed lower-case text of a key; empty when missing or not text.
std::string text_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return "";
  return core::lower(core::trim(v->get<std::string>()));
}

const SfxRule* find_sfx_rule(std::string_view key) {
  for (const SfxRule& rule : STYLE_SFX_RULES)
    if (rule.style == key) return &rule;
  return nullptr;
}

// Loudness used to compare neighbours: strength 1.2 with sfx_weight 0.5 scores 0.6 and loses to a
// plain 0.8. It throws if "strength" is missing, so it is for normalised events.
double score(const MixEvent& event) {
  return event.at("strength").get<double>() * detail::event_weight(event, 1.0);
}

}  // namespace

namespace detail {

// Works on a copy of each item, so extra keys survive and the caller's JSON stays as it was.
// Events that are present but neither null nor an array give an empty list, not the fallback
// times.
std::vector<MixEvent> normalise_events(const std::optional<Json>& events,
                                       const std::vector<double>& fallback_times,
                                       double default_strength) {
  std::vector<MixEvent> out;
  if (!events || events->is_null()) {
    for (double t : fallback_times) {
      if (!std::isfinite(t)) continue;
      out.push_back(Json{{"t", std::max(0.0, t)},
                         {"strength", std::clamp(default_strength, 0.0, MAX_STRENGTH)}});
    }
  } else if (events->is_array()) {
    for (const Json& item : *events) {
      Json event;
      if (is_real(item)) {
        event = Json{{"t", item}, {"strength", default_strength}};
      } else if (item.is_object()) {
        event = item;
      } else {
        continue;
      }
      Json t_value = 0.0;
      // Zero counts as unset here, so {"t": 0, "time": 3} lands at 3, and an event with neither
      // key set lands at 0.
      if (const Json* t = member(event, "t"); t && truthy(*t)) {
        t_value = *t;
      } else if (const Json* time = member(event, "time"); time && truthy(*time)) {
        t_value = *time;
      }
      std::optional<double> t = finite_number(t_value);
      std::optional<double> strength = default_strength;
      // A null strength keeps the default, whereas unusable text such as "loud" empties the
      // optional and drops the event below. Numeric text such as "0.8" is accepted.
      if (const Json* s = member(event, "strength"); s && !s->is_null())
        strength = finite_number(*s);
      if (!t || !strength) continue;
      event["t"] = std::max(0.0, *t);
      event["strength"] = std::clamp(*strength, 0.0, MAX_STRENGTH);
      out.push_back(std::move(event));
    }
  }
  // Stability keeps simultaneous events in input order, which decides the survivor when
  // cooldown_events finds equal scores.
  std::stable_sort(out.begin(), out.end(), [](const MixEvent& a, const MixEvent& b) {
    return a.at("t").get<double>() < b.at("t").get<double>();
  });
  return out;
}

// Example with cooldown 0.5 and equal weights: strength 1.0 at 1.0 s is replaced by 1.2 at 1.3 s,
// and 0.9 at 1.7 s is then dropped, being only 0.4 s after the new reference. Had the first
// stayed, 1.7 s would have been far enough away to keep.
std::vector<MixEvent> cooldown_events(const std::vector<MixEvent>& events, double cooldown) {
  std::vector<MixEvent> out;
  double last_t = 0;
  for (const MixEvent& event : events) {
    double t = event.at("t").get<double>();
    if (!out.empty() && t - last_t < cooldown) {
      if (score(event) > score(out.back())) {
        out.back() = event;
        last_t = t;
      }
      continue;
    }
    out.push_back(event);
    last_t = t;
  }
  return out;
}

// The fallback is clamped too. Unlike strength, a weight written as text is ignored and not
// parsed.
double event_weight(const MixEvent& event, double fallback) {
  double w = fallback;
  if (const Json* v = member(event, "sfx_weight"); v && is_real(*v)) {
    double x = v->get<double>();
    if (std::isfinite(x)) w = x;
  }
  return std::clamp(w, 0.0, MAX_WEIGHT);
}

double clip_vol(const Json& clip) {
  const Json* v = member(clip, "vol");
  if (!v || !is_real(*v)) return 1.0;
  double x = v->get<double>();
  // NaN has to be caught before the clamp, which cannot bring it into range; an infinite volume
  // does clamp, to 0 or 2.
  if (std::isnan(x)) return 1.0;
  return std::clamp(x, 0.0, 2.0);
}

double event_sfx_weight(const Json* clip, std::string_view montage_style,
                        std::string_view category) {
  // Checked before any lookup, so the final line can treat everything that is not "impact" as
  // "whoosh".
  if (category != "impact" && category != "whoosh")
    throw Error("Unsupported SFX event category: " + std::string(category));
  const SfxRule* rule = find_sfx_rule(core::upper(montage_style));
  // The default style must have a row in STYLE_SFX_RULES, because the pointer is dereferenced
  // below without a further check.
  if (!rule) rule = find_sfx_rule(DEFAULT_STYLE);
  if (clip) {
    if (const Json* s = member(*clip, "style"); s && s->is_string())
      if (const SfxRule* own = find_sfx_rule(core::upper(s->get<std::string>()))) rule = own;
  }
  return category == "impact" ? rule->impact_weight : rule->whoosh_weight;
}

ImpactProfile impact_profile(const Json& clip, std::string_view montage_style) {
  const ImpactPolicy* row = nullptr;
  if (const Json* s = member(clip, "style"); s && s->is_string())
    row = find_impact_policy(core::upper(s->get<std::string>()));
  if (!row) row = find_impact_policy(core::upper(montage_style));
  // As with the SFX rules, the default style needs an impact policy, since row is used unchecked
  // from here on.
  if (!row) row = find_impact_policy(DEFAULT_STYLE);

  ImpactProfile profile;
  profile.kind = text_of(clip, "impact_kind");
  if (profile.kind.empty()) profile.kind = text_of(clip, "kind");
  if (profile.kind.empty()) profile.kind = "elim";
  std::string role = text_of(clip, "role");

  // Hero is tested before the down kinds, so a "knock" in a clip whose role is "finale" still gets
  // the hero lane and accent.
  if (one_of(HERO_ROLES, role) || one_of(HERO_KINDS, profile.kind)) {
    profile.lane = "hero";
    profile.accent = row->hero;
  } else if (one_of(DOWN_KINDS, profile.kind)) {
    bool finish = profile.kind == "finish" || profile.kind == "finisher";
    profile.lane = finish ? "finish" : "knock";
    profile.accent = finish ? row->finish : row->knock;
  } else {
    profile.lane = "standard";
    profile.accent = row->standard;
  }
  return profile;
}

// A first clip has no previous role, so a leading "opener" counts as a change. "drive" after
// "drive" does not, and "drive" after "breather" does.
bool section_transition(const Json& clip, const Json* previous) {
  if (const Json* change = member(clip, "section_change"); change && truthy(*change)) return true;
  std::string role = text_of(clip, "role");
  if (!one_of(SECTION_ROLES, role)) return false;
  std::string previous_role = previous ? text_of(*previous, "role") : "";
  return role != previous_role;
}

}  // namespace detail
}  // namespace rvn::media
