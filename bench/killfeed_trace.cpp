// What the killfeed "Me" detector reads at every sample of a clip, and what its rules make of
// it: each token the engine returns in the killfeed crop (text, score, centre in pixels of the
// enlarged crop), the rows of that sample ("kill", "death" or a two-letter fragment) and, at the
// end, the collapsed events. Row strips read a second time in single-line mode, and plate bands
// read as a block, print what that look read. For finding out why a row is read late or not at all; precision
// and recall are bench/hud_eval/score.py's.
//
//   build/bench/bench_killfeed_trace CLIP [FPS [FROM TO]]
//   build/bench/bench_killfeed_trace --keep DIR CLIP [FPS [FROM TO]]  # also copy the crops
//   build/bench/bench_killfeed_trace --one-look CLIP ...  # no row strip read a second time
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <opencv2/core.hpp>

#include "detect/killfeed.h"
#include "detect/locate.h"

using namespace rvn;
namespace kf = rvn::detect::killfeed;

namespace {

// Hands on a reading already made, so the trace prints what the scan's own reading makes of it.
class Given : public detect::OcrEngine {
 public:
  detect::OcrResult result;
  detect::OcrResult read(const cv::Mat&) override { return result; }
};

// The line engine, printing what it reads in each strip.
class Printing : public detect::OcrEngine {
 public:
  Printing(detect::OcrEngine& inner, double t, const char* what = "second look")
      : inner_(inner), t_(t), what_(what) {}
  detect::OcrResult read(const cv::Mat& strip) override {
    detect::OcrResult r = inner_.read(strip);
    std::printf("%7.2f    %s (%dx%d):", t_, what_, strip.cols, strip.rows);
    for (const detect::OcrDetection& d : r)
      std::printf("  x=%.0f s=%.2f '%s'", d.centre().x, d.score, d.text.c_str());
    std::printf("\n");
    return r;
  }

 private:
  detect::OcrEngine& inner_;
  double t_;
  const char* what_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string keep;
  bool one_look = false;
  if (!args.empty() && args[0] == "--one-look") {
    one_look = true;
    args.erase(args.begin());
  }
  if (args.size() >= 2 && args[0] == "--keep") {
    keep = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::printf("usage: bench_killfeed_trace [--one-look] [--keep DIR] CLIP [FPS [FROM TO]]\n");
    return 0;
  }
  double fps = args.size() > 1 ? std::stod(args[1]) : 1.0;
  double from = args.size() > 3 ? std::stod(args[2]) : 0.0;
  double to = args.size() > 3 ? std::stod(args[3]) : 1e9;
  detect::OcrOptions options = kf::killfeed_text();
  detect::OcrEngine& ocr = detect::thread_engine(options, "killfeed");
  detect::OcrEngine* line = !one_look && detect::engine_kind("killfeed") == "tesseract"
                                ? &detect::thread_engine(kf::killfeed_line(), "killfeed")
                                : nullptr;
  detect::OcrEngine* block = !one_look && detect::engine_kind("killfeed") == "tesseract"
                                 ? &detect::thread_engine(kf::killfeed_block(), "killfeed")
                                 : nullptr;
  int looks = 0, block_looks = 0;
  detect::CropFrames frames(args[0], fps, kf::CROP, "2", "kftrace-");
  if (!keep.empty()) std::filesystem::create_directories(keep);
  std::vector<kf::FeedRow> all;
  double read_s = 0;
  for (size_t i = 0; i < frames.files().size(); ++i) {
    double t = static_cast<double>(i) / fps;
    if (t < from || t > to) continue;
    auto t0 = std::chrono::steady_clock::now();
    cv::Mat crop = detect::read_png(frames.files()[i]);
    Given given;
    given.result = ocr.read(crop);
    const detect::OcrResult& result = given.result;
    if (!keep.empty())
      std::filesystem::copy_file(frames.files()[i],
                                 std::filesystem::path(keep) / fmt::format("{:07.2f}.png", t),
                                 std::filesystem::copy_options::overwrite_existing);
    for (const detect::OcrDetection& d : result)
      std::printf("%7.2f    x=%5.0f y=%5.0f s=%.2f '%s'\n", t, d.centre().x, d.centre().y, d.score,
                  d.text.c_str());
    Printing printing(line ? *line : ocr, t);
    Printing printing_block(block ? *block : ocr, t, "plate band as a block");
    std::vector<kf::FeedRow> seen = kf::read_rows(crop, t, given, line ? &printing : nullptr,
                                                  &looks, block ? &printing_block : nullptr,
                                                  &block_looks);
    read_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%7.2f =>", t);
    for (const kf::FeedRow& r : seen)
      std::printf("  %s%s '%s'", r.kind.c_str(), r.fragment ? " (fragment)" : "", r.other.c_str());
    std::printf("\n");
    all.insert(all.end(), seen.begin(), seen.end());
  }
  std::printf("\nevents:\n");
  for (const kf::FeedRow& r : kf::collapse(all))
    std::printf("  t=%6.1fs   %s %s\n", r.t, r.kind.c_str(), r.other.c_str());
  std::printf("OCR %.1f s for %zu crops, %d row strips read a second time, %d plate bands read "
              "as a block\n",
              read_s, frames.files().size(), looks, block_looks);
  return 0;
}
