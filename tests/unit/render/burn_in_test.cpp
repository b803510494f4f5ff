// The burn-in's decisions as text: the counter's values and spans for known kill times, the two
// counter styles, which title treatment a job gets and for how long, the failures of an intro
// title that cannot be drawn, the overlay window, and the libass filter's quoting.
#include "render/burn_in.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/error.h"
#include "testkit/testkit.h"

namespace rvn::render::titles {
namespace {

// (value, start, end) of every counter number line (layer 5) of a script or event list.
struct Shown {
  std::string value;
  std::string start, end;
  bool operator==(const Shown&) const = default;
};
std::vector<Shown> counter_values(const Lines& lines) {
  static const std::regex NUM(R"(^Dialogue: 5,([^,]+),([^,]+),Counter,.*\}(\d+)$)");
  std::vector<Shown> out;
  std::smatch m;
  for (const std::string& l : lines)
    if (std::regex_match(l, m, NUM)) out.push_back({m[3], m[1], m[2]});
  return out;
}

Lines lines_of(const std::string& script) {
  Lines out;
  size_t at = script.find("[Events]");
  std::istringstream in(script.substr(at));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Dialogue:", 0) == 0) out.push_back(l);
  return out;
}

TEST(KillCounter, ValuesStepOnEachKillAndSkipSpansWithoutLength) {
  static const struct {
    const char* what;
    std::vector<double> kills;
    std::optional<double> end;
    std::vector<Shown> shown;
  } cases[] = {
      {"three kills, counter end 29.6",
       {5.0, 9.5, 14.0},
       29.6,
       {{"1", "0:00:05.00", "0:00:09.50"},
        {"2", "0:00:09.50", "0:00:14.00"},
        {"3", "0:00:14.00", "0:00:29.60"}}},
      {"unsorted kills are sorted",
       {14.0, 5.0},
       20.0,
       {{"1", "0:00:05.00", "0:00:14.00"}, {"2", "0:00:14.00", "0:00:20.00"}}},
      {"a double kill skips value 1", {5.0, 5.0}, 29.6, {{"2", "0:00:05.00", "0:00:29.60"}}},
      {"a triple at one time shows 3",
       {2.0, 7.0, 7.0, 7.0},
       9.0,
       {{"1", "0:00:02.00", "0:00:07.00"}, {"4", "0:00:07.00", "0:00:09.00"}}},
      {"a kill past the counter end is not shown",
       {2.0, 9.5},
       9.0,
       {{"1", "0:00:02.00", "0:00:09.50"}}},
      {"no counter end: the total length",
       {1.0},
       std::nullopt,
       {{"1", "0:00:01.00", "0:00:30.00"}}},
      {"no kills", {}, 29.6, {}},
  };
  for (const auto& c : cases) {
    EventRequest r;
    r.kill_times = c.kills;
    r.total = 30;
    r.counter_end = c.end;
    r.want_title = false;
    EXPECT_EQ(counter_values(build_events(r)), c.shown) << c.what;
  }
  // Switched off: nothing, whatever the kills.
  EventRequest off;
  off.kill_times = {1, 2};
  off.total = 5;
  off.want_counter = false;
  EXPECT_TRUE(build_events(off).empty());
}

TEST(KillCounter, PunchAndCleanLinesWithASafeLabel) {
  Lines punch = counter_punch(2, "ELIMS", 5.0, 9.5);
  ASSERT_EQ(punch.size(), 2u);
  EXPECT_EQ(
      punch[0],
      "Dialogue: 4,0:00:05.00,0:00:09.50,CounterGlow,,0,0,0,,{\\an9\\pos(1836,64)\\shad0"
      "\\1a&HFF&\\bord8\\3c&H0000C2E6&\\blur16\\3a&H14&\\t(0,280,\\3a&HFF&)\\t(0,280,\\blur32)"
      "\\fscx185\\fscy185\\t(0,70,\\fscx92\\fscy92)\\t(70,150,\\fscx105\\fscy105)"
      "\\t(150,230,\\fscx100\\fscy100)}{\\fs42}ELIMS {\\fs96}3");
  EXPECT_EQ(punch[1],
            "Dialogue: 5,0:00:05.00,0:00:09.50,Counter,,0,0,0,,{\\an9\\pos(1836,64)\\fscx185"
            "\\fscy185\\t(0,70,\\fscx92\\fscy92)\\t(70,150,\\fscx105\\fscy105)"
            "\\t(150,230,\\fscx100\\fscy100)\\frz0\\t(0,45,\\frz4)\\t(45,85,\\frz-3)"
            "\\t(85,120,\\frz1.5)\\t(120,160,\\frz0)}{\\fs42\\1c&H0000C2E6&}ELIMS "
            "{\\fs96\\1c&H0000C2E6&\\t(0,180,\\1c&H00FFFFFF&)}3");
  Lines clean = counter_clean(0, "", 1.0, 2.0);
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean[0],
            "Dialogue: 4,0:00:01.00,0:00:02.00,CounterGlow,,0,0,0,,{\\an9\\pos(1836,66)\\shad0"
            "\\1a&HFF&\\bord5\\3c&H0000C2E6&\\blur9\\3a&H55&\\t(0,200,\\3a&HFF&)\\fscx116\\fscy116"
            "\\t(0,150,0.65,\\fscx100\\fscy100)}{\\fs40}{\\fs88}1");
  EXPECT_EQ(clean[1],
            "Dialogue: 5,0:00:01.00,0:00:02.00,Counter,,0,0,0,,{\\an9\\pos(1836,66)\\fscx116"
            "\\fscy116\\t(0,150,0.65,\\fscx100\\fscy100)}{\\fs40\\1c&H0000C2E6&}"
            "{\\fs88\\1c&H00FFFFFF&}1");
  // A label cannot open an override block or break the line.
  Lines hostile = counter_clean(0, " {\\fs300}K\nO ", 1.0, 2.0);
  EXPECT_NE(hostile[1].find("}(/fs300)K O {\\fs88"), std::string::npos) << hostile[1];
}

TEST(TitleBurnPlan, TreatmentAndCounterStyleFollowTheJob) {
  const std::vector<double> kills = {3.0};
  static const struct {
    const char* what;
    Json job;
    std::string title_mark;  // a piece of the expected treatment's first line
    std::string counter_mark;
  } cases[] = {
      {"TALVEK defaults: glide + clean",
       {{"style", "talvek"}, {"title", "Ace"}, {"counter", true}},
       "\\fad(200,380)\\bord0",
       "\\pos(1836,66)"},
      {"RAZAVA defaults: slam + punch",
       {{"style", "RAZAVA"}, {"title", "Ace"}, {"counter", true}},
       "\\org(960,500)\\fad(0,320)\\bord0",
       "\\pos(1836,64)"},
      {"the job's animations win",
       {{"style", "CLEAN"},
        {"title", "Ace"},
        {"counter", 1},
        {"title_anim", "SLAM"},
        {"counter_anim", "Punch"}},
       "\\org(960,500)\\fad(0,320)\\bord0",
       "\\pos(1836,64)"},
      {"fortnite anim: clean creator over the drop",
       {{"title", "Ace"}, {"title_anim", "fortnite"}},
       "\\pos(710,586)",
       ""},
  };
  for (const auto& c : cases) {
    TitleBurn b = plan_title_burn(c.job, kills, 30, std::nullopt, std::nullopt, 30);
    Lines lines = lines_of(b.script);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_NE(lines[0].find(c.title_mark), std::string::npos) << c.what << "\n" << lines[0];
    if (!c.counter_mark.empty()) {
      EXPECT_NE(lines.back().find(c.counter_mark), std::string::npos) << c.what;
      EXPECT_EQ(b.added, "  added intro title + kill counter") << c.what;
    } else {
      EXPECT_EQ(b.added, "  added intro title") << c.what;
    }
  }
  // Drop-anchored: the slam lands on the given drop, or at 0.6 s for none or a drop of 0.
  for (auto drop : {std::optional<double>(), std::optional<double>(0.0)}) {
    TitleBurn b = plan_title_burn(Json{{"title", "Ace"}}, {}, 30, std::nullopt, drop, 30);
    EXPECT_EQ(lines_of(b.script)[1].substr(0, 35), "Dialogue: 2,0:00:00.60,0:00:00.90,T");
  }
  TitleBurn intro = plan_title_burn(Json{{"title", "Ace"}}, {}, 30, std::nullopt, 4.0, 30);
  EXPECT_EQ(lines_of(intro.script)[1].substr(0, 35), "Dialogue: 2,0:00:04.00,0:00:04.30,T");
}

TEST(TitleBurnPlan, IntroTreatmentsByTitleStyle) {
  auto job = [](const char* style) {
    return Json{{"title", "Ace"},       {"subtitle", "by nova"}, {"fortnite_intro", true},
                {"title_style", style}, {"title_start", 0.5},    {"title_dur", 2.0}};
  };
  static const struct {
    const char* style;
    std::function<Lines()> expected;
  } cases[] = {
      {"ransom", [] { return ransom_title("Ace", "by nova", 2.0, 0.5); }},
      {"Ransom_Pop", [] { return ransom_title("Ace", "by nova", 2.0, 0.5); }},
      {"v1_ransom", [] { return fortnite_title_v1_ransom("Ace", "by nova", 2.0, 0.5); }},
      {"experimental", [] { return fortnite_title_v1_ransom("Ace", "by nova", 2.0, 0.5); }},
      {"ransom_toss", [] { return ransom_crumple_title("Ace", "by nova", 2.0, 0.5); }},
      {"kinetic", [] { return pro_hype_title("Ace", "by nova", 2.0, 0.5); }},
      {"cinematic_reveal", [] { return cinematic_title("Ace", "by nova", 2.0, 0.5); }},
      {"player_card", [] { return fortnite_title("Ace", "by nova", 2.0, 0.5); }},
      {"anything", [] { return fortnite_title("Ace", "by nova", 2.0, 0.5); }},
  };
  for (const auto& c : cases) {
    TitleBurn b = plan_title_burn(job(c.style), {}, 30, std::nullopt, std::nullopt, 30);
    Lines want = c.expected();
    EXPECT_EQ(lines_of(b.script), want) << c.style;
    ASSERT_FALSE(b.log.empty());
    std::string lower = c.style;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(b.log[0], "  animated intro title: " + lower + "/default 0.50-2.50s (" +
                            std::to_string(want.size()) + " events)");
  }
  // An enabled editor restyles; a disabled one is ignored; the paper-throw finish tosses a
  // ransom title with the v1 palette for v1 styles.
  Json editor = {{"enabled", true}, {"effect", "hype"}, {"x", 30}};
  Json with_editor = job("clean");
  with_editor["title_editor"] = editor;
  EXPECT_EQ(lines_of(plan_title_burn(with_editor, {}, 30, {}, {}, 30).script),
            editable_title("Ace", "by nova", 2.0, 0.5, Json(), editor, "clean"));
  with_editor["title_editor"]["enabled"] = false;
  EXPECT_EQ(lines_of(plan_title_burn(with_editor, {}, 30, {}, {}, 30).script),
            fortnite_title("Ace", "by nova", 2.0, 0.5));
  Json toss = job("ransom_v1");
  toss["title_effect"] = "paper_throw";
  EXPECT_EQ(lines_of(plan_title_burn(toss, {}, 30, {}, {}, 30).script),
            ransom_crumple_title("Ace", "by nova", 2.0, 0.5, Json(), "ransom_v1"));
  // A credit-line record travels into the treatment; anything else is ignored.
  Json credit = job("clean");
  credit["credit_line"] = {{"style", "micro_type"}};
  EXPECT_EQ(lines_of(plan_title_burn(credit, {}, 30, {}, {}, 30).script),
            fortnite_title("Ace", "by nova", 2.0, 0.5, Json{{"style", "micro_type"}}));
  credit["credit_line"] = "micro_type";
  EXPECT_EQ(lines_of(plan_title_burn(credit, {}, 30, {}, {}, 30).script),
            fortnite_title("Ace", "by nova", 2.0, 0.5));
}

TEST(TitleBurnPlan, CappedDurationsAndTitlesThatCannotBeDrawn) {
  auto job = [](const char* style) {
    return Json{{"title", "Ace"}, {"fortnite_intro", true}, {"title_style", style}};
  };
  static const struct {
    const char* style;
    double total;
    const char* window;  // the logged window, or the failure's text
  } cases[] = {
      {"clean", 30.0, "0.00-2.40s"},
      {"clean", 2.5, "0.00-2.15s"},   // capped to the room before the end
      {"ransom", 2.5, "0.00-2.15s"},  // above the ransom minimum of 1.5 s
      {"clean", 1.6, "0.00-1.25s"},
      {"ransom", 1.6, "animated intro title was enabled but has no usable duration"},
      {"kinetic", 1.5, "animated intro title was enabled but has no usable duration"},
      {"clean", 0.3, "animated intro title was enabled but has no usable duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " in " + std::to_string(c.total));
    try {
      TitleBurn b = plan_title_burn(job(c.style), {}, c.total, {}, {}, c.total);
      ASSERT_FALSE(b.log.empty());
      EXPECT_NE(b.log[0].find(c.window), std::string::npos) << b.log[0];
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.window);
    }
  }
  // Letters that are all control characters: asked for, nothing to draw.
  Json blank = job("ransom");
  blank["title"] = "\x01\x02";
  try {
    plan_title_burn(blank, {}, 30, {}, {}, 30);
    ADD_FAILURE() << "a title without letters must fail the render";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "animated intro title was enabled but produced no timed events");
  }
  // The intro switch without a title, or a title off: nothing fails.
  EXPECT_TRUE(plan_title_burn(Json{{"fortnite_intro", true}}, {}, 1.0, {}, {}, 1.0).added.empty());
}

TEST(TitleBurnPlan, OverlayWindowCounterEndAndFonts) {
  // A title ending at 3.2 s in a 40 s montage is scoped; a counter running to the end is not.
  Json title = {{"title", "Ace"}, {"fortnite_intro", true}, {"title_dur", 3.2}};
  TitleBurn t = plan_title_burn(title, {}, 40, {}, {}, 40);
  EXPECT_TRUE(t.scoped);
  EXPECT_DOUBLE_EQ(t.overlay_end, 3.2);
  EXPECT_EQ(t.first_start, 0.0);
  EXPECT_EQ(t.log.back(), "  title overlay window: 3.20s of 40.00s");
  EXPECT_EQ(t.fonts, (std::vector<std::string>{"Anton"}));

  Json both = title;
  both["counter"] = true;
  both["subtitle"] = "by nova";
  TitleBurn b = plan_title_burn(both, {5.0, 9.5}, 40, 0.0, {}, 40);
  EXPECT_EQ(counter_values(lines_of(b.script)).back().end, "0:00:39.60");  // outro 0: 0.4 s
  EXPECT_EQ(b.log.back(), "  title overlay window: 39.60s of 40.00s");
  TitleBurn full = plan_title_burn(both, {5.0, 9.5}, 40, -0.2, {}, 40);  // counter to the end
  EXPECT_FALSE(full.scoped);
  EXPECT_EQ(full.log.back(), "  title overlay window: full 40.00s (persistent/full-length events)");
  EXPECT_EQ(b.fonts, (std::vector<std::string>{"Anton", "Bebas Neue"}));

  // The counter alone starts at the first kill and stops where the outro begins.
  TitleBurn c = plan_title_burn(Json{{"counter", true}}, {7.0, 2.0}, 40, 5.0, {}, 40);
  EXPECT_EQ(c.first_start, 2.0);
  EXPECT_EQ(counter_values(lines_of(c.script)).back().end, "0:00:35.00");
  EXPECT_TRUE(c.fonts.empty());
  EXPECT_EQ(c.added, "  added kill counter");
  // No kills: an empty script and nothing to burn.
  TitleBurn none = plan_title_burn(Json{{"counter", true}}, {}, 40, {}, {}, 40);
  EXPECT_EQ(none.events, 0u);
  EXPECT_EQ(none.script, HEADER);

  EXPECT_DOUBLE_EQ(script_overlay_end(HEADER + "Dialogue: 1,0:00:01.00,1:02:05.50,Title,,0,0,0,,x\n"
                                               "Dialogue: 1,0:00:00.50,bad,Title,,0,0,0,,x\n"),
                   3725.5);
  EXPECT_DOUBLE_EQ(script_first_start(HEADER + "Dialogue: 1,0:00:01.00,0:00:02.00,T,,0,0,0,,x\n"
                                               "Dialogue: 1,0:00:00.50,0:00:02.00,T,,0,0,0,,x\n"),
                   0.5);
}

TEST(TitleBurnPlan, FilterQuotesPathsSoTheyCannotEndTheOption) {
  testkit::TempDir dir;
  fs::path odd = dir / "Tom's: clips";
  std::string f = ass_filter(odd / "m.ass", odd);
  std::string root = fs::weakly_canonical(dir.path()).generic_string();
  EXPECT_EQ(f, "ass=filename='" + root + "/Tom\\'\\''s\\: clips/m.ass':fontsdir='" + root +
                   "/Tom\\'\\''s\\: clips'");
}

TEST(TitleBurnStage, WritesTheScriptAndRefusesMissingTitleFonts) {
  testkit::TempDir work, empty_fonts;
  fs::path fonts = testkit::source_root() / "assets" / std::string(FONTS_SUBDIR);
  std::vector<std::string> logged;
  RenderLog log = [&](const std::string& l) { logged.push_back(l); };

  // The counter alone: a stage from the first kill; its Arial is a system font.
  auto counter = titles_stage(Json{{"counter", true}}, {2.0, 7.0}, 20, 0, {}, work.path(),
                              empty_fonts.path(), log);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->name, "titles");
  EXPECT_DOUBLE_EQ(counter->from, 2.0);
  EXPECT_EQ(counter->chain, ass_filter(work / "_titles.ass", empty_fonts.path()));
  std::string script = testkit::read_text(work / "_titles.ass");
  EXPECT_EQ(script.rfind(HEADER, 0), 0u);
  EXPECT_EQ(counter_values(lines_of(script)).size(), 2u);
  EXPECT_EQ(logged.back(), "  added kill counter");

  // A title whose font is not in the fonts folder fails the render instead of being drawn in
  // whatever face the system offers.
  Json title = {{"title", "Ace"}, {"counter", true}};
  try {
    titles_stage(title, {2.0}, 20, 0, {}, work.path(), empty_fonts.path(), log);
    ADD_FAILURE() << "a missing title font must fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "titles overlay failed: font file Anton-Regular.ttf is missing "
              "from " +
                  empty_fonts.path().string());
  }
  EXPECT_TRUE(titles_stage(title, {2.0}, 20, 0, {}, work.path(), fonts, log));

  // Nothing asked for, or a counter without kills: no stage.
  EXPECT_FALSE(titles_stage(Json::object(), {2.0}, 20, 0, {}, work.path(), fonts, log));
  EXPECT_FALSE(titles_stage(Json{{"counter", true}}, {}, 20, 0, {}, work.path(), fonts, log));
}

}  // namespace
}  // namespace rvn::render::titles
