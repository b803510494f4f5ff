// The probes on real generated media, and the passes that run ffmpeg for real.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/error.h"
#include "media/audio_concat.h"
#include "media/effects_pass.h"
#include "media/filter_text.h"
#include "media/probe.h"
#include "media/runner.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

using testing::decode_stereo_48k;
using testing::fixture;
using testing::run_ffmpeg;
using testing::truth;

constexpr double AUDIO_FRAME = 1024.0 / 48000.0;  // one AAC frame

TEST(Probes, OnGeneratedMedia) {
  static const struct {
    const char* fixture;
    bool has_audio;
    double duration;  // <0: the fixture's true length
    double seg_dur;   // <0: the fixture's true length
  } cases[] = {
      {"gameplay_1080p60", true, -1, -1},
      {"gameplay_1080p30", true, -1, -1},
      {"gameplay_no_audio", false, -1, -1},
      {"gameplay_unicode_name", true, -1, -1},
      // Index cut away: nothing can read it, and the probes say so without failing.
      {"gameplay_truncated", false, 0.1, 0.0},
      // Audio only: it has a container length but no frames to count.
      {"song_128bpm", true, -1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    fs::path file = fixture(c.fixture);
    double length = truth(c.fixture).at("duration_s").get<double>();
    EXPECT_EQ(detail::has_audio(file), c.has_audio);
    EXPECT_NEAR(detail::media_duration(file), c.duration < 0 ? length : c.duration, 0.011);
    EXPECT_NEAR(detail::seg_dur(file), c.seg_dur < 0 ? length : c.seg_dur, 1e-9);
  }
}

TEST(Probes, FrameFactsFromTheContainerReader) {
  static const struct {
    const char* what;
    const char* json;
    double frames, fps;
  } cases[] = {
      {"counted stream",
       R"({"streams": [{"nb_frames": "480", "avg_frame_rate": "60/1", "r_frame_rate": "60/1"}]})",
       480, 60},
      {"NTSC rate", R"({"streams": [{"nb_frames": "300", "avg_frame_rate": "60000/1001"}]})", 300,
       60000.0 / 1001},
      {"no average rate: the base rate",
       R"({"streams": [{"nb_frames": "90", "avg_frame_rate": "0/0", "r_frame_rate": "30/1"}]})", 90,
       30},
      // Matroska and WebM carry no count: the container's duration at the stated rate, rounded.
      {"no count",
       R"({"streams": [{"avg_frame_rate": "30/1", "r_frame_rate": "30/1"}],
           "format": {"duration": "4.016000"}})",
       120, 30},
      {"no count, stream duration",
       R"({"streams": [{"avg_frame_rate": "25/1", "duration": "2.0"}], "format": {}})", 50, 25},
      {"N/A everywhere", R"({"streams": [{"nb_frames": "N/A", "avg_frame_rate": "0/0"}]})", 0, 0},
      {"no video stream", R"({"streams": [], "format": {"duration": "8.0"}})", 0, 0},
      {"not JSON", "Invalid data found when processing input", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameFacts f = parse_frame_facts(c.json);
    EXPECT_DOUBLE_EQ(f.frames, c.frames);
    EXPECT_DOUBLE_EQ(f.fps, c.fps);
  }
}

TEST(Probes, MissingAndEmptyFilesNeverFail) {
  testkit::TempDir dir;
  testkit::write_text(dir / "empty.mp4", "");
  testkit::write_text(dir / "text.mp4", "not a video at all\n");
  for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detail::has_audio(dir / name));
    EXPECT_DOUBLE_EQ(detail::media_duration(dir / name), 0.1);
    EXPECT_DOUBLE_EQ(detail::seg_dur(dir / name), 0.0);
  }
}

// Length in seconds of the decoded 48 kHz stereo audio of a file.
double decoded_seconds(const std::vector<int16_t>& samples) {
  return static_cast<double>(samples.size()) / 2.0 / 48000.0;
}

// Index range [first, last) of the longest run of stereo frames whose samples stay below
// `threshold` in magnitude.
std::pair<size_t, size_t> longest_quiet_run(const std::vector<int16_t>& s, int threshold) {
  size_t best_start = 0, best_len = 0, start = 0;
  bool in_run = false;
  for (size_t f = 0; f <= s.size() / 2; ++f) {
    bool quiet =
        f < s.size() / 2 && std::abs(s[2 * f]) < threshold && std::abs(s[2 * f + 1]) < threshold;
    if (quiet && !in_run) start = f, in_run = true;
    if (!quiet && in_run) {
      if (f - start > best_len) best_start = start, best_len = f - start;
      in_run = false;
    }
  }
  return {best_start, best_start + best_len};
}

TEST(ConcatAudioExact, PartWithoutAudioBecomesExactSilence) {
  testkit::TempDir dir;
  std::vector<fs::path> parts = {fixture("gameplay_1080p60"), fixture("gameplay_no_audio"),
                                 fixture("gameplay_unicode_name")};
  std::vector<double> durs = {1.0, 0.75, 1.25};
  fs::path out = detail::concat_audio_exact(parts, durs, dir / "joined.m4a");

  auto samples = decode_stereo_48k(out);
  EXPECT_NEAR(decoded_seconds(samples), 3.0, AUDIO_FRAME);
  // The gameplay sound is a continuous noise bed, so the only quiet stretch is the filler.
  auto [first, last] = longest_quiet_run(samples, 40);
  EXPECT_NEAR(first / 48000.0, 1.0, AUDIO_FRAME);
  EXPECT_NEAR((last - first) / 48000.0, 0.75, AUDIO_FRAME);
  // 48 kHz stereo, as every intermediate file.
  core::SpawnOptions o;
  o.executable = FF();
  o.arguments = {"-hide_banner", "-i", out.string()};
  auto banner = core::run_process(o).stderr_text;
  EXPECT_NE(banner.find("48000 Hz, stereo"), std::string::npos) << banner;
}

TEST(ConcatAudioExact, JoinedTrackIsAsLongAsItsParts) {
  testkit::TempDir dir;
  // A clip whose sound stops halfway through its picture: the gap must stay silent so the next
  // segment's sound still starts with its picture.
  fs::path short_audio = dir / "short_audio.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=60:d=2", "-f", "lavfi", "-i",
              "sine=f=440:r=48000:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
              short_audio.string()});
  static const struct {
    const char* name;
    std::vector<std::string> parts;  // fixture names, or "short_audio"
    std::vector<double> durs;
    double expected;
  } cases[] = {
      {"all with audio",
       {"gameplay_1080p60", "gameplay_1080p30", "gameplay_720p60"},
       {1.5, 0.5, 2.0},
       4.0},
      {"tiny segment counts as 0.1 s", {"gameplay_no_audio", "gameplay_1080p60"}, {0.02, 1.0}, 1.1},
      {"tiny audio segment too", {"gameplay_1080p60", "gameplay_1080p30"}, {0.0, 1.0}, 1.1},
      {"only silence", {"gameplay_no_audio"}, {0.5}, 0.5},
      {"audio shorter than its segment", {"short_audio", "gameplay_1080p60"}, {2.0, 1.0}, 3.0},
      {"segment longer than its source", {"gameplay_720p60", "gameplay_no_audio"}, {5.0, 0.3}, 5.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> parts;
    for (const auto& p : c.parts) parts.push_back(p == "short_audio" ? short_audio : fixture(p));
    fs::path out = detail::concat_audio_exact(parts, c.durs, dir / "joined.m4a");
    EXPECT_NEAR(decoded_seconds(decode_stereo_48k(out)), c.expected, AUDIO_FRAME);
  }
}

TEST(ConcatAudioExact, EmptyMontageIsRefused) {
  testkit::TempDir dir;
  EXPECT_THROW(detail::concat_audio_exact({}, {}, dir / "x.m4a"), Error);
}

TEST(EffectsPass, GradesPictureAndKeepsSourceAudio) {
  testkit::TempDir dir;
  fs::path out = detail::apply(fixture("gameplay_1080p60"), dir / "seg_00.mp4",
                               "[0:v]trim=0:2,setpts=PTS-STARTPTS,eq=contrast=1.2[v]", 0.5);
  EXPECT_DOUBLE_EQ(detail::seg_dur(out), 0.5);  // 30 frames at 60 fps
  EXPECT_TRUE(detail::has_audio(out));
  // Without a length the whole graph output is kept.
  out = detail::apply(fixture("gameplay_no_audio"), dir / "seg_01.mp4",
                      "[0:v]trim=0:0.25,setpts=PTS-STARTPTS[v]");
  EXPECT_DOUBLE_EQ(detail::seg_dur(out), 0.25);
  EXPECT_FALSE(detail::has_audio(out));
}

TEST(EffectsPass, BrokenGraphReportsFfmpegsOwnError) {
  testkit::TempDir dir;
  try {
    detail::apply(fixture("gameplay_no_audio"), dir / "seg_07.mp4", "[0:v]nosuchfilter=1[v]", 1);
    FAIL() << "a broken graph was accepted";
  } catch (const Error& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("effects pass seg_07.mp4 failed:\n", 0), 0u) << m;
    EXPECT_NE(m.find("nosuchfilter"), std::string::npos) << m;
  }
}

TEST(FilterPath, AwkwardFileNamesReachTheFilter) {
  testkit::TempDir dir;
  // A colon, a quote, a comma and brackets: each would end or rewrite the option unescaped.
  fs::path odd = dir / "Tom's clips: [best], 1" / "a'b:c.mp4";
  fs::create_directories(odd.parent_path());
  fs::copy_file(fixture("gameplay_no_audio"), odd);
  std::string graph =
      "movie='" + detail::ff_filter_path(odd) + "',trim=end=0.5,setpts=PTS-STARTPTS[v]";
  fs::path out = dir / "out.mp4";
  run_ffmpeg({"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast",
              out.string()});
  EXPECT_DOUBLE_EQ(detail::seg_dur(out), 0.5);
}

}  // namespace
}  // namespace rvn::media
