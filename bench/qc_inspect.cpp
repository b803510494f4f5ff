// Cost of the delivery gate's two analyses on a 60 s 1920x1080/60 file with sound, as ratios to a
// plain decode of the same file (ffmpeg decoding video and audio to the null muxer): the loudness
// run, the continuity run, and both analyses sharing one decode. The shared run is checked to
// report the very same values as the two separate runs.
//
// Whole-process timing, interleaved rounds, the median of each. Usage:
//   bench_qc_inspect [rounds=3]
// The 60 s file is made once with ffmpeg under <build>/bench-media/.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "media/runner.h"
#include "render/quality.h"

namespace {

namespace fs = std::filesystem;
using rvn::media::FF;

// The clip is reused whenever the final name exists and its contents are not checked, so after
// changing the encode settings below, delete the old file or change its name.
fs::path test_file() {
  fs::path dir = fs::path(RVN_BUILD_ROOT) / "bench-media";
  fs::create_directories(dir);
  fs::path file = dir / "qc_60s_1080p60.mp4";
  if (fs::exists(file)) return file;
  // Encoding goes to a second name, so an interrupted run cannot leave a half-written clip that
  // the existence test would accept. The name still ends in .mp4 because ffmpeg picks the
  // container from the extension, and -y overwrites a leftover.
  fs::path tmp = dir / "qc_60s_1080p60.partial.mp4";
  std::printf("making %s (once)...\n", file.c_str());
  rvn::media::ff_run({FF(),
                      "-y",
                      "-hide_banner",
                      "-loglevel",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=1920x1080:rate=60:duration=60",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=48000:duration=60,volume=0.3",
                      "-ac",
                      "2",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "veryfast",
                      "-crf",
                      "18",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      "-ar",
                      "48000",
                      "-shortest",
                      tmp.string()},
                     "bench media", 3600);
  // Both names are in one directory, so the rename stays on one file system and needs no copy.
  fs::rename(tmp, file);
  return file;
}

// Expects a non-empty command: the first element is the executable, the rest its arguments. The
// time covers the whole child process, and the error text is copied out only after the clock has
// been read.
double run_seconds(const std::vector<std::string>& cmd, std::string* err = nullptr) {
  rvn::core::SpawnOptions options;
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  auto t0 = std::chrono::steady_clock::now();
  rvn::core::ProcessResult r = rvn::core::run_process(options);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) *err = r.stderr_text;
  return s;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: for 2 and 3 seconds the index is 1 and the result 3. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so every median has at least one
  // sample.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fs::path file = test_file();
  const std::string null_device = "/dev/null";
  // The leading digit sorts the map, which fixes the order of runs and table rows, and it also
  // selects the error buffer below. The medians look up these keys by their full text, so rename
  // them in both places.
  std::map<std::string, std::vector<std::string>> commands = {
      {"0 plain decode",
       {FF(), "-hide_banner", "-nostats", "-i", file.string(), "-f", "null", null_device}},
      {"1 loudness run", rvn::render::loudness_command(FF(), file)},
      {"2 continuity run", rvn::render::continuity_command(FF(), file)},
      {"3 shared decode (both)", rvn::render::combined_analysis_command(FF(), file)},
  };
  std::map<std::string, std::vector<double>> times;
  std::string loud_err, cont_err, both_err;
  for (int r = 0; r < rounds; ++r) {
    for (auto& [name, cmd] : commands) {
      std::string* err = name[0] == '1'   ? &loud_err
                         : name[0] == '2' ? &cont_err
                         : name[0] == '3' ? &both_err
                                          : nullptr;
      // Each round overwrites the buffers, so the comparison at the end uses the last round's
      // output.
      times[name].push_back(run_seconds(cmd, err));
    }
  }
  double base = median(times["0 plain decode"]);
  std::printf("%-26s %10s %8s\n", "run (60 s 1080p60)", "median s", "ratio");
  for (auto& [name, t] : times)
    std::printf("%-26s %10.2f %8.2f\n", name.c_str(), median(t), median(t) / base);
  // With medians of 5 and 6 seconds over a baseline of 4, this row shows 11.00 and 2.75, the
  // figures the shared decode has to beat.
  double separate = median(times["1 loudness run"]) + median(times["2 continuity run"]);
  std::printf("%-26s %10.2f %8.2f\n", "loudness + continuity", separate, separate / base);

  auto a1 = rvn::render::parse_loudness(loud_err).to_json();
  // Both parsers read the same shared output, each for its own analysis.
  auto a2 = rvn::render::parse_loudness(both_err).to_json();
  auto c1 = rvn::render::parse_continuity(cont_err).to_json();
  auto c2 = rvn::render::parse_continuity(both_err).to_json();
  bool same = a1 == a2 && c1 == c2;
  std::printf("shared decode reports identical values: %s\n", same ? "yes" : "NO");
  std::printf("  loudness %s\n  shared   %s\n", a1.dump().c_str(), a2.dump().c_str());
  std::printf("  continuity %s\n  shared     %s\n", c1.dump().c_str(), c2.dump().c_str());
  // The exit status reflects only whether the values agree, never the timings.
  return same ? 0 : 1;
}
