#include "detect/counter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "detect/locate.h"

namespace rvn::detect::counter {

bool Track::wild(int rise_to) const {
  int outside = 0;
  for (int v : since)
    if (v < *stable || v > rise_to) ++outside;
  // One is a misread, which the debounce already leaves unconfirmed.
  return outside > 1;
}

namespace {

// Two reads of the counter's column: the same height, within half a digit, and the same digit
// size, within half again. OCR boxes of one drawn number move by a pixel or two between
// samples; digits the engine finds in scenery sit at any height and any size.
bool same_place(const std::optional<Place>& a, const std::optional<Place>& b) {
  if (!a || !b) return true;
  double lo = std::min(a->h, b->h), hi = std::max(a->h, b->h);
  if (lo <= 0 || hi > 1.5 * lo) return false;
  return std::abs(a->y - b->y) <= 0.5 * hi;
}

}  // namespace

bool Track::in_place(const std::vector<std::optional<Place>>& reads) const {
  bool placed =
      std::any_of(reads.begin(), reads.end(), [](const auto& p) { return p.has_value(); });
  if (!placed) return true;
  if (!anchor) return false;
  return std::all_of(reads.begin(), reads.end(),
                     [&](const std::optional<Place>& p) { return same_place(anchor, p); });
}

bool Track::set_anchor() {
  // The last two reads confirm the value; they must agree to stand for the column.
  size_t n = pending_at.size();
  if (n == 0) return false;
  if (n >= 2 && !same_place(pending_at[n - 2], pending_at[n - 1])) return false;
  anchor = pending_at[n - 1];
  return true;
}

void Track::settle(int value) {
  stable = value;
  since.clear();
  if (!set_anchor()) anchor.reset();
}

int Track::update(std::optional<int> read, std::optional<Place> at) {
  if (!read) return 0;  // neither confirms nor breaks the pending value
  since.push_back(*read);
  if (pending == read) {
    ++pending_n;
    pending_at.push_back(at);
  } else {
    // A rise read once and followed at once by a further rise was real: kills a few seconds
    // apart step the count on before a second read of the first step. Counting it here puts
    // its kills at the time they showed instead of folding them into the next step.
    int passed = 0;
    if (stable && pending && pending_n == 1 && *pending > *stable && *read > *pending &&
        *read - *stable <= MAX_STEP) {
      std::vector<std::optional<Place>> seen = pending_at;
      seen.push_back(at);
      passed = wild(*pending) || !in_place(seen) ? 0 : *pending - *stable;
      pending_at = std::move(seen);  // the step and the read past it confirm it
      settle(*pending);
      since.push_back(*read);
    }
    pending = read;
    pending_n = 1;
    pending_at = {at};
    if (passed) return passed;
  }
  if (pending_n < 2) return 0;
  int c = *pending;
  if (!stable) {
    settle(c);
    return 0;
  }
  if (c == *stable) {
    // The standing count read again: what came before it was passing noise, and stray reads
    // far apart in a long quiet stretch must not add up against the next real step.
    since.clear();
    // A pair that disagrees (a box grown by scenery beside the number) keeps the place the
    // count was last seen standing at.
    set_anchor();
    return 0;
  }
  if (c == 0 && *stable > 0) {
    settle(0);
    return 0;
  }
  if (c > *stable && c - *stable <= MAX_STEP) {
    int kills = wild(c) || !in_place(pending_at) ? 0 : c - *stable;
    settle(c);
    return kills;
  }
  settle(c);
  return 0;
}

void Track::game_gap() {
  stable.reset();
  pending.reset();
  pending_n = 0;
  since.clear();
  pending_at.clear();
  anchor.reset();
}

namespace {

struct Number {
  int value;
  Place at;
  size_t index;  // of its detection in the result
};

// The numbers of one OCR result, top first (equal heights in the engine's order).
std::vector<Number> numbers(const OcrResult& result) {
  std::vector<Number> out;
  for (size_t i = 0; i < result.size(); ++i) {
    const OcrDetection& d = result[i];
    std::string digits;
    for (char c : d.text)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.empty() || digits.size() > 3) continue;
    double top = d.box[0].y, bottom = d.box[0].y;
    for (const Point& p : d.box) {
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
    out.push_back({std::stoi(digits), {d.centre().y, bottom - top}, i});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Number& a, const Number& b) { return a.at.y < b.at.y; });
  return out;
}

}  // namespace

std::pair<std::optional<int>, std::optional<int>> read_counts(const OcrResult& result) {
  std::vector<Number> found = numbers(result);
  std::optional<int> elims, knocks;
  if (!found.empty()) elims = found[0].value;
  if (found.size() > 1) knocks = found[1].value;
  return {elims, knocks};
}

OcrOptions counter_text() {
  // One column of digits, five times enlarged by ffmpeg: read at half that size (digits far
  // taller than the recogniser's own size read worse), without a brightness threshold (it cuts
  // into thin strokes) and with digit look-alikes taken as digits; measured on the counter
  // crops of bench/hud_eval and the test clip (bench/README.md).
  OcrOptions o = block_text();
  o.threshold = 0;
  o.scale = 0.5;
  o.digit_lookalikes = true;
  return o;
}

OcrOptions counter_text_bright() {
  OcrOptions o = counter_text();
  o.threshold = 200;
  return o;
}

std::string crop_scale() { return fmt::format("{:.1f}", UPSCALE); }

std::vector<CounterKill> Counting::feed(double t, const OcrResult& result) {
  std::vector<CounterKill> out;
  std::vector<Number> found = numbers(result);
  if (found.empty()) {
    if (++empty_ >= EMPTY_GAME_GAP) {
      elims.game_gap();
      knocks.game_gap();
    }
    return out;
  }
  empty_ = 0;
  for (int j = elims.update(found[0].value, found[0].at); j > 0; --j) out.push_back({t, "elim"});
  if (count_knocks_) {
    std::optional<int> k;
    std::optional<Place> at;
    if (found.size() > 1) k = found[1].value, at = found[1].at;
    for (int j = knocks.update(k, at); j > 0; --j) out.push_back({t, "knock"});
  }
  return out;
}

OcrOptions counter_line() {
  OcrOptions o = counter_text();
  o.layout = OcrLayout::kLine;
  return o;
}

OcrOptions counter_line_bright() {
  OcrOptions o = counter_line();
  o.threshold = 200;
  return o;
}

namespace {

// The row a number's digits stand in: their box with half its height either side and a quarter
// above and below, kept inside the crop.
Fracs padded_row(double x0, double y0, double x1, double y1, const cv::Mat& crop) {
  double h = y1 - y0;
  return {std::max(0.0, x0 - 0.5 * h), std::max(0.0, y0 - 0.25 * h),
          std::min<double>(crop.cols, x1 + 0.5 * h), std::min<double>(crop.rows, y1 + 0.25 * h)};
}

}  // namespace

std::vector<Fracs> number_rows(const cv::Mat& crop) {
  std::vector<Fracs> rows;
  if (crop.empty() || crop.channels() != 3) return rows;
  // Bright as the threshold looks see it: the brightest channel, so white and yellow digits
  // are alike.
  std::vector<cv::Mat> planes;
  cv::split(crop, planes);
  cv::Mat grey = cv::max(cv::max(planes[0], planes[1]), planes[2]), mask;
  cv::threshold(grey, mask, 199, 255, cv::THRESH_BINARY);
  cv::Mat labels, stats, centroids;
  int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  struct Span {
    int x0, y0, x1, y1;
  };
  std::vector<Span> digits;
  for (int i = 1; i < n; ++i) {
    int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    int area = stats.at<int>(i, cv::CC_STAT_AREA);
    // A digit of the column: between an eighth and three fifths of the crop's height, no
    // wider than tall, with strokes (neither a speck nor a solid block), clear of the crop's
    // top and bottom (scenery runs on past them; the column's digits stand inside).
    bool sized = h >= crop.rows / 8 && h <= crop.rows * 3 / 5 && w <= h;
    bool stroked = area >= 0.15 * w * h && area <= 0.9 * w * h;
    bool inside = y > 0 && y + h < crop.rows;
    if (sized && stroked && inside) digits.push_back({x, y, x + w, y + h});
  }
  std::sort(digits.begin(), digits.end(), [](const Span& a, const Span& b) { return a.y0 < b.y0; });
  std::vector<Span> merged;
  for (const Span& d : digits) {
    // Digits of one number share most of their height.
    if (!merged.empty()) {
      Span& m = merged.back();
      int overlap = std::min(m.y1, d.y1) - std::max(m.y0, d.y0);
      if (overlap > std::min(m.y1 - m.y0, d.y1 - d.y0) / 2) {
        m = {std::min(m.x0, d.x0), std::min(m.y0, d.y0), std::max(m.x1, d.x1),
             std::max(m.y1, d.y1)};
        continue;
      }
    }
    merged.push_back(d);
  }
  for (const Span& m : merged) rows.push_back(padded_row(m.x0, m.y0, m.x1, m.y1, crop));
  return rows;
}

namespace {

// The number one look read in a row: its detections' digits, when they make 1 to 3 digits and
// nothing but digits (a row read as "3)" or "s)" is a shape the look did not know). Boxes are
// moved into the crop's pixels.
struct RowRead {
  std::optional<int> value;
  OcrResult found;
  double score = 0;
};

RowRead read_row(OcrEngine& engine, const cv::Mat& crop, const Fracs& box) {
  RowRead out;
  cv::Rect r(static_cast<int>(box.x0), static_cast<int>(box.y0),
             static_cast<int>(std::ceil(box.x1 - box.x0)),
             static_cast<int>(std::ceil(box.y1 - box.y0)));
  r &= cv::Rect(0, 0, crop.cols, crop.rows);
  if (r.width <= 0 || r.height <= 0) return out;
  out.found = engine.read(crop(r));
  std::string digits;
  for (OcrDetection& d : out.found) {
    for (Point& p : d.box) p.x += r.x, p.y += r.y;
    for (char c : d.text) {
      if (c == ' ') continue;
      if (c < '0' || c > '9') return {};
      digits += c;
    }
    out.score = std::max(out.score, d.score);
  }
  if (digits.empty() || digits.size() > 3) return {};
  out.value = std::stoi(digits);
  return out;
}

std::string show_read(const RowRead& r) {
  return r.value ? std::to_string(*r.value) : std::string("-");
}

}  // namespace

OcrResult read_sample(const cv::Mat& crop, const Looks& looks, const Standing& standing,
                      std::vector<std::string>* log) {
  if (crop.empty() || !looks.first) return {};
  OcrResult result = looks.first->read(crop);
  if (looks.bright && numbers(result).empty()) result = looks.bright->read(crop);
  if (!looks.line || !looks.line_bright) return result;
  auto note = [&](const std::string& line) {
    if (log) log->push_back(line);
  };

  // The numbers of the first looks, checked against what stands at their place in the column.
  std::vector<Number> found = numbers(result);
  for (size_t j = 0; j < found.size() && j < 2; ++j) {
    std::optional<int> expect = j == 0 ? standing.first : standing.second;
    int value = found[j].value;
    if (expect == value) continue;
    OcrDetection& d = result[found[j].index];
    Fracs b = d.bounds();
    Fracs row = padded_row(b.x0, b.y0, b.x1, b.y1, crop);
    RowRead again = read_row(*looks.line, crop, row);
    if (again.value == value) {
      note(fmt::format("line {}: {} confirmed", j, value));
      continue;
    }
    RowRead third = read_row(*looks.line_bright, crop, row);
    note(fmt::format("line {}: {} read again {} and {}", j, value, show_read(again),
                     show_read(third)));
    if (again.value && again.value == third.value) d.text = std::to_string(*again.value);
  }

  if (found.size() >= 2) return result;
  // Rows the whole-column reading found nothing in.
  std::vector<Fracs> rows = number_rows(crop);
  size_t added = 0;
  for (const Fracs& row : rows) {
    bool taken = std::any_of(found.begin(), found.end(),
                             [&](const Number& n) { return n.at.y >= row.y0 && n.at.y <= row.y1; });
    if (taken) continue;
    // Its place in the column: the numbers above it, found by either reading.
    size_t above =
        added + static_cast<size_t>(std::count_if(
                    found.begin(), found.end(), [&](const Number& n) { return n.at.y < row.y0; }));
    std::optional<int> expect;
    if (above < 2) expect = above == 0 ? standing.first : standing.second;
    RowRead plain = read_row(*looks.line, crop, row);
    // The count standing at this place read again (a new game's zeros, sample after sample)
    // needs no second look, as in the check above.
    bool standing_read = plain.value.has_value() && plain.value == expect;
    RowRead bright;
    if (!standing_read) bright = read_row(*looks.line_bright, crop, row);
    note(fmt::format("row {:.0f}-{:.0f}: {} and {}", row.y0, row.y1, show_read(plain),
                     standing_read ? "standing" : show_read(bright)));
    if (!plain.value || (!standing_read && plain.value != bright.value)) continue;
    for (OcrDetection& d : plain.found) result.push_back(std::move(d));
    ++added;
  }
  return result;
}

OcrResult read_sample(const std::filesystem::path& png, const Looks& looks,
                      const Standing& standing, std::vector<std::string>* log) {
  return read_sample(read_png(png), looks, standing, log);
}

std::vector<CounterKill> scan(const std::filesystem::path& video, const ScanOptions& o) {
  Looks looks;
  looks.first = o.ocr ? o.ocr : &thread_engine(counter_text(), "counter");
  if (!o.ocr) {
    // A second look at a crop read as nothing: some digit styles are only found once the scene
    // around them is cut away, while others (round bold zeros) are only found without the cut.
    looks.bright = &thread_engine(counter_text_bright(), "counter");
    looks.line = &thread_engine(counter_line(), "counter");
    looks.line_bright = &thread_engine(counter_line_bright(), "counter");
  }
  const std::string filter =
      crop_frames_filter(o.fps, o.region.value_or(COUNTER_REGION), crop_scale());
  // The crops another decode wrote on its side, or ffmpeg's through a pipe as it decodes: the
  // same pixels either way, and no picture compressed or decompressed on the way.
  CropFrames* side = o.frames && o.frames->complete() && o.frames->filter() == filter &&
                             o.frames->files().empty()
                         ? o.frames
                         : nullptr;
  std::optional<SampledVideo> own;
  double expected = 0;
  if (side) {
    expected = static_cast<double>(side->streamed());
  } else {
    own.emplace(video);
    own->filter_frames(filter);
    // The count of samples is known only at the end: progress counts them against the clip's
    // length where the probe gave one.
    expected = std::floor(own->duration() * o.fps + 0.5);
  }
  auto next = [&](cv::Mat* crop) {
    if (!side) {
      int64_t index = 0;
      return own->next(1, crop, &index);
    }
    core::throw_if_cancelled();
    return side->next(crop);
  };
  auto report = [&](size_t i, size_t n) {
    std::string message = fmt::format("reading elim counter {}/{}", i + 1, n);
    o.progress(std::min(1.0, static_cast<double>(i + 1) / static_cast<double>(n)), message);
    return message;
  };
  Counting counting(o.knocks);
  std::vector<CounterKill> out;
  cv::Mat crop;
  size_t i = 0;
  std::string said;
  for (; next(&crop); ++i) {
    double t = core::round_half_even(o.start + static_cast<double>(i) / o.fps, 1);
    size_t n = std::max(i + 1, static_cast<size_t>(std::max(0.0, expected)));
    if (o.progress && (i % 25 == 0 || i + 1 == n)) said = report(i, n);
    for (CounterKill& k : counting.feed(t, read_sample(crop, looks, counting.standing())))
      out.push_back(std::move(k));
  }
  if (own)
    if (auto failure = own->failure()) throw Error(*failure);
  // The last sample is reported as the last, also where the clip held more or fewer samples
  // than its length said.
  if (o.progress && i > 0 && said != fmt::format("reading elim counter {}/{}", i, i))
    report(i - 1, i);
  // Emitted in time order already; a stable sort keeps eliminations before knocks at one time.
  std::stable_sort(out.begin(), out.end(),
                   [](const CounterKill& a, const CounterKill& b) { return a.t < b.t; });
  return out;
}

}  // namespace rvn::detect::counter
