#include "detect/killfeed.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.h"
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

// The letters the recogniser takes for one another on a name read again and again (a/o, c/e,
// l/i/1, rn/m ...) folded to one of each pair: "Halcyon" read "Holeyon" the next second is the
// same opponent, not a new kill.
std::string fold_lookalikes(std::string_view lower) {
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    if (c == 'r' && i + 1 < lower.size() && lower[i + 1] == 'n') {
      out += 'm';
      ++i;
      continue;
    }
    switch (c) {
      case 'a':
      case '0':
        c = 'o';
        break;
      case 'c':
        c = 'e';
        break;
      case 'i':
      case '1':
      case '|':
      case '!':
        c = 'l';
        break;
      case '5':
        c = 's';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

struct Token {
  Point c;
  std::string text;
  const OcrDetection* d;
  bool sure;  // scored at least MIN_SCORE
};

// One word of letters and digits, at least three long: what a less sure read must look like to
// be taken as a name.
bool plain_word(std::string_view text) {
  return text.size() >= 3 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

// Two letters or digits: the start of a name that is not read whole yet.
bool fragment_word(std::string_view text) {
  return text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

// The scene behind a translucent plate can pass for text; the recogniser is unsure of what it
// makes of it, and a name it guessed would be a kill of nobody. "Me" and names with blanks or
// marks are read from sure tokens only. A plain word scored NAME_MIN_SCORE or more is kept as a
// possible name: heavy display fonts whose letters run into each other are read right but with
// little certainty, and scenery rarely reads as one clean word (it never counts without a sure
// "Me" on its row).
std::vector<Token> tokens_of(const OcrResult& result) {
  std::vector<Token> out;
  for (const OcrDetection& d : result) {
    bool sure = d.score >= MIN_SCORE;
    // Two letters are kept alike as the start of a name; they never count as a name.
    if (sure || (d.score >= NAME_MIN_SCORE && (plain_word(d.text) || fragment_word(d.text))))
      out.push_back({d.centre(), d.text, &d, sure});
  }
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
    if (!me.sure || !is_me(me.text)) continue;
    std::vector<const Token*> row;
    for (const Token& other : tokens)
      if (!is_me(other.text) && std::abs(other.c.y - me.c.y) < SAME_ROW_PX) row.push_back(&other);
    std::stable_sort(row.begin(), row.end(),
                     [](const Token* a, const Token* b) { return a->c.x < b->c.x; });
    std::vector<const Token*> left, right, start;
    for (const Token* other : row) {
      std::string name = ascii_name(other->text);
      if (fragment_word(name) && other->c.x - me.c.x > MIN_GAP_PX) start.push_back(other);
      if (name.size() <= 2) continue;
      if (other->c.x - me.c.x > MIN_GAP_PX) right.push_back(other);
      if (me.c.x - other->c.x > MIN_GAP_PX) left.push_back(other);
    }
    auto row_of = [&](const char* kind, const Token* name, bool fragment) {
      FeedRow r{t, kind, ascii_name(name->text), fragment};
      r.at = name->c;
      return r;
    };
    if (!right.empty())
      out.push_back(row_of("kill", right.front(), false));
    else if (!left.empty())
      out.push_back(row_of("death", left.back(), false));
    else if (!start.empty())
      out.push_back(row_of("kill", start.front(), true));
  }
  return out;
}

bool same_other(std::string_view a_in, std::string_view b_in) {
  std::string a = squash_lower(a_in), b = squash_lower(b_in);
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  auto alike = [](const std::string& x, const std::string& y) {
    return x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos ||
           similarity(x, y) >= SAME_OTHER;
  };
  return alike(a, b) || alike(fold_lookalikes(a), fold_lookalikes(b));
}

namespace {

bool begins_name(std::string_view fragment, std::string_view name) {
  std::string f = fold_lookalikes(squash_lower(fragment)), n = fold_lookalikes(squash_lower(name));
  return !f.empty() && n.compare(0, f.size(), f) == 0;
}

// Both names read where one row's name stands (within MIN_GAP_PX across, SAME_ROW_PX in height).
bool same_place(const FeedRow& a, const FeedRow& b) {
  return a.at && b.at && std::abs(a.at->x - b.at->x) < MIN_GAP_PX &&
         std::abs(a.at->y - b.at->y) < SAME_ROW_PX;
}

// Whether a fragment is a sight of `row`: two letters that begin its name, or a whole name that
// is the same opponent read where the row's name stands. Where matters for a whole name: the
// same player is often the killer of one of the player's rows and the victim of the next, and
// a name read on the one row must not time the other.
bool names_row(const FeedRow& fragment, const FeedRow& row) {
  if (!fragment_word(fragment.other))
    return same_place(fragment, row) && same_other(fragment.other, row.other);
  return begins_name(fragment.other, row.other);
}

// The earliest sighting the hold dropped of the row `d` (same kind and opponent, where d's name
// stands, at most BANNER_HOLD_S before it, and after the opponent was last read anywhere else),
// when d is a row the hold let through: d was on screen from then, taken for the kept row seen
// again. A sighting there before the name was read elsewhere may be the kept row before it moved.
// Only when every sighting of that opponent in that place, from then on, fits in one row's life:
// a place that shows the name longer holds two rows one after the other, and which sighting
// began the second is not known.
std::optional<double> held_start(const FeedRow& d, const std::vector<const FeedRow*>& held,
                                 const std::vector<FeedRow>& in) {
  auto of_d = [&](const FeedRow& s) {
    return !s.fragment && s.kind == d.kind && same_place(s, d) && same_other(s.other, d.other);
  };
  double elsewhere = -1e9;
  for (const FeedRow& s : in)
    if (!s.fragment && s.kind == d.kind && s.at && s.t < d.t && !same_place(s, d) &&
        same_other(s.other, d.other))
      elsewhere = std::max(elsewhere, s.t);
  std::optional<double> start;
  for (const FeedRow* h : held)
    if (of_d(*h) && h->t > elsewhere && h->t < d.t && d.t - h->t <= BANNER_HOLD_S)
      start = std::min(start.value_or(h->t), h->t);
  if (!start) return std::nullopt;
  double end = *start;
  for (const FeedRow& s : in)
    if (of_d(s) && s.t >= *start && s.t - *start <= 2 * BANNER_HOLD_S) end = std::max(end, s.t);
  if (end - *start > BANNER_HOLD_S) return std::nullopt;
  return start;
}

}  // namespace

std::vector<FeedRow> collapse(const std::vector<FeedRow>& in) {
  std::vector<FeedRow> kept;
  struct Open {
    double t;
    const FeedRow* row;
    bool used;
  };
  std::vector<Open> fragments;
  std::vector<const FeedRow*> held;  // whole rows the hold dropped as a kept row seen again
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].fragment) {
      const FeedRow& f = in[i];
      bool seen_again = std::any_of(kept.begin(), kept.end(), [&](const FeedRow& k) {
        return k.kind == f.kind && f.t - k.t <= BANNER_HOLD_S && names_row(f, k);
      });
      if (!seen_again) fragments.push_back({f.t, &f, false});
      continue;
    }
    FeedRow d = in[i];
    for (Open& f : fragments) {
      if (f.used || f.row->kind != d.kind || f.t >= d.t || d.t - f.t > FRAGMENT_LEAD_S ||
          !names_row(*f.row, d))
        continue;
      // The earliest fragment of the row wins; every one that begins the name is used up.
      f.used = true;
      d.t = std::min(d.t, f.t);
    }
    // Rows of one sample naming the same opponent are different rows on screen at once (two
    // kills of one player in a quick respawn mode): the n-th of them is a new event unless n
    // such events were kept within the hold already.
    size_t nth = 0;
    for (size_t j = 0; j < i; ++j)
      if (!in[j].fragment && in[j].t == in[i].t && in[j].kind == d.kind &&
          same_other(in[j].other, d.other))
        ++nth;
    size_t recent = 0;
    for (const FeedRow& k : kept)
      if (k.kind == d.kind && same_other(k.other, d.other) && d.t - k.t <= BANNER_HOLD_S) ++recent;
    if (recent > nth) {
      held.push_back(&in[i]);
      continue;
    }
    // Which of a sample's rows of one opponent is the new one is not known: none is timed back.
    bool alone = std::none_of(in.begin(), in.end(), [&](const FeedRow& o) {
      return &o != &in[i] && !o.fragment && o.t == in[i].t && o.kind == d.kind &&
             same_other(o.other, d.other);
    });
    if (alone)
      if (auto start = held_start(d, held, in)) d.t = *start;
    kept.push_back(d);
  }
  return kept;
}

namespace {

// The colour behind a name: the median of each channel over the middle of its row, a box height
// either side of the name (the plate reaches past the name on at least one side; the letters
// themselves may be coloured), leaving out what is white or near-white (the weapon icon, the
// unplated scene; a red plate over a bright scene is as bright in its red channel alone).
bool on_coloured_plate(const cv::Mat& crop, const Token& name) {
  Fracs b = name.d->bounds();
  double h = b.y1 - b.y0;
  int y0 = std::clamp(static_cast<int>(name.c.y - h / 2), 0, crop.rows);
  int y1 = std::clamp(static_cast<int>(name.c.y + h / 2), 0, crop.rows);
  std::vector<uchar> ch[3];
  auto take = [&](double from, double to) {
    int x0 = std::clamp(static_cast<int>(from), 0, crop.cols);
    int x1 = std::clamp(static_cast<int>(to), 0, crop.cols);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const cv::Vec3b& p = crop.at<cv::Vec3b>(y, x);
        if (std::min({p[0], p[1], p[2]}) >= 200) continue;
        for (int c = 0; c < 3; ++c) ch[c].push_back(p[c]);
      }
  };
  take(b.x0 - h, b.x0);
  take(b.x1, b.x1 + h);
  if (ch[0].size() < 16) return false;
  int median[3];
  for (int c = 0; c < 3; ++c) {
    auto mid = ch[c].begin() + static_cast<std::ptrdiff_t>(ch[c].size() / 2);
    std::nth_element(ch[c].begin(), mid, ch[c].end());
    median[c] = *mid;
  }
  return std::max({median[0], median[1], median[2]}) - std::min({median[0], median[1], median[2]}) >=
         PLATE_CHROMA;
}

// The strip a second look reads around height `y` of a crop (pixels, the crop's whole width):
// ROW_STRIP of its height, kept inside it. Every strip is as high, so one set of engine settings
// reads them all.
Fracs row_strip(const cv::Mat& crop, double y) {
  int h = std::max(1, static_cast<int>(std::lround(crop.rows * ROW_STRIP)));
  int y0 = std::clamp(static_cast<int>(std::lround(y)) - h / 2, 0, std::max(0, crop.rows - h));
  return {0, static_cast<double>(y0), static_cast<double>(crop.cols),
          static_cast<double>(std::min(crop.rows, y0 + h))};
}

// `engine`'s reading of `strip` of a crop, in the crop's pixels.
OcrResult read_strip(const cv::Mat& crop, const Fracs& strip, OcrEngine& engine) {
  int y0 = static_cast<int>(strip.y0);
  OcrResult out = engine.read(crop(cv::Rect(0, y0, crop.cols, static_cast<int>(strip.y1) - y0)));
  for (OcrDetection& d : out)
    for (Point& p : d.box) p.y += y0;
  return out;
}

}  // namespace

std::vector<Fracs> rows_without_me(const cv::Mat& crop, const OcrResult& result) {
  std::vector<Fracs> strips;
  if (crop.empty() || crop.type() != CV_8UC3) return strips;
  std::vector<Token> tokens = tokens_of(result);
  std::vector<double> done;  // the heights of rows already judged
  for (const Token& name : tokens) {
    if (is_me(name.text) || ascii_name(name.text).size() <= 2) continue;
    auto on_row = [&](double y) { return std::abs(y - name.c.y) < SAME_ROW_PX; };
    if (std::any_of(done.begin(), done.end(), on_row)) continue;
    done.push_back(name.c.y);
    bool has_me = std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
      return t.sure && is_me(t.text) && on_row(t.c.y);
    });
    if (has_me || !on_coloured_plate(crop, name)) continue;
    strips.push_back(row_strip(crop, name.c.y));
  }
  return strips;
}

namespace {

// The second look: each strip of `rows_without_me` read again by `line`.
void look_again(const cv::Mat& crop, double t, const OcrResult& result, OcrEngine& line,
                int* looks, std::vector<FeedRow>& out) {
  for (const Fracs& s : rows_without_me(crop, result)) {
    if (looks) ++*looks;
    OcrResult again = read_strip(crop, s, line);
    double cy = (s.y0 + s.y1) / 2;
    OcrResult row;
    for (const OcrDetection& d : result)
      if (!is_me(d.text) && std::abs(d.centre().y - cy) < SAME_ROW_PX) row.push_back(d);
    size_t names = row.size();
    for (const OcrDetection& d : again) {
      if (!is_me(d.text)) continue;
      Point c = d.centre();
      // "Me" read out of a name the first look read whole ("MeLLow") is no "Me".
      bool inside = std::any_of(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(names),
                                [&](const OcrDetection& n) {
                                  Fracs b = n.bounds();
                                  return c.x >= b.x0 && c.x <= b.x1;
                                });
      if (!inside && std::abs(c.y - cy) < SAME_ROW_PX) row.push_back(d);
    }
    std::vector<FeedRow> found = row.size() == names ? std::vector<FeedRow>{} : rows(row, t);
    if (found.empty()) {
      // No "Me" at either look: the row is on screen all the same, and a later sample that
      // reads it whole is timed from here.
      for (size_t j = 0; j < names; ++j) {
        std::string name = ascii_name(row[j].text);
        bool named = row[j].score >= MIN_SCORE || (row[j].score >= NAME_MIN_SCORE && plain_word(name));
        if (name.size() <= 2 || !named) continue;
        for (const char* kind : {"kill", "death"}) {
          FeedRow f{t, kind, name, true};
          f.at = row[j].centre();
          out.push_back(std::move(f));
        }
      }
    }
    for (FeedRow& r : found) out.push_back(std::move(r));
  }
}

}  // namespace

std::vector<Fracs> plate_bands(const cv::Mat& crop) {
  std::vector<Fracs> bands;
  if (crop.empty() || crop.type() != CV_8UC3) return bands;
  // PLATE_ROWS rows of cells, square: a plate is several cells high at any resolution, letters
  // and the scene's grain average out in them, and the test costs a fraction of a reading.
  int cell = std::max(1, crop.rows / PLATE_ROWS);
  cv::Mat small;
  cv::resize(crop, small, cv::Size(std::max(1, crop.cols / cell), std::max(1, crop.rows / cell)),
             0, 0, cv::INTER_AREA);
  // Green: green the brightest channel, red the darkest; red: the other way round. A brown or
  // orange scene has blue the darkest, and grey, white or black plates spread too little.
  auto plate = [](const cv::Vec3b& p) {
    int b = p[0], g = p[1], r = p[2];
    if (std::max({b, g, r}) - std::min({b, g, r}) < PLATE_CHROMA) return false;
    return (g >= b && g >= r && r <= b) || (r >= b && r >= g && g <= b);
  };
  double sx = static_cast<double>(crop.cols) / small.cols;
  double sy = static_cast<double>(crop.rows) / small.rows;
  int start = -1, gap = 0, x0 = small.cols, x1 = 0;
  auto close = [&](int end) {
    if (start >= 0 && end - start >= PLATE_MIN_CELLS) {
      // The plate holds white letters and the weapon icon; a green or red scene holds none.
      cv::Rect r(static_cast<int>(x0 * sx), static_cast<int>(start * sy),
                 static_cast<int>((x1 - x0) * sx), static_cast<int>((end - start) * sy));
      r &= cv::Rect(0, 0, crop.cols, crop.rows);
      cv::Mat white;
      if (r.area() > 0)
        cv::inRange(crop(r), cv::Scalar::all(PLATE_WHITE), cv::Scalar::all(255), white);
      if (r.area() > 0 && cv::countNonZero(white) >= PLATE_MIN_WHITE * r.area())
        bands.push_back({0, static_cast<double>(r.y), static_cast<double>(crop.cols),
                         static_cast<double>(r.y + r.height)});
    }
    start = -1;
    x0 = small.cols;
    x1 = 0;
  };
  for (int y = 0; y < small.rows; ++y) {
    // The longest stretch of plate: white cells (letters, the icon) do not break it, nor a few
    // cells of anything else (a letter's edge over a dark scene); another player's black plate
    // between a green scene and the crop's edge does.
    int first = -1, last = -1, run_first = 0, run_last = -1, other = 0;
    const int max_gap = static_cast<int>(PLATE_MAX_GAP * small.cols);
    for (int x = 0; x < small.cols; ++x) {
      const cv::Vec3b& p = small.at<cv::Vec3b>(y, x);
      if (plate(p)) {
        if (first < 0) first = x;
        last = x;
        other = 0;
        if (last - first > run_last - run_first) {
          run_first = first;
          run_last = last;
        }
      } else if (std::min({p[0], p[1], p[2]}) < PLATE_WHITE && ++other > max_gap) {
        first = -1;
        other = 0;
      }
    }
    if (run_last - run_first + 1 >= PLATE_MIN_WIDTH * small.cols) {
      if (start < 0) start = y;
      gap = 0;
      x0 = std::min(x0, run_first);
      x1 = std::max(x1, run_last + 1);
    } else if (start >= 0 && gap++ == 0) {
      // One row of cells may fall short (a row of letters over a dark scene).
      continue;
    } else {
      close(y - (start >= 0 ? gap - 1 : 0));
      gap = 0;
    }
  }
  close(small.rows - gap);
  return bands;
}

std::vector<FeedRow> read_rows(const cv::Mat& crop, double t, OcrEngine& ocr, OcrEngine* line,
                               int* looks, OcrEngine* block, int* block_looks) {
  OcrResult result = ocr.read(crop);
  std::vector<FeedRow> out = rows(result, t);
  if (line) look_again(crop, t, result, *line, looks, out);
  if (!block || std::any_of(out.begin(), out.end(), [](const FeedRow& r) { return !r.fragment; }))
    return out;
  // Neither look read a "Me" row, yet the player's plate is there: a heavy face alone on its
  // plate is sometimes nothing to the scattered-text layout analysis, whatever its settings,
  // while a block of lines reads it. Scenes without the feed seldom hold such a band, so empty
  // samples rarely pay for this.
  for (const Fracs& band : plate_bands(crop)) {
    if (block_looks) ++*block_looks;
    OcrResult again = read_strip(crop, row_strip(crop, (band.y0 + band.y1) / 2), *block);
    for (FeedRow& r : rows(again, t)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Fracs> me_row_boxes(const OcrResult& result, int W, int H) {
  std::vector<Token> tokens = tokens_of(result);
  double row_tol = ROW_FRAC * H, gap = GAP_FRAC * W;
  std::vector<Fracs> boxes;
  for (const Token& me : tokens) {
    if (!me.sure || !is_me(me.text) || me.c.y >= KILLFEED_MAX_Y * H) continue;
    Fracs box = me.d->bounds();
    bool opponent = false;
    for (const Token& other : tokens) {
      if (!other.sure || is_me(other.text) || std::abs(other.c.y - me.c.y) >= row_tol ||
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

OcrOptions killfeed_text(double region_height) {
  // Rows of scattered names, drawn bright on the feed's darker plates.
  OcrOptions o = sparse_text();
  o.threshold = 200;
  o.drop_bars = true;  // the weapon icon between killer and victim reads as letters otherwise
  // The icon fills 87 % of its box or more; a heavy name whose letters run together, 74 % at
  // most (bench/README.md).
  o.bar_fill = 0.8;
  // The same names are noise to Tesseract's layout analysis, which then reads the whole crop as
  // nothing; "Me" in a heavy face fills 82 % of its box.
  o.noise_fill = 0.9;
  // Over a bright scene the plates are translucent and the scene around them as bright as the
  // threshold: names are judged against the plate behind them, and the scene's bright texture,
  // which stands out from nothing, goes (bench/README.md: recall 0.47 -> 0.87).
  o.local_contrast = 80;
  // Over a near-white scene the plates are so light that white names stand only 60-75 above
  // them; white in every channel, they still count (bench/README.md: bright killfeeds 0 -> 8 of
  // 16, none false).
  o.local_contrast_white = 60;
  o.max_shape = 0.1;  // letter-sized shapes only: a textured scene's bright mesh is no letter
  // Both sizes are fractions of the image: a located region, far lower than the fixed crop, keeps
  // the same sizes in pixels.
  double k = region_height > 0 ? (CROP.y1 - CROP.y0) / region_height : 1.0;
  o.max_shape = std::min(1.0, o.max_shape * k);
  o.local_window = std::min(1.0, o.local_window * k);
  return o;
}

OcrOptions killfeed_line(double region_height) {
  OcrOptions o = killfeed_text(region_height * ROW_STRIP);
  o.layout = OcrLayout::kLine;
  return o;
}

OcrOptions killfeed_block(double region_height) {
  OcrOptions o = killfeed_text(region_height * ROW_STRIP);
  o.layout = OcrLayout::kBlock;
  return o;
}

std::vector<FeedRow> scan(const std::filesystem::path& video, const ScanOptions& o) {
  Fracs region = o.region.value_or(CROP);
  OcrOptions options = killfeed_text(region.y1 - region.y0);
  OcrOptions line_options = killfeed_line(region.y1 - region.y0);
  OcrOptions block_options = killfeed_block(region.y1 - region.y0);
  const bool tesseract = !o.ocr && engine_kind("killfeed") == "tesseract";
  const bool second_look = o.line || tesseract;
  const bool block_look = o.block || tesseract;
  std::atomic<int> looks{0}, block_looks{0};
  // ffmpeg samples, crops and enlarges the feed as crop-frame extraction does, and hands each
  // crop over through a pipe while it decodes on: reading starts with the first crop instead of
  // after the whole video, and no picture file is written or decoded again (those two were most
  // of the killfeed's cost, bench/README.md).
  SampledVideo frames(video);
  frames.filter_frames(crop_frames_filter(o.fps, region, "2"));
  std::vector<FeedRow> found;
  // The count of samples is known only at the end: progress counts them against the clip's
  // length where the probe gave one.
  double expected = std::max(1.0, std::floor(frames.duration() * o.fps + 0.5));
  // The samples are read on more than one thread, each with its own engine (a given engine is
  // read on this thread alone), and their rows collected in time order.
  int64_t next = 0;
  bool ended = false;
  run_in_order(
      [&]() -> ItemTask {
        if (ended) return {};
        auto crop = std::make_shared<cv::Mat>();
        int64_t index = 0;
        if (!frames.next(1, crop.get(), &index)) {
          ended = true;
          return {};
        }
        int64_t i = next++;
        return [&, i, crop]() -> Delivery {
          double t = o.start + static_cast<double>(i) / o.fps;
          OcrEngine& ocr = o.ocr ? *o.ocr : thread_engine(options, "killfeed");
          OcrEngine* line = !second_look ? nullptr
                            : o.line      ? o.line
                                          : &thread_engine(line_options, "killfeed");
          OcrEngine* block = !block_look ? nullptr
                             : o.block     ? o.block
                                           : &thread_engine(block_options, "killfeed");
          int n = 0, m = 0;
          std::vector<FeedRow> seen = read_rows(*crop, t, ocr, line, &n, block, &m);
          looks += n;
          block_looks += m;
          return [&, i, seen = std::move(seen)]() mutable {
            if (o.progress && i % 10 == 0)
              o.progress(std::min(1.0, static_cast<double>(i + 1) / expected),
                         fmt::format("reading killfeed {}/{}", i + 1,
                                     std::max<int64_t>(i + 1, static_cast<int64_t>(expected))));
            for (FeedRow& r : seen) found.push_back(std::move(r));
            return true;
          };
        };
      },
      o.ocr ? 1 : 0);
  if (auto failure = frames.failure()) throw Error(*failure);
  if (o.looks) *o.looks = looks;
  if (o.block_looks) *o.block_looks = block_looks;
  if (o.progress && next > 0)
    o.progress(1.0, fmt::format("reading killfeed {}/{}", next, next));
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
