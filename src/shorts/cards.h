// The card renderer: one card (a time window of a source video plus its per-platform texts)
// becomes one finished 1080x1920 short. It is where the shorts pipeline meets: the window is
// settled, word timings are gathered, the caption script with the hook is written, the layout is
// chosen and its graph built, and the clip encoder runs.
//
// Three steps are optional and may be missing from a build: the first-frame check, the
// peer-conformance recommendation and fresh speech recognition. Each has its call site here; a
// missing or failing one is logged and the render goes on with that step's fallback.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "shorts/captions.h"
#include "shorts/ffmpeg_cut.h"

namespace rvn::shorts {

namespace fs = std::filesystem;

inline constexpr const char* CARD_PLATFORMS[] = {"tiktok", "shorts", "x"};
inline constexpr const char* HOOK_STYLES[] = {"auto", "text_overlay", "creator_face_intro", "none"};
// The styles that need a found camera; without one they become the centre crop.
const std::vector<std::string>& CAM_DEPENDENT_STYLES();

// What the first-frame check answers for a window start.
struct FirstFrameVerdict {
  double final_start = 0;
  bool accepted = true;
  int pushes = 0;
  std::string reason;
};

// What the peer-conformance recommendation answers for (game, streamer).
struct PeerRecommendation {
  std::string hook_style;
  std::string layout_hint;
};

// The optional steps. An empty function is a step this build does not have.
struct CardSteps {
  std::function<FirstFrameVerdict(const fs::path& video, double start, double cap)> first_frame;
  std::function<PeerRecommendation(const std::optional<std::string>& game,
                                   const std::optional<std::string>& streamer)>
      recommend;
  // Word records {t_start, t_end, word, p} on the source timeline for [start, end].
  std::function<Json(const fs::path& video, double start, double end,
                     const std::optional<std::string>& game)>
      transcribe;
};

struct CardOptions {
  Json enriched_clips = Json::array();  // upstream word lists: [{rank, words: [...]}]
  std::optional<Json> layout_info;      // a camera layout record
  std::string platform = "tiktok";
  std::optional<std::string> boundary_label;
  fs::path out_dir = ".";
  std::optional<fs::path> fonts_dir;
  Codec codec = Codec::kH264;
  bool use_nvenc = true;
  double min_word_confidence = 0.4;
  bool retranscribe = true;
  std::optional<std::string> game;
  std::string caption_style = "default";
  std::string layout_style = "auto";
  std::optional<std::string> streamer;
  std::string hook_style = "auto";
  bool verify_open = true;
  CardSteps steps;  // empty functions: the steps this build lacks
};

// The lowercase slug of a text: runs of anything but a-z and 0-9 become "-", at most 40
// characters.
std::string card_slug(const std::string& text);

// "card-{rank:02}-{slug(archetype)}-{platform}".
std::string card_base_name(const Json& card, const std::string& platform);

// The card's window for a boundary label (exact label first, then a case-insensitive part of
// one), else its estimated window. Throws rvn::Error when the chosen window has no times.
std::pair<double, double> resolve_window(const Json& card, const std::optional<std::string>& label);

// The upstream words overlapping [start, end]: the card's own clip (rank_input) first, every
// clip when that gives nothing; sorted by start.
Json upstream_words(const Json& enriched_clips, int rank_input, double start, double end);

// Everything settled for one card before anything is written: the window, the texts, the hook
// and layout choices, the words and the layout's graph.
struct CardPlan {
  int rank = 0;
  std::string archetype;
  double start = 0, end = 0, duration = 0;
  std::string hook;     // the hook burned at the top (empty: none)
  std::string caption;  // the platform caption, only logged
  std::string hook_style;
  std::string layout_style;
  std::string filter_graph;
  std::vector<CaptionWord> words;
  std::string base_name;
};

// The optional steps run (or their absence is logged) here. Throws rvn::Error for a window
// without times or outside the source.
CardPlan plan_card(const Json& card, const fs::path& video_path, const CardOptions& options);

// Renders one card to out_dir/{base}.mp4 (caption script beside it as {base}.ass) and returns the
// MP4's path. A failing encode propagates; everything else degrades with a log line.
fs::path render_one_card(const Json& card, const fs::path& video_path, const CardOptions& options);

}  // namespace rvn::shorts
