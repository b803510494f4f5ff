// Montage assembly of 12 three-second 1080p60 segments against one plain concat-and-copy of the
// same segments (concat demuxer, -c copy): what the join, the exact audio timeline and the mix cost
// over the cheapest possible join.
#include "media/assembly.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "media/runner.h"

namespace {

namespace fs = std::filesystem;
using namespace rvn::media;

fs::path fixtures() { return fs::path(RVN_BUILD_ROOT) / "fixtures"; }
fs::path work() { return fs::temp_directory_path() / "rvn-bench-assembly"; }

// Twelve 3 s segments cut once from the 8 s gameplay clip (made on first use, kept between runs).
const std::vector<fs::path>& segments() {
  // The lambda runs once, on the first call, so both benchmarks share the same files. Each calls
  // this before its timed loop, which keeps the cutting out of the figures. A missing source clip
  // gives an empty list, which the callers turn into a skip.
  static const std::vector<fs::path> parts = [] {
    std::vector<fs::path> out;
    fs::path src = fixtures() / "gameplay_1080p60.mp4";
    if (!fs::exists(src)) return out;
    fs::create_directories(work());
    // Start offsets cycle through 0 to 4 s, so the latest cut covers 4 to 7 s and stays inside the
    // 8 s clip. Segments 0, 5 and 10 therefore hold the same footage.
    for (int i = 0; i < 12; ++i) {
      fs::path seg = work() / ("seg" + std::to_string(i) + ".mp4");
      // All segments are encoded with the same settings, which joining them with -c copy depends
      // on. A file already there is kept as it is, so changed settings take effect only once the
      // work folder is emptied.
      if (!fs::exists(seg))
        ff_run({FF(),
                "-y",
                "-hide_banner",
                "-loglevel",
                "error",
                "-ss",
                std::to_string(i % 5),
                "-i",
                src.string(),
                "-t",
                "3",
                "-c:v",
                "libx264",
                "-preset",
                "veryfast",
                "-crf",
                "16",
                "-r",
                "60",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-ar",
                "48000",
                seg.string()},
               "bench segment", 600);
      out.push_back(seg);
    }
    return out;
  }();
  return parts;
}

void concat_copy_12(benchmark::State& state) {
  const auto& parts = segments();
  if (parts.empty()) {
    // SkipWithError only marks the run as failed; the return is what leaves the function.
    state.SkipWithError("no test media: run make fixtures");
    return;
  }
  fs::path list = work() / "copy_list.txt";
  {
    // The inner scope closes the stream, so the whole list is on disk before ffmpeg opens it.
    std::ofstream f(list);
    f << concat_list_text(parts);
  }
  fs::path out = work() / "copy.mp4";
  for (auto _ : state)
    ff_run({FF(), "-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
            list.string(), "-c", "copy", out.string()},
           "concat copy", 600);
}
BENCHMARK(concat_copy_12)
    ->Name("assembly/baseline: concat demuxer -c copy, 12 x 3 s")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void assemble_12(benchmark::State& state) {
  const auto& parts = segments();
  if (parts.empty()) {
    state.SkipWithError("no test media: run make fixtures");
    return;
  }
  // The beat map is written by hand so that no song analysis is timed. A beat of 0.46875 s is 60 /
  // 128, matching the 128 bpm song, and the two drop candidates lie 15 s, or 32 beats, apart.
  BeatMap bm;
  bm.drop = 7.75;
  bm.drop_candidates = {7.75, 22.75};
  bm.duration = 31.25;
  bm.bdur = 0.46875;
  AssembleOptions o;
  o.sfx = SfxFiles{fixtures() / "sfx_impact_peak40ms.wav", fixtures() / "sfx_whoosh.wav",
                   fixtures() / "sfx_riser.wav"};
  o.durs = std::vector<double>(parts.size(), 3.0);
  std::vector<double> kills, cuts;
  // Each segment gets a kill at its middle (1.5, 4.5, ... 34.5 s). Cuts are the joins between
  // segments (3, 6, ... 33 s), so the first segment adds none and there are 11.
  for (int i = 0; i < 12; ++i) {
    kills.push_back(i * 3.0 + 1.5);
    if (i) cuts.push_back(i * 3.0);
  }
  fs::path out = work() / "montage" / "montage.mp4";
  fs::create_directories(out.parent_path());
  for (auto _ : state) assemble(parts, kills, cuts, fixtures() / "song_128bpm.wav", bm, out, o);
}
BENCHMARK(assemble_12)
    ->Name("assembly/assemble 12 x 3 s (join, exact audio, mix)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
