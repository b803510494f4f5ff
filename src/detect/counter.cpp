#include "detect/counter.h"

#include <fmt/format.h>

#include <algorithm>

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

void Track::settle(int value) {
  stable = value;
  since.clear();
}

int Track::update(std::optional<int> read) {
  if (!read) return 0;  // neither confirms nor breaks the pending value
  since.push_back(*read);
  if (pending == read) {
    ++pending_n;
  } else {
    // A rise read once and followed at once by a further rise was real: kills a few seconds
    // apart step the count on before a second read of the first step. Counting it here puts
    // its kills at the time they showed instead of folding them into the next step.
    int passed = 0;
    if (stable && pending && pending_n == 1 && *pending > *stable && *read > *pending &&
        *read - *stable <= MAX_STEP) {
      passed = wild(*pending) ? 0 : *pending - *stable;
      settle(*pending);
      since.push_back(*read);
    }
    pending = read;
    pending_n = 1;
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
    return 0;
  }
  if (c == 0 && *stable > 0) {
    settle(0);
    return 0;
  }
  if (c > *stable && c - *stable <= MAX_STEP) {
    int kills = wild(c) ? 0 : c - *stable;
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
}

std::pair<std::optional<int>, std::optional<int>> read_counts(const OcrResult& result) {
  struct Number {
    double y;
    int value;
  };
  std::vector<Number> numbers;
  for (const OcrDetection& d : result) {
    std::string digits;
    for (char c : d.text)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.empty() || digits.size() > 3) continue;
    numbers.push_back({d.centre().y, std::stoi(digits)});
  }
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const Number& a, const Number& b) { return a.y < b.y; });
  std::optional<int> elims, knocks;
  if (!numbers.empty()) elims = numbers[0].value;
  if (numbers.size() > 1) knocks = numbers[1].value;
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

std::vector<CounterKill> Counting::feed(double t, const OcrResult& result) {
  std::vector<CounterKill> out;
  auto [e, k] = read_counts(result);
  if (!e && !k) {
    if (++empty_ >= EMPTY_GAME_GAP) {
      elims.game_gap();
      knocks.game_gap();
    }
    return out;
  }
  empty_ = 0;
  for (int j = elims.update(e); j > 0; --j) out.push_back({t, "elim"});
  if (count_knocks_)
    for (int j = knocks.update(k); j > 0; --j) out.push_back({t, "knock"});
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
  CropFrames frames(video, o.fps, o.region.value_or(COUNTER_REGION), fmt::format("{:.1f}", UPSCALE),
                    "elimc-");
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
