// Vertical layouts of a short and the detection of the streamer's camera box.
//
// The camera box (a facecam or a handcam) is found by a vision model over several sampled
// frames. A single misread frame (a character portrait, a kill-cam) must not decide, so every
// answer passes geometric priors first and the survivors are clustered by overlap: only a box
// that most samples agree on, at a steady place, counts as found.
//
// The builders turn a landscape source into the 1080x1920 canvas in one of several layouts. Each
// graph ends in one unlabelled output, to which the clip encoder appends its own filters.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace rvn::models {
class ModelChain;
}

namespace rvn::shorts {

namespace fs = std::filesystem;

inline constexpr int TARGET_W = 1080;
inline constexpr int TARGET_H = 1920;
inline constexpr int TOP_HEIGHT = 768;
inline constexpr int BOTTOM_HEIGHT = 1152;

inline constexpr int DEFAULT_SAMPLE_COUNT = 12;
inline constexpr double IOU_CLUSTER_THRESHOLD = 0.5;
inline constexpr double MIN_CLUSTER_HIT_RATE = 0.4;
inline constexpr double MAX_BBOX_CENTER_STDDEV = 0.08;
inline constexpr double MAX_FACECAM_WIDTH_FRAC = 0.5;
inline constexpr double MIN_ASPECT = 0.5;
inline constexpr double MAX_ASPECT = 2.0;
inline constexpr double INNER_REJECT_LO = 0.35;
inline constexpr double INNER_REJECT_HI = 0.65;

inline constexpr bool USE_FACE_AWARE_RECENTER = false;
inline constexpr double FACE_FILL_RATIO = 0.33;
inline constexpr double FACE_VERTICAL_OFFSET = 0.52;

inline constexpr int HALDEN_SHARP_WIDTH = 950;
inline constexpr int HALDEN_BLUR_DOWNSCALE = 8;
inline constexpr int HALDEN_BLUR_SMOOTH_SIGMA = 4;
inline constexpr double HALDEN_BRIGHTNESS_DELTA = -0.12;
inline constexpr double HALDEN_SATURATION = 0.55;

inline constexpr int CORNER_CAM_W = 432;
inline constexpr int CORNER_CAM_H = 324;
inline constexpr int CORNER_CAM_MARGIN = 24;

inline constexpr const char* HYBRID_GAMEPLAY = "crop=864:1080:528:0,scale=1080:1350:flags=lanczos";
inline constexpr const char* HYBRID_MINIMAP = "crop=182:195:1742:6,scale=255:273:flags=lanczos";
inline constexpr const char* HYBRID_HEALTH = "crop=380:74:92:988,scale=494:96:flags=lanczos";

inline constexpr int CIRCLE_DIAMETER = 540;
inline constexpr int CIRCLE_SOFT_EDGE_PX = 22;
inline constexpr int CIRCLE_GAMEPLAY_Y_OFFSET = 240;
inline constexpr double CIRCLE_BG_BRIGHTNESS_DELTA = -0.05;
inline constexpr double CIRCLE_BG_SATURATION = 1.1;

struct CirclePosition {
  const char* name;
  int cx, cy;
};
// bottom_center, bottom_left, bottom_right, center.
const std::vector<CirclePosition>& CIRCLE_POSITIONS();

// Sample times tried for re-centring when no clip start is known, longest first.
const std::vector<double>& FACE_FALLBACK_TIMES();

// Every style the dispatch knows, in table order.
const std::vector<std::string>& LAYOUT_STYLES();

// A box in pixels or in fractions of the frame.
struct PixelBox {
  int x = 0, y = 0, w = 0, h = 0;
};
struct NormBox {
  double x = 0, y = 0, w = 0, h = 0;
};

// ffmpeg's banner for a file (its diagnostic output for "-i FILE" alone; the exit status of
// that run means nothing, only the text counts).
std::string media_banner(const fs::path& video_path);

// Width and height of the first video stream, read from ffmpeg's banner. Throws rvn::Error
// "Could not probe video dims for {path}".
std::pair<int, int> probe_video_dims(const fs::path& video_path);
// The same reading of an ffmpeg banner text (absent when no video line names a size).
std::optional<std::pair<int, int>> dims_from_banner(const std::string& banner);
// "Duration: h:mm:ss.ff" of a banner, the fraction read as hundredths; absent when missing.
std::optional<double> duration_from_banner(const std::string& banner);

// The default sample times for a source of this duration (absent: unknown).
std::vector<double> default_sample_times(std::optional<double> duration);

// The reason a normalised box fails the priors, or absent when it passes.
std::optional<std::string> prior_rejection(const NormBox& box);

// Intersection over union of two normalised boxes (0 when they do not overlap).
double box_iou(const NormBox& a, const NormBox& b);

// The text sent with every frame.
const std::string& FACECAM_PROMPT();

// One validated FacecamDetection answer and the sample it came from.
struct FrameDetection {
  double t = 0;
  Json record;
};

// The layout record from the per-sample answers (absent entries: no detection for that sample):
// priors, clustering and the gates. Pure, so every rule can be checked on scripted answers.
Json layout_from_detections(int source_width, int source_height,
                            const std::vector<double>& sample_times,
                            const std::vector<std::optional<Json>>& answers);

struct DetectOptions {
  models::ModelChain* chain = nullptr;  // null: the process's chain
};

// Samples frames, asks the model chain about each and reduces the answers to a layout record.
// Failures of the dimension probe and of the model chain propagate; a frame that cannot be
// extracted or an answer that does not validate loses that sample only.
Json detect_facecam_from_frames(const fs::path& video_path,
                                const std::optional<std::vector<double>>& sample_times = {},
                                const DetectOptions& options = {});

// The camera box of a found layout record (facecam_box_px), or absent when none was found.
std::optional<PixelBox> camera_box(const Json& layout);

// ---- face-aware re-centring ----

// A found face in the camera crop's own pixels.
struct FaceBox {
  int x = 0, y = 0, w = 0, h = 0;
};

// The tighter camera box around a face found at `face` inside the crop `box` of a frame of
// frame_w x frame_h pixels; absent when the result would be too small.
std::optional<PixelBox> recentred_box(const PixelBox& box, const FaceBox& face, int frame_w,
                                      int frame_h);

// The whole re-centring: frames are read at the sample times (given, or from the clip start, or
// the fallback times), the first frame with a face decides. Absent (keep the box) on any problem.
// Returns {x, y, w, h, _face_recentered, _face_box_in_cam, _original_bbox}.
std::optional<Json> face_recenter(const fs::path& video_path, const PixelBox& box,
                                  std::optional<double> clip_start,
                                  std::optional<double> single_time = {});

// ---- filter graphs ----

std::string build_center_crop_filter();
// The camera on top, the gameplay below. Centre crop without a found camera.
std::string build_filter_from_layout(const Json& layout,
                                     const std::optional<fs::path>& video_path = {},
                                     std::optional<double> clip_start = {});
// A small camera in a corner over full-height gameplay; position top_left, top_right,
// bottom_left or bottom_right (anything else: bottom_right).
std::string build_corner_cam_filter(const Json& layout, const std::string& position,
                                    const std::optional<fs::path>& video_path = {},
                                    std::optional<double> clip_start = {});
// The blurred background with the sharp picture centred, with or without the camera.
std::string build_halden_filter(const Json& layout, bool with_cam);
// Enlarged centre gameplay with the minimap and the health bars (assumes a 1920x1080 source).
std::string build_hybrid_filter();
// The camera as a round bubble over the gameplay.
std::string build_circle_overlay_filter(const Json& layout, const std::string& position,
                                        bool has_kill_events,
                                        const std::optional<fs::path>& video_path = {});

// The graph of a style: see LAYOUT_STYLES; any other style is the centre crop. A null layout is
// a record without a camera.
std::string build_filter_for_style(const std::string& style, const Json& layout,
                                   const std::optional<fs::path>& video_path = {},
                                   std::optional<double> clip_start = {},
                                   const std::string& position = "bottom_center",
                                   bool has_kill_events = false);

}  // namespace rvn::shorts
