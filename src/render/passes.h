// The optional parts of a montage render that have their own pass: the per-clip treatment
// (adjustment, caption, canvas, mask) added to a segment's graph, the outro on the final segment,
// titles and the kill counter, and the overlay layers. A spec that asks for none of them leaves
// the montage exactly as the core pipeline made it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "render/montage.h"

namespace rvn::render {

namespace fs = std::filesystem;

// The segment graph with the clip's adjustment, caption (shown for `duration` seconds), canvas and
// mask added.
std::string add_clip_treatment(const std::string& graph, const MontageClip& clip, double duration);

// What the outro did to the final segment.
struct OutroResult {
  fs::path segment;       // the new final segment (last-clip mode) or the appended tail
  double length = 0;      // that file's length
  double hold_start = 0;  // last-clip mode: where the ending hold begins inside the segment
  bool applied = false;   // false: nothing was changed and no outro length counts
};

struct OutroRequest {
  fs::path final_segment;
  double final_length = 0;
  std::string handle;
  std::string style_key;
  std::string mode;  // lower-cased outro_mode
  Json outro_text;   // null: the default message
  Json outro_editor;
  std::optional<double> protected_until;
  fs::path work_dir;
};

OutroResult apply_outro(const OutroRequest& request, const RenderLog& log);

// The ending's sound fade-out length under the outro (0 without one).
double outro_sound_fade(const std::string& style_key, double final_length,
                        const std::vector<double>& final_kill_offsets, double outro_length);

// Titles and the kill counter over the finished montage, when the job has a title or a counter.
void apply_titles(const fs::path& montage, const MontageSpec& spec,
                  const std::vector<double>& kill_times, double total, double outro_length,
                  double drop_at, const RenderLog& log);

// The overlay layers of one kind ("video_layers", "image_layers", "effect_layers",
// "text_layers", "audio_layers") over the finished montage.
void apply_layers(const fs::path& montage, const MontageSpec& spec, const std::string& kind,
                  double total, const RenderLog& log);

}  // namespace rvn::render
