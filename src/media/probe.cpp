#include "media/probe.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <regex>

#include "core/error.h"
#include "media/runner.h"

namespace rvn::media {

std::vector<std::string> has_audio_command(const std::string& ff, const fs::path& path) {
  return {ff,     "-hide_banner", "-loglevel", "error", "-i", path.string(),
          "-map", "0:a:0",        "-frames:a", "1",     "-f", "null",
          "-"};
}

std::vector<std::string> media_duration_command(const std::string& ff, const fs::path& path) {
  return {ff, "-hide_banner", "-i", path.string()};
}

std::optional<double> banner_duration(const std::string& banner) {
  static const std::regex pattern(R"(Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
  std::smatch m;
  if (!std::regex_search(banner, m, pattern)) return std::nullopt;
  return std::stod(m[1].str()) * 3600 + std::stod(m[2].str()) * 60 + std::stod(m[3].str());
}

double frames_to_seconds(double frame_count, double fps) {
  if (!(fps > 0)) fps = 60.0;
  if (!(frame_count > 0)) return 0.0;
  return frame_count / fps;
}

namespace detail {

bool has_audio(const fs::path& path) {
  try {
    ff_run(has_audio_command(FF(), path), "audio probe", 30);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

double media_duration(const fs::path& path) {
  core::SpawnOptions options;
  auto cmd = media_duration_command(FF(), path);
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  options.timeout_seconds = 30;
  try {
    // The exit code is ignored on purpose: without an output ffmpeg always "fails".
    core::ProcessResult result = core::run_process(options);
    if (result.timed_out || result.not_found) return 0.1;
    return banner_duration(result.stderr_text).value_or(0.1);
  } catch (const std::exception&) {
    return 0.1;
  }
}

double seg_dur(const fs::path& path) {
  try {
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    double frames = capture.isOpened() ? capture.get(cv::CAP_PROP_FRAME_COUNT) : 0.0;
    double fps = capture.isOpened() ? capture.get(cv::CAP_PROP_FPS) : 0.0;
    return frames_to_seconds(frames, fps);
  } catch (const std::exception&) {
    return media_duration(path);
  }
}

}  // namespace detail
}  // namespace rvn::media
