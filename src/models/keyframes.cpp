/*
 * Picks still images out of a video by running ffmpeg as a child process. The duration is read
 * from ffmpeg's diagnostics first, and it decides the route: a known duration gives one seek and
 * one run per frame, an unknown one gives a single pass that samples by frame number. Failed runs
 * are not thrown by this code but show up as missing frames, so callers must check how many paths
 * came back.
 */
#include "models/keyframes.h"

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"

namespace rvn::models {

namespace fs = std::filesystem;

// The first line starting with "Duration:" decides. "Duration: 00:01:30.50, start: 0.0" is cut at
// the comma and gives 90.5.
double duration_from_diagnostics(const std::string& text) {
  for (const std::string& raw : core::split_lines(text)) {
    std::string line = core::trim(raw);
    if (line.rfind("Duration:", 0) != 0) continue;
    std::string value = core::trim(line.substr(9));
    value = value.substr(0, value.find(','));
    int h = 0, m = 0;
    double s = 0;
    char tail = 0;
    // The extra %c detects trailing characters: a clean value converts exactly three fields, while
    // "N/A" or a value with a tail gives 0.0.
    if (std::sscanf(value.c_str(), "%d:%d:%lf%c", &h, &m, &s, &tail) != 3) return 0.0;
    return h * 3600.0 + m * 60.0 + s;
  }
  return 0.0;
}

// The null output discards the decoded frames; only the text on stderr matters. The exit status is
// not checked, so a run without a readable duration line simply yields 0.0.
double decoded_duration(const fs::path& video) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-i", video.string(), "-f", "null", "-"};
  o.timeout_seconds = 600;
  core::ProcessResult r = core::run_process(o);
  return duration_from_diagnostics(r.stderr_text);
}

// Ten seconds and four frames give a span of 0.5 to 9.5 and the times 0.5, 3.5, 6.5 and 9.5.
// Counts of one or less return early, which also keeps count - 1 from being zero in the division.
std::vector<double> keyframe_times(double duration, int count) {
  double margin = duration > 3.0 ? 0.5 : 0.0;
  double lo = margin, hi = std::max(margin, duration - margin);
  if (count <= 1) return {(lo + hi) / 2};
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(lo + (hi - lo) * i / (count - 1));
  return out;
}

// With edge 720, a 1920x960 frame becomes 720x360. The -2 makes ffmpeg keep the aspect ratio and
// round to an even size. Square frames take the height branch, and the quotes stop the commas from
// ending the filter.
std::string longest_edge_scale(int edge) {
  std::string e = std::to_string(edge);
  return "scale='if(gt(iw,ih)," + e + ",-2)':'if(gt(iw,ih),-2," + e + ")'";
}

std::vector<fs::path> extract_keyframes(const fs::path& video, const fs::path& out_dir, int count,
                                        int edge) {
  fs::create_directories(out_dir);
  double duration = decoded_duration(video);
  std::vector<fs::path> frames;
  core::SpawnOptions o;
  o.executable = media::FF();
  o.timeout_seconds = 300;
  if (!(duration > 0)) {
    // Ten frames give a step of 180. The inner max prevents division by zero and the outer one a
    // step of zero for counts above 1800.
    int k = std::max(1, 1800 / std::max(1, count));
    o.arguments = {"-y",
                   "-i",
                   video.string(),
                   "-vf",
                   "select=not(mod(n\\," + std::to_string(k) + ")),scale='if(gt(iw,ih)," +
                       std::to_string(edge) + ",-2)':'if(gt(iw,ih),-2," + std::to_string(edge) +
                       ")'",
                   "-vsync",
                   "vfr",
                   "-q:v",
                   "4",
                   (out_dir / "frame_%03d.jpg").string()};
    core::run_process(o);  // a failure leaves no frames, which the caller reports
    std::error_code ec;
    // Collects every matching file in the folder, including any left from before, so out_dir
    // should start without such frames.
    for (const auto& entry : fs::directory_iterator(out_dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("frame_", 0) == 0 && entry.path().extension() == ".jpg")
        frames.push_back(entry.path());
    }
    // Directory order is unspecified; the zero-padded numbers make name order equal time order up
    // to frame 999.
    std::sort(frames.begin(), frames.end());
    return frames;
  }
  std::vector<double> times = keyframe_times(duration, count);
  for (size_t i = 0; i < times.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03zu.jpg", i);
    fs::path out = out_dir / name;
    o.arguments = {"-y",
                   "-ss",
                   core::fmt3(times[i]),
                   "-i",
                   video.string(),
                   "-frames:v",
                   "1",
                   "-vf",
                   longest_edge_scale(edge),
                   "-q:v",
                   "4",
                   out.string()};
    core::ProcessResult r = core::run_process(o);
    // Both tests are needed because ffmpeg can exit successfully without writing an image. A
    // missing frame is skipped, so the result may be shorter than count.
    if (r.ok() && fs::exists(out)) frames.push_back(out);
  }
  return frames;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  for (;;) {
    std::string tag = core::sha1_hex(core::random_bytes(16)).substr(0, 12);
    path_ = fs::temp_directory_path() / (prefix + "-" + tag);
    // create_directory returns false when the folder already exists, and a new tag is then drawn,
    // so two instances never share a folder.
    if (fs::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  // The error-code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace rvn::models
