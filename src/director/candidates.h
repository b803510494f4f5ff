// Kill-moment candidates: the explainable decision for every kill moment stored in a clip's
// ledger entry (status, one-sentence reason, confidence, worthiness score), the workflow status
// of a clip, and the segment id that names a kill moment throughout the ledger.
//
// Everything here is a pure function over `ClipEntry` records in the ledger's JSON format; no
// state, no files. The ledger (library module) builds on these rules, so this module must never
// link the library.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::director {

// Moment and clip statuses, shown to the user. "Partially Used" is only ever a clip status.
inline constexpr std::string_view AVAILABLE = "Available";
inline constexpr std::string_view USED = "Used";
inline constexpr std::string_view PARTIALLY_USED = "Partially Used";
inline constexpr std::string_view NEEDS_REVIEW = "Needs Review";
inline constexpr std::string_view REJECTED = "Rejected";
// The order of the inventory counts.
inline constexpr std::array<std::string_view, 5> STATUSES = {AVAILABLE, USED, PARTIALLY_USED,
                                                             NEEDS_REVIEW, REJECTED};

struct ConfidenceRow {
  std::string_view key;
  double confidence;
};
// Confidence by source or kind, for a moment without a usable confidence of its own.
inline constexpr std::array<ConfidenceRow, 7> SOURCE_CONFIDENCE = {{
    {"manual", 1.0},
    {"user_selected_timeline", 1.0},
    {"multi", 0.94},
    {"elim", 0.91},
    {"knock", 0.86},
    {"finish", 0.55},
    {"legacy", 0.78},
}};
// Below this a moment is never offered for automatic use.
inline constexpr double AUTO_USE_THRESHOLD = 0.75;

// A JSON value read as a real the way the stored files were written: numbers and booleans as
// they are, text when the whole of it (blanks aside) reads as a finite number. Absent otherwise.
// Only for kill times, which must parse or fail.
std::optional<double> as_number(const Json& value);

// A JSON number (finite; not text, not a boolean). The rules' confidences, scores and window
// times take their defaults when the stored value is anything else, "0.6" included.
std::optional<double> number_value(const Json& value);

// A kill time as a number; throws rvn::Error naming the value when it is not one.
double kill_seconds(const Json& value);

// "<clip id>:<kill rounded half-to-even to the 0.05 s grid, two decimals>", so a small scrub or
// detector drift keeps the same id (12.34 -> "12.35", 0.025 -> "0.00", 0.075 -> "0.10").
std::string segment_id(std::string_view clip_id, double kill);

// The candidate of one kill moment: `segment` is a saved segment, a history record (with its
// segment_id) or a supplied timeline item; `selected` says the user placed it on a timeline.
// Throws rvn::Error when the segment's kill is not a number.
Json candidate(const Json& entry, const Json& segment, bool selected = false);

// Every kill moment of a clip: its saved segments (first copy of each id wins), then moments
// that only live on in the history; ordered by kill time (stable).
std::vector<Json> candidates_for_entry(const Json& entry);

// The workflow status of a clip from its candidates.
std::string source_status(const std::vector<Json>& candidates);

// {"clips": entries with "candidates" and "workflow_status" added, "candidates": every candidate
// in clip order, "counts": clips per status, all five statuses present}.
Json inventory(std::vector<Json> entries);

}  // namespace rvn::director
