// The montage road from the page: the render request is checked and turned into a job spec, a
// background worker renders, inspects, copies to the desktop and records the kill moments as
// pending; the page polls the job and then accepts or keeps the moments available.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/desktop.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "library/library.h"
#include "media/styles.h"
#include "render/montage.h"
#include "render/quality.h"
#include "server/http.h"
#include "server/jobs.h"
#include "server/layers.h"
#include "server/render_request.h"
#include "server/routes.h"
#include "server/settings.h"

namespace rvn::server {

namespace {

namespace fs = std::filesystem;

// A montage name in characters and in bytes (the file system's limit is 255 bytes per name).
constexpr size_t MONTAGE_NAME_MAX_CHARS = 100;
// The byte limit is separate because one character can take up to four bytes in UTF-8: 60
// four-byte characters pass the limit of 100 characters but make 240 bytes. Stopping at 200 leaves
// 55 bytes under the file system's 255 for the job id and other suffixes.
constexpr size_t MONTAGE_NAME_MAX_BYTES = 200;

// The fallback counts only when the key is absent. A key that is present, even as null, is judged
// by core::truthy.
bool truthy_key(const Json& body, const char* key, bool fallback = false) {
  return body.contains(key) ? core::truthy(body[key]) : fallback;
}

// A number as the request sends it: a JSON number, or text that reads whole as one.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Text must be a number to its last character after trimming: " 2.5 " gives 2.5, while "2.5s"
  // stops stod after three of four characters and gives nothing. stod throws on text it can't
  // start reading or that overflows, and the catch turns both into an empty result.
  if (v.is_string()) {
    std::string s = core::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    try {
      size_t used = 0;
      double x = std::stod(s, &used);
      if (used == s.size()) return x;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Throws a plain Error, not an HttpError, so that the clip loop in render_request can add its own
// prefix and answer 400. The finite check matters because stod also reads "inf" and "nan" as
// numbers.
double required_number(const Json& obj, const char* key) {
  if (!obj.contains(key)) throw Error(std::string("missing \"") + key + "\"");
  auto x = as_number(obj[key]);
  if (!x || !std::isfinite(*x))
    throw Error(std::string("\"") + key + "\" is not a number: " + obj[key].dump());
  return *x;
}

// Numbers the job spec reads with a default; anything unreadable fails the whole request.
double number_or_500(const Json& body, const char* key, double fallback) {
  // An absent key and an explicit null both mean the default; only a value that is there and can't
  // be read is an error.
  if (!body.contains(key) || body[key].is_null()) return fallback;
  auto x = as_number(body[key]);
  if (!x) throw HttpError(500, std::string("could not convert ") + key + " to a number");
  return *x;
}

// Values that are not strings come back as their JSON text, so a song_id of 42 becomes "42". Null
// counts as absent and gives the fallback, but an empty string is returned as it is.
std::string text_of(const Json& body, const char* key, const std::string& fallback = "") {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (body[key].is_string()) return body[key].get<std::string>();
  return body[key].dump();
}

// Gives the normalisers one form for "not set": a missing key reaches them as JSON null.
Json value_or_null(const Json& obj, const char* key) {
  return obj.contains(key) ? obj[key] : Json();
}

// Turns a normaliser's empty result into JSON null, so the key stays in the clip with no setting
// behind it.
Json normalised(const std::optional<Json>& value) { return value ? *value : Json(); }

// The ledger entry of a clip id, when its file still exists.
struct LedgerFile {
  Json entry;
  fs::path path;
  std::string name;
  bool exists = false;
};

// An empty result means the ledger has no such id; a result with exists false means the id is
// known but its file can't be found. Callers need both cases, since a clip reports them with
// different messages.
std::optional<LedgerFile> ledger_file(const RenderRequestSources& sources, const std::string& id) {
  auto entry = sources.clip(id);
  if (!entry) return std::nullopt;
  LedgerFile f;
  f.entry = *entry;
  f.path = entry->value("path", std::string());
  f.name = entry->value("name", std::string());
  std::error_code ec;
  // The error_code overload makes a path that can't be examined count as not existing instead of
  // throwing.
  f.exists = !f.path.empty() && fs::is_regular_file(f.path, ec);
  return f;
}

// Builds the file name from the request's name in a fixed order: spaces to underscores, folders
// cut off, extension added, length checked last so that the added ".mp4" is counted. For example,
// "clips/my win" becomes "clips/my_win", then "my_win", then "my_win.mp4".
std::string output_name(const Json& body) {
  std::string name = core::trim(text_of(body, "name", ""));
  if (name.empty()) name = "montage";
  for (char& c : name)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  // Both kinds of slash count as separators on every platform. A name that ends in a slash leaves
  // nothing after the cut, and "." or ".." would name a folder, so these fall back to "montage".
  auto cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") name = "montage";
  // The extension is compared without regard to case, so "win.MP4" stays as it is. A bare ".mp4"
  // is a stem without an extension to fs::path, so it becomes ".mp4.mp4".
  if (core::lower(fs::path(name).extension().string()) != ".mp4" || core::lower(name).size() < 4 ||
      core::lower(name.substr(name.size() - 4)) != ".mp4")
    name += ".mp4";
  // The name becomes file names (with a job suffix, a "_2" on the desktop): refuse now what the
  // file system would refuse minutes into the render.
  size_t chars = static_cast<size_t>(std::count_if(name.begin(), name.end(), [](char c) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped, so each character counts
    // once: "é" is the two bytes C3 A9 and only C3 is counted.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
  if (chars > MONTAGE_NAME_MAX_CHARS)
    throw HttpError(400, fmt::format("montage name is too long ({} characters; the limit is {})",
                                     chars, MONTAGE_NAME_MAX_CHARS));
  if (name.size() > MONTAGE_NAME_MAX_BYTES)
    throw HttpError(400, "montage name is too long for a file name; shorten it");
  return name;
}

// The file one job renders into: the montage name with the job id, so two jobs of one name never
// share a file and a job's preview always shows its own render.
std::string job_file_name(const std::string& name, const std::string& job_id) {
  // The id goes before the extension: "win.mp4" for job "7" renders into "win_7.mp4".
  fs::path p(name);
  return p.stem().string() + "_" + job_id + p.extension().string();
}

}  // namespace

// Shortens a probe error to something that fits in a one-line answer. A timeout is recognised
// anywhere in the text; otherwise the last line that isn't blank is used, without the leading file
// path. With the file "/v/a.mp4", the line "/v/a.mp4: Invalid data" becomes "probe failed: Invalid
// data".
std::string probe_failure_kind(const std::exception& e, const fs::path& file) {
  std::string what = core::trim(e.what());
  if (what.find("timed out") != std::string::npos) return "timeout";
  auto lines = core::split_lines(what);
  while (!lines.empty() && core::trim(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return "probe failed";
  std::string last = core::trim(lines.back());
  const std::string prefix = file.string() + ": ";
  if (!file.empty() && last.rfind(prefix, 0) == 0) last = core::trim(last.substr(prefix.size()));
  return last.empty() ? "probe failed" : "probe failed: " + last;
}

// Turns the request body into the spec that run_render works from. Refusals are thrown as
// HttpError while the caller has not yet created a job. The ledger, the prober and the pristine
// switch are reached through the sources argument. Later steps rely on earlier ones: the
// resolution check reads the "src" paths that the ledger step put into the clips.
RenderRequest render_request(const Json& body, const RenderRequestSources& sources) {
  // 1. Enabled clips.
  Json raw_clips = Json::array();
  // A missing or mistyped list, elements that are not objects and disabled clips all simply add
  // nothing here, so they end in the same refusal when no clip is left.
  if (body.contains("clips") && body["clips"].is_array())
    for (const Json& c : body["clips"])
      if (c.is_object() && !truthy_key(c, "disabled")) raw_clips.push_back(c);
  if (raw_clips.empty()) throw HttpError(400, "no kill clips in montage");

  // 2. Each clip against the ledger.
  Json clips = Json::array();
  for (const Json& c : raw_clips) {
    // The id must be real text; unlike the number fields below, no other JSON type is converted.
    if (!c.contains("id") || !c["id"].is_string())
      throw HttpError(400, "bad clip in the montage: missing \"id\"");
    std::string id = c["id"].get<std::string>();
    auto file = ledger_file(sources, id);
    if (!file) throw HttpError(400, "unknown clip " + id);
    if (!file->exists)
      throw HttpError(400,
                      "file missing: " + (file->name.empty() ? file->path.string() : file->name) +
                          " -- re-add it (it moved or was deleted)");
    Json clip;
    // The number helpers throw Error without knowing where the value came from. The catch below
    // adds the clip context and makes it a 400.
    try {
      clip["id"] = id;
      clip["src"] = file->path.string();
      clip["start"] = required_number(c, "start");
      clip["end"] = required_number(c, "end");
      // A clip may come without a kill moment. It stays null instead of becoming 0, which would be
      // a real time. A value that is present but unreadable still refuses the request.
      if (!c.contains("kill") || c["kill"].is_null()) {
        clip["kill"] = nullptr;
      } else {
        auto kill = as_number(c["kill"]);
        if (!kill || !std::isfinite(*kill))
          throw Error("\"kill\" is not a number: " + c["kill"].dump());
        clip["kill"] = *kill;
      }
    } catch (const Error& e) {
      throw HttpError(400, std::string("bad clip in the montage: ") + e.what());
    }
    // A style that is missing, not text or blank becomes null; otherwise it is trimmed and
    // upper-cased, so " clean " is stored as "CLEAN".
    std::string style = c.contains("style") && c["style"].is_string()
                            ? core::trim(c["style"].get<std::string>())
                            : "";
    clip["style"] = style.empty() ? Json() : Json(core::upper(style));
    // These four are copied as they came, with null for a missing key, so that every clip in the
    // spec has the same keys.
    for (const char* key : {"segment_id", "kind", "source", "role"})
      clip[key] = value_or_null(c, key);
    // The default of 1.0 is for an absent key only; an explicit null stays null.
    clip["confidence"] = c.contains("confidence") ? c["confidence"] : Json(1.0);
    clip["vol"] = normalize_gain(value_or_null(c, "vol"));
    clip["motion"] = normalize_motion(value_or_null(c, "motion"));
    clip["adjustment"] = normalised(normalize_adjustment(value_or_null(c, "adjustment")));
    clip["caption"] = normalised(normalize_caption(value_or_null(c, "caption")));
    clip["canvas"] = normalised(normalize_canvas(value_or_null(c, "canvas")));
    clip["mask"] = normalised(normalize_mask(value_or_null(c, "mask")));
    clips.push_back(std::move(clip));
  }

  // 3. The intro, quietly absent when anything about it is wrong.
  Json intro;
  if (body.contains("intro") && body["intro"].is_object()) {
    const Json& in = body["intro"];
    std::string id = in.contains("id") && in["id"].is_string() ? in["id"].get<std::string>() : "";
    if (!id.empty() && in.contains("end") && !in["end"].is_null()) {
      auto file = ledger_file(sources, id);
      auto end = as_number(in["end"]);
      // A start that is absent or null means 0, but one that can't be read leaves this empty, and
      // the condition below then drops the intro.
      std::optional<double> start =
          in.contains("start") && !in["start"].is_null() ? as_number(in["start"]) : 0.0;
      if (file && file->exists && end && start)
        intro = Json{{"src", file->path.string()},
                     {"start", *start},
                     {"end", *end},
                     {"vol", normalize_gain(value_or_null(in, "vol"))}};
    }
  }

  // 4. Pristine Auto's switch.
  std::string style = text_of(body, "style", "RAZAVA");
  // Trimmed and upper-cased for the comparison only; the spec keeps the style as the request sent
  // it.
  std::string style_upper = core::upper(core::trim(style));
  bool pristine =
      truthy_key(body, "pristine") || style_upper == "PRISTINE" || style_upper == "PRISTINE_HYPE";
  // This checks the switch at the time of the request. run_render checks it again, because it can
  // be turned off before the worker starts.
  if (pristine && !sources.pristine_enabled()) throw HttpError(503, PRISTINE_DISABLED_DETAIL);

  // 5. Delivery and framing.
  std::string preset_key = core::lower(
      core::trim(text_of(body, "export_preset", std::string(media::DEFAULT_EXPORT_PRESET))));
  const media::ExportPreset* preset = media::find_export_preset(preset_key);
  // The found preset's key must equal the requested one, so a lookup that answers with a different
  // preset is refused as well.
  if (!preset || preset->key != preset_key) throw HttpError(400, "unknown export preset");
  std::string canvas = core::lower(
      core::trim(text_of(body, "short_canvas", std::string(media::DEFAULT_SHORT_CANVAS))));
  if (canvas != "crop" && canvas != "blur") throw HttpError(400, "unknown vertical framing mode");

  // 6. Every source must meet the preset's resolution.
  std::vector<fs::path> files;
  // The intro is held to the same resolution as the clips. A file used by several clips is listed,
  // and so probed, once for each of them.
  for (const Json& c : clips) files.push_back(c["src"].get<std::string>());
  if (!intro.is_null()) files.push_back(intro["src"].get<std::string>());
  for (const fs::path& src : files) {
    std::string name = src.filename().string();
    render::MediaProbe p;
    // A probe can fail in two ways, and both stop the export: it throws, which is explained
    // through probe_failure_kind, or it returns with available false, which leaves no size to
    // compare.
    try {
      p = sources.probe(src);
    } catch (const std::exception& e) {
      throw HttpError(400, "cannot verify " + name + " before export (" +
                               probe_failure_kind(e, src) + "); export stopped safely");
    }
    if (!p.available)
      throw HttpError(
          400, "cannot verify the source resolution for " + name + "; export stopped safely");
    int w = p.video.width, h = p.video.height;
    // Width and height are each compared, with no allowance for rotation: against a minimum of
    // 1920x1080, a 1080x1920 source fails on its width.
    if (w < preset->source_min_width || h < preset->source_min_height)
      throw HttpError(400,
                      fmt::format("{} requires sources at least {}x{}; {} is {}x{}.", preset->label,
                                  preset->source_min_width, preset->source_min_height, name, w, h));
  }

  // 7. Overlay layers, each element normalised; the video layers only from the clip library.
  ClipPathLookup clip_path = [&sources](const std::string& id) -> std::optional<std::string> {
    // Answers with the ledger's path without looking at the disk; a file that has gone shows up
    // when the video layers are probed in step 8.
    auto entry = sources.clip(id);
    if (!entry || !entry->contains("path") || !(*entry)["path"].is_string()) return std::nullopt;
    return (*entry)["path"].get<std::string>();
  };
  // A missing or mistyped list counts as empty, so layers stay optional.
  auto layer_list = [&body](const char* key) {
    return body.contains(key) && body[key].is_array() ? body[key] : Json::array();
  };
  // Runs each element through its normaliser, keeps the order and leaves out the elements for
  // which it returns nothing.
  auto keep = [](const Json& raw, auto&& normalise) {
    Json out = Json::array();
    for (const Json& element : raw)
      if (auto n = normalise(element)) out.push_back(std::move(*n));
    return out;
  };
  Json text_layers =
      keep(layer_list("text_layers"), [](const Json& r) { return normalize_text_layer(r); });
  Json effect_layers =
      keep(layer_list("effect_layers"), [](const Json& r) { return normalize_effect_layer(r); });
  Json image_layers = keep(layer_list("image_layers"), [&sources](const Json& r) {
    return normalize_picture_layer(r, sources.media_dir);
  });
  Json audio_layers = keep(layer_list("audio_layers"), [&sources](const Json& r) {
    return normalize_audio_layer(r, sources.media_dir);
  });
  Json raw_video = layer_list("video_layers");
  Json video_layers =
      keep(raw_video, [&clip_path](const Json& r) { return normalize_video_layer(r, clip_path); });
  // Separates "no video layers wanted" from "the wanted ones were lost". The raw list is searched
  // because the normalised one no longer shows what was dropped. The request is refused only if a
  // clip was named and no layer survived; with two layers and one survivor, the render goes on
  // with that one.
  bool names_a_clip = false;
  for (const Json& r : raw_video)
    if (r.is_object() && (r.contains("clipId") || r.contains("clip_id"))) names_a_clip = true;
  if (names_a_clip && video_layers.empty())
    throw HttpError(400,
                    "video layer source is missing or no longer available in the clip library");

  // 8. Video layers must decode.
  for (const Json& layer : video_layers) {
    fs::path src = layer.value("src", std::string());
    std::string name = src.filename().string();
    render::MediaProbe p;
    try {
      p = sources.probe(src);
    } catch (const std::exception& e) {
      throw HttpError(400, "cannot verify video layer " + name + " (" + probe_failure_kind(e, src) +
                               "); export stopped safely");
    }
    // Layers only need a picture of some width; the preset's minimum resolution applies to the
    // clips and the intro alone.
    if (!p.available || p.video.width <= 0)
      throw HttpError(400, "video layer is not decodable: " + name + "; export stopped safely");
  }

  // 9-11.
  std::string name = output_name(body);
  std::string game = core::lower(core::trim(text_of(body, "game", "fortnite")));
  if (game != "fortnite" && game != "valorant")
    throw HttpError(400, "game must be fortnite or valorant");
  // The text is looked for in "title", then "titleText", then the title editor's "text", and the
  // first that isn't blank wins. The later places are tried only when the title is switched on.
  // With it off, an empty title is fine.
  bool title_on = truthy_key(body, "titleOn");
  std::string title = core::trim(text_of(body, "title", ""));
  if (title_on && title.empty()) title = core::trim(text_of(body, "titleText", ""));
  if (title_on && title.empty() && body.contains("title_editor") &&
      body["title_editor"].is_object())
    title = core::trim(text_of(body["title_editor"], "text", ""));
  if (title_on && title.empty())
    throw HttpError(400, "animated intro title is enabled but its text is empty");

  // 12. The job spec.
  bool sound_design = truthy_key(body, "sound_design", true);
  // The gain stays 0 when sound design is off. Otherwise an absent sfx_gain gives 0.55, while
  // null, unreadable or non-finite values give 1.0. The result is held between 0 and 2, so "3"
  // becomes 2.0.
  double sfx_gain = 0.0;
  if (sound_design) {
    double g = 0.55;
    if (body.contains("sfx_gain")) {
      auto x = body["sfx_gain"].is_null() ? std::optional<double>() : as_number(body["sfx_gain"]);
      g = x && std::isfinite(*x) ? *x : 1.0;
    }
    sfx_gain = std::clamp(g, 0.0, 2.0);
  }
  // The default text is for an absent key only. Sending null or an empty string clears it, which
  // lets the page ask for an outro without text.
  std::string outro_text = "THANKS FOR WATCHING";
  if (body.contains("outro_text"))
    outro_text = core::trim(body["outro_text"].is_null() ? "" : text_of(body, "outro_text", ""));
  auto object_or_null = [&body](const char* key) {
    return body.contains(key) && body[key].is_object() ? body[key] : Json();
  };
  // The worker sees nothing of the request but this spec and the file name, so every setting it
  // needs must be here with its default filled in. Some entries, such as the audio ceiling and the
  // title animation, are fixed and ignore the request. The number_or_500 calls run while the spec
  // is built, so a bad titleStart is reported only after all the checks above have passed.
  Json spec{{"style", style},
            {"game", game},
            {"export_preset", preset_key},
            {"short_canvas", canvas},
            {"song", text_of(body, "song", "")},
            {"song_id", core::trim(text_of(body, "song_id", ""))},
            {"clips", clips},
            {"pristine", pristine},
            {"audio_ceiling", 0.78},
            {"audio_master_gain_db", -3.0},
            {"intro", intro},
            {"outro", truthy_key(body, "outro")},
            {"outro_mode",
             text_of(body, "outro_mode", "") == "tail_replay" ? "tail_replay" : "last_clip"},
            {"outro_text", outro_text},
            {"handle", text_of(body, "handle", "")},
            {"counter", truthy_key(body, "counter")},
            {"title", title},
            {"subtitle", core::trim(text_of(body, "subtitle", ""))},
            {"text_layers", text_layers},
            {"effect_layers", effect_layers},
            {"image_layers", image_layers},
            {"audio_layers", audio_layers},
            {"video_layers", video_layers},
            {"sound_design", sound_design},
            {"sfx_gain", sfx_gain},
            {"title_anim", "glide"},
            {"counter_anim", "clean"},
            {"fortnite_intro", title_on},
            {"title_start", number_or_500(body, "titleStart", 0.0)},
            {"title_dur", number_or_500(body, "titleDur", 2.4)},
            {"title_style", text_of(body, "title_style", "clean")},
            {"title_effect", text_of(body, "title_effect", "").empty()
                                 ? std::string("default")
                                 : text_of(body, "title_effect", "")},
            {"credit_line", object_or_null("credit_line")},
            {"title_editor", object_or_null("title_editor")},
            {"outro_editor", object_or_null("outro_editor")},
            {"title_presence", "intro_only"},
            {"fade_in", number_or_500(body, "fade_in", 0.0)},
            {"fade_out", number_or_500(body, "fade_out", 0.0)}};
  return {std::move(spec), std::move(name)};
}

// A cancelled render stops where it is: its running children are gone with their process group
// (the job's cancel token), the render removed its working folder on the way out, and what it
// had written to the output folder is removed here, so nothing half-made is served or delivered.
// The record ends "done" without a result, recording nothing.
void finish_cancelled(JobRegistry& jobs, const std::string& id, const fs::path& output,
                      fs::file_time_type started) {
  std::error_code ec;
  // Only a file this job wrote: an older montage of the same name stays.
  if (fs::is_regular_file(output, ec) && fs::last_write_time(output, ec) >= started && !ec)
    fs::remove(output, ec);
  // The page sees a finished job with nothing to decide. Erasing "qc" matters because the accept
  // route wants both "done" and a passed report, so a cancelled render can't be accepted even if
  // its checks had already passed.
  jobs.update(id, [&](Json& job) {
    job["status"] = "done";
    job["result"] = nullptr;
    job["error"] = nullptr;
    job["pending_moments"] = 0;
    job["approval_required"] = false;
    job["decision"] = nullptr;
    job.erase("qc");
    job["log"].push_back("Cancelled: the render was stopped and its unfinished files removed.");
  });
  core::log_line("render " + id + " cancelled");
}

// The worker's whole run, called on a detached thread. It has no caller to report to, so progress,
// results and failures go into the job record that the page polls. The stages build on each other:
// only a render that passes the quality check is copied to the desktop, and only then are its kill
// moments recorded as pending.
void run_render(ServiceContext& ctx, const std::string& id, const Json& spec,
                const std::string& name) {
  JobRegistry& jobs = *ctx.jobs;
  // Both helpers write through the registry, since request threads read the same record while this
  // one runs.
  auto log = [&jobs, &id](const std::string& line) { jobs.log(id, line); };
  auto set = [&jobs, &id](const char* key, Json value) {
    jobs.update(id, [&](Json& job) { job[key] = std::move(value); });
  };
  // The switch may have changed since the request was checked. The job ends here with its own
  // "disabled" status, before any disk or render work.
  bool pristine = spec.value("pristine", false);
  if (pristine && !pristine_auto_enabled(ctx.paths)) {
    const std::string text = "Pristine Auto was disabled before this render started.";
    jobs.update(id, [&](Json& job) {
      job["status"] = "disabled";
      job["error"] = text;
      job["log"].push_back(text + " Manual editing remains available.");
    });
    return;
  }
  // Every child process of this job (the render's clip workers included) obeys the job's cancel.
  const core::CancelHandle cancel = jobs.cancel_token(id);
  core::CancelScope cancel_scope(cancel);
  const auto started = fs::file_time_type::clock::now();
  // Names the stage under way. It is updated before each stage, so that the catch at the end can
  // tell fail_job where the error came from.
  std::string step = "delivery preset";
  try {
    std::string preset = spec.value("export_preset", std::string(media::DEFAULT_EXPORT_PRESET));
    log("delivery preset: " + preset);

    step = "storage preflight";
    log("running storage preflight...");
    // Runs before the render, so that a storage problem shows up before time is spent on it.
    render::PreflightResult pre = render::preflight(spec, ctx.paths.out_dir);
    set("preflight", pre.to_json());
    log(fmt::format("preflight passed: {:.1f} GiB free; about {:.1f} GiB reserved for this render",
                    pre.free_gib, pre.estimated_gib));

    step = "render";
    // Throws when the job was cancelled, which leads to the shared catch below. The same call
    // follows the render and the checks, so a stage that returns normally after a cancel doesn't
    // lead into the next one.
    core::throw_if_cancelled();
    log("starting render...");
    fs::path file = render::render_job(spec, ctx.paths.out_dir, job_file_name(name, id), log);
    // The result is published right after this and before the quality check, so a render that
    // fails the check can still be previewed.
    core::throw_if_cancelled();
    set("result", "/output/" + file.filename().string());

    step = "quality check";
    log("checking resolution, motion continuity, silence, loudness, and true peak...");
    render::QcReport qc = render::inspect(file, pristine, preset);
    // A cancel during the checks leaves a report of runs that were stopped: not a verdict.
    core::throw_if_cancelled();
    set("qc", qc.to_json());
    // Returning here skips the desktop copy and the ledger, so a failed check leaves the kill
    // moments untouched. The errors are joined into one log line with " | " between them.
    if (!qc.passed) {
      std::string errors;
      for (size_t i = 0; i < qc.errors.size(); ++i) errors += (i ? " | " : "") + qc.errors[i];
      jobs.update(id, [&](Json& job) {
        job["status"] = "qc_failed";
        job["approval_required"] = false;
        job["log"].push_back("QC BLOCKED DELIVERY: " + errors);
        job["log"].push_back(
            "The preview was kept for diagnosis. No clip moment was marked Used and no Desktop "
            "copy was made.");
      });
      return;
    }
    // Each measurement is optional by itself; one that is missing is logged as "None" instead of
    // hiding the others.
    if (qc.audio && qc.audio->available)
      log(fmt::format("QC audio: {} LUFS, {} LU LRA, {} dBTP",
                      qc.audio->integrated_lufs ? core::num(*qc.audio->integrated_lufs) : "None",
                      qc.audio->lra_lu ? core::num(*qc.audio->lra_lu) : "None",
                      qc.audio->true_peak_dbtp ? core::num(*qc.audio->true_peak_dbtp) : "None"));
    for (const std::string& w : qc.warnings) log("QC note: " + w);

    step = "desktop copy";
    core::throw_if_cancelled();
    // Starts as the rendered file and changes to the desktop copy only once that has worked. The
    // ledger, the final log line and the player therefore get a path that exists even when the
    // copy failed.
    fs::path delivered = file;
    // A failed copy is only logged. The render itself is complete in the output folder, so the job
    // goes on to the ledger.
    try {
      fs::create_directories(ctx.paths.desktop_out);
      fs::path target = free_target(ctx.paths.desktop_out, name);
      // With copy_options::none an existing target is an error, so a file that appears after
      // free_target chose the name is not overwritten.
      fs::copy_file(file, target, fs::copy_options::none);
      fs::last_write_time(target, fs::last_write_time(file));
      delivered = target;
      set("saved_to", target.string());
      log("saved to " + target.string());
    } catch (const std::exception& e) {
      log(std::string("(could not copy to Desktop: ") + e.what() + ")");
    }

    step = "ledger";
    // Catches a cancel that came during the desktop copy, after the last check that throws. The
    // job still ends as "done", but no moments are recorded and nothing is opened.
    bool cancelled = jobs.snapshot(id).value_or(Json::object()).value("cancelled", false);
    int count = 0;
    if (!cancelled)
      count = ctx.library->mark_render_pending(spec["clips"], delivered.filename().string(),
                                               spec.value("style", std::string("RAZAVA")), id,
                                               delivered.string());
    // The status becomes "done" only after the ledger has its pending moments. The accept route
    // waits for that status, so it can't try to resolve moments that are not recorded yet. With a
    // count of 0 there is nothing to approve and the decision is null.
    jobs.update(id, [&](Json& job) {
      job["pending_moments"] = count;
      job["approval_required"] = count > 0;
      job["decision"] = count > 0 ? Json("pending") : Json();
      job["status"] = "done";
      job["log"].push_back("DONE -> " + delivered.string());
      if (count > 0)
        job["log"].push_back(fmt::format(
            "Watch it back, then Accept to mark {} exact kill moment(s) Used, or Keep Available.",
            count));
    });
    if (!cancelled) core::open_in_desktop(delivered.string());
  } catch (const std::exception& e) {
    // The token decides, not the type of the exception: a child process stopped by the cancel can
    // surface as an ordinary render error, and that must not be reported as a failure.
    if (cancel && cancel->cancelled()) {
      finish_cancelled(jobs, id, ctx.paths.out_dir / name, started);
      return;
    }
    fail_job(jobs, id, step, e);
    core::log_line("render " + id + " failed: " + e.what());
  }
}

namespace {

// Shared by accept and keep-available. The ledger is settled first and its decision read back, so
// the job record repeats what the ledger holds; the word derived from the request is used only
// when the ledger has none.
Json decision_answer(JobRegistry& jobs, library::Library& lib, const std::string& id, bool accept) {
  int moments = lib.resolve_render(id, accept);
  std::string decision = lib.render_decision(id).value_or(accept ? "accepted" : "declined");
  jobs.update(id, [&](Json& job) {
    job["decision"] = decision;
    job["approval_required"] = false;
  });
  return Json{
      {"ok", true},
      {"decision", decision},
      {"moments", moments},
      {"message", accept ? "Accepted. Only the exact rendered kill moments are now marked Used."
                         : "Kept available. This render did not consume any kill moments."}};
}

}  // namespace

// The handlers and the detached workers hold ctx by reference, so it must outlive both the server
// and any render still running.
void install_render_routes(httplib::Server& http, ServiceContext& ctx) {
  http.Post("/api/render", [&ctx](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    // A body that isn't an object is treated as empty and then refused with the usual 400 for a
    // montage without clips.
    if (!body.is_object()) body = Json::object();
    RenderRequestSources sources{[&ctx](const std::string& id) { return ctx.library->get(id); },
                                 [](const fs::path& file) { return render::probe(file); },
                                 [&ctx] { return pristine_auto_enabled(ctx.paths); },
                                 ctx.paths.media_dir};
    // Comes before the job is created, so a refused request leaves no job behind.
    RenderRequest request = render_request(body, sources);
    std::string id = ctx.jobs->create();
    // The thread owns its copies of the id, spec and name, because the handler returns and its
    // locals are gone while the render still runs. run_render takes them by reference, which holds
    // because the closure lives as long as the call.
    std::thread([&ctx, id, spec = std::move(request.spec), name = request.name] {
      run_render(ctx, id, spec, name);
    }).detach();
    send_json(res, Json{{"job", id}});
  });

  http.Get(R"(/api/render/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto job = ctx.jobs->snapshot(req.matches[1]);
    if (!job) return refuse(res, 404, "no such job");
    send_json(res, *job);
  });

  http.Post(
      R"(/api/render/([^/]+)/accept)", [&ctx](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1];
        auto job = ctx.jobs->snapshot(id);
        if (!job) return refuse(res, 404, "no such render");
        // A missing or null report counts as not passed. Together with the status test this
        // refuses renders that are still running, failed the check or were cancelled.
        bool passed =
            job->contains("qc") && (*job)["qc"].is_object() && (*job)["qc"].value("passed", false);
        if (job->value("status", "") != "done" || !passed)
          return refuse(res, 409, "only a completed render that passed QC can be accepted");
        send_json(res, decision_answer(*ctx.jobs, *ctx.library, id, true));
      });

  http.Post(R"(/api/render/([^/]+)/keep-available)",
            [&ctx](const httplib::Request& req, httplib::Response& res) {
              std::string id = req.matches[1];
              // Needs no passed quality check, unlike accept, because keeping the moments
              // available marks none of them Used.
              if (!ctx.jobs->snapshot(id)) return refuse(res, 404, "no such render");
              send_json(res, decision_answer(*ctx.jobs, *ctx.library, id, false));
            });

  http.Post(R"(/api/render/([^/]+)/cancel)",
            [&ctx](const httplib::Request& req, httplib::Response& res) {
              // The answer doesn't wait for the worker, which meets the cancel at its next
              // throw_if_cancelled or through a child process tied to the token. The page learns
              // the outcome by polling the job.
              ctx.jobs->cancel(req.matches[1]);
              send_json(res, Json{{"ok", true}});
            });
}

}  // namespace rvn::server
