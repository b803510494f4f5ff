// Real assemblies: generated 1080p60 segments with a quiet game bed, the 128 BPM song with its
// known drop and the generated samples prepared through the SFX gallery. Every check is measured
// from the written montage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "core/process.h"
#include "core/text.h"
#include "media/assembly.h"
#include "media/probe.h"
#include "media/runner.h"
#include "media/sfx.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

using testing::decode_stereo_48k;
using testing::fixture;
using testing::run_ffmpeg;
using testing::truth;

constexpr double RATE = 48000.0;
constexpr double FRAME = 1.0 / 60.0;

std::vector<float> mono(const std::vector<int16_t>& stereo) {
  std::vector<float> out(stereo.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = (static_cast<float>(stereo[2 * i]) + stereo[2 * i + 1]) / 65536.0f;
  return out;
}

double probe_number(const fs::path& file, const std::string& stream, const std::string& entry) {
  core::SpawnOptions o;
  o.executable = "ffprobe";
  o.arguments = {"-v",  "error",   "-select_streams", stream, "-show_entries", "stream=" + entry,
                 "-of", "csv=p=0", file.string()};
  o.timeout_seconds = 30;
  auto r = core::run_process(o);
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  return std::atof(r.stdout_text.c_str());
}

// The time in [at - 50 ms, at + 50 ms] where the sound's energy jumps the most: mean power of the
// next 5 ms over that of the previous 20 ms.
double onset_near(const std::vector<float>& x, double at) {
  std::vector<double> power(x.size() + 1, 0.0);
  for (size_t i = 0; i < x.size(); ++i) power[i + 1] = power[i] + double(x[i]) * x[i];
  const long after = long(0.005 * RATE), before = long(0.020 * RATE);
  long lo = long((at - 0.05) * RATE), hi = long((at + 0.05) * RATE);
  double best = -1;
  long best_i = lo;
  for (long i = std::max(lo, before); i <= hi && i + after < long(x.size()); ++i) {
    double next = (power[i + after] - power[i]) / after;
    double prev = (power[i] - power[i - before]) / before;
    double ratio = next / (prev + 1e-12);
    if (ratio > best) {
      best = ratio;
      best_i = i;
    }
  }
  return best_i / RATE;
}

struct Match {
  double lag_ms;  // where the song fits best, relative to the expected position
  double score;   // normalised correlation there
};

// Cross-correlates the montage's sound over [from, to) seconds with the song played from
// `offset` (looping after `duration`), for lags up to 30 ms either way.
Match match_song(const std::vector<float>& montage, const std::vector<float>& song, double offset,
                 double from, double to) {
  const long n = long(song.size());
  const long a = long(from * RATE), b = long(to * RATE);
  const long start = long(std::llround(offset * RATE));
  const long max_lag = long(0.030 * RATE);
  // First differences: the drums' attacks decide, not the song's 55 Hz bass, whose period would
  // give near-equal side peaks 18 ms either way.
  auto diff = [](const std::vector<float>& x, long i) {
    return double(x[i]) - x[i > 0 ? i - 1 : 0];
  };
  Match best{0, -2};
  double montage_energy = 0;
  for (long t = a; t < b; ++t) montage_energy += diff(montage, t) * diff(montage, t);
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    double dot = 0, energy = 0;
    for (long t = a; t < b; ++t) {
      long s = ((start + t + lag) % n + n) % n;
      double d = diff(song, s);
      dot += diff(montage, t) * d;
      energy += d * d;
    }
    double score = dot / std::sqrt(montage_energy * energy + 1e-12);
    if (score > best.score) best = {lag * 1000.0 / RATE, score};
  }
  return best;
}

class AssemblyMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testkit::TempDir>();
    const fs::path gameplay = fixture("gameplay_1080p60");
    // Three cut windows with a quiet game bed (about -34 dB) under 1080p60 picture.
    const double windows[][2] = {{0.5, 1.2}, {2.5, 1.2}, {5.0, 1.3}};
    for (size_t i = 0; i < 3; ++i) {
      fs::path seg = *dir_ / ("seg" + std::to_string(i) + ".mp4");
      run_ffmpeg({"-ss",       std::to_string(windows[i][0]),
                  "-i",        gameplay.string(),
                  "-t",        std::to_string(windows[i][1]),
                  "-af",       "volume=0.02",
                  "-c:v",      "libx264",
                  "-preset",   "ultrafast",
                  "-crf",      "16",
                  "-r",        "60",
                  "-pix_fmt",  "yuv420p",
                  "-c:a",      "aac",
                  "-ar",       "48000",
                  seg.string()});
      parts_.push_back(seg);
      durs_.push_back(detail::seg_dur(seg));
    }
    // The samples go through the real gallery preparation, as the style's chosen files.
    fs::path assets = *dir_ / "assets";
    fs::create_directories(assets / "sfx/tessary");
    fs::create_directories(assets / "sfx/mixkit");
    fs::copy_file(fixture("sfx_impact_peak40ms"), assets / "sfx/tessary/tessary_slam.wav");
    fs::copy_file(fixture("sfx_riser"), assets / "sfx/tessary/tessary_suction.wav");
    run_ffmpeg({"-i", fixture("sfx_whoosh").string(), "-c:a", "libmp3lame", "-b:a", "192k",
                (assets / "sfx/mixkit/mixkit-1714-fast-rocket-whoosh.mp3").string()});
    SfxOptions options;
    options.sfx_dir = *dir_ / "sfx";
    options.custom_dir = *dir_ / "sfx/custom";
    options.assets_root = assets;
    options.portable = false;
    options.log = [](const std::string&) {};
    sfx_ = ensure_sfx("RAZAVA", options);

    Json song = truth("song_128bpm");
    song_ = fixture("song_128bpm");
    bm_.tempo = song.at("tempo_bpm").get<double>();
    bm_.beats = song.at("beats").get<std::vector<double>>();
    bm_.drop = song.at("drop_s").get<double>();
    bm_.drop_candidates = {bm_.drop};
    for (double rise : song.at("later_rises_s")) bm_.drop_candidates.push_back(rise);
    bm_.duration = song.at("duration_s").get<double>();
    bm_.bdur = song.at("beat_period_s").get<double>();
    song_samples_ = mono(decode_stereo_48k(song_));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path run(const std::string& name, const BeatMap& bm, std::vector<double> kills,
                      std::vector<double> cuts, AssembleOptions options,
                      std::vector<std::string>* log = nullptr) {
    fs::path folder = *dir_ / name;
    fs::create_directories(folder);
    options.sfx = sfx_;
    options.durs = durs_;
    if (log) options.log = [log](const std::string& line) { log->push_back(line); };
    fs::path out = folder / "montage.mp4";
    EXPECT_EQ(assemble(parts_, kills, cuts, song_, bm, out, options), out);
    return out;
  }

  static double total() { return std::accumulate(durs_.begin(), durs_.end(), 0.0); }

  static inline std::unique_ptr<testkit::TempDir> dir_;
  static inline std::vector<fs::path> parts_;
  static inline std::vector<double> durs_;
  static inline SfxFiles sfx_;
  static inline fs::path song_;
  static inline BeatMap bm_;
  static inline std::vector<float> song_samples_;
};

TEST_F(AssemblyMedia, LengthImpactsDropAndCeiling) {
  // Kills a quarter beat off the song's grid (kicks on beats, hats between), so no drum hit sits
  // within 100 ms of an impact; the first kill is the anchor and lands on the drop.
  const double beat = bm_.bdur;
  const std::vector<double> kills = {0.6, 0.6 + 5.75 * beat};
  AssembleOptions o;
  o.audio_ceiling = 0.78;
  o.audio_master_gain_db = -3.0;
  // At the encoder's default bitrate the AAC coding noise of a hard-limited mix adds up to about
  // 1.7 dB of sample peak; at the 384 kbit/s the pristine styles and every delivery use it stays
  // within about 0.3 dB.
  o.audio_bitrate = "384k";
  std::vector<std::string> log;
  fs::path out = run("primary", bm_, kills, {durs_[0], durs_[0] + durs_[1]}, o, &log);

  // Length: the sum of the measured segments within one frame, picture and sound alike.
  const double T = total();
  double frames = probe_number(out, "v:0", "nb_frames");
  double video = frames / 60.0;
  std::vector<float> sound = mono(decode_stereo_48k(out));
  double audio = sound.size() / RATE;
  EXPECT_NEAR(video, T, FRAME + 1e-9);
  EXPECT_NEAR(audio, T, FRAME);
  EXPECT_NEAR(audio, video, FRAME);
  EXPECT_EQ(probe_number(out, "v:0", "width"), 1920);
  EXPECT_EQ(probe_number(out, "a:0", "sample_rate"), 48000);

  // Each impact's transient within 10 ms of its kill.
  for (double kill : kills) EXPECT_NEAR(onset_near(sound, kill), kill, 0.010) << "kill " << kill;

  // The drop lands on the anchor: the song sits at offset = drop - anchor.
  AnchorStart start = music_start_for_anchor(bm_, kills[0]);
  EXPECT_EQ(start.mode, "primary");
  EXPECT_DOUBLE_EQ(start.offset + kills[0], bm_.drop);
  // After the first impact has died away, before the second.
  Match m = match_song(sound, song_samples_, start.offset, kills[0] + 0.2, kills[0] + 1.6);
  EXPECT_NEAR(m.lag_ms, 0.0, 1.0);
  // Riser, whooshes and the limiter share this stretch; the lag is the evidence, the score only
  // shows the song is really there.
  EXPECT_GT(m.score, 0.2);
  EXPECT_TRUE(log.empty()) << log.front();

  // Limiter at 0.78 then -3 dB: peaks near 0.55 of full scale, never above (AAC may add a hair).
  auto stereo = decode_stereo_48k(out);
  int peak = 0;
  for (int16_t s : stereo) peak = std::max(peak, std::abs(int(s)));
  double peak_fs = peak / 32768.0;
  const double ceiling = 0.78 * std::pow(10.0, -3.0 / 20.0);
  EXPECT_LE(peak_fs, ceiling * std::pow(10.0, 0.5 / 20.0));
  EXPECT_GT(peak_fs, ceiling * 0.85) << "the impacts should drive the limiter";

  for (const char* work :
       {"_r_list.txt", "_r_concat_video.mp4", "_r_concat_audio.m4a", "_r_concat.mp4"})
    EXPECT_TRUE(fs::exists(out.parent_path() / work)) << work;
}

TEST_F(AssemblyMedia, DropAlignmentModes) {
  // A map whose primary drop (the first beat) precedes the anchor forces the later modes.
  BeatMap early = bm_;
  early.drop = bm_.beats.front();
  static const struct {
    const char* name;
    std::vector<double> candidates;
    const char* mode;
    double rise;  // song time that must sound at the anchor
  } cases[] = {
      {"next_section", {0.25, 22.75}, "next_section", 22.75},
      {"next_loop", {0.25}, "next_loop", 0.25},
  };
  const double anchor = 1.0;
  for (const auto& c : cases) {
    BeatMap bm = early;
    bm.drop_candidates = c.candidates;
    AssembleOptions o;
    o.drop_at = anchor;
    o.sfx_gain = 0;  // the song alone over the game bed
    std::vector<std::string> log;
    fs::path out = run(c.name, bm, {2.0}, {}, o, &log);
    AnchorStart start = music_start_for_anchor(bm, anchor);
    EXPECT_EQ(start.mode, c.mode);
    EXPECT_NEAR(std::fmod(start.offset + anchor, bm.duration), c.rise, 1e-9) << c.name;
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0], *alignment_log_line(start, bm.drop, anchor));

    std::vector<float> sound = mono(decode_stereo_48k(out));
    // Around the anchor (for the loop: after the song wrapped round).
    Match m = match_song(sound, song_samples_, start.offset, anchor - 0.4, anchor + 1.5);
    EXPECT_NEAR(m.lag_ms, 0.0, 1.0) << c.name;
    EXPECT_GT(m.score, 0.3) << c.name;
  }
}

}  // namespace
}  // namespace rvn::media

namespace rvn::media {
namespace {

// Mean luma per frame of a file's picture.
std::vector<double> frame_luma(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = FF();
  o.arguments = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-i",
                 file.string(),
                 "-vf",
                 "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-",
                 "-f",
                 "null",
                 "-"};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  std::vector<double> luma;
  for (const std::string& line : core::split_lines(r.stdout_text))
    if (auto at = line.find("YAVG="); at != std::string::npos)
      luma.push_back(std::atof(line.c_str() + at + 5));
  return luma;
}

TEST(AssemblyPicture, PartsJoinFrameExactDespiteTheSoundsEncoderDelay) {
  // Parts of 59 frames whose AAC sound makes each container a little longer than its picture:
  // the join must not repeat a frame at the cuts, or every later kill drifts off its sound.
  testkit::TempDir dir;
  std::vector<fs::path> parts;
  const char* colours[] = {"0x202020", "0xe0e0e0", "0x202020"};
  for (int i = 0; i < 3; ++i) {
    fs::path part = dir / ("p" + std::to_string(i) + ".mp4");
    run_ffmpeg({"-f",         "lavfi",
                "-i",         std::string("color=c=") + colours[i] + ":s=160x90:r=60:d=2",
                "-f",         "lavfi",
                "-i",         "sine=f=300:r=48000:d=2",
                "-t",         "0.975",
                "-c:v",       "libx264",
                "-preset",    "ultrafast",
                "-r",         "60",
                "-pix_fmt",   "yuv420p",
                "-c:a",       "aac",
                "-ar",        "48000",
                part.string()});
    ASSERT_DOUBLE_EQ(detail::seg_dur(part), 59 / 60.0);
    parts.push_back(part);
  }
  fs::path list = dir / "_r_list.txt";
  testkit::write_text(list, concat_list_text(parts));
  fs::path joined = dir / "_r_concat_video.mp4";
  ff_run(concat_video_command(FF(), list, joined), "concat segment video", 120);

  std::vector<double> luma = frame_luma(joined);
  ASSERT_EQ(luma.size(), 177u);
  for (size_t f = 0; f < luma.size(); ++f)
    EXPECT_EQ(luma[f] > 100, f >= 59 && f < 118) << "frame " << f << " luma " << luma[f];
}

}  // namespace
}  // namespace rvn::media
