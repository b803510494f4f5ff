// Cost of the per-clip look graphs, as rendered (grade table included), in CPU seconds of the
// whole ffmpeg run (user + system of the child, read from the children's resource usage, which a
// shared machine's load moves far less than wall time), each as a ratio to a plain decode +
// encode of the same clip with the segment encoder settings measured in the same run:
//   filters  the graph to the null muxer (decode + filters, no encode)
//   segment  the graph with the segment encode, as a montage segment is written
// Usage: bench_look_graph [seconds, default 2] [repeats, default 1] [--print DIR] [LOOK...]
//   --print DIR  only print the graphs, their tables made and kept in DIR, for hand experiments
//   LOOK     style keys to measure (default RAZAVA and VALORANT)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/cut_fx.h"
#include "media/grade_lut.h"
#include "media/looks.h"
#include "media/runner.h"

namespace {

namespace fs = std::filesystem;
using namespace rvn::media;

double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double cpu_of(const std::vector<std::string>& cmd, const std::string& what) {
  const double t0 = children_cpu();
  ff_run(cmd, what, 1200);
  return children_cpu() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> head(const fs::path& src) {
  return {FF(), "-y", "-hide_banner", "-loglevel", "error", "-i", src.string()};
}

}  // namespace

int main(int argc, char** argv) {
  double footage = 2.0;
  int repeats = 1;
  std::string print_dir;
  std::vector<std::string> keys;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print") == 0 && i + 1 < argc) {
      print_dir = argv[++i];
    } else if (positional == 0 && std::atof(argv[i]) > 0) {
      footage = std::atof(argv[i]);
      ++positional;
    } else if (positional == 1 && std::atoi(argv[i]) > 0) {
      repeats = std::atoi(argv[i]);
      ++positional;
    } else {
      keys.emplace_back(argv[i]);
      positional = 2;
    }
  }
  if (keys.empty()) keys = {"RAZAVA", "VALORANT"};

  const fs::path work =
      fs::temp_directory_path() / ("rvn_bench_look_graph_" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path gameplay = fs::path(RVN_BUILD_ROOT) / "fixtures" / "gameplay_1080p60.mp4";

  struct Graph {
    std::string name;
    std::string text;
  };
  std::vector<Graph> graphs;
  for (const std::string& key : keys) {
    const Look& look = get_look(key);
    const std::string k(look.key);
    graphs.push_back({"kill " + k, kill_fx(footage / 2, false, false, look, 90, 0, 1.0)});
    graphs.push_back({"body " + k, body_fx(false, look, 0, 0, false)});
    graphs.push_back({"intro " + k, intro_fx(footage, look)});
  }
  for (Graph& g : graphs)
    g.text = with_grade_luts(g.text, print_dir.empty() ? work : fs::absolute(print_dir));
  if (!print_dir.empty()) {
    for (const Graph& g : graphs) std::printf("%s\n%s\n\n", g.name.c_str(), g.text.c_str());
    fs::remove_all(work);
    return 0;
  }

  const fs::path src = cut_window(gameplay, 1.0, 1.0 + footage, work / "src");
  const fs::path out = work / "out.mp4";
  auto plain = [&] {
    std::vector<std::string> cmd = head(src);
    cmd.insert(cmd.end(), VBR.begin(), VBR.end());
    cmd.insert(cmd.end(), {"-an", out.string()});
    return cmd;
  }();
  auto decode = [&] {
    std::vector<std::string> cmd = head(src);
    cmd.insert(cmd.end(), {"-an", "-f", "null", "-"});
    return cmd;
  }();

  std::printf("%-22s %9s %9s %9s %9s\n", "graph", "filters", "segment", "ratio f", "ratio s");
  std::vector<double> base_all;
  for (const Graph& g : graphs) {
    std::vector<double> b, f, s;
    for (int i = 0; i < repeats; ++i) {
      b.push_back(cpu_of(plain, "plain encode"));
      std::vector<std::string> fcmd = head(src);
      fcmd.insert(fcmd.end(), {"-filter_complex", g.text, "-map", "[v]", "-f", "null", "-"});
      f.push_back(cpu_of(fcmd, "filters " + g.name));
      std::vector<std::string> scmd = head(src);
      scmd.insert(scmd.end(), {"-filter_complex", g.text, "-map", "[v]"});
      scmd.insert(scmd.end(), VBR.begin(), VBR.end());
      scmd.insert(scmd.end(), {"-an", out.string()});
      s.push_back(cpu_of(scmd, "segment " + g.name));
    }
    const double base = median(b);
    base_all.insert(base_all.end(), b.begin(), b.end());
    std::printf("%-22s %8.2fs %8.2fs %9.2f %9.2f   (baseline %.2fs)\n", g.name.c_str(), median(f),
                median(s), median(f) / base, median(s) / base, base);
    std::fflush(stdout);
  }
  std::printf("%-22s %8.2fs   (decode alone, CPU s)\n", "decode", cpu_of(decode, "decode"));
  std::printf("%-22s %8.2fs   (plain decode + encode, median of %zu)\n", "baseline",
              median(base_all), base_all.size());
  fs::remove_all(work);
  return 0;
}
