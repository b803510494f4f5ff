// The killfeed "Me" detector: in Valorant the killfeed prints "Me" for the local player, so a row
// whose killer (left of the weapon icon) is "Me" is the POV player's kill and a row whose victim
// is "Me" is the player's death. No names, roster or outside service are needed, at any
// resolution. It also solves a streamer's broadcast delay from known kill times.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/ocr.h"
#include "detect/region.h"

namespace rvn::detect::killfeed {

// The fixed killfeed crop: generous on the left, because the killer column starts well left of
// the screen's centre.
inline constexpr Fracs CROP{0.4, 0.03, 1.0, 0.25};
inline constexpr double SAME_ROW_PX = 28;     // one row: centres closer in height (crop x2 pixels)
inline constexpr double MIN_GAP_PX = 30;      // left/right of "Me": farther apart than this
inline constexpr double BANNER_HOLD_S = 6.0;  // sightings of one row within this are one event
inline constexpr double ROW_FRAC = 0.02;      // self-location: row tolerance, fraction of H
inline constexpr double GAP_FRAC = 0.02;      // self-location: gap, fraction of W
inline constexpr double KILLFEED_MAX_Y = 0.34;  // self-location: "Me" lower than this is ignored
inline constexpr double SAME_OTHER = 0.72;      // similarity at which two names are one opponent
inline constexpr double MIN_SCORE = 0.5;        // tokens the engine is less sure of are not read
inline constexpr double NAME_MIN_SCORE = 0.1;   // ... except plain one-word names down to this
// A row first read as "Me" and the start of a name (two letters) takes the time of that read when
// the whole name, beginning with them, is read while that row can still be on screen: heavy fonts
// whose letters run together are read in part for seconds before the whole name comes back.
inline constexpr double FRAGMENT_LEAD_S = BANNER_HOLD_S;

// One row: `t` seconds (start offset + sample time), `kind` "kill" or "death", `other` the
// opponent's name as read (printable ASCII). A `fragment` row is never an event itself, only the
// earliest sight of a row read whole later: a "Me" row whose victim was read as two letters only,
// or a name read on the player's coloured plate whose "Me" was not read (one of each kind; `at`
// then says where the name stood). `at`: the centre of the opponent's name in the crop's pixels,
// where known; rows compare equal without it.
struct FeedRow {
  double t = 0;
  std::string kind;
  std::string other;
  bool fragment = false;
  std::optional<Point> at = std::nullopt;
  bool operator==(const FeedRow& o) const {
    return t == o.t && kind == o.kind && other == o.other && fragment == o.fragment;
  }
};

// "me", "me." or ".me" once stripped and lower-cased.
bool is_me(std::string_view text);
// The text reduced to printable ASCII and stripped (weapon glyphs read as other characters go).
std::string ascii_name(std::string_view text);
// The row of each "Me" token on one OCR result of the crop enlarged twice: a kill of the nearest
// name to its right, else a death by the nearest name to its left, else nothing. "Me" must be
// scored MIN_SCORE or more, and so must a name, unless it is one plain word of three or more
// letters and digits scored NAME_MIN_SCORE or more. A "Me" with no name on either side but two
// letters or digits to its right gives a fragment kill row.
std::vector<FeedRow> rows(const OcrResult& result, double t);
// Whether two readings name the same opponent: equal or one containing the other once blanks are
// removed and lower-cased, or similar at SAME_OTHER or more, either as read or with the letters
// the recogniser confuses (a/o, c/e, i/l/1, rn/m, 5/s) folded together; two empty names are the
// same.
bool same_other(std::string_view a, std::string_view b);
// One event per row on screen: a detection within BANNER_HOLD_S after the latest kept one of the
// same kind and opponent is dropped. Rows of one sample (same time) naming the same opponent are
// as many rows on screen: the n-th of them is dropped only when n such events are kept within
// BANNER_HOLD_S. A kill row takes the time of an earlier fragment row whose two letters begin its
// name (look-alikes folded) when it comes at most FRAGMENT_LEAD_S after it, and the time of an
// earlier fragment of a whole name (one with `at`) when that is the same opponent read where the
// row's name stands (within MIN_GAP_PX across and SAME_ROW_PX in height); a fragment that names
// a row kept within BANNER_HOLD_S before it is that row, seen again. A row the hold lets through
// while sightings of its opponent where its name stands were dropped before it (within
// BANNER_HOLD_S, and after the opponent was last read in another place) takes the time of the
// earliest of them, when it is the only row of that opponent
// in its sample and every sighting of that opponent there, from then on, spans BANNER_HOLD_S at
// most. Fragments are never returned.
std::vector<FeedRow> collapse(const std::vector<FeedRow>& rows);
// Row strips to read a second time (pixels of the crop, the crop's whole width, ROW_STRIP of its
// height): each row where a name was read but no "Me", on a coloured plate (the player's own
// rows; other players' rows sit on black plates). Heavy fonts lose the short "Me" in the layout
// analysis of scattered text while the longer name beside it is read.
inline constexpr double ROW_STRIP = 1.0 / 6;  // a row and a half of the feed's stack
// The least spread between the plate's brightest and darkest channel that makes it coloured:
// black plates over the scenes of bench/hud_eval spread 10 at most, the player's green and red
// ones 84 at least.
inline constexpr int PLATE_CHROMA = 48;
std::vector<Fracs> rows_without_me(const cv::Mat& crop, const OcrResult& result);
// Bands of the player's coloured plate in a crop (pixels of the crop, its whole width), on
// square cells PLATE_ROWS to the crop's height: runs of at least PLATE_MIN_CELLS rows of cells
// (one row short allowed between) holding a stretch PLATE_MIN_WIDTH of the crop's width or
// longer of green cells (green the brightest channel, red the darkest) or red ones (the other way
// round) with channels spread PLATE_CHROMA or more, broken only by white cells and by gaps of
// PLATE_MAX_GAP of the width at most of others, and of whose pixels, over those stretches,
// PLATE_MIN_WHITE or more are white (each channel PLATE_WHITE or more: the letters and the
// weapon icon; a green or red scene holds none). Other players' black plates, grey, white, brown
// and orange scenes hold none.
inline constexpr int PLATE_ROWS = 40;
inline constexpr int PLATE_MIN_CELLS = 3;
inline constexpr double PLATE_MIN_WIDTH = 0.25;
inline constexpr double PLATE_MAX_GAP = 0.1;
inline constexpr int PLATE_WHITE = 180;
inline constexpr double PLATE_MIN_WHITE = 0.02;
std::vector<Fracs> plate_bands(const cv::Mat& crop);
// The rows of one crop: `rows` of `ocr`'s reading, and for each strip of `rows_without_me` that
// `line` (single-line settings, `killfeed_line`) reads again, the row its "Me" makes with the
// names read the first time on that row; where it finds none, a fragment of each kind for each
// name of the row (so a row read whole at a later sample is timed from this one). A "Me" read
// inside the box of a name read the first time (a name beginning with "Me") is no "Me". Without
// `line`, one reading. `looks` counts the strips read again.
// With `block` (`killfeed_block`, a block of lines), when neither look read a "Me" row: a
// strip as high as `rows_without_me`'s around each band of `plate_bands`, read by `block`, and
// its `rows`. `block_looks` counts those strips.
std::vector<FeedRow> read_rows(const cv::Mat& crop, double t, OcrEngine& ocr, OcrEngine* line,
                               int* looks = nullptr, OcrEngine* block = nullptr,
                               int* block_looks = nullptr);
// Self-location sightings: a "Me" token in the top part of the frame with a name on its row.
std::vector<Fracs> me_row_boxes(const OcrResult& result, int W, int H);

struct ScanOptions {
  double fps = 0.5;
  double start = 0;
  std::optional<Fracs> region;  // absent: CROP
  Progress progress;            // "reading killfeed {i}/{n}"
  OcrEngine* ocr = nullptr;     // none: this thread's killfeed engine
  // The engine for row strips read a second time. None: with `ocr` given, no second look; else
  // this thread's `killfeed_line` engine when the killfeed reads with Tesseract (PP-OCR reads
  // the row the same way again).
  OcrEngine* line = nullptr;
  // When given: set to the number of row strips read a second time.
  int* looks = nullptr;
  // The engine for plate bands read as a block when no look read a "Me" row. None: with `ocr`
  // given, no such look; else this thread's `killfeed_block` engine with Tesseract.
  OcrEngine* block = nullptr;
  int* block_looks = nullptr;  // when given: set to the number of bands read so
};

// The collapsed rows of one video in time order. The crops are crop-frame extraction's (ffmpeg's
// `crop_frames_filter`, enlarged twice), handed over through a pipe while the video decodes and
// read as they come; no frame file is written. Throws rvn::Error with ffmpeg's failure when it
// fails.
std::vector<FeedRow> scan(const std::filesystem::path& video, const ScanOptions& options = {});

// The broadcast delay in seconds (one decimal): the median of (nearest observed kill - expected)
// over the expected kill times, with the observed kills at `clip_start` + t in match seconds;
// absent without observed kills or expected times, or when the differences spread over 8 s.
std::optional<double> solve_delay(const std::vector<FeedRow>& detections,
                                  const std::vector<double>& expected, double clip_start);

// The engine settings for killfeed crops of a region `region_height` of the frame high (the sizes
// of letters and of the plates' texture are fractions of the crop).
OcrOptions killfeed_text(double region_height = CROP.y1 - CROP.y0);
// The same for one row strip (`rows_without_me`) of such a crop, read as a single line.
OcrOptions killfeed_line(double region_height = CROP.y1 - CROP.y0);
// The same for a strip around a plate band, read as a block of lines.
OcrOptions killfeed_block(double region_height = CROP.y1 - CROP.y0);

}  // namespace rvn::detect::killfeed
