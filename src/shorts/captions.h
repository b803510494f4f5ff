// Word captions of a short: an ASS script for the 1080x1920 canvas that the clip encoder burns
// into the picture. Spoken words appear upper-cased in chunks of one or two, each over its own
// speech window; hype words are bigger and yellow with a bounce; a hook sits in the upper third
// for the opening 2.5 s. Times in the script are relative to the clip's start.
//
// The timing is corrected in this order: the recogniser's early onsets (a fixed delay), the
// measured speech onset, anchoring just before loud peaks, tail trimming, de-overlapping, a gap
// after the hook and a minimum hold. The audio measurements are optional: without a source, or
// when they fail, the captions simply go without them.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::shorts {

namespace fs = std::filesystem;

// One recognised word, times in seconds on the source's own timeline.
struct CaptionWord {
  double t_start = 0;
  double t_end = 0;
  std::string word;
  std::optional<double> p;  // recognition confidence 0..1, absent when unknown
};

// Word records {t_start, t_end, word, p | probability}. Throws rvn::Error naming the record when
// t_start or t_end is missing or not a number.
std::vector<CaptionWord> caption_words_from_json(const Json& records);

// One row of the caption style table.
struct CaptionStyle {
  std::string_view key;
  int alignment;
  int margin_v;
  int body_size;
  int hilite_size;
  std::string_view body_color;
  std::string_view hilite_color;
  int outline_px;
  bool hilite_bounce;
  bool shake_on_hilite;
};

// The style for a key; any unknown key behaves as "default".
const CaptionStyle& caption_style(std::string_view key);

// The 36 match keys drawn in the HILITE style.
bool is_highlight_word(std::string_view match_key);

// "H:MM:SS.cc" with the seconds rounded to the hundredth (negative as 0).
std::string caption_ts(double seconds);

// The script header for a style key: 17 lines, the last being the events' format line.
std::vector<std::string> caption_header(std::string_view style_key);

// Word cleaning: the display text (trimmed, safe for ASS, upper-cased) and the match key
// (lower-cased letters and digits only).
std::string display_word(std::string_view word);
std::string match_key(std::string_view word);

// Chunks of at most 2 words and 16 characters, split on gaps above 0.35 s and after sentence
// ends; a short word within 0.2 s may stretch a chunk to 20 characters.
struct TimedWord {
  double start = 0;
  double end = 0;
  std::string text;
};
using Chunk = std::vector<TimedWord>;
std::vector<Chunk> chunk_words(const std::vector<TimedWord>& words);

// The hook's event line starting at `start_offset` (clamped to 0.8..1.5 s), absent for an empty
// hook. Long hooks are wrapped into lines of at most 15 characters.
std::optional<std::string> hook_event(std::string_view hook_text, double start_offset);

struct CaptionOptions {
  std::string style = "default";
  std::string hook_text;
  double min_word_confidence = 0.4;
  std::optional<fs::path> video_path;  // the source, for speech onset and loudness peaks
  std::optional<std::string> static_block_text;
};

// The whole caption script for the window [clip_start, clip_end] of the source. Throws
// rvn::Error when CAPTION_DELAY_SEC is set to something that is not a number.
std::string ass_from_words(const std::vector<CaptionWord>& words, double clip_start,
                           double clip_end, const CaptionOptions& options = {});

// ass_from_words written as UTF-8 to `out` (whole, then moved into place); returns `out`.
fs::path write_ass_for_clip(const fs::path& out, const std::vector<CaptionWord>& words,
                            double clip_start, double clip_end, const CaptionOptions& options = {});

// Clip-relative time of the first audible speech in the 3 s after clip_start; 0.0 when none is
// found or on any failure.
double detect_speech_onset(const fs::path& video_path, double clip_start);

// Clip-relative times of prominent loudness peaks, ascending, at least 0.6 s apart; empty when
// there are none or on any failure.
std::vector<double> detect_audio_peaks(const fs::path& video_path, double clip_start,
                                       double clip_end);

namespace detail {

// Levels in dB of whole 20 ms frames of 16 kHz mono samples.
std::vector<double> frame_levels(const std::vector<float>& samples);
// The speech onset and the peaks from frame levels (the detectors without the decoding).
double onset_from_levels(const std::vector<double>& levels);
std::vector<double> peaks_from_levels(const std::vector<double>& levels);
// The percentile with linear interpolation between order statistics.
double percentile(std::vector<double> values, double q);

}  // namespace detail

}  // namespace rvn::shorts
