// Accent events and the clip rules that feed them: tables of inputs and the exact results.
#include "media/mix_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"

namespace rvn::media {
namespace {

using detail::clip_vol;
using detail::cooldown_events;
using detail::event_sfx_weight;
using detail::event_weight;
using detail::impact_profile;
using detail::normalise_events;
using detail::section_transition;

// "t/strength" pairs, plus an "id" when the event carries one, for compact comparison.
std::string brief(const std::vector<MixEvent>& events) {
  // Dumping through Json prints a whole number as "1.0" and not "1". The at() calls throw when "t"
  // or "strength" is missing, so an incomplete event fails the test.
  std::string out;
  for (const MixEvent& e : events) {
    if (!out.empty()) out += " ";
    out += Json(e.at("t").get<double>()).dump() + "/" + Json(e.at("strength").get<double>()).dump();
    if (e.contains("id")) out += ":" + e.at("id").get<std::string>();
  }
  return out;
}

// Strength is held between 0 and 1.5 (3 gives 1.5, -2 gives 0.0) and is 1.0 when absent. A
// negative time becomes 0.0, numeric text is converted, and an event with an unreadable "t" or
// "strength" is dropped. A "t" of 0 gives way to "time", hence 2.5 in that row, yet {} alone still
// yields an event at 0.0.
TEST(MixEvents, Normalise) {
  static const struct {
    const char* events;  // JSON, or nullptr for "absent"
    std::vector<double> fallback;
    const char* expected;
  } cases[] = {
      {nullptr, {2.0, 1.0}, "1.0/1.0 2.0/1.0"},
      {"null", {3.0}, "3.0/1.0"},
      {"[]", {3.0}, ""},
      {"[4.2]", {}, "4.2/1.0"},
      {R"([{"t": 1, "strength": 3}])", {}, "1.0/1.5"},
      {R"([{"t": 1, "strength": -2}])", {}, "1.0/0.0"},
      {R"([{"t": "abc"}])", {}, ""},
      {R"([{"t": 1, "strength": "loud"}])", {}, ""},
      {R"([{"t": "2.5", "strength": "0.5"}])", {}, "2.5/0.5"},
      {R"([{"time": 2.5}])", {}, "2.5/1.0"},
      {R"([{"t": 0, "time": 2.5}])", {}, "2.5/1.0"},
      {R"([{"t": -1}])", {}, "0.0/1.0"},
      {R"([{}])", {}, "0.0/1.0"},
      {R"(["x", null, [1], true, {"t": 1}])", {}, "1.0/1.0"},
      // Equal times keep their given order; extra keys travel along.
      {R"([{"t": 1, "id": "a"}, {"t": 0.5, "id": "z"}, {"t": 1, "id": "b"}])",
       {},
       "0.5/1.0:z 1.0/1.0:a 1.0/1.0:b"},
  };
  for (const auto& c : cases) {
    // The empty optional keeps "absent" apart from a parsed JSON null. Both take the fallback
    // times, while "[]" is a real answer of no events, so its fallback of 3.0 is ignored.
    std::optional<Json> events;
    if (c.events) events = Json::parse(c.events);
    EXPECT_EQ(brief(normalise_events(events, c.fallback)), c.expected)
        << (c.events ? c.events : "absent");
  }
  auto kept =
      normalise_events(Json::parse(R"([{"t": 1, "kind": "kill_cut", "lane": "hero"}])"), {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("kind"), "kill_cut");
  EXPECT_EQ(kept[0].at("lane"), "hero");
  // The third argument is the strength given to fallback times, so this reads 1.0/0.4 where the
  // table's fallback rows read 1.0/1.0.
  EXPECT_EQ(brief(normalise_events(std::nullopt, {1.0}, 0.4)), "1.0/0.4");
}

// Distance is measured from the last event kept. With 0.28 s, 3.20 lies 0.20 after 3.00 and merely
// ties it, so it is dropped; 3.45 is then 0.45 after 3.00 and stays. A rival inside the window
// must be strictly stronger, and it brings its own time: 1.0 x 0.5 = 0.5 loses to 0.8, leaving
// 1.05/0.8.
TEST(MixEvents, Cooldown) {
  static const struct {
    const char* events;
    double cooldown;
    const char* expected;
  } cases[] = {
      // Two kills 0.05 s apart under RAZAVA's impact cooldown: the stronger one, at its time.
      {R"([{"t": 1.0, "strength": 1.0}, {"t": 1.05, "strength": 0.8}])", 0.1, "1.0/1.0"},
      {R"([{"t": 1.0, "strength": 0.8}, {"t": 1.05, "strength": 1.0}])", 0.1, "1.05/1.0"},
      {R"([{"t": 1.0, "id": "first"}, {"t": 1.05, "id": "second"}])", 0.1, "1.0/1.0:first"},
      // Strength x weight decides, not strength alone.
      {R"([{"t": 1.0, "strength": 1.0, "sfx_weight": 0.5}, {"t": 1.05, "strength": 0.8}])", 0.1,
       "1.05/0.8"},
      // Cut accents at 3.00, 3.20, 3.45 with a 0.28 s cooldown.
      {R"([{"t": 3.0}, {"t": 3.2}, {"t": 3.45}])", 0.28, "3.0/1.0 3.45/1.0"},
      // 3.20 replaced 3.00, so 3.45 is within the cooldown of 3.20 and must beat it.
      {R"([{"t": 3.0}, {"t": 3.2, "strength": 1.2}, {"t": 3.45, "strength": 1.1}])", 0.28,
       "3.2/1.2"},
      {R"([{"t": 3.0}, {"t": 3.2, "strength": 1.2}, {"t": 3.45, "strength": 1.3}])", 0.28,
       "3.45/1.3"},
      {R"([{"t": 3.0}, {"t": 3.2, "strength": 1.2}, {"t": 3.5}])", 0.28, "3.2/1.2 3.5/1.0"},
      // At exactly the cooldown the event stands on its own.
      {R"([{"t": 1.0}, {"t": 1.5}])", 0.5, "1.0/1.0 1.5/1.0"},
      {"[]", 0.3, ""},
  };
  for (const auto& c : cases) {
    auto events = normalise_events(Json::parse(c.events), {});
    EXPECT_EQ(brief(cooldown_events(events, c.cooldown)), c.expected) << c.events;
  }
}

// Finite weights are clamped to 0 to 1.25. Text, booleans, infinities and NaN count as no weight
// and give the default, so +inf yields 0.7 and not 1.25.
TEST(MixEvents, Weight) {
  const double inf = std::numeric_limits<double>::infinity();
  static const struct {
    Json weight;  // null: no key
    double expected;
  } cases[] = {
      {Json(), 0.7},    {Json(0.5), 0.5},    {Json(2.0), 1.25},
      {Json(-1), 0.0},  {Json("loud"), 0.7}, {Json(true), 0.7},
      {Json(inf), 0.7}, {Json(-inf), 0.7},   {Json(std::nan("")), 0.7},
  };
  for (const auto& c : cases) {
    Json ev = {{"t", 1.0}, {"strength", 1.0}};
    if (!c.weight.is_null()) ev["sfx_weight"] = c.weight;
    EXPECT_DOUBLE_EQ(event_weight(ev, 0.7), c.expected) << ev.dump();
  }
  // The default passes through the same clamp, so 3.0 comes out as 1.25.
  EXPECT_DOUBLE_EQ(event_weight(Json{{"t", 1}}, 3.0), 1.25);
}

// Numbers are clamped to 0 to 2 and other values mean 1.0. Numeric text is not converted here,
// unlike in event times: "2" gives 1.0.
TEST(ClipRules, Volume) {
  static const struct {
    const char* clip;
    double expected;
  } cases[] = {
      {R"({})", 1.0},
      {R"({"vol": 0.4})", 0.4},
      {R"({"vol": 5})", 2.0},
      {R"({"vol": -1})", 0.0},
      {R"({"vol": "2"})", 1.0},
      {R"({"vol": null})", 1.0},
      {R"({"vol": false})", 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clip_vol(Json::parse(c.clip)), c.expected) << c.clip;
}

// Style names match in any letter case. The clip's style is tried first; when it is unknown or not
// text, the montage style decides, so "unknown" under WARMFLOW gives WARMFLOW's 0.58.
TEST(ClipRules, SfxWeight) {
  static const struct {
    const char* clip;  // nullptr: no clip
    const char* style;
    const char* category;
    double expected;
  } cases[] = {
      {nullptr, "RAZAVA", "impact", 1.0},
      {nullptr, "clean", "impact", 0.72},
      {nullptr, "CLEAN", "whoosh", 0.62},
      {nullptr, "NO_SUCH", "whoosh", 1.0},
      {R"({"style": "phonk"})", "CLEAN", "impact", 0.95},
      {R"({"style": "PRISTINE"})", "HYPE", "whoosh", 0.0},
      {R"({"style": "unknown"})", "WARMFLOW", "whoosh", 0.58},
      {R"({"style": 7})", "WARMFLOW", "impact", 0.76},
  };
  for (const auto& c : cases) {
    Json clip = c.clip ? Json::parse(c.clip) : Json();
    EXPECT_DOUBLE_EQ(event_sfx_weight(c.clip ? &clip : nullptr, c.style, c.category), c.expected)
        << (c.clip ? c.clip : "-") << " " << c.style << " " << c.category;
  }
  try {
    // FAIL() returns from the test and does not throw, so the catch below sees nothing but an
    // Error raised by the call itself.
    event_sfx_weight(nullptr, "RAZAVA", "riser");
    FAIL() << "riser is not a per-event category";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported SFX event category: riser");
  }
}

// The kind is trimmed and lower-cased, and comes back as the third field, "elim" when none is
// given. "impact_kind" goes before "kind" unless it is empty. An opener role makes the profile
// "hero" even for a knock, while the third field still says "knock".
TEST(ClipRules, ImpactProfile) {
  static const struct {
    const char* clip;
    const char* style;
    ImpactProfile expected;
  } cases[] = {
      {R"({})", "RAZAVA", {1.0, "standard", "elim"}},
      {R"({})", "no_such", {1.0, "standard", "elim"}},
      {R"({})", "clean", {0.72, "standard", "elim"}},
      {R"({"kind": " Knock "})", "RAZAVA", {0.28, "knock", "knock"}},
      {R"({"kind": "downed"})", "HYPE", {0.34, "knock", "downed"}},
      {R"({"kind": "finisher"})", "HYPE", {0.48, "finish", "finisher"}},
      {R"({"impact_kind": "finish", "kind": "knock"})", "RAZAVA", {0.42, "finish", "finish"}},
      {R"({"kind": "victory_royale"})", "PHONK", {1.16, "hero", "victory_royale"}},
      {R"({"role": "Opener", "kind": "knock"})", "RAZAVA", {1.18, "hero", "knock"}},
      {R"({"role": "drive"})", "RAZAVA", {1.0, "standard", "elim"}},
      // The clip's own style wins over the montage style.
      {R"({"style": "pristine", "kind": "multi"})", "HYPE", {0.58, "hero", "multi"}},
      {R"({"style": "nope", "kind": "knock"})", "VALORANT", {0.16, "knock", "knock"}},
      {R"({"impact_kind": "", "kind": "finish"})", "RAZAVA", {0.42, "finish", "finish"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(impact_profile(Json::parse(c.clip), c.style), c.expected) << c.clip << " " << c.style;
}

// A true "section_change" is enough, even when the role stays the same. Without it, a role such as
// "drive" must differ from the previous clip's after trimming and ignoring case. With no previous
// clip, "hero" starts a section but "generic" does not.
TEST(ClipRules, SectionTransition) {
  static const struct {
    const char* clip;
    const char* previous;  // nullptr: no previous clip
    bool expected;
  } cases[] = {
      {R"({"section_change": true})", nullptr, true},
      {R"({"section_change": true, "role": "hero"})", R"({"role": "hero"})", true},
      {R"({"section_change": false})", nullptr, false},
      {R"({"role": "hero"})", nullptr, true},
      {R"({"role": " Drive "})", R"({"role": "hero"})", true},
      {R"({"role": "drive"})", R"({"role": "DRIVE"})", false},
      {R"({"role": "breather"})", R"({})", true},
      {R"({"role": "ace"})", R"({"role": "hero"})", false},
      {R"({})", R"({"role": "hero"})", false},
      {R"({"role": "generic"})", nullptr, false},
  };
  for (const auto& c : cases) {
    Json clip = Json::parse(c.clip);
    Json prev = c.previous ? Json::parse(c.previous) : Json();
    EXPECT_EQ(section_transition(clip, c.previous ? &prev : nullptr), c.expected)
        << c.clip << " after " << (c.previous ? c.previous : "-");
  }
}

}  // namespace
}  // namespace rvn::media
