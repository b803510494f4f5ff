// Authored layers on the montage clock: video lanes (picture-in-picture above the montage, or a
// background behind a shrunk montage), pictures and built-in stickers, timeline effects, text and
// sound accents. Each kind is one stage of the render's finishing pass, in the order video,
// pictures, effects, text, audio, so together they cost the pass's one encode.
//
// Every value is clamped again here (the HTTP layer normalised it already, a job file may not
// have), only local files below the known folders are read, choices come from fixed lists, and
// text is escaped for drawtext: nothing from a layer record becomes filter text of its own.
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

// The folders a layer may read from.
struct LayerFolders {
  fs::path media_dir;  // the media import folder: pictures, sounds, videos
  fs::path clips_dir;  // the clip folder: videos
  fs::path fonts_dir;  // the program's fonts (Anton, Bebas Neue)
  fs::path ledger;     // library.json: a video may be any clip file it records
};
// The folders of the path table.
LayerFolders layer_folders(const fs::path& fonts_dir = {});

// A layer's file as an accepted local source, or absent: "/media/x" names x in the media import
// folder, any other value is a path ("~" expanded); the file must exist, lie below the media
// import folder (videos: or the clip folder, or be a path the ledger records) and carry an
// extension of its kind.
enum class SourceKind { picture, audio, video };
std::optional<fs::path> local_source(const Json& value, SourceKind kind, const LayerFolders& f);

// The animation of one property (x, y, width, size, opacity) from a layer's keyframes: base value
// `base` before the first keyframe, linear between keyframes, the last value after; absent when
// no keyframe carries the property. Times are montage seconds (`start` + each keyframe's t).
std::optional<std::string> keyframe_expr(const Json& keyframes, const std::string& property,
                                         double base, double start, double duration);

// The layer's opacity as a filter on an RGBA picture: the keyframe expression through geq, else
// "colorchannelmixer=aa={opacity:.3f}".
std::string alpha_filter(const Json& keyframes, double opacity, double start, double duration);

// The stage of one kind ("video_layers", "image_layers", "effect_layers", "text_layers",
// "audio_layers") over a montage of `total` seconds; absent when no layer of the kind is usable.
// Logs "  added ..." for the kind, and one line per layer it skips.
std::optional<FinishStage> layer_stage(const MontageSpec& spec, const std::string& kind,
                                       double total, const LayerFolders& folders,
                                       const RenderLog& log);

}  // namespace rvn::render
