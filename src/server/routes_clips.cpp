// The clip library's routes: listing with the candidate inventory, adding by path or through the
// native chooser, saving kill windows, splitting a clip's sound into an audio file, archiving,
// removing, and serving the clips and their thumbnails to the page's player.
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/crypto.h"
#include "core/desktop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "director/candidates.h"
#include "library/library.h"
#include "media/probe.h"
#include "media/runner.h"
#include "server/guide.h"
#include "server/http.h"
#include "server/media_catalog.h"
#include "server/media_paths.h"
#include "server/routes.h"

namespace rvn::server {

namespace {

using library::Library;

const core::FileFilter VIDEO_FILTER = {"Video", "*.mp4 *.mkv *.mov *.webm *.avi *.m4v"};
const core::FileFilter AUDIO_FILTER = {"Audio", "*.mp3 *.wav *.m4a *.aac *.flac *.ogg *.opus"};
const core::FileFilter IMAGE_FILTER = {"Images", "*.png *.jpg *.jpeg *.webp *.gif *.bmp"};
const core::FileFilter ALL_FILTER = {"All files", "*.*"};

constexpr const char* ADD_CLIPS_TITLE = "Choose clip(s) to add  (Ctrl/Shift-click for multiple)";
constexpr const char* REPLACE_TITLE = "Replace selected clip";
constexpr const char* FOLDER_TITLE = "Choose your Used Clips folder";
constexpr double FILE_CHOOSER_TIMEOUT = 600;
constexpr double FOLDER_CHOOSER_TIMEOUT = 180;

// Bounds for separating sound: how long the encoder may run, the longest stretch cut in one go,
// and the shortest one, which keeps a range at the very end of a clip from shrinking to nothing.
// All are in seconds.
constexpr double SEPARATE_TIMEOUT = 600;
constexpr double SEPARATE_MAX_SECONDS = 600;
constexpr double MIN_SLICE = 0.05;
constexpr double THUMB_TIMEOUT = 30;
// No clip is months long; the cap keeps the quarter-second index a sane integer.
constexpr double THUMB_MAX_SECONDS = 1e7;

// Gives "" for a non-object, a missing key or a value that is not text, so callers need one test
// for empty and a badly typed body or ledger entry does not throw here.
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes two hex digits for each random byte, high half first, so hex_suffix(6) is twelve
// characters. The file names built from it keep simultaneous requests from writing to the same
// file.
std::string hex_suffix(size_t bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char b : core::random_bytes(bytes)) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// Deletes the entry's file only when it lies inside the clip folder: a copy the user dropped
// there. A file registered from anywhere else is never touched. A link inside the folder is
// removed itself, never what it points at. Failures are ignored.
void delete_copy_in_clip_folder(const Json& entry, const fs::path& clips_dir) {
  std::string text = text_field(entry, "path");
  if (text.empty() || text.find('\0') != std::string::npos) return;
  std::error_code ec;
  // The ".." parts are folded away before the name is split off, so the name tested below is the
  // real last component. A path that ends in a slash has no file name and is left alone.
  fs::path file = fs::absolute(fs::path(text), ec).lexically_normal();
  if (ec || !file.has_filename()) return;
  auto folder = resolved_path(clips_dir);
  // Only the parent is resolved, and the file name is put back unresolved. Resolving the whole
  // path would follow a link in the last place and the removal would then hit its target instead
  // of the link.
  auto parent = resolved_path(file.parent_path());
  if (!folder || !parent) return;
  fs::path real = *parent / file.filename();
  if (!strictly_inside(real, *folder)) return;
  // symlink_status looks at the link itself. Directories, missing files and special files fail the
  // test, so nothing but a plain file or a link gets removed.
  auto status = fs::symlink_status(real, ec);
  if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) return;
  fs::remove(real, ec);
}

// A range value of the separate-audio body: absent or null gives the default; a number, or text
// that reads wholly as a finite number, is taken; anything else is refused.
double range_value(const Json& body, const char* key, double fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  // Refused before the conversion, so true or false cannot pass as a number of seconds, whatever
  // as_number would make of it.
  if (it->is_boolean()) throw HttpError(400, "invalid source range");
  auto value = director::as_number(*it);
  // NaN and infinity are turned away here because the min and max clamps in the separate-audio
  // route would not give a usable range from them.
  if (!value || !std::isfinite(*value)) throw HttpError(400, "invalid source range");
  return *value;
}

Json clip_or_null(const std::optional<Json>& clip) { return clip ? *clip : Json(nullptr); }

}  // namespace

// Handlers share ownership of the ledger and the catalog through copied pointers, but hold the
// paths by reference into ctx, so ctx must outlive the server. The handlers run later, on
// requests; this function only registers them.
void install_clip_routes(httplib::Server& http, ServiceContext& ctx) {
  std::shared_ptr<Library> ledger = ctx.library;
  auto catalog = std::make_shared<MediaCatalog>(ctx.paths.media_file, ctx.paths.media_dir);
  const core::Paths& paths = ctx.paths;

  http.Get("/api/clips", [ledger, &paths](const httplib::Request&, httplib::Response& res) {
    // Moved, never copied: at a thousand clips the answer is the size of the whole ledger.
    Json inventory = ledger->workflow_inventory();
    Json summary = Json::object();
    core::reserve_members(summary, 2);
    summary["counts"] = std::move(inventory["counts"]);
    summary["candidates"] = std::move(inventory["candidates"]);
    Json answer = Json::object();
    core::reserve_members(answer, 3);
    answer["clips"] = std::move(inventory["clips"]);
    answer["inventory"] = std::move(summary);
    answer["clips_dir"] = paths.clips_dir.string();
    send_json(res, answer);
  });

  http.Post("/api/clips/add", [ledger](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    std::string path = text_field(body, "path");
    // Judge the same path the ledger will open.
    std::string pasted = Library::clean_pasted_path(path);
    // The error code overload makes an unreadable location count as not found instead of throwing.
    // An empty path skips this test and is left to add_path, whose empty result gives the second
    // refusal.
    std::error_code missing;
    if (!pasted.empty() && !fs::exists(fs::path(pasted), missing))
      return refuse(res, 400, "file not found: " + pasted);
    auto clip = ledger->add_path(path);
    if (!clip) return refuse(res, 400, "not a video file on disk");
    send_json(res, Json{{"ok", true}, {"clip", *clip}});
  });

  http.Post(
      "/api/clips/browse", [ledger, catalog](const httplib::Request&, httplib::Response& res) {
        // The request waits here while the chooser is open, for up to FILE_CHOOSER_TIMEOUT. With
        // nothing chosen the loop does not run, and the answer has zero counts and empty lists.
        auto chosen = core::choose_files(ADD_CLIPS_TITLE,
                                         {VIDEO_FILTER, AUDIO_FILTER, IMAGE_FILTER, ALL_FILTER},
                                         core::Selection::kMany, FILE_CHOOSER_TIMEOUT);
        int clips = 0;
        Json media = Json::array();
        Json names = Json::array();
        // Videos go to the ledger, sound and pictures to the catalog, and other kinds are passed
        // over. Two videos, a song and a text file that all go through as expected answer added 3
        // and video_added 2, with three names.
        for (const auto& path : chosen) {
          MediaKind kind = media_kind(fs::path(path));
          try {
            if (kind == MediaKind::kVideo) {
              if (auto clip = ledger->add_path(path)) {
                ++clips;
                names.push_back(text_field(*clip, "name"));
              }
            } else if (kind == MediaKind::kAudio || kind == MediaKind::kImage) {
              if (auto item = catalog->register_file(path, CopyIn::kYes)) {
                // The name must be read before the next line, which moves the item into the media
                // list.
                names.push_back(text_field(*item, "name"));
                media.push_back(std::move(*item));
              }
            }
          } catch (const std::exception&) {
            // One file that cannot be added never stops the others.
          }
        }
        send_json(res, Json{{"added", clips + static_cast<int>(media.size())},
                            {"video_added", clips},
                            {"media_added", media},
                            {"names", names}});
      });

  http.Post("/api/clips/replace", [ledger](const httplib::Request&, httplib::Response& res) {
    // This route only registers the chosen file and returns its entry; the clip being replaced is
    // neither named in the request nor changed here. A cancelled choice is answered as ok with a
    // null clip, so the page can tell it from a refusal.
    auto chosen = core::choose_files(REPLACE_TITLE, {VIDEO_FILTER, ALL_FILTER},
                                     core::Selection::kOne, FILE_CHOOSER_TIMEOUT);
    if (chosen.empty()) return send_json(res, Json{{"ok", true}, {"clip", nullptr}});
    auto clip = ledger->add_path(chosen.front());
    if (!clip) return refuse(res, 400, "selected file is not a video file on disk");
    send_json(res, Json{{"ok", true}, {"clip", clip_or_null(clip)}});
  });

  http.Post("/api/folders/browse", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"path", core::choose_folder(FOLDER_TITLE, FOLDER_CHOOSER_TIMEOUT)}});
  });

  http.Post(R"(/api/clips/([^/]+)/segments)",
            [ledger](const httplib::Request& req, httplib::Response& res) {
              Json body = body_json(req);
              // A body that is no object, or has no segments or a null there, counts as an empty
              // list, and that list is what gets stored for the clip.
              Json segments = Json::array();
              if (body.is_object()) {
                auto it = body.find("segments");
                if (it != body.end() && !it->is_null()) segments = *it;
              }
              if (!segments.is_array()) return refuse(res, 400, "segments must be a list");
              // The whole list is checked before anything is stored, so one bad kill time leaves
              // the clip's saved segments as they were. Items that are not objects, and segments
              // without a kill time, are not judged here and go on to the ledger.
              for (const auto& segment : segments) {
                if (!segment.is_object()) continue;
                auto kill = segment.find("kill");
                if (kill != segment.end() && !kill->is_null() && !director::as_number(*kill)) {
                  return refuse(res, 400, "segment kill time must be a number");
                }
              }
              ledger->set_segments(req.matches[1].str(), segments);
              send_json(res, Json{{"ok", true}});
            });

  http.Post(R"(/api/clips/([^/]+)/separate-audio)", [ledger, catalog, &paths](
                                                        const httplib::Request& req,
                                                        httplib::Response& res) {
    auto entry = ledger->get(req.matches[1].str());
    if (!entry) return refuse(res, 404, "clip not found");
    std::error_code ec;
    fs::path source = fs::absolute(fs::path(text_field(*entry, "path")), ec);
    // The ledger may outlive the file it points at, so the source is looked up again on disk and
    // must still count as a video.
    if (ec || !fs::is_regular_file(source, ec) || media_kind(source) != MediaKind::kVideo) {
      return refuse(res, 400, "clip source is unavailable");
    }
    auto parsed = parse_body(req);
    if (!parsed || !parsed->is_object()) return refuse(res, 400, "invalid JSON body");
    const Json& body = *parsed;

    double length = 0;
    if (auto d = director::as_number(entry->value("duration", Json(nullptr)))) length = *d;
    // Written as a negation so that NaN fails it too. A ledger entry without a usable duration
    // costs a probe of the file; the others skip that.
    if (!(length > 0)) length = media::detail::media_duration(source);
    double start = std::max(0.0, range_value(body, "start", 0.0));
    // Without a duration in the body the whole clip length is asked for, and the clamp below then
    // cuts it to what is left after the start. Negative starts become 0, and durations below
    // MIN_SLICE are raised to it.
    double duration =
        std::max(MIN_SLICE, range_value(body, "duration", length > 0 ? length : MIN_SLICE));
    // Start is clamped first because the duration depends on it. For a 20 s clip, start 5 without
    // a duration gives 5 and 15; start 30 with duration 50 gives 19.95 and 0.05. If the length is
    // still unknown, the request's own values stand.
    if (length > 0) {
      start = std::min(start, std::max(0.0, length - MIN_SLICE));
      duration = std::min(duration, std::max(MIN_SLICE, length - start));
    }
    // Applied last, so it also limits the default: an hour-long clip separated from 0 gives its
    // first ten minutes.
    duration = std::min(duration, SEPARATE_MAX_SECONDS);

    if (!media::detail::has_audio(source)) {
      return refuse(res, 400, "this clip has no audio stream to separate");
    }
    std::error_code mk;
    fs::create_directories(paths.media_dir, mk);
    fs::path target = fs::absolute(paths.media_dir, mk) / ("separated_" + hex_suffix(6) + ".m4a");
    // With -ss before -i ffmpeg seeks in the input, and -t then counts from that point. The
    // picture is dropped and the first audio stream is taken, encoded as 48 kHz stereo AAC.
    std::vector<std::string> cmd = {media::FF(),
                                    "-y",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-ss",
                                    core::fmt3(start),
                                    "-i",
                                    source.string(),
                                    "-t",
                                    core::fmt3(duration),
                                    "-vn",
                                    "-map",
                                    "0:a:0",
                                    "-c:a",
                                    "aac",
                                    "-b:a",
                                    "384k",
                                    "-ar",
                                    "48000",
                                    "-ac",
                                    "2",
                                    target.string()};
    // Removes whatever the encoder left before answering, so a failed run leaves no partial file
    // in the media folder. It is used for a failed registration and for exceptions as well.
    auto fail = [&](int status, const std::string& reason) {
      std::error_code rm;
      fs::remove(target, rm);
      refuse(res, status, "audio separation failed: " + reason);
    };
    try {
      core::SpawnOptions options;
      options.executable = cmd.front();
      options.arguments.assign(cmd.begin() + 1, cmd.end());
      options.timeout_seconds = SEPARATE_TIMEOUT;
      core::ProcessResult run = core::run_process(options);
      if (auto message = media::ff_failure_message(run, cmd.front(), "ffmpeg", SEPARATE_TIMEOUT)) {
        // The encoder's own refusal is about this clip; a hang or a missing program
        // is ours.
        bool clip_fault = !run.timed_out && !run.not_found;
        return fail(clip_fault ? 400 : 500, *message);
      }
      // The encoder has already written into the media folder, so the file is registered where it
      // lies, without asking for a copy.
      auto item = catalog->register_file(target.string(), CopyIn::kNo);
      if (!item) return fail(500, "could not register separated audio");
      // The range sent back is the one actually cut, after all clamping, rounded to milliseconds
      // like the encoder's arguments. The page should rely on it, not on what it asked for.
      send_json(res, Json{{"ok", true},
                          {"media", *item},
                          {"source_start", core::round_half_even(start, 3)},
                          {"source_duration", core::round_half_even(duration, 3)}});
    } catch (const std::exception& e) {
      fail(500, e.what());
    }
  });

  http.Post(R"(/api/clips/([^/]+)/archive)",
            [ledger](const httplib::Request& req, httplib::Response& res) {
              Json body = body_json(req);
              std::string destination = core::trim(text_field(body, "destination"));
              if (destination.empty()) return refuse(res, 400, "choose a Used Clips folder first");
              // A NUL inside the text would end the path early once it reaches the system, naming
              // a different folder from the one given.
              if (destination.find('\0') != std::string::npos)
                return refuse(res, 400, "invalid Used Clips folder");
              try {
                // The two ledger errors keep their meaning for the page: an unknown clip is a 404,
                // and a clip that cannot be archived as things stand is a 409 with the ledger's
                // reason. Other exceptions leave the handler.
                Json moved = ledger->archive_single_used_source(req.matches[1].str(),
                                                                expand_home(destination));
                send_json(res, Json{{"ok", true}, {"clip", moved}});
              } catch (const library::NotFoundError&) {
                refuse(res, 404, "unknown clip");
              } catch (const library::ConflictError& e) {
                refuse(res, 409, e.what());
              }
            });

  http.Post(R"(/api/clips/([^/]+)/remove)",
            [ledger, &paths](const httplib::Request& req, httplib::Response& res) {
              // The ledger decides which entry goes and hands it to the callback, which alone
              // deals with the file on disk. Since the callback ignores failures, a file that
              // cannot be deleted does not turn the answer into an error.
              ledger->remove(req.matches[1].str(), [&paths](const Json& entry) {
                delete_copy_in_clip_folder(entry, paths.clips_dir);
              });
              send_json(res, Json{{"ok", true}});
            });

  http.Post("/api/clips/clear", [ledger, &paths](const httplib::Request&, httplib::Response& res) {
    ledger->clear(
        [&paths](const Json& entry) { delete_copy_in_clip_folder(entry, paths.clips_dir); });
    send_json(res, Json{{"ok", true}});
  });

  http.Post("/api/montages/folder", [&paths](const httplib::Request&, httplib::Response& res) {
    // The folder has to exist before the guide is written into it and before the desktop is asked
    // to open it. A creation failure is not reported.
    std::error_code ec;
    fs::create_directories(paths.desktop_out, ec);
    write_plain_guide(paths.package_root / "HOW-TO-USE.md", paths.desktop_out);
    core::open_in_desktop(paths.desktop_out.string());
    send_json(res, Json{{"ok", true}, {"path", paths.desktop_out.string()}});
  });

  http.Get(R"(/video/([^/]+))", [ledger](const httplib::Request& req, httplib::Response& res) {
    auto entry = ledger->get(req.matches[1].str());
    if (!entry) return refuse(res, 404, "clip not found");
    // Clips may be registered from anywhere; only ids the ledger holds lead to a file.
    serve_file_ranged(req, res, fs::path(text_field(*entry, "path")));
  });

  http.Get(
      R"(/thumb/([^/]+))", [ledger, &paths](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1].str();
        auto entry = ledger->get(id);
        if (!entry) return refuse(res, 404, "clip not found");
        double t = query_number(req, "t").value_or(0.0);
        // clamp would hand NaN straight through, and turning NaN into an integer is undefined.
        // Infinity needs no test of its own, because the clamp brings it down to the cap.
        if (std::isnan(t)) t = 0;
        t = std::clamp(t, 0.0, THUMB_MAX_SECONDS);
        // Times within the same quarter second share one cached picture: 3.75 and 3.9 both give 15
        // and so the same file name. The picture kept is the frame at the time of whichever
        // request rendered it.
        long long quarter = static_cast<long long>(std::floor(t * 4));
        fs::path cached = paths.thumb_dir / (id + "_" + std::to_string(quarter) + ".jpg");
        std::error_code ec;
        if (!fs::is_regular_file(cached, ec)) {
          // Rendered beside the cache and renamed in, so a reader never sees half a picture and a
          // failed run caches nothing.
          fs::create_directories(paths.thumb_dir, ec);
          // The random part keeps two requests for the same missing picture from writing to one
          // file. The name still ends in .jpg because ffmpeg picks the output format from the
          // extension.
          fs::path tmp = paths.thumb_dir /
                         (id + "_" + std::to_string(quarter) + ".tmp-" + hex_suffix(6) + ".jpg");
          std::vector<std::string> cmd = {media::FF(),    "-y",    "-hide_banner",
                                          "-loglevel",    "error", "-ss",
                                          core::fmt3(t),  "-i",    text_field(*entry, "path"),
                                          "-frames:v",    "1",     "-vf",
                                          "scale=240:-1", "-q:v",  "6",
                                          tmp.string()};
          bool made = false;
          try {
            media::ff_run(cmd, "ffmpeg", THUMB_TIMEOUT);
            // Both halves are needed: on an error file_size returns the largest possible value,
            // which is above 0, and only ec tells it from a real size. An empty file counts as a
            // failure too.
            made = fs::file_size(tmp, ec) > 0 && !ec;
            if (made) {
              // rename replaces an existing file, so when two requests rendered the same picture
              // the later one simply takes the place of the earlier.
              fs::rename(tmp, cached, ec);
              made = !ec;
            }
          } catch (const std::exception&) {
            made = false;
          }
          if (!made) {
            fs::remove(tmp, ec);
            return refuse(res, 500, "thumb failed");
          }
        }
        serve_file(res, cached, "image/jpeg");
      });
}

}  // namespace rvn::server
