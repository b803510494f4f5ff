// The outro of a montage render: the decoration of the final segment (a stage of the finishing
// pass) or the appended replay tail. The clip treatments are in treatments.h, titles and the kill
// counter in burn_in.h, the overlay layers in layers.h. A spec that asks for none of
// them leaves the montage exactly as the core pipeline made it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "render/finishing.h"
#include "render/montage.h"

namespace rvn::render {

namespace fs = std::filesystem;

// What the outro did to the timeline.
struct OutroResult {
  fs::path segment;       // tail-replay mode: the appended tail
  double length = 0;      // the tail's length, or the final segment's (last-clip mode)
  double hold_start = 0;  // last-clip mode: where the ending hold begins inside the segment
  bool applied = false;   // false: nothing was changed and no outro length counts
  std::optional<FinishStage> stage;  // last-clip mode: the decoration, drawn by the finishing pass
};

struct OutroRequest {
  fs::path final_segment;
  double final_length = 0;
  double final_start = 0;  // where the final segment starts on the montage clock
  std::string handle;
  std::string style_key;
  std::string mode;  // lower-cased outro_mode
  Json outro_text;   // null: the default message
  Json outro_editor;
  std::optional<double> protected_until;
  fs::path work_dir;
  fs::path fonts_dir;  // empty: the assets' fonts folder
};

// Last-clip mode builds the decoration for the finishing pass (no encode here); tail-replay mode
// cuts and decorates the replay tail into `_m_outro_tail.mp4` (one short encode).
OutroResult apply_outro(const OutroRequest& request, const RenderLog& log);

// The ending's sound fade-out length under the outro (0 without one).
double outro_sound_fade(const std::string& style_key, double final_length,
                        const std::vector<double>& final_kill_offsets, double outro_length);

}  // namespace rvn::render
