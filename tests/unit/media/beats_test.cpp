// Beat map: accuracy on the generated songs, the drop and section-rise rules on built envelopes,
// drop alignment, the beat cache file and the failures.
#include "media/beats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/error.h"
#include "media/beat_tracker.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

constexpr double FRAME = 512.0 / 22050.0;

double f_measure(const std::vector<double>& found, const std::vector<double>& truth) {
  std::vector<bool> used(truth.size(), false);
  int hits = 0;
  for (double d : found) {
    int best = -1;
    double best_err = 0.070;
    for (size_t i = 0; i < truth.size(); ++i)
      if (!used[i] && std::fabs(d - truth[i]) <= best_err) {
        best = static_cast<int>(i);
        best_err = std::fabs(d - truth[i]);
      }
    if (best >= 0) {
      used[best] = true;
      ++hits;
    }
  }
  if (found.empty() || truth.empty() || hits == 0) return 0;
  double p = double(hits) / found.size(), r = double(hits) / truth.size();
  return 2 * p * r / (p + r);
}

// Every generated song at its own tempo, not twice or half of it: among them a four-on-the-floor
// kick at 150 and 170 BPM (read as half the tempo by the autocorrelation alone) and sixteenth-note
// hi-hats at 123 BPM (the busiest onsets, but the beat is where kick and snare fall).
TEST(BeatMap, GeneratedSongs) {
  for (const char* name : {"song_080bpm", "song_100bpm_mp3", "song_128bpm", "song_150bpm_mp3",
                           "song_170bpm", "song_swing_110bpm", "song_hats_123bpm"}) {
    SCOPED_TRACE(name);
    Json truth = testing::truth(name);
    BeatMap m = beat_map(testing::fixture(name));
    double bpm = truth["tempo_bpm"].get<double>(), period = truth["beat_period_s"].get<double>();
    EXPECT_NEAR(m.tempo, bpm, 0.02 * bpm);
    EXPECT_GE(f_measure(m.beats, truth["beats"].get<std::vector<double>>()), 0.95);
    EXPECT_NEAR(m.drop, truth["drop_s"].get<double>(), period);
    EXPECT_NEAR(m.bdur, period, 0.005);
    EXPECT_NEAR(m.duration, truth["duration_s"].get<double>(), 0.1);
    ASSERT_TRUE(std::is_sorted(m.beats.begin(), m.beats.end()));
    // The drop is a beat; the candidates hold it (rounded) and every later rise.
    EXPECT_NE(std::find(m.beats.begin(), m.beats.end(), m.drop), m.beats.end());
    EXPECT_NE(std::find(m.drop_candidates.begin(), m.drop_candidates.end(),
                        std::round(m.drop * 1e4) / 1e4),
              m.drop_candidates.end());
    for (double rise : truth["later_rises_s"].get<std::vector<double>>()) {
      bool found = std::any_of(m.drop_candidates.begin(), m.drop_candidates.end(),
                               [&](double c) { return std::fabs(c - rise) < period; });
      EXPECT_TRUE(found) << "later rise " << rise;
    }
  }
}

// A beat grid and an RMS envelope built by hand: quiet, then loud from `rise_at` seconds.
struct Built {
  std::vector<double> beats;
  std::vector<float> rms;
};

Built built(double seconds, double beat, std::vector<std::pair<double, float>> levels) {
  Built b;
  for (double t = 0.1; t < seconds; t += beat) b.beats.push_back(t);
  size_t frames = static_cast<size_t>(seconds / FRAME) + 1;
  for (size_t i = 0; i < frames; ++i) {
    float level = 0.01f;
    for (auto& [from, value] : levels)
      if (i * FRAME >= from) level = value;
    b.rms.push_back(level);
  }
  return b;
}

TEST(BeatMap, DropRules) {
  // The loudest rise falls between beats 40 and 41: the drop is beat 41.
  Built b = built(40, 0.5, {{20.33, 0.5f}});
  ASSERT_LT(b.beats[40], 20.33);
  ASSERT_GT(b.beats[41], 20.33);
  Drops d = find_drops(b.beats, b.rms);
  EXPECT_DOUBLE_EQ(d.drop, b.beats[41]);
  EXPECT_EQ(d.candidates, std::vector<double>{std::round(b.beats[41] * 1e4) / 1e4});

  // A groove that keeps getting louder for two seconds after the hit still drops on the hit.
  Built swell = built(30, 0.5, {{10.1, 0.3f}, {10.6, 0.4f}, {11.1, 0.45f}, {11.6, 0.5f}});
  EXPECT_NEAR(find_drops(swell.beats, swell.rms).drop, 10.1, 1e-9);

  // Two strong rises 3 s apart: only the larger is a candidate; a third 10 s later joins.
  Built two =
      built(40, 0.5, {{10.1, 0.2f}, {11.0, 0.02f}, {13.1, 0.3f}, {17.0, 0.02f}, {27.1, 0.25f}});
  Drops t = find_drops(two.beats, two.rms);
  EXPECT_DOUBLE_EQ(t.drop, 13.1);
  EXPECT_EQ(t.candidates, (std::vector<double>{13.1, 27.1}));

  // An envelope that never rises: only the primary drop (the first frame, so the first beat).
  Built flat = built(20, 0.5, {{0, 0.3f}, {5, 0.2f}, {10, 0.1f}});
  Drops f = find_drops(flat.beats, flat.rms);
  EXPECT_EQ(f.candidates, std::vector<double>{f.drop});
  EXPECT_DOUBLE_EQ(f.drop, flat.beats.front());

  // A rise after the last beat snaps to the last beat.
  Built late = built(20, 0.5, {{19.9, 0.6f}});
  late.beats.resize(10);
  EXPECT_DOUBLE_EQ(find_drops(late.beats, late.rms).drop, late.beats.back());
}

TEST(BeatMap, BeatLength) {
  EXPECT_EQ(beat_length({}), 0.5);
  EXPECT_EQ(beat_length({1.0, 1.3}), 0.5);  // two beats: not their gap
  EXPECT_DOUBLE_EQ(beat_length({0.0, 0.4, 0.8, 1.3, 1.7}), 0.4);
  EXPECT_DOUBLE_EQ(beat_length({0.0, 0.4, 0.9, 1.5}), 0.5);
  EXPECT_EQ(rise_window_frames(), 86);
}

TEST(BeatMap, StartForAnchor) {
  BeatMap m;
  m.drop = 10.0;
  m.drop_candidates = {10.0, 12.03, 30.5};
  m.duration = 180;
  static const struct {
    double anchor;
    std::vector<double> candidates;
    double duration;
    double offset, rise;
    const char* mode;
  } cases[] = {
      {4.0, {10.0, 12.03, 30.5}, 180, 6.0, 10.0, "primary"},
      {10.0, {10.0}, 180, 0.0, 10.0, "primary"},
      {12.0, {10.0, 12.03, 30.5}, 180, 18.5, 30.5, "next_section"},  // 12.03 is too close
      {40.0, {}, 180, 150.0, 10.0, "next_loop"},
      {40.0, {10.0, 12.03, 30.5}, 180, 150.0, 10.0, "next_loop"},
      {200.0, {}, 180, 0.0, 10.0, "unavailable"},
      {-5.0, {}, 180, 10.0, 10.0, "primary"},  // negative anchors count as 0
  };
  for (const auto& c : cases) {
    m.drop_candidates = c.candidates;
    m.duration = c.duration;
    AnchorStart s = music_start_for_anchor(m, c.anchor);
    EXPECT_NEAR(s.offset, c.offset, 1e-9) << c.anchor;
    EXPECT_DOUBLE_EQ(s.rise, c.rise) << c.anchor;
    EXPECT_EQ(s.mode, c.mode) << c.anchor;
  }
  // A map without drop or duration: drop 0, duration 0.
  AnchorStart s = music_start_for_anchor(Json::object(), 3.0);
  EXPECT_EQ(s.mode, "unavailable");
  EXPECT_EQ(s.offset, 0.0);
  EXPECT_EQ(music_start_for_anchor(Json{{"drop", 5.0}}, 2.0).offset, 3.0);
}

TEST(BeatCache, RoundTrip) {
  testkit::TempDir dir;
  fs::path file = dir / "data/beats.json";
  EXPECT_EQ(read_beat_cache(file), Json::object());
  BeatMap m;
  m.tempo = 127.96;
  m.bdur = 0.468751;
  m.drop = 7.74549;
  Json cache = read_beat_cache(file);
  EXPECT_EQ(beat_cache_key("song", ""), "song");
  EXPECT_EQ(beat_cache_key("song", "abc"), "song::abc");
  cache[beat_cache_key("song", "abc")] = beat_cache_record("song", "abc", m);
  write_beat_cache(file, cache);
  Json back = read_beat_cache(file);
  EXPECT_EQ(
      back.dump(),
      R"({"song::abc":{"song":"song","song_id":"abc","tempo":128.0,"bdur":0.4688,"drop":7.745}})");
  EXPECT_FALSE(fs::exists(dir / "data/beats.json.tmp"));

  // An unreadable cache reads as empty and is kept aside before the next write.
  testkit::write_text(file, "[1, 2");
  EXPECT_EQ(read_beat_cache(file), Json::object());
  write_beat_cache(file, Json{{"x", 1}});
  EXPECT_EQ(read_beat_cache(file), (Json{{"x", 1}}));
  int kept = 0;
  for (const auto& f : fs::directory_iterator(dir / "data"))
    kept += f.path().filename().string().rfind("beats.json.corrupt-", 0) == 0;
  EXPECT_EQ(kept, 1);
}

// A backbeat (kick on one and three, snare on two and four) under a bass-and-keys stab on every
// "and" whose attack lifts the loudness of the lower bands more than either drum does: the
// accents alone put the beat on the stabs, so the drum detectors have to put it back on the kick
// and snare.
TEST(BeatMap, DrumsDecideThePhase) {
  const double rate = ANALYSIS_RATE, beat = 60.0 / 110, lead = 0.5;
  std::vector<float> samples(static_cast<size_t>(20 * rate), 0.0f);
  std::mt19937 noise_source(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto add = [&](double at, double length, auto voice) {
    size_t from = static_cast<size_t>(at * rate);
    for (size_t i = 0; i < static_cast<size_t>(length * rate) && from + i < samples.size(); ++i)
      samples[from + i] += voice(i / rate);
  };
  auto kick = [](double t) {  // a sine falling from 110 to 45 Hz
    double phase = 2 * 3.14159265 * (45 * t + 65 * 0.03 * (1 - std::exp(-t / 0.03)));
    return static_cast<float>(0.5 * std::exp(-t / 0.12) * std::sin(phase));
  };
  auto snare = [&](double t) {
    return static_cast<float>(std::exp(-t / 0.06) * (0.3 * noise(noise_source) +
                                                     0.15 * std::sin(2 * 3.14159265 * 190 * t)));
  };
  auto stab = [](double t) {  // a 98 Hz note with partials to 3 kHz, held for an eighth
    double v = 0;
    for (int k = 1; k <= 30; ++k) v += std::sin(2 * 3.14159265 * 98 * k * t) / k;
    return static_cast<float>(0.18 * std::min(1.0, t / 0.004) * std::exp(-t / 0.2) * v);
  };
  std::vector<double> truth;
  for (int i = 0; lead + (i + 1) * beat < 19.5; ++i) {
    double at = lead + i * beat;
    truth.push_back(at);
    if (i % 2 == 0)
      add(at, 0.4, kick);
    else
      add(at, 0.3, snare);
    add(at + beat / 2, beat / 2, stab);
  }
  AudioEnvelopes e = analyse_samples(samples);
  ASSERT_EQ(e.kick.size(), e.onset.size());
  ASSERT_EQ(e.snare.size(), e.onset.size());
  // The fault this guards against: the accents alone put the beat on the stabs.
  BeatTrack by_accent = track_beats(e.onset, e.accent);
  EXPECT_LT(f_measure(by_accent.beats, truth), 0.5);
  BeatTrack by_drums = track_beats(e);
  EXPECT_NEAR(by_drums.tempo, 110, 2.2);
  EXPECT_GE(f_measure(by_drums.beats, truth), 0.95);
}

// Grooves whose busiest or loudest onsets are not the beat, each played for 24 s by synthetic
// kick, snare, hi-hat and bass voices from patterns on a grid of `steps` per bar of four beats.
// Read by onsets or loudness alone they give another level or phase: the breakbeat's kick on one
// and the "and" of three with hi-hats on every eighth reads at half speed; the dotted bass
// (notes three sixteenths apart) pulls the pulse to two thirds of the beat; the dembow's snare
// (3+3+2 sixteenths) to four thirds; and the shuffle's ride puts the phase on its last triplet.
// A slow backbeat (kick on one and the "and" of three, snare on two and four) and a half-time bar
// at twice its tempo (snare on three) have the same drums: the slow one must stay slow, and the
// half-time groove, whose bass strikes on every beat, must not be halved by weighing the octaves
// on where the bass strikes. The beat is where the kick and snare fall in the bar.
TEST(BeatMap, DrumsDecideTheLevelAndPhase) {
  static const struct {
    const char* name;
    double bpm;
    int steps;
    const char *kick, *snare, *hat, *bass;
  } cases[] = {
      {"breakbeat", 174, 16, "x.........x.....", "....x.......x...", "x.x.x.x.x.x.x.x.",
       "x.........x....."},
      {"dotted bass", 151, 16, "x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.",
       "x..x..x...x...x."},
      {"dembow", 96, 16, "x...x...x...x...", "...x..x....x..x.", "x.x.x.x.x.x.x.x.",
       "x...x...x...x..."},
      {"shuffle", 100, 12, "x.....x.....", "...x.....x..", "x.xx.xx.xx.x", "x..x..x..x.."},
      {"slow backbeat", 72, 16, "x.........x.....", "....x.......x...", "x.x.x.x.x.x.x.x.",
       "x.......x......."},
      {"half-time", 140, 16, "x.........x.....", "........x.......", "x.x.x.x.x.x.x.x.",
       "x...x...x...x..."},
  };
  const double rate = ANALYSIS_RATE, lead = 0.5, length = 24;
  std::mt19937 noise_source(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto kick = [](double t) {
    double phase = 2 * 3.14159265 * (45 * t + 65 * 0.03 * (1 - std::exp(-t / 0.03)));
    return 0.5 * std::exp(-t / 0.12) * std::sin(phase);
  };
  auto snare = [&](double t) {
    return std::exp(-t / 0.06) *
           (0.3 * noise(noise_source) + 0.15 * std::sin(2 * 3.14159265 * 190 * t));
  };
  // A hi-hat: noise with its low half taken away (the difference of successive samples).
  float last = 0;
  auto hat = [&](double t) {
    float n = noise(noise_source), v = n - last;
    last = n;
    return 0.08 * std::exp(-t / 0.03) * v;
  };
  auto bass = [](double t) {  // a 55 Hz note with partials to 2 kHz
    double v = 0;
    for (int k = 1; k <= 36; ++k) v += std::sin(2 * 3.14159265 * 55 * k * t) / k;
    return 0.2 * std::min(1.0, t / 0.004) * std::exp(-t / 0.15) * v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(static_cast<size_t>(length * rate), 0.0f);
    auto add = [&](double at, double seconds, auto voice) {
      size_t from = static_cast<size_t>(at * rate);
      for (size_t i = 0; i < static_cast<size_t>(seconds * rate) && from + i < samples.size(); ++i)
        samples[from + i] += static_cast<float>(voice(i / rate));
    };
    const double beat = 60.0 / c.bpm, step = 4 * beat / c.steps;
    std::vector<double> truth;
    for (int i = 0; lead + (i + 1) * beat < length - 0.5; ++i) truth.push_back(lead + i * beat);
    for (int n = 0; lead + (n + 1) * step < length - 0.5; ++n) {
      double at = lead + n * step;
      int k = n % c.steps;
      if (c.kick[k] == 'x') add(at, 0.4, kick);
      if (c.snare[k] == 'x') add(at, 0.3, snare);
      if (c.hat[k] == 'x') add(at, 0.1, hat);
      if (c.bass[k] == 'x') add(at, 0.25, bass);
    }
    BeatTrack t = track_beats(analyse_samples(samples));
    EXPECT_NEAR(t.tempo, c.bpm, 0.02 * c.bpm);
    EXPECT_GE(f_measure(t.beats, truth), 0.95);
  }
}

TEST(BeatMap, Failures) {
  testkit::TempDir dir;
  auto message = [](const fs::path& p) -> std::string {
    try {
      beat_map(p);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  testkit::write_text(dir / "noise.mp3", "this is not audio");
  EXPECT_EQ(message(dir / "noise.mp3").rfind("audio decode noise.mp3 failed:\n", 0), 0u);
  EXPECT_EQ(message(testing::fixture("gameplay_no_audio")).rfind("audio decode ", 0), 0u);

  testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "3", (dir / "silence.wav").string()});
  EXPECT_EQ(message(dir / "silence.wav"), "could not analyse silence.wav: no beat was found");
  testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "sine=f=440:r=22050", "-t", "0.01", (dir / "blip.wav").string()});
  EXPECT_EQ(message(dir / "blip.wav"),
            "could not analyse blip.wav: the audio is too short to find a beat");
}

}  // namespace
}  // namespace rvn::media
