#include "shorts/captions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/ass_text.h"
#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"

namespace rvn::shorts {

namespace {

constexpr std::string_view WHITE = "&H00FFFFFF";
constexpr std::string_view BLACK = "&H00000000";
constexpr std::string_view YELLOW = "&H0059DEFF";
constexpr std::string_view SHADOW = "&H80000000";

constexpr std::array<CaptionStyle, 5> STYLE_CONFIG = {{
    {"default", 2, 480, 104, 120, WHITE, YELLOW, 12, true, false},
    {"brightpop", 2, 480, 104, 120, WHITE, YELLOW, 12, true, false},
    {"clean", 2, 480, 84, 92, WHITE, WHITE, 6, false, false},
    {"hype", 2, 480, 108, 140, WHITE, YELLOW, 12, true, true},
    {"static_block", 5, 0, 96, 96, WHITE, WHITE, 10, false, false},
}};

constexpr std::array<std::string_view, 36> HIGHLIGHT_WORDS = {
    "beam",    "beamed",  "bro",    "bruh",   "clutch",  "clutched", "cooked", "cooking",
    "cracked", "damn",    "dead",   "dink",   "dinked",  "down",     "dude",   "eliminated",
    "goated",  "got",     "holy",   "insane", "kill",    "killed",   "kills",  "nice",
    "nutty",   "perfect", "royale", "sheesh", "victory", "vr",       "win",    "winning",
    "wins",    "won",     "wtf",    "yes"};

// Timing constants.
constexpr double DEFAULT_ONSET_COMPENSATION = 0.30;
constexpr double PEAK_PRE_FIRE = 0.3;
constexpr double PEAK_LOOK_BACK = 0.3;
constexpr double PEAK_LOOK_AHEAD = 0.5;
constexpr double TAIL_TRIM_EPSILON = 0.1;
constexpr double TAIL_DROP = 0.6;
constexpr double HOOK_GAP = 0.1;
constexpr double MIN_HOLD = 0.6;

// Chunking limits.
constexpr size_t MAX_CHARS = 16;
constexpr size_t MAX_WORDS = 2;
constexpr double MAX_GAP = 0.35;
constexpr double TIGHT_GAP = 0.2;
constexpr size_t TIGHT_WORD_CHARS = 6;
constexpr size_t TIGHT_MAX_CHARS = 20;

constexpr std::string_view BOUNCE = "\\t(0,120,\\fscx115\\fscy115)\\t(120,200,\\fscx100\\fscy100)";
constexpr std::string_view SHAKE =
    "\\t(0,60,\\frz2)\\t(60,120,\\frz-2)\\t(120,180,\\frz2)\\t(180,240,\\frz0)";

size_t char_count(std::string_view s) { return core::utf8_code_points(s).size(); }

std::string style_line(std::string_view name, int size, std::string_view primary,
                       std::string_view secondary, int outline, int shadow, int alignment,
                       int margin_l, int margin_r, int margin_v) {
  return fmt::format(
      "Style: {},Montserrat,{},{},{},{},{},1,0,0,0,100,100,0,0,1,{},{},{},{},{},{},1", name, size,
      primary, secondary, BLACK, SHADOW, outline, shadow, alignment, margin_l, margin_r, margin_v);
}

std::string event_line(double start, double end, std::string_view style, std::string_view text) {
  return fmt::format("Dialogue: 0,{},{},{},,0,0,0,,{}", caption_ts(start), caption_ts(end), style,
                     text);
}

std::string script_text(const std::vector<std::string>& header,
                        const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& l : header) out += l + "\n";
  for (size_t i = 0; i < events.size(); ++i) out += events[i] + "\n";
  return out;
}

double chunk_start(const Chunk& c) { return c.front().start; }
double chunk_end(const Chunk& c) { return c.back().end; }

void shift_chunk(Chunk& c, double by, double D) {
  for (TimedWord& w : c) {
    w.start = std::clamp(w.start + by, 0.0, D);
    w.end = std::clamp(w.end + by, 0.0, D);
  }
}

void de_overlap(std::vector<Chunk>& chunks, double D) {
  for (size_t i = 1; i < chunks.size(); ++i) {
    double prev_end = chunk_end(chunks[i - 1]);
    if (chunk_start(chunks[i]) < prev_end)
      shift_chunk(chunks[i], prev_end - chunk_start(chunks[i]), D);
  }
}

bool ends_sentence(std::string_view word) {
  std::string w = core::trim(word);
  while (!w.empty() && (w.back() == ',' || w.back() == '"' || w.back() == '\'' || w.back() == ')' ||
                        w.back() == ']'))
    w.pop_back();
  return !w.empty() && (w.back() == '.' || w.back() == '?' || w.back() == '!');
}

double onset_compensation() {
  std::optional<std::string> raw = core::env("CAPTION_DELAY_SEC");
  if (!raw) return DEFAULT_ONSET_COMPENSATION;
  std::string text = core::trim(*raw);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v))
    throw Error("CAPTION_DELAY_SEC is not a number: '" + *raw + "'");
  return v;
}

std::string chunk_event(const Chunk& chunk, double start, double end, const CaptionStyle& style) {
  std::string text;
  bool has_highlight = false;
  for (const TimedWord& w : chunk) {
    std::string display = display_word(w.text);
    if (display.empty()) continue;
    if (!text.empty()) text += " ";
    if (is_highlight_word(match_key(w.text))) {
      has_highlight = true;
      std::string anim;
      if (style.hilite_bounce) anim += BOUNCE;
      if (style.shake_on_hilite) anim += SHAKE;
      text += "{\\rHILITE" + anim + "}" + display + "{\\rBODY}";
    } else {
      text += display;
    }
  }
  if (text.empty()) return "";
  std::string block = "{\\fad(70,40)";
  if (style.hilite_bounce && !has_highlight) block += BOUNCE;
  block += "}";
  return event_line(start, end, "BODY", block + text);
}

// Whole 16 kHz mono samples of [start, start + length] of the source, or empty on any failure.
std::vector<float> decode_window(const fs::path& video, double start, double length,
                                 double timeout) {
  core::SpawnOptions run;
  run.executable = media::FF();
  run.arguments = {"-i",    video.string(),
                   "-ss",   core::fmt3(start),
                   "-t",    core::fmt3(length),
                   "-f",    "s16le",
                   "-ac",   "1",
                   "-ar",   "16000",
                   "-vn",   "-loglevel",
                   "error", "pipe:1"};
  run.timeout_seconds = timeout;
  std::string bytes;
  run.on_stdout = [&](const char* data, size_t n) { bytes.append(data, n); };
  core::ProcessResult r = core::run_process(run);
  if (!r.ok()) return {};
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<uint8_t>(bytes[2 * i]);
    auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    auto v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return samples;
}

}  // namespace

std::vector<CaptionWord> caption_words_from_json(const Json& records) {
  std::vector<CaptionWord> out;
  if (!records.is_array()) return out;
  for (size_t i = 0; i < records.size(); ++i) {
    const Json& r = records[i];
    auto number = [&](const char* key) -> double {
      if (!r.is_object() || !r.contains(key) || !r[key].is_number())
        throw Error(fmt::format("word record {} has no {}", i, key));
      return r[key].get<double>();
    };
    CaptionWord w;
    w.t_start = number("t_start");
    w.t_end = number("t_end");
    if (r.contains("word") && r["word"].is_string()) w.word = r["word"].get<std::string>();
    for (const char* key : {"p", "probability"}) {
      if (r.contains(key) && r[key].is_number()) {
        w.p = r[key].get<double>();
        break;
      }
      if (r.contains(key) && !r[key].is_null()) break;
    }
    out.push_back(std::move(w));
  }
  return out;
}

const CaptionStyle& caption_style(std::string_view key) {
  for (const CaptionStyle& s : STYLE_CONFIG)
    if (s.key == key) return s;
  return STYLE_CONFIG[0];
}

bool is_highlight_word(std::string_view key) {
  return std::find(HIGHLIGHT_WORDS.begin(), HIGHLIGHT_WORDS.end(), key) != HIGHLIGHT_WORDS.end();
}

std::string caption_ts(double seconds) {
  double t = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  long long cs = static_cast<long long>(std::nearbyint(t * 100.0));
  return fmt::format("{}:{:02d}:{:02d}.{:02d}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60,
                     cs % 100);
}

std::vector<std::string> caption_header(std::string_view style_key) {
  const CaptionStyle& s = caption_style(style_key);
  return {
      "[Script Info]",
      "ScriptType: v4.00+",
      "PlayResX: 1080",
      "PlayResY: 1920",
      "ScaledBorderAndShadow: yes",
      "WrapStyle: 2",
      "YCbCr Matrix: TV.709",
      "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
      style_line("BODY", s.body_size, s.body_color, s.hilite_color, s.outline_px, 3, s.alignment,
                 60, 60, s.margin_v),
      style_line("HILITE", s.hilite_size, s.hilite_color, s.hilite_color, s.outline_px + 2, 3,
                 s.alignment, 60, 60, s.margin_v),
      style_line("HOOK", 132, WHITE, WHITE, 8, 4, 2, 60, 60, 1180),
      style_line("STATIC_MIDDLE", 96, WHITE, WHITE, 12, 4, 5, 120, 120, 0),
      "",
      "[Events]",
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
  };
}

std::string display_word(std::string_view word) {
  return core::upper_unicode(core::trim(core::ass_plain_text(word)));
}

std::string match_key(std::string_view word) {
  std::string key;
  for (char c : core::lower(core::trim(word)))
    if (std::isalnum(static_cast<unsigned char>(c))) key += c;
  return key;
}

std::vector<Chunk> chunk_words(const std::vector<TimedWord>& words) {
  std::vector<Chunk> chunks;
  Chunk current;
  size_t count = 0;
  for (const TimedWord& w : words) {
    std::string text = core::trim(w.text);
    if (text.empty()) continue;
    size_t length = char_count(text) + (current.empty() ? 0 : 1);
    double gap = current.empty() ? 0.0 : w.start - current.back().end;
    bool over_chars = count + length > MAX_CHARS;
    bool over_words = current.size() >= MAX_WORDS;
    bool over_gap = gap > MAX_GAP;
    bool sentence = !current.empty() && ends_sentence(current.back().text);
    if (over_chars && !over_words && !over_gap && !sentence && gap <= TIGHT_GAP &&
        length <= TIGHT_WORD_CHARS && count + length <= TIGHT_MAX_CHARS)
      over_chars = false;
    if (!current.empty() && (over_chars || over_words || over_gap || sentence)) {
      chunks.push_back(std::move(current));
      current.clear();
      current.push_back(w);
      count = char_count(text);
    } else {
      current.push_back(w);
      count += length;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::optional<std::string> hook_event(std::string_view hook_text, double start_offset) {
  std::string text = core::trim(core::ass_plain_text(hook_text));
  if (text.empty()) return std::nullopt;
  if (char_count(text) > 15) {
    std::vector<std::string> lines;
    std::string line;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t blank = text.find(' ', pos);
      std::string word =
          text.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
      pos = blank == std::string::npos ? text.size() : blank + 1;
      if (word.empty()) continue;
      if (line.empty()) {
        line = word;
      } else if (char_count(line) + 1 + char_count(word) <= 15) {
        line += " " + word;
      } else {
        lines.push_back(line);
        line = word;
      }
    }
    if (!line.empty()) lines.push_back(line);
    text.clear();
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\\N" : "") + lines[i];
  }
  double start = std::max(0.8, std::min(start_offset, 1.5));
  return event_line(
      start, start + 2.5, "HOOK",
      "{\\fad(70,180)\\t(70,250,\\fscx110\\fscy110)\\t(250,450,\\fscx100\\fscy100)}" + text);
}

std::string ass_from_words(const std::vector<CaptionWord>& words, double clip_start,
                           double clip_end, const CaptionOptions& options) {
  const double D = clip_end - clip_start;
  if (options.style == "static_block") {
    std::string text = options.static_block_text ? *options.static_block_text : "";
    if (core::trim(text).empty()) text = options.hook_text;
    text = core::trim(core::ass_plain_text(text));
    std::vector<std::string> events;
    if (!text.empty())
      events.push_back(event_line(0, std::max(0.5, D), "STATIC_MIDDLE", "{\\fad(250,0)}" + text));
    return script_text(caption_header("static_block"), events);
  }
  const CaptionStyle& style = caption_style(options.style);
  const double C = onset_compensation();

  std::vector<TimedWord> kept;
  for (const CaptionWord& w : words) {
    if (w.t_end <= clip_start || w.t_start >= clip_end || w.t_start < clip_start) continue;
    if (w.p && *w.p < options.min_word_confidence) continue;
    TimedWord t;
    t.start = w.t_start - clip_start + C;
    t.end = std::min(D, w.t_end - clip_start + C);
    if (t.end <= t.start) t.end = t.start + 0.1;
    t.text = w.word;
    kept.push_back(std::move(t));
  }

  double onset = options.video_path ? detect_speech_onset(*options.video_path, clip_start) : 0.0;
  std::vector<Chunk> chunks = chunk_words(kept);

  // Speech-onset gate on the first chunk.
  if (onset > 0 && !chunks.empty() && chunk_start(chunks[0]) < onset) {
    double by = onset - chunk_start(chunks[0]);
    for (TimedWord& w : chunks[0]) {
      w.start = std::min(D, w.start + by);
      w.end = std::min(D, w.end + by);
    }
  }

  // Anchor chunks just before the loud moment they describe (only ever earlier).
  if (options.video_path && !chunks.empty()) {
    std::vector<double> peaks = detect_audio_peaks(*options.video_path, clip_start, clip_end);
    for (Chunk& c : chunks) {
      double cs = chunk_start(c), ce = chunk_end(c);
      auto it = std::find_if(peaks.begin(), peaks.end(), [&](double p) {
        return p >= cs - PEAK_LOOK_BACK && p <= ce + PEAK_LOOK_AHEAD;
      });
      if (it == peaks.end()) continue;
      double target = std::max(0.0, *it - PEAK_PRE_FIRE);
      if (target - cs < -0.05) shift_chunk(c, target - cs, D);
    }
  }

  // Tail trim and tail drop.
  if (!chunks.empty()) {
    Chunk& last = chunks.back();
    while (!last.empty() && last.back().end >= D - TAIL_TRIM_EPSILON) last.pop_back();
    if (last.empty()) chunks.pop_back();
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].empty() || chunk_start(chunks[i]) >= D - TAIL_DROP) {
      chunks.resize(i);
      break;
    }
  }
  de_overlap(chunks, D);

  std::optional<std::string> hook = hook_event(options.hook_text, onset);
  double hook_end = 0;
  if (hook) {
    // The hook's end as written (to the hundredth).
    size_t second_comma = hook->find(',', hook->find(',') + 1);
    size_t third_comma = hook->find(',', second_comma + 1);
    std::string end_text = hook->substr(second_comma + 1, third_comma - second_comma - 1);
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(end_text.c_str(), "%d:%d:%lf", &h, &m, &s) == 3)
      hook_end = h * 3600 + m * 60 + s;
  }
  if (!chunks.empty() && hook_end > 0) {
    double gate = hook_end + HOOK_GAP;
    if (chunk_start(chunks[0]) < gate) {
      double by = gate - chunk_start(chunks[0]);
      for (TimedWord& w : chunks[0]) {
        w.start = std::min(D, w.start + by);
        w.end = std::min(D, w.end + by);
      }
    }
    de_overlap(chunks, D);
  }

  std::vector<std::string> events;
  if (hook) events.push_back(*hook);
  double prev_end = hook_end;
  for (const Chunk& c : chunks) {
    double start = std::max(chunk_start(c), prev_end);
    double end = std::max(chunk_end(c), start);
    if (end - start < MIN_HOLD) end = std::min(D, start + MIN_HOLD);
    std::string line = chunk_event(c, start, end, style);
    if (!line.empty()) events.push_back(line);
    prev_end = end;
  }
  return script_text(caption_header(options.style), events);
}

fs::path write_ass_for_clip(const fs::path& out, const std::vector<CaptionWord>& words,
                            double clip_start, double clip_end, const CaptionOptions& options) {
  core::write_file_atomic(out, ass_from_words(words, clip_start, clip_end, options));
  return out;
}

namespace detail {

std::vector<double> frame_levels(const std::vector<float>& samples) {
  constexpr size_t FRAME = 320;  // 20 ms at 16 kHz
  std::vector<double> levels;
  for (size_t i = 0; i + FRAME <= samples.size(); i += FRAME) {
    double sum = 0;
    for (size_t k = 0; k < FRAME; ++k) sum += static_cast<double>(samples[i + k]) * samples[i + k];
    levels.push_back(20.0 * std::log10(std::sqrt(sum / FRAME) + 1e-9));
  }
  return levels;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  double pos = q / 100.0 * static_cast<double>(values.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(pos));
  size_t hi = std::min(values.size() - 1, lo + 1);
  double frac = pos - static_cast<double>(lo);
  return values[lo] + (values[hi] - values[lo]) * frac;
}

double onset_from_levels(const std::vector<double>& levels) {
  if (levels.size() < 2) return 0.0;
  double target = std::max(-42.0, percentile(levels, 25) + 12.0);
  for (size_t i = 0; i < levels.size(); ++i)
    if (levels[i] > target) return static_cast<double>(i) * 0.02;
  return 0.0;
}

std::vector<double> peaks_from_levels(const std::vector<double>& levels) {
  const size_t n = levels.size();
  if (n < 10) return {};
  static constexpr double KERNEL[5] = {0.1, 0.2, 0.4, 0.2, 0.1};
  std::vector<double> smooth(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double acc = 0;
    for (int k = -2; k <= 2; ++k) {
      long j = static_cast<long>(i) + k;
      if (j >= 0 && j < static_cast<long>(n)) acc += KERNEL[k + 2] * levels[static_cast<size_t>(j)];
    }
    smooth[i] = acc;
  }
  double threshold = percentile(smooth, 25) + 15.0;
  struct Candidate {
    size_t index;
    double level;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 5; i + 6 <= n; ++i) {
    double v = smooth[i];
    if (v < threshold) continue;
    double local_max = *std::max_element(smooth.begin() + static_cast<long>(i) - 5,
                                         smooth.begin() + static_cast<long>(i) + 6);
    if (v < local_max - 0.01) continue;
    double sum = 0;
    size_t count = 0;
    for (size_t j = (i >= 15 ? i - 15 : 0); j + 6 <= i; ++j, ++count) sum += smooth[j];
    for (size_t j = i + 6; j <= std::min(n - 1, i + 15); ++j, ++count) sum += smooth[j];
    if (count == 0 || v - sum / static_cast<double>(count) < 3.0) continue;
    candidates.push_back({i, v});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.level > b.level; });
  std::vector<double> kept;
  for (const Candidate& c : candidates) {
    double t = static_cast<double>(c.index) * 0.02;
    bool near =
        std::any_of(kept.begin(), kept.end(), [&](double k) { return std::abs(k - t) < 0.6; });
    if (!near) kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace detail

double detect_speech_onset(const fs::path& video_path, double clip_start) {
  std::vector<float> samples = decode_window(video_path, clip_start, 3.0, 15);
  return detail::onset_from_levels(detail::frame_levels(samples));
}

std::vector<double> detect_audio_peaks(const fs::path& video_path, double clip_start,
                                       double clip_end) {
  std::vector<float> samples =
      decode_window(video_path, clip_start, std::max(0.1, clip_end - clip_start), 20);
  return detail::peaks_from_levels(detail::frame_levels(samples));
}

}  // namespace rvn::shorts
