// `reelvane cards` end to end: two cards of a generated clip with an upstream word list become
// two finished shorts (1080x1920, the settled window's length, the hook and the word captions on
// screen at their times), a third card outside the source fails alone, and each missing optional
// step is logged once per card.
#include <gtest/gtest.h>

#include "core/process.h"
#include "media/runner.h"
#include "shorts/layout.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

// Bright pixels (captions are white on the dark source) in rows [y0, y1) of the short at time t.
int bright_pixels(const fs::path& mp4, double t, int y0, int y1) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-hide_banner", "-loglevel",  "error",     "-ss",   std::to_string(t),
                 "-i",           mp4.string(), "-frames:v", "1",     "-f",
                 "rawvideo",     "-pix_fmt",   "gray",      "pipe:1"};
  core::ProcessResult r = core::run_process(o);
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  if (r.stdout_text.size() != 1080u * 1920u) return -1;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < 1080; ++x)
      n += static_cast<unsigned char>(r.stdout_text[static_cast<size_t>(y) * 1080 + x]) > 200;
  return n;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CardsCommand, RendersCardsIntoFinishedShorts) {
  testkit::TempDir tmp;
  fs::path src = tmp / "vod.mp4";
  core::SpawnOptions gen;
  gen.executable = media::FF();
  gen.arguments = {"-hide_banner", "-loglevel", "error",     "-y",
                   "-f",           "lavfi",     "-i",        "color=c=0x202020:s=640x360:r=30:d=5",
                   "-f",           "lavfi",     "-i",        "anullsrc=r=48000:cl=stereo",
                   "-t",           "5",         "-c:v",      "libx264",
                   "-preset",      "ultrafast", "-pix_fmt",  "yuv420p",
                   "-c:a",         "aac",       src.string()};
  ASSERT_TRUE(core::run_process(gen).ok());

  auto card = [](int rank, const char* arch, double s, double e, const char* hook) {
    return Json{{"rank", rank},
                {"rank_input", 1},
                {"premise_archetype", arch},
                {"t_start_estimated", s},
                {"t_end_estimated", e},
                {"platform_variants", {{"tiktok", {{"hook_overlay", hook}, {"caption", "gg"}}}}}};
  };
  testkit::write_text(tmp / "cards.json",
                      Json{{"cards", Json::array({card(1, "n1_clutch", 0.5, 2.5, "WATCH THIS"),
                                                  card(2, "Cope / Rant!", 1.5, 3.5, ""),
                                                  card(3, "late", 9.0, 12.0, "")})}}
                          .dump());
  testkit::write_text(
      tmp / "enriched.json",
      Json{{"clips",
            Json::array({Json{
                {"rank", 1},
                {"words",
                 Json::array(
                     {Json{{"t_start", 2.2}, {"t_end", 2.8}, {"word", "BOOM"}, {"p", 0.95}}})}}})}}
          .dump());
  fs::path out = tmp / "out";
  auto r = testkit::run_reelvane(
      {"cards", (tmp / "cards.json").string(), "--video", src.string(), "--enriched",
       (tmp / "enriched.json").string(), "--outdir", out.string(), "--no-nvenc", "--layout-file",
       (tmp / "missing-layout.json").string()},
      testkit::isolated_env(tmp.path()));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const fs::path first = out / "card-01-n1-clutch-tiktok.mp4";
  const fs::path second = out / "card-02-cope-rant-tiktok.mp4";
  EXPECT_EQ(r.stdout_text, "  " + first.string() + "\n  " + second.string() + "\n");
  const std::string& log = r.stderr_text;
  EXPECT_NE(log.find("[premise-render] rendered 2 / 3 cards"), std::string::npos) << log;
  EXPECT_NE(log.find("[premise-render]   [ERR] card rank=3: card rank=3 window [9.00, 12.00] "
                     "lies outside the source (5.00s)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("loaded layout"), std::string::npos);
  // Each missing optional step: one line for each rendered card.
  for (const char* absent : {"first-frame verify failed:", "hook-style auto-resolve failed:",
                             "[WARN] retranscribe failed:", "peer-conformance unavailable:"})
    EXPECT_EQ(count(log, absent), 2u) << absent << "\n" << log;
  EXPECT_NE(log.find("[premise-render] card #2 arch=Cope / Rant! platform=tiktok [1.50, 3.50] "
                     "dur=2.0s hook=\"\" caption=\"gg\""),
            std::string::npos)
      << log;

  for (const fs::path& mp4 : {first, second}) {
    SCOPED_TRACE(mp4.filename().string());
    EXPECT_EQ(probe_video_dims(mp4), std::make_pair(1080, 1920));
    auto d = duration_from_banner(media_banner(mp4));
    ASSERT_TRUE(d);
    EXPECT_NEAR(*d, 2.0, 0.1);
    EXPECT_TRUE(fs::exists(fs::path(mp4).replace_extension(".ass")));
  }
  // The hook sits in the upper third after its start; nothing is there before it.
  EXPECT_LT(bright_pixels(first, 0.3, 100, 700), 50);
  EXPECT_GT(bright_pixels(first, 1.5, 100, 700), 500);
  // The word (2.2 s on the source, 0.7 s into the second short) is shown then, not before.
  EXPECT_LT(bright_pixels(second, 0.2, 1100, 1600), 50);
  EXPECT_GT(bright_pixels(second, 1.1, 1100, 1600), 500);
}

TEST(CardsCommand, RefusesMissingInputsInOrder) {
  testkit::TempDir tmp;
  testkit::write_text(tmp / "empty.json", R"({"cards": []})");
  testkit::write_text(tmp / "video.mp4", "x");
  auto env = testkit::isolated_env(tmp.path());
  static const struct {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"--video", "nope.mp4", "--enriched", "nope.json"}, 2, "VOD not found: nope.mp4"},
      {{"--video", "VIDEO", "--enriched", "nope.json"}, 2, "Enriched JSON not found: nope.json"},
      {{"--video", "VIDEO"}, 0, "No cards in input — nothing to render."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cards", (tmp / "empty.json").string(), "--outdir",
                                     (tmp / "out").string()};
    for (const auto& a : c.args) args.push_back(a == "VIDEO" ? (tmp / "video.mp4").string() : a);
    auto r = testkit::run_reelvane(args, env);
    EXPECT_EQ(r.exit_code, c.code) << c.text;
    EXPECT_NE(r.stderr_text.find(c.text), std::string::npos) << r.stderr_text;
  }
  auto missing_cards =
      testkit::run_reelvane({"cards", (tmp / "none.json").string(), "--video",
                             (tmp / "video.mp4").string(), "--outdir", (tmp / "out").string()},
                            env);
  EXPECT_EQ(missing_cards.exit_code, 2);
  EXPECT_NE(missing_cards.stderr_text.find("Cards JSON not found: "), std::string::npos);
}

}  // namespace
}  // namespace rvn::shorts
