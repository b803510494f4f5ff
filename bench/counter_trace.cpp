// What the elimination-counter detector reads at every sample of a clip, and what its rules
// make of it: each second look taken (a number read again on its own row, a row of digits the
// column reading had not found), each number of the sample's reading (text, score, centre
// height and box height in pixels of the enlarged crop), the (eliminations, knocks) read, both
// tracks' state after it (the standing value @ the place it was confirmed at) and the kills
// emitted. For finding out why a clip gains or loses a kill; precision and recall are
// bench/hud_eval/score.py's.
//
//   build/bench/bench_counter_trace CLIP [FPS]
#include <fmt/format.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

#include "detect/counter.h"
#include "detect/locate.h"

using namespace rvn;
namespace counter = rvn::detect::counter;

namespace {

std::string show(const std::optional<int>& v) { return v ? std::to_string(*v) : "-"; }

std::string show(const std::optional<counter::Place>& p) {
  return p ? fmt::format("@{:.0f}/{:.0f}", p->y, p->h) : "@-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: bench_counter_trace CLIP [FPS]\n");
    return 0;
  }
  double fps = argc > 2 ? std::stod(argv[2]) : counter::ScanOptions{}.fps;
  counter::Looks looks;
  looks.first = &detect::thread_engine(counter::counter_text(), "counter");
  looks.bright = &detect::thread_engine(counter::counter_text_bright(), "counter");
  looks.line = &detect::thread_engine(counter::counter_line(), "counter");
  looks.line_bright = &detect::thread_engine(counter::counter_line_bright(), "counter");
  // The scan's own road: the crops from ffmpeg through a pipe.
  detect::SampledVideo frames(argv[1]);
  frames.filter_frames(
      detect::crop_frames_filter(fps, counter::COUNTER_REGION, counter::crop_scale()));
  counter::Counting counting;
  cv::Mat crop;
  int64_t index = 0;
  for (size_t i = 0; frames.next(1, &crop, &index); ++i) {
    double t = static_cast<double>(i) / fps;
    std::vector<std::string> looked;
    detect::OcrResult result = counter::read_sample(crop, looks, counting.standing(), &looked);
    for (const std::string& line : looked) std::printf("%6.1f    %s\n", t, line.c_str());
    for (const detect::OcrDetection& d : result)
      std::printf("%6.1f    y=%5.0f h=%4.0f s=%.2f '%s'\n", t, d.centre().y,
                  d.box[2].y - d.box[0].y, d.score, d.text.c_str());
    auto [e, k] = counter::read_counts(result);
    auto kills = counting.feed(t, result);
    const auto& el = counting.elims;
    const auto& kn = counting.knocks;
    std::printf(
        "%6.1f => %s/%s  elims stable %s%s pending %s x%d | knocks stable %s%s pending %s x%d", t,
        show(e).c_str(), show(k).c_str(), show(el.stable).c_str(), show(el.anchor).c_str(),
        show(el.pending).c_str(), el.pending_n, show(kn.stable).c_str(), show(kn.anchor).c_str(),
        show(kn.pending).c_str(), kn.pending_n);
    for (const auto& kill : kills) std::printf("  ** %s", kill.kind.c_str());
    std::printf("\n");
  }
  if (auto failure = frames.failure()) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  return 0;
}
