// What the killfeed "Me" detector reads at every sample of a clip, and what its rules make of
// it: each token the engine returns in the killfeed crop (text, score, centre in pixels of the
// enlarged crop), the rows of that sample ("kill", "death" or a two-letter fragment) and, at the
// end, the collapsed events. For finding out why a row is read late or not at all; precision
// and recall are bench/hud_eval/score.py's.
//
//   build/bench/bench_killfeed_trace CLIP [FPS [FROM TO]]
//   build/bench/bench_killfeed_trace --keep DIR CLIP [FPS [FROM TO]]  # also copy the crops
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "detect/killfeed.h"
#include "detect/locate.h"

using namespace rvn;
namespace kf = rvn::detect::killfeed;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string keep;
  if (args.size() >= 2 && args[0] == "--keep") {
    keep = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::printf("usage: bench_killfeed_trace [--keep DIR] CLIP [FPS [FROM TO]]\n");
    return 0;
  }
  double fps = args.size() > 1 ? std::stod(args[1]) : 1.0;
  double from = args.size() > 3 ? std::stod(args[2]) : 0.0;
  double to = args.size() > 3 ? std::stod(args[3]) : 1e9;
  detect::OcrOptions options = kf::killfeed_text();
  detect::OcrEngine& ocr = detect::thread_engine(options, "killfeed");
  detect::CropFrames frames(args[0], fps, kf::CROP, "2", "kftrace-");
  if (!keep.empty()) std::filesystem::create_directories(keep);
  std::vector<kf::FeedRow> all;
  double read_s = 0;
  for (size_t i = 0; i < frames.files().size(); ++i) {
    double t = static_cast<double>(i) / fps;
    if (t < from || t > to) continue;
    auto t0 = std::chrono::steady_clock::now();
    detect::OcrResult result = ocr.read_file(frames.files()[i]);
    read_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!keep.empty())
      std::filesystem::copy_file(frames.files()[i],
                                 std::filesystem::path(keep) / fmt::format("{:07.2f}.png", t),
                                 std::filesystem::copy_options::overwrite_existing);
    for (const detect::OcrDetection& d : result)
      std::printf("%7.2f    x=%5.0f y=%5.0f s=%.2f '%s'\n", t, d.centre().x, d.centre().y, d.score,
                  d.text.c_str());
    std::vector<kf::FeedRow> seen = kf::rows(result, t);
    std::printf("%7.2f =>", t);
    for (const kf::FeedRow& r : seen)
      std::printf("  %s%s '%s'", r.kind.c_str(), r.fragment ? " (fragment)" : "", r.other.c_str());
    std::printf("\n");
    all.insert(all.end(), seen.begin(), seen.end());
  }
  std::printf("\nevents:\n");
  for (const kf::FeedRow& r : kf::collapse(all))
    std::printf("  t=%6.1fs   %s %s\n", r.t, r.kind.c_str(), r.other.c_str());
  std::printf("OCR %.1f s for %zu crops\n", read_s, frames.files().size());
  return 0;
}
