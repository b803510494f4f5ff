// Music, beat grid and sound-effect routes: what the page needs to choose the look and sound of
// a montage before rendering. The heavy lifting is the media engine's; these routes pass the
// request on, keep the beat cache and make safe listening copies of sound files.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/desktop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "library/library.h"
#include "media/assembly.h"
#include "media/beats.h"
#include "media/cut_fx.h"
#include "media/music.h"
#include "media/probe.h"
#include "media/runner.h"
#include "media/sfx.h"
#include "media/styles.h"
#include "server/http.h"
#include "server/media_paths.h"
#include "server/routes.h"

namespace rvn::server {

namespace fs = std::filesystem;

namespace {

// Loudness-matched, tamed copies: gallery and custom samples vary wildly in level and some carry
// harsh highs, so the browser never plays the raw file.
const char* const AUDITION_FILTER =
    "loudnorm=I=-19:TP=-4:LRA=11,lowpass=f=14000,alimiter=limit=0.5:level=disabled,volume=-3dB";

std::vector<std::string> audition_command(const std::string& ff, const fs::path& source,
                                          const fs::path& copy) {
  // The format is named because the copy is first written under a temporary name.
  return {ff,
          "-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-i",
          source.string(),
          "-af",
          AUDITION_FILTER,
          "-c:a",
          "pcm_s16le",
          "-f",
          "wav",
          copy.string()};
}

// Where the listening copy of a sound lives: in the program's own folder, named after the
// sound's whole path, so no two sounds share a copy ("boom.mp3" and "boom.wav") and no copy is
// ever written over a user's file.
fs::path audition_path(const fs::path& file, const fs::path& folder) {
  return folder / (core::sha1_hex(file.lexically_normal().string()).substr(0, 20) + ".wav");
}

fs::path audition_copy(const fs::path& file, const fs::path& folder) {
  static std::mutex building;
  std::error_code ec;
  std::string name = file.filename().string();
  auto size = fs::file_size(file, ec);
  if (ec || name.ends_with(".prev.wav") || size < 4000) return file;
  fs::path copy = audition_path(file, folder);
  try {
    fs::create_directories(folder);
    std::lock_guard lock(building);
    auto source_time = fs::last_write_time(file);
    std::error_code cec;
    auto copy_time = fs::last_write_time(copy, cec);
    if (cec || copy_time < source_time) {
      // A copy cut short by the time-out must never be taken for a finished one later.
      fs::path part = copy;
      part += ".part";
      try {
        media::ff_run(audition_command(media::FF(), file, part), "ffmpeg", 30.0);
        fs::rename(part, copy);
      } catch (...) {
        fs::remove(part, cec);
        throw;
      }
    }
    return copy;
  } catch (const std::exception& e) {
    core::log_line("audition copy failed for " + file.string() + ": " + e.what());
    return file;
  }
}

// The engine resolves its tools and folders once, on the first request that needs it, so that
// the health check and the page answer at once while the service starts.
void ensure_media_engine(const ServiceContext& ctx) {
  static std::once_flag once;
  std::call_once(once, [&ctx] {
    std::error_code ec;
    for (const fs::path& dir : {ctx.paths.music_dir, ctx.paths.sfx_dir, ctx.paths.sfx_custom_dir})
      fs::create_directories(dir, ec);
    core::log_line("media engine ready (ffmpeg: " + media::FF() + ")");
  });
}

fs::path auditions_folder(const ServiceContext& ctx) { return ctx.paths.out_dir / "_auditions"; }

media::MusicOptions music_options(const ServiceContext& ctx) {
  media::MusicOptions o;
  o.music_dir = ctx.paths.music_dir;
  return o;
}

media::SfxOptions sfx_options(const ServiceContext& ctx) {
  media::SfxOptions o;
  o.sfx_dir = ctx.paths.sfx_dir;
  o.custom_dir = ctx.paths.sfx_custom_dir;
  o.assets_root = ctx.paths.assets_root;
  o.portable = ctx.paths.portable;
  return o;
}

std::string style_key(const Json& value) {
  std::string s = value.is_string() ? core::trim(value.get<std::string>()) : std::string();
  return s.empty() ? std::string(media::DEFAULT_STYLE) : core::upper(s);
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::optional<std::string> id_or_none(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

// Characters as a person counts them, not bytes: UTF-8 continuation bytes do not count.
size_t char_count(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The file a request path names below `root`, resolved with links and ".."; absent when it
// cannot be resolved.
std::optional<fs::path> resolve_below(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(root / fs::path(rel), ec);
  if (ec) return std::nullopt;
  return p;
}

fs::path resolved_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dir, ec);
  return ec ? fs::absolute(dir) : p;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// "sfx_gain" as a number or numeric text; anything else is 1.0.
double preview_gain(const Json& body) {
  if (!body.contains("sfx_gain")) return 0.55;
  const Json& g = body["sfx_gain"];
  double v = 1.0;
  if (g.is_number()) {
    v = g.get<double>();
  } else if (g.is_string()) {
    try {
      std::string t = core::trim(g.get<std::string>());
      size_t used = 0;
      v = std::stod(t, &used);
      if (used != t.size()) v = 1.0;
    } catch (...) {
      v = 1.0;
    }
  }
  if (!(v == v)) v = 1.0;
  return std::clamp(v, 0.0, 2.0);
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Numbers the preview files of this process: preview_1.mp4, preview_2.mp4, ...
std::atomic<int> preview_counter{0};

// The beat cache is read, extended and written whole; in one process the steps are serialised
// so that concurrent analyses do not drop each other's entries.
std::mutex beat_cache_mutex;

}  // namespace

void install_music_routes(httplib::Server& http, ServiceContext& ctx) {
  http.Get("/api/styles", [](const httplib::Request&, httplib::Response& res) {
    Json styles = Json::array();
    for (const media::Style& s : media::STYLES) {
      Json rec{{"key", s.key}};
      rec.update(media::to_json(s));
      rec["pacing"] = media::to_json(media::pacing(s.key));
      styles.push_back(std::move(rec));
    }
    Json games =
        Json::array({Json{{"key", "fortnite"}, {"label", "Fortnite"}, {"priority", "primary"}},
                     Json{{"key", "valorant"}, {"label", "Valorant"}, {"priority", "secondary"}}});
    send_json(res, Json{{"styles", std::move(styles)},
                        {"export_presets", media::export_presets_json()},
                        {"games", std::move(games)}});
  });

  http.Get("/api/beats", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string query = core::trim(param(req, "song"));
    if (query.empty()) query = std::string(media::style(param(req, "style")).song);
    std::string song_id = core::trim(param(req, "song_id"));
    std::string key = media::beat_cache_key(query, song_id);
    {
      std::lock_guard lock(beat_cache_mutex);
      Json cache = media::read_beat_cache(ctx.paths.beats_cache);
      if (cache.contains(key)) return send_json(res, cache[key]);
    }
    Json record;
    try {
      ensure_media_engine(ctx);
      fs::path song = media::detail::music_source(query, id_or_none(song_id), music_options(ctx),
                                                  ctx.paths.media_dir);
      record = media::beat_cache_record(query, song_id, media::beat_map(song));
    } catch (const std::exception& e) {
      return refuse(res, 503, std::string("could not analyze the track: ") + e.what());
    }
    {
      std::lock_guard lock(beat_cache_mutex);
      Json cache = media::read_beat_cache(ctx.paths.beats_cache);
      cache[key] = record;
      media::write_beat_cache(ctx.paths.beats_cache, cache);
    }
    send_json(res, record);
  });

  http.Get("/api/song/preview", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string query = core::trim(param(req, "query"));
    if (query.empty()) query = std::string(media::style(param(req, "style")).song);
    std::string song_id = core::trim(param(req, "song_id"));
    ensure_media_engine(ctx);
    media::SongInfo info;
    try {
      if (auto local = media::imported_song(query, ctx.paths.media_dir)) {
        std::string name = local->filename().string();
        // The address the media route serves, also for a file in a sub-folder of the import.
        fs::path folder = resolved_folder(ctx.paths.media_dir);
        std::string address = local->lexically_relative(folder).generic_string();
        return send_json(res, Json{{"query", query},
                                   {"id", "local:" + name},
                                   {"title", name},
                                   {"uploader", "Imported media"},
                                   {"duration", media::detail::media_duration(*local)},
                                   {"file", name},
                                   {"url", "/media/" + address}});
      }
      info = media::music_info(query, id_or_none(song_id), music_options(ctx));
    } catch (const std::exception& e) {
      return refuse(res, 503, e.what());
    }
    send_json(res, Json{{"query", query},
                        {"id", info.id},
                        {"title", info.title.empty() ? query : info.title},
                        {"uploader", info.uploader},
                        {"duration", info.duration},
                        {"file", info.file},
                        {"url", "/music/" + info.file}});
  });

  http.Get("/api/music/search", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string q = core::trim(param(req, "q"));
    long long limit = query_integer(req, "limit").value_or(12);
    if (char_count(q) < 2)
      return refuse(res, 400, "enter at least two characters to search the music library");
    limit = std::clamp<long long>(limit, -1000000, 1000000);
    Json results = Json::array();
    try {
      ensure_media_engine(ctx);
      for (const auto& hit : media::music_search(q, static_cast<int>(limit)))
        results.push_back(media::to_json(hit));
    } catch (const std::exception& e) {
      return refuse(res, 503, std::string("music library search unavailable: ") + e.what());
    }
    send_json(res,
              Json{{"query", q}, {"provider", "yt-dlp search provider"}, {"results", results}});
  });

  http.Get(R"(/music/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    fs::path root = resolved_folder(ctx.paths.music_dir);
    auto file = resolve_below(root, req.matches[1].str());
    // Names beginning with "_" are the catalogue and other private files.
    if (!file || !is_inside(*file, root) || !regular_file(*file) ||
        file->filename().string().starts_with("_"))
      return refuse(res, 404, "song not found");
    serve_file(res, *file, "audio/mpeg");
  });

  http.Get("/api/sfx", [&ctx](const httplib::Request& req, httplib::Response& res) {
    ensure_media_engine(ctx);
    send_json(res, media::sfx_manifest(style_key(Json(param(req, "style"))), sfx_options(ctx)));
  });

  http.Get(R"(/sfx/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.matches[1].str();
    fs::path sfx_root = resolved_folder(ctx.paths.sfx_dir);
    fs::path custom_root = resolved_folder(ctx.paths.sfx_custom_dir);
    std::optional<fs::path> file;
    if (rel.starts_with("custom/"))
      file = resolve_below(custom_root, rel.substr(7));
    else if (rel.find('/') == std::string::npos)
      file = resolve_below(sfx_root / "gallery", rel);
    else
      file = resolve_below(sfx_root, rel);
    if (!file || !(is_inside(*file, sfx_root) || is_inside(*file, custom_root)) ||
        !regular_file(*file))
      return refuse(res, 404, "sfx not found");
    ensure_media_engine(ctx);
    serve_file(res, audition_copy(*file, auditions_folder(ctx)), "audio/wav");
  });

  http.Post("/api/sfx/choice", [&ctx](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    if (!body.is_object()) body = Json::object();
    ensure_media_engine(ctx);
    std::string style = style_key(body.value("style", Json()));
    media::SfxChoice chosen =
        media::save_sfx_choice(style, media::sfx_choice_from_json(body), sfx_options(ctx));
    send_json(res, Json{{"ok", true}, {"choice", media::to_json(chosen)}});
  });

  http.Post("/api/sfx/folder", [&ctx](const httplib::Request&, httplib::Response& res) {
    const fs::path& dir = ctx.paths.sfx_custom_dir;
    fs::create_directories(dir);
    core::open_in_desktop(dir.string());
    send_json(res, Json{{"ok", true}, {"path", dir.string()}});
  });

  http.Post("/api/sfx/delete", [&ctx](const httplib::Request& req, httplib::Response& res) {
    try {
      Json body = body_json(req);
      Json value = body.is_object() ? body.value("filename", Json("")) : Json("");
      std::string name = value.is_string() ? core::trim(value.get<std::string>()) : "";
      if (name.empty()) return refuse(res, 400, "no filename provided");
      if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
          name.find("..") != std::string::npos)
        return refuse(res, 400, "invalid filename");
      fs::path root = resolved_folder(ctx.paths.sfx_custom_dir);
      // The name itself, never what a link of that name points to: deleting a link removes
      // the link and leaves its target alone.
      fs::path file = (root / name).lexically_normal();
      if (!is_inside(file, root)) return refuse(res, 400, "file not in custom folder");
      std::error_code status_ec;
      if (!fs::exists(fs::symlink_status(file, status_ec)))
        return refuse(res, 404, "file not found");
      fs::remove(file);
      // The listening copy belongs to the deleted file; a stale one would only clutter.
      std::error_code ec;
      fs::remove(audition_path(file, auditions_folder(ctx)), ec);
      send_json(res, Json{{"ok", true}, {"deleted", name}});
    } catch (const HttpError&) {
      throw;
    } catch (const std::exception& e) {
      refuse(res, 500, std::string("delete failed: ") + e.what());
    }
  });

  // A short real mix of the first kills, so the balance of game sound, music and effects can be
  // heard before a full render. Raw cuts, no per-clip effects.
  http.Post("/api/sfx/preview", [&ctx](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    if (!body.is_object()) body = Json::object();
    std::string style = style_key(body.value("style", Json()));
    double gain = preview_gain(body);
    std::vector<Json> items;
    if (body.contains("clips") && body["clips"].is_array())
      for (const Json& c : body["clips"])
        if (items.size() < 2 && c.is_object() && c.contains("kill") && !c["kill"].is_null())
          items.push_back(c);
    if (items.empty()) return refuse(res, 400, "add at least one KILL clip to preview the sound");

    ensure_media_engine(ctx);
    Json song_value = body.value("song", Json(""));
    std::string song = song_value.is_string() ? core::trim(song_value.get<std::string>()) : "";
    if (song.empty()) song = std::string(media::style(style).song);
    Json id_value = body.value("song_id", Json(""));
    std::string song_id = id_value.is_string() ? core::trim(id_value.get<std::string>()) : "";
    fs::path music;
    media::BeatMap bm;
    try {
      music = media::detail::music_source(song, id_or_none(song_id), music_options(ctx),
                                          ctx.paths.media_dir);
      bm = media::beat_map(music);
    } catch (const std::exception& e) {
      return refuse(res, 400, std::string("couldn't load music for preview: ") + e.what());
    }

    fs::path work = ctx.paths.out_dir / "_preview";
    fs::create_directories(work);
    std::vector<fs::path> cuts;
    std::vector<double> durs, offsets;
    for (size_t p = 0; p < items.size(); ++p) {
      const Json& item = items[p];
      auto kill = number_of(item["kill"]);
      std::string id = item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>()
                                                                     : std::string();
      auto entry = ctx.library->get(id);
      if (!kill || !entry || !entry->contains("path") || !(*entry)["path"].is_string()) continue;
      fs::path source = (*entry)["path"].get<std::string>();
      if (!regular_file(source)) continue;
      double s = std::max(0.0, *kill - 1.4), e = *kill + 1.4;
      try {
        fs::path cut = media::cut_window(source, s, e, work / ("_pv" + std::to_string(p)));
        double d = media::detail::seg_dur(cut);
        cuts.push_back(cut);
        durs.push_back(d > 0 ? d : e - s);
        offsets.push_back(*kill - s);
      } catch (const std::exception& ex) {
        core::log_line(std::string("sound preview: skipped a clip: ") + ex.what());
      }
    }
    if (cuts.empty())
      return refuse(res, 400, "couldn't cut a preview window from the kill clip(s)");

    std::vector<double> kill_times, cut_times;
    double start = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      if (i > 0) cut_times.push_back(start);
      kill_times.push_back(start + offsets[i]);
      start += durs[i];
    }
    std::string name = "preview_" + std::to_string(++preview_counter) + ".mp4";
    try {
      media::AssembleOptions o;
      o.drop_at = kill_times.front();
      o.sfx = media::ensure_sfx(style, sfx_options(ctx));
      o.sfx_gain = gain;
      o.sfx_style = style;
      o.durs = durs;
      media::assemble(cuts, kill_times, cut_times, music, bm, work / name, o);
      fs::rename(work / name, ctx.paths.out_dir / name);
    } catch (const std::exception& e) {
      return refuse(res, 500, std::string("preview render failed: ") + e.what());
    }
    send_json(res, Json{{"url", "/output/" + name}, {"gain", gain}, {"style", style}});
  });
}

}  // namespace rvn::server
