// Short jobs: a marked kill of a library clip becomes a vertical short, one at a time or in
// batches, in the background job registry the renders use (same polling, same cancel). Each
// finished short is copied to the shorts folder. Short jobs only read the ledger: its use history
// belongs to accepted montages.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "library/library.h"
#include "server/http.h"
#include "server/jobs.h"
#include "server/routes.h"
#include "shorts/short.h"

namespace rvn::server {

namespace {

namespace fs = std::filesystem;

// The limit counts the selection as sent, before duplicates are dropped, so 25 entries with one
// repeat are refused. The refusal text in the batch route spells out 24, so both have to change
// together.
constexpr size_t BATCH_LIMIT = 24;
// Seconds kept around a kill; values from the page are clamped to this range.
constexpr double WINDOW_SIDE_MAX = 60.0;

// A value of the body as text: strings as they are, other values as JSON, absent or null as "".
std::string text_of(const Json& obj, const char* key) {
  // A value that is not an object reads as "", so a malformed batch item ends in the missing-file
  // refusal. The contains test has to come before the [] access, because reading an absent key of
  // a const object is not allowed.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
  return obj[key].is_string() ? obj[key].get<std::string>() : obj[key].dump();
}

// A number as the page sends it: a JSON number, or text that reads whole as one.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // stod stops at the first character it cannot use, so the count of used characters decides:
    // "2.5" uses 3 of 3 and passes, "2.5s" uses 3 of 4 and gives nullopt. Empty text makes stod
    // throw, which also ends in nullopt. "nan" and "inf" do parse, which is why callers test
    // isfinite as well.
    std::string s = core::trim(v.get<std::string>());
    try {
      size_t used = 0;
      double x = std::stod(s, &used);
      if (used == s.size()) return x;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// An absent or null value gives the fallback, which is not clamped. A number outside the range is
// moved to its edge and not refused: 75 becomes 60 and -2 becomes 0. Text that is no number, or a
// value that is not finite, is answered with 400.
double seconds_option(const Json& body, const char* key, double fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  auto x = number_of(body[key]);
  if (!x || !std::isfinite(*x))
    throw HttpError(400, std::string(key) + " must be a number of seconds");
  return std::clamp(*x, 0.0, WINDOW_SIDE_MAX);
}

// Only an absent or null game falls back to fortnite; an empty string is a given value and is
// refused. Case and outer spaces do not matter, so " Valorant " is accepted.
std::string game_of(const Json& body) {
  std::string game = body.contains("game") && !body["game"].is_null()
                         ? core::lower(core::trim(text_of(body, "game")))
                         : "fortnite";
  if (game != "fortnite" && game != "valorant")
    throw HttpError(400, "game must be fortnite or valorant");
  return game;
}

// The options every short of a request shares: game, window, layout.
shorts::ShortOptions shared_options(const Json& body) {
  shorts::ShortOptions o;
  o.game = game_of(body);
  o.pre = seconds_option(body, "pre", shorts::DEFAULT_PRE);
  o.post = seconds_option(body, "post", shorts::DEFAULT_POST);
  // A layout failure is rethrown as HttpError because the service's exception handler turns other
  // exceptions into a plain 500; this way the page gets a 400 with the reason.
  try {
    shorts::choose_layout(text_of(body, "layout"), o);
  } catch (const Error& e) {
    throw HttpError(400, e.what());
  }
  return o;
}

struct SourceFile {
  fs::path path;
  std::string name;
};

// The ledger clip's file, when the clip is in the ledger and its file exists.
std::optional<SourceFile> source_file(library::Library& lib, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto entry = lib.get(id);
  if (!entry) return std::nullopt;
  SourceFile f{entry->value("path", std::string()), entry->value("name", std::string())};
  // With an error_code a failing file check counts as "no such file" and does not throw, so
  // callers have a single missing case to handle.
  std::error_code ec;
  if (f.path.empty() || !fs::is_regular_file(f.path, ec)) return std::nullopt;
  if (f.name.empty()) f.name = f.path.filename().string();
  return f;
}

// "SkipShort" for rvn::shorts::SkipShort: the failure's kind as a batch error names it.
std::string kind_of(const std::exception& e) {
  std::string name = failure_type_name(e);
  auto cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// The OUT_DIR file of a job's short: the delivered name with the job (and the batch position),
// so two shorts of one clip never replace each other's preview.
std::string job_file_name(const fs::path& src, const std::string& job, int position = 0) {
  // With the stem "ace", job "j7" and position 3 the name is "ace_short_j7_3.mp4". Position 0
  // means a single short and adds no number, so batch positions have to start at 1.
  std::string name = shorts::short_stem(src) + "_short_" + job;
  if (position > 0) name += "_" + std::to_string(position);
  return name + ".mp4";
}

// Runs on a detached thread, where an escaping exception would end the whole process, so the work
// sits inside a try that turns failures into job state. The options come by value because the
// output name is filled in here.
void run_single(ServiceContext& ctx, const std::string& id, const std::string& clip_id,
                shorts::ShortOptions options) {
  JobRegistry& jobs = *ctx.jobs;
  // The handle is kept as well as the scope, because the catch below asks it whether an exception
  // came from a cancel or from a real failure.
  const core::CancelHandle cancel = jobs.cancel_token(id);
  core::CancelScope cancel_scope(cancel);
  std::string step = "source";
  try {
    // The route only checked that the id is in the ledger. A file that is gone therefore shows up
    // here, as a failed job and not as a 400.
    auto src = source_file(*ctx.library, clip_id);
    if (!src) throw Error("clip file missing -- re-add it");
    jobs.log(id, "trimming to the kill + rendering the short...");
    // The step changes before the work it names, so fail_job receives the stage that was running
    // when the exception came.
    step = "short";
    options.out_name = job_file_name(src->path, id);
    fs::path made = shorts::short_from_clip(src->path, ctx.paths.out_dir, options);

    step = "desktop copy";
    // Starts as the rendered file, so a failed copy still leaves a valid path for the DONE line.
    // Such a job ends as done, with the failure in its log and no "saved_to".
    fs::path delivered = made;
    try {
      fs::create_directories(ctx.paths.shorts_out);
      fs::path target = free_target(ctx.paths.shorts_out, shorts::short_file_name(src->path));
      // With copy_options::none an existing target is an error, so a file that takes the name
      // after free_target chose it is not overwritten.
      fs::copy_file(made, target, fs::copy_options::none);
      delivered = target;
      jobs.update(id, [&](Json& job) { job["saved_to"] = target.string(); });
      jobs.log(id, "saved to " + target.string());
    } catch (const std::exception& e) {
      jobs.log(id, std::string("(could not copy to Desktop: ") + e.what() + ")");
    }
    // Done only once the copy is settled, so a poller that sees "done" also sees "saved_to".
    jobs.update(id, [&](Json& job) {
      // The result names the file in out_dir, not the delivered copy, so it holds whether or not
      // the copy worked.
      job["result"] = "/output/" + made.filename().string();
      job["status"] = "done";
      job["log"].push_back("DONE -> " + delivered.string());
    });
  } catch (const std::exception& e) {
    // Any exception that arrives once the token is cancelled counts as the cancel. The job then
    // ends as "done" with a null result and a null error, and fail_job is not called.
    if (cancel && cancel->cancelled()) {
      jobs.update(id, [&](Json& job) {
        job["status"] = "done";
        job["result"] = nullptr;
        job["error"] = nullptr;
        job["log"].push_back("Cancelled: the short was stopped and its unfinished files removed.");
      });
      return;
    }
    fail_job(jobs, id, step, e);
    core::log_line("short " + id + " failed: " + e.what());
  }
}

// One entry the batch route has accepted: the id had an existing file at that time and the kill is
// finite. An empty hook means the batch's hook is used.
struct BatchItem {
  std::string id;
  double kill = 0;
  std::string hook;
};

// Makes the shorts one after another in the order given. A failing item is recorded in errors and
// the loop goes on; the outer catch is for what stops the whole batch, such as a shorts folder
// that cannot be created.
void run_batch(ServiceContext& ctx, const std::string& id, const std::vector<BatchItem>& items,
               shorts::ShortOptions shared, const std::string& batch_hook) {
  JobRegistry& jobs = *ctx.jobs;
  const core::CancelHandle cancel = jobs.cancel_token(id);
  core::CancelScope cancel_scope(cancel);
  const int n = static_cast<int>(items.size());
  Json made = Json::array(), errors = Json::array();
  // Captures made and errors by reference, so a call publishes both lists as they stand at that
  // moment. Skipped and failed items count as finished too.
  auto progress = [&](int finished) {
    jobs.update(id, [&](Json& job) {
      job["progress"] = {{"total", n}, {"finished", finished}, {"items", made}, {"errors", errors}};
    });
  };
  bool cancelled = false;
  try {
    fs::create_directories(ctx.paths.shorts_out);
    progress(0);
    // Counts from 1 because the same number serves as the log prefix, the rank and the file name
    // position, where 0 would mean "no position".
    for (int i = 1; i <= n && !cancelled; ++i) {
      const BatchItem& item = items[i - 1];
      const std::string p = fmt::format("[{}/{}] ", i, n);
      if (cancel && cancel->cancelled()) {
        jobs.log(id, "Batch cancelled before the remaining items.");
        cancelled = true;
        break;
      }
      // Looked up again although the route did so, because the file can vanish while earlier items
      // render. That costs this item only, not the batch.
      auto src = source_file(*ctx.library, item.id);
      if (!src) {
        std::string text = (item.id.empty() ? "unknown clip" : item.id) + ": source file missing";
        errors.push_back({{"id", item.id}, {"error", text}});
        jobs.log(id, p + text);
        progress(i);
        continue;
      }
      jobs.log(id, p + "trimming " + src->name + " around the marked kill...");
      try {
        // A fresh copy for the item, so its kill, hook, rank and file name do not carry over to
        // the next one.
        shorts::ShortOptions o = shared;
        o.kill = item.kill;
        o.hook = !item.hook.empty() ? item.hook : batch_hook;
        o.rank = i;
        o.out_name = job_file_name(src->path, id, i);
        fs::path short_file = shorts::short_from_clip(src->path, ctx.paths.out_dir, o);
        fs::path target = free_target(ctx.paths.shorts_out, shorts::short_file_name(src->path));
        fs::copy_file(short_file, target, fs::copy_options::none);
        // Added only after the copy succeeded, so an entry in made has both a preview url and a
        // saved file. Unlike in a single job, a failed copy puts the item in errors.
        made.push_back({{"id", item.id},
                        {"name", src->name},
                        {"url", "/output/" + short_file.filename().string()},
                        {"saved_to", target.string()}});
        jobs.log(id, p + "done -> " + target.string());
      } catch (const std::exception& e) {
        // An item stopped by a cancel is not listed as an error; the flag ends the loop.
        if (cancel && cancel->cancelled()) {
          jobs.log(id, p + "stopped: the short was not finished.");
          jobs.log(id, "Batch cancelled before the remaining items.");
          cancelled = true;
        } else {
          errors.push_back(
              {{"id", item.id}, {"name", src->name}, {"error", kind_of(e) + ": " + e.what()}});
          jobs.log(id, p + "skipped: " + e.what());
        }
      }
      progress(i);
    }
    // A batch in which nothing worked fails as a job through the catch below. One success is
    // enough for "done", with the failures listed beside it, and a cancelled batch ends as "done"
    // even with a count of 0.
    if (made.empty() && !errors.empty() && !cancelled)
      throw Error("no Shorts were produced; see the per-clip errors above");
    const std::string folder = ctx.paths.shorts_out.string();
    jobs.update(id, [&](Json& job) {
      job["result"] = {{"count", made.size()}, {"items", made}, {"errors", errors}};
      job["status"] = "done";
      job["log"].push_back(
          cancelled ? fmt::format("Cancelled: {} Short(s) finished before the stop are in {}",
                                  made.size(), folder)
                    : fmt::format("DONE -> {} Short(s) saved to {}", made.size(), folder));
    });
  } catch (const std::exception& e) {
    fail_job(jobs, id, "batch", e);
    core::log_line("short batch " + id + " failed: " + e.what());
  }
}

}  // namespace

// Both routes check their input before a job is created, so a bad request gets a 400 and leaves no
// job behind. The answer carries only the job id to poll while a detached thread works. That
// thread holds ctx by reference, so ctx has to outlive it.
void install_short_routes(httplib::Server& http, ServiceContext& ctx) {
  http.Post("/api/short", [&ctx](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    if (!body.is_object()) body = Json::object();
    std::string clip_id = text_of(body, "id");
    if (clip_id.empty() || !ctx.library->get(clip_id)) throw HttpError(400, "unknown clip");
    shorts::ShortOptions o = shared_options(body);
    // The kill is optional here, and without it the default of ShortOptions stays. The batch route
    // demands one for each item.
    if (body.contains("kill") && !body["kill"].is_null()) {
      auto kill = number_of(body["kill"]);
      if (!kill || !std::isfinite(*kill))
        throw HttpError(400, "kill must be a number of seconds: " + body["kill"].dump());
      o.kill = *kill;
    }
    o.hook = text_of(body, "hook");
    std::string id = ctx.jobs->create();
    // Id, clip and options are captured by value, because the handler's locals are gone once it
    // returns.
    std::thread([&ctx, id, clip_id, o] { run_single(ctx, id, clip_id, o); }).detach();
    send_json(res, Json{{"job", id}});
  });

  http.Post("/api/short/batch", [&ctx](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    if (!body.is_object()) body = Json::object();
    if (!body.contains("items") || !body["items"].is_array() || body["items"].empty())
      throw HttpError(400, "no marked kills selected for Shorts");
    const Json& raw = body["items"];
    if (raw.size() > BATCH_LIMIT)
      throw HttpError(400, "batch Shorts are limited to 24 kills at a time");
    shorts::ShortOptions shared = shared_options(body);

    std::vector<BatchItem> items;
    std::set<std::pair<std::string, double>> seen;
    // One bad item refuses the whole selection, since the job is created only after this loop.
    for (const Json& r : raw) {
      std::string clip_id = text_of(r, "id");
      auto src = source_file(*ctx.library, clip_id);
      if (!src)
        throw HttpError(400,
                        "source file missing for " + (clip_id.empty() ? "unknown clip" : clip_id));
      if (!r.contains("kill") || r["kill"].is_null())
        throw HttpError(400, (src->name.empty() ? clip_id : src->name) + " has no marked kill");
      auto kill = number_of(r["kill"]);
      if (!kill || !std::isfinite(*kill))
        throw HttpError(400, "bad Short selection: kill is not a number: " + r["kill"].dump());
      // The same kill picked twice (from the library and the timeline) makes one short.
      if (!seen.insert({clip_id, core::round_half_even(*kill, 3)}).second) continue;
      // Rounding serves the comparison only; the item keeps the exact kill. For one clip 12.3401
      // and 12.3404 both round to 12.34, so the second is dropped together with its hook.
      items.push_back({clip_id, *kill, text_of(r, "hook")});
    }
    if (items.empty()) throw HttpError(400, "no unique marked kills selected for Shorts");
    std::string id = ctx.jobs->create();
    std::thread([&ctx, id, items, shared, hook = text_of(body, "hook")] {
      run_batch(ctx, id, items, shared, hook);
    }).detach();
    // The count is taken after duplicates are dropped, so it can be smaller than the selection
    // sent.
    send_json(res, Json{{"job", id}, {"count", items.size()}});
  });
}

}  // namespace rvn::server
