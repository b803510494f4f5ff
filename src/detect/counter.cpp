#include "detect/counter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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
};

// The numbers of one OCR result, top first (equal heights in the engine's order).
std::vector<Number> numbers(const OcrResult& result) {
  std::vector<Number> out;
  for (const OcrDetection& d : result) {
    std::string digits;
    for (char c : d.text)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.empty() || digits.size() > 3) continue;
    double top = d.box[0].y, bottom = d.box[0].y;
    for (const Point& p : d.box) {
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
    out.push_back({std::stoi(digits), {d.centre().y, bottom - top}});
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

OcrResult read_sample(const std::filesystem::path& png, OcrEngine& first, OcrEngine* again) {
  OcrResult result = first.read_file(png);
  if (!again) return result;
  auto [e, k] = read_counts(result);
  if (e || k) return result;
  return again->read_file(png);
}

std::vector<CounterKill> scan(const std::filesystem::path& video, const ScanOptions& o) {
  OcrEngine& ocr = o.ocr ? *o.ocr : thread_engine(counter_text(), "counter");
  // A second look at a crop read as nothing: some digit styles are only found once the scene
  // around them is cut away, while others (round bold zeros) are only found without the cut.
  OcrEngine* again = o.ocr ? nullptr : &thread_engine(counter_text_bright(), "counter");
  CropFrames frames(video, o.fps, o.region.value_or(COUNTER_REGION), crop_scale(), "elimc-");
  const auto& files = frames.files();
  size_t n = files.size();
  Counting counting(o.knocks);
  std::vector<CounterKill> out;
  for (size_t i = 0; i < n; ++i) {
    double t = core::round_half_even(o.start + static_cast<double>(i) / o.fps, 1);
    if (o.progress && (i % 25 == 0 || i + 1 == n))
      o.progress(static_cast<double>(i + 1) / static_cast<double>(n),
                 fmt::format("reading elim counter {}/{}", i + 1, n));
    for (CounterKill& k : counting.feed(t, read_sample(files[i], ocr, again)))
      out.push_back(std::move(k));
  }
  // Emitted in time order already; a stable sort keeps eliminations before knocks at one time.
  std::stable_sort(out.begin(), out.end(),
                   [](const CounterKill& a, const CounterKill& b) { return a.t < b.t; });
  return out;
}

}  // namespace rvn::detect::counter
