// Precision, recall and cost of the reward-popup detector on the evaluation clips
// (bench/hud_eval: fonts, resolutions, backgrounds and distractors the tests never see).
//
//   python3 bench/hud_eval/generate.py clips      # once: build/bench-media/hud_clips
//   build/bench/bench_popup_eval [manifest.json]
//   build/bench/bench_popup_eval build/bench-media/hud_clips_fresh/manifest.json  # held-out set
//   build/bench/bench_popup_eval --trace CLIP FROM TO   # every read of a clip's samples
//
// Every clip is scanned as a fresh recording set-up (the located-region cache is emptied) with
// the separate finish policy, so each popup the player earned is one event. A detected event
// is a true kill when its first sighting lies within 1 s after the start of a true popup (each
// true popup matches once). The baseline is a plain decode of the same clip by ffmpeg in the
// same run (`ffmpeg -i CLIP -f null -`).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "detect/locate.h"
#include "detect/popup.h"
#include "media/runner.h"

using namespace rvn;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What the detector reads at each sample from FROM to TO seconds: every line the engine returns
// in the popup box (at both looks' settings; the second look is taken only when the first read
// text but no popup) and the centre box (text, score, centre height in pixels of the crop) and what the
// joined text classifies as. The popup box is located as `detect` locates it.
int trace(const std::string& file, double from, double to) {
  detect::reset_located_cache();
  detect::PopupOptions o;
  o.progress = [](double f, const std::string& m) {
    if (f == 0.0 && m.rfind("locating", 0) != 0) std::printf("%s\n", m.c_str());
  };
  detect::Detection d = detect::detect(file, o);
  for (const auto& e : d.events)
    std::printf("event %s at %.2f '%s'\n", e.kind.c_str(), e.banner, e.raw.c_str());
  std::optional<detect::HudRegion> region = detect::located_region();
  detect::OcrEngine& ocr = detect::thread_engine(detect::popup::crop_text());
  detect::OcrEngine& faint = detect::thread_engine(detect::popup::faint_crop_text());
  detect::SampledVideo v(file);
  int64_t stride = detect::stride_frames(v.fps(), detect::popup::sampling_step(v.duration(), 0.4));
  cv::Mat frame;
  int64_t index = 0;
  while (v.next(stride, &frame, &index, to)) {
    double t = static_cast<double>(index) / v.fps();
    if (t < from) continue;
    detect::Fracs popup = region ? region->as_tuple() : detect::Fracs{};
    for (auto [name, box, engine] : {std::tuple{"popup", popup, &ocr},
                                     std::tuple{"faint", popup, &faint},
                                     std::tuple{"centre", detect::CENTER_REGION, &ocr}}) {
      if (box.x1 <= box.x0) continue;
      std::string joined;
      for (const detect::OcrDetection& det : engine->read(detect::crop(frame, box))) {
        std::printf("%6.2f %-6s y=%5.0f s=%.2f '%s'\n", t, name, det.centre().y, det.score,
                    det.text.c_str());
        for (char c : det.text)
          if (!std::isspace(static_cast<unsigned char>(c)))
            joined += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      std::printf("%6.2f %-6s => '%s' [%s]%s\n", t, name, joined.c_str(),
                  detect::popup::classify(joined).c_str(),
                  detect::popup::rejected(joined) ? " rejected" : "");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--trace")
    return trace(argv[2], std::stod(argv[3]), std::stod(argv[4]));
  std::string manifest_path =
      argc > 1 ? argv[1] : std::string(RVN_BUILD_ROOT) + "/bench-media/hud_clips/manifest.json";
  std::ifstream in(manifest_path);
  if (!in) {
    std::fprintf(stderr, "no manifest at %s: run python3 bench/hud_eval/generate.py clips\n",
                 manifest_path.c_str());
    return 2;
  }
  Json manifest = Json::parse(in);
  std::string folder = manifest_path.substr(0, manifest_path.rfind('/') + 1);
  std::printf(
      "| clip | true | found | false | precision | recall | detect | decode | ratio |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  int all_true = 0, all_found = 0, all_false = 0;
  double all_detect = 0, all_decode = 0;
  for (const Json& clip : manifest["clips"]) {
    if (clip.contains("tool")) continue;  // counter and killfeed clips: bench/hud_eval/score.py
    std::string file = folder + clip["file"].get<std::string>();
    auto t0 = std::chrono::steady_clock::now();
    core::SpawnOptions dec;
    dec.executable = media::FF();
    dec.arguments = {"-v", "error", "-i", file, "-f", "null", "-"};
    core::run_process(dec);
    double decode = seconds_since(t0);

    detect::reset_located_cache();
    detect::PopupOptions o;
    o.finish_policy = "separate";
    std::vector<std::string> notes;
    o.progress = [&](double f, const std::string& m) {
      if (f == 0.0 && m.rfind("locating", 0) != 0) notes.push_back(m);
    };
    t0 = std::chrono::steady_clock::now();
    detect::Detection d = detect::detect(file, o);
    double took = seconds_since(t0);

    std::vector<double> truth;
    for (const Json& k : clip["kills"]) truth.push_back(k["t"].get<double>());
    std::vector<bool> used(truth.size(), false);
    int found = 0, false_kills = 0;
    for (const auto& e : d.events) {
      bool match = false;
      for (size_t i = 0; i < truth.size(); ++i) {
        if (!used[i] && e.banner >= truth[i] - 0.05 && e.banner <= truth[i] + 1.0) {
          used[i] = true;
          match = true;
          break;
        }
      }
      if (match) {
        ++found;
      } else {
        ++false_kills;
        std::fprintf(stderr, "  %s: false %s at %.2f '%s'\n",
                     clip["name"].get<std::string>().c_str(), e.kind.c_str(), e.banner,
                     e.raw.c_str());
      }
    }
    for (size_t i = 0; i < truth.size(); ++i)
      if (!used[i])
        std::fprintf(stderr, "  %s: missed %s at %.2f\n", clip["name"].get<std::string>().c_str(),
                     clip["kills"][i]["kind"].get<std::string>().c_str(), truth[i]);
    for (const auto& n : notes)
      std::fprintf(stderr, "  %s: %s\n", clip["name"].get<std::string>().c_str(), n.c_str());
    int detected = found + false_kills;
    std::printf("| %s | %zu | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |\n",
                clip["name"].get<std::string>().c_str(), truth.size(), found, false_kills,
                detected ? static_cast<double>(found) / detected : 1.0,
                truth.empty() ? 1.0 : static_cast<double>(found) / truth.size(), took, decode,
                took / decode);
    std::fflush(stdout);
    all_true += static_cast<int>(truth.size());
    all_found += found;
    all_false += false_kills;
    all_detect += took;
    all_decode += decode;
  }
  int detected = all_found + all_false;
  std::printf("| all | %d | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |\n", all_true,
              all_found, all_false, detected ? static_cast<double>(all_found) / detected : 1.0,
              all_true ? static_cast<double>(all_found) / all_true : 1.0, all_detect, all_decode,
              all_detect / all_decode);
  return 0;
}
