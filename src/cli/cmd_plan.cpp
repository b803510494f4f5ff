// `reelvane plan LIBRARY_JSON_OR_DATA_DIR [--mode selected|scout] [--style PRISTINE|PRISTINE_HYPE]
// [--beat-duration B] [--timeline FILE] [--include-used] [--max-clips N] ...`: the Pristine Auto
// draft of a clip ledger, printed as JSON, so a draft can be inspected without the page.
//
// The ledger is only read: the present clips are its entries whose files still exist (a listing
// in the service would also register new files of the clip folder, which hold no moments yet).
// Exits 0 when the draft holds at least one kill, 1 when nothing cleared Pristine Auto.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "director/planner.h"

namespace {

namespace fs = std::filesystem;
using rvn::Error;
using rvn::Json;

// A ledger file itself, a clip folder holding one, or a data folder whose clip folder holds one.
fs::path ledger_file(const fs::path& given) {
  // Lookup failures are folded into "not found" through the error_code, so the caller sees this
  // function's own messages rather than a filesystem exception.
  std::error_code ec;
  if (fs::is_regular_file(given, ec)) return given;
  if (!fs::is_directory(given, ec)) throw Error("no such file or folder: " + given.string());
  // The order decides when both files exist: a library.json directly in the given folder wins over
  // the one in its montage-clips folder.
  for (const fs::path& candidate :
       {given / "library.json", given / "montage-clips" / "library.json"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  throw Error("no library.json in " + given.string() + " or in its montage-clips folder");
}

// Returns copies of the usable entries without their ids. An unreadable ledger throws, whereas a
// single unusable entry is just left out.
std::vector<Json> present_clips(const fs::path& ledger) {
  bool corrupt = false;
  std::optional<Json> data = rvn::core::read_json_file(ledger, &corrupt);
  if (!data || corrupt) throw Error("the ledger is not readable JSON: " + ledger.string());
  std::vector<Json> entries;
  auto clips = data->find("clips");
  // Valid JSON without a "clips" object counts as an empty ledger, not as an error.
  if (clips == data->end() || !clips->is_object()) return entries;
  for (const auto& [id, entry] : clips->items()) {
    if (!entry.is_object()) continue;
    std::error_code ec;
    // An entry without a path gets the empty default and is dropped by the next test, as is one
    // whose file has been moved or deleted.
    std::string path = entry.value("path", "");
    if (!path.empty() && fs::is_regular_file(path, ec)) entries.push_back(entry);
  }
  return entries;
}

// A timeline file: a list of items, or an object holding one under "clips" (a plan request).
Json read_timeline(const fs::path& file) {
  std::optional<Json> data = rvn::core::parse_json(rvn::core::read_file(file));
  if (!data) throw Error("the timeline is not JSON: " + file.string());
  // This test precedes the list test because a plan request is an object: {"clips": [...]} yields
  // the inner list, while an object without "clips" falls through to the error below.
  if (data->is_object() && data->contains("clips")) return (*data)["clips"];
  if (!data->is_array()) throw Error("the timeline must be a list of clips: " + file.string());
  return *data;
}

rvn::cli::CommandRegistration plan(
    "plan",
    "Draft a Pristine Auto montage from a clip ledger (library.json, its clip folder or the data "
    "folder) and print the plan as JSON: the fitted clips, every excluded moment with its reason, "
    "and the summary. Exits 1 when no confirmed, unused kill moment cleared Pristine Auto",
    [](CLI::App& app) {
      // The two empty policy strings and the two context flags mean "not given" until the user
      // sets them, which lets the runner leave the matching PlanOptions fields untouched.
      struct Options {
        std::string source;
        std::string mode = "selected";
        std::string style = "PRISTINE";
        double beat_duration = rvn::director::DEFAULT_BEAT_DURATION;
        std::string timeline;
        bool include_used = false;
        int max_clips = rvn::director::DEFAULT_MAX_CLIPS;
        std::string order_policy;
        std::string window_policy;
        bool preserve_context = false;
        bool drop_context = false;
      };
      // Held by both the option bindings' setup and the runner, so the parsed values are still
      // there when the runner is called.
      auto o = std::make_shared<Options>();
      app.add_option("LIBRARY_JSON_OR_DATA_DIR", o->source,
                     "The ledger: library.json, the clip folder that holds it, or the data folder")
          ->required();
      app.add_option("--mode", o->mode,
                     "selected: keep the timeline's order and in/out points; "
                     "scout: every saved detector moment, as a story arc")
          ->check(CLI::IsMember({"selected", "scout"}, CLI::ignore_case))
          ->capture_default_str();
      app.add_option("--style", o->style, "Pristine style whose pacing fits the windows")
          ->check(CLI::IsMember({"PRISTINE", "PRISTINE_HYPE"}, CLI::ignore_case))
          ->capture_default_str();
      // The check refuses values below 0 and above 60 at parsing. A 0 passes and is handed to the
      // planner unchanged, since no conversion to 0.5 happens in this command.
      app.add_option("--beat-duration", o->beat_duration,
                     "Seconds per beat of the song (0 means 0.5; fitted within 0.25-1.25)")
          ->check(CLI::Range(0.0, 60.0))
          ->capture_default_str();
      app.add_option("--timeline", o->timeline,
                     "JSON file of timeline items (a list, or an object with \"clips\"); "
                     "selected mode plans from it")
          ->check(CLI::ExistingFile);
      app.add_flag("--include-used", o->include_used,
                   "Offer moments already in an accepted montage again");
      // There is no range check here, so a value below 1 reaches the planner as typed.
      app.add_option("--max-clips", o->max_clips, "Most kill moments in the draft (below 1: 1)")
          ->capture_default_str();
      app.add_option("--order-policy", o->order_policy,
                     "selected or story (default by mode: selected, scout: story)")
          ->check(CLI::IsMember({"selected", "story"}, CLI::ignore_case));
      app.add_option("--window-policy", o->window_policy,
                     "source or beat (default by mode: selected: source, scout: beat)")
          ->check(CLI::IsMember({"source", "beat"}, CLI::ignore_case));
      // Kept in a variable so that --drop-context can exclude it. Giving both flags is a parse
      // error, and so at most one of the two assignments to preserve_context in the runner takes
      // effect.
      auto* keep = app.add_flag("--preserve-context", o->preserve_context,
                                "Keep kill-less timeline pieces (default in selected mode)");
      app.add_flag("--drop-context", o->drop_context, "Leave kill-less timeline pieces out")
          ->excludes(keep);
      return [o] {
        rvn::director::PlanOptions options;
        options.mode = o->mode;
        // The case-blind check lets "pristine_hype" through, and upper-casing makes sure the
        // planner gets PRISTINE_HYPE.
        options.style = rvn::core::upper(o->style);
        options.beat_duration = o->beat_duration;
        options.include_used = o->include_used;
        options.max_clips = o->max_clips;
        // A policy is copied only when one was typed. Copying the empty string would replace the
        // default that depends on the mode.
        if (!o->order_policy.empty()) options.order_policy = o->order_policy;
        if (!o->window_policy.empty()) options.window_policy = o->window_policy;
        // With neither flag given, preserve_context keeps the value PlanOptions starts with, which
        // is a different state from false.
        if (o->preserve_context) options.preserve_context = true;
        if (o->drop_context) options.preserve_context = false;

        // The ledger is located and read before the timeline, so when both are bad the ledger's
        // error is the one reported.
        std::vector<Json> entries = present_clips(ledger_file(o->source));
        // Without --timeline the planner receives an empty list, in selected mode too.
        Json timeline = o->timeline.empty() ? Json::array() : read_timeline(o->timeline);
        Json result = rvn::director::plan(entries, timeline, options);
        // The plan is printed before the kill count is tested, so a caller that gets exit status 1
        // can still read the excluded moments and their reasons from standard output.
        std::cout << rvn::core::dump_pretty(result) << std::endl;
        // A missing or non-numeric count makes get throw, and main then reports that and also
        // exits with 1.
        if (result["summary"]["kill_anchors"].get<int>() == 0) {
          std::cerr << "No confirmed, unused kill moments cleared Pristine Auto. Open Review "
                       "Center or mark a kill manually.\n";
          return 1;
        }
        return 0;
      };
    });

}  // namespace
