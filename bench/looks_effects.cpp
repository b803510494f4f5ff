// Cost of the effects pass per style and of the slow-motion kill cut, each as a ratio to a plain
// VBR re-encode of the same 1080p60 footage measured right before it (the machine is shared, so
// baseline and candidate are interleaved). These ratios decide whether cut and effects could
// share one encode. Usage: bench_looks_effects [seconds of footage, default 2] [repeats, default 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/cut_fx.h"
#include "media/effects_pass.h"
#include "media/looks.h"
#include "media/runner.h"

namespace {

namespace fs = std::filesystem;
using namespace rvn::media;

template <typename F>
double seconds_of(F&& run) {
  auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: one plain re-encode of the source with the finished-pass encoder settings.
void plain_encode(const fs::path& src, const fs::path& out) {
  std::vector<std::string> cmd = {FF(),    "-y", "-hide_banner", "-loglevel",
                                  "error", "-i", src.string()};
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  cmd.insert(cmd.end(), {"-c:a", "copy", out.string()});
  ff_run(cmd, "plain encode", 600);
}

struct Row {
  std::string name;
  double candidate;  // seconds, median
  double baseline;   // seconds, median
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double footage = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const fs::path work = fs::temp_directory_path() / "rvn_bench_looks";
  fs::create_directories(work);
  const fs::path gameplay = fs::path(RVN_BUILD_ROOT) / "fixtures" / "gameplay_1080p60.mp4";
  const fs::path src = cut_window(gameplay, 1.0, 1.0 + footage, work / "src");
  const fs::path plain = work / "plain.mp4";

  std::vector<Row> rows;
  auto measure = [&](const std::string& name, auto&& candidate) {
    std::vector<double> c, b;
    for (int i = 0; i < repeats; ++i) {
      b.push_back(seconds_of([&] { plain_encode(src, plain); }));
      c.push_back(seconds_of(candidate));
    }
    rows.push_back({name, median(c), median(b)});
    std::printf("%-34s %7.2f s  baseline %6.2f s  ratio %5.2f\n", name.c_str(),
                rows.back().candidate, rows.back().baseline,
                rows.back().candidate / rows.back().baseline);
    std::fflush(stdout);
  };

  for (const Look& look : STYLE_LOOK) {
    const std::string graph = kill_fx(footage / 2, false, false, look, 90, 0, 1.0);
    measure("kill graph " + std::string(look.key),
            [&] { detail::apply(src, work / "fx.mp4", graph, footage); });
  }
  measure("body graph RAZAVA (no transition)", [&] {
    detail::apply(src, work / "fx.mp4", body_fx(false, get_look("RAZAVA"), 0, 0, false), footage);
  });
  // The slow-motion cut writes kill_at + post seconds; with ramp 1.0 that is the footage length,
  // so its time compares directly with re-encoding the same length.
  measure("slow-motion cut (ramp 1.0)", [&] {
    detail::velocity_cut(gameplay, 0, 1.0 + footage / 2, footage / 2, footage / 2, work / "vel",
                         1.0);
  });
  measure("plain accurate cut (same window)",
          [&] { cut_window(gameplay, 1.0, 1.0 + footage, work / "cut"); });
  fs::remove_all(work);
  return 0;
}
