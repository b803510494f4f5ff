// The delivery pass: the last pass of a montage render. It re-encodes the finished 1920x1080
// master into the chosen export preset when that preset is not the master itself: a 9:16
// vertical short (centre crop or a blurred-canvas fit) or a 2560x1440 upscale. It runs after
// titles and overlay layers so every overlay is scaled together with the picture. Only fixed
// graphs built from the preset table reach ffmpeg; no user text does.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "media/styles.h"

namespace rvn::render {

namespace fs = std::filesystem;

using LogSink = std::function<void(const std::string&)>;

inline constexpr double DELIVERY_TIMEOUT_SECONDS = 1200;

// One planned re-encode: the command, its runner label, its output file and the line logged
// after it succeeds.
struct DeliveryPlan {
  std::vector<std::string> command;
  std::string label;
  fs::path output;
  std::string log_line;
};

namespace detail {

// The picture side of a delivery preset: its pass label, the line logged after it, its frame
// rate, and either a filter chain (`vf`) or a graph from [0:v] to [v] (`fc`).
struct DeliveryPicture {
  std::string label;
  std::string log_line;
  int fps = 60;
  std::string vf;
  std::string fc;
};

// The preset key (any case) and framing ("crop" or "blur") as a picture step; absent when the
// preset leaves the montage as it is (the master, an unknown or an absent key). Pure.
std::optional<DeliveryPicture> delivery_picture(std::optional<std::string_view> preset_key,
                                                std::string_view framing);

// The delivery's sound: AAC 48 kHz at 384 kb/s.
const std::vector<std::string>& delivery_audio_args();

// The delivery's picture encoder at the preset's frame rate, with the index moved to the front.
std::vector<std::string> delivery_video_args(int fps);

// The job's `short_canvas` stripped and lower-cased when it is "crop" or "blur"; "crop"
// otherwise (absent, not text, or any other word).
std::string short_canvas_mode(const Json& job);

// The blurred-canvas graph for a preset: the picture scaled to fill the frame, cropped, blurred
// and darkened as a background, with the whole 16:9 picture scaled to the frame's width centred
// on it; output [v].
std::string short_blur_canvas_graph(const media::ExportPreset& preset);

// The re-encode for a preset key (any case) and framing ("crop" or "blur"), or absent when the
// preset leaves the montage as it is (the master, an unknown or an absent key). Pure.
std::optional<DeliveryPlan> delivery_plan(const std::string& ff, const fs::path& montage,
                                          std::optional<std::string_view> preset_key,
                                          std::string_view framing);

// The pass as the render pipeline calls it, as its very last step:
//   in:  `montage`, the finished master (1920x1080/60, in the job's working folder); `job`, the
//        montage job spec, of which only `export_preset` (default master_1080p60) and
//        `short_canvas` (default crop) are read; `log`, the job's log sink (may be empty).
//   out: the path of the delivered file, which is always `montage` itself: for the vertical and
//        1440p presets the re-encode is written beside it as "<stem>_short.mp4" /
//        "<stem>_delivery.mp4" and renamed over it once it has succeeded; for every other key
//        nothing is run and the file is left untouched.
// Throws rvn::Error with the tool runner's message (beginning with the step's label) when the
// re-encode fails or passes 1200 s; the montage is then left as it was.
fs::path apply_delivery_preset(const fs::path& montage, const Json& job, const LogSink& log = {});

}  // namespace detail
}  // namespace rvn::render
