// The per-game dispatch and `reelvane detect`: game names, the popup first for Fortnite with the
// counter as its fallback, Valorant's kill rows only, and the JSON contract of the command.
#include "detect/dispatch.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "detect/counter.h"
#include "detect/locate.h"
#include "testkit/testkit.h"

namespace rvn::detect {
namespace {

namespace fs = std::filesystem;
using testkit::fixture_file;

TEST(DetectGame, GameNames) {
  EXPECT_EQ(normalise_game("Valorant"), "valorant");
  EXPECT_EQ(normalise_game(" FORTNITE "), "fortnite");
  EXPECT_EQ(normalise_game(""), "fortnite");
  try {
    detect_game("/nonexistent/clip.mp4", "apex");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "game must be fortnite or valorant");
  }
}

// An environment variable for the life of the object (absent: unset).
class Setting {
 public:
  Setting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    set(value);
  }
  ~Setting() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      setenv(name_, v->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Crop-frame folders of the counter left in `folder`.
size_t counter_folders(const fs::path& folder) {
  return std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& e) {
    return e.path().filename().string().rfind("elimc-", 0) == 0;
  });
}

bool counter_read(const std::vector<std::string>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("reading elim counter", 0) == 0;
  });
}

TEST(DetectGame, FortnitePopupFirstThenTheCounter) {
  // Temporary folders go to a private place, so that what is left there is this test's.
  testkit::TempDir tmp;
  Setting private_tmp("TMPDIR", tmp.path().string());
  std::vector<std::string> messages;
  auto progress = [&](double, const std::string& m) { messages.push_back(m); };
  const std::string fallback = "+XP popup was blind; falling back to the Fortnite elim counter";
  reset_located_cache();
  Detection d = detect_game(fixture_file("hud_fortnite_popup"), "fortnite", progress);
  ASSERT_FALSE(d.events.empty());
  for (const KillEvent& e : d.events) EXPECT_EQ(e.source, "fortnite_visual_hud_ocr");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fallback), 0);
  // The popup scan's decode wrote the counter's frames on the side; with kills found they are
  // never read, and they go with their folder.
  EXPECT_FALSE(counter_read(messages));
  EXPECT_EQ(counter_folders(tmp.path()), 0u);

  // No popup (the player switched it off), but the counter stack: its steps at the default
  // 0.5 reads a second (the knock at 4.5 s and the elimination at 8.5 s, each confirmed by its
  // second read; ffmpeg's sample i shows the frame nearest to 2i s, up to a second later), each
  // kill 0.35 s before the read that confirmed it.
  reset_located_cache();
  messages.clear();
  d = detect_game(fixture_file("hud_fortnite_counter"), "fortnite", progress);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fallback), 1);
  // The counter reads only after the popup scan has said it was blind.
  auto said = std::find(messages.begin(), messages.end(), fallback);
  EXPECT_FALSE(counter_read({messages.begin(), said}));
  EXPECT_TRUE(counter_read({said, messages.end()}));
  EXPECT_EQ(counter_folders(tmp.path()), 0u);
  EXPECT_NEAR(d.duration, 30.0, 0.05);
  ASSERT_GE(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].kind, "knock");
  EXPECT_EQ(d.events[0].banner, 6.0);
  EXPECT_EQ(d.events[1].kind, "elim");
  EXPECT_EQ(d.events[1].banner, 10.0);
  for (const KillEvent& e : d.events) {
    EXPECT_EQ(e.source, "fortnite_elim_counter_ocr");
    EXPECT_EQ(e.raw, "Fortnite HUD elimination counter");
    EXPECT_EQ(e.kill, core::round_half_even(e.banner - 0.35, 2));
    EXPECT_FALSE(e.confirmed);
  }

  // No popup, no counter: an empty list, not an error.
  reset_located_cache();
  messages.clear();
  d = detect_game(fixture_file("gameplay_720p60"), "Fortnite", progress);
  EXPECT_TRUE(d.events.empty());
  EXPECT_NEAR(d.duration, 4.0, 0.05);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fallback), 1);
  reset_located_cache();
}

TEST(DetectGame, CounterFallbackFailureIsAReport) {
  // The counter's engine cannot start: the fallback fails after the popup scan has written its
  // frames, and that is still a report and no kills, never an error, and no frames are left.
  testkit::TempDir tmp;
  Setting private_tmp("TMPDIR", tmp.path().string());
  Setting broken("RVN_OCR_ENGINE_COUNTER", "no-such-engine");
  std::vector<std::pair<double, std::string>> reports;
  auto progress = [&](double f, const std::string& m) { reports.emplace_back(f, m); };
  reset_located_cache();
  Detection d = detect_game(fixture_file("hud_fortnite_counter"), "fortnite", progress);
  EXPECT_TRUE(d.events.empty());
  EXPECT_NEAR(d.duration, 30.0, 0.05);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(),
            std::make_pair(1.0, std::string("Fortnite elim-counter fallback unavailable (Error)")));
  EXPECT_EQ(counter_folders(tmp.path()), 0u);
  reset_located_cache();
}

TEST(DetectGame, CancelledScanLeavesNoFrames) {
  testkit::TempDir tmp;
  Setting private_tmp("TMPDIR", tmp.path().string());
  auto token = std::make_shared<core::CancelToken>();
  core::CancelScope scope(token);
  int scanned = 0;
  auto progress = [&](double, const std::string& m) {
    if (m.rfind("scanning", 0) == 0 && ++scanned == 3) token->cancel();
  };
  // Cancelled while the popup scan's decode writes the counter's frames beside it.
  reset_located_cache();
  EXPECT_THROW(detect_game(fixture_file("hud_fortnite_popup"), "fortnite", progress), Cancelled);
  EXPECT_LT(scanned, 10);  // of 40 samples: the walk stopped (frames already read may finish)
  EXPECT_EQ(counter_folders(tmp.path()), 0u);
  reset_located_cache();
}

TEST(DetectGame, SameOutcomeOnOneThreadOrMore) {
  // The readers work on several threads; what they find and say is that of one walk.
  const struct {
    const char* fixture;
    const char* game;
  } cases[] = {{"hud_fortnite_popup", "fortnite"}, {"hud_valorant_killfeed", "valorant"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::vector<std::string> outcome[2];
    for (int run = 0; run < 2; ++run) {
      Setting threads("RVN_DETECT_THREADS", run == 0 ? "1" : "3");
      reset_located_cache();
      auto progress = [&](double f, const std::string& m) {
        outcome[run].push_back(core::fmt3(f) + " " + m);
      };
      Detection d = detect_game(fixture_file(c.fixture), c.game, progress, "separate");
      for (const KillEvent& e : d.events) outcome[run].push_back(e.to_json().dump());
      outcome[run].push_back(core::fmt3(d.duration));
    }
    EXPECT_EQ(outcome[0], outcome[1]);
    EXPECT_GT(outcome[0].size(), 4u);
  }
  reset_located_cache();
}

// A Fortnite clip without a popup is decoded once for the popup scan and the counter: the
// counter's crop chain runs in one ffmpeg only, beside the scan's walk, and its kills come out.
TEST(DetectCommand, BlindFortniteClipSharesOneDecodeWithTheCounter) {
  testkit::TempDir tmp;
  const fs::path log = tmp / "ffmpeg-calls.txt";
  const fs::path wrapper = tmp / "ffmpeg-logged";
  testkit::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                   "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto env = testkit::isolated_env(tmp.path());
  env["RVN_FFMPEG"] = wrapper.string();
  auto r = testkit::run_reelvane({"detect", fixture_file("hud_fortnite_counter").string(), "--game",
                                  "fortnite", "--json"},
                                 env, 300);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  Json j = Json::parse(core::split_lines(r.stdout_text).at(0));
  ASSERT_GE(j["events"].size(), 2u) << j.dump();
  EXPECT_EQ(j["events"][0]["source"], "fortnite_elim_counter_ocr");
  const std::string chain =
      crop_frames_filter(1.0, counter::COUNTER_REGION, counter::crop_scale());
  std::vector<std::string> with_chain;
  for (const std::string& call : core::split_lines(testkit::read_text(log)))
    if (call.find(chain) != std::string::npos) with_chain.push_back(call);
  ASSERT_EQ(with_chain.size(), 1u) << testkit::read_text(log);
  EXPECT_NE(with_chain[0].find("split=2"), std::string::npos) << with_chain[0];
}

TEST(DetectCommand, ValorantJsonHoldsKillRowsOnly) {
  testkit::TempDir tmp;
  auto r = testkit::run_reelvane(
      {"detect", fixture_file("hud_valorant_killfeed").string(), "--game", "Valorant", "--json"},
      testkit::isolated_env(tmp.path()), 300);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("  .reading Valorant POV killfeed rows (Me)"), std::string::npos);
  std::vector<std::string> lines = core::split_lines(r.stdout_text);
  ASSERT_EQ(lines.size(), 1u) << r.stdout_text;
  Json j = Json::parse(lines[0]);
  EXPECT_EQ(j["game"], "valorant");
  EXPECT_NEAR(j["duration"].get<double>(), 14.0, 0.05);
  // Me killed Jett at 2 s and Reyna at 3 s (seen at 4 s: the scan reads every 2 s); the row
  // where Sova killed Me and other players' rows never become events.
  ASSERT_EQ(j["events"].size(), 2u) << j.dump();
  const struct {
    double t;
    const char* victim;
  } want[] = {{2.0, "Jett"}, {4.0, "Reyna"}};
  for (size_t i = 0; i < 2; ++i) {
    const Json& e = j["events"][i];
    EXPECT_EQ(e["banner"], want[i].t);
    EXPECT_EQ(e["kill"], core::round_half_even(want[i].t - 0.18, 2));
    EXPECT_EQ(e["kind"], "elim");
    EXPECT_EQ(e["raw"], std::string("Me -> ") + want[i].victim);
    EXPECT_EQ(e["source"], "valorant_killfeed_ocr");
    EXPECT_EQ(e["confidence"], 0.94);
  }
  ASSERT_EQ(j["segments"].size(), 2u);
  EXPECT_EQ(j["segments"][0]["start"], 0.0);
  EXPECT_EQ(j["segments"][0]["kill"], 1.82);

  // Failures: an unknown game, an unreadable file.
  r = testkit::run_reelvane({"detect", fixture_file("gameplay_720p60").string(), "--game", "apex"},
                            testkit::isolated_env(tmp.path()), 60);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("game must be fortnite or valorant"), std::string::npos);
  testkit::write_text(tmp.path() / "broken.mp4", "not a video");
  r = testkit::run_reelvane({"detect", (tmp.path() / "broken.mp4").string(), "--json"},
                            testkit::isolated_env(tmp.path()), 60);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.stdout_text.empty());
  EXPECT_NE(r.stderr_text.find("cannot read the video"), std::string::npos);
}

}  // namespace
}  // namespace rvn::detect
