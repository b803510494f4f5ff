// Beat tracker accuracy over every generated song set, without timing: the held-out set and its
// validation set (bench/beats_eval.py, rendered on first use) and the test songs (make fixtures).
// Each song is decoded and analysed once; the tracker then runs on its envelopes, so trials of
// the tracker's settings take seconds.
//
// Usage: build/bench/bench_beats_accuracy [--songs] [NAME=VALUE ...]
//   --songs      a row per song, not only the summary of each set
//   --drums      per song, the mean kick and snare detector values at each sixteenth of the bar
//                (truth grid): where the detectors hear the drums
//   NAME=VALUE   a tracker setting (TrackerOptions field name), e.g. level_weight=2
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "beat_scoring.h"
#include "core/process.h"
#include "media/beat_tracker.h"
#include "media/beats.h"
#include "media/runner.h"

namespace fs = std::filesystem;
using rvn::Json;

namespace {

using rvn::bench::f_measure;
using rvn::bench::level_error;

// Runs the decode command and collects its output as floats while it streams, so the samples never
// pass through a file.
std::vector<float> decode(const fs::path& file) {
  std::vector<float> samples;
  rvn::core::SpawnOptions o;
  auto cmd = rvn::media::decode_command(rvn::media::FF(), file);
  // The command is one list with the program first; the spawn options want the program and its
  // arguments apart.
  o.executable = cmd.front();
  o.arguments.assign(cmd.begin() + 1, cmd.end());
  o.on_stdout = rvn::media::float_sample_sink(
      [&](const float* s, size_t n) { samples.insert(samples.end(), s, s + n); });
  o.timeout_seconds = 300;
  rvn::core::run_process(o);
  return samples;
}

// One song ready for scoring. Only the envelopes are kept, not the decoded samples, because the
// tracker and the drum profile need nothing else.
struct Song {
  std::string name;
  double bpm = 0;
  std::vector<double> truth;
  rvn::media::AudioEnvelopes envelopes;
};

// Songs of one generated set: index.json maps a name to {"file", "truth"}.
std::vector<Song> eval_set(const fs::path& dir, bool validation) {
  // The set is rendered only when its index is missing; an existing index is used as it stands.
  // The second check decides whether rendering worked: without an index the set stays empty, and
  // score() reports it as having no songs.
  if (!fs::exists(dir / "index.json")) rvn::bench::make_eval_set(dir, validation);
  std::vector<Song> songs;
  if (!fs::exists(dir / "index.json")) return songs;
  Json index = Json::parse(std::ifstream(dir / "index.json"));
  for (auto& [name, item] : index.items()) {
    // The paths in this index are opened as written, while test_songs() joins its media paths to
    // the fixtures folder.
    Json truth = Json::parse(std::ifstream(item["truth"].get<std::string>()));
    Song s{name, truth["tempo_bpm"].get<double>(), truth["beats"].get<std::vector<double>>(), {}};
    s.envelopes = rvn::media::analyse_samples(decode(item["file"].get<std::string>()));
    songs.push_back(std::move(s));
  }
  return songs;
}

// Loads the test songs from the fixtures folder. Unlike eval_set() it never generates anything:
// without an index the list is empty.
std::vector<Song> test_songs(const fs::path& fixtures) {
  std::vector<Song> songs;
  if (!fs::exists(fixtures / "index.json")) return songs;
  Json index = Json::parse(std::ifstream(fixtures / "index.json"));
  for (auto& [name, item] : index.items()) {
    // A prefix test: rfind from position 0 can match only at the start of the name. Other fixtures
    // in the index are passed over.
    if (name.rfind("song_", 0) != 0) continue;
    fs::path media = fixtures / item["file"].get<std::string>();
    // The ground truth lies beside the audio, under the same name with the extension .json.
    fs::path truth_file = media;
    truth_file.replace_extension(".json");
    Json truth = Json::parse(std::ifstream(truth_file));
    Song s{name, truth["tempo_bpm"].get<double>(), truth["beats"].get<std::vector<double>>(), {}};
    s.envelopes = rvn::media::analyse_samples(decode(media));
    songs.push_back(std::move(s));
  }
  return songs;
}

// Applies one NAME=VALUE argument, so "level_weight=2" sets o.level_weight to 2.0. Returns false
// for an argument without "=" or with a name not in the table, which main() reports as unknown.
bool set_option(rvn::media::TrackerOptions& o, const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  std::string name = arg.substr(0, eq);
  double value = std::stod(arg.substr(eq + 1));
  // The table points into the caller's options, so writing through an entry changes them directly.
  // A new tracker setting needs a row here before it can be given on the command line.
  std::map<std::string, double*> fields = {
      {"start_bpm", &o.start_bpm},
      {"prior_octaves", &o.prior_octaves},
      {"tightness", &o.tightness},
      {"level_octaves_below", &o.level_octaves_below},
      {"level_octaves_above", &o.level_octaves_above},
      {"level_weight", &o.level_weight},
      {"drum_weight", &o.drum_weight},
      {"harmony_weight", &o.harmony_weight},
  };
  auto it = fields.find(name);
  if (it == fields.end()) return false;
  *it->second = value;
  return true;
}

// Runs the tracker on each song's stored envelopes with the given options and prints one summary
// line, preceded by a table when rows is set.
void score(const char* title, const std::vector<Song>& songs,
           const rvn::media::TrackerOptions& options, bool rows) {
  if (songs.empty()) {
    std::printf("%s: no songs\n", title);
    return;
  }
  // 1 is the highest possible F, so the first song below it becomes the lowest. If every song
  // scores 1, no name is recorded and the brackets stay empty.
  double sum = 0, lowest = 1;
  int errors = 0;
  std::string low_name, error_names;
  if (rows)
    std::printf("\n| %s | tempo | found | level | F (70 ms) |\n|---|---|---|---|---|\n", title);
  for (const Song& s : songs) {
    rvn::media::BeatTrack t = rvn::media::track_beats(s.envelopes, options);
    double f = f_measure(t.beats, s.truth);
    // A tempo of 0 or less has no ratio to compare, so it is labelled "none". As that is not
    // empty, it counts as a level error below.
    std::string level = t.tempo > 0 ? level_error(t.tempo, s.bpm) : "none";
    if (rows)
      std::printf("| %s | %.0f | %.1f | %s | %.3f |\n", s.name.c_str(), s.bpm, t.tempo,
                  level.empty() ? "ok" : level.c_str(), f);
    sum += f;
    if (f < lowest) {
      lowest = f;
      low_name = s.name;
    }
    if (!level.empty()) {
      ++errors;
      error_names += " " + s.name + "(" + level + ")";
    }
  }
  // Each song weighs the same in the mean, whatever its length.
  std::printf("%-10s mean F %.3f, lowest %.3f (%s), %d level errors%s\n", title, sum / songs.size(),
              lowest, low_name.c_str(), errors, error_names.c_str());
}

// The detectors at each sixteenth of a 4-beat bar on the truth grid (bar phase: the first beat).
void drum_profile(const std::vector<Song>& songs) {
  // Envelope frames per second, used to turn truth times into frame indices.
  const double fps = static_cast<double>(rvn::media::ANALYSIS_RATE) / rvn::media::HOP_LENGTH;
  for (const Song& s : songs) {
    double kick[16] = {}, snare[16] = {}, harmony[16] = {};
    int count[16] = {};
    const auto& e = s.envelopes;
    // Stops one beat early, because each beat's sixteenths are placed using the beat after it.
    for (size_t i = 0; i + 1 < s.truth.size(); ++i)
      for (int k = 0; k < 4; ++k) {
        // Interpolates between neighbouring beats, so the grid follows the song's own timing.
        // Beats at 1.0 and 1.5 s give 1.0, 1.125, 1.25 and 1.375 s.
        double t = s.truth[i] + k / 4.0 * (s.truth[i + 1] - s.truth[i]);
        long f = std::lround(t * fps);
        float km = 0, sm = 0, hm = 0;
        // Takes the peak of three frames, so a hit one frame off the grid still counts. The bounds
        // check covers both ends of the song; it uses the kick length, so snare must be at least
        // as long, while harmony is checked separately.
        for (long j = f - 1; j <= f + 1; ++j)
          if (j >= 0 && j < static_cast<long>(e.kick.size())) {
            km = std::max(km, e.kick[j]);
            sm = std::max(sm, e.snare[j]);
            if (j < static_cast<long>(e.harmony.size())) hm = std::max(hm, e.harmony[j]);
          }
        // Beat 5 with k = 2 is the second beat of its bar, so it falls in slot 1 * 4 + 2 = 6.
        int pos = static_cast<int>((i % 4) * 4 + k);
        kick[pos] += km;
        snare[pos] += sm;
        harmony[pos] += hm;
        ++count[pos];
      }
    std::printf("%-22s kick ", s.name.c_str());
    // A bar mark precedes every fourth slot, setting the beats apart. The divisor is at least 1,
    // so a slot that a short song never reached prints 0.00.
    for (int p = 0; p < 16; ++p)
      std::printf("%s%.2f", p % 4 ? " " : " | ", kick[p] / std::max(1, count[p]));
    std::printf("\n%-22s snare", "");
    for (int p = 0; p < 16; ++p)
      std::printf("%s%.2f", p % 4 ? " " : " | ", snare[p] / std::max(1, count[p]));
    std::printf("\n%-22s pitch", "");
    for (int p = 0; p < 16; ++p)
      std::printf("%s%.2f", p % 4 ? " " : " | ", harmony[p] / std::max(1, count[p]));
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  rvn::media::TrackerOptions options;
  bool rows = false, drums = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--songs") {
      rows = true;
    } else if (arg == "--drums") {
      drums = true;
    } else if (!set_option(options, arg)) {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  // The beat benchmark uses the same folders, so songs rendered by either program serve both.
  fs::path media = fs::path(RVN_BUILD_ROOT) / "bench-media";
  auto held_out = eval_set(media / "beats-eval", false);
  auto validation = eval_set(media / "beats-eval-validation", true);
  auto tests = test_songs(fs::path(RVN_BUILD_ROOT) / "fixtures");
  // The profile reads only envelopes and truth, so tracker settings do not change it.
  if (drums) {
    drum_profile(held_out);
    drum_profile(validation);
    drum_profile(tests);
  }
  score("held-out", held_out, options, rows);
  score("validation", validation, options, rows);
  score("test songs", tests, options, rows);
  return 0;
}
