// Pristine Auto: the conservative montage draft of the two Pristine styles, built from the
// kill-moment candidates. Only confirmed, unused moments go into the draft; every moment that is
// left out stays in the result with its status and the reason, so nothing disappears silently.
// Kill anchors come only from a user's mark or the visual detector, never from the audio.
//
// Two modes. "selected": the user's timeline is the brief; the draft keeps its order, its in and
// out points and its non-kill context pieces. "scout": every saved detector candidate competes;
// the strongest are ordered into an energy arc (opener, alternating middle, best play last) and
// each window is fitted to the song's beats.
//
// Pure: reads ledger entries in their JSON format and returns a new record.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::director {

inline constexpr std::string_view ORDER_SELECTED = "selected";
inline constexpr std::string_view ORDER_STORY = "story";
inline constexpr std::string_view WINDOW_SOURCE = "source";
inline constexpr std::string_view WINDOW_BEAT = "beat";

inline constexpr double DEFAULT_BEAT_DURATION = 0.5;
inline constexpr int DEFAULT_MAX_CLIPS = 24;

struct PlanOptions {
  std::string mode = "selected";  // "selected" or "scout", any case
  std::string style = "PRISTINE";
  double beat_duration = DEFAULT_BEAT_DURATION;  // 0 means the default
  bool include_used = false;
  int max_clips = DEFAULT_MAX_CLIPS;  // below 1 counts as 1
  // Absent or empty: the mode's default (selected/source/true in selected mode,
  // story/beat/false in scout mode).
  std::optional<std::string> order_policy;
  std::optional<std::string> window_policy;
  std::optional<bool> preserve_context;
};

// Role of a kill in the sequence, and the beats of gameplay the beat fit keeps around it.
enum class Role { Opener, Drive, Breather, Hero };
std::string_view role_name(Role role);

// Whole beats kept before and after a kill of `role` for a style whose pacing row says
// `pre`/`post`: the row scaled by the role, halves to even, at least 2.
struct RoleBeats {
  int pre;
  int post;
};
RoleBeats role_beats(int pre, int post, Role role);

// The beat fit of one kill candidate: its window cut to the role's beats around the kill, never
// beyond its own start and end, keeping at least 2 s before and 1 s after the kill wherever the
// source has them. Returns the candidate with start, end and "pacing" set (role not set).
Json beat_fit(const Json& candidate, double beat_duration, std::string_view style, Role role);

// Energy-arc order of kill candidates: the best closes, a strong one (with a bonus for a 4.5-9 s
// window) opens, the middle alternates weakest and strongest; clips are then kept from following
// themselves where another clip can step in. Two or fewer come back in rank order.
std::vector<Json> story_order(std::vector<Json> candidates);

// One forward pass: where an item follows one of the same clip, the first later item of another
// clip takes its place.
void diversify(std::vector<Json>& items);

// "<clip id>:context:<start>:<end>:<position>", start and end on the 0.05 s grid of kill ids.
std::string context_segment_id(std::string_view clip_id, double start, double end, int position);

// The draft: {"mode", "style", "clips", "excluded", "summary", "left_out"}. `entries` are the
// present clips of the ledger in ledger order; `timeline` the supplied items (selected mode).
// "left_out" lists the usable kills that did not fit under the maximum, each with its reason.
// Throws rvn::Error "mode must be selected or scout", "order_policy must be selected or story",
// "window_policy must be source or beat", or naming a supplied item or stored segment whose
// numbers do not parse.
Json plan(const std::vector<Json>& entries, const Json& timeline, const PlanOptions& options = {});

}  // namespace rvn::director
