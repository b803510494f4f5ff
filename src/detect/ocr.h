// The OCR contract every detector reads the HUD through, and its Tesseract engine.
//
// An engine takes one image (an 8-bit BGR frame or crop, or the path of a PNG file) and returns
// the text lines it read: four corner points in pixels of the image it was given, the text as
// printed (any case, with or without blanks, possibly stray non-ASCII for icons) and a score in
// 0..1. Nothing read is an empty list. Lines on separate rows come back as separate detections
// ("+800 XP" and "ELIMINATION" are two), in reading order.
//
// Creating an engine is expensive (it loads the recognition model); reuse it. One engine is not
// safe to call from two threads at once: take each thread's own with `thread_engine`.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detect/region.h"

namespace cv {
class Mat;
}

namespace rvn::detect {

struct OcrDetection {
  Quad box;
  std::string text;
  double score = 0;
  Point centre() const;  // mean of the four points
  Fracs bounds() const;  // min and max of the points' x and y, in pixels
};
using OcrResult = std::vector<OcrDetection>;

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // `image`: 8-bit, 3 channels in blue-green-red order (1 channel is read as grey). Throws
  // rvn::Error when the engine fails; an empty or unreadable image reads as nothing.
  virtual OcrResult read(const cv::Mat& image) = 0;
  // The same for a PNG file; a file that cannot be decoded reads as nothing.
  virtual OcrResult read_file(const std::filesystem::path& png);
};

// How the text on the image is laid out, which decides the engine's page segmentation.
enum class OcrLayout {
  kSparse,  // scattered text anywhere (a whole frame, a killfeed): find every line there is
  kBlock,   // one block of lines (a popup, a banner, a counter column)
  // One line cut out of a larger picture (a number of a counter column): no layout analysis,
  // which drops a lone round digit as a picture instead of reading it.
  kLine,
};

// The engine's settings. The defaults are the measured best for HUD text (bench/README.md):
// change them only with a figure that shows the gain.
struct OcrOptions {
  OcrLayout layout = OcrLayout::kSparse;
  // Characters the engine may return; empty: any. Digits-only elements read better restricted.
  std::string charset;
  // Preprocessing inside the adapter (see ocr.cpp for what each does and why).
  bool max_channel = true;  // grey = brightest channel, so yellow and white text are equally light
  bool dark_text = true;    // invert to dark text on light, as the recogniser was trained
  int min_height = 0;       // upscale images shorter than this many pixels (at most 3x); 0: never
  int threshold = 0;        // 1..255: only pixels this bright (grey as above) are text; 0: off
  double scale = 1;         // resize by this factor first (text far taller than the recogniser's
                            // own size reads worse); boxes stay in the caller's pixels
  // With a threshold: bright shapes taller than this fraction of the image (or wider than twice
  // it) are scenery, not letters, and are dropped; 0: keep every shape.
  double max_shape = 0;
  // With a threshold: solid bright shapes more than three times wider than tall (a weapon icon,
  // a bar, an underline) are not letters and are dropped.
  bool drop_bars = false;
  // With `drop_bars`: the least share of its box a flat shape fills to be a bar; 0: 0.7. Heavy
  // letters whose gaps a video's halved colour resolution fills run into one flat shape that
  // fills up to about four fifths of its box; icons and bars fill nearly all of theirs.
  double bar_fill = 0;
  // Tesseract: a shape filling more than this share of its box is noise to its layout analysis
  // (textord_noise_area_ratio); 0: the engine's own 0.7. Heavy letters run together fill 70-82 %
  // of theirs, and a line of them then reads as nothing at all. Other engines ignore it.
  double noise_fill = 0;
  // With a threshold: a bright shape is kept only when the pixels just around it are on average
  // at least this much darker than the threshold. HUD text is set off by an outline, a shadow or
  // a dark scene; bright scenery (sky, snow, a lit wall) that passes the threshold borders on
  // pixels nearly as bright and is dropped instead of being read as letters. 0: off.
  int min_rim_contrast = 0;
  // With a threshold: text must also stand out from what lies right behind it. The background is
  // the picture with every stroke thinner than `local_window` of its height taken out (a grey
  // opening): the colour of a translucent plate, or the scene where there is none. A shape is
  // kept when some of its pixels stand this much above that background, and it takes in the
  // pixels around them that stand half as much above it (so antialiased edges stay part of the
  // letter). Names on a plate over a bright scene pass a fixed threshold together with the scene
  // around them; judged against the plate's own colour they are set apart. 0: off.
  int local_contrast = 0;
  double local_window = 1.0 / 16;
  // With `local_contrast`: a white pixel (every channel within a quarter of `local_contrast` of
  // 255) also stands out when it stands this much above the background. White names on a
  // translucent plate over a near-white scene have less room above the plate than
  // `local_contrast`; a bright scene's pale colours are not white in every channel.
  // 0: off (every pixel needs `local_contrast`).
  int local_contrast_white = 0;
  // Numbers: a word made only of digits and the letters the recogniser takes them for (O, o, D,
  // Q for 0; I, l, |, i, ! for 1) comes back as digits; other words as read. Better than
  // restricting the charset, under which a round bold 0 often reads as nothing at all.
  bool digit_lookalikes = false;
  // The image is a whole frame (at most 1280 wide), whose HUD text is small: an engine that
  // shrinks its input to save time (PP-OCR's detection) reads it at its own size instead.
  bool whole_frame = false;
  bool operator==(const OcrOptions&) const = default;
};

// A PNG file as an 8-bit BGR picture, decoded as `OcrEngine::read_file` decodes it; empty when
// it cannot be decoded.
cv::Mat read_png(const std::filesystem::path& png);

// The default settings for scattered text (whole frames, killfeeds) and for one block of lines
// (popups, banners, counters).
inline OcrOptions sparse_text() { return OcrOptions{}; }
inline OcrOptions block_text() {
  OcrOptions o;
  o.layout = OcrLayout::kBlock;
  o.threshold = 200;
  return o;
}

// Whole frames for self-location: scattered text, only text-bright pixels, and of those only
// letter-sized shapes, so the scene's texture and bright areas are not read as letters.
inline OcrOptions frame_text() {
  OcrOptions o;
  o.threshold = 200;
  o.max_shape = 0.1;
  o.whole_frame = true;
  return o;
}

// A new Tesseract engine (English model). Throws rvn::Error when the model cannot be loaded.
std::unique_ptr<OcrEngine> make_tesseract_engine(const OcrOptions& options = {});

// A new engine of the kind RVN_OCR_ENGINE names: "tesseract" (the default, also when unset or
// blank) or "ppocr" (detect/ppocr.h). Throws rvn::Error for any other value, or when the engine
// cannot start.
std::unique_ptr<OcrEngine> make_engine(const OcrOptions& options = {});

// The engine kind for one HUD reader ("popup", "counter", "killfeed", "scout", "locate"): the
// reader's own setting RVN_OCR_ENGINE_<READER> (RVN_OCR_ENGINE_COUNTER, ...) when set, else
// RVN_OCR_ENGINE, else "tesseract". So one engine can serve the readers it reads best for, e.g.
// RVN_OCR_ENGINE=ppocr with RVN_OCR_ENGINE_COUNTER=tesseract. Throws rvn::Error for a value
// that names no engine, with the variable that holds it.
std::string engine_kind(std::string_view reader);

// A new engine of `engine_kind(reader)`.
std::unique_ptr<OcrEngine> make_engine(const OcrOptions& options, std::string_view reader);

// `digit_lookalikes` for any engine: a word made only of digits and the letters taken for them
// (O, o, D, Q for 0; I, l, |, i, ! for 1) becomes digits; other words stay as read.
std::string digits_for_lookalikes(const std::string& text);

// This thread's engine for these options, created on first use and kept for the thread's life.
// Detection jobs run on their own threads, so each gets its own engine and none is shared.
OcrEngine& thread_engine(const OcrOptions& options = {});
// The same for one HUD reader: an engine of `engine_kind(reader)`.
OcrEngine& thread_engine(const OcrOptions& options, std::string_view reader);

}  // namespace rvn::detect
