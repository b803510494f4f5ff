/*
 * Re-encodes a finished montage with ffmpeg for the export preset named in the job, then puts the
 * result in the montage's place, so the caller's path stays valid. The job's preset and canvas
 * mode select a picture (filter, label, log line), the plan turns that picture into a full command
 * and output path, and the last function runs it. Only two preset keys lead to a re-encode; with
 * any other the montage is returned untouched.
 */
#include "render/delivery.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "media/runner.h"
#include "render/quality.h"

namespace rvn::render::detail {

namespace {

// The view points into the string held by job, so job has to stay alive and unchanged while it is
// used. A value that is not a string counts as absent.
std::optional<std::string_view> text_value(const Json& job, const char* key) {
  if (!job.is_object()) return std::nullopt;
  auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string short_canvas_mode(const Json& job) {
  auto value = text_value(job, "short_canvas");
  if (!value) return std::string(media::DEFAULT_SHORT_CANVAS);
  // " BLUR " is compared as "blur"; a mode not in the known list falls back to the default without
  // an error.
  std::string mode = core::lower(core::trim(*value));
  for (std::string_view known : media::SHORT_CANVAS_MODES)
    if (mode == known) return mode;
  return std::string(media::DEFAULT_SHORT_CANVAS);
}

// The background copy is enlarged to cover the canvas, cropped, blurred and darkened; the
// foreground copy is fitted to the canvas width and centred on top. The -2 keeps the aspect ratio
// with an even height, which yuv420p needs: a 1920x1080 source on a canvas 1080 wide becomes
// 1080x608.
std::string short_blur_canvas_graph(const media::ExportPreset& preset) {
  return fmt::format(
      "[0:v]split=2[bg][fg];[bg]scale={w}:{h}:force_original_aspect_ratio=increase:flags=lanczos,"
      "crop={w}:{h},boxblur=20:2,eq=brightness=-0.12:saturation=0.85[bgv];[fg]scale={w}:-2:flags="
      "lanczos[fgv];[bgv][fgv]overlay=(W-w)/2:(H-h)/2:format=auto,setsar=1,fps={fps},format="
      "yuv420p[v]",
      fmt::arg("w", preset.width), fmt::arg("h", preset.height), fmt::arg("fps", preset.fps));
}

std::optional<DeliveryPicture> delivery_picture(std::optional<std::string_view> preset_key,
                                                std::string_view framing) {
  std::string key =
      preset_key ? core::lower(*preset_key) : std::string(media::DEFAULT_EXPORT_PRESET);
  bool vertical = key == "short_9x16";
  if (!vertical && key != "delivery_1440p60") return std::nullopt;
  // Dereferenced without a check, so both keys accepted above have to stay in the preset table.
  const media::ExportPreset& preset = *media::find_export_preset(key);
  DeliveryPicture p;
  p.fps = preset.fps;
  std::string size = fmt::format("{}x{}/{}", preset.width, preset.height, preset.fps);
  // Fills fc, while the other two branches fill vf; delivery_plan relies on exactly one of them
  // being set. The framing has no effect on the 1440p preset.
  if (vertical && framing == "blur") {
    p.fc = short_blur_canvas_graph(preset);
    p.label = "9:16 short export (blurred canvas fit)";
    p.log_line = "  short preset rendered at " + size + " (blurred-canvas fit vertical delivery)";
  } else if (vertical) {
    p.vf = fmt::format(
        "scale={w}:{h}:force_original_aspect_ratio=increase:flags=lanczos,crop={w}:{h},"
        "setsar=1,fps={fps}",
        fmt::arg("w", preset.width), fmt::arg("h", preset.height), fmt::arg("fps", preset.fps));
    p.label = "9:16 short export";
    p.log_line = "  short preset rendered at " + size + " (center-cropped vertical delivery)";
  } else {
    p.vf = fmt::format("scale={}:{}:flags=lanczos,fps={}", preset.width, preset.height, preset.fps);
    p.label = "1440p60 delivery upscale";
    p.log_line = "  delivery preset rendered at " + size + " (source-gated upscale)";
  }
  return p;
}

const std::vector<std::string>& delivery_audio_args() {
  static const std::vector<std::string> args = {"-c:a", "aac", "-ar", "48000", "-b:a", "384k"};
  return args;
}

// delivery_plan spells out the same encoder and audio values itself, so a change here or in
// delivery_audio_args has to be made there too.
std::vector<std::string> delivery_video_args(int fps) {
  return {"-c:v",     "libx264", "-preset", "veryfast",          "-crf",      "18",
          "-pix_fmt", "yuv420p", "-r",      std::to_string(fps), "-movflags", "+faststart"};
}

std::optional<DeliveryPlan> delivery_plan(const std::string& ff, const fs::path& montage,
                                          std::optional<std::string_view> preset_key,
                                          std::string_view framing) {
  auto picture = delivery_picture(preset_key, framing);
  if (!picture) return std::nullopt;
  // Orientation is read back from the label, so the labels of the vertical pictures have to keep
  // starting with "9:16".
  bool vertical = picture->label.rfind("9:16", 0) == 0;
  DeliveryPlan plan;
  // Written next to the montage, "final.mp4" giving "final_short.mp4", which keeps the later
  // rename within one folder.
  plan.output = montage.parent_path() /
                (montage.stem().string() + (vertical ? "_short" : "_delivery") + ".mp4");
  plan.command = {ff, "-y", "-hide_banner", "-loglevel", "error", "-i", montage.string()};
  auto add = [&](std::initializer_list<std::string> args) {
    plan.command.insert(plan.command.end(), args);
  };
  // A filter graph's output has to be mapped by its pad name, a plain filter by the input's video
  // stream.
  if (!picture->fc.empty())
    add({"-filter_complex", picture->fc, "-map", "[v]"});
  else
    add({"-vf", picture->vf, "-map", "0:v:0"});
  plan.label = picture->label;
  plan.log_line = picture->log_line;
  std::string fps = std::to_string(picture->fps);
  // The question mark in 0:a? makes the audio optional, so a montage without sound still encodes.
  add({"-map", "0:a?",     "-c:v",    "libx264", "-preset",   "veryfast",   "-crf",
       "18",   "-pix_fmt", "yuv420p", "-r",      fps,         "-c:a",       "aac",
       "-ar",  "48000",    "-b:a",    "384k",    "-movflags", "+faststart", plan.output.string()});
  return plan;
}

fs::path apply_delivery_preset(const fs::path& montage, const Json& job, const LogSink& log) {
  auto plan =
      delivery_plan(media::FF(), montage, text_value(job, "export_preset"), short_canvas_mode(job));
  if (!plan) return montage;
  try {
    media::ff_run(plan->command, plan->label, DELIVERY_TIMEOUT_SECONDS);
  } catch (...) {
    std::error_code ignored;
    fs::remove(plan->output, ignored);  // a half-written re-encode is never delivered
    throw;
  }
  // Replace the master only once the re-encode exists, so a failure never loses the render.
  std::error_code ec;
  fs::rename(plan->output, montage, ec);
  // When the rename fails, the montage keeps its old content and the re-encode stays beside it.
  if (ec)
    throw Error("cannot replace " + montage.filename().string() + " with its " + plan->label +
                ": " + ec.message());
  // Logged only after the swap, so the line stands for a delivery that is in place.
  if (log)
    log(plan->log_line);
  else
    core::log_line(plan->log_line);
  return montage;
}

}  // namespace rvn::render::detail
