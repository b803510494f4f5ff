// Beat map accuracy and speed. Usage: build/bench/bench_beats_bench [fixtures folder]
//
// Accuracy: every generated song against its ground truth, with beats on the hop grid and with
// the sub-hop refinement: beat F-measure (+-70 ms), mean absolute beat error, tempo error, beat
// length error and drop error in beats. Speed: a generated song looped to three minutes (MP3),
// analysed in-process; time as a ratio to ffmpeg's decode of the same file alone (best of three
// each, same run), and the peak resident memory during the analysis.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/process.h"
#include "media/beats.h"
#include "media/runner.h"

namespace fs = std::filesystem;
using rvn::Json;

namespace {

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
double best_of_three(F f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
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
  double decode = best_of_three([&] {
    rvn::core::SpawnOptions o;
    auto cmd = rvn::media::decode_command(rvn::media::FF(), song);
    o.executable = cmd.front();
    o.arguments.assign(cmd.begin() + 1, cmd.end());
    o.on_stdout = [](const char*, size_t) {};
    rvn::core::run_process(o);
  });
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
