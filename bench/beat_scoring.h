// Scoring of a beat map against a notated grid, shared by the beat benchmarks so their figures
// are comparable: F-measure at the usual 70 ms tolerance and the name of a metrical-level error;
// and the generated song sets both score.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"

namespace rvn::bench {

// Each truth beat matches at most one found beat, the nearest within 70 ms.
inline double f_measure(const std::vector<double>& found, const std::vector<double>& truth) {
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

// The tempo's metrical relation to the truth: "" when within 4 %, else the simple ratio it
// matches ("x2", "x1/2", "x3/2", ...), else "off".
inline std::string level_error(double found, double truth) {
  static const struct {
    double ratio;
    const char* name;
  } levels[] = {{2, "x2"},         {0.5, "x1/2"},     {3, "x3"}, {1.0 / 3, "x1/3"},
                {1.5, "x3/2"},     {2.0 / 3, "x2/3"}, {4, "x4"}, {0.25, "x1/4"},
                {4.0 / 3, "x4/3"}, {0.75, "x3/4"}};
  if (std::fabs(found / truth - 1) <= 0.04) return "";
  for (const auto& l : levels)
    if (std::fabs(found / (truth * l.ratio) - 1) <= 0.04) return l.name;
  return "off";
}

// Makes the held-out song set (or its validation set) in `out` with bench/beats_eval.py, which
// keeps songs already rendered there; `out`/index.json lists them when it succeeds.
inline rvn::core::ProcessResult make_eval_set(const std::filesystem::path& out, bool validation) {
  rvn::core::SpawnOptions gen;
  gen.executable = "python3";
  gen.arguments = {(std::filesystem::path(RVN_SOURCE_ROOT) / "bench" / "beats_eval.py").string(),
                   "--out", out.string()};
  if (validation) gen.arguments.push_back("--validation");
  gen.timeout_seconds = 3600;
  return rvn::core::run_process(gen);
}

}  // namespace rvn::bench
