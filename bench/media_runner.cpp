// The media runner's own cost per child process, against spawning /bin/true directly, and the
// exact audio concatenation of a 30-segment montage against one plain decode of the same audio.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/process.h"
#include "media/audio_concat.h"
#include "media/runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void posix_spawn_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(posix_spawn_true)->Name("spawn/posix_spawn+waitpid /bin/true")->UseRealTime();

// fork+exec, as the runner starts children, without pipes or polling: separates the cost of
// fork() in a large process from the runner's capture and reaping.
void fork_exec_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve("/bin/true", argv, environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(fork_exec_true)->Name("spawn/fork+execve+waitpid /bin/true")->UseRealTime();

void ff_run_true(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rvn::media::ff_run({"/bin/true"}, "true", 60));
}
BENCHMARK(ff_run_true)->Name("spawn/ff_run /bin/true (capture, time-out, reap)")->UseRealTime();

fs::path fixtures() { return fs::path(RVN_BUILD_ROOT) / "fixtures"; }

// 30 one-second segments from the generated clips, every fourth without audio, as a montage of
// graded 1080p segments would hand them over.
std::vector<fs::path> montage_parts() {
  const char* names[] = {"gameplay_1080p60.mp4", "gameplay_1080p30.mp4", "gameplay_720p60.mp4",
                         "gameplay_no_audio.mp4"};
  std::vector<fs::path> parts;
  for (int i = 0; i < 30; ++i) parts.push_back(fixtures() / names[i % 4]);
  return parts;
}

void concat_audio_exact_30(benchmark::State& state) {
  auto parts = montage_parts();
  if (!fs::exists(parts.front())) {
    state.SkipWithError("no test media: run make fixtures");
    return;
  }
  std::vector<double> durs(parts.size(), 1.0);
  fs::path out = fs::temp_directory_path() / "rvn-bench-joined.m4a";
  for (auto _ : state) rvn::media::detail::concat_audio_exact(parts, durs, out);
  fs::remove(out);
}
BENCHMARK(concat_audio_exact_30)
    ->Name("concat/_concat_audio_exact 30 segments (30 s)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void plain_decode_30s(benchmark::State& state) {
  auto parts = montage_parts();
  if (!fs::exists(parts.front())) {
    state.SkipWithError("no test media: run make fixtures");
    return;
  }
  // The same 30 s of audio, joined once outside the timing, decoded as ffmpeg would decode any
  // file.
  fs::path joined = fs::temp_directory_path() / "rvn-bench-decode.m4a";
  rvn::media::detail::concat_audio_exact(parts, std::vector<double>(parts.size(), 1.0), joined);
  for (auto _ : state)
    rvn::media::ff_run({rvn::media::FF(), "-hide_banner", "-loglevel", "error", "-i",
                        joined.string(), "-f", "null", "-"},
                       "decode", 120);
  fs::remove(joined);
}
BENCHMARK(plain_decode_30s)
    ->Name("concat/baseline: plain ffmpeg decode of the 30 s")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
