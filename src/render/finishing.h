// The finishing pass: everything drawn on the montage clock (the outro decoration, picture fades,
// titles and the kill counter, overlay layers, the delivery preset's scaling) is one filter graph
// over the assembled montage, encoded once, instead of a pass and a full encode per step.
//
// Each contributor hands the pass a stage. A stage is either a plain chain of filters (applied to
// the picture in order, times in montage seconds) or, for stages that read more files (pictures,
// videos), a graph function that reads the picture under the label it is given, the extra inputs
// from the input number it is given, and writes the label it is given. Stages run in the order
// they were added; the delivery preset is always last, so every overlay is scaled with the
// picture.
//
// Only the part of the montage a stage can change is re-encoded: the pass starts at the segment
// boundary at or before the earliest `from` of its stages, and the segments before it are joined
// by copying (every segment starts on an IDR frame and shares the encoder's parameters). An
// outro alone re-encodes the final segment only; a title at the start or a delivery preset
// re-encodes the whole picture once.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "render/montage.h"

namespace rvn::render {

namespace fs = std::filesystem;

// A graph fragment: reads the picture (or sound) labelled `in` and the extra inputs numbered
// from `first_input` (in the stage's `inputs` order), writes the label `out`.
using StageGraph =
    std::function<std::string(const std::string& in, const std::string& out, int first_input)>;

struct FinishStage {
  std::string name;   // names the stage in the pass's label ("outro", "fades", "titles" ...)
  std::string chain;  // picture filters, comma-separated, no labels; or empty with `graph`
  StageGraph graph;   // instead of `chain`, for stages with extra inputs
  StageGraph audio;   // optional: a sound stage (the montage's mixed sound is re-encoded)
  std::vector<fs::path> inputs;  // extra input files read by `graph` / `audio`
  // Options written before each extra input's "-i" ("-loop 1", "-stream_loop -1 -ss ..."), in
  // the order of `inputs`; missing entries have none.
  std::vector<std::vector<std::string>> input_options;
  double from = 0;  // the earliest montage second the stage changes
};

// The delivery preset's part of the pass: the frame size and rate it writes, its picture graph
// (a chain or a graph, as for stages) and how its sound is written.
struct DeliveryStage {
  std::string label;     // the preset's pass label ("1440p60 delivery upscale", ...)
  std::string log_line;  // logged once the pass succeeded
  std::string chain;
  StageGraph graph;
  int fps = 60;
  std::vector<std::string> audio_args;  // the preset's sound encoder arguments
};

// The delivery preset of a job spec as a stage (export_preset, short_canvas); absent for the
// master and unknown keys, which the pass leaves untouched.
std::optional<DeliveryStage> delivery_stage(const Json& spec);

// The segments of the assembled montage, in order, as the copied join placed them.
struct FinishSegments {
  std::vector<fs::path> parts;
  std::vector<double> starts;
  std::vector<double> lengths;
};

struct FinishingPlan {
  std::vector<FinishStage> stages;
  std::optional<DeliveryStage> delivery;
  std::optional<std::string>
      audio_bitrate;  // the mix's bitrate, kept when a stage re-encodes sound
  bool empty() const { return stages.empty() && !delivery; }
};

// The segment the pass starts at: the last one whose start is at or before the earliest `from`
// of the stages (0 with a delivery stage or a stage from 0).
size_t finishing_first_segment(const FinishingPlan& plan, const std::vector<double>& starts);

// The whole filter graph for a pass whose picture starts at montage second `offset`: input 0 is
// the montage (seeked to `offset`), the stages' inputs follow from 1. Outputs [v], and [a] when a
// stage works on the sound.
std::string finishing_graph(const FinishingPlan& plan, double offset);

// The pass's label for the runner's messages: the delivery label alone, or "finishing pass
// ({stage names and the delivery label})".
std::string finishing_label(const FinishingPlan& plan);

// Runs the pass over `montage` in place (the file is replaced only when the pass succeeded) using
// `work` for its intermediate files. Nothing runs for an empty plan. Throws rvn::Error with the
// runner's message.
void run_finishing(const fs::path& montage, const FinishingPlan& plan, const FinishSegments& segs,
                   const fs::path& work, const RenderLog& log);

}  // namespace rvn::render
