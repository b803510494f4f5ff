// Evenly spaced keyframes of a video, for providers that take images but not video.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace rvn::models {

// The duration from a full decode ("Duration: HH:MM:SS.ss" of ffmpeg's diagnostics); 0.0 when
// unreadable.
double decoded_duration(const std::filesystem::path& video);
// The duration on that diagnostic text; 0.0 when no line gives one.
double duration_from_diagnostics(const std::string& text);

// The frame times: a 0.5 s margin at each end when the video is longer than 3 s, one frame in the
// middle of the span, or `count` times evenly spaced over it, both ends included.
std::vector<double> keyframe_times(double duration, int count);

// The scale filter that makes the longest edge `edge` pixels.
std::string longest_edge_scale(int edge);

// Writes frame_NNN.jpg files into `out_dir` (created) and returns them in time order. With an
// unreadable duration, every k-th frame (k = max(1, 1800 / count)) is taken instead.
std::vector<std::filesystem::path> extract_keyframes(const std::filesystem::path& video,
                                                     const std::filesystem::path& out_dir,
                                                     int count = 10, int edge = 720);

// A folder under the system's temporary folder, removed with its contents on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace rvn::models
