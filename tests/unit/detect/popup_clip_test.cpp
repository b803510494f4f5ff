// The reward-popup detector on whole generated HUD clips with real OCR: every true popup found
// once with its kind, distractors never counted, a blind self-location that says so, and the
// command's output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/text.h"
#include "detect/popup.h"
#include "testkit/testkit.h"

namespace rvn::detect {
namespace {

namespace fs = std::filesystem;
using testkit::fixture_file;
using testkit::fixture_truth;

struct Want {
  double t;  // when the popup appears
  const char* kind;
};

// Each wanted popup matched by exactly one event whose first sighting lies within one sampling
// step (plus the popup's fade-in) after it; no other events.
void expect_events(const std::vector<KillEvent>& events, const std::vector<Want>& want,
                   double step) {
  std::string got;
  for (const KillEvent& e : events) got += fmt::format("[{} {} '{}'] ", e.banner, e.kind, e.raw);
  ASSERT_EQ(events.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(got);
    EXPECT_EQ(events[i].kind, want[i].kind);
    EXPECT_GE(events[i].banner, want[i].t - 0.05);
    EXPECT_LE(events[i].banner, want[i].t + step + 0.3);
    EXPECT_NEAR(events[i].kill, std::max(0.0, events[i].banner - 0.5), 0.011);
  }
}

TEST(PopupClip, SelfLocatesAndFindsEachPopupOnce) {
  reset_located_cache();
  std::vector<std::string> messages;
  PopupOptions o;
  o.finish_policy = "separate";
  o.progress = [&](double, const std::string& m) { messages.push_back(m); };
  Detection d = detect(fixture_file("hud_fortnite_popup"), o);
  EXPECT_NEAR(d.duration, 16.0, 0.05);
  // The knock at 3.0 is first seen in the second stack slot, under a SHIELD CRACKED popup; the
  // elimination at 5.5 finishes it; the two eliminations at 10.6 and 11.2 are one double; the
  // headshot knock at 14.5 follows the double's popups at once, back in the top slot.
  expect_events(d.events, {{3.0, "knock"}, {5.5, "finish"}, {10.6, "multi"}, {14.5, "knock"}},
                DEFAULT_STEP);
  ASSERT_GE(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].finish_of, d.events[0].kill);
  auto located = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("located +XP HUD popup: (", 0) == 0;
  });
  ASSERT_NE(located, messages.end());
  ASSERT_TRUE(located_region());
  EXPECT_EQ(*located, "located +XP HUD popup: " + located_region()->text());
  EXPECT_EQ(messages.back(), "scanning 16/16s");
  // The region holds every popup slot of the clip, longer medal lines too, and little else.
  HudRegion r = *located_region();
  Json truth = fixture_truth("hud_fortnite_popup");
  for (const Json& p : truth["popups"]) {
    if (p["kind"].is_null()) continue;
    EXPECT_LE(r.x0, p["box"][0].get<double>() / 1920);
    EXPECT_LE(r.y0, p["box"][1].get<double>() / 1080);
    EXPECT_GE(r.x1, p["box"][2].get<double>() / 1920);
    EXPECT_GE(r.y1, p["box"][3].get<double>() / 1080);
  }
  EXPECT_LT(r.x1 - r.x0, 0.4);
  EXPECT_LT(r.y1 - r.y0, 0.5);
  reset_located_cache();
}

TEST(PopupClip, DistractorsNeverCount) {
  // XP lines without a kill medal, an assist, a reboot card and the player's own death screen.
  fs::path video = fixture_file("hud_fortnite_distractors");
  ASSERT_TRUE(fixture_truth("hud_fortnite_distractors")["kills"].empty());
  reset_located_cache();
  std::vector<std::pair<double, std::string>> decisions;
  PopupOptions o;
  o.progress = [&](double f, const std::string& m) {
    if (m.rfind("scanning", 0) != 0) decisions.emplace_back(f, m);
  };
  Detection d = detect(video, o);
  EXPECT_TRUE(d.events.empty());
  // No XP line with a kill medal anywhere: the popup cannot be located, the detector says so and
  // reads the centre banner only.
  ASSERT_FALSE(decisions.empty());
  EXPECT_EQ(decisions.back(),
            std::make_pair(0.0, std::string("could not locate the +XP HUD popup in this VOD -- "
                                            "scanning the center ELIMINATED banner only (pass "
                                            "--hud-region to override; no fake kills will be "
                                            "emitted)")));
  EXPECT_FALSE(located_region());
  // The fixed popup box reads every distractor and still counts none.
  PopupOptions fixed;
  fixed.auto_locate = false;
  fixed.finish_policy = "separate";
  EXPECT_TRUE(detect(video, fixed).events.empty());
}

TEST(PopupClip, CommandPrintsProgressAndOneLinePerKill) {
  testkit::TempDir tmp;
  fs::path video = fixture_file("hud_fortnite_popup");
  // The popup column by hand, in pixels of the 1080p frame; every second sample.
  auto r = testkit::run_reelvane({"popup-kills", video.string(), "--hud-region",
                                  "1100,200,1700,480@1920x1080", "--step", "0.8"},
                                 testkit::isolated_env(tmp.path()), 300);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> lines = core::split_lines(r.stdout_text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  .scanning 0/16s");
  std::vector<std::string> tail;
  bool after = false;
  for (const std::string& l : lines) {
    if (l.rfind("=== ", 0) == 0) after = true;
    if (after) tail.push_back(l);
  }
  ASSERT_EQ(tail.size(), 4u) << r.stdout_text;
  EXPECT_EQ(tail[0], "=== " + video.string() + "  (16s) -> 3 kills ===");
  // Folded: the knock confirmed by its finish, the double, the last knock.
  EXPECT_EQ(tail[1].substr(0, 32), "  kill@  2.7s  banner@3.2  [knoc");
  EXPECT_NE(tail[2].find("[multi]"), std::string::npos) << tail[2];
  EXPECT_NE(tail[3].find("[knock]"), std::string::npos) << tail[3];
}

}  // namespace
}  // namespace rvn::detect
