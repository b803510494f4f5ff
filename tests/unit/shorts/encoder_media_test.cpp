// One real short: a window of a generated landscape clip with a caption script, a sound-effect
// cue and the three visual cues becomes a 1080x1920, 60 fps MP4 of the window's length, with the
// caption readable at its word's time, the flash at its cue and the loudness at the target.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/process.h"
#include "media/runner.h"
#include "render/quality.h"
#include "shorts/captions.h"
#include "shorts/ffmpeg_cut.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

void ffmpeg(const std::vector<std::string>& args) {
  core::SpawnOptions run;
  run.executable = media::FF();
  run.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  run.arguments.insert(run.arguments.end(), args.begin(), args.end());
  run.timeout_seconds = 120;
  core::ProcessResult r = core::run_process(run);
  ASSERT_TRUE(r.ok()) << r.stderr_text;
}

// Mean grey level of a box of a 1080x1920 frame.
double brightness(const cv::Mat& frame, int x0, int y0, int x1, int y1) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  return cv::mean(grey(cv::Rect(x0, y0, x1 - x0, y1 - y0)))[0];
}

std::string ocr(const fs::path& dir, const cv::Mat& frame, int x0, int y0, int x1, int y1) {
  cv::Mat grey, ink;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey(cv::Rect(x0, y0, x1 - x0, y1 - y0)), ink, 128, 255, cv::THRESH_BINARY_INV);
  fs::path png = dir / "ocr.png";
  cv::imwrite(png.string(), ink);
  core::SpawnOptions run;
  run.executable = "tesseract";
  run.arguments = {png.string(), "stdout", "--psm", "7"};
  run.environment = {{"OMP_THREAD_LIMIT", "1"}};
  run.timeout_seconds = 60;
  std::string text;
  for (char c : core::run_process(run).stdout_text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ClipEncoderMedia, WindowBecomesACaptionedLoudnessNormalisedShort) {
  testkit::TempDir dir;
  // A quiet 1280x720 30 fps source (a tone at about -32 LUFS) and a short click for the cue.
  fs::path src = dir / "source.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x303030:s=1280x720:r=30:d=7", "-f", "lavfi", "-i",
          "sine=f=440:r=48000:d=7,volume=0.3", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", src.string()});
  fs::path click = dir / "click.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=1500:r=48000:d=0.1,volume=0.5", click.string()});

  // The window 5.0..6.5 s: the seek's fine part is 5 s, so every in-graph time moves by 5 s.
  // "insane" is said at 5.5 s: on screen from 0.8 s (onset compensation) for 0.6 s.
  unsetenv("CAPTION_DELAY_SEC");
  fs::path ass = write_ass_for_clip(dir / "card.ass", {{5.5, 6.0, "insane", 0.9}}, 5.0, 6.5);
  ClipRequest r;
  r.src_video = src;
  r.out_mp4 = dir / "card.mp4";
  r.clip_start = 5.0;
  r.clip_end = 6.5;
  r.subtitle_ass = ass;
  r.fonts_dir = testkit::source_root() / "assets" / "fonts";
  r.sfx_inputs = {{click, 5600, -12.0, 0.1}};
  r.visual_fx_cues = Json::parse(R"([
    {"kind": "flash", "t_offset_sec": 0.2, "intensity": 0.6},
    {"kind": "shake", "t_offset_sec": 0.45, "duration_ms": 150},
    {"kind": "zoom_punch", "t_offset_sec": 1.2, "duration_ms": 200}
  ])");
  ASSERT_EQ(render_clip(r), r.out_mp4);
  EXPECT_TRUE(fs::exists(dir / "card.shift5000ms.ass"));

  cv::VideoCapture cap(r.out_mp4.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(cap.isOpened());
  EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), 1080);
  EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_HEIGHT), 1920);
  EXPECT_NEAR(cap.get(cv::CAP_PROP_FPS), 60.0, 0.01);
  std::vector<cv::Mat> frames;
  for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
  EXPECT_NEAR(static_cast<double>(frames.size()), 90.0, 1.0);  // 1.5 s at 60 fps
  ASSERT_GE(frames.size(), 85u);
  auto at = [&](double t) { return frames.at(static_cast<size_t>(t * 60 + 0.5)); };

  // The flash brightens the whole picture during its 90 ms only.
  double plain = brightness(at(0.1), 0, 0, 1080, 1920);
  EXPECT_GT(brightness(at(0.23), 0, 0, 1080, 1920), plain + 60);
  EXPECT_NEAR(brightness(at(0.4), 0, 0, 1080, 1920), plain, 3);

  // The caption sits above the bottom margin while its word is on screen, and not before.
  EXPECT_EQ(ocr(dir.path(), at(1.1), 100, 1300, 980, 1470), "INSANE");
  EXPECT_NEAR(brightness(at(0.6), 100, 1300, 980, 1470), plain, 3);

  render::AudioMetrics loud = render::audio_metrics(r.out_mp4);
  ASSERT_TRUE(loud.available) << loud.error;
  ASSERT_TRUE(loud.integrated_lufs);
  EXPECT_NEAR(*loud.integrated_lufs, -14.0, 1.0);
}

}  // namespace
}  // namespace rvn::shorts
