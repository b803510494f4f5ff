// The title treatments burned for real: one short black clip through ffmpeg's subtitles filter
// (libass) with one treatment of each family in its own time slot, then the frames are read
// back. Each title must be drawn where its treatment puts it while its events run (read by OCR
// or by brightness) and be gone outside them, and libass must have found the intended fonts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>

#include "core/process.h"
#include "media/filter_text.h"
#include "media/runner.h"
#include "render/titles.h"
#include "testkit/testkit.h"

namespace rvn::render::titles {
namespace {

namespace fs = std::filesystem;

constexpr int FPS = 10;
constexpr double SCALE = 0.5;  // the clip is 960x540; the script space is 1920x1080

struct Burned {
  std::map<int, cv::Mat> frames;             // by frame number
  std::map<std::string, std::string> fonts;  // requested family -> face libass chose
};

int frame_at(double t) { return static_cast<int>(std::lround(t * FPS)); }

// Burns `events` over a black clip of `seconds` and keeps the frames at `times`.
Burned burn(const fs::path& dir, const Lines& events, double seconds,
            const std::vector<double>& times) {
  std::string script = HEADER;
  for (const std::string& e : events) script += e + "\n";
  fs::path ass = dir / "titles.ass";
  testkit::write_text(ass, script);
  fs::path fonts = testkit::source_root() / "assets" / std::string(FONTS_SUBDIR);
  std::string select;
  for (double t : times)
    select += (select.empty() ? "" : "+") + fmt::format("eq(n\\,{})", frame_at(t));
  std::string graph = "subtitles=filename='" + media::escape_filter_path(ass.string()) +
                      "':fontsdir='" + media::escape_filter_path(fonts.string()) + "',select='" +
                      select + "'";
  core::SpawnOptions run;
  run.executable = media::FF();
  run.arguments = {"-hide_banner", "-nostdin",
                   "-loglevel",    "verbose",
                   "-f",           "lavfi",
                   "-i",           fmt::format("color=c=black:s=960x540:r={}:d={}", FPS, seconds),
                   "-vf",          graph,
                   "-fps_mode",    "passthrough",
                   "-y",           (dir / "f%02d.png").string()};
  run.timeout_seconds = 120;
  core::ProcessResult r = core::run_process(run);
  EXPECT_TRUE(r.ok()) << core::last_lines(r.stderr_text, 20);
  Burned out;
  for (size_t i = 0; i < times.size(); ++i) {
    fs::path png = dir / fmt::format("f{:02d}.png", i + 1);
    out.frames[frame_at(times[i])] = cv::imread(png.string(), cv::IMREAD_COLOR);
  }
  static const std::regex FONTSELECT(R"(fontselect: \(([^,]+), \d+, \d+\) -> ([^,]+),)");
  for (std::sregex_iterator it(r.stderr_text.begin(), r.stderr_text.end(), FONTSELECT), end;
       it != end; ++it)
    out.fonts[(*it)[1]] = (*it)[2];
  return out;
}

// Mean grey level of a box given in script space (1920x1080).
double brightness(const cv::Mat& frame, int x0, int y0, int x1, int y1) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Rect box(static_cast<int>(x0 * SCALE), static_cast<int>(y0 * SCALE),
               static_cast<int>((x1 - x0) * SCALE), static_cast<int>((y1 - y0) * SCALE));
  return cv::mean(grey(box))[0];
}

double whole_frame(const cv::Mat& frame) { return brightness(frame, 0, 0, 1920, 1080); }

// Text read by Tesseract from a box of the frame (script space), upper-cased, blanks removed.
std::string ocr(const fs::path& dir, const cv::Mat& frame, int x0, int y0, int x1, int y1) {
  cv::Mat grey, crop;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Rect box(static_cast<int>(x0 * SCALE), static_cast<int>(y0 * SCALE),
               static_cast<int>((x1 - x0) * SCALE), static_cast<int>((y1 - y0) * SCALE));
  // Dark ink on white reads best.
  cv::threshold(grey(box), crop, 128, 255, cv::THRESH_BINARY_INV);
  fs::path png = dir / "ocr.png";
  cv::imwrite(png.string(), crop);
  core::SpawnOptions run;
  run.executable = "tesseract";
  run.arguments = {png.string(), "stdout", "--psm", "7"};
  run.environment = {{"OMP_THREAD_LIMIT", "1"}};
  run.timeout_seconds = 60;
  core::ProcessResult r = core::run_process(run);
  std::string text;
  for (char c : r.stdout_text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(TitleBurn, EachFamilyIsDrawnInItsWindowWithItsFonts) {
  testkit::TempDir dir;
  // Four families in turn: drop-anchored slam [0.55, 3.2], clean creator with the Arial credit
  // [3.6, 5.1], ransom collage [5.5, 7.0], editor title at the upper left [7.4, 8.9].
  Lines events = slam_title("Royale", "", 1.0);
  for (auto& l : clean_creator_title("Royale", "by nova", 1.5, 3.6, Json{{"style", "micro_type"}}))
    events.push_back(l);
  for (auto& l : ransom_title("ACE", "", 1.5, 5.5)) events.push_back(l);
  Json editor = {{"effect", "hype"}, {"x", 25}, {"y", 30}, {"size", 120}};
  for (auto& l : editable_title("Ace", "", 1.5, 7.4, Json(), editor)) events.push_back(l);

  const std::vector<double> times = {0.3, 2.0, 3.4, 4.5, 5.3, 6.6, 7.2, 8.0, 9.2};
  Burned b = burn(dir.path(), events, 9.5, times);
  ASSERT_EQ(b.frames.size(), times.size());
  for (const auto& [n, f] : b.frames) ASSERT_FALSE(f.empty()) << "frame " << n;
  auto at = [&](double t) { return b.frames.at(frame_at(t)); };

  // Nothing before the first title, between titles, or after the last.
  for (double t : {0.3, 3.4, 5.3, 7.2, 9.2}) EXPECT_LT(whole_frame(at(t)), 1.0) << "t=" << t;

  // Slam: the title stands at the centre after the impact.
  EXPECT_EQ(ocr(dir.path(), at(2.0), 560, 400, 1360, 575), "ROYALE");

  // Clean creator: the title at the centre and the credit line under it.
  EXPECT_EQ(ocr(dir.path(), at(4.5), 560, 400, 1360, 575), "ROYALE");
  EXPECT_GT(brightness(at(4.5), 860, 630, 1060, 660), 10.0);

  // Ransom: the paper cards fill the row around the centre, nothing far left or right.
  EXPECT_GT(brightness(at(6.6), 820, 440, 1100, 580), 80.0);
  EXPECT_LT(brightness(at(6.6), 0, 0, 500, 1080), 1.0);

  // Editor title: at 25 % / 30 % of the frame, not at the centre.
  EXPECT_GT(brightness(at(8.0), 380, 270, 580, 380), 20.0);
  EXPECT_LT(brightness(at(8.0), 860, 400, 1920, 1080), 1.0);

  // libass used the fonts shipped with the program, and Arial's metric twin for Arial.
  EXPECT_EQ(b.fonts["Anton"], "Anton-Regular");
  EXPECT_EQ(b.fonts["Bebas Neue"], "BebasNeue-Regular");
  EXPECT_NE(b.fonts["Arial"].find("LiberationSans"), std::string::npos) << b.fonts["Arial"];
}

}  // namespace
}  // namespace rvn::render::titles
