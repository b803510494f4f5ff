// Every look's graphs and the cuts on the real ffmpeg: each output must exist and be a 1920x1080,
// 60 fps segment of the expected length. Sources are one-second 1080p60 windows.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "core/error.h"
#include "media/cut_fx.h"
#include "media/effects_pass.h"
#include "media/kill_chain.h"
#include "media/looks.h"
#include "media/probe.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

constexpr double FRAME = 1.0 / 60.0;

struct VideoFacts {
  int width = 0;
  int height = 0;
  double fps = 0;
  double seconds = 0;
};

VideoFacts facts(const fs::path& file) {
  cv::VideoCapture capture(file.string(), cv::CAP_FFMPEG);
  VideoFacts f;
  if (!capture.isOpened()) return f;
  f.width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  f.height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  f.fps = capture.get(cv::CAP_PROP_FPS);
  f.seconds = detail::seg_dur(file);
  return f;
}

void expect_segment(const fs::path& file, double seconds, double tolerance = 1.5 * FRAME) {
  SCOPED_TRACE(file.filename().string());
  ASSERT_TRUE(fs::exists(file));
  VideoFacts f = facts(file);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_NEAR(f.fps, 60.0, 0.01);
  EXPECT_NEAR(f.seconds, seconds, tolerance);
}

// One accurate one-second cut of the gameplay clip, made once for the whole binary; the cut is
// itself the plain-cut check (the window's length, on the canvas, at 60 fps).
class CutFxMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    source_ = cut_window(testing::fixture("gameplay_1080p60"), 2.0, 3.0, dir_->path() / "src");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testkit::TempDir* dir_;
  static fs::path source_;
};
testkit::TempDir* CutFxMedia::dir_ = nullptr;
fs::path CutFxMedia::source_;

TEST_F(CutFxMedia, PlainCutIsTheWindow) {
  EXPECT_EQ(source_.filename(), "src.mp4");
  expect_segment(source_, 1.0);
  EXPECT_TRUE(detail::has_audio(source_));
}

class LookGraphs : public CutFxMedia, public ::testing::WithParamInterface<size_t> {};

// The kill graph first and after a cut, the body graph with and without a section change, and
// the intro graph, all accepted by ffmpeg and kept to the segment length.
TEST_P(LookGraphs, RunThroughTheEffectsPass) {
  const Look& look = STYLE_LOOK[GetParam()];
  const WhipDir whip = WHIP_DIRS[GetParam() % WHIP_DIRS.size()];
  const struct {
    const char* name;
    std::string graph;
  } runs[] = {
      {"kill_first", kill_fx(0.4, true, true, look, 0, 0, 1.18)},
      {"kill_cut", kill_fx(0.4, false, false, look, whip.dx, whip.dy, 0.28)},
      {"body", body_fx(false, look, whip.dx, whip.dy, false)},
      {"body_transition", body_fx(false, look, whip.dx, whip.dy, true)},
      {"intro", intro_fx(1.0, look)},
  };
  for (const auto& run : runs) {
    fs::path out = dir_->path() / (std::string(look.key) + "_" + run.name + ".mp4");
    ASSERT_NO_THROW(detail::apply(source_, out, run.graph, 1.0)) << run.graph;
    expect_segment(out, 1.0);
    fs::remove(out);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStyle, LookGraphs, ::testing::Range<size_t>(0, STYLE_COUNT),
                         [](const auto& info) { return std::string(STYLE_LOOK[info.param].key); });

TEST_F(CutFxMedia, VelocityCut) {
  static const struct {
    const char* name;
    const char* fixture;
    double kill, pre, post, ramp;
    double offset;  // where the kill lands in the segment
    bool audio;
  } cases[] = {
      {"slow-motion window with sound", "gameplay_1080p60", 2.0, 1.0, 0.5, 0.6, 0.6, true},
      {"no room after the kill: plain cut", "gameplay_1080p60", 2.0, 1.0, 0.2, 0.6, 1.0, true},
      {"kill 1.0 s into the source, pre longer", "gameplay_1080p60", 1.0, 2.0, 0.4, 1.0, 1.0, true},
      {"source without sound: picture only", "gameplay_no_audio", 1.0, 0.5, 0.5, 1.0, 0.5, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_->path() / ("vel" + std::to_string(++n));
    detail::VelocityCut cut;
    ASSERT_NO_THROW(cut = detail::velocity_cut(testing::fixture(c.fixture), 0.0, c.kill, c.pre,
                                               c.post, out, c.ramp));
    EXPECT_EQ(cut.file, mp4_path(out));
    EXPECT_NEAR(cut.kill_offset, c.offset, 1e-9);
    expect_segment(cut.file, c.offset + c.post);
    EXPECT_EQ(detail::has_audio(cut.file), c.audio);
  }
}

TEST_F(CutFxMedia, FailingCutNamesItself) {
  try {
    cut_window(dir_->path() / "missing.mp4", 0, 1, dir_->path() / "never");
    FAIL() << "a missing source must fail the cut";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cut missing.mp4 failed:\n")) << e.what();
  }
}

// The fixed chain of the replay command: a local window, a six-beat kill segment from it, and a
// clip used as it is.
TEST_F(CutFxMedia, FixedKillChain) {
  LocalWindow window =
      cut_local(testing::fixture("gameplay_1080p60"), 1.0, dir_->path() / "chain" / "_r_src01");
  EXPECT_DOUBLE_EQ(window.kill_offset, 1.0);
  expect_segment(window.file, 3.2);

  // D = 2.4: the kill at 1.6, a 0.6 s slow-motion and 0.2 s after it.
  fs::path seg = process_kill(window.file, window.kill_offset, 2.4, false,
                              dir_->path() / "chain" / "_r_seg01.mp4");
  expect_segment(seg, 2.4);
  EXPECT_TRUE(detail::has_audio(seg));

  AsisSegment asis = process_clip_asis(source_, std::nullopt, true, dir_->path() / "asis.mp4");
  EXPECT_NEAR(asis.length, 1.0, FRAME);
  EXPECT_DOUBLE_EQ(asis.K, 0.3);  // at least 0.3 s in, else 1 s before the end
  expect_segment(asis.file, 1.0);
  EXPECT_DOUBLE_EQ(process_clip_asis(source_, 0.7, false, dir_->path() / "asis2.mp4").K, 0.7);
}

// The VOD window through a stand-in downloader that records its arguments and writes the file.
TEST_F(CutFxMedia, VodWindowDownloadAndCache) {
  testkit::TempDir tmp;
  fs::path log = tmp / "args.txt";
  fs::path fake = testing::write_script(
      tmp / "yt-dlp", "printf '%s\\n' \"$@\" > '" + log.string() +
                          "'\nout=\"\"; prev=\"\"\nfor a in \"$@\"; do [ \"$prev\" = -o ] && "
                          "out=\"$a\"; prev=\"$a\"; done\n"
                          "head -c 300000 /dev/zero > \"${out%.%(ext)s}.mp4\"\n");
  ::setenv("RVN_YTDLP", fake.c_str(), 1);
  fs::path got = cut("2101", 59.6, 66.2, tmp / "vod_w1");
  EXPECT_EQ(got, tmp / "vod_w1.mp4");
  EXPECT_EQ(fs::file_size(got), 300000u);
  std::string args = testkit::read_text(log);
  EXPECT_NE(args.find("--download-sections\n*00:01:00-00:01:06\n"), std::string::npos) << args;
  EXPECT_NE(args.find("/videos/2101\n"), std::string::npos) << args;

  // A finished window is reused without running the downloader again.
  fs::remove(log);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cut("2101", 59.6, 66.2, tmp / "vod_w1"), got);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    src cached: vod_w1.mp4\n");
  EXPECT_FALSE(fs::exists(log));
  ::unsetenv("RVN_YTDLP");
}

}  // namespace
}  // namespace rvn::media
