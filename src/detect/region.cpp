/*
 * Turns text and detector boxes into HudRegion values in fractions of the frame, and compares
 * short texts. parse_region splits off an optional frame size, reads four numbers, scales pixels
 * to fractions, checks the order of the edges and clamps last. build_region goes the other way
 * round, from many sightings to one box: median centre, filter, union, padding, clamp. The helpers
 * in the unnamed namespace hold no state and report bad input by throwing Error, which
 * parse_region lets through or wraps with more context.
 */
#include "detect/region.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/error.h"
#include "core/text.h"

namespace rvn::detect {

namespace {

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// A whole number with optional sign and surrounding blanks, as a user types a frame size.
long long whole_number(const std::string& piece) {
  std::string t = core::trim(piece);
  long long v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // std::from_chars takes a minus sign itself but refuses a plus, so a leading plus is stepped
  // over here.
  if (!t.empty() && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // Comparing ptr with e refuses trailing text such as "1080p"; a number too large for long long
  // arrives as an error in ec.
  if (t.empty() || ec != std::errc() || ptr != e)
    throw Error(fmt::format("'{}' is not a whole number", t));
  return v;
}

// A decimal number. Non-finite values are refused too: a region of "nan" edges would pass every
// comparison and crop nothing.
double decimal(const std::string& piece) {
  const char* b = piece.c_str();
  char* end = nullptr;
  double v = std::strtod(b, &end);
  if (piece.empty() || end != b + piece.size() || !std::isfinite(v))
    throw Error(fmt::format("could not convert string to float: '{}'", piece));
  return v;
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Takes a copy, because build_region still needs cx and cy in the order of its sightings after the
// sort. The list must not be empty: with n = 0 the even branch would index before its start.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Length of the matched characters of a[alo..ahi) and b[blo..bhi).
size_t matched(std::string_view a, std::string_view b) {
  size_t total = 0;
  struct Piece {
    size_t alo, ahi, blo, bhi;
  };
  // A work stack replaces recursion. The pieces are independent, so the order they are popped in
  // does not change the total.
  std::vector<Piece> todo{{0, a.size(), 0, b.size()}};
  std::vector<size_t> prev, cur;
  while (!todo.empty()) {
    Piece p = todo.back();
    todo.pop_back();
    if (p.alo >= p.ahi || p.blo >= p.bhi) continue;
    // Longest common block; scanning a and b in increasing order and replacing only on a
    // strictly longer block keeps the one earliest in a, then earliest in b.
    size_t width = p.bhi - p.blo;
    // prev and cur are two rows of a table of common run lengths. Column 0 stands left of b's
    // piece and stays 0, so a run cannot reach outside the piece.
    prev.assign(width + 1, 0);
    cur.assign(width + 1, 0);
    size_t best = 0, best_i = p.alo, best_j = p.blo;
    for (size_t i = p.alo; i < p.ahi; ++i) {
      for (size_t j = p.blo; j < p.bhi; ++j) {
        size_t k = j - p.blo + 1;
        // The run ending at a[i] and b[j] is one longer than the run ending one character earlier
        // in both texts. For "abxcd" and "abcd" the first block is "ab", then the right-hand piece
        // gives "cd": 4 matched, so similarity returns 8 / 9, about 0.889.
        cur[k] = a[i] == b[j] ? prev[k - 1] + 1 : 0;
        if (cur[k] > best) {
          best = cur[k];
          best_i = i + 1 - best;
          best_j = j + 1 - best;
        }
      }
      std::swap(prev, cur);
    }
    if (best == 0) continue;
    total += best;
    todo.push_back({p.alo, best_i, p.blo, best_j});
    todo.push_back({best_i + best, p.ahi, best_j + best, p.bhi});
  }
  return total;
}

}  // namespace

std::string HudRegion::text() const {
  return fmt::format("({},{},{},{}) hits={} [{}]", core::fmt3(x0), core::fmt3(y0), core::fmt3(x1),
                     core::fmt3(y1), hits, source);
}

HudRegion parse_region(std::string_view spec_in, const std::string& source) {
  std::string spec = core::trim(spec_in);
  std::string numbers = spec;
  std::optional<std::pair<long long, long long>> dims;
  // The first '@' divides the text; a second one stays in the size part and makes whole_number
  // refuse it.
  if (size_t at = spec.find('@'); at != std::string::npos) {
    numbers = spec.substr(0, at);
    std::string dim_text = spec.substr(at + 1);
    long long w = 0, h = 0;
    try {
      // Lower-casing first lets "1920X1080" split at the same separator as "1920x1080".
      auto parts = split(core::lower(dim_text), 'x');
      if (parts.size() != 2)
        throw Error(fmt::format("expected WIDTHxHEIGHT, got {} part{}", parts.size(),
                                parts.size() == 1 ? "" : "s"));
      w = whole_number(parts[0]);
      h = whole_number(parts[1]);
    } catch (const Error& e) {
      throw Error(fmt::format("bad @WxH in region '{}': {}", dim_text, e.what()));
    }
    // Zero must be refused before the divisions below.
    if (w <= 0 || h <= 0) throw Error(fmt::format("bad @WxH dims {}x{}", w, h));
    dims = std::make_pair(w, h);
  }
  std::vector<std::string> pieces;
  // Empty pieces are dropped before counting, so "0.1,0.2,0.3,0.4," still gives four numbers.
  for (auto& p : split(without_blanks(numbers), ','))
    if (!p.empty()) pieces.push_back(p);
  if (pieces.size() != 4)
    throw Error(fmt::format("region needs 4 numbers (x0,y0,x1,y1), got {}: '{}'", pieces.size(),
                            core::trim(numbers)));
  double v[4];
  for (int i = 0; i < 4; ++i) v[i] = decimal(pieces[i]);
  // x values are divided by the width and y values by the height: "960,0,1920,540@1920x1080"
  // becomes (0.5, 0, 1, 0.5).
  if (dims) {
    v[0] /= static_cast<double>(dims->first);
    v[2] /= static_cast<double>(dims->first);
    v[1] /= static_cast<double>(dims->second);
    v[3] /= static_cast<double>(dims->second);
  } else if (std::any_of(v, v + 4, [](double x) { return x > 1.0; })) {
    throw Error(
        "fraction region has a value > 1 -- did you mean pixels? append '@WIDTHxHEIGHT' (e.g. "
        "'...@1920x1080')");
  }
  if (v[2] <= v[0] || v[3] <= v[1])
    throw Error(fmt::format("region x1>x0 and y1>y0 required, got ({},{},{},{})", core::num(v[0]),
                            core::num(v[1]), core::num(v[2]), core::num(v[3])));
  return HudRegion(Fracs{clamp01(v[0]), clamp01(v[1]), clamp01(v[2]), clamp01(v[3])}, 0, source);
}

Fracs box_fracs(const Quad& box, double W, double H) {
  // Starting from a real corner rather than from 0 keeps the minimum and maximum right wherever
  // the box lies. W and H must not be zero.
  double x0 = box[0].x, x1 = box[0].x, y0 = box[0].y, y1 = box[0].y;
  for (const Point& p : box) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0 / W, y0 / H, x1 / W, y1 / H};
}

double similarity(std::string_view a, std::string_view b) {
  // Without this case two empty texts would divide 0 by 0.
  if (a.empty() && b.empty()) return 1.0;
  return 2.0 * static_cast<double>(matched(a, b)) / static_cast<double>(a.size() + b.size());
}

HudRegion build_region(const std::vector<Fracs>& sightings, double pad, double cluster_tol) {
  if (sightings.empty()) throw Error("a region needs at least one sighting");
  std::vector<double> cx, cy;
  for (const Fracs& s : sightings) {
    cx.push_back((s.x0 + s.x1) / 2);
    cy.push_back((s.y0 + s.y1) / 2);
  }
  // A median is not dragged along by a stray sighting. Centres at x 0.70, 0.72 and 0.10 give 0.70;
  // with a tolerance of 0.1 the stray is dropped and hits becomes 2.
  double mx = median(cx), my = median(cy);
  std::vector<Fracs> kept;
  for (size_t i = 0; i < sightings.size(); ++i)
    if (std::abs(cx[i] - mx) <= cluster_tol && std::abs(cy[i] - my) <= cluster_tol)
      kept.push_back(sightings[i]);
  // The median of an even number of centres can lie between two groups: 0.2 and 0.8 give 0.5, and
  // a tolerance of 0.1 keeps neither. Falling back to the whole list also makes front() below
  // valid.
  if (kept.empty()) kept = sightings;
  Fracs u = kept.front();
  for (const Fracs& s : kept) {
    u.x0 = std::min(u.x0, s.x0);
    u.y0 = std::min(u.y0, s.y0);
    u.x1 = std::max(u.x1, s.x1);
    u.y1 = std::max(u.y1, s.y1);
  }
  return HudRegion(
      Fracs{clamp01(u.x0 - pad), clamp01(u.y0 - pad), clamp01(u.x1 + pad), clamp01(u.y1 + pad)},
      static_cast<int>(kept.size()), "auto");
}

}  // namespace rvn::detect
