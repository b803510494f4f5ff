/*
 * Turns ledger entries into scored, explained kill moments. `inventory` hands each entry to
 * `candidates_for_entry`, which gathers the saved segments, then the moments left in the history,
 * and passes them one by one to `candidate`; `source_status` then boils the results down to one
 * status for the clip. The segment id ties this together: it removes repeats and finds the review
 * and the uses stored for a moment. Missing or oddly typed fields mostly fall back to defaults,
 * but a kill time that cannot be read as a number throws.
 */
#include "director/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "core/error.h"
#include "core/text.h"

namespace rvn::director {

namespace {

// `field` hands this out by reference, so it has to be static: a temporary null would leave
// callers with a dangling reference.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The member `key` of `object`, or null when `object` is not an object or lacks it.
const Json& field(const Json& object, const char* key) {
  // Answering null for a non-object lets lookups be chained, as in field(field(entry,
  // "segment_history"), id), without a test at each level. The reference points into `object` and
  // lasts no longer than that value.
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// The truth value stored files were written with: empty text, zero, empty lists and objects and
// null are all "not given".
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// Non-empty text of `v`, else empty.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Exact, case-sensitive match on the table's keys; an absent result lets `candidate` try its next
// rule.
std::optional<double> table_confidence(const std::string& key) {
  for (const auto& row : SOURCE_CONFIDENCE) {
    if (row.key == key) return row.confidence;
  }
  return std::nullopt;
}

double round3(double x) { return core::round_half_even(x, 3); }

// Copies the whole use records whose status matches exactly. A missing or malformed list gives an
// empty array, so `candidate` can test and store the result as it is.
Json uses_with_status(const Json& history, std::string_view status) {
  Json out = Json::array();
  const Json& uses = field(history, "uses");
  if (!uses.is_array()) return out;
  for (const auto& use : uses) {
    if (use.is_object() && field(use, "status") == status) out.push_back(use);
  }
  return out;
}

}  // namespace

std::optional<double> as_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    double x = value.get<double>();
    if (std::isfinite(x)) return x;
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string s = core::trim(value.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    // `end` shows how far strtod got: "12.5" is consumed whole, while "12.5s" stops at the s and
    // is refused. The finite test is needed as well, because strtod also accepts "nan" and "inf"
    // and returns infinity on overflow.
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(x)) return std::nullopt;
    return x;
  }
  return std::nullopt;
}

std::optional<double> number_value(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double x = value.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

double kill_seconds(const Json& value) {
  auto x = as_number(value);
  if (!x) throw Error("kill time is not a number: " + core::dump_line(value));
  return *x;
}

// Kills that round to the same grid point share an id: 12.34 is 246.8 steps and 12.36 is 247.2,
// both become 247, so both end in "12.35". A change to the grid or the format would cut stored
// histories off from their moments.
std::string segment_id(std::string_view clip_id, double kill) {
  // Half-to-even on the exact product, as the stored ids were made; "+ 0.0" turns a rounded -0
  // into 0, since the reference rounds to a whole number and whole numbers carry no sign.
  double steps = std::nearbyint(kill * 20.0) + 0.0;
  return fmt::format("{}:{:.2f}", clip_id, steps / 20.0);
}

// Settles identity first, then kind, source and confidence, because the status rules read all of
// them. For kind, source and evidence the segment wins over the stored review, and the review over
// the defaults.
Json candidate(const Json& entry, const Json& segment, bool selected) {
  std::string clip_id = text_of(field(entry, "id"));
  if (clip_id.empty()) clip_id = text_of(field(segment, "id"));
  double kill = kill_seconds(field(segment, "kill"));
  // An id stored with the segment beats a computed one, so a moment whose kill time has since
  // moved still finds its history below.
  std::string sid = text_of(field(segment, "segment_id"));
  if (sid.empty()) sid = segment_id(clip_id, kill);

  const Json& history = field(field(entry, "segment_history"), sid.c_str());
  const Json& review = field(history, "review");

  const Json& kind_value =
      truthy(field(segment, "kind")) ? field(segment, "kind") : field(review, "kind");
  std::string kind = core::lower(truthy(kind_value) ? text_of(kind_value) : "elim");
  // A kind that is given but is not text, such as a number, arrives here empty and becomes elim
  // too.
  if (kind.empty()) kind = "elim";
  std::string source = text_of(field(segment, "source"));
  if (source.empty()) source = text_of(field(review, "source"));
  // After this the source is never empty, and both defaults have a row in the confidence table. A
  // moment with neither source nor confidence thus gets 0.78, or 1.0 when selected, before its
  // kind is looked at.
  if (source.empty()) source = selected ? "user_selected_timeline" : "legacy";

  // Tried in order: the segment's own number, the source, the kind, then this value. When the
  // source has no row, a kind of "multi" gives 0.94. A stored 1.7 is clamped to 1.0.
  double confidence = 0.78;
  if (auto own = number_value(field(segment, "confidence"))) {
    confidence = std::clamp(*own, 0.0, 1.0);
  } else if (auto by_source = table_confidence(source)) {
    confidence = *by_source;
  } else if (auto by_kind = table_confidence(kind)) {
    confidence = *by_kind;
  }

  Json used_in = uses_with_status(history, "accepted");
  Json pending_in = uses_with_status(history, "pending");

  const std::string review_status = text_of(field(review, "status"));
  const std::string review_reason = text_of(field(review, "reason"));
  std::string_view status;
  std::string reason;
  // The first match decides, so a rejection outlasts an accepted use, and a use outranks open
  // doubts.
  if (review_status == REJECTED) {
    status = REJECTED;
    reason = !review_reason.empty() ? review_reason : "You permanently excluded this moment.";
  } else if (!used_in.empty()) {
    status = USED;
    reason = "This exact kill moment is already in an accepted montage.";
  } else if (review_status == NEEDS_REVIEW || kind == "finish" || confidence < AUTO_USE_THRESHOLD) {
    // A finish lands here even at confidence 1.0, so selecting it by hand does not clear it. A
    // confidence of exactly 0.75 passes, since the comparison is strict.
    status = NEEDS_REVIEW;
    if (!review_reason.empty()) {
      reason = review_reason;
    } else if (kind == "finish") {
      reason = "This looks like a later finish confirmation, not a certain new kill.";
    } else {
      reason = "The visual kill evidence is not certain enough for Pristine Auto.";
    }
  } else {
    status = AVAILABLE;
    if (!review_reason.empty()) {
      reason = review_reason;
    } else if (selected) {
      reason = "You explicitly selected and framed this kill.";
    } else {
      reason = "The visual kill evidence clears the automatic-use threshold.";
    }
  }

  const Json& meta = field(entry, "meta");
  double score = number_value(field(meta, "score")).value_or(0.0);
  // From here on each rule is a floor that can raise the score but not lower it. A stored 0.3
  // becomes 0.52 when selected, 0.76 for a multi and 0.82 with three players left; four to ten
  // players left guarantee 0.68.
  if (selected) score = std::max(score, 0.52);
  if (kind == "multi") score = std::max(score, 0.76);
  const Json& pros = field(meta, "pros");
  if (pros.is_array() && !pros.empty()) score = std::max(score, 0.9);
  bool victory_royale =
      truthy(field(segment, "victory_royale")) || truthy(field(meta, "victory_royale"));
  if (victory_royale) score = 1.0;
  const Json& alive = field(meta, "alive");
  if (alive.is_number() && alive.get<double>() <= 10) {
    score = std::max(score, alive.get<double>() > 3 ? 0.68 : 0.82);
  }
  score = round3(std::clamp(score, 0.0, 1.0));

  Json evidence = Json::object();
  if (truthy(field(segment, "evidence"))) {
    evidence = field(segment, "evidence");
  } else if (truthy(field(review, "evidence"))) {
    evidence = field(review, "evidence");
  }
  // Evidence that is given may still be text or a list, and adding named members to that would
  // throw.
  if (!evidence.is_object()) evidence = Json::object();
  if (!evidence.contains("source")) evidence["source"] = source;
  std::string raw = text_of(field(segment, "raw"));
  if (!raw.empty() && !evidence.contains("text")) evidence["text"] = raw;
  // A banner time already in the evidence is kept. An unreadable banner is left out quietly, while
  // an unreadable kill throws.
  if (!field(segment, "banner").is_null() && field(evidence, "banner_time").is_null()) {
    if (auto banner = as_number(field(segment, "banner"))) evidence["banner_time"] = *banner;
  }

  std::string hook = text_of(field(segment, "hook"));
  if (hook.empty()) hook = text_of(field(meta, "hook"));
  if (hook.empty() && victory_royale) hook = "victory royale";

  // Without stored times the window runs from six seconds before the kill to three after; a kill
  // at 4.0 gives 0.0 to 7.0, because the default start stops at zero.
  double start = number_value(field(segment, "start")).value_or(std::max(0.0, kill - 6.0));
  double end = number_value(field(segment, "end")).value_or(kill + 3.0);

  std::string name = text_of(field(entry, "name"));
  if (name.empty()) name = text_of(field(segment, "name"));
  if (name.empty()) name = "clip";

  Json c = Json::object();
  core::reserve_members(c, 20);
  c["segment_id"] = sid;
  c["id"] = clip_id;
  c["clip_id"] = clip_id;
  c["name"] = name;
  c["start"] = round3(start);
  c["kill"] = round3(kill);
  c["end"] = round3(end);
  c["kind"] = kind;
  c["confidence"] = round3(confidence);
  c["status"] = std::string(status);
  c["reason"] = reason;
  c["evidence"] = std::move(evidence);
  c["score"] = score;
  c["hook"] = hook;
  c["victory_royale"] = victory_royale;
  c["pros"] = pros.is_array() ? pros : Json::array();
  c["alive"] = alive;
  c["used_in"] = std::move(used_in);
  c["pending_in"] = std::move(pending_in);
  return c;
}

std::vector<Json> candidates_for_entry(const Json& entry) {
  std::vector<Json> out;
  // Shared by both passes, so a moment with a saved segment is not added again from its history;
  // `candidate` has already read that history for it.
  std::unordered_set<std::string> seen;
  std::string clip_id = text_of(field(entry, "id"));

  const Json& segments = field(entry, "segments");
  if (segments.is_array()) {
    for (const auto& seg : segments) {
      // Must come before `kill_seconds`, which throws on null. It also passes over list items that
      // are not objects.
      if (field(seg, "kill").is_null()) continue;
      std::string sid = text_of(field(seg, "segment_id"));
      if (sid.empty()) sid = segment_id(clip_id, kill_seconds(seg["kill"]));
      if (!seen.insert(sid).second) continue;
      out.push_back(candidate(entry, seg));
    }
  }
  const Json& histories = field(entry, "segment_history");
  if (histories.is_object()) {
    for (const auto& [sid, history] : histories.items()) {
      if (seen.count(sid) || field(history, "kill").is_null()) continue;
      seen.insert(sid);
      // The history record stands in for the segment. Its key becomes the id, so `candidate` looks
      // up this same record for review and uses instead of computing an id that could differ.
      Json seg = history;
      seg["segment_id"] = sid;
      out.push_back(candidate(entry, seg));
    }
  }
  // `candidate` writes the kill as a number, so these reads cannot throw.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["kill"].get<double>() < b["kill"].get<double>();
  });
  return out;
}

std::string source_status(const std::vector<Json>& candidates) {
  // Has to be answered first: with every count at zero, the comparison of `used` with the size
  // below would call an empty clip Used.
  if (candidates.empty()) return std::string(NEEDS_REVIEW);
  size_t used = 0, available = 0, needs_review = 0;
  for (const auto& c : candidates) {
    const std::string status = text_of(field(c, "status"));
    if (status == USED) ++used;
    if (status == AVAILABLE) ++available;
    if (status == NEEDS_REVIEW) ++needs_review;
  }
  // One Used and one Available moment give Partially Used. This precedes the test for Available,
  // which would otherwise hide the use.
  if (used > 0 && available + needs_review > 0) return std::string(PARTIALLY_USED);
  if (used == candidates.size()) return std::string(USED);
  if (available > 0) return std::string(AVAILABLE);
  if (needs_review > 0) return std::string(NEEDS_REVIEW);
  return std::string(REJECTED);
}

// Takes the entries by value and moves them into the result. One unreadable kill time throws out
// of the loop, so no partial inventory is returned.
Json inventory(std::vector<Json> entries) {
  Json clips = Json::array();
  Json all = Json::array();
  Json counts = Json::object();
  // Starting from zero also gives the increment below a number to read.
  for (auto status : STATUSES) counts[std::string(status)] = 0;
  for (auto& entry : entries) {
    std::vector<Json> cands = candidates_for_entry(entry);
    std::string status = source_status(cands);
    counts[status] = counts[status].get<int>() + 1;
    Json list = Json::array();
    for (auto& c : cands) {
      // Copy first, move second: the other order would put an emptied record into the overall
      // list.
      all.push_back(c);
      list.push_back(std::move(c));
    }
    core::reserve_members(entry, entry.size() + 2);
    entry["candidates"] = std::move(list);
    entry["workflow_status"] = status;
    clips.push_back(std::move(entry));
  }
  Json out = Json::object();
  core::reserve_members(out, 3);
  out["clips"] = std::move(clips);
  out["candidates"] = std::move(all);
  out["counts"] = std::move(counts);
  return out;
}

}  // namespace rvn::director
