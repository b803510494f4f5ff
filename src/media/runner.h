// The engine's one runner for ffmpeg and yt-dlp, and the constants every media pass shares.
// Command lines are built by pure functions elsewhere in this module; this runner executes them
// with captured output and a time-out, and turns a failure into one readable message.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/desktop.h"
#include "core/process.h"

namespace rvn::media {

// The ffmpeg executable, fixed for the whole process on first use: RVN_FFMPEG when it names a
// runnable file, else the ffmpeg on the search path. When neither exists the bare name (or the
// setting's value) is kept, so every run fails with the runner's "command not found" message.
const std::string& FF();

// Creation flag for every child process (Windows only; zero elsewhere).
using core::NO_WINDOW;

// The montage canvas: every intermediate segment is W x H, square pixels, 60 fps, yuv420p.
inline constexpr int W = 1920;
inline constexpr int H = 1080;

// Video encoder arguments of every pass that re-encodes a finished picture.
inline const std::vector<std::string> VBR = {"-c:v", "libx264",  "-preset", "veryfast", "-crf",
                                             "18",   "-pix_fmt", "yuv420p", "-r",       "60"};
// Cut windows keep more detail than finished passes: CRF 16, in the cut's own argument order.
inline const std::vector<std::string> CUT_VBR = {
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-r", "60", "-pix_fmt", "yuv420p"};
// Audio of every intermediate file: AAC at 48 kHz.
inline const std::vector<std::string> AAC_48K = {"-c:a", "aac", "-ar", "48000"};

// Runs `cmd` (executable first, then its arguments; never a shell string) with both output
// streams captured, for at most `timeout` seconds (absent: no limit). Returns the completed
// process when it exits 0. Throws rvn::Error with:
//   "{what} timed out after {timeout}s (network down or a stuck encode?)" (the child's whole
//     process group is killed first),
//   "{what}: command not found ({e}). Is ffmpeg/yt-dlp installed?",
//   "{what} failed:\n{last 12 lines of stderr, else stdout}" or "...failed:\n(no error output)";
// and rvn::Cancelled when the calling thread's cancel token stopped the run (or kept it from
// starting).
core::ProcessResult ff_run(const std::vector<std::string>& cmd, const std::string& what = "ffmpeg",
                           std::optional<double> timeout = std::nullopt);

// The message ff_run raises for a finished run, or absent when the run succeeded. Pure, so the
// wording can be checked without starting anything.
std::optional<std::string> ff_failure_message(const core::ProcessResult& result,
                                              const std::string& executable,
                                              const std::string& what,
                                              std::optional<double> timeout);

// A number of seconds as the messages write it: whole values without a decimal point ("600"),
// others in shortest form ("0.5").
std::string seconds_text(double seconds);

}  // namespace rvn::media
