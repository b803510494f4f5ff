// What surrounds every montage render: a storage preflight before it, and after it an objective
// inspection of the delivered file (container facts, resolution, frame rate, audio format,
// loudness, true peak, black, silent and frozen stretches) whose errors block delivery. The rules
// are the same for every style. Audio is measured only on the finished edit, never to pick clips.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "media/styles.h"

namespace rvn::render {

namespace fs = std::filesystem;

inline constexpr std::uint64_t GIB = 1073741824;

// ---- Preflight --------------------------------------------------------------------------------

struct PreflightResult {
  double timeline_seconds = 0;  // 2 decimals
  double free_gib = 0;          // 2 decimals
  double estimated_gib = 0;     // 2 decimals
  bool passed = true;           // a failing preflight throws instead
  Json to_json() const;
};

// Sum of the intro's window (when the intro has an end) and every clip's window, each at least 0.
// `job` is a montage job spec (clips[].start/end, intro.start/end).
double timeline_seconds(const Json& job);

// Bytes a render of this many timeline seconds may need on the scratch disk: 1.5 GiB plus 70 MiB
// per second, truncated to whole bytes.
std::uint64_t preflight_estimate_bytes(double seconds);

// The judgement itself, without touching the disk: throws rvn::Error with the "stopped safely"
// message when free < estimate.
PreflightResult preflight_check(double seconds, std::uint64_t free_bytes);

// Creates `output_folder` if needed and checks its disk can hold the render. Throws rvn::Error
// before any work starts (nothing written but the folder) when it cannot.
PreflightResult preflight(const Json& job, const fs::path& output_folder);

// ---- Probe ------------------------------------------------------------------------------------

struct VideoFacts {
  std::optional<std::string> codec;
  int width = 0;
  int height = 0;
  double fps = 0;  // 3 decimals
  std::optional<std::string> pix_fmt;
};

struct AudioFacts {
  std::optional<std::string> codec;
  int sample_rate = 0;
  int channels = 0;
};

struct MediaProbe {
  bool available = false;  // false when no ffprobe can be found (or, in a report, it failed)
  double duration = 0;     // seconds, 3 decimals
  VideoFacts video;        // first video stream (empty values when there is none)
  AudioFacts audio;        // first audio stream
  std::optional<std::string> error;  // why the probe failed (inspection only)
  Json to_json() const;
};

// The ffprobe executable: RVN_FFPROBE when set; else the first "ffprobe" on the search path; else
// "ffprobe" beside the ffmpeg executable. Absent when none can be found. Looked up on every call,
// so a tool installed while the service runs is picked up.
std::optional<std::string> find_ffprobe();

// A frame rate as ffprobe writes it: "60000/1001" -> 59.94 (unrounded), "30" -> 30; "0/0", empty,
// a zero denominator or unreadable text -> 0.
double parse_frame_rate(std::string_view text);

// "ffprobe -v error -show_streams -show_format -of json {path}"
std::vector<std::string> probe_command(const std::string& ffprobe, const fs::path& path);
// Reads ffprobe's JSON answer. Throws rvn::Error when it is not JSON.
MediaProbe parse_probe(const std::string& ffprobe_json);

// Probes `path` (60 s limit). Unavailable (no failure) when ffprobe is missing. Throws rvn::Error
// with ffprobe's error output (or "ffprobe failed") on a non-zero exit, and
// "ffprobe timed out after 60s" when the limit passes (the child is killed first).
MediaProbe probe(const fs::path& path);

// ---- Measurements -----------------------------------------------------------------------------

struct AudioMetrics {
  bool available = false;
  std::optional<double> integrated_lufs;  // 2 decimals each; absent when not a finite number
  std::optional<double> true_peak_dbtp;
  std::optional<double> lra_lu;
  std::optional<double> threshold_lufs;
  std::string error;  // when unavailable
  Json to_json() const;
};

struct ContinuityMetrics {
  bool available = false;
  int black_events = 0;
  double max_black_seconds = 0;  // maxima: 3 decimals, 0 when none
  int silence_events = 0;
  double max_silence_seconds = 0;
  int freeze_events = 0;
  double max_freeze_seconds = 0;
  std::string error;  // when unavailable
  Json to_json() const;
};

inline constexpr double LOUDNESS_TIMEOUT_SECONDS = 900;
inline constexpr double CONTINUITY_TIMEOUT_SECONDS = 1200;
inline constexpr double PROBE_TIMEOUT_SECONDS = 60;

std::vector<std::string> loudness_command(const std::string& ff, const fs::path& path);
std::vector<std::string> continuity_command(const std::string& ff, const fs::path& path);

// Both analyses over one decode: the silence detector passes its samples through unchanged, so
// the loudness filter after it measures exactly what the loudness run alone would.
std::vector<std::string> combined_analysis_command(const std::string& ff, const fs::path& path);

// The loudnorm analysis in ffmpeg's error output: the last "{ "input_i": ... }" block.
// Unavailable with "loudness analysis did not return metrics" when there is none.
AudioMetrics parse_loudness(const std::string& stderr_text);
// Counts and longest stretches of black, silence and freeze in the detectors' error output.
ContinuityMetrics parse_continuity(const std::string& stderr_text);

// Integrated loudness, true peak, loudness range (900 s limit; the exit status is not consulted).
// Throws rvn::Error when the limit passes.
AudioMetrics audio_metrics(const fs::path& path);
// Black, silent and frozen stretches (1200 s limit). Unavailable when ffmpeg fails. Throws
// rvn::Error when the limit passes.
ContinuityMetrics continuity_metrics(const fs::path& path);

// ---- Inspection -------------------------------------------------------------------------------

inline constexpr std::uintmax_t MIN_MONTAGE_BYTES = 200000;
inline constexpr double MAX_TRUE_PEAK_DBTP = -1.0;
inline constexpr double HARD_LOUDNESS_MIN_LUFS = -18.0;
inline constexpr double HARD_LOUDNESS_MAX_LUFS = -8.5;
inline constexpr double SOFT_LOUDNESS_MIN_LUFS = -16.5;
inline constexpr double SOFT_LOUDNESS_MAX_LUFS = -9.0;
inline constexpr double MAX_BLACK_SECONDS = 1.0;
inline constexpr double MAX_SILENCE_SECONDS = 2.0;
inline constexpr double MAX_FREEZE_SECONDS = 1.5;

// The thresholds an inspection applied, echoed in its report.
struct QcPolicy {
  bool pristine = false;  // echoed only; it changes no check
  std::string scope = "all_styles";
  std::string export_preset = std::string(media::DEFAULT_EXPORT_PRESET);
  std::string min_resolution;  // "{width}x{height}" of the preset
  double min_fps = 0;
  double max_true_peak_dbtp = MAX_TRUE_PEAK_DBTP;
  double hard_loudness_min_lufs = HARD_LOUDNESS_MIN_LUFS;
  double hard_loudness_max_lufs = HARD_LOUDNESS_MAX_LUFS;
  double max_black_seconds = MAX_BLACK_SECONDS;
  double max_silence_seconds = MAX_SILENCE_SECONDS;
  double max_freeze_seconds = MAX_FREEZE_SECONDS;
  bool audio_spikes_used_for_clip_selection = false;
  Json to_json() const;
};

struct QcReport {
  bool passed = false;                // true exactly when errors is empty
  std::vector<std::string> errors;    // any entry blocks delivery
  std::vector<std::string> warnings;  // for the user's attention; never block
  std::string path;
  std::optional<MediaProbe> media;    // the measurements are absent when the file was missing or
  std::optional<AudioMetrics> audio;  // too small to be a montage
  std::optional<ContinuityMetrics> continuity;
  QcPolicy policy;
  Json to_json() const;
};

// The export preset an inspection or a delivery applies: the key lower-cased; absent or unknown
// keys give master_1080p60.
const media::ExportPreset& resolve_export_preset(std::optional<std::string_view> key);

// The policy record for a preset and the pristine flag.
QcPolicy qc_policy(const media::ExportPreset& preset, bool pristine);

// Every finding of the three measurements against a preset's floors, in inspection order. Pure:
// appends to `errors` and `warnings`.
void judge_media(const MediaProbe& media, const media::ExportPreset& preset,
                 std::vector<std::string>& errors);
void judge_audio(const AudioMetrics& audio, std::vector<std::string>& errors,
                 std::vector<std::string>& warnings);
void judge_continuity(const ContinuityMetrics& continuity, std::vector<std::string>& errors);

// Inspects a delivered file. Never fails on a bad file (every problem is an entry of errors);
// throws rvn::Error only when the loudness or continuity run passes its time limit.
QcReport inspect(const fs::path& path, bool pristine = false,
                 std::optional<std::string_view> export_preset = std::nullopt);

// Replaces bytes that are not valid UTF-8 by U+FFFD, so a tool's output can go into JSON.
std::string utf8_replace(std::string_view text);

}  // namespace rvn::render
