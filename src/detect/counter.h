// The elimination-counter detector: the POV player's own kills in a Fortnite clip read from the
// HUD's counter stack at the top right (eliminations over knocks), for players who switch the
// reward popup off. Each confirmed step up of a number is that many kills; the count returning to
// 0, or the HUD vanishing for a few samples, starts a new game, and the first value read after
// the start or a new game is a baseline, never kills.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detect/ocr.h"
#include "detect/region.h"

namespace rvn::detect {
class CropFrames;
}  // namespace rvn::detect

namespace rvn::detect::counter {

// The number column of the counter stack at 16:9 in the standard HUD layout.
inline constexpr Fracs COUNTER_REGION{0.834, 0.02, 0.912, 0.076};
inline constexpr double UPSCALE = 5.0;    // the crop is enlarged five times before OCR
inline constexpr int EMPTY_GAME_GAP = 3;  // samples in a row without a number: between games
inline constexpr int MAX_STEP = 4;        // larger confirmed rises are misreads: re-baseline

// UPSCALE as the crop-frame extraction's scale text ("5.0"). Every maker of the counter's crop
// frames uses it, so frames written on the side of another decode match the scan's own.
std::string crop_scale();

// One kill: `t` in seconds (start offset + sample time, one decimal), `kind` "elim" or "knock".
struct CounterKill {
  double t = 0;
  std::string kind;
  bool operator==(const CounterKill&) const = default;
};

// Where a number was read in the crop: the height of its box's centre and the box's height, in
// pixels of the crop the engine read.
struct Place {
  double y = 0;
  double h = 0;
};

// The debounced step counter of one number.
class Track {
 public:
  // The kills to emit for one read (absent: nothing read). A value counts once it has been read
  // at two samples without a different number in between, or once when the next read rises on
  // from it (within MAX_STEP of the stable count); the first confirmed value (and the first
  // after a new game) is a baseline; a confirmed 0 after a higher value is a new game; a rise of
  // at most MAX_STEP is that many kills; anything else re-baselines. A rise also re-baselines
  // when more than one read since the stable value was last set or confirmed again lay outside
  // the two (above the new value or below the old): a count only goes up, and numbers that jump
  // about are not a counter being read but scenery read as digits (a HUD without the counter
  // stack). With the place of each read given, a rise counts only where the counter stands
  // still: the reads that confirmed the standing value and those that confirm the new one all
  // lie at one height with one digit size; a rise whose reads wander re-baselines (the real
  // stack draws its numbers in a fixed box, scenery read as digits sits anywhere). A read
  // without a place is taken as standing in place.
  int update(std::optional<int> read, std::optional<Place> at = std::nullopt);
  // The HUD has gone (between games): forget everything.
  void game_gap();

  std::optional<int> stable, pending;
  int pending_n = 0;
  std::vector<int> since;  // the values read since `stable` was last set or confirmed again
  std::vector<std::optional<Place>> pending_at;  // where each read of `pending` lay
  // Where the standing value was read when last confirmed; absent when those reads wandered.
  std::optional<Place> anchor;

 private:
  bool wild(int rise_to) const;
  bool in_place(const std::vector<std::optional<Place>>& reads) const;
  void settle(int value);
  bool set_anchor();  // from the last two reads of `pending`, when they agree
};

// (eliminations, knocks) from one OCR result: the detections with 1 to 3 digits (letters of
// icons dropped), sorted by the height of their centre, top first.
std::pair<std::optional<int>, std::optional<int>> read_counts(const OcrResult& result);

// The counts standing on the two tracks (eliminations, knocks), which a read that agrees with
// needs no second look.
using Standing = std::pair<std::optional<int>, std::optional<int>>;

// The per-sample rules of a scan, fed one OCR result of the crop at a time: the empty-read
// count that marks the HUD gone between games, and one Track per number.
class Counting {
 public:
  explicit Counting(bool count_knocks = true) : count_knocks_(count_knocks) {}
  // The kills confirmed at the sample at `t` (eliminations first).
  std::vector<CounterKill> feed(double t, const OcrResult& result);
  Standing standing() const { return {elims.stable, knocks.stable}; }

  Track elims, knocks;

 private:
  bool count_knocks_;
  int empty_ = 0;
};

// The engines a scan reads one sample's crop with (absent: that look is not taken).
struct Looks {
  OcrEngine* first = nullptr;        // the whole column (counter_text)
  OcrEngine* bright = nullptr;       // the same thresholded, where `first` found no number
  OcrEngine* line = nullptr;         // one number's row alone (counter_line)
  OcrEngine* line_bright = nullptr;  // the same thresholded (counter_line_bright)
};

// One sample's crop as a scan reads it. The whole column is read by `first`, and when that
// finds no number, by `bright`. Then, with the line looks:
// - a number read other than the count standing at its place in the column (or with nothing
//   standing there) is read again on its own row by `line`; a read that differs is put to
//   `line_bright`, and the number changes only when both line looks agree on another value;
// - when fewer than two numbers were found, the crop is cut into rows of bright digit-sized
//   shapes, and each row no number lies in is read by both line looks; it gives a number only
//   when both read the same digits and nothing else.
// The reading of a whole column drops lone round digits (a new game's "0" over "0") and takes
// some digit shapes for others its context suggests; a number read alone has no such context.
// `log`, when given, receives one line per second look (for the trace tool).
OcrResult read_sample(const cv::Mat& crop, const Looks& looks, const Standing& standing = {},
                      std::vector<std::string>* log = nullptr);
OcrResult read_sample(const std::filesystem::path& png, const Looks& looks,
                      const Standing& standing = {}, std::vector<std::string>* log = nullptr);

// The rows of a counter crop that hold bright digit-sized shapes (boxes in the crop's pixels,
// top first, each padded around its shapes): where the numbers are when no engine found them.
std::vector<Fracs> number_rows(const cv::Mat& crop);

struct ScanOptions {
  double fps = 1.0;             // samples per second
  double start = 0;             // seconds into the source at which the video begins
  std::optional<Fracs> region;  // absent: COUNTER_REGION
  bool knocks = true;           // false: count eliminations only
  Progress progress;            // "reading elim counter {i}/{n}"
  OcrEngine* ocr = nullptr;     // none: this thread's counter engine
  // The crops of this video as another decode wrote them on its side (SampledVideo::also_write
  // into a CropFrames of `crop_scale()` at this rate and region): read instead of decoding the
  // video again when complete and made by the same filter chain; otherwise the scan decodes.
  CropFrames* frames = nullptr;
};

// The kills of one video, sorted by time (at one time eliminations before knocks). ffmpeg
// samples, crops and enlarges the counter as crop-frame extraction does and hands each crop over
// a pipe while it decodes, so reading starts with the first crop and no picture file is made
// (or `options.frames` are read). Throws rvn::Error when ffmpeg fails on the video.
std::vector<CounterKill> scan(const std::filesystem::path& video, const ScanOptions& options = {});

// The engine settings for the counter's digits.
OcrOptions counter_text();
// The same with the brightness threshold, for a second look at a crop the first read as nothing.
OcrOptions counter_text_bright();
// One number's row of the crop read as one line, without and with the threshold.
OcrOptions counter_line();
OcrOptions counter_line_bright();

}  // namespace rvn::detect::counter
