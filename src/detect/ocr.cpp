#include "detect/ocr.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "detect/ppocr.h"

namespace rvn::detect {

Point OcrDetection::centre() const {
  Point c;
  for (const Point& p : box) {
    c.x += p.x / 4;
    c.y += p.y / 4;
  }
  return c;
}

Fracs OcrDetection::bounds() const { return box_fracs(box, 1.0, 1.0); }

std::string digits_for_lookalikes(const std::string& text) {
  std::string out, word;
  auto flush = [&] {
    bool number = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ||
             std::string_view("OoDQIl|i!").find(c) != std::string_view::npos;
    });
    if (number)
      for (char& c : word)
        if (!std::isdigit(static_cast<unsigned char>(c)))
          c = std::string_view("OoDQ").find(c) != std::string_view::npos ? '0' : '1';
    out += word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ') {
      flush();
      out += c;
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// Picture files are decoded by the recogniser's own image library rather than OpenCV's codec
// module, which alone would load about a hundred and forty libraries at every start.
OcrResult OcrEngine::read_file(const std::filesystem::path& png) {
  cv::Mat image = read_png(png);
  if (image.empty()) return {};
  return read(image);
}

cv::Mat read_png(const std::filesystem::path& png) {
  Pix* raw = pixRead(png.string().c_str());
  if (!raw) return {};
  Pix* rgb = pixConvertTo32(raw);
  pixDestroy(&raw);
  if (!rgb) return {};
  const int w = static_cast<int>(pixGetWidth(rgb));
  const int h = static_cast<int>(pixGetHeight(rgb));
  cv::Mat image(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < w; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      pixGetRGBPixel(rgb, x, y, &r, &g, &b);
      row[x] = cv::Vec3b(static_cast<uchar>(b), static_cast<uchar>(g), static_cast<uchar>(r));
    }
  }
  pixDestroy(&rgb);
  return image;
}

namespace {

// The recogniser's own worker threads spin while they wait; with two cores shared by decoding,
// a second detection job and ffmpeg, one thread per engine is faster (bench/README.md). This is
// OMP_THREAD_LIMIT=1 for the whole process, which cannot be set once the runtime has started:
// with no active nesting level allowed, every parallel region of the engine runs on its caller.
void single_threaded_engines() {
  static std::once_flag once;
  std::call_once(once, [] { omp_set_max_active_levels(0); });
}

struct Word {
  int l, t, r, b;
  std::string text;
  float conf;
};

// A gap between two words wider than this many line heights starts a new detection: text boxes
// as a detector-based OCR gives them, so a killfeed's "Me" and the name across the weapon icon
// come back apart while "+2,400 XP" stays one.
constexpr double kSplitGap = 1.2;

class TesseractEngine : public OcrEngine {
 public:
  explicit TesseractEngine(const OcrOptions& options) : options_(options) {
    single_threaded_engines();
    if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
      throw Error(
          "OCR engine could not start: the English recognition model is missing (install "
          "tesseract-ocr-eng, or point TESSDATA_PREFIX at its folder)");
    api_.SetVariable("debug_file", "/dev/null");
    api_.SetPageSegMode(options.layout == OcrLayout::kSparse ? tesseract::PSM_SPARSE_TEXT
                        : options.layout == OcrLayout::kLine ? tesseract::PSM_SINGLE_LINE
                                                             : tesseract::PSM_SINGLE_BLOCK);
    if (!options.charset.empty())
      api_.SetVariable("tessedit_char_whitelist", options.charset.c_str());
    if (options.noise_fill > 0)
      api_.SetVariable("textord_noise_area_ratio", std::to_string(options.noise_fill).c_str());
  }
  ~TesseractEngine() override { api_.End(); }

  OcrResult read(const cv::Mat& image) override {
    if (image.empty()) return {};
    double scale = 1.0;
    cv::Mat grey = prepare(image, &scale);
    OcrResult out;
    recognise(grey, scale, &out);
    if (options_.digit_lookalikes)
      for (OcrDetection& d : out) d.text = digits_for_lookalikes(d.text);
    return out;
  }

 private:
  // Reads one prepared image; boxes are scaled back to the caller's pixels.
  void recognise(const cv::Mat& grey, double scale, OcrResult* out) {
    api_.SetImage(grey.data, grey.cols, grey.rows, 1, static_cast<int>(grey.step));
    api_.SetSourceResolution(300);
    if (api_.Recognize(nullptr) != 0) throw Error("OCR failed to recognise the image");
    std::vector<std::vector<Word>> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) lines.emplace_back();
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        Word w{};
        it->BoundingBox(tesseract::RIL_WORD, &w.l, &w.t, &w.r, &w.b);
        w.text = text ? core::trim(text.get()) : "";
        w.conf = it->Confidence(tesseract::RIL_WORD);
        if (!w.text.empty()) lines.back().push_back(std::move(w));
      } while (it->Next(tesseract::RIL_WORD));
    }
    api_.Clear();
    for (const auto& line : lines) split_line(line, scale, out);
  }

  cv::Mat prepare(const cv::Mat& image, double* scale) const {
    cv::Mat bgr = image;
    if (image.depth() != CV_8U) image.convertTo(bgr, CV_8U);
    cv::Mat grey;
    if (bgr.channels() == 1) {
      grey = bgr;
    } else if (options_.max_channel) {
      std::vector<cv::Mat> planes;
      cv::split(bgr, planes);
      grey = cv::max(cv::max(planes[0], planes[1]), planes[2]);
    } else {
      cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    }
    if (options_.threshold > 0) {
      // HUD text is drawn bright over a scene that is rarely as bright: keeping only the
      // brightest pixels drops the scene's texture, which the recogniser otherwise reads as
      // letters.
      cv::Mat text;
      cv::threshold(grey, text, options_.threshold - 1, 255, cv::THRESH_BINARY);
      if (options_.local_contrast > 0) {
        // White is bright in every channel: the least of them tells white from a bright colour.
        cv::Mat least = grey;
        if (options_.local_contrast_white > 0 && bgr.channels() >= 3) {
          std::vector<cv::Mat> planes;
          cv::split(bgr, planes);
          least = cv::min(cv::min(planes[0], planes[1]), planes[2]);
        }
        keep_standing_out(&text, grey, options_.local_contrast, options_.local_window,
                          options_.local_contrast_white, least);
      }
      if (options_.min_rim_contrast > 0)
        drop_unrimmed(&text, grey, options_.threshold - options_.min_rim_contrast);
      if (options_.max_shape > 0 || options_.drop_bars)
        drop_shapes(&text, options_.max_shape, options_.drop_bars ? bar_fill() : 0);
      grey = options_.dark_text ? cv::Mat(255 - text) : text;
    } else if (options_.dark_text) {
      grey = 255 - grey;
    }
    if (options_.scale > 0 && options_.scale != 1) {
      *scale = options_.scale;
      cv::Mat resized;
      cv::resize(grey, resized, cv::Size(), *scale, *scale,
                 *scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
      grey = resized;
    } else if (options_.min_height > 0 && grey.rows < options_.min_height) {
      *scale = std::min(3.0, static_cast<double>(options_.min_height) / grey.rows);
      cv::Mat big;
      cv::resize(grey, big, cv::Size(), *scale, *scale, cv::INTER_CUBIC);
      grey = big;
    }
    if (!grey.isContinuous()) grey = grey.clone();
    return grey;
  }

  double bar_fill() const { return options_.bar_fill > 0 ? options_.bar_fill : 0.7; }

  // On a whole frame, a bright scene (sky, a lit wall, snow) passes the threshold as large
  // areas that the recogniser reads, slowly, as rows of letters: with `fraction`, only bright
  // shapes no taller than that fraction of the image and no wider than twice it are kept. With
  // `bars` above 0, flat solid shapes (more than three times wider than tall and filling at
  // least that share of their box: icons, bars) go too. Specks of a few pixels always go.
  static void drop_shapes(cv::Mat* mask, double fraction, double bars) {
    cv::Mat labels, stats, centroids;
    int n = cv::connectedComponentsWithStats(*mask, labels, stats, centroids, 8, CV_32S);
    std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
    int max_h = fraction > 0 ? std::max(8, static_cast<int>(mask->rows * fraction)) : mask->rows;
    int max_w =
        fraction > 0 ? std::max(8, static_cast<int>(mask->cols * fraction * 2)) : mask->cols;
    for (int i = 1; i < n; ++i) {
      int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
      int area = stats.at<int>(i, cv::CC_STAT_AREA);
      // Solid, too: letters of a heavy font run into each other as one wide shape, but with
      // the gaps and counters of letters they fill far less of their box than a bar does.
      bool bar = bars > 0 && w > 3 * h && h >= 3 && area >= bars * w * h;
      keep[static_cast<size_t>(i)] = h <= max_h && w <= max_w && area >= 4 && !bar ? 255 : 0;
    }
    for (int y = 0; y < mask->rows; ++y) {
      const int* l = labels.ptr<int>(y);
      uint8_t* m = mask->ptr<uint8_t>(y);
      for (int x = 0; x < mask->cols; ++x) m[x] = keep[static_cast<size_t>(l[x])];
    }
  }

  // Keeps the pixels of `mask` that stand at least contrast / 2 above the local background, in
  // shapes that have a pixel standing `contrast` above it (a hysteresis: a scene's faint texture
  // has no strong pixel and goes whole; a letter keeps its soft edges). With `white`, a pixel
  // standing that much above the background is as strong when it is near white in every channel
  // (`least`, the darkest channel, within a quarter of `contrast` of 255).
  static void keep_standing_out(cv::Mat* mask, const cv::Mat& grey, int contrast, double window,
                                int white, const cv::Mat& least) {
    int k = std::max(3, static_cast<int>(grey.rows * window)) | 1;
    cv::Mat background, above;
    cv::morphologyEx(grey, background, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    cv::subtract(grey, background, above);
    int white_level = 255 - contrast / 4;
    cv::Mat weak;
    cv::threshold(above, weak, contrast / 2 - 1, 255, cv::THRESH_BINARY);
    weak &= *mask;
    cv::Mat labels;
    int n = cv::connectedComponents(weak, labels, 8, CV_32S);
    std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
    for (int y = 0; y < weak.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      const uint8_t* a = above.ptr<uint8_t>(y);
      const uint8_t* g = least.ptr<uint8_t>(y);
      for (int x = 0; x < weak.cols; ++x)
        if (l[x] != 0 && (a[x] >= contrast || (white > 0 && a[x] >= white && g[x] >= white_level)))
          keep[static_cast<size_t>(l[x])] = 255;
    }
    for (int y = 0; y < weak.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      uint8_t* m = mask->ptr<uint8_t>(y);
      for (int x = 0; x < weak.cols; ++x) m[x] = keep[static_cast<size_t>(l[x])];
    }
  }

  // Keeps the bright shapes whose rim (the pixels within two of the shape, all below the
  // threshold by construction) averages at most `rim_level`. Antialiased edges make the first
  // pixel of a rim half-bright, so the rim is two pixels wide to reach the outline or shadow.
  // Letters that a thin outline does not quite part from a bright sky stay joined to it; the
  // outlines around them then pull the joined shape's rim down, so they are kept with it: the
  // reads of such lines were right where the sky alone was dropped (bench/README.md).
  static void drop_unrimmed(cv::Mat* mask, const cv::Mat& grey, int rim_level) {
    cv::Mat labels;
    int n = cv::connectedComponents(*mask, labels, 8, CV_32S);
    if (n <= 1) return;
    // Each rim pixel is given to a shape next to it: the labels spread by a maximum filter over
    // the dark pixels around the shapes (labels are positive; dilation has no int32 form).
    cv::Mat grown, as_float;
    labels.convertTo(as_float, CV_32F);
    cv::dilate(as_float, as_float, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    as_float.convertTo(grown, CV_32S);
    std::vector<double> sum(static_cast<size_t>(n), 0);
    std::vector<int> count(static_cast<size_t>(n), 0);
    for (int y = 0; y < mask->rows; ++y) {
      const int* l = labels.ptr<int>(y);
      const int* g = grown.ptr<int>(y);
      const uint8_t* v = grey.ptr<uint8_t>(y);
      for (int x = 0; x < mask->cols; ++x) {
        if (l[x] != 0 || g[x] == 0) continue;
        sum[static_cast<size_t>(g[x])] += v[x];
        count[static_cast<size_t>(g[x])]++;
      }
    }
    std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
    for (int i = 1; i < n; ++i) {
      auto k = static_cast<size_t>(i);
      // A shape without a rim in the picture (it fills it) is scenery.
      keep[k] = count[k] > 0 && sum[k] / count[k] <= rim_level ? 255 : 0;
    }
    for (int y = 0; y < mask->rows; ++y) {
      const int* l = labels.ptr<int>(y);
      uint8_t* m = mask->ptr<uint8_t>(y);
      for (int x = 0; x < mask->cols; ++x) m[x] = keep[static_cast<size_t>(l[x])];
    }
  }

  static void split_line(const std::vector<Word>& words, double scale, OcrResult* out) {
    size_t start = 0;
    for (size_t i = 1; i <= words.size(); ++i) {
      bool end = i == words.size();
      if (!end) {
        int height = std::max(words[i - 1].b - words[i - 1].t, words[i].b - words[i].t);
        end = words[i].l - words[i - 1].r > kSplitGap * height;
      }
      if (!end) continue;
      OcrDetection d;
      int l = words[start].l, t = words[start].t, r = words[start].r, b = words[start].b;
      double conf = 0;
      for (size_t k = start; k < i; ++k) {
        l = std::min(l, words[k].l);
        t = std::min(t, words[k].t);
        r = std::max(r, words[k].r);
        b = std::max(b, words[k].b);
        if (k > start) d.text += ' ';
        d.text += words[k].text;
        conf += words[k].conf;
      }
      double L = l / scale, T = t / scale, R = r / scale, B = b / scale;
      d.box = {Point{L, T}, Point{R, T}, Point{R, B}, Point{L, B}};
      d.score = std::clamp(conf / static_cast<double>(i - start) / 100.0, 0.0, 1.0);
      out->push_back(std::move(d));
      start = i;
    }
  }

  OcrOptions options_;
  tesseract::TessBaseAPI api_;
};

}  // namespace

std::unique_ptr<OcrEngine> make_tesseract_engine(const OcrOptions& options) {
  return std::make_unique<TesseractEngine>(options);
}

namespace {

std::string checked_kind(const char* variable) {
  std::string kind = core::lower(core::trim(core::env(variable).value_or("")));
  if (kind.empty() || kind == "tesseract" || kind == "ppocr") return kind;
  throw Error("unknown OCR engine '" + kind + "' in " + variable + " (tesseract or ppocr)");
}

std::unique_ptr<OcrEngine> engine_of_kind(const std::string& kind, const OcrOptions& options) {
  if (kind == "ppocr") return make_ppocr_engine(options, ppocr_options_for(options));
  return make_tesseract_engine(options);
}

}  // namespace

std::string engine_kind(std::string_view reader) {
  if (!reader.empty()) {
    std::string variable = "RVN_OCR_ENGINE_";
    for (char c : reader)
      variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string own = checked_kind(variable.c_str());
    if (!own.empty()) return own;
  }
  std::string kind = checked_kind("RVN_OCR_ENGINE");
  return kind.empty() ? "tesseract" : kind;
}

std::unique_ptr<OcrEngine> make_engine(const OcrOptions& options) {
  return engine_of_kind(engine_kind(""), options);
}

std::unique_ptr<OcrEngine> make_engine(const OcrOptions& options, std::string_view reader) {
  return engine_of_kind(engine_kind(reader), options);
}

OcrEngine& thread_engine(const OcrOptions& options) { return thread_engine(options, ""); }

OcrEngine& thread_engine(const OcrOptions& options, std::string_view reader) {
  // Keyed by the kind too: two readers with the same options may use different engines.
  thread_local std::vector<std::tuple<OcrOptions, std::string, std::unique_ptr<OcrEngine>>> engines;
  std::string kind = engine_kind(reader);
  for (auto& [o, k, e] : engines)
    if (o == options && k == kind) return *e;
  engines.emplace_back(options, kind, engine_of_kind(kind, options));
  return *std::get<2>(engines.back());
}

}  // namespace rvn::detect
