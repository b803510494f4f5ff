// The clip encoder of the shorts: one ffmpeg run cuts the window [clip_start, clip_end] out of
// a landscape source and writes a finished 1080x1920, 60 fps MP4: the layout graph, frame-rate
// conversion, visual cues (flash, shake, zoom punch), an optional overlay stamp, the burned
// captions, sound-effect cues mixed in and loudness normalisation to -14 LUFS.
//
// The seek has two stages: a fast input seek to at most 8 s before the window, then an exact
// output seek. Every time that lives inside the filter graph (caption script, visual cues,
// overlay injections) is therefore shifted by the exact part of the seek.
//
// The NVIDIA encoder is preferred. Whether this machine has one is probed once per process (a
// tiny encode); without it every short goes straight to the software encoder, and a hardware
// encode that fails anyway is retried once in software.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::shorts {

namespace fs = std::filesystem;

inline constexpr int OUT_W = 1080;
inline constexpr int OUT_H = 1920;
inline constexpr int OUT_FPS = 60;
inline constexpr double KEYFRAME_LEAD = 8.0;
inline constexpr const char* LOUDNORM_PARAMS = "I=-14:TP=-1.5:LRA=11";

// One sound effect to mix in: cut to cap_sec, delayed by delay_ms from the graph's time 0.
struct SfxInput {
  fs::path path;
  int delay_ms = 0;
  double gain_db = 0;
  double cap_sec = 2.0;
};

// The sound-effect index (a JSON list of {path, tags}); empty when missing or unreadable.
Json load_index(const fs::path& index_path);

// The SfxInput for each cue {sfx_tag, t_offset_sec, gain_db, duration_cap_sec} whose tag matches
// an index record with an existing file under assets_root. The choice among matching records is
// deterministic for (tag, clip_rank, cue number).
std::vector<SfxInput> resolve_cues(const Json& cues, const Json& index, const fs::path& assets_root,
                                   int clip_rank);

// The audio part of the graph, output [a]: [0:a] plus the effects [1:a], [2:a] ... mixed at
// their own gains, then loudness-normalised when asked.
std::string build_audio_filter(const std::vector<SfxInput>& sfx_inputs,
                               bool apply_loudnorm = false);

// The effect filters for visual cues {kind, t_offset_sec, intensity, duration_ms}, their times
// moved by time_offset_sec; empty for no cues.
std::vector<std::string> build_filter_fragments(const Json& cues, double time_offset_sec = 0.0);

struct SeekPlan {
  double coarse = 0;    // input seek: at most 8 s before the window
  double fine = 0;      // exact output seek, also the shift of every in-graph time
  double duration = 0;  // the window's length
};
SeekPlan seek_plan(double clip_start, double clip_end);

// A caption script's event times moved later by `offset` seconds (the seek's fine part).
std::string shift_ass_text(const std::string& text, double offset);
// The shifted copy's file name: "<stem>.shift<ms>ms.ass" beside the script.
fs::path shifted_script_path(const fs::path& script, double offset);

// The overlay component: given the injections, the map, the pre-overlay label, the source label,
// the output label, the time offset and the layout style, it returns the graph part that draws
// the overlays. It lies outside this module; render_clip is handed one when overlays are wanted.
using HudAssembler = std::function<std::string(
    const Json& injections, const Json& map, const std::string& pre_hud_label,
    const std::string& hud_source_label, const std::string& out_label, double time_offset_sec,
    const std::string& layout_style)>;

enum class Codec { kH264, kH265 };
enum class Encoder { kHardware, kSoftware };

struct ClipRequest {
  fs::path src_video;
  fs::path out_mp4;
  double clip_start = 0;
  double clip_end = 0;
  std::optional<fs::path> subtitle_ass;
  std::optional<fs::path> fonts_dir;
  Codec codec = Codec::kH264;
  bool use_nvenc = true;
  std::optional<std::string> video_filter;  // must produce 1080x1920; absent: centre crop
  std::vector<SfxInput> sfx_inputs;
  std::vector<std::string> visual_fx_fragments;  // prebuilt, seek offset already included
  std::optional<Json> visual_fx_cues;            // built here; take precedence
  bool apply_loudnorm = true;
  Json hud_injections;  // null or empty: none
  Json hud_map;
  std::string hud_layout_style;
  std::optional<std::string> watermark_fragment;  // the overlay stamp
  HudAssembler hud_assembler;
};

// The video codec arguments, from "-c:v" on.
std::vector<std::string> video_codec_args(Codec codec, Encoder encoder);

// The whole ffmpeg command for a request (pure: the shifted script's path is computed, not
// written). Throws rvn::Error for overlay injections without a map or without an assembler.
std::vector<std::string> build_clip_command(const std::string& ffmpeg, const ClipRequest& request,
                                            Encoder encoder);

// The software retry of a hardware command: "-hwaccel" and its value removed, the arguments from
// "-c:v" up to "-c:a" replaced by the software ones for the codec.
std::vector<std::string> software_fallback(const std::vector<std::string>& command, Codec codec);

// Whether a hardware encoder for the codec works here; probed once per process and codec.
bool hardware_encoder_available(Codec codec);
// How many probe encodes this process has run (for checking that the probe is not repeated).
int hardware_probe_runs();

// Writes the shifted caption copy (when the seek has a fine part), encodes and returns out_mp4.
// Throws rvn::Error with ffmpeg's message when the encode fails (after the software retry).
fs::path render_clip(const ClipRequest& request);

}  // namespace rvn::shorts
