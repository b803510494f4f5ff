#include "detect/popup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <regex>
#include <tuple>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/error.h"
#include "core/text.h"
#include "detect/locate.h"
#include "detect/ppocr.h"

namespace rvn::detect {

namespace {

double round2(double x) { return core::round_half_even(x, 2); }
double round3(double x) { return core::round_half_even(x, 3); }

std::string squash(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The located-region cache: one region for the process, shared by detection jobs that run at
// once, so it is read and written under a lock.
std::mutex cache_mutex;
std::optional<HudRegion> cached_region;

OcrEngine& crop_engine() { return thread_engine(popup::crop_text(), "popup"); }
OcrEngine& faint_engine() { return thread_engine(popup::faint_crop_text(), "popup"); }
OcrEngine& frame_engine() { return thread_engine(frame_text(), "popup"); }
OcrEngine& faint_frame_engine() { return thread_engine(popup::faint_frame_text(), "popup"); }

}  // namespace

Json KillEvent::to_json() const {
  Json j = {{"kill", kill}, {"banner", banner}, {"kind", kind}, {"raw", raw}};
  if (confirmed) j["confirmed"] = *confirmed;
  if (finish_of) j["finish_of"] = *finish_of;
  if (source) j["source"] = *source;
  if (confidence) j["confidence"] = *confidence;
  return j;
}

Json KillSegment::to_json() const {
  return {{"start", start}, {"kill", kill}, {"end", end}, {"kind", kind}};
}

void reset_located_cache() {
  std::lock_guard lock(cache_mutex);
  cached_region.reset();
}

std::optional<HudRegion> located_region() {
  std::lock_guard lock(cache_mutex);
  return cached_region;
}

namespace popup {

// Popups are read as blocks of lines; self-location reads whole frames as scattered text.
// Popup crops keep only bright shapes set off by a darker rim: over a bright sky the threshold
// alone lets scenery through, which garbles the words that reject distractor popups.
OcrOptions crop_text() {
  OcrOptions o = block_text();
  o.min_rim_contrast = 60;
  return o;
}

OcrOptions faint_crop_text() {
  OcrOptions o = crop_text();
  o.threshold = 150;
  o.min_rim_contrast = 40;
  return o;
}

OcrOptions faint_frame_text() {
  OcrOptions o = frame_text();
  o.threshold = 150;
  o.min_rim_contrast = 40;
  return o;
}

std::string texts(OcrEngine& ocr, const cv::Mat& frame, const Fracs& region) {
  cv::Mat part = crop(frame, region);
  if (part.empty()) return "";
  std::string out;
  for (const OcrDetection& d : ocr.read(part)) out += d.text;
  return out;
}

bool fz(std::string_view s, std::string_view word, size_t lo, size_t hi, double thr) {
  for (size_t len = lo; len <= hi; ++len) {
    if (len == 0 || len > s.size()) continue;
    for (size_t i = 0; i + len <= s.size(); ++i)
      if (similarity(s.substr(i, len), word) >= thr) return true;
  }
  return false;
}

namespace {

// The letters the recogniser makes of the thin strokes of "ASSIST" (I as 1, l, | or !, S as 5 or
// $) folded back, so that a garbled assist is still recognised as one.
std::string fold_strokes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '1' || c == 'l' || c == '|' || c == '!') c = 'i';
    if (c == '5' || c == '$') c = 's';
  }
  return out;
}

bool count_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '2' && s[i] <= '9'; }
bool any_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A multi-kill count ("x2", "x3", or the multiplication sign and a digit) anywhere in the text. An
// "x" right after a digit or a comma is an XP amount's (a misread "+800 XP"), and a count of ten
// or more is no count the popup shows.
bool has_count(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t sign = s[i] == 'x' ? 1 : (s.substr(i, 2) == "\xc3\x97" ? 2 : 0);
    if (sign == 0) continue;
    if (i > 0 && (any_digit(s, i - 1) || s[i - 1] == ',')) continue;
    if (count_digit(s, i + sign) && !any_digit(s, i + sign + 1)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Where `word` is read best in `s`: the end of the window of length lo..hi with the highest
// similarity of at least `thr` (the shortest of equals, so that letters after the word are not
// taken into it), or npos.
size_t word_end(std::string_view s, std::string_view word, size_t lo, size_t hi, double thr) {
  double best = thr;
  size_t end = std::string_view::npos;
  for (size_t len = lo; len <= hi && len <= s.size(); ++len)
    for (size_t i = 0; i + len <= s.size(); ++i) {
      double r = similarity(s.substr(i, len), word);
      if (r > best || (r == best && end == std::string_view::npos)) {
        best = r;
        end = i + len;
      }
    }
  return end;
}

// The end of "ASSIST" after an elimination or knock word, its first letters lost: the medal line
// of a kill ends with its word (or a count, "X2"), so a short rest of the text made of two or
// more letters of "assist" and marks ("+~1s", "~-1st", "sist", "++4st") is the assist's word.
bool assist_tail(std::string_view s) {
  for (auto [word, lo, hi, thr] : {std::tuple{std::string_view("elimination"), size_t{8}, size_t{13}, 0.78},
                                   std::tuple{std::string_view("knock"), size_t{4}, size_t{6}, 0.75}}) {
    size_t end = word_end(s, word, lo, hi, thr);
    if (end == std::string_view::npos) continue;
    std::string rest = fold_strokes(s.substr(end));
    if (rest.empty() || rest.size() > 6) continue;
    // Two letters at least: the plural "eliminations" of a multi-kill ends in one "s".
    int letters = 0;
    bool s_letter = false, other = false;
    for (char c : rest) {
      if (!std::isalpha(static_cast<unsigned char>(c))) continue;
      ++letters;
      if (c == 's') s_letter = true;
      if (c != 'a' && c != 's' && c != 'i' && c != 't') other = true;
    }
    if (letters >= 2 && s_letter && !other) return true;
  }
  return false;
}

}  // namespace

bool rejected(std::string_view s) {
  // The player's own death and reboot screens and assists carry elimination words too.
  for (std::string_view reject :
       {"noproblem", "reboot", "youwereeliminated", "eliminatedby", "assist"})
    if (contains(s, reject)) return true;
  // An assist read with a letter or two wrong ("ass1st", "asslst", "assit") is still an assist:
  // five of its letters in order within a short window. No popup word of a kill comes close
  // ("headshot" 0.5, "classic" or "passive" in a name 0.73).
  return fz(fold_strokes(s), "assist", 5, 7, 0.8) || assist_tail(s);
}

std::vector<std::string> xp_amounts(std::string_view s) {
  std::vector<std::string> out;
  for (size_t at = s.find("xp"); at != std::string_view::npos; at = s.find("xp", at + 2)) {
    size_t b = at;
    while (b > 0 && (any_digit(s, b - 1) || s[b - 1] == ',' || s[b - 1] == '.')) --b;
    std::string digits;
    for (size_t i = b; i < at; ++i)
      if (any_digit(s, i)) digits += s[i];
    if (!digits.empty()) out.push_back(digits);
  }
  return out;
}

std::vector<Read> drop_distractor_reads(const std::vector<Read>& reads,
                                        const std::vector<Read>& rejected_reads,
                                        double merge_gap) {
  std::vector<Read> out;
  for (const Read& r : reads) {
    bool veto = false;
    if (!r.centre) {
      std::vector<std::string> mine = xp_amounts(r.text);
      for (const Read& x : rejected_reads) {
        if (x.centre || std::abs(x.t - r.t) > merge_gap) continue;
        std::vector<std::string> its = xp_amounts(x.text);
        if (its.size() > 1) continue;  // stacked popups: which one was rejected is unknown
        bool own_amount = std::any_of(mine.begin(), mine.end(), [&](const std::string& a) {
          return std::find(its.begin(), its.end(), a) == its.end();
        });
        if (!own_amount) {
          veto = true;
          break;
        }
      }
    }
    if (!veto) out.push_back(r);
  }
  return out;
}

std::string classify(std::string_view s) {
  if (rejected(s)) return "";
  if (contains(s, "eliminationswithin")) return "multi";
  auto digit = [](char c, char lo) { return c >= lo && c <= '9'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // A count before the word: "2 elimination", "3elimination".
    if (digit(s[i], '2')) {
      size_t j = i + 1;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (s.substr(j, 11) == "elimination") return "multi";
    }
    // A count after the word: "eliminationx2", "downedx3", but not "downedx10".
    for (std::string_view word : {std::string_view("elimination"), std::string_view("downed")}) {
      if (s.substr(i, word.size()) != word) continue;
      size_t x = i + word.size();
      if (x + 1 < s.size() && s[x] == 'x' && digit(s[x + 1], '2') &&
          !(x + 2 < s.size() && digit(s[x + 2], '0')))
        return "multi";
    }
  }
  bool elim = fz(s, "elimination", 8, 13, 0.78) || fz(s, "eliminated", 7, 11, 0.74);
  // The count of an "ELIMINATION X2" popup is often read apart from a garbled word, or on its
  // own line before it: with an elimination word anywhere, it still makes the popup a multi.
  if (elim && has_count(s)) return "multi";
  if (elim) return "elim";
  if (fz(s, "knoc", 4, 4, 0.75) || fz(s, "knocked", 6, 9, 0.7)) return "knock";
  return "";
}

std::vector<Fracs> fn_popup_boxes(const OcrResult& result, int W, int H) {
  struct Line {
    const OcrDetection* d;
    double cy;
    std::string text;
  };
  std::vector<Line> lines;
  for (const OcrDetection& d : result) lines.push_back({&d, d.centre().y, squash(d.text)});
  std::vector<Fracs> boxes;
  for (const Line& xp : lines) {
    bool has_digit =
        std::any_of(xp.text.begin(), xp.text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!contains(xp.text, "xp") || !has_digit) continue;
    Fracs box = xp.d->bounds();
    bool medal = false;
    for (const Line& other : lines) {
      if (std::abs(other.cy - xp.cy) >= 0.1 * H || classify(other.text).empty()) continue;
      medal = true;
      Fracs b = other.d->bounds();
      box = {std::min(box.x0, b.x0), std::min(box.y0, b.y0), std::max(box.x1, b.x1),
             std::max(box.y1, b.y1)};
    }
    if (medal) boxes.push_back({box.x0 / W, box.y0 / H, box.x1 / W, box.y1 / H});
  }
  return boxes;
}

std::optional<HudRegion> resolve_region(const RegionOverride& o) {
  if (const auto* r = std::get_if<HudRegion>(&o)) return *r;
  if (const auto* f = std::get_if<Fracs>(&o)) return HudRegion(*f, 0, "manual");
  if (const auto* s = std::get_if<std::string>(&o)) return parse_region(*s);
  return std::nullopt;
}

std::vector<std::string> popup_texts(const OcrResult& result) {
  std::vector<std::string> out;
  for (const OcrDetection& d : result) {
    std::string text = squash(d.text);
    bool xp_line = contains(text, "xp") && std::any_of(text.begin(), text.end(), [](char c) {
                     return c >= '0' && c <= '9';
                   });
    if (out.empty() || xp_line) out.emplace_back();
    out.back() += text;
  }
  return out;
}

std::string medal_line(const OcrResult& result) {
  const OcrDetection* kill = nullptr;
  for (const OcrDetection& d : result)
    if (!classify(squash(d.text)).empty()) kill = &d;
  if (!kill) return "";
  Fracs k = kill->bounds();
  double half = (k.y1 - k.y0) / 2;
  std::vector<const OcrDetection*> row;
  for (const OcrDetection& d : result)
    if (std::abs(d.centre().y - kill->centre().y) <= half) row.push_back(&d);
  std::stable_sort(row.begin(), row.end(), [](const OcrDetection* a, const OcrDetection* b) {
    return a->bounds().x0 < b->bounds().x0;
  });
  std::string out;
  for (const OcrDetection* d : row) out += squash(d->text);
  return out;
}

std::string popup_signature(const Read& r) {
  if (r.centre || r.popups != 1) return "";
  // "+1,600xpeliminationx2": an amount with its commas where they belong (or none), "xp", the
  // medal words as letters only, and a count. Anything else (a stray mark, a lost letter of
  // "xp", a digit inside the words) is a read too noisy to tell one popup from another.
  static const std::regex clean(R"(^\+?(\d{1,3}(?:,\d{3})+|\d+)xp([a-z]+?)(x[2-9])?$)");
  std::smatch m;
  std::string text = r.text;
  if (!std::regex_match(text, m, clean)) return "";
  // The count is left out: a double's "X2" missed on a few reads is still the double.
  std::string words = m[2].str();
  if (!contains(words, "elimination") && !contains(words, "knocked") &&
      !contains(words, "downed"))
    return "";
  std::string digits;
  for (char c : m[1].str())
    if (c != ',') digits += c;
  return digits + "|" + words;
}

namespace {

// Letters to change, add or drop to make one text of the other.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string medal_words(const Read& r) {
  if (r.centre || r.popups != 1 || r.kind == "multi") return "";
  std::string letters;
  for (char c : r.medal)
    if (c >= 'a' && c <= 'z') letters += c;
  return classify(letters).empty() ? "" : letters;
}

bool other_popup(const std::string& a, const std::string& b) {
  size_t bar_a = a.find('|'), bar_b = b.find('|');
  if (bar_a == std::string::npos || bar_b == std::string::npos) return false;
  if (a.compare(0, bar_a, b, 0, bar_b) != 0) return true;
  return edit_distance(std::string_view(a).substr(bar_a + 1),
                       std::string_view(b).substr(bar_b + 1)) >= 3;
}

std::vector<KillEvent> group_reads(const std::vector<Read>& reads, double merge_gap,
                                   double step) {
  std::vector<KillEvent> events;
  double latest = 0;
  // The most kill popups read at once since the current event opened: a read showing more is
  // a new popup stacked below those (another kill while the last one's popup is still up).
  int seen = 0;
  // Knocks and eliminations are different popups: a read of the other family opens a new event
  // however soon it follows (an elimination right after a knock is its finish, a knock right
  // after an elimination another opponent). A multi read belongs to the family of its words.
  auto family = [](const Read& r) {
    bool knock = r.kind == "knock" || (r.kind == "multi" && contains(r.text, "downed") &&
                                       !contains(r.text, "elimination"));
    return knock ? 'k' : 'e';
  };
  char latest_family = 0;
  std::vector<std::string> signatures(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) signatures[i] = popup_signature(reads[i]);
  // Two reads on neighbouring samples; a longer gap holds a sample without a kill read.
  auto next_sample = [step](double a, double b) { return b - a <= 1.5 * step; };
  // The first read of the current event, and the popups read cleanly since reads were last more
  // than the merge gap apart: a popup that comes back is never taken for a new one.
  size_t first = 0;
  std::vector<std::string> run, word_run;
  std::vector<std::string> words(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) words[i] = medal_words(reads[i]);
  // A different popup in the place of the event's: one whose reads could not be noise of the
  // event's own. A sample without a kill read lies between the event's latest read and this
  // one; the event's last two clean reads (neighbouring samples) agree exactly, and so do the
  // first clean read from this one on and the read on the next sample (a digit misread, 8 for
  // 9, seldom repeats on the next sample). A popup fading out or in reads garbled on its first
  // and last samples, so reads without a signature may lie between those and the gap, as long
  // as the new popup's reads come on neighbouring samples. None of the new popup's reads up to
  // its second clean one is a multi (a count takes in the kills before it).
  // One test for both kinds of key (a read's signature, or its medal line): `same` tells two
  // keys of one popup on neighbouring samples, `other` two keys of different popups, `fresh` a
  // new popup's key from those read since the reads were last `merge_gap` apart.
  auto replaced_by = [&](size_t i, const std::vector<std::string>& keys, auto same, auto other,
                         auto fresh) {
    if (step <= 0 || i == 0 || next_sample(reads[i - 1].t, reads[i].t)) return false;
    size_t k = i;
    while (k > first && keys[k - 1].empty()) --k;
    if (k == first) return false;
    size_t j = --k;  // the event's last clean read
    while (j > first && keys[j - 1].empty()) --j;
    if (j == first) return false;
    --j;  // the clean read before it
    if (!same(keys[j], keys[k]) || !next_sample(reads[j].t, reads[k].t)) return false;
    size_t m = i;
    for (; m + 1 < reads.size(); ++m) {
      if (reads[m].kind == "multi" || !next_sample(reads[m].t, reads[m + 1].t)) return false;
      if (!keys[m].empty()) break;
    }
    if (m + 1 >= reads.size() || reads[m + 1].kind == "multi") return false;
    const std::string& now = keys[m];
    if (now.empty() || keys[m + 1].empty() || !same(now, keys[m + 1])) return false;
    for (const std::string* was : {&keys[j], &keys[k]})
      for (const std::string* is : {&now, &keys[m + 1]})
        if (!other(*was, *is)) return false;
    return fresh(now);
  };
  auto replaced = [&](size_t i) {
    if (replaced_by(
            i, signatures, [](const std::string& a, const std::string& b) { return a == b; },
            other_popup,
            [&](const std::string& now) {
              return std::find(run.begin(), run.end(), now) == run.end();
            }))
      return true;
    // A misread letter seldom repeats on the next sample, but a medal line in a narrow face
    // ("VONGISHOT" for "LONG SHOT") may gain or lose one from sample to sample.
    auto far = [](const std::string& a, const std::string& b) { return edit_distance(a, b) >= 3; };
    return replaced_by(
        i, words,
        [](const std::string& a, const std::string& b) { return edit_distance(a, b) <= 1; }, far,
        [&](const std::string& now) {
          return std::all_of(word_run.begin(), word_run.end(),
                             [&](const std::string& s) { return far(s, now); });
        });
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& r = reads[i];
    bool near = !events.empty() && r.t - latest <= merge_gap;
    if (!near) {
      run.clear();
      word_run.clear();
    }
    bool same_popup = family(r) == latest_family && !(near && replaced(i));
    latest_family = family(r);
    if (!signatures[i].empty() &&
        std::find(run.begin(), run.end(), signatures[i]) == run.end())
      run.push_back(signatures[i]);
    if (!words[i].empty() &&
        std::find(word_run.begin(), word_run.end(), words[i]) == word_run.end())
      word_run.push_back(words[i]);
    // A popup below those already up is another kill, unless it shows a count ("ELIMINATION
    // X2"): the count takes in the kill of the popup above it, and the event becomes a multi.
    bool new_popup = r.popups > seen && r.kind != "multi";
    if (near && same_popup && !new_popup) {
      latest = r.t;
      seen = std::max(seen, r.popups);
      if (r.kind == "multi") events.back().kind = "multi";
      continue;
    }
    seen = r.popups;
    first = i;
    KillEvent e;
    e.banner = r.t;
    e.kind = r.kind;
    e.raw = r.text;
    events.push_back(e);
    latest = r.t;
  }
  for (KillEvent& e : events) e.kill = round2(std::max(0.0, e.banner - ANCHOR_LEAD));
  return events;
}

std::vector<KillEvent> apply_finish_policy(std::vector<KillEvent> events,
                                           const std::string& policy) {
  std::stable_sort(events.begin(), events.end(),
                   [](const KillEvent& a, const KillEvent& b) { return a.kill < b.kill; });
  struct Open {
    size_t index;
    int capacity;
  };
  std::vector<Open> open;
  std::vector<bool> drop(events.size(), false);
  for (size_t i = 0; i < events.size(); ++i) {
    KillEvent& e = events[i];
    if (e.kind == "knock" || e.kind == "multi") {
      if (policy == "fold") e.confirmed = false;
      // A count of eliminations ("ELIMINATION X2") leaves nobody down to be finished: an
      // elimination after it is another kill, which folding would lose. A count of downs, or a
      // multi whose words were not read, awaits two finishes.
      bool eliminations = e.kind == "multi" && !contains(e.raw, "downed") &&
                          (contains(e.raw, "eliminationswithin") ||
                           fz(e.raw, "elimination", 8, 13, 0.78));
      open.push_back({i, e.kind == "knock" ? 1 : (eliminations ? 0 : 2)});
      continue;
    }
    if (e.kind != "elim") continue;
    Open* owner = nullptr;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (e.kill - events[it->index].kill > FINISH_WINDOW) break;
      if (it->capacity > 0) {
        owner = &*it;
        break;
      }
    }
    if (!owner) continue;  // a direct kill
    owner->capacity--;
    if (policy == "fold") {
      drop[i] = true;
      events[owner->index].confirmed = true;
    } else {
      e.kind = "finish";
      e.confirmed = true;
      e.finish_of = events[owner->index].kill;
      if (policy == "ignore") drop[i] = true;
    }
  }
  std::vector<KillEvent> out;
  for (size_t i = 0; i < events.size(); ++i)
    if (!drop[i]) out.push_back(std::move(events[i]));
  return out;
}

std::string finish_policy_of(const PopupOptions& o) {
  std::string policy =
      o.finish_policy ? core::lower(*o.finish_policy) : (o.fold_confirms ? "fold" : "separate");
  if (policy != "fold" && policy != "separate" && policy != "ignore")
    throw Error("finish_policy must be fold, separate, or ignore");
  return policy;
}

double sampling_step(double duration, double step) {
  return duration / step > MAX_SAMPLES ? duration / MAX_SAMPLES : step;
}

}  // namespace popup

namespace {

// What one popup crop's read names. Each popup of a stack is judged alone: an assist beside a
// kill's popup refuses only itself, and a popup that appears below one still up is another kill.
struct CropRead {
  std::string kind, text, medal;  // the newest kill popup's; kind "" when none is named
  int popups = 1;                 // kill popups named at once
  std::vector<std::string> refused;
  bool refused_all = false;       // the whole read is a refused popup
};

CropRead judge_crop(const OcrResult& result) {
  using namespace popup;
  CropRead out;
  std::string text;
  for (const OcrDetection& d : result) text += squash(d.text);
  std::vector<std::string> stack = popup_texts(result);
  int kills = 0;
  for (const std::string& one : stack) {
    std::string k = classify(one);
    if (k.empty()) {
      if (stack.size() > 1 && rejected(one)) out.refused.push_back(one);
      continue;
    }
    ++kills;
    out.kind = k;
    out.text = one;
  }
  if (kills > 0) {
    out.popups = kills;
    out.medal = medal_line(result);
    return out;
  }
  // A word broken over lines the split cut apart reads as one text.
  out.kind = classify(text);
  out.text = text;
  out.medal = out.kind.empty() ? "" : medal_line(result);
  if (out.kind.empty() && rejected(text)) {
    out.refused.push_back(text);
    out.refused_all = true;
  }
  return out;
}

// PP-OCR for the popup crops, on the calling thread; none when it cannot start (no node, no
// networks), which is said once per thread and leaves Tesseract's reads as they are.
OcrEngine* reread_engine() {
  thread_local bool unavailable = false;
  thread_local std::unique_ptr<OcrEngine> engine;
  if (engine || unavailable) return engine.get();
  try {
    OcrOptions options = popup::crop_text();
    engine = make_ppocr_engine(options, ppocr_options_for(options));
  } catch (const Error& e) {
    unavailable = true;
    std::fprintf(stderr, "popup: garbled popups are not read again (PP-OCR: %s)\n", e.what());
  }
  return engine.get();
}

}  // namespace

bool popup::reread_garbled_events(std::vector<Read>& reads, const std::vector<KillEvent>& events,
                                  const std::vector<KeptCrop>& crops) {
  bool changed = false;
  for (size_t e = 0; e < events.size(); ++e) {
    double from = events[e].banner;
    double to = e + 1 < events.size() ? events[e + 1].banner : 1e300;
    std::vector<Read*> mine;
    bool clean = false;
    for (Read& r : reads)
      if (r.t >= from && r.t < to) {
        mine.push_back(&r);
        clean = clean || !popup_signature(r).empty();
      }
    if (clean) continue;
    for (Read* r : mine) {
      auto it = std::find_if(crops.begin(), crops.end(),
                             [&](const KeptCrop& c) { return c.t == r->t; });
      if (it == crops.end()) continue;
      OcrEngine* engine = reread_engine();
      if (!engine) return changed;
      cv::Mat image = cv::imdecode(it->png, cv::IMREAD_COLOR);
      if (image.empty()) continue;
      CropRead c = judge_crop(engine->read(image));
      if (c.kind.empty()) continue;
      r->kind = c.kind;
      r->text = c.text.substr(0, 60);
      r->medal = c.medal.substr(0, 60);
      r->popups = c.popups;
      changed = true;
    }
  }
  return changed;
}

Detection detect(const std::filesystem::path& video, const PopupOptions& o) {
  using namespace popup;
  // An unknown policy is refused before minutes of scanning, not after them.
  std::string policy = finish_policy_of(o);
  auto report = [&](double f, const std::string& m) {
    if (o.progress) o.progress(f, m);
  };

  // The second looks lower the brightness threshold, which only Tesseract's preprocessing has:
  // PP-OCR would read the same pixels again.
  const bool second_look = engine_kind("popup") == "tesseract";
  std::optional<HudRegion> region;
  if (!std::holds_alternative<std::monostate>(o.hud_region)) {
    region = resolve_region(o.hud_region);
  } else if (o.auto_locate && o.reuse_located && located_region()) {
    region = located_region();
    report(0.0, "reusing located +XP HUD popup: " + region->text());
  } else if (o.auto_locate) {
    LocateOptions lo;
    lo.scan_fps = 2.0;
    lo.need_hits = 1;
    lo.lock_hits = 1;
    lo.pad = 0.03;
    lo.progress = o.progress;
    lo.thread_ocr = frame_engine;
    if (second_look) {
      // A clip whose popups are all translucent shows no letters bright enough for the first
      // look. The fainter look rides on the same walk (one decode), on every other frame: a
      // popup stays up for about two seconds, so one sample a second still meets each one. Its
      // sightings count only when the first look found none; a clip the first look locates
      // ends the walk at its first popup and pays for a few faint reads before it.
      lo.second_ocr = faint_frame_engine;
      lo.second_every = 2;
    }
    region = locate(video, fn_popup_boxes, lo);
    if (region) {
      // Popups stack downwards from the top slot, and the first one sighted may sit in a lower
      // slot (below a SHIELD CRACKED popup): the region covers a slot's height above it too,
      // or every later popup in the top slot would fall outside it.
      region->y0 = std::max(0.0, region->y0 - STACK_ALLOWANCE);
      region->y1 = std::min(1.0, region->y1 + STACK_ALLOWANCE);
      // Popup lines are left-aligned and the first one seen may be the shortest ("KNOCKED"):
      // longer medal lines ("HEADSHOT ELIMINATION", "ELIMINATION X2") must not be cut off.
      region->x1 = std::min(1.0, region->x1 + LINE_ALLOWANCE);
      if (o.reuse_located) {
        std::lock_guard lock(cache_mutex);
        cached_region = region;
      }
      report(0.0, "located +XP HUD popup: " + region->text());
    } else {
      report(0.0,
             "could not locate the +XP HUD popup in this VOD -- scanning the center ELIMINATED "
             "banner only (pass --hud-region to override; no fake kills will be emitted)");
    }
  } else {
    region = HudRegion(POPUP_REGION, 0, "manual");
  }

  SampledVideo v(video);
  double duration = v.duration();
  if (duration <= 0) return {{}, 0.0};
  double step = sampling_step(duration, o.step);
  int64_t stride = stride_frames(v.fps(), step);
  if (o.side_crop) v.also_write(o.side_crop);

  // Samples are read on more than one thread (each with its own engine) and taken in time
  // order, so the reads and messages are those of one walk through the video.
  struct Sample {
    std::optional<Read> read;
    std::vector<Read> rejected;
    std::vector<uchar> crop;  // PNG
  };
  const bool hybrid = second_look && o.reread_garbled;
  auto read_sample = [&region, second_look, hybrid](const cv::Mat& frame, double t) {
    OcrEngine& ocr = crop_engine();
    Sample out;
    std::string kind, text_of_kill, medal;
    bool centre_read = false;
    int popups = 1;
    // Each popup of a stack is judged alone: an assist beside a kill's popup rejects only
    // itself, and a popup that appears below one still up is another kill.
    auto judge = [&](const OcrResult& result) {
      CropRead c = judge_crop(result);
      for (const std::string& one : c.refused) out.rejected.push_back({round2(t), "", one});
      kind = c.kind;
      text_of_kill = c.text;
      medal = c.medal;
      if (!c.kind.empty()) popups = c.popups;
      // No popup named, none refused: letters too faint for the threshold may be there.
      return kind.empty() && !c.refused_all;
    };
    cv::Mat part;
    if (region) {
      part = crop(frame, region->as_tuple());
      // A translucent popup's letters mix with the scene behind them and stay under the
      // threshold (what passes of them reads as junk, or as nothing while it fades in): a sample
      // whose crop names no popup is read again at the fainter setting, unless it showed a
      // refused one. On a crop without text the second look finds little to read and is cheap.
      if (!part.empty() && judge(ocr.read(part)) && second_look)
        judge(faint_engine().read(part));
    }
    if (kind.empty()) {
      std::string centre = squash(texts(ocr, frame, CENTER_REGION));
      std::string k = classify(centre);
      if (!k.empty()) {
        kind = k;
        text_of_kill = centre;
        centre_read = true;
        popups = 1;
      }
    }
    if (!kind.empty())
      out.read = Read{round2(t), kind, text_of_kill.substr(0, 60), centre_read, popups,
                      centre_read ? "" : medal.substr(0, 60)};
    // A popup read without a signature may be read again by the other engine once the events
    // are known: its crop is kept (only these: a clean clip keeps none), compressed, since a
    // long clip over bright scenes may keep hundreds (a 1440p crop is over a megabyte raw).
    if (hybrid && out.read && !centre_read && popup_signature(*out.read).empty() && !part.empty())
      cv::imencode(".png", part, out.crop, {cv::IMWRITE_PNG_COMPRESSION, 1});
    return out;
  };

  std::vector<Read> reads, rejected_reads;
  std::vector<popup::KeptCrop> garbled_crops;
  const double fps = v.fps();
  run_in_order([&]() -> ItemTask {
    cv::Mat frame;
    int64_t index = 0;
    if (!v.next(stride, &frame, &index)) return {};
    return [&, frame, index]() -> Delivery {
      double t = static_cast<double>(index) / fps;
      return [&, t, sample = read_sample(frame, t)] {
        for (const Read& r : sample.rejected) rejected_reads.push_back(r);
        if (sample.read) reads.push_back(*sample.read);
        if (!sample.crop.empty()) garbled_crops.push_back({sample.read->t, sample.crop});
        report(std::min(1.0, t / duration), fmt::format("scanning {:.0f}/{:.0f}s", t, duration));
        return true;
      };
    };
  });
  reads = drop_distractor_reads(reads, rejected_reads, o.merge_gap);
  std::vector<KillEvent> events = group_reads(reads, o.merge_gap, step);
  if (!garbled_crops.empty() && reread_garbled_events(reads, events, garbled_crops))
    events = group_reads(reads, o.merge_gap, step);
  return {apply_finish_policy(std::move(events), policy), duration};
}

std::vector<KillSegment> events_to_segments(const std::vector<KillEvent>& events_in,
                                            double duration, double pre, double post,
                                            bool include_finish) {
  std::vector<KillEvent> events = events_in;
  std::stable_sort(events.begin(), events.end(),
                   [](const KillEvent& a, const KillEvent& b) { return a.kill < b.kill; });
  std::vector<KillSegment> out;
  for (const KillEvent& e : events) {
    if (!include_finish && e.kind == "finish") continue;
    double start = std::max(0.0, e.kill - pre);
    double end = duration > 0 ? std::min(duration, e.kill + post) : e.kill + post;
    if (!out.empty()) {
      double mid = (out.back().kill + e.kill) / 2;
      if (start < mid) start = mid;
      if (out.back().end > mid) out.back().end = round3(mid);
    }
    if (end - e.kill < 0.4) continue;
    out.push_back({round3(start), round3(e.kill), round3(end), e.kind.empty() ? "elim" : e.kind});
  }
  return out;
}

}  // namespace rvn::detect
