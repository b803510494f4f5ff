// Beat map accuracy and speed. Usage: build/bench/bench_beats_bench [fixtures folder]
//
// Accuracy on the test songs: every generated song against its ground truth, with beats on the
// hop grid and with the sub-hop refinement: beat F-measure (+-70 ms), mean absolute beat error,
// tempo error, beat length error and drop error in beats.
//
// Accuracy on the held-out set and its validation set (bench/beats_eval.py, which this runs; the
// songs are cached under <build>/bench-media/beats-eval and beats-eval-validation): grooves and
// General MIDI arrangements the tests never use.
// Per song: F-measure, tempo error, the metrical level when the tempo is off by a simple ratio
// (an octave error), analysis time as a ratio to a plain decode of the same file, and the same
// accuracy figures for aubio's tracker (`aubio beat`) when it is installed.
//
// Speed: a generated song looped to three minutes (MP3), analysed in-process; time as a ratio to
// ffmpeg's decode of the same file alone (best of three each, same run), and the peak resident
// memory during the analysis.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "beat_scoring.h"
#include "core/process.h"
#include "media/beats.h"
#include "media/runner.h"

namespace fs = std::filesystem;
using rvn::Json;

namespace {

using rvn::bench::f_measure;
using rvn::bench::level_error;

double mean_abs_error_ms(const std::vector<double>& found, const std::vector<double>& truth) {
  double sum = 0;
  int n = 0;
  for (double t : truth) {
    double best = 1e9;
    for (double d : found) best = std::min(best, std::fabs(d - t));
    if (best <= 0.070) {
      sum += best;
      ++n;
    }
  }
  return n ? sum / n * 1000 : NAN;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

template <class F>
double best_of(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <class F>
double best_of_three(F f) {
  return best_of(3, f);
}

void decode_only(const fs::path& file) {
  rvn::core::SpawnOptions o;
  auto cmd = rvn::media::decode_command(rvn::media::FF(), file);
  o.executable = cmd.front();
  o.arguments.assign(cmd.begin() + 1, cmd.end());
  o.on_stdout = [](const char*, size_t) {};
  rvn::core::run_process(o);
}

// aubio's beat times for a file; empty when aubio is missing or fails.
std::vector<double> aubio_beats(const fs::path& file) {
  rvn::core::SpawnOptions o;
  o.executable = "aubio";
  o.arguments = {"beat", "-i", file.string()};
  o.timeout_seconds = 120;
  std::vector<double> beats;
  rvn::core::ProcessResult r;
  try {
    r = rvn::core::run_process(o);
  } catch (const std::exception&) {
    return beats;
  }
  if (!r.ok()) return beats;
  std::istringstream in(r.stdout_text);
  for (double t; in >> t;) beats.push_back(t);
  return beats;
}

double median_tempo(const std::vector<double>& beats) {
  if (beats.size() < 3) return 0;
  std::vector<double> gaps;
  for (size_t i = 1; i < beats.size(); ++i) gaps.push_back(beats[i] - beats[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return 60.0 / gaps[gaps.size() / 2];
}

// The held-out set (grooves and arrangements the tests never see), or its validation set (the
// same songs re-rendered slower with other seeds), which confirms what was chosen on the first.
void held_out_set(bool validation) {
  const char* title = validation ? "Validation set" : "Held-out set";
  fs::path out = fs::path(RVN_BUILD_ROOT) / "bench-media" /
                 (validation ? "beats-eval-validation" : "beats-eval");
  auto made = rvn::bench::make_eval_set(out, validation);
  if (!made.ok() || !fs::exists(out / "index.json")) {
    std::cerr << title << " not made:\n" << made.stderr_text << "\n";
    return;
  }
  Json index = Json::parse(std::ifstream(out / "index.json"));
  std::printf(
      "\n| song | tempo | found | tempo error | level | F (70 ms) | analysis / decode | aubio "
      "tempo | aubio F |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  double f_sum = 0, f_min = 1, aubio_sum = 0, analyse_sum = 0, decode_sum = 0;
  int songs = 0, octave = 0, aubio_octave = 0, aubio_songs = 0;
  for (auto& [name, item] : index.items()) {
    fs::path media = item["file"].get<std::string>();
    Json truth = Json::parse(std::ifstream(item["truth"].get<std::string>()));
    auto beats = truth["beats"].get<std::vector<double>>();
    double bpm = truth["tempo_bpm"].get<double>();
    rvn::media::BeatMap m;
    double decode = best_of(2, [&] { decode_only(media); });
    double analyse = best_of(2, [&] { m = rvn::media::beat_map(media); });
    double f = f_measure(m.beats, beats);
    std::string level = level_error(m.tempo, bpm);
    std::vector<double> theirs = aubio_beats(media);
    double their_tempo = median_tempo(theirs);
    std::string their_level = theirs.empty() ? "" : level_error(their_tempo, bpm);
    double their_f = theirs.empty() ? NAN : f_measure(theirs, beats);
    std::printf("| %s | %.0f | %.1f | %+.2f %% | %s | %.3f | %.2f | %.1f %s | %.3f |\n",
                name.c_str(), bpm, m.tempo, (m.tempo - bpm) / bpm * 100,
                level.empty() ? "ok" : level.c_str(), f, analyse / decode, their_tempo,
                their_level.empty() ? "" : ("(" + their_level + ")").c_str(), their_f);
    ++songs;
    f_sum += f;
    f_min = std::min(f_min, f);
    octave += !level.empty();
    analyse_sum += analyse;
    decode_sum += decode;
    if (!theirs.empty()) {
      ++aubio_songs;
      aubio_sum += their_f;
      aubio_octave += !their_level.empty();
    }
  }
  if (songs == 0) return;
  std::printf(
      "\n%s, %d songs: mean F %.3f, lowest %.3f, %d tempo level errors; analysis "
      "%.2f x the plain decode over the set\n",
      title, songs, f_sum / songs, f_min, octave, analyse_sum / decode_sum);
  if (aubio_songs > 0)
    std::printf("aubio beat on the same %d songs: mean F %.3f, %d tempo level errors\n",
                aubio_songs, aubio_sum / aubio_songs, aubio_octave);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path fixtures = argc > 1 ? fs::path(argv[1]) : fs::path(RVN_BUILD_ROOT) / "fixtures";
  Json index = Json::parse(std::ifstream(fixtures / "index.json"));
  std::printf(
      "| song | beats | F (70 ms) | mean beat error | tempo error | bdur error | drop error |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (auto& [name, item] : index.items()) {
    if (name.rfind("song_", 0) != 0) continue;
    fs::path media = fixtures / item["file"].get<std::string>();
    fs::path truth_file = media;
    truth_file.replace_extension(".json");
    Json truth = Json::parse(std::ifstream(truth_file));
    auto beats = truth["beats"].get<std::vector<double>>();
    double bpm = truth["tempo_bpm"].get<double>(), period = truth["beat_period_s"].get<double>();
    for (bool refine : {false, true}) {
      rvn::media::TrackerOptions options;
      options.refine = refine;
      rvn::media::BeatMap m = rvn::media::beat_map(media, options);
      std::printf("| %s | %s | %.3f | %.1f ms | %+.2f %% | %+.2f ms | %+.2f beats |\n",
                  name.c_str(), refine ? "refined" : "hop grid", f_measure(m.beats, beats),
                  mean_abs_error_ms(m.beats, beats), (m.tempo - bpm) / bpm * 100,
                  (m.bdur - period) * 1000, (m.drop - truth["drop_s"].get<double>()) / period);
    }
  }

  held_out_set(false);
  held_out_set(true);

  char tmpl[] = "/tmp/beats-bench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  fs::path song = tmp / "song_3min.mp3";
  rvn::core::SpawnOptions make;
  make.executable = rvn::media::FF();
  make.arguments = {"-v",
                    "error",
                    "-y",
                    "-stream_loop",
                    "6",
                    "-i",
                    (fixtures / index["song_100bpm_mp3"]["file"].get<std::string>()).string(),
                    "-t",
                    "180",
                    "-c:a",
                    "libmp3lame",
                    "-q:a",
                    "2",
                    song.string()};
  if (!rvn::core::run_process(make).ok()) {
    std::cerr << "could not build the 3-minute song\n";
    return 1;
  }
  double decode = best_of_three([&] { decode_only(song); });
  long before = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset the peak to the current size
  double analyse = best_of_three([&] { rvn::media::beat_map(song); });
  long peak = status_kib("VmHWM:");
  std::printf(
      "\n3-minute song: ffmpeg decode alone %.3f s, whole analysis %.3f s, ratio %.2f; peak "
      "resident %.1f MiB (%.1f MiB above the %.1f MiB before the analysis)\n",
      decode, analyse, analyse / decode, peak / 1024.0, (peak - before) / 1024.0, before / 1024.0);
  fs::remove_all(tmp);
  return 0;
}
