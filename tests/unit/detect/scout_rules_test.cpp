// The clip scout's rules without video: the score terms and hook rules in order, the readers'
// text rules (players left, combat-log names, a garbled victory banner), name cleaning and
// recognition, the known-player index and the model-read names' availability.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "detect/scout.h"
#include "testkit/testkit.h"

namespace rvn::detect::scout {
namespace {

// Builds an event whose banner shows half a second after the kill. The scoring cases vary the
// kind, and the default kill time of 1.0 serves where one event is enough.
KillEvent ev(const std::string& kind, double kill = 1.0) {
  KillEvent e;
  e.kind = kind;
  e.kill = kill;
  e.banner = kill + 0.5;
  return e;
}

// Spaces the events one second apart from 1.0, so three kinds get kills at 1.0, 2.0 and 3.0 and no
// two events share a time.
std::vector<KillEvent> evs(std::initializer_list<const char*> kinds) {
  std::vector<KillEvent> out;
  double t = 1;
  for (const char* k : kinds) out.push_back(ev(k, t++));
  return out;
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Saves the present value before changing it. An empty optional removes the variable, which is
  // different from setting it to an empty text.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may stop being valid after the
    // next setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Puts back the saved value, or removes the variable if there was none. Objects in nested scopes
  // unwind in reverse order, so each one restores what it found.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set at construction, so the destructor removes it instead of
  // leaving an empty value.
  std::optional<std::string> old_;
};

// The rows are additive terms capped at 1.0. One kill gives 0.35 and a second brings 0.6; a knock
// or multi adds 0.1, and 3, 10 or 11 players left add 0.3, 0.2 or 0.1. One knock with 12 left is
// therefore 0.35 + 0.1 + 0.1 = 0.55. The hook is chosen separately by the first rule that fits, so
// changing a term must not reorder the hooks.
TEST(ScoutScore, TermsAndHooksInOrder) {
  const KnownPlayers none;
  // The two flags are pro, then creator. Swapping them would turn the streamer row into a pro row.
  KnownPlayers seed = {{"a1", "Ravenhart", false, true, Json()},  // a streamer
                       {"b2", "Zephyrus", true, false, 3}};       // a pro
  static const struct {
    const char* what;
    std::vector<KillEvent> events;
    // Empty stands for a count that was not read, which adds nothing to the score.
    std::optional<int> alive;
    std::vector<std::string> names;
    bool victory;
    double score;
    // "elim" is also the default kind, so it appears in rows with no kills at all.
    const char* kind;
    const char* hook;
    int kills;
  } cases[] = {
      {"one elim", evs({"elim"}), {}, {}, false, 0.35, "elim", "", 1},
      {"two elims", evs({"elim", "elim"}), {}, {}, false, 0.6, "multikill", "double up", 2},
      {"a multi counts 2 and is a knock fight",
       evs({"multi"}),
       {},
       {},
       false,
       0.7,
       "multikill",
       "double up",
       2},
      {"three kills clamp; multi-kill before clutch",
       evs({"elim", "elim", "elim"}),
       2,
       {},
       false,
       1.0,
       "multikill",
       "3 kills",
       3},
      {"elim + multi is 3", evs({"elim", "multi"}), 30, {}, false, 0.9, "multikill", "3 kills", 3},
      {"clutch with 3 left", evs({"elim"}), 3, {}, false, 0.65, "clutch", "1v3 clutch", 1},
      {"4 left: +0.2, no clutch", evs({"elim"}), 4, {}, false, 0.55, "elim", "", 1},
      {"10 left", evs({"elim"}), 10, {}, false, 0.55, "elim", "", 1},
      {"11 left", evs({"elim"}), 11, {}, false, 0.45, "elim", "", 1},
      {"knock with 12 left", evs({"knock"}), 12, {}, false, 0.55, "elim", "", 1},
      {"17 left adds nothing", evs({"elim"}), 17, {}, false, 0.35, "elim", "", 1},
      {"players left without kills add nothing", {}, 2, {}, false, 0.0, "elim", "", 0},
      {"finishes do not count", evs({"finish", "finish"}), 2, {}, false, 0.0, "elim", "", 0},
      {"a streamer with no kills",
       {},
       {},
       {"xx Ravenhart xx"},
       false,
       0.85,
       "streamer_kill",
       "killed Ravenhart live",
       0},
      {"a pro from the seed",
       evs({"elim"}),
       {},
       {"zephyrus"},
       false,
       1.0,
       "pro_kill",
       "i ended Zephyrus",
       1},
      {"a known handle", {}, {}, {"BughaTTV"}, false, 0.8, "pro_kill", "i ended BughaTTV", 0},
      {"victory with a kill overrides everything",
       evs({"elim"}),
       40,
       {"BughaTTV"},
       true,
       1.0,
       "victory",
       "victory royale",
       1},
      {"victory without kills changes nothing", {}, 5, {}, true, 0.0, "elim", "", 0},
      {"victory without kills: the pro rule",
       {},
       {},
       {"BughaTTV"},
       true,
       0.8,
       "pro_kill",
       "i ended BughaTTV",
       0},
  };
  for (const auto& c : cases) {
    // The index is passed in, so these rows do not depend on the seed database that an omitted
    // argument would load.
    ClipMeta m = score_clip(c.events, c.alive, c.names, seed, c.victory);
    EXPECT_DOUBLE_EQ(m.score, c.score) << c.what;
    EXPECT_EQ(m.kind, c.kind) << c.what;
    EXPECT_EQ(m.hook, c.hook) << c.what;
    EXPECT_EQ(m.kills, c.kills) << c.what;
    EXPECT_EQ(m.alive, c.alive) << c.what;
    EXPECT_EQ(m.victory_royale, c.victory) << c.what;
    // Scoring alone leaves the best kill unset, even with timed events in the list.
    EXPECT_FALSE(m.has_best_kill) << c.what;
  }
  // The streamer rule comes before the pro rule; a streamer without a name keeps the text.
  KnownPlayers both = {{"p", "Kaito", true, true, Json()}};
  // The lower-case read still matches, and the record carries the index's spelling "Kaito" in the
  // hook, the pros and the reason.
  ClipMeta m = score_clip(evs({"elim"}), {}, {"kaito"}, both);
  EXPECT_EQ(m.kind, "streamer_kill");
  EXPECT_EQ(m.hook, "killed Kaito live");
  EXPECT_EQ(m.pros, std::vector<std::string>{"Kaito"});
  EXPECT_EQ(m.reasons, std::vector<std::string>{"seed:Kaito"});
  EXPECT_EQ(score_clip({}, {}, {"nobody"}, none).pros, std::vector<std::string>{});
}

TEST(ScoutScore, RecordShape) {
  // With no best kill set, the key is left out of the record altogether, while an unread player
  // count is written as null.
  ClipMeta m = score_clip(evs({"elim", "elim"}), std::nullopt, {}, KnownPlayers{});
  EXPECT_EQ(m.to_json(), Json::parse(R"({"score":0.6,"kind":"multikill","hook":"double up",
      "kills":2,"alive":null,"victory_royale":false,"pros":[],"reasons":[]})"));
  // Unlike a scored record, the fallback writes best_kill as null. It keeps the kill count it was
  // given but scores 0.0.
  Json fallback = fallback_meta(3, "Error").to_json();
  EXPECT_EQ(fallback, Json::parse(R"({"score":0.0,"kind":"elim","hook":"","kills":3,"alive":null,
      "victory_royale":false,"pros":[],"reasons":["error:Error"],"best_kill":null})"));
  // A false third argument drops both keys, so a reader of this shape must test for their
  // presence.
  EXPECT_FALSE(fallback_meta(0, "Error", false).to_json().contains("victory_royale"));
  EXPECT_FALSE(fallback_meta(0, "Error", false).to_json().contains("best_kill"));
}

TEST(ScoutFlags, SeedMatchesThenNameLists) {
  // A seed name matches when it occurs inside the read name, ignoring case: "zephyr" contains
  // "Zeph". An empty seed name would occur in everything, hence the skipped entry.
  KnownPlayers seed = {{"a", "Ravenhart", false, true, Json()},
                       {"b", "", true, false, Json()},  // an empty name never matches
                       {"c", "Zeph", true, false, Json()}};
  ProFlags f = pro_flags({"Nobody", "TSM Ravenhart", "zephyr"}, seed);
  EXPECT_TRUE(f.pro);
  EXPECT_TRUE(f.streamer);
  EXPECT_EQ(f.best, "Ravenhart");
  // Reasons follow the order of the read names, with the seed match before the list match for the
  // same name. The first match supplies the best name.
  EXPECT_EQ(f.reasons,
            (std::vector<std::string>{"seed:Ravenhart", "ORG:TSM Ravenhart", "seed:Zeph"}));
  ProFlags g = pro_flags({"Mongraal fan"}, {});
  EXPECT_TRUE(g.pro);
  EXPECT_FALSE(g.streamer);
  // A match from the built-in lists has no seed spelling to borrow, so the name as read is used.
  EXPECT_EQ(g.best, "Mongraal fan");
  EXPECT_EQ(g.reasons, std::vector<std::string>{"KNOWN:Mongraal fan"});
}

TEST(ScoutNames, CleaningAndRecognition) {
  static const struct {
    const char* in;
    const char* out;
  } cleaned[] = {
      {"\xEF\xBC\xAD\xEF\xBD\x8F\xEF\xBD\x8E\xEF\xBD\x87", "Mong"},  // full-width letters
      {"\xC3\x87l\xC3\xAFx", "Clix"},                                // accents drop off
      {"Ninja\xE2\x84\xA2", "NinjaTM"},                              // compatibility form
      {"\xF0\x9D\x90\x81\xF0\x9D\x90\xAE\xF0\x9D\x90\xA0", "Bug"},   // mathematical bold
      {"[FaZe]_Dusk", "FaZeDusk"},
      {"  a \t  b  ", "a b"},
      {"\xE2\x98\x85\xE5\xBD\xA1\xE2\x98\x86", "\xE2\x98\x85\xE5\xBD\xA1\xE2\x98\x86"},  // symbols
      {"", ""},
  };
  // Brackets and underscores vanish without leaving a space, while runs of blanks shrink to one. A
  // name that would clean to nothing is returned unchanged, as the symbol row shows.
  for (const auto& c : cleaned) EXPECT_EQ(clean_name(c.in), c.out) << c.in;

  static const struct {
    const char* name;
    std::optional<std::string> tag;
  } tags[] = {
      {"FaZe Dusk", "ORG"},  {"Dusk faze", "ORG"},     {"nrgZaytrix", "ORG"},  // tag then a word
      {"Zaytrix g2", "ORG"}, {"xfazex", std::nullopt}, {"BughaTTV", "KNOWN"},
      {"mrbugha", "KNOWN"},  {"Dusk", std::nullopt},   {"", std::nullopt},
  };
  // An organisation tag must stand at an end of the name, so "xfazex" is refused, whereas a known
  // handle may sit inside a longer word, as in "mrbugha".
  for (const auto& c : tags) EXPECT_EQ(name_recognizable(c.name), c.tag) << c.name;
  // Pins the list sizes, so adding or removing an entry means changing these numbers too.
  EXPECT_EQ(ORG_TAGS.size(), 20u);
  EXPECT_EQ(KNOWN_HANDLES.size(), 29u);
}

TEST(ScoutReaders, TextRules) {
  // Players left: the lower quartile resists a misread on either side.
  EXPECT_EQ(lower_quartile({5, 40, 41, 42}), 40);
  // The index is a quarter of the count, rounded down: four sorted values give index 1, and a
  // single value gives index 0.
  EXPECT_EQ(lower_quartile({42}), 42);
  EXPECT_EQ(lower_quartile({}), std::nullopt);
  static const struct {
    const char* text;
    std::vector<int> seen;
  } players[] = {
      {"42", {42}},      {"0 1 42", {42}}, {"1:45 12", {12}}, {"100", {}},
      {"99 2", {99, 2}}, {"1234 7", {7}},  {"x12y", {12}},    {"", {}},
  };
  // Accepted counts run from 2 to 99. Longer digit runs are dropped whole rather than split, and
  // the parts of a clock such as "1:45" are not counts.
  for (const auto& c : players) EXPECT_EQ(player_sightings(c.text), c.seen) << c.text;

  // Combat-log names: one per keyword, line by line, cleaned, at least 3 characters.
  static const struct {
    const char* text;
    std::vector<std::string> names;
  } logs[] = {
      {"You eliminated Bugha_TTV", {"BughaTTV"}},
      {"Korbin DOWNED [NRG] Zaytrix\nThe storm eliminated Dusk", {"NRG Zaytrix", "Dusk"}},
      {"Zyrel knocked Orvan", {"Orvan"}},
      {"knocked out Mongraal", {"out Mongraal"}},
      {"eliminated ab", {}},
      {"eliminated []_--", {"[]_--"}},  // cleans to nothing, so it stays as it was read
      {"no kill here", {}},
  };
  // The name is what follows the keyword up to the end of its line, and the keyword matches in any
  // case. Without such a line break rule the second victim would run into the first.
  for (const auto& c : logs) EXPECT_EQ(names_in_text(c.text), c.names) << c.text;

  // The banner, read cleanly or garbled.
  static const struct {
    const char* text;
    bool seen;
  } banners[] = {
      {"#1 VICTORY ROYALE", true},
      {"VICT0RY R0YALE", true},
      {"VICTORV ROYALF", true},
      {"victory", false},
      {"ROYALE", false},
      {"#1 VIC T0RY RO YALE", true},
      {"+800 XP ELIMINATION", false},
      {"", false},
  };
  // Both words are required, so either alone is refused. Misread letters and a stray space inside
  // a word are tolerated.
  for (const auto& c : banners) EXPECT_EQ(victory_in_text(c.text), c.seen) << c.text;
}

// Ids are lower-cased and names trimmed on loading. Flags follow truthiness, so 1 counts as true
// and 0 as false, and a non-zero threat makes a player a pro even when isThreat is false.
TEST(ScoutSeed, KnownPlayerIndex) {
  testkit::TempDir dir;
  testkit::write_text(dir / "seed.json", R"({"players": {
      "AbC": {"name": "  Ravenhart ", "creator": 1},
      "d": {"name": "Zeph", "isThreat": false, "threat": 4},
      "e": {"name": "Quiet", "isThreat": 0, "threat": 0, "creator": false}}})");
  KnownPlayers k = load_known_players(dir / "seed.json");
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].id, "abc");
  EXPECT_EQ(k[0].name, "Ravenhart");
  EXPECT_TRUE(k[0].creator);
  EXPECT_FALSE(k[0].pro);
  EXPECT_TRUE(k[1].pro);
  EXPECT_EQ(k[1].threat, 4);
  EXPECT_FALSE(k[2].pro || k[2].creator);

  // A missing database says so and matches nobody; the setting names where it is read.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_known_players(dir / "missing.json").empty());
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "  ! seed DB not found at " + (dir / "missing.json").string() + " -- can't match pros.\n");
  {
    // Limited to this block, so the default path can be checked after it. Those later checks need
    // the variable to be unset in the surrounding environment.
    ScopedEnv setting("RVN_SEED_PLAYER_DB", (dir / "seed.json").string());
    EXPECT_EQ(seed_db_path(), dir / "seed.json");
    // An absent index is loaded on every call: the seed streamer is recognised.
    EXPECT_EQ(score_clip({}, {}, {"ravenhart"}).kind, "streamer_kill");
  }
  EXPECT_EQ(seed_db_path().filename(), "seed-tendency-db.json");
  EXPECT_EQ(seed_db_path().parent_path().filename(), "scopewren");

  // A missing file gives an empty index and a message, but a malformed one throws, so the two
  // cases stay distinguishable.
  testkit::write_text(dir / "bad.json", "{not json");
  EXPECT_THROW(load_known_players(dir / "bad.json"), Error);
}

TEST(ScoutModel, AvailabilityAndTheLocalReadTakingOver) {
  testkit::TempDir dir;
  // Spaces around the key and the value are ignored, and so are comment lines and other variables.
  testkit::write_text(dir / "keys.env", "# keys\nOTHER=1\n GEMINI_API_KEY = abc \n");
  testkit::write_text(dir / "empty.env", "GEMINI_API_KEY=\nGOOGLE_API_KEY=  \n");
  // Both keys are removed first, so that the settings file alone decides the answers until the
  // test sets one itself.
  ScopedEnv g("GEMINI_API_KEY", std::nullopt), k("GOOGLE_API_KEY", std::nullopt);
  {
    ScopedEnv f("RVN_ENV_FILE", (dir / "keys.env").string());
    EXPECT_TRUE(gemini_available());
    // The skip setting wins over a key that has just been accepted.
    ScopedEnv skip("KESTRIX_SKIP_GEMINI", "1");
    EXPECT_FALSE(gemini_available());
  }
  {
    ScopedEnv f("RVN_ENV_FILE", (dir / "empty.env").string());
    EXPECT_FALSE(gemini_available());
    // A key in the environment is enough, even though the file holds only blank values.
    ScopedEnv key("GOOGLE_API_KEY", "x");
    EXPECT_TRUE(gemini_available());
    // Opted in and available, but the combat-log reader answers nothing: the local read is used.
    ScopedEnv on("CLIPSCOUT_PRONAMES", "1");
    // An empty optional means no model answer, which lets the caller fall back; an empty list
    // would instead say that no names were seen.
    EXPECT_EQ(gemini_names(testkit::fixture_file("hud_scout_victory")), std::nullopt);
  }
}

}  // namespace
}  // namespace rvn::detect::scout
