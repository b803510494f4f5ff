// The card renderer's rules: names, windows, upstream words, and the plan of a card (texts, hook
// handling, layout choice, the optional steps' fallbacks) against a small generated source.
#include "shorts/cards.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/process.h"
#include "media/runner.h"
#include "shorts/layout.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

// Ranks are padded to two digits, and a missing rank or archetype becomes 00 or "unknown". In a
// slug a run of other characters turns into one dash, and dashes at the ends are dropped: "Cope /
// Rant!" gives cope-rant. Letters outside ASCII count as such characters, so "Ünïcode" gives
// n-code. The long name is cut to 40 characters, which is why it stops inside a word at "th".
TEST(Cards, NamesAndSlugs) {
  static const struct {
    Json card;
    const char* platform;
    const char* base;
  } cases[] = {
      {Json{{"rank", 7}, {"premise_archetype", "Cope / Rant!"}}, "shorts",
       "card-07-cope-rant-shorts"},
      {Json{{"rank", 1}, {"premise_archetype", "n1_clutch"}}, "tiktok", "card-01-n1-clutch-tiktok"},
      {Json::object(), "x", "card-00-unknown-x"},
      {Json{{"rank", 12},
            {"premise_archetype", "--Ünïcode  and a very long archetype name that goes on--"}},
       "x", "card-12-n-code-and-a-very-long-archetype-name-th-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_base_name(c.card, c.platform), c.base);
  // With no usable character the slug is empty; card_slug does not put in the "unknown" that a
  // card without an archetype gets.
  EXPECT_EQ(card_slug("***"), "");
}

TEST(Cards, WindowByLabel) {
  // The partial match "tight (TikTok)" stands before the exact "tight" on purpose: a search that
  // took the first partial match would return 12..18 for "tight" instead of 13..17.
  const Json card{
      {"rank", 3},
      {"t_start_estimated", 10.0},
      {"t_end_estimated", 20.0},
      {"boundary_options",
       Json::array({Json{{"label", "loose"}, {"t_start", 8.0}, {"t_end", 24.0}},
                    Json{{"label", "tight (TikTok)"}, {"t_start", 12.0}, {"t_end", 18.0}},
                    Json{{"label", "tight"}, {"t_start", 13.0}, {"t_end", 17.0}}})}};
  // Each label that matches has its own pair of times, so a wrong result also shows which option
  // was taken.
  static const struct {
    std::optional<std::string> label;
    double start, end;
  } cases[] = {
      {std::nullopt, 10, 20}, {"loose", 8, 24},
      {"tight", 13, 17},   // an exact label wins over an earlier partial one
      {"TIKTOK", 12, 18},  // part of a label, letter case ignored
      {"wide", 10, 20},    // nothing matches: the estimate
  };
  for (const auto& c : cases) {
    auto [s, e] = resolve_window(card, c.label);
    EXPECT_EQ(s, c.start) << c.label.value_or("(none)");
    EXPECT_EQ(e, c.end) << c.label.value_or("(none)");
  }
  // The options alone are enough when one matches; otherwise the estimate is required.
  const Json only_options{
      {"rank", 4},
      {"boundary_options",
       Json::array({Json{{"label", "tight"}, {"t_start", 1.0}, {"t_end", 2.0}}})}};
  // The label is matched before the estimate is needed, so a card without estimated times still
  // resolves here.
  EXPECT_EQ(resolve_window(only_options, std::string("tight")), std::make_pair(1.0, 2.0));
  // The exception is caught by hand because its text matters: it must name the card's rank and the
  // missing fields.
  try {
    resolve_window(only_options, std::nullopt);
    FAIL() << "window without times";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "card rank=4 has no t_start_estimated/t_end_estimated");
  }
}

TEST(Cards, UpstreamWords) {
  auto w = [](double s, double e, const std::string& word) {
    return Json{{"t_start", s}, {"t_end", e}, {"word", word}, {"p", 0.9}};
  };
  // Clip 1 lists its words out of time order, so the expected order below can only come from
  // sorting. Clip 3 has an empty word list, which has to lead to the same search over every clip
  // as an unknown rank.
  const Json clips =
      Json::array({Json{{"rank", 1},
                        {"words", Json::array({w(5.5, 5.8, "late"), w(1.0, 1.4, "early"),
                                               w(4.0, 4.3, "mid"), w(9.0, 9.5, "after")})}},
                   Json{{"rank", 2}, {"words", Json::array({w(4.5, 4.9, "other")})}},
                   Json{{"rank", 3}, {"words", Json::array()}}});
  auto texts = [](const Json& words) {
    std::vector<std::string> out;
    for (const auto& x : words) out.push_back(x["word"]);
    return out;
  };
  // The card's own clip, overlapping words only (touching the edges counts), sorted.
  EXPECT_EQ(texts(upstream_words(clips, 1, 1.4, 5.5)),
            (std::vector<std::string>{"early", "mid", "late"}));
  // Its clip has nothing in the window (or no words, or is unknown): every clip is searched.
  EXPECT_EQ(texts(upstream_words(clips, 1, 4.4, 5.0)), (std::vector<std::string>{"other"}));
  // The search over every clip merges words of different clips by time: "mid" (4.0..4.3) comes
  // from clip 1 and "other" (4.5..4.9) from clip 2, and both overlap 3.9..4.6.
  EXPECT_EQ(texts(upstream_words(clips, 3, 3.9, 4.6)), (std::vector<std::string>{"mid", "other"}));
  // No clip has rank -1. The window 9.2..9.3 lies wholly inside "after" (9.0..9.5), so a word need
  // not start or end within the window to count.
  EXPECT_EQ(texts(upstream_words(clips, -1, 9.2, 9.3)), (std::vector<std::string>{"after"}));
  // Clip 1 has nothing here and neither do the others, so the wider search also ends with an empty
  // list.
  EXPECT_TRUE(upstream_words(clips, 1, 20, 30).empty());
  // A null document gives an empty result, not an error.
  EXPECT_TRUE(upstream_words(Json(), 1, 0, 30).empty());
  // A word without an end counts as ending at 0, one without a start as starting never.
  const Json odd =
      Json::array({Json{{"rank", 1},
                        {"words", Json::array({Json{{"t_start", 1.0}, {"word", "noend"}},
                                               Json{{"t_end", 2.0}, {"word", "nostart"}}})}}});
  // The window has to start at 0.0 for "noend" to be found: its end counts as 0, which just
  // touches that edge.
  EXPECT_EQ(texts(upstream_words(odd, 1, 0.0, 5.0)), (std::vector<std::string>{"noend"}));
}

// Tests of plan_card against one shared video. Generating it takes an ffmpeg run, so it is made
// once for the suite; the tests pass only its path on and must leave the file as it is.
class CardPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    source_ = dir_->path() / "source.mp4";
    core::SpawnOptions o;
    o.executable = media::FF();
    // Six seconds of plain grey, 320x180 at 10 fps, without sound. The length matters:
    // WindowAtTheSourceEnds expects windows to be cut at 6.0, and the camera box in LayoutChoice
    // has to fit into this picture.
    o.arguments = {"-hide_banner",
                   "-loglevel",
                   "error",
                   "-y",
                   "-f",
                   "lavfi",
                   "-i",
                   "color=c=0x303030:s=320x180:r=10:d=6",
                   "-c:v",
                   "libx264",
                   "-preset",
                   "ultrafast",
                   "-pix_fmt",
                   "yuv420p",
                   source_.string()};
    ASSERT_TRUE(core::run_process(o).ok());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The plan and what it logged.
  std::pair<CardPlan, std::string> plan(const Json& card, const CardOptions& o) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so the capture must be ended on the throwing
    // path as well. WindowAtTheSourceEnds depends on this: it goes on calling plan() after a
    // refused window.
    try {
      CardPlan p = plan_card(card, source_, o);
      return {p, ::testing::internal::GetCapturedStderr()};
    } catch (...) {
      // The text is dropped; the call is here to end the capture.
      std::string log = ::testing::internal::GetCapturedStderr();
      // The exception goes on to the caller, where EXPECT_THROW looks for it.
      throw;
    }
  }
  // A pointer, so that the directory's lifetime ends in TearDownTestSuite and not during static
  // destruction at exit.
  static inline testkit::TempDir* dir_ = nullptr;
  static inline fs::path source_;
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A card that exercises the text rules: the hook has spaces around it, the tiktok caption is empty
// so that tweet_text has to stand in, "x" has just a thumbnail title and "shorts" has no entry.
// Its window, 1.0..3.5, lies inside the six-second source. Tests that need another window change
// their own copy.
Json basic_card() {
  return Json{
      {"rank", 2},
      {"rank_input", 1},
      {"premise_archetype", "n1_clutch"},
      {"t_start_estimated", 1.0},
      {"t_end_estimated", 3.5},
      {"platform_variants",
       {{"tiktok",
         {{"hook_overlay", "  WAIT FOR IT  "}, {"caption", ""}, {"tweet_text", " the clutch "}}},
        {"x", {{"title_for_thumbnail", "Thumb"}}}}}};
}

// No step is supplied while the default options ask for them, so each one has to log its absence
// and leave a usable plan instead of failing the card.
TEST_F(CardPlans, DefaultsLogEachMissingStepOnceAndFallBack) {
  CardOptions o;
  o.enriched_clips = Json::array({Json{
      {"rank", 1},
      {"words",
       Json::array({Json{{"t_start", 1.5}, {"t_end", 1.9}, {"word", "nice"}, {"p", 0.9}}})}}});
  auto [p, log] = plan(basic_card(), o);
  EXPECT_EQ(p.start, 1.0);
  EXPECT_EQ(p.end, 3.5);
  // The window 1.0..3.5 passes through unchanged, as no first-frame step could move it.
  EXPECT_EQ(p.duration, 2.5);
  EXPECT_EQ(p.hook, "WAIT FOR IT");
  EXPECT_EQ(p.caption, "the clutch");
  EXPECT_EQ(p.hook_style, "text_overlay");
  EXPECT_EQ(p.layout_style, "center_crop");
  EXPECT_EQ(p.filter_graph, build_center_crop_filter());
  // With no speech recognition the word comes from enriched_clips, where 1.5..1.9 falls inside the
  // window.
  ASSERT_EQ(p.words.size(), 1u);
  EXPECT_EQ(p.words[0].word, "nice");
  EXPECT_EQ(p.base_name, "card-02-n1-clutch-tiktok");
  // The recommendation is reported missing in two different lines, one for the hook style and one
  // for the layout; each must appear exactly once. The closing newline in each string makes sure
  // nothing more follows on that line.
  for (const char* line :
       {"[premise-render]   first-frame verify failed: first-frame verification is not available "
        "in this build -- rendering as-is\n",
        "[premise-render]   hook-style auto-resolve failed: peer-conformance recommendation is not "
        "available in this build; falling back to text_overlay\n",
        "[premise-render]   re-transcribing card #2 window for tight captions...\n",
        "[premise-render]   [WARN] retranscribe failed: speech recognition is not available in "
        "this build — using upstream words\n",
        "[premise-render]   peer-conformance unavailable: peer-conformance recommendation is not "
        "available in this build\n"})
    EXPECT_EQ(count(log, line), 1u) << line << "in:\n" << log;

  // With the optional steps switched off nothing about them is logged.
  o.verify_open = false;
  o.retranscribe = false;
  o.hook_style = "text_overlay";
  // Naming a layout matters for the silence as well: choosing one automatically would ask for the
  // missing recommendation and log it.
  o.layout_style = "hybrid";
  auto [quiet, quiet_log] = plan(basic_card(), o);
  EXPECT_EQ(quiet_log, "");
  EXPECT_EQ(quiet.filter_graph, build_hybrid_filter());
  // Switching re-transcription off still leaves the upstream words in the plan.
  EXPECT_EQ(quiet.words.size(), 1u);
}

TEST_F(CardPlans, WindowAtTheSourceEnds) {
  CardOptions o;
  o.verify_open = o.retranscribe = false;
  o.hook_style = "text_overlay";
  o.layout_style = "center_crop";
  // An edge outside the source is moved to 0 or 6. A window that starts past the end (7..9) or has
  // no length (3..3) cannot be cut and is refused.
  static const struct {
    double start, end;
    double want_start, want_end;  // negative: refused
  } cases[] = {
      {-2.0, 1.5, 0.0, 1.5}, {4.5, 9.0, 4.5, 6.0}, {0.0, 6.0, 0.0, 6.0},
      {7.0, 9.0, -1, -1},    {3.0, 3.0, -1, -1},
  };
  for (const auto& c : cases) {
    Json card = basic_card();
    card["t_start_estimated"] = c.start;
    card["t_end_estimated"] = c.end;
    // An accepted start is at least 0, so a negative value is free to mark the refused rows.
    if (c.want_start < 0) {
      EXPECT_THROW(plan(card, o), Error) << c.start;
      continue;
    }
    auto [p, log] = plan(card, o);
    EXPECT_DOUBLE_EQ(p.start, c.want_start);
    EXPECT_DOUBLE_EQ(p.end, c.want_end);
    EXPECT_DOUBLE_EQ(p.duration, c.want_end - c.want_start);
    // The comparison turns into 1 or 0: one note when an edge was moved, as for -2.0..1.5, and
    // none for 0..6, which fits exactly.
    EXPECT_EQ(count(log, "cut to the source"),
              static_cast<size_t>(c.start != c.want_start || c.end != c.want_end))
        << log;
  }
}

// The hook style decides whether the hook stays in the plan, while the caption is the same under
// every style. Suppression is logged when there was a hook to drop, which is why "shorts" with
// "none" logs nothing.
TEST_F(CardPlans, TextsAndHookStyles) {
  CardOptions o;
  o.verify_open = o.retranscribe = false;
  o.layout_style = "center_crop";
  static const struct {
    const char* platform;
    const char* hook_style;
    bool recommender;  // a recommendation step that answers "creator_face_intro"
    const char* hook;
    const char* caption;
    const char* logged;  // expected log part, or empty
  } cases[] = {
      {"tiktok", "text_overlay", false, "WAIT FOR IT", "the clutch", ""},
      {"tiktok", "none", false, "", "the clutch",
       "hook_style=none -> suppressing text overlay (was \"WAIT FOR IT\")"},
      {"tiktok", "creator_face_intro", false, "", "the clutch",
       "hook_style=creator_face_intro -> suppressing text overlay"},
      {"tiktok", "auto", true, "", "the clutch", "hook_style=creator_face_intro"},
      {"tiktok", "auto", false, "WAIT FOR IT", "the clutch", "falling back to text_overlay"},
      // A platform without texts, and one with only a thumbnail title.
      {"shorts", "none", false, "", "", ""},
      {"x", "text_overlay", false, "", "Thumb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.hook_style);
    o.platform = c.platform;
    o.hook_style = c.hook_style;
    // The options are shared by all rows, so the step has to be cleared. Otherwise the answer
    // given in the first "auto" row would also serve the second, which expects the fallback.
    o.steps.recommend = nullptr;
    if (c.recommender)
      o.steps.recommend = [](const auto&, const auto&) {
        return PeerRecommendation{"creator_face_intro", ""};
      };
    auto [p, log] = plan(basic_card(), o);
    EXPECT_EQ(p.hook, c.hook);
    EXPECT_EQ(p.caption, c.caption);
    // An empty expectation is the strict case: the whole log must then be empty.
    if (*c.logged)
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
  }
}

TEST_F(CardPlans, LayoutChoice) {
  // The box ends at 240+64=304 and 120+48=168, inside the 320x180 source.
  const Json cam{{"facecam_found", true},
                 {"facecam_box_px", {{"x", 240}, {"y", 120}, {"w", 64}, {"h", 48}}}};
  const Json no_cam{{"facecam_found", false}};
  // Styles that need a camera turn into center_crop with a note when the layout has none, whether
  // the style was requested or hinted. "hybrid" and "halden_blur_with_cam" are kept without a
  // camera, and "auto" without layout data picks center_crop silently, as nothing was downgraded.
  static const struct {
    const char* style;
    int layout;        // 0 none, 1 without camera, 2 with camera
    const char* hint;  // recommendation's layout hint; null: no recommendation step
    const char* chosen;
    bool downgraded;
  } cases[] = {
      {"auto", 0, nullptr, "center_crop", false},
      {"auto", 2, nullptr, "facecam_on_top", false},
      {"auto", 2, "", "facecam_on_top", false},
      {"auto", 2, "circle_overlay", "circle_overlay", false},
      {"auto", 1, "facecam_corner_top_left", "center_crop", true},
      {"circle_overlay", 0, nullptr, "center_crop", true},
      {"facecam_corner_bottom_right", 1, nullptr, "center_crop", true},
      {"facecam_corner_bottom_right", 2, nullptr, "facecam_corner_bottom_right", false},
      {"hybrid", 0, nullptr, "hybrid", false},
      {"halden_blur_with_cam", 1, nullptr, "halden_blur_with_cam", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " layout=" + std::to_string(c.layout));
    CardOptions o;
    o.verify_open = o.retranscribe = false;
    o.hook_style = "text_overlay";
    o.layout_style = c.style;
    if (c.layout) o.layout_info = c.layout == 2 ? cam : no_cam;
    if (c.hint) {
      // A copy of the hint is captured, so the stored step owns its text. A null hint installs no
      // step, while an empty one installs a step without a layout opinion; with a camera both end
      // in facecam_on_top.
      std::string hint = c.hint;
      o.steps.recommend = [hint](const auto&, const auto&) {
        return PeerRecommendation{"text_overlay", hint};
      };
    }
    auto [p, log] = plan(basic_card(), o);
    EXPECT_EQ(p.layout_style, c.chosen);
    // The graph is compared with one built for the chosen style, not the requested one, so a
    // downgrade that changed just the name would be noticed.
    EXPECT_EQ(p.filter_graph,
              build_filter_for_style(c.chosen, o.layout_info.value_or(Json()), std::nullopt, 1.0));
    EXPECT_EQ(count(log, "no facecam in layout JSON; downgrading"), c.downgraded ? 1u : 0u) << log;
  }
}

TEST_F(CardPlans, OptionalStepsWhenPresent) {
  CardOptions o;
  o.hook_style = "text_overlay";
  o.layout_style = "center_crop";
  // The verdict moves the start by 2 s and still reports a bad frame. The plan must take the new
  // start, 1.0 to 3.0, and log a warning beside the shift.
  o.steps.first_frame = [](const fs::path&, double start, double) {
    return FirstFrameVerdict{start + 2.0, false, 2, "menu"};
  };
  // The word is placed relative to the window the step receives, so it lies inside it whichever
  // start the first-frame step chose. No enriched clips are set, so "fresh" can have no other
  // origin.
  o.steps.transcribe = [](const fs::path&, double s, double e, const auto&) {
    return Json::array(
        {Json{{"t_start", s + 0.1}, {"t_end", e - 0.1}, {"word", "fresh"}, {"p", 0.8}}});
  };
  auto [p, log] = plan(basic_card(), o);
  EXPECT_EQ(p.start, 3.0);
  // The end stays at 3.5 when the start moves, so the clip gets shorter: 3.5 - 3.0.
  EXPECT_EQ(p.duration, 0.5);
  ASSERT_EQ(p.words.size(), 1u);
  EXPECT_EQ(p.words[0].word, "fresh");
  EXPECT_NE(log.find("[premise-render]   first-frame shift 1.00 -> 3.00 (menu)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[premise-render]   [WARN] card #2 first frame still non-playable after 2 "
                     "push(es) -- menu"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("retranscribe failed"), std::string::npos);
}

}  // namespace
}  // namespace rvn::shorts
