// Detection and planning from the page: automatic kill marking of one clip and the scout over
// many (background jobs in the registry the renders use, polled through the same status route),
// the review of single kill moments and the Pristine Auto draft (answered at once). Everything
// here works on visual evidence only: every stored piece of evidence says no audio spike was used.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "detect/dispatch.h"
#include "detect/popup.h"
#include "detect/scout.h"
#include "director/candidates.h"
#include "director/planner.h"
#include "library/library.h"
#include "server/http.h"
#include "server/jobs.h"
#include "server/routes.h"
#include "server/settings.h"

namespace rvn::server {

namespace {

namespace fs = std::filesystem;

const char* const FINISH_POLICIES[] = {"fold", "separate", "ignore"};
// Moments below this confidence are held for review rather than offered for automatic use.
constexpr double HOLD_BELOW = 0.75;

// A value of the body as text: strings as they are, other values as JSON, absent or null as "".
std::string text_of(const Json& obj, const char* key) {
  // A number sent where text is expected becomes its JSON form, so a game of 5 is read as "5" and
  // refused as an unknown game instead of throwing a type error.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
  return obj[key].is_string() ? obj[key].get<std::string>() : obj[key].dump();
}

// A missing, unreadable or non-object body counts as {}, so these routes run on their defaults or
// refuse for a missing field, not for bad JSON.
Json body_or_empty(const httplib::Request& req) {
  std::optional<Json> body = parse_body(req);
  return body && body->is_object() ? *body : Json::object();
}

// The game and finish policy of a request, lower-cased with their defaults; absent when unknown.
std::optional<std::string> game_of(const Json& body) {
  std::string g = core::lower(core::trim(text_of(body, "game")));
  if (g.empty()) g = "fortnite";
  if (g != "fortnite" && g != "valorant") return std::nullopt;
  return g;
}
std::optional<std::string> policy_of(const Json& body) {
  std::string p = core::lower(core::trim(text_of(body, "finish_policy")));
  if (p.empty()) p = "fold";
  for (const char* known : FINISH_POLICIES)
    if (p == known) return p;
  return std::nullopt;
}
// For the routes: an unknown value becomes a 400 before any job exists. The workers call game_of
// and policy_of themselves, since a failure there has to end up on the job.
std::pair<std::string, std::string> game_and_policy(const Json& body) {
  std::optional<std::string> game = game_of(body);
  if (!game) throw HttpError(400, "game must be fortnite or valorant");
  std::optional<std::string> policy = policy_of(body);
  if (!policy) throw HttpError(400, "finish_policy must be fold, separate, or ignore");
  return {*game, *policy};
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string default_source(const std::string& game) {
  return game == "valorant" ? "valorant_killfeed_ocr" : "fortnite_visual_hud_ocr";
}

// Stands in when an event brings no confidence of its own. "finish" at 0.55 and unlisted kinds at
// 0.72 fall below HOLD_BELOW and count as held for review; the other three lie above it.
double kind_confidence(const std::string& kind) {
  static const struct {
    const char* kind;
    double confidence;
  } TABLE[] = {{"multi", 0.94}, {"elim", 0.91}, {"knock", 0.86}, {"finish", 0.55}};
  for (const auto& row : TABLE)
    if (kind == row.kind) return row.confidence;
  return 0.72;
}

// The segments of a detection with their kind, source, confidence and evidence, each from the
// event whose kill is nearest (the first of equals).
Json decorate(const std::vector<detect::KillEvent>& events,
              const std::vector<detect::KillSegment>& segments, const std::string& game) {
  Json out = Json::array();
  for (const detect::KillSegment& s : segments) {
    const detect::KillEvent* near = nullptr;
    // For a kill at 12.0 with events at 10.5 and 13.0, the second is taken, being 1.0 away against
    // 1.5. The strict comparison is what keeps the first of two equal distances.
    for (const detect::KillEvent& e : events)
      if (!near || std::abs(e.kill - s.kill) < std::abs(near->kill - s.kill)) near = &e;
    // Without any event the empty one stands in, so each field below falls to its default and
    // banner_time becomes null.
    detect::KillEvent none;
    const detect::KillEvent& e = near ? *near : none;
    // The segment's own kind wins over the event's, and "elim" is the last resort. It is
    // lower-cased because kind_confidence and the scout's "finish" test compare exact lower-case
    // text.
    std::string kind = !s.kind.empty() ? s.kind : (!e.kind.empty() ? e.kind : "elim");
    kind = core::lower(kind);
    std::string source = e.source && !e.source->empty() ? *e.source : default_source(game);
    // A confidence of exactly 0 is treated as not given and replaced by the value for the kind.
    double confidence = e.confidence && *e.confidence != 0 ? *e.confidence : kind_confidence(kind);
    // Evidence text is kept short: it is shown in the review list, not re-read.
    std::string text;
    size_t chars = 0;
    for (char c : e.raw) {
      // In UTF-8 the bytes after a character's first have the form 10xxxxxx. Counting only first
      // bytes limits the text to 120 characters, not bytes, and stopping at the start of the 121st
      // never cuts a character in half.
      bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (starts_char && ++chars > 120) break;
      text += c;
    }
    Json seg = s.to_json();
    seg["kind"] = kind;
    seg["source"] = source;
    seg["confidence"] = confidence;
    seg["evidence"] = Json{{"source", source},
                           {"text", text},
                           {"banner_time", near ? Json(e.banner) : Json()},
                           {"finish_of", e.finish_of ? Json(*e.finish_of) : Json()},
                           {"audio_spike_used", false}};
    out.push_back(std::move(seg));
  }
  return out;
}

// The events are kept beside the finished segments because the worthiness score is worked out from
// the events, while the ledger and the page get the segments.
struct Detected {
  std::vector<detect::KillEvent> events;
  Json segments;
};

// The one path from file to segments, used by both the single-clip job and the scout, so both
// store the same shape. Exceptions from the detector pass through to the worker.
Detected detect_clip(const fs::path& path, const std::string& game, const std::string& policy,
                     const detect::Progress& progress) {
  detect::Detection d = detect::detect_game(path, game, progress, policy);
  std::vector<detect::KillSegment> segments = detect::events_to_segments(d.events, d.duration);
  return {d.events, decorate(d.events, segments, game)};
}

// The clip's entry when it is still in the ledger and its file is present.
std::optional<Json> present_clip(library::Library& lib, const std::string& id) {
  std::optional<Json> entry = lib.get(id);
  if (!entry) return std::nullopt;
  std::error_code ec;
  fs::path path = entry->value("path", std::string());
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return entry;
}

// A failed scoring must not cost the user the detected kills, so it gives a zero score with the
// members score_line reads and the error's type in the reasons. The segment count is used only in
// that case.
Json worthiness(const std::vector<detect::KillEvent>& events, const fs::path& path,
                size_t segments) {
  try {
    return detect::scout::enrich(events, path).to_json();
  } catch (const std::exception& e) {
    return Json{{"score", 0.0},
                {"kind", "elim"},
                {"hook", ""},
                {"kills", segments},
                {"alive", nullptr},
                {"pros", Json::array()},
                {"best_kill", nullptr},
                {"reasons", Json::array({"scout:" + detect::scout::error_type_name(e)})}};
  }
}

// Two segments read as "found 2 kills: elim@12s, knock@31s", and an empty list as "found 0 kills:
// none".
std::string found_line(const Json& segments) {
  size_t n = segments.size();
  std::string list;
  for (const Json& s : segments) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{}@{:.0f}s", s.value("kind", ""), s.value("kill", 0.0));
  }
  return fmt::format("found {} kill{}: {}", n, n == 1 ? "" : "s", list.empty() ? "none" : list);
}

// A score of 0.87 of kind multi with 12 alive reads "clip score 87% (multi, 12 alive)"; the pros
// and the hook are added only when there are some. A missing or null alive count is shown as
// "None".
std::string score_line(const Json& meta) {
  double score =
      meta.contains("score") && meta["score"].is_number() ? meta["score"].get<double>() : 0.0;
  std::string alive = meta.contains("alive") && meta["alive"].is_number_integer()
                          ? std::to_string(meta["alive"].get<long long>())
                          : "None";
  std::string line = fmt::format("clip score {}% ({}, {} alive)",
                                 static_cast<long long>(core::round_half_even(score * 100, 0)),
                                 meta.value("kind", ""), alive);
  if (meta.contains("pros") && meta["pros"].is_array() && !meta["pros"].empty()) {
    std::string pros;
    for (const Json& p : meta["pros"])
      pros += (pros.empty() ? "" : ", ") + (p.is_string() ? p.get<std::string>() : p.dump());
    line += ", PRO: " + pros;
  }
  std::string hook = meta.value("hook", "");
  if (!hook.empty()) line += " -> '" + hook + "'";
  return line;
}

// Body of the detached thread behind the autokills route. Exceptions in the work are caught here,
// since one that left the thread would end the whole process. `step` is moved along before each
// stage so that a failure is reported with the stage it came from.
void run_detection(ServiceContext& ctx, const std::string& id, const std::string& clip_id,
                   bool save, const std::string& game_in, const std::string& policy_in) {
  JobRegistry& jobs = *ctx.jobs;
  library::Library& lib = *ctx.library;
  auto log = [&](const std::string& line) { jobs.log(id, line); };
  std::string step = "detection";
  try {
    // The route has only checked the id. The file is tested here, and the clip may also have been
    // removed since the job was created.
    std::optional<Json> entry = present_clip(lib, clip_id);
    if (!entry) throw Error("clip file missing");
    auto policy = policy_of(Json{{"finish_policy", policy_in}});
    if (!policy) throw Error("finish policy must be fold, separate, or ignore");
    auto game = game_of(Json{{"game", game_in}});
    if (!game) throw Error("game must be fortnite or valorant");
    fs::path path = entry->value("path", std::string());
    log(fmt::format("scanning {} with the {} POV detector ({} finish handling)...",
                    entry->value("name", path.filename().string()), capitalised(*game), *policy));
    double last = 0;
    auto progress = [&](double fraction, const std::string& message) {
      // Lets a line through only after a gain of at least five points since the last one: 0.03 is
      // silent, 0.06 is logged, and 0.10 is silent again. Without it the detector's reports could
      // flood the job's log.
      if (fraction < last + 0.05) return;
      last = fraction;
      log(fmt::format("{}%  {}", static_cast<long long>(fraction * 100), message));
    };
    Detected d = detect_clip(path, *game, *policy, progress);

    step = "worthiness";
    Json meta = worthiness(d.events, path, d.segments.size());
    step = "ledger";
    // A run that finds nothing does not overwrite segments already stored, even when saving was
    // asked for, and the result then says saved is false.
    bool saved = save && !d.segments.empty();
    if (saved) lib.set_segments(clip_id, d.segments);
    // The segments are stored by now, so a score that cannot be written only goes to the service
    // log. The page still gets it in the job's result.
    try {
      lib.set_meta(clip_id, meta);
    } catch (const std::exception& e) {
      core::log_line(std::string("detection ") + id + ": worthiness not stored: " + e.what());
    }
    log(found_line(d.segments));
    log(score_line(meta));
    // The result and the status go in through one update, so the data is written together with the
    // "done" that a polling page waits for.
    jobs.update(id, [&](Json& job) {
      job["segments"] = d.segments;
      job["result"] = Json{
          {"count", d.segments.size()}, {"segments", d.segments}, {"saved", saved}, {"meta", meta}};
      job["status"] = "done";
    });
  } catch (const std::exception& e) {
    fail_job(jobs, id, step, e);
    core::log_line("detection " + id + " failed: " + e.what());
  }
}

void run_scout(ServiceContext& ctx, const std::string& id, const std::vector<std::string>& ids,
               const std::string& game_in, const std::string& policy) {
  JobRegistry& jobs = *ctx.jobs;
  library::Library& lib = *ctx.library;
  auto log = [&](const std::string& line) { jobs.log(id, line); };
  std::string step = "scout";
  try {
    // A fresh locate per scout: the recording set-up may have changed since the last one.
    detect::reset_located_cache();
    std::vector<Json> clips;
    // Clips that are gone or whose file is missing are left out without a message; the scout fails
    // only when none remain.
    for (const std::string& cid : ids)
      if (auto entry = present_clip(lib, cid)) clips.push_back(std::move(*entry));
    if (clips.empty()) throw Error("no readable source clips were selected for Scout");
    auto game = game_of(Json{{"game", game_in}});
    if (!game) throw Error("game must be fortnite or valorant");
    size_t n = clips.size();
    log(fmt::format(
        "Scout is reviewing {} source file(s) with the {} POV detector. This uses visual HUD "
        "evidence, never audio spikes.",
        n, capitalised(*game)));
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const Json& entry = clips[i];
      std::string cid = entry.value("id", std::string());
      fs::path path = entry.value("path", std::string());
      std::string name = entry.value("name", path.filename().string());
      step = "detection of " + name;
      log(fmt::format("[{}/{}] {}", i + 1, n, name));
      // Progress is logged once per tenth, and the counter starts anew for each clip. Starting at
      // -1 lets the 0% report through; 0.37 then logs "30%", and 0.39 falls into the same tenth
      // and is dropped.
      long long bucket_logged = -1;
      auto progress = [&](double fraction, const std::string& message) {
        long long bucket = static_cast<long long>(fraction * 10);
        if (bucket <= bucket_logged) return;
        bucket_logged = bucket;
        log(fmt::format("  {}% {}", std::min<long long>(100, bucket * 10), message));
      };
      // A detector exception leaves the loop and fails the whole job under the step named after
      // this clip. Segments of the clips before it are already stored and stay.
      Detected d = detect_clip(path, *game, policy, progress);
      // The scout stores what it finds without a save switch, but a clip without finds keeps the
      // segments it had.
      if (!d.segments.empty()) {
        lib.set_segments(cid, d.segments);
        total += d.segments.size();
      }
      // Unlike a detection failure, this one stays with the clip: it is logged, and the scout goes
      // on to the next. No substitute score is stored, as the single-clip job would do.
      try {
        lib.set_meta(cid, detect::scout::enrich(d.events, path).to_json());
      } catch (const std::exception& e) {
        log("  worthiness details unavailable (" + detect::scout::error_type_name(e) +
            "); candidates remain reviewable");
      }
      // Counted for the log line alone; nothing is stored from it. A finish is held whatever its
      // confidence, other kinds only below the limit, so a knock at 0.86 is not held and an
      // unlisted kind at 0.72 is.
      size_t held = 0;
      for (const Json& s : d.segments)
        if (s.value("kind", "") == "finish" || s.value("confidence", 1.0) < HOLD_BELOW) ++held;
      log(fmt::format("  found {} candidate(s); {} held for review", d.segments.size(), held));
    }
    step = "inventory";
    // Read after the loop, so that the counts take in the segments just stored.
    Json counts = lib.workflow_inventory()["counts"];
    jobs.update(id, [&](Json& job) {
      job["result"] = Json{{"found", total},
                           {"counts", counts},
                           {"audio_spikes_used", false},
                           {"message",
                            "Scout finished. Review uncertain moments, then build a Pristine "
                            "timeline."}};
      job["status"] = "done";
      // Added in the same update that sets "done", so the closing line does not come in a separate
      // step after the job has already ended.
      job["log"].push_back(fmt::format(
          "Scout complete: {} visual kill candidate(s). Nothing was rejected invisibly.", total));
    });
  } catch (const std::exception& e) {
    fail_job(jobs, id, step, e);
    core::log_line("scout " + id + " failed: " + e.what());
  }
}

// The scout and plan routes call this first, before reading the body. Marking kills in one clip
// and reviewing moments do not, so they go on working with the switch off.
void require_pristine(const ServiceContext& ctx) {
  if (!pristine_auto_enabled(ctx.paths)) throw HttpError(503, PRISTINE_DISABLED_DETAIL);
}

// A number as the page sends it: a JSON number or text that reads whole as one.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  // Booleans count as 1 and 0 here, so a beat_duration of false takes the same path as 0 and gets
  // the default.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s = core::trim(v.get<std::string>());
    try {
      size_t used = 0;
      double x = std::stod(s, &used);
      // stod stops at the first character it cannot use, so the length test is what refuses
      // "12px". Trimming beforehand lets "2.5 " through. Text that is no number, or too large for
      // one, throws and ends as absent.
      if (used == s.size() && std::isfinite(x)) return x;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Checks the options one by one, each with its own 400, then runs the planner over a fresh scan of
// the library. An option the body leaves out, or sends as null or empty text, takes a default;
// only values that pass reach the planner.
Json plan_answer(ServiceContext& ctx, const Json& body) {
  director::PlanOptions o;
  o.mode = core::lower(text_of(body, "mode"));
  if (o.mode.empty()) o.mode = "selected";
  o.style = core::upper(text_of(body, "style"));
  if (o.style.empty()) o.style = "PRISTINE";
  if (o.style != "PRISTINE" && o.style != "PRISTINE_HYPE")
    throw HttpError(400, "Pristine Auto style must be PRISTINE or PRISTINE_HYPE");
  std::string order = core::lower(text_of(body, "order_policy"));
  if (!order.empty()) {
    if (order != director::ORDER_SELECTED && order != director::ORDER_STORY)
      throw HttpError(400, "order_policy must be selected or story");
    // Set only when the body names one; otherwise the value PlanOptions starts with stays in
    // force. The window policy works the same way.
    o.order_policy = order;
  }
  std::string window = core::lower(text_of(body, "window_policy"));
  if (!window.empty()) {
    if (window != director::WINDOW_SOURCE && window != director::WINDOW_BEAT)
      throw HttpError(400, "window_policy must be source or beat");
    o.window_policy = window;
  }
  if (body.contains("preserve_context") && !body["preserve_context"].is_null())
    o.preserve_context = core::truthy(body["preserve_context"]);
  if (body.contains("beat_duration") && !body["beat_duration"].is_null()) {
    auto beat = number_of(body["beat_duration"]);
    if (!beat || *beat < 0) throw HttpError(400, "beat_duration must be a positive number");
    // Zero is let through the check above and stands for the default beat length; negative and
    // unreadable values are refused.
    o.beat_duration = *beat == 0 ? director::DEFAULT_BEAT_DURATION : *beat;
  }
  o.include_used = body.contains("include_used") && core::truthy(body["include_used"]);
  if (body.contains("max_clips") && !body["max_clips"].is_null()) {
    auto most = number_of(body["max_clips"]);
    // The limit comes before the cast because converting a double outside the range of int is
    // undefined. Fractions are cut off: 7.9 gives 7, and 0.4 gives 0, which then means the default
    // number.
    if (!most || std::abs(*most) > 1e6) throw HttpError(400, "max_clips must be a whole number");
    int whole = static_cast<int>(std::trunc(*most));
    o.max_clips = whole == 0 ? director::DEFAULT_MAX_CLIPS : whole;
  }
  Json timeline =
      body.contains("clips") && body["clips"].is_array() ? body["clips"] : Json::array();
  std::vector<Json> entries = ctx.library->scan();
  Json result;
  try {
    // An HttpError is caught ahead of the general handler so that it keeps its own status. Any
    // other standard exception is taken as a request the planner could not use and becomes a 400
    // with its text.
    result = director::plan(entries, timeline, o);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
  bool no_clips =
      !result.contains("clips") || !result["clips"].is_array() || result["clips"].empty();
  // Clips alone are not enough: a plan whose summary counts no kill anchors is refused with the
  // same 409 as one without clips.
  bool no_anchor = result["summary"].value("kill_anchors", 0) == 0;
  if (no_clips || no_anchor)
    throw HttpError(409,
                    "No confirmed, unused kill moments cleared Pristine Auto. Open Review Center "
                    "or mark a kill manually.");
  return result;
}

}  // namespace

void install_detect_routes(httplib::Server& http, ServiceContext& ctx) {
  http.Post(R"(/api/clips/([^/]+)/autokills)",
            [&ctx](const httplib::Request& req, httplib::Response& res) {
              std::string clip_id = req.matches[1];
              if (!ctx.library->get(clip_id)) throw HttpError(400, "unknown clip");
              Json body = body_or_empty(req);
              // Saving is the default; the body has to send a false value to get the detection
              // without storing its segments.
              bool save = !body.contains("save") || core::truthy(body["save"]);
              auto [game, policy] = game_and_policy(body);
              // The job must exist before the thread starts, since the worker logs to this id at
              // once. The thread takes copies of the strings because the request is gone while it
              // runs, but it keeps a reference to ctx, which must outlive it.
              std::string id = ctx.jobs->create(Json{{"segments", nullptr}});
              std::thread([&ctx, id, clip_id, save, game, policy] {
                run_detection(ctx, id, clip_id, save, game, policy);
              }).detach();
              send_json(res, Json{{"job", id}});
            });

  http.Post("/api/pristine/scout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    require_pristine(ctx);
    Json body = body_or_empty(req);
    std::vector<std::string> ids;
    // Leaving ids out means the whole library, while an empty list does not: it ends in the 400
    // below, so clearing the selection cannot start a scan of everything.
    if (!body.contains("ids") || body["ids"].is_null()) {
      for (const Json& entry : ctx.library->scan()) ids.push_back(entry.value("id", ""));
    } else {
      if (!body["ids"].is_array()) throw HttpError(400, "ids must be a list of clip ids");
      for (const Json& v : body["ids"]) {
        // An id sent as a number is read as its text, 7 as "7". Ids the ledger does not know are
        // dropped, and the request fails only if none are left.
        std::string cid = v.is_string() ? v.get<std::string>() : v.dump();
        // Each clip once: scouting it twice would only repeat the same work.
        if (ctx.library->get(cid) && std::find(ids.begin(), ids.end(), cid) == ids.end())
          ids.push_back(cid);
      }
      if (ids.empty()) throw HttpError(400, "none of the selected clips are still available");
    }
    auto [game, policy] = game_and_policy(body);
    std::string id = ctx.jobs->create(Json{{"kind", "scout"}});
    std::thread([&ctx, id, ids, game, policy] { run_scout(ctx, id, ids, game, policy); }).detach();
    send_json(res, Json{{"job", id}});
  });

  http.Post("/api/pristine/plan", [&ctx](const httplib::Request& req, httplib::Response& res) {
    require_pristine(ctx);
    send_json(res, plan_answer(ctx, body_or_empty(req)));
  });

  http.Post("/api/candidates/review", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Confirm and restore lead to the same status, so a rejected moment comes back exactly as a
    // confirmed one. An action outside the table leaves the status absent and is refused below.
    static const struct {
      const char* action;
      std::string_view status;
    } ACTIONS[] = {{"confirm", director::AVAILABLE},
                   {"restore", director::AVAILABLE},
                   {"review", director::NEEDS_REVIEW},
                   {"reject", director::REJECTED}};
    Json body = body_or_empty(req);
    std::string segment_id = text_of(body, "segment_id");
    std::string action = core::lower(text_of(body, "action"));
    std::optional<std::string> status;
    for (const auto& row : ACTIONS)
      if (action == row.action) status = std::string(row.status);
    if (segment_id.empty() || !status)
      throw HttpError(400, "provide a segment_id and confirm, restore, review, or reject");
    Json review;
    try {
      // The reason is optional and arrives as "" when the body has none. An unknown segment id
      // comes back from the ledger as an exception and is turned into a 404.
      review = ctx.library->set_review(segment_id, *status, text_of(body, "reason"));
    } catch (const library::NotFoundError&) {
      throw HttpError(404, "unknown kill moment");
    }
    send_json(res, Json{{"ok", true}, {"candidate", review}});
  });
}

}  // namespace rvn::server
