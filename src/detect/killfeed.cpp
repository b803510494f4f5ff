#include "detect/killfeed.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/text.h"
#include "detect/locate.h"

namespace rvn::detect::killfeed {

namespace {

std::string squash_lower(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Token {
  Point c;
  std::string text;
  const OcrDetection* d;
};

// The scene behind a translucent plate can pass for text; the recogniser is unsure of what it
// makes of it, and a name it guessed would be a kill of nobody. Rows are read from sure tokens.
std::vector<Token> tokens_of(const OcrResult& result) {
  std::vector<Token> out;
  for (const OcrDetection& d : result)
    if (d.score >= MIN_SCORE) out.push_back({d.centre(), d.text, &d});
  return out;
}

}  // namespace

bool is_me(std::string_view text) {
  std::string s = core::lower(core::trim(text));
  return s == "me" || s == "me." || s == ".me";
}

std::string ascii_name(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126) out += c;
  return core::trim(out);
}

std::vector<FeedRow> rows(const OcrResult& result, double t) {
  std::vector<Token> tokens = tokens_of(result);
  std::vector<FeedRow> out;
  for (const Token& me : tokens) {
    if (!is_me(me.text)) continue;
    std::vector<const Token*> row;
    for (const Token& other : tokens)
      if (!is_me(other.text) && std::abs(other.c.y - me.c.y) < SAME_ROW_PX) row.push_back(&other);
    std::stable_sort(row.begin(), row.end(),
                     [](const Token* a, const Token* b) { return a->c.x < b->c.x; });
    std::vector<std::string> left, right;
    for (const Token* other : row) {
      std::string name = ascii_name(other->text);
      if (name.size() <= 2) continue;
      if (other->c.x - me.c.x > MIN_GAP_PX) right.push_back(name);
      if (me.c.x - other->c.x > MIN_GAP_PX) left.push_back(name);
    }
    if (!right.empty())
      out.push_back({t, "kill", right.front()});
    else if (!left.empty())
      out.push_back({t, "death", left.back()});
  }
  return out;
}

bool same_other(std::string_view a_in, std::string_view b_in) {
  std::string a = squash_lower(a_in), b = squash_lower(b_in);
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos) return true;
  return similarity(a, b) >= SAME_OTHER;
}

std::vector<FeedRow> collapse(const std::vector<FeedRow>& in) {
  std::vector<FeedRow> kept;
  for (const FeedRow& d : in) {
    const FeedRow* previous = nullptr;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
      if (it->kind == d.kind && same_other(it->other, d.other)) {
        previous = &*it;
        break;
      }
    if (previous && d.t - previous->t <= BANNER_HOLD_S) continue;
    kept.push_back(d);
  }
  return kept;
}

std::vector<Fracs> me_row_boxes(const OcrResult& result, int W, int H) {
  std::vector<Token> tokens = tokens_of(result);
  double row_tol = ROW_FRAC * H, gap = GAP_FRAC * W;
  std::vector<Fracs> boxes;
  for (const Token& me : tokens) {
    if (!is_me(me.text) || me.c.y >= KILLFEED_MAX_Y * H) continue;
    Fracs box = me.d->bounds();
    bool opponent = false;
    for (const Token& other : tokens) {
      if (is_me(other.text) || std::abs(other.c.y - me.c.y) >= row_tol ||
          std::abs(other.c.x - me.c.x) <= gap || ascii_name(other.text).size() <= 2)
        continue;
      opponent = true;
      Fracs b = other.d->bounds();
      box = {std::min(box.x0, b.x0), std::min(box.y0, b.y0), std::max(box.x1, b.x1),
             std::max(box.y1, b.y1)};
    }
    // A lone "Me" (in a name, the chat, an agent list) never locks the crop.
    if (opponent) boxes.push_back({box.x0 / W, box.y0 / H, box.x1 / W, box.y1 / H});
  }
  return boxes;
}

OcrOptions killfeed_text() {
  // Rows of scattered names, drawn bright on the feed's darker plates.
  OcrOptions o = sparse_text();
  o.threshold = 200;
  o.drop_bars = true;  // the weapon icon between killer and victim reads as letters otherwise
  return o;
}

std::vector<FeedRow> scan(const std::filesystem::path& video, const ScanOptions& o) {
  OcrEngine& ocr = o.ocr ? *o.ocr : thread_engine(killfeed_text());
  CropFrames frames(video, o.fps, o.region.value_or(CROP), "2", "kfme-");
  const auto& files = frames.files();
  size_t n = files.size();
  std::vector<FeedRow> found;
  for (size_t i = 0; i < n; ++i) {
    double t = o.start + static_cast<double>(i) / o.fps;
    if (o.progress && (i % 10 == 0 || i + 1 == n))
      o.progress(static_cast<double>(i + 1) / static_cast<double>(n),
                 fmt::format("reading killfeed {}/{}", i + 1, n));
    OcrResult result = ocr.read_file(files[i]);
    if (result.empty()) continue;
    for (FeedRow& r : rows(result, t)) found.push_back(std::move(r));
  }
  return collapse(found);
}

std::optional<double> solve_delay(const std::vector<FeedRow>& detections,
                                  const std::vector<double>& expected, double clip_start) {
  std::vector<double> observed;
  for (const FeedRow& d : detections)
    if (d.kind == "kill") observed.push_back(clip_start + d.t);
  if (observed.empty() || expected.empty()) return std::nullopt;
  std::vector<double> diffs;
  for (double e : expected) {
    double best = observed.front();
    for (double o : observed)
      if (std::abs(o - e) < std::abs(best - e)) best = o;
    diffs.push_back(best - e);
  }
  std::sort(diffs.begin(), diffs.end());
  if (diffs.back() - diffs.front() > 8.0) return std::nullopt;
  size_t m = diffs.size();
  double median = m % 2 ? diffs[m / 2] : (diffs[m / 2 - 1] + diffs[m / 2]) / 2;
  return core::round_half_even(median, 1);
}

}  // namespace rvn::detect::killfeed
