/*
 * Guards a render at both ends: before it, by comparing free disk space with an estimate made from
 * the job's timeline, and after it, by measuring the finished file. inspect() drives the second
 * half: it runs ffprobe and two ffmpeg analysis passes, parses their text output into plain
 * structs and hands each struct to a judge function that appends to shared error and warning
 * lists. Measuring, parsing and judging stay separate, so the parsers and judges work on plain
 * values without starting a process. A failed check becomes an entry in the report, while a
 * time-out of an ffmpeg pass leaves as an exception.
 */
#include "render/quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "media/probe.h"
#include "media/runner.h"

namespace rvn::render {

namespace {

#ifdef _WIN32
// The null muxer discards its output, but ffmpeg's command line still needs an output name.
constexpr const char* NULL_DEVICE = "NUL";
#else
constexpr const char* NULL_DEVICE = "/dev/null";
#endif

// An absent value becomes JSON null, so the key stays in the report and readers can tell "not
// known" from a real value.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A real from text, as a scripting language's float() reads it; absent when unreadable.
std::optional<double> read_real(std::string_view text) {
  // strtod has to consume the whole trimmed text, so "12abc" is refused instead of read as 12. It
  // also accepts "nan" and "inf", which is why the callers test for a finite result.
  std::string s = core::trim(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Whole number from a JSON value that may be a number or numeric text; 0 when missing.
int whole(const Json& value) {
  if (value.is_number()) return static_cast<int>(value.get<double>());
  if (value.is_string()) {
    // The finite test comes before the cast because converting NaN or infinity to int is undefined
    // behaviour. The cast drops the fraction, so "2.9" gives 2.
    if (auto v = read_real(value.get<std::string>()); v && std::isfinite(*v))
      return static_cast<int>(*v);
  }
  return 0;
}

// A missing key and a value that is not a string both come back absent, which lets parse_probe try
// a second key with a plain test.
std::optional<std::string> text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The child's output as text that can go into JSON and messages.
core::ProcessResult run_measured(const std::vector<std::string>& cmd, double timeout,
                                 const std::string& what) {
  // The first element of cmd is the program and the rest are its arguments, so cmd must not be
  // empty.
  core::SpawnOptions options;
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  options.timeout_seconds = timeout;
  core::ProcessResult result = core::run_process(options);
  // Only a time-out throws here. A program that was not found and a non-zero exit code are passed
  // on in the result, since the callers treat them differently.
  if (result.timed_out)
    throw Error(what + " timed out after " + media::seconds_text(timeout) + "s");
  // Tools can echo file names and tags in any encoding, and serialising invalid UTF-8 as JSON
  // would fail, so both streams are repaired before anything is parsed or quoted.
  result.stdout_text = utf8_replace(result.stdout_text);
  result.stderr_text = utf8_replace(result.stderr_text);
  return result;
}

}  // namespace

// Copies well-formed UTF-8 sequences unchanged and puts U+FFFD in place of each byte that does not
// start one. The result is therefore valid UTF-8 for any input, though it can be longer than the
// input.
std::string utf8_replace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length: 110xxxxx means 2 bytes, 1110xxxx 3 and 11110xxx
    // 4. A stray continuation byte such as 0x80 matches none of them and gets 0, which marks it
    // invalid.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // The length test must come first: it keeps the loop below from reading past the end when the
    // text stops in the middle of a sequence.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      unsigned cp = c & (0xFF >> (len + 1));
      // The lead byte's payload bits are followed by six bits from each continuation byte. For C3
      // A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9, the letter é.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
      // decodes to 0, below the 0x80 required for two bytes, so it is refused as overlong.
      static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= min_cp[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped after a failure, so a valid character right behind a broken lead
      // byte is still found. C0 80 thus gives two replacement characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// ---- Preflight --------------------------------------------------------------------------------

Json PreflightResult::to_json() const {
  return Json{{"timeline_seconds", timeline_seconds},
              {"free_gib", free_gib},
              {"estimated_gib", estimated_gib},
              {"passed", passed}};
}

// Adds up the source windows (end minus start) of the intro and the clips. An entry that is not an
// object or has no numeric end counts as nothing, and so does a window whose end lies before its
// start. A clip from 4 to 10 and one with only end = 5 give 6 + 5 = 11 s.
double timeline_seconds(const Json& job) {
  auto window = [](const Json& item) {
    double start =
        item.contains("start") && item["start"].is_number() ? item["start"].get<double>() : 0.0;
    // The caller must have checked that "end" exists and is a number; on a const JSON object the
    // index operator may not be used with a missing key.
    double end = item["end"].get<double>();
    return std::max(0.0, end - start);
  };
  double total = 0;
  if (job.is_object()) {
    auto intro = job.find("intro");
    if (intro != job.end() && intro->is_object() && intro->contains("end") &&
        (*intro)["end"].is_number())
      total += window(*intro);
    auto clips = job.find("clips");
    if (clips != job.end() && clips->is_array()) {
      for (const Json& clip : *clips) {
        if (clip.is_object() && clip.contains("end") && clip["end"].is_number())
          total += window(clip);
      }
    }
  }
  return total;
}

std::uint64_t preflight_estimate_bytes(double seconds) {
  // A fixed 1.5 GiB plus 70 MiB per second of timeline: 60 s needs 4200 MiB, about 4.1 GiB, so
  // about 5.6 GiB in all. Negative seconds count as 0, which keeps the conversion to an unsigned
  // type valid.
  double bytes = 1.5 * static_cast<double>(GIB) + 70.0 * 1024 * 1024 * std::max(0.0, seconds);
  return static_cast<std::uint64_t>(bytes);
}

PreflightResult preflight_check(double seconds, std::uint64_t free_bytes) {
  std::uint64_t estimate = preflight_estimate_bytes(seconds);
  double free_gib = static_cast<double>(free_bytes) / static_cast<double>(GIB);
  double estimated_gib = static_cast<double>(estimate) / static_cast<double>(GIB);
  // The decision is made on exact byte counts, and free space equal to the estimate passes. The
  // GiB figures serve only the message and the report, so their rounding cannot tip the result.
  if (free_bytes < estimate)
    throw Error(fmt::format(
        "Pristine preflight stopped safely: about {:.1f} GiB is needed for this {:.0f}s "
        "timeline, but only {:.1f} GiB is free. Free space or shorten the timeline; no source "
        "clips were changed.",
        estimated_gib, seconds, free_gib));
  PreflightResult result;
  result.timeline_seconds = core::round_half_even(seconds, 2);
  result.free_gib = core::round_half_even(free_gib, 2);
  result.estimated_gib = core::round_half_even(estimated_gib, 2);
  return result;
}

PreflightResult preflight(const Json& job, const fs::path& output_folder) {
  std::error_code ec;
  // The folder has to exist before its free space can be queried. An existing folder is not an
  // error here, and the error_code overloads let a failure be reported together with the folder's
  // name.
  fs::create_directories(output_folder, ec);
  if (ec)
    throw Error("cannot create the output folder " + output_folder.string() + ": " + ec.message());
  fs::space_info space = fs::space(output_folder, ec);
  if (ec)
    throw Error("cannot read the free space of " + output_folder.string() + ": " + ec.message());
  // `available` is the space an unprivileged process may use, which can be less than the volume's
  // total free space.
  return preflight_check(timeline_seconds(job), space.available);
}

// ---- Probe ------------------------------------------------------------------------------------

Json MediaProbe::to_json() const {
  Json out{{"available", available}, {"duration", duration}};
  if (available) {
    out["video"] = Json{{"codec", optional_text(video.codec)},
                        {"width", video.width},
                        {"height", video.height},
                        {"fps", video.fps},
                        {"pix_fmt", optional_text(video.pix_fmt)}};
    out["audio"] = Json{{"codec", optional_text(audio.codec)},
                        {"sample_rate", audio.sample_rate},
                        {"channels", audio.channels}};
  } else {
    // Without a probe both sections are written as empty objects, so the keys exist in either case
    // and zeros are not mistaken for measured values.
    out["video"] = Json::object();
    out["audio"] = Json::object();
  }
  if (error) out["error"] = *error;
  return out;
}

std::optional<std::string> find_ffprobe() { return media::find_ffprobe(); }

// Reads either a fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25.
// Empty, unreadable or non-finite input gives 0, which judge_media then counts as below the frame
// rate floor.
double parse_frame_rate(std::string_view text) {
  std::string s = core::trim(text);
  if (s.empty()) return 0;
  double value = 0;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    auto num = read_real(std::string_view(s).substr(0, slash));
    auto den = read_real(std::string_view(s).substr(slash + 1));
    // ffprobe writes "0/0" for a rate it does not know, so a zero denominator has to be caught
    // before the division.
    if (!num || !den || *den == 0) return 0;
    value = *num / *den;
  } else {
    auto v = read_real(s);
    if (!v) return 0;
    value = *v;
  }
  return std::isfinite(value) ? value : 0;
}

std::vector<std::string> probe_command(const std::string& ffprobe, const fs::path& path) {
  // "-v error" limits stderr to real error messages, because probe() uses that text as the message
  // of its exception.
  return {ffprobe, "-v", "error", "-show_streams", "-show_format", "-of", "json", path.string()};
}

MediaProbe parse_probe(const std::string& ffprobe_json) {
  auto parsed = core::parse_json(ffprobe_json);
  if (!parsed || !parsed->is_object()) throw Error("ffprobe returned unreadable output");
  const Json& doc = *parsed;
  MediaProbe out;
  out.available = true;
  if (auto fmt_it = doc.find("format"); fmt_it != doc.end() && fmt_it->is_object()) {
    // value() returns a temporary here; binding it to a const reference keeps it alive to the end
    // of the block. The duration is accepted as a number or as numeric text, and stays at its
    // default when neither can be read.
    const Json& d = fmt_it->value("duration", Json());
    std::optional<double> seconds;
    if (d.is_number()) seconds = d.get<double>();
    if (d.is_string()) seconds = read_real(d.get<std::string>());
    if (seconds && std::isfinite(*seconds)) out.duration = core::round_half_even(*seconds, 3);
  }
  bool have_video = false, have_audio = false;
  if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
    for (const Json& st : *streams) {
      if (!st.is_object()) continue;
      std::string type = st.value("codec_type", "");
      // The first stream of each type wins. Later ones, such as a cover picture stored as a second
      // video stream, must not overwrite the facts of the main stream.
      if (type == "video" && !have_video) {
        have_video = true;
        out.video.codec = text_field(st, "codec_name");
        out.video.width = whole(st.value("width", Json()));
        out.video.height = whole(st.value("height", Json()));
        auto rate = text_field(st, "avg_frame_rate");
        // The second key is tried only when the average rate is missing or not text. With neither,
        // the empty string parses to 0.
        if (!rate) rate = text_field(st, "r_frame_rate");
        out.video.fps = core::round_half_even(parse_frame_rate(rate.value_or("")), 3);
        out.video.pix_fmt = text_field(st, "pix_fmt");
      } else if (type == "audio" && !have_audio) {
        have_audio = true;
        out.audio.codec = text_field(st, "codec_name");
        // ffprobe writes the sample rate as text ("48000") but the channel count as a number;
        // whole() takes both forms.
        out.audio.sample_rate = whole(st.value("sample_rate", Json()));
        out.audio.channels = whole(st.value("channels", Json()));
      }
    }
  }
  return out;
}

// Without ffprobe the result is an unavailable probe with no error text. When ffprobe runs but
// fails or times out, an Error is thrown instead, and inspect() stores its message in the report.
MediaProbe probe(const fs::path& path) {
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return MediaProbe{};
  core::ProcessResult result =
      run_measured(probe_command(*ffprobe, path), PROBE_TIMEOUT_SECONDS, "ffprobe");
  if (result.not_found) return MediaProbe{};
  if (result.exit_code != 0) {
    std::string text = core::trim(result.stderr_text);
    throw Error(text.empty() ? "ffprobe failed" : text);
  }
  return parse_probe(result.stdout_text);
}

// ---- Measurements -----------------------------------------------------------------------------

Json AudioMetrics::to_json() const {
  // Available metrics can still hold single values that could not be read; these appear as null.
  // The error text is written only when there are no metrics at all.
  Json out{{"available", available}};
  if (available) {
    out["integrated_lufs"] = optional_number(integrated_lufs);
    out["true_peak_dbtp"] = optional_number(true_peak_dbtp);
    out["lra_lu"] = optional_number(lra_lu);
    out["threshold_lufs"] = optional_number(threshold_lufs);
  } else {
    out["error"] = error;
  }
  return out;
}

Json ContinuityMetrics::to_json() const {
  Json out{{"available", available},
           {"black_events", black_events},
           {"max_black_seconds", max_black_seconds},
           {"silence_events", silence_events},
           {"max_silence_seconds", max_silence_seconds},
           {"freeze_events", freeze_events},
           {"max_freeze_seconds", max_freeze_seconds}};
  if (!available) out["error"] = error;
  return out;
}

// Runs loudnorm purely as a meter: the audio it produces is discarded and the JSON block it prints
// to stderr is what parse_loudness reads. The log level is left at its default because that block
// is an info-level message, and "-vn" saves decoding the picture.
std::vector<std::string> loudness_command(const std::string& ff, const fs::path& path) {
  return {ff,
          "-hide_banner",
          "-nostats",
          "-i",
          path.string(),
          "-vn",
          "-af",
          "loudnorm=I=-14:LRA=11:TP=-1:print_format=json",
          "-f",
          "null",
          NULL_DEVICE};
}

std::vector<std::string> continuity_command(const std::string& ff, const fs::path& path) {
  return {ff,
          "-hide_banner",
          "-nostats",
          "-i",
          path.string(),
          "-vf",
          "blackdetect=d=0.75:pix_th=0.02,freezedetect=n=0.003:d=1.0",
          "-af",
          "silencedetect=n=-52dB:d=1.5",
          "-f",
          "null",
          NULL_DEVICE};
}

// Does the work of both commands above in one decode. silencedetect passes the sound through
// unchanged, so loudnorm behind it measures the same audio. Both parsers can read the one stderr
// text because they search for different keys. Filter settings changed in one command have to be
// changed here too.
std::vector<std::string> combined_analysis_command(const std::string& ff, const fs::path& path) {
  return {ff,
          "-hide_banner",
          "-nostats",
          "-i",
          path.string(),
          "-vf",
          "blackdetect=d=0.75:pix_th=0.02,freezedetect=n=0.003:d=1.0",
          "-af",
          "silencedetect=n=-52dB:d=1.5,loudnorm=I=-14:LRA=11:TP=-1:print_format=json",
          "-f",
          "null",
          NULL_DEVICE};
}

AudioMetrics parse_loudness(const std::string& stderr_text) {
  // The last "{" whose first key is "input_i", up to the next "}".
  static const std::regex opening(R"(\{\s*"input_i")");
  std::optional<size_t> start;
  // Each match overwrites the previous one, so the last block in the log remains. position()
  // counts from the start of the whole text, which makes it usable as an index for find and
  // substr.
  for (std::sregex_iterator it(stderr_text.begin(), stderr_text.end(), opening), end; it != end;
       ++it)
    start = static_cast<size_t>(it->position());
  std::optional<Json> block;
  if (start) {
    // loudnorm's block is a flat object, so the first closing brace after the start ends it. A
    // block cut off before its brace leaves `block` empty and is reported as no metrics.
    size_t close = stderr_text.find('}', *start);
    if (close != std::string::npos)
      block = core::parse_json(stderr_text.substr(*start, close - *start + 1));
  }
  AudioMetrics out;
  if (!block || !block->is_object()) {
    out.error = "loudness analysis did not return metrics";
    return out;
  }
  out.available = true;
  // loudnorm writes its numbers as text, and silent audio can give "-inf". Such a value comes back
  // absent rather than as a number, and judge_audio turns a missing peak or loudness into an
  // error.
  auto value = [&](const char* key) -> std::optional<double> {
    auto it = block->find(key);
    if (it == block->end()) return std::nullopt;
    std::optional<double> v;
    if (it->is_number()) v = it->get<double>();
    if (it->is_string()) v = read_real(it->get<std::string>());
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return core::round_half_even(*v, 2);
  };
  out.integrated_lufs = value("input_i");
  out.true_peak_dbtp = value("input_tp");
  out.lra_lu = value("input_lra");
  out.threshold_lufs = value("input_thresh");
  return out;
}

// Counts each filter's events and keeps the longest duration: black stretches of 0.8 s and 1.25 s
// give 2 events and a maximum of 1.25. Text without a match also counts as available with zero
// events, so the caller must first make sure that the analysis really ran.
ContinuityMetrics parse_continuity(const std::string& stderr_text) {
  auto scan = [&](const std::regex& pattern, int& events, double& longest) {
    for (std::sregex_iterator it(stderr_text.begin(), stderr_text.end(), pattern), end; it != end;
         ++it) {
      ++events;
      longest = std::max(longest, std::strtod((*it)[1].str().c_str(), nullptr));
    }
    longest = core::round_half_even(longest, 3);
  };
  // blackdetect prints no space after the colon, while the other two filters do; the patterns have
  // to follow each filter's format exactly or they would match nothing.
  static const std::regex black(R"(black_duration:(-?\d+(?:\.\d+)?))");
  static const std::regex silence(R"(silence_duration: (-?\d+(?:\.\d+)?))");
  static const std::regex freeze(R"(freeze_duration: (-?\d+(?:\.\d+)?))");
  ContinuityMetrics out;
  out.available = true;
  scan(black, out.black_events, out.max_black_seconds);
  scan(silence, out.silence_events, out.max_silence_seconds);
  scan(freeze, out.freeze_events, out.max_freeze_seconds);
  return out;
}

AudioMetrics audio_metrics(const fs::path& path) {
  // The exit code is not consulted: a run that printed no metrics block comes back from
  // parse_loudness as unavailable, which is judged as an error.
  core::ProcessResult result = run_measured(loudness_command(media::FF(), path),
                                            LOUDNESS_TIMEOUT_SECONDS, "loudness analysis");
  return parse_loudness(result.stderr_text);
}

ContinuityMetrics continuity_metrics(const fs::path& path) {
  core::ProcessResult result = run_measured(continuity_command(media::FF(), path),
                                            CONTINUITY_TIMEOUT_SECONDS, "continuity analysis");
  // This check must come before parsing. The output of a run that broke off early may contain no
  // events and would otherwise look like a file without black, silent or frozen stretches.
  if (result.not_found || result.exit_code != 0) {
    ContinuityMetrics out;
    out.error = "continuity analysis failed before the finished file could be verified";
    return out;
  }
  return parse_continuity(result.stderr_text);
}

// ---- Inspection -------------------------------------------------------------------------------

Json QcPolicy::to_json() const {
  return Json{
      {"pristine", pristine},
      {"scope", scope},
      {"export_preset", export_preset},
      {"min_resolution", min_resolution},
      {"min_fps", min_fps},
      {"max_true_peak_dbtp", max_true_peak_dbtp},
      {"hard_loudness_range_lufs", Json::array({hard_loudness_min_lufs, hard_loudness_max_lufs})},
      {"max_black_seconds", max_black_seconds},
      {"max_silence_seconds", max_silence_seconds},
      {"max_freeze_seconds", max_freeze_seconds},
      {"audio_spikes_used_for_clip_selection", audio_spikes_used_for_clip_selection}};
}

Json QcReport::to_json() const {
  // Sections are written only when they were measured, so the report of a missing file holds its
  // errors and policy but no media, audio or continuity.
  Json out{{"passed", passed}, {"errors", errors}, {"warnings", warnings}, {"path", path}};
  if (media) out["media"] = media->to_json();
  if (audio) out["audio"] = audio->to_json();
  if (continuity) out["continuity"] = continuity->to_json();
  out["policy"] = policy.to_json();
  return out;
}

// The key is matched in lower case, and an absent or unknown key quietly selects the default
// preset. DEFAULT_EXPORT_PRESET must therefore name an existing preset, since that lookup is
// dereferenced without a test.
const media::ExportPreset& resolve_export_preset(std::optional<std::string_view> key) {
  if (key) {
    if (const auto* found = media::find_export_preset(core::lower(*key))) return *found;
  }
  return *media::find_export_preset(media::DEFAULT_EXPORT_PRESET);
}

// Records the rules for the report. The judges take their limits from the preset and the
// constants, not from this struct, so changing a field here alters what is reported but no
// verdict.
QcPolicy qc_policy(const media::ExportPreset& preset, bool pristine) {
  QcPolicy policy;
  policy.pristine = pristine;
  policy.export_preset = std::string(preset.key);
  policy.min_resolution = fmt::format("{}x{}", preset.width, preset.height);
  policy.min_fps = static_cast<double>(preset.fps);
  return policy;
}

void judge_media(const MediaProbe& media, const media::ExportPreset& preset,
                 std::vector<std::string>& errors) {
  // Stops here because the empty facts of a failed probe would otherwise add misleading errors
  // about size, frame rate and sound.
  if (!media.available) {
    errors.push_back("Container metadata could not be independently checked.");
    return;
  }
  if (media.duration <= 1.0) errors.push_back("Rendered duration is not plausible.");
  // Width and height are compared separately, so a 1080x1920 picture fails a 1920x1080 preset
  // although it has as many pixels.
  if (media.video.width < preset.width || media.video.height < preset.height)
    errors.push_back(fmt::format("Output is below the {} resolution floor ({}x{}).", preset.label,
                                 preset.width, preset.height));
  // One frame per second of slack lets NTSC-style rates through: for a 60 fps preset 59.94 passes
  // and 58.9 does not.
  if (media.video.fps < preset.fps - 1.0)
    errors.push_back(
        fmt::format("Output is below the shared smooth {} fps delivery floor.", preset.fps));
  const AudioFacts& a = media.audio;
  // A file without an audio stream leaves the codec absent and the numbers at 0. The else keeps it
  // to one error, so a missing stream is not also reported as a wrong sample rate.
  if (!a.codec || a.codec->empty() || a.sample_rate == 0 || a.channels == 0)
    errors.push_back("The final montage has no valid audio stream.");
  else if (a.sample_rate != 48000)
    errors.push_back("Audio is not 48 kHz.");
}

void judge_audio(const AudioMetrics& audio, std::vector<std::string>& errors,
                 std::vector<std::string>& warnings) {
  if (!audio.available) {
    errors.push_back(audio.error.empty() ? "Audio loudness could not be measured." : audio.error);
    return;
  }
  // A missing peak does not end the function, so loudness is still judged and both problems can
  // appear together. The message spells out the limit, so its text and MAX_TRUE_PEAK_DBTP have to
  // change together.
  if (!audio.true_peak_dbtp)
    errors.push_back("True peak could not be measured.");
  else if (*audio.true_peak_dbtp > MAX_TRUE_PEAK_DBTP)
    errors.push_back(
        fmt::format("True peak is {:.2f} dBTP; every export requires -1.0 dBTP or lower.",
                    *audio.true_peak_dbtp));
  if (!audio.integrated_lufs) {
    errors.push_back("Integrated loudness could not be measured.");
    return;
  }
  double lufs = *audio.integrated_lufs;
  // The hard range is tested first and gives an error; only a value inside it but outside the soft
  // range gives a warning, so one measurement never produces both.
  if (lufs < HARD_LOUDNESS_MIN_LUFS || lufs > HARD_LOUDNESS_MAX_LUFS)
    errors.push_back(fmt::format(
        "Integrated loudness is {:.1f} LUFS; the shared delivery gate requires a plausible mix.",
        lufs));
  else if (lufs < SOFT_LOUDNESS_MIN_LUFS || lufs > SOFT_LOUDNESS_MAX_LUFS)
    warnings.push_back(
        fmt::format("Integrated loudness is {:.1f} LUFS; review music/game balance by ear.", lufs));
}

void judge_continuity(const ContinuityMetrics& continuity, std::vector<std::string>& errors) {
  if (!continuity.available) {
    errors.push_back(continuity.error.empty() ? "Continuity analysis could not be completed."
                                              : continuity.error);
    return;
  }
  // The longest stretch decides, not the number of events, and a stretch exactly as long as the
  // limit passes. The three tests are independent and can each add an error.
  if (continuity.max_black_seconds > MAX_BLACK_SECONDS)
    errors.push_back(fmt::format("Found a {:.1f}s black stretch.", continuity.max_black_seconds));
  if (continuity.max_silence_seconds > MAX_SILENCE_SECONDS)
    errors.push_back(
        fmt::format("Found a {:.1f}s silent stretch.", continuity.max_silence_seconds));
  if (continuity.max_freeze_seconds > MAX_FREEZE_SECONDS)
    errors.push_back(fmt::format("Found a {:.1f}s frozen stretch.", continuity.max_freeze_seconds));
}

// Collects every finding instead of stopping at the first, except for a missing or tiny file,
// where there is nothing to measure. `pristine` is only recorded in the policy and does not change
// the judging.
QcReport inspect(const fs::path& path, bool pristine,
                 std::optional<std::string_view> export_preset) {
  const media::ExportPreset& preset = resolve_export_preset(export_preset);
  QcReport report;
  report.path = utf8_replace(path.string());
  report.policy = qc_policy(preset, pristine);

  std::error_code ec;
  bool exists = fs::is_regular_file(path, ec);
  std::uintmax_t size = exists ? fs::file_size(path, ec) : 0;
  // file_size returns the largest possible number on failure, which would pass the size test, so
  // ec has to be checked as well.
  if (!exists || ec || size < MIN_MONTAGE_BYTES) {
    report.errors.push_back("The render is missing or too small to be a valid montage.");
    return report;
  }

  MediaProbe media;
  try {
    media = probe(path);
  } catch (const std::exception& e) {
    media = MediaProbe{};
    // A probe that throws, even by timing out, becomes an unavailable probe carrying the message.
    // judge_media adds the error for it and the two measurements below still run.
    media.error = utf8_replace(e.what());
  }
  judge_media(media, preset, report.errors);
  report.media = media;

  // A time-out of either run is not a finding about the file: it propagates to the caller.
  report.audio = audio_metrics(path);
  judge_audio(*report.audio, report.errors, report.warnings);

  report.continuity = continuity_metrics(path);
  judge_continuity(*report.continuity, report.errors);

  // Warnings do not block a render; a single error from any judge does.
  report.passed = report.errors.empty();
  return report;
}

}  // namespace rvn::render
