// Style tables: every key everywhere, lookups that never fail, the page's record shape.
#include "media/styles.h"

#include <gtest/gtest.h>

#include <set>

namespace rvn::media {
namespace {

TEST(Styles, LookupsFallBackToRazava) {
  static const struct {
    std::optional<std::string_view> name;
    const char* key;
  } cases[] = {
      {std::nullopt, "RAZAVA"}, {"", "RAZAVA"},       {"clean", "CLEAN"},
      {"Clean", "CLEAN"},       {"CLEAN", "CLEAN"},   {"pristine_hype", "PRISTINE_HYPE"},
      {"nosuch", "RAZAVA"},     {"clean ", "RAZAVA"}, {"valorant", "VALORANT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(style(c.name).key, c.key) << c.name.value_or("(absent)");
    EXPECT_EQ(pacing(c.name).key, c.key) << c.name.value_or("(absent)");
  }
  // Direct lookups are case-sensitive: consumers normalise first.
  EXPECT_EQ(find_style("clean"), nullptr);
  EXPECT_NE(find_export_preset("short_9x16"), nullptr);
  EXPECT_EQ(find_export_preset("SHORT_9X16"), nullptr);
}

TEST(Styles, EveryTableHasEveryKeyInOrder) {
  static const char* order[] = {"RAZAVA",   "HYPE",      "PHONK",    "CLEAN",
                                "VENNIX",   "TALVEK",    "PRISTINE", "PRISTINE_HYPE",
                                "WARMFLOW", "CINEMATIC", "OVEREDIT", "VALORANT"};
  for (size_t i = 0; i < STYLE_COUNT; ++i) {
    EXPECT_EQ(STYLES[i].key, order[i]);
    EXPECT_EQ(STYLE_PACING[i].key, order[i]);
    EXPECT_EQ(STYLE_IMPACT_POLICY[i].key, order[i]);
    EXPECT_EQ(STYLES[i].impact_policy.key, order[i]);
  }
}

TEST(Styles, SongListsAsThePickerNeedsThem) {
  static const struct {
    const char* key;
    size_t count;
  } lengths[] = {{"RAZAVA", 9},   {"HYPE", 10},     {"PHONK", 8},    {"CLEAN", 8},
                 {"VENNIX", 8},   {"TALVEK", 8},    {"PRISTINE", 7}, {"PRISTINE_HYPE", 6},
                 {"WARMFLOW", 8}, {"CINEMATIC", 7}, {"OVEREDIT", 7}, {"VALORANT", 8}};
  std::multiset<std::string_view> all;
  for (const auto& c : lengths) {
    const Style& s = *find_style(c.key);
    EXPECT_EQ(s.songs.size(), c.count) << c.key;
    ASSERT_FALSE(s.songs.empty());
    EXPECT_EQ(s.songs.front(), s.song) << c.key;
    std::set<std::string_view> unique(s.songs.begin(), s.songs.end());
    EXPECT_EQ(unique.size(), s.songs.size()) << c.key << " repeats a query";
    for (auto q : s.songs) {
      EXPECT_EQ(std::string(q),
                [&] {
                  std::string l(q);
                  for (char& ch : l)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                  return l;
                }())
          << "queries are lower case: " << q;
      all.insert(q);
    }
  }
  EXPECT_EQ(find_style("TALVEK")->song, find_style("PRISTINE")->song);
  size_t shared = 0;
  for (auto it = all.begin(); it != all.end(); it = all.upper_bound(*it))
    shared += all.count(*it) > 1;
  EXPECT_GE(shared, 3u) << "several queries recur across styles";
}

TEST(Styles, RecordAsServedToThePage) {
  Json j = to_json(*find_style("TALVEK"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"label", "song", "desc", "built", "quality_target", "intro",
                                      "outro", "sfx", "avoid", "songs", "impact_policy"}));
  EXPECT_EQ(j["label"], "TALVEK (precision POV)");
  EXPECT_EQ(j["built"], true);
  EXPECT_EQ(j["songs"][0], j["song"]);
  EXPECT_EQ(j["avoid"],
            "Dead zero-treatment air, RGB split, heavy shake, or generic AI-montage gloss.");
  EXPECT_EQ(j["impact_policy"].dump(),
            R"({"standard":0.42,"knock":0.14,"finish":0.22,"hero":0.62,"body_transition":0.0})");
  for (const Style& s : STYLES) {
    SCOPED_TRACE(std::string(s.key));
    for (auto text : {s.label, s.desc, s.quality_target, s.intro, s.outro, s.sfx, s.avoid})
      EXPECT_FALSE(text.empty());
    EXPECT_TRUE(s.desc.ends_with("(built)"));
    EXPECT_TRUE(s.built);
    EXPECT_EQ(s.impact_policy.body_transition, 0.0);
  }
  EXPECT_EQ(
      to_json(pacing("cinematic")).dump(),
      R"({"pre":6,"post":5,"flow":"Slow long takes (~11 beats/clip), the hero kill lingers."})");
}

TEST(Styles, ExportPresetsAndCanvasModes) {
  Json presets = export_presets_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : presets.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"master_1080p60", "delivery_1440p60", "short_9x16"}));
  EXPECT_EQ(presets["short_9x16"].dump(),
            R"({"label":"9:16 short","width":1080,"height":1920,"fps":60,"aspect":"9:16",)"
            R"("source_min_width":1080,"source_min_height":1080,)"
            R"("description":"HUD-safe vertical Fortnite short export."})");
  EXPECT_NE(find_export_preset(DEFAULT_EXPORT_PRESET), nullptr);
  EXPECT_EQ(DEFAULT_SHORT_CANVAS, SHORT_CANVAS_MODES[0]);
}

}  // namespace
}  // namespace rvn::media
