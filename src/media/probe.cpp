/*
 * Runs ffmpeg and ffprobe as child processes and turns their text output into an audio flag, a
 * duration or frame facts. Command builders and parsers are kept apart from the functions that
 * start processes, so the former work on plain strings. A segment's length takes the ffprobe path
 * first: locate the tool, run it, parse its JSON, divide frames by rate. The ffmpeg banner is the
 * second path, used when ffprobe gives no answer at all. No state is shared between calls.
 */
#include "media/probe.h"

#include <cmath>
#include <regex>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "media/runner.h"

namespace rvn::media {

std::vector<std::string> has_audio_command(const std::string& ff, const fs::path& path) {
  return {ff,     "-hide_banner", "-loglevel", "error", "-i", path.string(),
          "-map", "0:a:0",        "-frames:a", "1",     "-f", "null",
          "-"};
}

std::vector<std::string> media_duration_command(const std::string& ff, const fs::path& path) {
  return {ff, "-hide_banner", "-i", path.string()};
}

std::optional<double> banner_duration(const std::string& banner) {
  static const std::regex pattern(R"(Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
  std::smatch m;
  if (!std::regex_search(banner, m, pattern)) return std::nullopt;
  // "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5.
  return std::stod(m[1].str()) * 3600 + std::stod(m[2].str()) * 60 + std::stod(m[3].str());
}

double frames_to_seconds(double frame_count, double fps) {
  // The negated test also catches NaN, which "fps <= 0" would let through. 480 frames with an
  // unknown rate give 480 / 60 = 8 seconds.
  if (!(fps > 0)) fps = 60.0;
  if (!(frame_count > 0)) return 0.0;
  return frame_count / fps;
}

std::optional<std::string> find_ffprobe() {
#ifdef _WIN32
  constexpr const char* FFPROBE_FILE = "ffprobe.exe";
#else
  constexpr const char* FFPROBE_FILE = "ffprobe";
#endif
  std::string setting = core::trim(core::env("RVN_FFPROBE").value_or(""));
  // A non-blank setting decides alone: the search path and ffmpeg's folder are not tried after it.
  if (!setting.empty()) return core::find_tool("ffprobe", "RVN_FFPROBE");
  if (auto on_path = core::find_executable("ffprobe")) return on_path->string();
  fs::path ff(FF());
  // A bare command name has no parent path, so there is no folder to look in.
  if (ff.has_parent_path()) {
    if (auto found = core::find_executable((ff.parent_path() / FFPROBE_FILE).string()))
      return found->string();
  }
  return std::nullopt;
}

std::vector<std::string> frame_facts_command(const std::string& ffprobe, const fs::path& path) {
  return {ffprobe,
          "-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=nb_frames,avg_frame_rate,r_frame_rate,duration:format=duration",
          "-of",
          "json",
          path.string()};
}

namespace {

// ffprobe writes numbers as text: "60000/1001", "8.000000", "480"; "0/0" and "N/A" are unknown.
double rate_of(const Json& v) {
  // Callers pass a null default for a missing key, which ends here as 0, the value for "unknown".
  if (!v.is_string()) return 0;
  std::string s = v.get<std::string>();
  auto slash = s.find('/');
  try {
    if (slash == std::string::npos) return std::stod(s);
    // "60000/1001" gives about 59.94. "N/A" also contains a slash: stod("A") throws and the catch
    // returns 0.
    double den = std::stod(s.substr(slash + 1));
    return den == 0 ? 0 : std::stod(s.substr(0, slash)) / den;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

FrameFacts parse_frame_facts(const std::string& ffprobe_json) {
  FrameFacts facts;
  auto parsed = core::parse_json(ffprobe_json);
  if (!parsed || !parsed->is_object()) return facts;
  const Json& streams = parsed->value("streams", Json::array());
  if (!streams.is_array() || streams.empty() || !streams[0].is_object()) return facts;
  const Json& stream = streams[0];
  double fps = rate_of(stream.value("avg_frame_rate", Json()));
  // stod accepts "inf" and "nan", hence the finite check beside the sign check.
  if (!(fps > 0) || !std::isfinite(fps)) fps = rate_of(stream.value("r_frame_rate", Json()));
  if (!(fps > 0) || !std::isfinite(fps)) fps = 0;
  double frames = rate_of(stream.value("nb_frames", Json()));
  if (!(frames > 0) && fps > 0) {
    // No count in the container (Matroska, WebM): its duration at the stated rate.
    double duration = rate_of(parsed->value("format", Json::object()).value("duration", Json()));
    if (!(duration > 0)) duration = rate_of(stream.value("duration", Json()));
    // Adding 0.5 before floor rounds to the nearest frame: 2.5 s at 30000/1001 is 74.925, which
    // becomes 75.
    if (duration > 0) frames = std::floor(duration * fps + 0.5);
  }
  facts.frames = frames > 0 && std::isfinite(frames) ? frames : 0;
  facts.fps = fps;
  return facts;
}

std::optional<FrameFacts> frame_facts(const fs::path& path) {
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return std::nullopt;
  auto cmd = frame_facts_command(*ffprobe, path);
  core::SpawnOptions options;
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  options.timeout_seconds = 30;
  core::ProcessResult result = core::run_process(options);
  // Absent and zeros must stay distinct: seg_dur turns to the banner for the first but reports 0.0
  // for the second.
  if (result.timed_out || result.not_found) return std::nullopt;
  if (result.exit_code != 0) return FrameFacts{};
  return parse_frame_facts(result.stdout_text);
}

namespace detail {

bool has_audio(const fs::path& path) {
  try {
    // Success is simply the absence of an exception; the output is not looked at.
    ff_run(has_audio_command(FF(), path), "audio probe", 30);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

double media_duration(const fs::path& path) {
  core::SpawnOptions options;
  auto cmd = media_duration_command(FF(), path);
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  options.timeout_seconds = 30;
  try {
    // The exit code is ignored on purpose: without an output ffmpeg always "fails".
    core::ProcessResult result = core::run_process(options);
    if (result.timed_out || result.not_found) return 0.1;
    // ffmpeg prints its banner to stderr, not stdout.
    return banner_duration(result.stderr_text).value_or(0.1);
  } catch (const std::exception&) {
    return 0.1;
  }
}

double seg_dur(const fs::path& path) {
  try {
    auto facts = frame_facts(path);
    if (!facts) return media_duration(path);
    return frames_to_seconds(facts->frames, facts->fps);
  } catch (const std::exception&) {
    return media_duration(path);
  }
}

}  // namespace detail
}  // namespace rvn::media
