// The reward-popup detector on whole generated HUD clips with real OCR: every true popup found
// once with its kind, distractors never counted, a blind self-location that says so, and the
// command's output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/process.h"
#include "core/text.h"
#include "detect/locate.h"
#include "detect/popup.h"
#include "media/runner.h"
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

struct Popup {
  const char* xp;
  const char* words;
  double t0;  // on screen from t0 for 2.2 s
};

// A 720p clip of popups drawn 70 % opaque (DejaVu, an XP line over a medal line) whose letters
// mix with the blue scene and stay under the first look's threshold. The scene is a check of
// 9-pixel squares whose bright squares pass that threshold themselves, or (`checked` false) one
// blue, which whole-frame reading gets through quickly.
fs::path translucent_clip(const fs::path& dir, const std::string& name,
                          const std::vector<Popup>& popups, double seconds, bool checked = true) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf";
  EXPECT_TRUE(fs::exists(font));
  auto line = [&](const std::string& text, int size, int y, const char* colour, double t0) {
    return fmt::format(
        ",drawtext=fontfile={}:text='{}':fontsize={}:x=780:y={}:fontcolor={}@0.7:borderw=3:"
        "bordercolor=black@0.6:enable='between(t,{},{})'",
        font, text, size, y, colour, t0, t0 + 2.2);
  };
  cv::Mat scene(720, 1280, CV_8UC3);
  for (int y = 0; y < scene.rows; ++y)
    for (int x = 0; x < scene.cols; ++x)
      scene.at<cv::Vec3b>(y, x) = !checked              ? cv::Vec3b(150, 100, 60)
                                  : (x / 9 + y / 9) % 2 ? cv::Vec3b(210, 140, 80)
                                                        : cv::Vec3b(120, 80, 50);
  fs::path still = dir / (name + ".png");
  EXPECT_TRUE(cv::imwrite(still.string(), scene));
  std::string graph = "null";
  for (const Popup& p : popups)
    graph += line(p.xp, 40, 160, "0xffe14d", p.t0) +
             line(p.words, 34, 212, checked ? "0xe0e0e0" : "0xd8d8d8", p.t0);
  fs::path video = dir / (name + ".mp4");
  core::SpawnOptions make;
  make.executable = media::FF();
  make.arguments = {"-v", "error", "-y", "-loop", "1", "-framerate", "30", "-t",
                    fmt::format("{}", seconds), "-i", still.string(), "-vf", graph, "-c:v",
                    "libx264", "-pix_fmt", "yuv420p", "-crf", "18", video.string()};
  make.timeout_seconds = 120;
  core::ProcessResult made = core::run_process(make);
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  return video;
}

// Only the second, fainter look reads a translucent popup; the scene alone reads as nothing at
// either look.
TEST(PopupClip, TranslucentPopupsAreReadAtASecondLook) {
  testkit::TempDir tmp;
  fs::path video = translucent_clip(tmp.path(), "translucent",
                                    {{"+800 XP", "ELIMINATION", 1.0},
                                     // read at the second look too, and still refused
                                     {"+50 XP", "ELIMINATION ASSIST", 4.6},
                                     {"+2,400 XP", "KNOCKED", 8.2}},
                                    11);
  PopupOptions o;
  o.finish_policy = "separate";
  o.hud_region = "0.55,0.15,0.9,0.45";
  Detection d = detect(video, o);
  expect_events(d.events, {{1.0, "elim"}, {8.2, "knock"}}, DEFAULT_STEP);
  // The first look alone reads none of them.
  SampledVideo v(video);
  cv::Mat frame;
  int64_t index = 0;
  // Frames whose index is a multiple of the stride: the first is frame 0, the second 2 s in.
  int64_t two_seconds = std::llround(2.0 * v.fps());
  ASSERT_TRUE(v.next(two_seconds, &frame, &index) && v.next(two_seconds, &frame, &index));
  ASSERT_EQ(index, two_seconds);
  // Tesseract's preprocessing is what the two looks differ in, whichever engine is set.
  std::unique_ptr<OcrEngine> first = make_tesseract_engine(popup::crop_text());
  std::unique_ptr<OcrEngine> second = make_tesseract_engine(popup::faint_crop_text());
  cv::Mat part = crop(frame, Fracs{0.55, 0.15, 0.9, 0.45});
  std::string at_first, at_second;
  for (const OcrDetection& det : first->read(part)) at_first += core::lower(det.text);
  for (const OcrDetection& det : second->read(part)) at_second += core::lower(det.text);
  std::erase(at_first, ' ');
  std::erase(at_second, ' ');
  EXPECT_EQ(popup::classify(at_first), "") << at_first;
  EXPECT_EQ(popup::classify(at_second), "elim") << at_second;
}

// A clip whose popups are all translucent is blind to self-location's first look at whole
// frames; the second look locates the popup and its kills are found. A clip of translucent
// distractors stays blind at both looks and gives no kills.
TEST(PopupClip, TranslucentPopupsAreLocatedAtASecondLook) {
  if (engine_kind("popup") != "tesseract") GTEST_SKIP() << "the second look is Tesseract's";
  testkit::TempDir tmp;
  fs::path kills = translucent_clip(tmp.path(), "kills",
                                    {{"+800 XP", "ELIMINATION", 1.0},
                                     {"+1,000 XP", "HEADSHOT ELIMINATION", 5.8},
                                     {"+2,400 XP", "KNOCKED", 10.6}},
                                    14, false);
  // The first look alone finds no popup anywhere in it.
  LocateOptions first;
  first.scan_fps = 2.0;
  first.need_hits = 1;
  first.lock_hits = 1;
  std::unique_ptr<OcrEngine> frames = make_tesseract_engine(frame_text());
  first.ocr = frames.get();
  EXPECT_FALSE(locate(kills, popup::fn_popup_boxes, first));

  reset_located_cache();
  std::vector<std::string> decisions;
  PopupOptions o;
  o.finish_policy = "separate";
  o.progress = [&](double f, const std::string& m) {
    if (f == 0.0 && m.rfind("locat", 0) == 0) decisions.push_back(m);
  };
  Detection d = detect(kills, o);
  ASSERT_FALSE(decisions.empty());
  EXPECT_EQ(decisions.back().rfind("located +XP HUD popup: ", 0), 0u) << decisions.back();
  expect_events(d.events, {{1.0, "elim"}, {5.8, "elim"}, {10.6, "knock"}}, DEFAULT_STEP);

  fs::path distractors = translucent_clip(tmp.path(), "distractors",
                                          {{"+50 XP", "ELIMINATION ASSIST", 1.0},
                                           {"+150 XP", "SURVIVAL", 4.6},
                                           {"+2,400 XP", "SHIELD CRACKED", 8.2}},
                                          11, false);
  reset_located_cache();
  EXPECT_TRUE(detect(distractors, o).events.empty());
  EXPECT_FALSE(located_region());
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
