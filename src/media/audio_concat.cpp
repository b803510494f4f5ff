/*
 * Joins the sound of the montage segments in a single ffmpeg run. Control starts in
 * concat_audio_exact, which probes the parts on a few threads and passes the resulting flags to
 * concat_audio_command; that adds the inputs and embeds the text from concat_audio_graph. Command
 * and graph must number the inputs alike, so both walk the same flags in part order.
 */
#include "media/audio_concat.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/error.h"
#include "media/probe.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

void check_lists(size_t parts, size_t durs) {
  if (parts == 0) throw Error("cannot concatenate audio without montage segments");
  if (parts != durs)
    throw Error(fmt::format("cannot concatenate audio: {} segments but {} durations", parts, durs));
}

}  // namespace

std::string concat_audio_graph(const std::vector<bool>& has_audio,
                               const std::vector<double>& durs) {
  check_lists(has_audio.size(), durs.size());
  std::string graph;
  std::string labels;
  // Counts only parts with sound, since silent ones get no -i: flags {true, false, true} make part
  // 2 read [1:a:0] yet keep the label [a2].
  size_t input = 0;
  for (size_t i = 0; i < has_audio.size(); ++i) {
    double d = std::max(0.1, durs[i]);
    // A segment's audio may end before its picture (encoder padding, a source whose sound stops
    // early); apad before the trim keeps every segment at exactly its measured length, so the
    // sound after it does not drift ahead of the picture.
    if (has_audio[i]) {
      graph += fmt::format(
          "[{}:a:0]aresample=48000:async=0,aformat=channel_layouts=stereo,asetpts=PTS-STARTPTS,"
          "apad,atrim=duration={:.6f}[a{}];",
          input++, d, i);
    } else {
      graph += fmt::format("anullsrc=r=48000:cl=stereo:d={:.6f}[a{}];", d, i);
    }
    labels += fmt::format("[a{}]", i);
  }
  graph += fmt::format("{}concat=n={}:v=0:a=1,aresample=48000[a]", labels, has_audio.size());
  return graph;
}

std::vector<std::string> concat_audio_command(const std::string& ff,
                                              const std::vector<fs::path>& parts,
                                              const std::vector<bool>& has_audio,
                                              const std::vector<double>& durs,
                                              const fs::path& out) {
  check_lists(parts.size(), durs.size());
  check_lists(parts.size(), has_audio.size());
  std::vector<std::string> cmd = {ff, "-y", "-hide_banner", "-loglevel", "error"};
  for (size_t i = 0; i < parts.size(); ++i)
    if (has_audio[i]) cmd.insert(cmd.end(), {"-i", parts[i].string()});
  cmd.insert(cmd.end(), {"-filter_complex", concat_audio_graph(has_audio, durs), "-map", "[a]",
                         "-c:a", "aac", "-ar", "48000", out.string()});
  return cmd;
}

namespace detail {

fs::path concat_audio_exact(const std::vector<fs::path>& parts, const std::vector<double>& durs,
                            const fs::path& out) {
  check_lists(parts.size(), durs.size());
  // Each probe is an ffmpeg start-up (mostly library loading, CPU-bound): one per core.
  std::vector<char> flags(parts.size(), 0);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The shared counter hands each index to one thread, and char elements can be written
    // concurrently, which the packed bits of vector<bool> cannot.
    for (size_t i; (i = next++) < parts.size();) flags[i] = has_audio(parts[i]) ? 1 : 0;
  };
  // The calling thread works too, hence the minus one: 8 cores and 3 parts give 2 helpers.
  // hardware_concurrency may return 0, and the check above rules out zero parts, so the
  // subtraction cannot wrap.
  size_t helpers =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 4, parts.size()}) - 1;
  std::vector<std::thread> threads;
  // Taken on the calling thread, then installed in each helper so its probes run under the
  // caller's cancel token.
  const core::CancelHandle cancel = core::current_cancel_token();
  for (size_t t = 0; t < helpers; ++t)
    threads.emplace_back([&worker, cancel] {
      core::CancelScope cancel_scope(cancel);
      worker();
    });
  worker();
  // All flags must be written before they are read below.
  for (auto& t : threads) t.join();
  std::vector<bool> has(flags.begin(), flags.end());
  ff_run(concat_audio_command(FF(), parts, has, durs, out), "exact segment audio concat", 900);
  return out;
}

}  // namespace detail
}  // namespace rvn::media
