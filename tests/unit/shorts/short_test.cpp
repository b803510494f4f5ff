// Shorts from clips: the trim window, the file names, what a banner says about a source, the
// one-card record and the layout choices; then the command line on files that cannot become a
// short (nothing is rendered there).
#include "shorts/short.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/process.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

TEST(ShortWindow, AroundTheKillOrTheClipsLastSeconds) {
  static const struct {
    double duration;
    std::optional<double> kill, last;
    double start, length;
  } cases[] = {
      {60, 52.0, {}, 49.5, 10.5},  // the usual window
      {60, 59.0, {}, 56.5, 3.5},   // cut at the end of the file
      {60, 1.0, {}, 0.0, 10.5},    // a kill near the start lands early in the short
      {60, 0.0, {}, 0.0, 10.5},
      {60, 60.0, {}, 57.5, 2.5},  // the very last moment is still in the clip
      {15, {}, {}, 0.0, 15.0},    // last 22 s of a 15 s clip: the whole clip
      {60, {}, {}, 38.0, 22.0},
      {60, {}, 5.0, 55.0, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration << " " << c.kill.value_or(-1));
    TrimWindow w = short_window(c.duration, c.kill, c.last, DEFAULT_PRE, DEFAULT_POST);
    EXPECT_DOUBLE_EQ(w.start, c.start);
    EXPECT_DOUBLE_EQ(w.length, c.length);
  }
  // A kill outside the file would make a short without it.
  for (double kill : {60.01, 75.0, -0.5}) {
    try {
      short_window(60, kill, std::nullopt, DEFAULT_PRE, DEFAULT_POST);
      ADD_FAILURE() << kill;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("lies outside the clip (60.00s long)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ShortNames, StemsAreSafeAndShort) {
  static const struct {
    const char* src;
    const char* stem;
  } cases[] = {
      {"/clips/my clip (1).mp4", "my_clip_1_"},
      {"Fortnite 2026.03.01 - 20.15.33.mkv", "Fortnite_2026_03_01_-_20_15_33"},
      {"clip ünïcode ✓ 01.mp4", "clip_n_code_01"},
      {"✓✓✓.mp4", "_"},
      {".mp4", "_mp4"},  // a dot file: the whole name is the stem
      {"", "clip"},
      {"a_very_long_name_that_goes_on_and_on_and_on_and_on_forever.mp4",
       "a_very_long_name_that_goes_on_and_on_and_on_and_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_stem(c.src), c.stem) << c.src;
  }
  EXPECT_EQ(short_file_name("/clips/my clip (1).mp4"), "my_clip_1__short.mp4");
}

TEST(ShortSource, BannerSaysDurationAndVideo) {
  const std::string video =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
      "  Duration: 00:01:02.50, start: 0.000000, bitrate: 4000 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080\n"
      "  Stream #0:1[0x2](und): Audio: aac (LC), 48000 Hz, stereo\n";
  SourceFacts f = source_facts(video);
  EXPECT_DOUBLE_EQ(f.duration, 62.5);
  EXPECT_TRUE(f.has_video);

  const std::string audio =
      "Input #0, wav, from 'a.wav':\n  Duration: 01:00:00.25, bitrate: 1411 kb/s\n"
      "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, 2 channels\n";
  f = source_facts(audio);
  EXPECT_DOUBLE_EQ(f.duration, 3600.25);
  EXPECT_FALSE(f.has_video);
  // A cover picture's title that says ": Video:" outside a stream line is not a stream.
  f = source_facts("  Duration: N/A\n  title           : Video: my stream\n");
  EXPECT_DOUBLE_EQ(f.duration, 0.0);
  EXPECT_FALSE(f.has_video);
}

TEST(ShortCard, OneCardForTheWholeClip) {
  Json card = one_card_record("/tmp/x/clip_trim.mp4", 10.4567, "NO WAY", 3);
  EXPECT_EQ(
      card,
      (Json{{"rank", 3},
            {"rank_input", -1},
            {"premise_archetype", "n1_clutch"},
            {"card_id", "clip_trim"},
            {"t_start_estimated", 0.0},
            {"t_end_estimated", 10.46},
            {"confidence", 1.0},
            {"caption_kind", "observation"},
            {"platform_variants", {{"tiktok", {{"hook_overlay", "NO WAY"}, {"caption", ""}}}}}}));
}

TEST(ShortLayout, ChoicesBecomeOptions) {
  for (const char* on : {"on", "1", "TRUE", " yes "}) EXPECT_TRUE(facecam_requested(on)) << on;
  for (const char* off : {"off", "", "0", "no", "maybe"})
    EXPECT_FALSE(facecam_requested(off)) << off;

  ShortOptions o;
  choose_layout("", o);
  choose_layout("game", o);
  EXPECT_FALSE(o.layout_style);
  EXPECT_EQ(o.facecam, "off");
  choose_layout("Halden_Blur", o);
  EXPECT_EQ(o.layout_style, "halden_blur");
  choose_layout("facecam", o);
  EXPECT_EQ(o.facecam, "on");
  EXPECT_THROW(choose_layout("circle_overlay", o), Error);
}

// The command line, on inputs that never reach an encode.
TEST(ShortCommand, RefusalsAndSkippedFiles) {
  testkit::TempDir tmp;
  auto env = testkit::isolated_env(tmp.path());
  auto missing = testkit::run_reelvane({"short", (tmp / "nope.mp4").string()}, env);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.stderr_text.find("path not found: " + (tmp / "nope.mp4").string()),
            std::string::npos);

  fs::path folder = tmp / "clips";
  fs::create_directories(folder);
  testkit::write_text(folder / "notes.txt", "not a clip");
  auto empty = testkit::run_reelvane({"short", folder.string()}, env);
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.stderr_text.find("no video files in " + folder.string()), std::string::npos);

  // An audio-only file with a video extension, and a file that is not media at all.
  core::SpawnOptions gen;
  gen.executable = "ffmpeg";
  gen.arguments = {"-v",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=440:duration=1",
                   "-c:a",
                   "aac",
                   "-f",
                   "mp4",
                   (folder / "voice.mp4").string()};
  gen.timeout_seconds = 60;
  ASSERT_EQ(core::run_process(gen).exit_code, 0);
  testkit::write_text(folder / "broken.mkv", "not media");
  fs::path out = tmp / "out";
  auto r =
      testkit::run_reelvane({"short", folder.string(), "--kill", "12", "--out", out.string()}, env);
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  EXPECT_TRUE(r.stdout_text.empty()) << r.stdout_text;
  const std::string& e = r.stderr_text;
  EXPECT_NE(e.find("[make_shorts] --kill ignored for a folder (per-file kill unknown); using "
                   "--last\n[make_shorts] 2 clip(s) -> " +
                   out.string()),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("[make_shorts] (1/2) broken.mkv ...\n[make_shorts]   skip: could not read " +
                   (folder / "broken.mkv").string()),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("[make_shorts] (2/2) voice.mp4 ...\n[make_shorts]   skip: voice.mp4 has no "
                   "video stream (audio-only) - skipping"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("[make_shorts] no shorts produced"), std::string::npos) << e;
  // Nothing was written for files that were skipped.
  EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));

  // The whole-clip entry refuses a file without a duration.
  auto whole = testkit::run_reelvane(
      {"clip-short", (folder / "broken.mkv").string(), out.string(), "Fortnite"}, env);
  EXPECT_EQ(whole.exit_code, 1);
  EXPECT_NE(
      whole.stderr_text.find("could not read duration of " + (folder / "broken.mkv").string()),
      std::string::npos)
      << whole.stderr_text;
}

}  // namespace
}  // namespace rvn::shorts
