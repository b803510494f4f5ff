// Whole montage renders through `reelvane render`, checked on the finished file itself: every kill
// flash and every cut flash must sit on a beat of the song's own (generated) grid as placed by
// the reported song offset, the cut out of the intro must land on the aligned rise, and the job's
// working folder must be gone whether the render worked or failed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::render {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

fs::path fixture(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / "index.json");
  Json index = Json::parse(in);
  return testkit::fixtures_dir() / index.at(name).at("file").get<std::string>();
}

Json truth(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / (name + ".json"));
  return Json::parse(in);
}

void ffmpeg(const std::vector<std::string>& args) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-y", "-hide_banner", "-loglevel", "error"};
  o.arguments.insert(o.arguments.end(), args.begin(), args.end());
  o.timeout_seconds = 120;
  auto r = core::run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// Mean luma of every frame, in presentation order.
std::vector<std::pair<double, double>> frame_luma(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-i",
                 file.string(),
                 "-vf",
                 "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-",
                 "-an",
                 "-f",
                 "null",
                 "-"};
  o.timeout_seconds = 300;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::pair<double, double>> out;
  std::istringstream lines(r.stdout_text);
  std::string line;
  double t = -1;
  static const std::regex pts(R"(pts_time:([0-9.]+))");
  static const std::regex yavg(R"(YAVG=([0-9.]+))");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, pts)) t = std::stod(m[1]);
    if (std::regex_search(line, m, yavg) && t >= 0) out.emplace_back(t, std::stod(m[1]));
  }
  return out;
}

// Frames that are much brighter than the frame before: the onset of each white flash.
std::vector<double> flash_onsets(const std::vector<std::pair<double, double>>& luma) {
  std::vector<double> onsets;
  for (size_t i = 1; i < luma.size(); ++i)
    if (luma[i].second - luma[i - 1].second > 12) onsets.push_back(luma[i].first);
  return onsets;
}

class RenderJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Flat grey footage: the only brightness changes are the flashes the montage adds.
    source_ = new fs::path(dir_->path() / "grey.mp4");
    ffmpeg({"-f", "lavfi", "-i", "color=c=0x404040:s=640x360:r=60:d=8", "-f", "lavfi", "-i",
            "sine=f=300:r=48000:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-shortest", source_->string()});
  }
  static void TearDownTestSuite() { delete source_; }

  RenderJob() : env_(testkit::isolated_env(root_.path())) {
    fs::create_directories(root_ / "data" / "imports");
    fs::copy_file(fixture("song_128bpm"), root_ / "data" / "imports" / "song_128bpm.wav");
    song_ = (root_ / "data" / "imports" / "song_128bpm.wav").string();
    out_ = root_ / "out";
  }

  core::ProcessResult render(const Json& spec) {
    testkit::write_text(root_ / "spec.json", spec.dump());
    return testkit::run_reelvane(
        {"render", (root_ / "spec.json").string(), "--out", out_.string(), "--name", "m.mp4"}, env_,
        900);
  }

  bool working_folder_left() const {
    if (!fs::exists(out_)) return false;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().filename().string().rfind("_job_", 0) == 0) return true;
    return false;
  }

  static inline TempDir* dir_ = new TempDir();
  static inline fs::path* source_ = nullptr;
  TempDir root_;
  testkit::Env env_;
  std::string song_;
  fs::path out_;
};

TEST_F(RenderJob, EveryFlashLandsOnTheSongsBeatGrid) {
  std::string src = source_->string();
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0.55},
            {"intro", {{"src", src}, {"start", 0}, {"end", 8}}},
            {"clips",
             {{{"src", src}, {"start", 1.0}, {"end", 3.0}, {"kill", 2.0}},
              {{"src", src}, {"start", 3.0}, {"end", 4.5}, {"kill", nullptr}},
              {{"src", src}, {"start", 4.0}, {"end", 6.5}, {"kill", 5.5}},
              {{"src", src}, {"start", 5.0}, {"end", 7.5}, {"kill", 6.0}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  auto lines = core::split_lines(r.stdout_text);
  ASSERT_FALSE(lines.empty());
  fs::path montage = lines.back();
  EXPECT_EQ(montage, fs::absolute(out_ / "m.mp4"));
  ASSERT_TRUE(fs::exists(montage));
  EXPECT_FALSE(working_folder_left());

  // The log, in the pipeline's order.
  std::vector<std::string> expected_prefixes = {"  style RAZAVA ",
                                                "  exact track song_128bpm.wav",
                                                "  tempo 128BPM",
                                                "  INTRO buildup ",
                                                "  kill: grey.mp4 kill@2.00",
                                                "  clip (no kill): grey.mp4",
                                                "  kill: grey.mp4 kill@5.50",
                                                "  kill: grey.mp4 kill@6.00",
                                                "  sound design: ON gain=0.55 impacts=3",
                                                "  assembling (concat + drop-pin + SFX mux)...",
                                                "  SFX (RAZAVA): ",
                                                "  MONTAGE -> "};
  size_t at = 0;
  for (const std::string& line : lines)
    if (at < expected_prefixes.size() && line.rfind(expected_prefixes[at], 0) == 0) ++at;
  EXPECT_EQ(at, expected_prefixes.size())
      << "missing or out of order: "
      << expected_prefixes[std::min(at, expected_prefixes.size() - 1)] << "\n"
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("(2+2 beats;"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("(3 beats; clean cut)"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("(3+2 beats;"), std::string::npos);

  static const std::regex offset_re(R"(song offset ([0-9.]+)s: rise ([0-9.]+)s on ([0-9.]+)s)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.stdout_text, m, offset_re)) << r.stdout_text;
  double offset = std::stod(m[1]), rise = std::stod(m[2]), anchor = std::stod(m[3]);

  // Three kill flashes and the flash of each cut into a kill clip (the intro and the body clip
  // have none): six onsets, each on a beat of the generated song.
  std::vector<double> onsets = flash_onsets(frame_luma(montage));
  ASSERT_EQ(onsets.size(), 6u) << ::testing::PrintToString(onsets);
  // The grid the render snapped to: whole beats of the analysis's beat length from the aligned
  // rise (the same analysis of the same file).
  auto analysis = testkit::run_reelvane({"beats", song_}, env_, 120);
  ASSERT_EQ(analysis.exit_code, 0) << analysis.stderr_text;
  double bdur = Json::parse(analysis.stdout_text)["bdur"].get<double>();
  // A flash shows from the first frame at or after its kill time, which the look's graph writes
  // to the hundredth of a second: one frame plus that rounding is the finest a picture can say.
  const double frame = 1.0 / 60;
  const double tolerance = frame + 0.005;
  for (double t : onsets) {
    double beats_from_rise = (offset + t - rise) / bdur;
    double off_grid = std::abs(beats_from_rise - std::round(beats_from_rise)) * bdur;
    EXPECT_LE(off_grid, tolerance)
        << "flash at montage " << t << ", " << beats_from_rise << " beats from the rise";
  }
  // Against the generated song's true grid the tracker's own small error adds on top.
  std::vector<double> truth_beats = truth("song_128bpm")["beats"].get<std::vector<double>>();
  for (double t : onsets) {
    double nearest = 1e9;
    for (double b : truth_beats) nearest = std::min(nearest, std::abs(b - (offset + t)));
    EXPECT_LE(nearest, tolerance + 0.010) << "flash at montage " << t;
  }
  // The cut out of the intro is the anchor, and it carries the aligned rise.
  EXPECT_NEAR(onsets.front(), anchor, frame);
  EXPECT_NEAR(offset + onsets.front(), rise, frame);
}

TEST_F(RenderJob, RefusalsAndFailuresLeaveNoWorkingFolder) {
  testkit::write_text(root_ / "broken.mp4", "not a video");
  std::string broken = (root_ / "broken.mp4").string();
  static const struct {
    const char* what;
    Json clips;
    const char* message;
  } cases[] = {
      {"no clips", Json::array(), "job spec has no kill clips"},
      {"no kill",
       Json::array({Json{{"src", "/x.mp4"}, {"start", 0}, {"end", 2}, {"kill", nullptr}}}),
       "a montage needs at least one KILL clip (the drop lands on the first kill)"},
      {"unreadable clip", Json::array({Json{{"src", ""}, {"start", 0}, {"end", 2}, {"kill", 1}}}),
       "cut broken.mp4 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json clips = c.clips;
    if (std::string(c.what) == "unreadable clip") clips[0]["src"] = broken;
    auto r = render(Json{{"song", song_}, {"clips", clips}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text.rfind(c.message, 0), 0u) << r.stderr_text;
    EXPECT_FALSE(working_folder_left());
    EXPECT_FALSE(fs::exists(out_ / "m.mp4"));
  }
}

}  // namespace
}  // namespace rvn::render
