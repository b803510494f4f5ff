/*
 * Builds a montage plan from ledger entries and, in selected mode, the user's timeline. `plan`
 * runs four stages: gather a pool, sift it, put the usable pieces in sequence and fit a source
 * window to each. Pieces travel as JSON records, and a null `kill` marks a context piece
 * throughout; such pieces skip the kill limit, the roles and the beat fit. Items set aside go to
 * `excluded` or `left_out` with a reason. The stages must keep this order, because a role depends
 * on the kill's place in the final sequence.
 */
#include "director/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_set>

#include "core/error.h"
#include "core/text.h"
#include "director/candidates.h"
#include "media/styles.h"

namespace rvn::director {

namespace {

const char* const MISSING_CLIP = "The source clip is missing.";
const char* const NO_KILL_ANCHOR =
    "Pristine Auto only includes moments with a confirmed kill anchor.";
const char* const DUPLICATE = "Duplicate copy of the same kill moment.";
const char* const SCOUT_UNSURE =
    "Scout found a possible kill, but not enough evidence of a montage-worthy moment.";
const char* const CONTEXT_REASON = "You explicitly placed this build/flex piece on the timeline.";
const char* const PROMISE_WITH_CONTEXT =
    "Pristine Auto kept the supplied clip order, authored in/out points, and manual context "
    "pieces; uncertain material stayed visible for review.";
const char* const PROMISE_AUTHORED =
    "Pristine Auto kept the supplied clip order and authored in/out points; uncertain material "
    "stayed visible for review.";
const char* const PROMISE_CONFIRMED =
    "Pristine Auto only used confirmed kill moments; uncertain material stayed visible for review.";

// Scout mode holds a detector's candidate back below these, even when it cleared the automatic
// threshold of the candidate rules.
constexpr double SCOUT_MIN_CONFIDENCE = 0.8;
constexpr double SCOUT_MIN_SCORE = 0.3;
// Kill windows of this length read well as an opener.
constexpr double OPENER_WINDOW_MIN = 4.5;
constexpr double OPENER_WINDOW_MAX = 9.0;
// Enough to decide between close scores only: 0.70 with a fitting window ties with 0.74 without
// one.
constexpr double OPENER_WINDOW_BONUS = 0.04;
// What the beat fit keeps around a kill whenever the source has it.
constexpr double MIN_LEAD_SECONDS = 2.0;
constexpr double MIN_TAIL_SECONDS = 1.0;
constexpr int MIN_ROLE_BEATS = 2;
// The two limits correspond to 240 and 48 beats per minute (60 / 0.25 and 60 / 1.25).
constexpr double MIN_BEAT = 0.25;
constexpr double MAX_BEAT = 1.25;

// Factors on a style's beats before and after the kill. Above 1 lengthens that side, so the hero
// holds 35% longer after its kill, while the drive is shorter on both sides.
struct RoleScale {
  Role role;
  double pre;
  double post;
};
constexpr RoleScale ROLE_SCALES[] = {
    {Role::Opener, 1.0, 1.0},
    {Role::Drive, 0.88, 0.9},
    {Role::Breather, 1.22, 1.15},
    {Role::Hero, 1.12, 1.35},
};

double round3(double x) { return core::round_half_even(x, 3); }
double round4(double x) { return core::round_half_even(x, 4); }
// Nearest whole number, exact halves to the even one (the default rounding mode).
int round_even(double x) { return static_cast<int>(std::nearbyint(x)); }

// Scores and windows carry three decimals; compare them on a grid coarse enough that sums such
// as 0.70 + 0.04 tie with 0.74, as a reader of the numbers expects.
double comparable(double x) { return core::round_half_even(x, 6); }

// Missing or non-numeric fields read as 0.0, so a flawed record ranks low instead of failing the
// plan. Strict reading of the user's input is left to `supplied_number`.
double number(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// Tells kills from context pieces. The limit, the order and the roles all rest on this test.
bool has_kill(const Json& record) {
  auto it = record.find("kill");
  return it != record.end() && !it->is_null();
}

// Candidates carry both keys with the same value, while an entry may have just `id`. With neither,
// the result is empty.
std::string clip_of(const Json& record) {
  for (const char* key : {"clip_id", "id"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// The beat duration as given: zero or unusable means the default. Shown unclamped.
double given_beat(double beat_duration) {
  if (!std::isfinite(beat_duration) || beat_duration == 0.0) return DEFAULT_BEAT_DURATION;
  return beat_duration;
}
double clamped_beat(double beat_duration) {
  return std::clamp(given_beat(beat_duration), MIN_BEAT, MAX_BEAT);
}

// A number of a supplied timeline item: absent or null stays absent; anything else must read as
// a number, or the whole plan fails naming the item.
std::optional<double> supplied_number(const Json& item, const char* key, size_t position) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (auto x = as_number(*it)) return x;
  throw Error(fmt::format("timeline item {}: {} is not a number: {}", position + 1, key,
                          core::dump_line(*it)));
}

// Takes the record by value, so a timeline item passed in stays unchanged while its copy gets the
// new status and reason.
Json with_verdict(Json record, std::string_view status, std::string_view reason) {
  record["status"] = std::string(status);
  record["reason"] = std::string(reason);
  return record;
}

// `b` is the clamped beat the counts were worked out with; the plan's summary shows the beat as
// given, which can differ.
Json pacing_record(double b, int pre_beats, int post_beats) {
  return {{"beat_duration", round4(b)}, {"pre_beats", pre_beats}, {"post_beats", post_beats}};
}

// A non-kill piece of the user's timeline, kept as placed (clamped to the clip).
Json context_piece(const Json& entry, const Json& item, size_t position) {
  double duration = 0.0;
  // The clip's stored duration limits the piece. When it is missing, zero or unreadable, the
  // item's own end takes its place.
  auto entry_duration = entry.find("duration");
  if (entry_duration != entry.end()) duration = as_number(*entry_duration).value_or(0.0);
  auto item_start = supplied_number(item, "start", position);
  auto item_end = supplied_number(item, "end", position);
  if (duration == 0.0) duration = item_end.value_or(0.0);
  duration = std::max(duration, 0.0);

  // The start is limited first, then the end is held between start and duration. On a 10 s clip, 3
  // to 15 becomes 3 to 10, and 12 to 15 shrinks to an empty piece at 10. Without an end the piece
  // runs to the end of the clip.
  double start = item_start.value_or(0.0);
  if (duration > 0) start = std::min(start, duration);
  start = std::max(start, 0.0);
  double end = item_end.value_or(duration);
  end = std::max(end, start);
  if (duration > 0) end = std::min(end, duration);

  std::string clip_id = clip_of(entry);
  std::string name = entry.value("name", "");
  if (name.empty() && item.contains("name") && item["name"].is_string()) name = item["name"];
  if (name.empty()) name = "clip";

  // Carries the same fields as a record from `candidate`, so the later stages can treat both alike
  // apart from the null kill.
  Json c = Json::object();
  // The position is part of the id, so the same stretch placed twice gets two ids and the
  // duplicate test in `plan` keeps both.
  c["segment_id"] = context_segment_id(clip_id, start, end, static_cast<int>(position));
  c["id"] = clip_id;
  c["clip_id"] = clip_id;
  c["name"] = name;
  c["start"] = round3(start);
  c["kill"] = nullptr;
  c["end"] = round3(end);
  c["kind"] = "context";
  c["confidence"] = 1.0;
  c["status"] = std::string(AVAILABLE);
  c["reason"] = CONTEXT_REASON;
  c["evidence"] = {{"source", "user_selected_timeline"}};
  c["score"] = 0.0;
  c["hook"] = "";
  c["victory_royale"] = false;
  c["pros"] = Json::array();
  c["alive"] = nullptr;
  c["used_in"] = Json::array();
  c["pending_in"] = Json::array();
  return c;
}

// `items` still have to pass the sift in `plan`; the records in `excluded` already have their
// verdict.
struct Pool {
  std::vector<Json> items;
  Json excluded = Json::array();
};

// The user's timeline, item by item: missing clips and (unless context is kept) kill-less pieces
// are excluded at once; kills become selected candidates whose own history still decides.
Pool selected_pool(const std::vector<Json>& entries, const Json& timeline, bool keep_context) {
  std::map<std::string, const Json*> present;
  // Holds pointers into `entries`, used only during this call. When two entries share a clip id,
  // emplace keeps the first.
  for (const auto& entry : entries) present.emplace(clip_of(entry), &entry);

  Pool pool;
  // No timeline means an empty pool, not an error; any other value that is not a list throws.
  if (timeline.is_null()) return pool;
  if (!timeline.is_array()) throw Error("the timeline must be a list of clips");
  for (size_t position = 0; position < timeline.size(); ++position) {
    const Json& item = timeline[position];
    if (!item.is_object()) {
      throw Error(fmt::format("timeline item {} is not an object", position + 1));
    }
    // An id that is absent, not text or unknown counts as a missing clip and does not stop the
    // plan.
    auto id = item.find("id");
    auto found =
        id != item.end() && id->is_string() ? present.find(id->get<std::string>()) : present.end();
    if (found == present.end()) {
      pool.excluded.push_back(with_verdict(item, REJECTED, MISSING_CLIP));
      continue;
    }
    const Json& entry = *found->second;
    if (!has_kill(item)) {
      if (keep_context) {
        pool.items.push_back(context_piece(entry, item, position));
      } else {
        pool.excluded.push_back(with_verdict(item, NEEDS_REVIEW, NO_KILL_ANCHOR));
      }
      continue;
    }
    // Times given as text are turned into numbers here, because `candidate` reads start and end
    // with `number_value`, which would ignore "12.5" and take the default window. Absent or null
    // times are left to those defaults.
    Json segment = item;
    for (const char* key : {"start", "kill", "end"}) {
      if (auto x = supplied_number(item, key, position)) segment[key] = *x;
    }
    // Overrides what the item says, so low confidence cannot hold back a kill the user placed. A
    // finish, a rejection or an earlier use still can.
    segment["source"] = "user_selected_timeline";
    segment["confidence"] = 1.0;
    pool.items.push_back(candidate(entry, segment, /*selected=*/true));
  }
  return pool;
}

// Kills of the story order fill the kill positions of the user's list; context stays put.
std::vector<Json> merge_context_slots(const std::vector<Json>& usable,
                                      const std::vector<Json>& story) {
  // With usable [A, context, B] and story [B, A] the result is [B, context, A]. When the limit has
  // shortened the story, the surplus kill places simply vanish.
  std::vector<Json> out;
  size_t next = 0;
  for (const auto& item : usable) {
    if (!has_kill(item)) {
      out.push_back(item);
    } else if (next < story.size()) {
      out.push_back(story[next++]);
    }
  }
  // Matters only for a story with more kills than there are places. `plan` draws the story from
  // `usable`, so nothing is left over there.
  for (; next < story.size(); ++next) out.push_back(story[next]);
  return out;
}

// The hero test comes first, so a lone kill is the hero and not the opener. Six kills give opener,
// drive, drive, breather, drive, hero; with five or fewer there is no breather.
Role role_at(size_t k, size_t count) {
  if (k + 1 == count) return Role::Hero;
  if (k == 0) return Role::Opener;
  if (count >= 6 && k == count / 2) return Role::Breather;
  return Role::Drive;
}

// Source window: the authored in and out points, with the pacing they amount to.
Json source_fit(const Json& item, double b, std::optional<Role> role) {
  // The window is only rounded; style and role do not change it, unlike in `beat_fit`. An absent
  // role means a context piece, which has no kill to count beats from.
  Json c = item;
  double start = number(item, "start");
  double end = number(item, "end");
  c["start"] = round3(start);
  c["end"] = round3(end);
  if (!role) {
    c["role"] = "context";
    c["pacing"] = pacing_record(b, 0, 0);
    return c;
  }
  double kill = number(item, "kill");
  c["role"] = std::string(role_name(*role));
  // With a 0.5 s beat, a window of 10 to 15 and a kill at 13, this records 6 beats before and 4
  // after. `b` arrives clamped, so it cannot be zero.
  c["pacing"] = pacing_record(b, round_even((kill - start) / b), round_even((end - kill) / b));
  return c;
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Opener:
      return "opener";
    case Role::Drive:
      return "drive";
    case Role::Breather:
      return "breather";
    case Role::Hero:
      return "hero";
  }
  return "drive";
}

// Four beats before and two after become 4 and 3 for the hero (4.48 and 2.7, rounded) and 4 and 2
// for the drive (3.52 and 1.8). A single beat is raised to two.
RoleBeats role_beats(int pre, int post, Role role) {
  for (const auto& row : ROLE_SCALES) {
    if (row.role != role) continue;
    return {std::max(MIN_ROLE_BEATS, round_even(pre * row.pre)),
            std::max(MIN_ROLE_BEATS, round_even(post * row.post))};
  }
  return {std::max(MIN_ROLE_BEATS, pre), std::max(MIN_ROLE_BEATS, post)};
}

// Cuts the window to the role's beats around the kill, then widens it to the minimum lead and
// tail, without going past the source window. Take a kill at 20 in a window of 14 to 23, a 0.25 s
// beat, and 4 beats before and 2 after: the cut gives 19 to 20.5, the minimums make it 18 to 21.
// Had the source started at 19.2, the start would stay there.
Json beat_fit(const Json& candidate, double beat_duration, std::string_view style, Role role) {
  const double b = clamped_beat(beat_duration);
  const media::Pacing& row = media::pacing(style);
  const RoleBeats beats = role_beats(row.pre, row.post, role);
  const double pre = beats.pre * b;
  const double post = beats.post * b;

  const double source_start = number(candidate, "start");
  const double source_end = number(candidate, "end");
  const double kill = number(candidate, "kill");
  double start = std::max(source_start, kill - pre);
  double end = std::min(source_end, kill + post);
  start = std::min(start, std::max(source_start, kill - MIN_LEAD_SECONDS));
  end = std::max(end, std::min(source_end, kill + MIN_TAIL_SECONDS));

  Json c = candidate;
  c["start"] = round3(start);
  c["end"] = round3(end);
  // Counted from the resulting window, so the figures can differ from `beats`: the example above
  // records 8 and 4.
  c["pacing"] = pacing_record(b, round_even((kill - start) / b), round_even((end - kill) / b));
  return c;
}

// Breaks up neighbours from the same clip by swapping in the nearest later item from another clip:
// A A B C becomes A B A C. The search reaches the last item, so that one can move too. When only
// items of the same clip remain, they stay side by side.
void diversify(std::vector<Json>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string previous = clip_of(items[i - 1]);
    if (clip_of(items[i]) != previous) continue;
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (clip_of(items[j]) != previous) {
        std::swap(items[i], items[j]);
        break;
      }
    }
  }
}

// Ranks the kills, keeps the best for the end, picks an opener from the next three and fills the
// middle alternately from the weakest and the strongest left. With equally fitting windows and
// confidences, scores 0.9, 0.8, 0.7, 0.6, 0.5 come out as 0.8, 0.5, 0.7, 0.6, 0.9, before
// `diversify` separates kills of one clip.
std::vector<Json> story_order(std::vector<Json> candidates) {
  // Name and kill time settle ties, so the order seldom depends on how the candidates came in.
  // Comparing rounded values keeps the ordering consistent, which a tolerance test would not.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
    double sa = comparable(number(a, "score")), sb = comparable(number(b, "score"));
    if (sa != sb) return sa > sb;
    double ca = comparable(number(a, "confidence")), cb = comparable(number(b, "confidence"));
    if (ca != cb) return ca > cb;
    std::string na = a.value("name", ""), nb = b.value("name", "");
    if (na != nb) return na < nb;
    return number(a, "kill") < number(b, "kill");
  });
  // One or two kills are returned best first. Past this point `rest` is sure to hold an item for
  // the finale and at least two for the opener choice.
  if (candidates.size() <= 2) return candidates;

  std::deque<Json> rest(std::make_move_iterator(candidates.begin()),
                        std::make_move_iterator(candidates.end()));
  Json finale = std::move(rest.front());
  rest.pop_front();

  auto opener_value = [](const Json& c) {
    double window = comparable(number(c, "end") - number(c, "start"));
    bool fits = window >= OPENER_WINDOW_MIN && window <= OPENER_WINDOW_MAX;
    return comparable(number(c, "score") + (fits ? OPENER_WINDOW_BONUS : 0.0));
  };
  // A 0.72 with a 6 s window counts as 0.76 and beats a 0.74 with a 12 s window. On equal value
  // the higher confidence wins, and on a full tie the earlier, higher-ranked one stays.
  size_t best = 0;
  for (size_t i = 1; i < std::min<size_t>(3, rest.size()); ++i) {
    double vi = opener_value(rest[i]), vb = opener_value(rest[best]);
    double ci = comparable(number(rest[i], "confidence"));
    double cb = comparable(number(rest[best], "confidence"));
    if (vi > vb || (vi == vb && ci > cb)) best = i;
  }
  Json opener = std::move(rest[best]);
  // The moved-from record has to go before the loop below, or it would enter the order as an empty
  // piece.
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(best));

  std::vector<Json> order;
  order.push_back(std::move(opener));
  for (bool from_bottom = true; !rest.empty(); from_bottom = !from_bottom) {
    if (from_bottom) {
      order.push_back(std::move(rest.back()));
      rest.pop_back();
    } else {
      order.push_back(std::move(rest.front()));
      rest.pop_front();
    }
  }
  order.push_back(std::move(finale));
  diversify(order);
  return order;
}

// A piece from 3.02 to 7.5 at position 2 ends in ":context:3.00:7.50:2". The position counts from
// 0, while error messages count from 1.
std::string context_segment_id(std::string_view clip_id, double start, double end, int position) {
  // The same 0.05 s grid as a kill's id; "+ 0.0" keeps a rounded -0 from printing its sign.
  auto grid = [](double t) { return std::nearbyint(t * 20.0) / 20.0 + 0.0; };
  return fmt::format("{}:context:{:.2f}:{:.2f}:{}", clip_id, grid(start), grid(end), position);
}

// Options are checked before any clip is read, so an unknown mode or policy throws without partial
// work. A malformed timeline or an unreadable kill time also fails the whole plan; doubtful
// moments are listed in the result instead.
Json plan(const std::vector<Json>& entries, const Json& timeline, const PlanOptions& options) {
  std::string mode = core::lower(options.mode);
  if (mode.empty()) mode = ORDER_SELECTED;
  if (mode != "selected" && mode != "scout") throw Error("mode must be selected or scout");
  const bool selected_mode = mode == "selected";

  // Absent and empty both mean the mode's default: selected mode keeps the user's order and
  // windows, scout mode uses story order and beat windows. Either policy can be set on its own.
  auto policy = [](const std::optional<std::string>& given, std::string_view fallback) {
    std::string p = given ? core::lower(*given) : std::string();
    return p.empty() ? std::string(fallback) : p;
  };
  const std::string order_policy =
      policy(options.order_policy, selected_mode ? ORDER_SELECTED : ORDER_STORY);
  const std::string window_policy =
      policy(options.window_policy, selected_mode ? WINDOW_SOURCE : WINDOW_BEAT);
  const bool keep_context = options.preserve_context.value_or(selected_mode);
  if (order_policy != ORDER_SELECTED && order_policy != ORDER_STORY) {
    throw Error("order_policy must be selected or story");
  }
  if (window_policy != WINDOW_SOURCE && window_policy != WINDOW_BEAT) {
    throw Error("window_policy must be source or beat");
  }
  std::string style = core::upper(options.style);
  if (style.empty()) style = "PRISTINE";
  const double b = clamped_beat(options.beat_duration);

  // 1. The pool.
  Pool pool;
  // Scout mode does not look at the timeline; its pool is every candidate of every entry, so it
  // holds no context pieces.
  if (selected_mode) {
    pool = selected_pool(entries, timeline, keep_context);
  } else {
    for (const auto& entry : entries) {
      for (auto& c : candidates_for_entry(entry)) pool.items.push_back(std::move(c));
    }
  }
  Json excluded = std::move(pool.excluded);

  // 2. Sift: every moment either goes on or is excluded with its reason.
  std::vector<Json> usable;
  // The id is claimed before the status is looked at, so the first copy counts even when it is
  // itself excluded, and a later copy cannot slip in behind it.
  std::unordered_set<std::string> seen;
  for (auto& c : pool.items) {
    const std::string sid = c.value("segment_id", "");
    const std::string status = c.value("status", "");
    if (!seen.insert(sid).second) {
      // Only the reason changes. A duplicate keeps its own status, so an Available one is listed
      // but adds to none of the status counts in the summary.
      c["reason"] = DUPLICATE;
      excluded.push_back(std::move(c));
    } else if (status == REJECTED || status == NEEDS_REVIEW ||
               (status == USED && !options.include_used)) {
      excluded.push_back(std::move(c));
    } else if (!selected_mode && (number(c, "confidence") < SCOUT_MIN_CONFIDENCE ||
                                  number(c, "score") < SCOUT_MIN_SCORE)) {
      // Confidence 0.78 clears the general threshold of 0.75 yet ends here, below 0.8. Its status
      // changes from Available to match, which also puts it in the review count.
      excluded.push_back(with_verdict(std::move(c), NEEDS_REVIEW, SCOUT_UNSURE));
    } else {
      usable.push_back(std::move(c));
    }
  }

  // 3. The sequence, at most `limit` kills. The kills the maximum leaves out are listed apart:
  // they are usable, so they are not "excluded", but the user still sees each of them.
  const size_t limit = static_cast<size_t>(std::max(1, options.max_clips));
  const std::string cut_reason =
      fmt::format("Left out: the draft already holds the maximum of {} kill moment{}.", limit,
                  limit == 1 ? "" : "s");
  Json left_out = Json::array();
  std::vector<Json> sequence;
  if (order_policy == ORDER_SELECTED) {
    size_t kills = 0;
    for (auto& c : usable) {
      if (!has_kill(c)) {
        sequence.push_back(std::move(c));
      } else if (kills < limit) {
        ++kills;
        sequence.push_back(std::move(c));
      } else {
        // In this order the earliest kills on the timeline are kept whatever their scores, and
        // context pieces after the limit still go in.
        c["reason"] = cut_reason;
        left_out.push_back(std::move(c));
      }
    }
  } else {
    // Kills are copied out, not moved, because `merge_context_slots` still needs `usable` intact
    // to know where the places are.
    std::vector<Json> kills;
    bool any_context = false;
    for (const auto& c : usable) {
      if (has_kill(c)) {
        kills.push_back(c);
      } else {
        any_context = true;
      }
    }
    // This sort decides which kills get in; `story_order` then decides where they stand. Full ties
    // keep the order of the pool.
    std::stable_sort(kills.begin(), kills.end(), [](const Json& a, const Json& x) {
      double sa = comparable(number(a, "score")), sx = comparable(number(x, "score"));
      if (sa != sx) return sa > sx;
      return comparable(number(a, "confidence")) > comparable(number(x, "confidence"));
    });
    for (size_t i = limit; i < kills.size(); ++i) {
      kills[i]["reason"] = cut_reason;
      left_out.push_back(std::move(kills[i]));
    }
    // The test matters: with fewer kills than the limit, resize would add null records.
    if (kills.size() > limit) kills.resize(limit);
    std::vector<Json> story = story_order(std::move(kills));
    sequence = keep_context && any_context ? merge_context_slots(usable, story) : std::move(story);
  }

  // 4. Fit each piece: roles by position among the kills, windows by the window policy.
  const size_t kill_count =
      static_cast<size_t>(std::count_if(sequence.begin(), sequence.end(), has_kill));
  Json clips = Json::array();
  // Counts kills only, so a context piece in between does not shift the roles and the hero is the
  // last kill even when context follows it.
  size_t k = 0;
  for (const auto& item : sequence) {
    if (!has_kill(item)) {
      clips.push_back(source_fit(item, b, std::nullopt));
      continue;
    }
    Role role = role_at(k++, kill_count);
    if (window_policy == WINDOW_BEAT) {
      // `beat_fit` uses the role but does not write it, so it is put into the record first.
      Json with_role = item;
      with_role["role"] = std::string(role_name(role));
      clips.push_back(beat_fit(with_role, b, style, role));
    } else {
      clips.push_back(source_fit(item, b, role));
    }
  }

  // Reads `excluded` by reference, so the counts must be taken before it is moved into the result.
  // The sizes of `clips` and `left_out` below depend on the same order.
  auto count_status = [&excluded](std::string_view status) {
    return std::count_if(excluded.begin(), excluded.end(),
                         [status](const Json& e) { return e.value("status", "") == status; });
  };
  // The wording follows the policies actually in force, not the mode: a selected plan with beat
  // windows gets the confirmed-kills text.
  const char* promise = PROMISE_CONFIRMED;
  if (order_policy == ORDER_SELECTED && window_policy == WINDOW_SOURCE) {
    promise = keep_context ? PROMISE_WITH_CONTEXT : PROMISE_AUTHORED;
  }
  Json summary = Json::object();
  summary["selected"] = clips.size();
  summary["kill_anchors"] = kill_count;
  summary["preserved_context"] = clips.size() - kill_count;
  summary["needs_review"] = count_status(NEEDS_REVIEW);
  summary["used"] = count_status(USED);
  // Includes timeline items whose clip is missing, as they are given this status too.
  summary["rejected"] = count_status(REJECTED);
  // A given beat of 2.0 is shown as 2.0 here, while the pacing of each clip records the clamped
  // 1.25.
  summary["beat_duration"] = round4(given_beat(options.beat_duration));
  summary["order_policy"] = order_policy;
  summary["window_policy"] = window_policy;
  summary["preserves_context"] = keep_context;
  summary["preserves_authored_timing"] = window_policy == WINDOW_SOURCE;
  summary["audio_spikes_used"] = false;
  summary["promise"] = promise;
  summary["left_out"] = left_out.size();

  Json result = Json::object();
  result["mode"] = mode;
  result["style"] = style;
  result["clips"] = std::move(clips);
  result["excluded"] = std::move(excluded);
  result["summary"] = std::move(summary);
  result["left_out"] = std::move(left_out);
  return result;
}

}  // namespace rvn::director
