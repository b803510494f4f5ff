/*
 * Talks to an Ollama server over HTTP in two ways. ollama_generate probes /api/tags, flattens the
 * contents into one prompt plus base64 images and posts them to /api/generate. With a schema it
 * then digs the JSON object out of the answer, coerces and validates it, and refuses text that
 * echoes example wording. The ollama_vl functions are separate steps for a caller:
 * extract_frames_b64 cuts a video window into JPEGs, and chat_json posts images to /api/chat with
 * the schema in the request. ollama_generate reads its settings at each call and throws when the
 * request fails; chat_json returns an absent value instead.
 */
#include "models/ollama.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "models/http.h"
#include "models/keyframes.h"
#include "models/keys.h"

namespace rvn::models {

namespace fs = std::filesystem;

std::string ollama_host() {
  return normalise_base_url(setting("OLLAMA_HOST", OLLAMA_DEFAULT_HOST));
}

std::string ollama_model() { return setting("OLLAMA_VL_MODEL", OLLAMA_DEFAULT_MODEL); }

namespace {

// Shared probe behind the two checks below and ollama_vl::is_available. Absent means a status
// other than 200 or a thrown exception. A 200 whose body does not parse becomes an empty object,
// so the server still counts as running but lists no models.
std::optional<Json> get_tags(const std::string& server, double timeout_sec) {
  HttpRequest req;
  req.method = "GET";
  req.base_url = server;
  req.path = "/api/tags";
  req.timeout_sec = timeout_sec;
  try {
    HttpResponse res = http_send(req);
    if (res.status != 200) return std::nullopt;
    auto j = core::parse_json(res.body);
    return j ? j : std::optional<Json>(Json::object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool ollama_is_running(double timeout_sec) {
  return get_tags(ollama_host(), timeout_sec).has_value();
}

// The tag is part of the name: with only "qwen2.5vl:3b" listed, asking for "qwen2.5vl" gives
// false. A failed probe gives false too, so this check alone cannot tell a stopped server from a
// missing model.
bool ollama_has_model(const std::string& model, double timeout_sec) {
  auto tags = get_tags(ollama_host(), timeout_sec);
  if (!tags || !tags->is_object() || !tags->contains("models") || !(*tags)["models"].is_array())
    return false;
  for (const auto& m : (*tags)["models"])
    if (m.is_object() && m.contains("name") && m["name"] == model) return true;
  return false;
}

// Keep the phrases in lower case: ollama_generate lower-cases the answer before it searches for
// them, so a capital letter here could not match. The search is by substring, so a short or common
// phrase would also reject genuine summaries.
const std::vector<std::string>& TEMPLATE_ECHO_PHRASES() {
  static const std::vector<std::string> phrases = {"with phonk overlay",
                                                   "with hyperpop overlay",
                                                   "with hyperpop music overlay",
                                                   "1v3 ace clutch with",
                                                   "rainbow skeleton and score overlay",
                                                   "bottom yellow captions",
                                                   "with rainbow skeleton",
                                                   "with score overlay"};
  return phrases;
}

std::string schema_hint(const Json& schema) {
  std::string out = "Return a JSON object with these fields (no markdown fences, no prose):";
  const Json props = schema.value("properties", Json::object());
  const Json required = schema.value("required", Json::array());
  for (auto it = props.begin(); it != props.end(); ++it) {
    const Json& p = it.value();
    std::string type;
    // Tested before "type" because value_schema writes both keys for an enum field; the other
    // order would print just "string" and hide the allowed values from the model.
    if (p.contains("enum") && p["enum"].is_array()) {
      type = "one of [";
      for (size_t i = 0; i < p["enum"].size(); ++i) {
        const Json& v = p["enum"][i];
        type += (i ? ", " : "") + std::string("'") +
                (v.is_string() ? v.get<std::string>() : v.dump()) + "'";
      }
      type += "]";
    } else if (p.contains("type") && p["type"].is_string()) {
      type = p["type"].get<std::string>();
    } else if (p.contains("anyOf")) {
      type = "union";
    } else {
      type = "any";
    }
    out += "\n  - " + it.key() + ": " + type;
    if (std::find(required.begin(), required.end(), Json(it.key())) != required.end())
      out += " (REQUIRED)";
    if (p.contains("description") && p["description"].is_string() &&
        !p["description"].get<std::string>().empty())
      out += " -- " + p["description"].get<std::string>().substr(0, 140);
  }
  return out;
}

// Tries a fenced object first, then falls back to counting braces over the whole text, also when
// the fenced candidate does not parse. Only objects are returned, so [{"a":1}] gives its first
// element, {"a":1}.
std::optional<Json> extract_json_object(const std::string& text) {
  // A fenced block: ``` [json] blanks {...} blanks ```, the shortest object closing before a fence.
  size_t fence = text.find("```");
  while (fence != std::string::npos) {
    size_t i = fence + 3;
    // i is at most text.size() here, and compare accepts that position, so a fence at the very end
    // of the text does not throw.
    if (text.compare(i, 4, "json") == 0) i += 4;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '{') {
      // Moves the end from one closing brace to the next until only blanks separate it from a
      // fence. In ```json {"a":{"b":1}} ``` the first } is followed by another }, so the second
      // one ends the object.
      for (size_t close = text.find('}', i + 1); close != std::string::npos;
           close = text.find('}', close + 1)) {
        size_t j = close + 1;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (text.compare(j, 3, "```") == 0) {
          auto parsed = core::parse_json(text.substr(i, close - i + 1));
          if (parsed && parsed->is_object()) return parsed;
          break;
        }
      }
      break;  // the first fence that opens an object decides
    }
    fence = text.find("```", fence + 3);
  }
  // A span starts at a { met at depth 0 and ends when the depth is back at 0; a stray } at depth 0
  // is ignored. In {x} then {"a":1}, the span {x} does not parse, start is cleared and the scan
  // goes on to return {"a":1}.
  int depth = 0;
  std::optional<size_t> start;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (text[i] == '}' && depth > 0) {
      --depth;
      if (depth == 0 && start) {
        auto parsed = core::parse_json(text.substr(*start, i - *start + 1));
        if (parsed && parsed->is_object()) return parsed;
        start.reset();
      }
    }
  }
  return std::nullopt;
}

namespace {

// Fill-in values for coerce_clip_analysis. Built once and returned by reference, so the begin()
// and end() taken from two separate calls belong to the same object.
const Json& clip_defaults() {
  static const Json d = {{"source_url", ""},
                         {"source_label", ""},
                         {"video_id", ""},
                         {"view_count", nullptr},
                         {"like_count", nullptr},
                         {"comment_count", nullptr},
                         {"posted_at", nullptr},
                         {"duration_sec", 0.0},
                         {"caption_position", "none"},
                         {"caption_style", "none"},
                         {"caption_timing_alignment", "no_captions"},
                         {"caption_size_relative", "none"},
                         {"caption_words_per_chunk", "none"},
                         {"facecam_present", false},
                         {"facecam_position", "none"},
                         {"facecam_size_pct", 0.0},
                         {"overlays_observed", Json::array()},
                         {"distinctive_visual_elements", Json::array()},
                         {"audio_layering", "unclear"},
                         {"sfx_punctuation_count", 0},
                         {"music_overlay_present", false},
                         {"music_overlay_genre", ""},
                         {"hook_type", "other"},
                         {"hook_text_at_t0", ""},
                         {"aspect_ratio", "9:16"},
                         {"one_line_summary", ""},
                         {"why_it_likely_went_viral", ""}};
  return d;
}

// A string comes back without quotes, while other values become their JSON text: 5 gives "5".
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Reshapes a loosely typed answer before ResponseSchema::validate sees it, since validate refuses
// a bare string where a record is expected. It works on its own copy, and fields that are absent
// stay absent unless clip_schema is set.
Json coerce_clip_analysis(Json obj, bool clip_schema) {
  if (obj.contains("overlays_observed") && obj["overlays_observed"].is_array()) {
    // A bare string such as "score" becomes {"name":"score","position":"","notes":""}. Objects
    // pass unchanged, and elements of other types are dropped.
    Json out = Json::array();
    for (const auto& e : obj["overlays_observed"]) {
      if (e.is_string())
        out.push_back({{"name", e}, {"position", ""}, {"notes", ""}});
      else if (e.is_object())
        out.push_back(e);
    }
    obj["overlays_observed"] = out;
  }
  if (obj.contains("distinctive_visual_elements") &&
      obj["distinctive_visual_elements"].is_array()) {
    // The opposite direction from the overlays: this list ends up as plain strings. An object
    // gives its "name", or its whole JSON text when it has none.
    Json out = Json::array();
    for (const auto& e : obj["distinctive_visual_elements"]) {
      if (e.is_object())
        out.push_back(e.contains("name") ? text_of(e["name"]) : text_of(e));
      else
        out.push_back(text_of(e));
    }
    obj["distinctive_visual_elements"] = out;
  }
  // Only strings are touched here. "1,200" loses its comma and becomes 1200; "1.2M" stops strtoll
  // at the dot, so text is left over and the count becomes null.
  for (const char* k : {"view_count", "like_count", "comment_count"}) {
    if (!obj.contains(k) || !obj[k].is_string()) continue;
    std::string s = obj[k].get<std::string>();
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    s = core::trim(s);
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    obj[k] = !s.empty() && end && *end == '\0' ? Json(n) : Json(nullptr);
  }
  // The same whole-text rule for reals, except that a failure gives 0.0 instead of null: "12.5"
  // becomes 12.5 and "12.5s" becomes 0.0.
  for (const char* k : {"duration_sec", "facecam_size_pct"}) {
    if (!obj.contains(k) || !obj[k].is_string()) continue;
    std::string s = core::trim(obj[k].get<std::string>());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    obj[k] = !s.empty() && end && *end == '\0' ? d : 0.0;
  }
  // Fills a missing field, and also a null one whose default is not null: a null hook_type becomes
  // "other", while a null view_count stays null because its default is null.
  if (clip_schema) {
    for (auto it = clip_defaults().begin(); it != clip_defaults().end(); ++it) {
      if (!obj.contains(it.key()) || (obj[it.key()].is_null() && !it.value().is_null()))
        obj[it.key()] = it.value();
    }
  }
  return obj;
}

ModelResponse ollama_generate(const Contents& contents, const std::optional<ModelConfig>& config) {
  const std::string host = ollama_host();
  const std::string model = ollama_model();
  // The running check comes first because ollama_has_model is also false for a stopped server, and
  // its message would then tell the user to pull a model. Each check sends its own /api/tags
  // request with the default time-out.
  if (!ollama_is_running()) throw Error("Ollama not running at " + host);
  if (!ollama_has_model(model))
    throw Error("Ollama model '" + model + "' not pulled. Run: ollama pull " + model);

  std::string prompt;
  std::vector<std::string> images;
  std::optional<std::string> video;
  bool reference_only = false;
  if (contents.is_text()) {
    prompt = *contents.text;
  } else {
    // Sorts the parts by kind and MIME type. Images collect in order, a later inline video
    // replaces an earlier one, and a video given by URI only sets a flag, as nothing here fetches
    // it. Inline parts of other types, such as audio, are passed over.
    for (const auto& item : contents.items) {
      for (const auto& p : item.parts) {
        if (p.kind == ModelPart::Kind::kText) {
          prompt += (prompt.empty() ? "" : "\n\n") + p.text;
        } else if (p.kind == ModelPart::Kind::kInline) {
          if (p.mime_type.rfind("image/", 0) == 0)
            images.push_back(p.base64());
          else if (p.mime_type.rfind("video/", 0) == 0)
            video = p.bytes();
        } else if (p.kind == ModelPart::Kind::kFile && p.mime_type.rfind("video/", 0) == 0) {
          reference_only = true;
        }
      }
    }
  }
  // A URI video is tolerated when an inline image or video came along, because the model then
  // still has something to look at.
  if (reference_only && !video && images.empty())
    throw Error(
        "Ollama provider received URI-only video (Gemini Files API path) with no inline bytes "
        "accessible. Refusing to generate a no-frames hallucination. Caller should either send "
        "inline bytes <= 18MB or skip Ollama for files > 18MB.");
  // Keyframes are made only when no images came; with both present the images are sent and the
  // video is left out. The bytes go through a scratch file because extract_keyframes takes a path,
  // and the frames are read while scratch is still in scope.
  if (video && images.empty()) {
    ScratchDir scratch("rvn-ollama");
    fs::path file = scratch.path() / "input.mp4";
    core::write_file_atomic(file, *video);
    for (const auto& f :
         extract_keyframes(file, scratch.path() / "frames", OLLAMA_KEYFRAMES, OLLAMA_KEYFRAME_EDGE))
      images.push_back(core::base64_encode(core::read_file(f)));
  }

  // Prompt order: system instruction, field list, output rules, then the caller's text. The
  // request has no "format" field, so the model is told about the schema but not held to it; that
  // is why the answer is searched, coerced and validated afterwards.
  std::vector<std::string> pieces;
  if (config && config->system_instruction)
    pieces.push_back(core::trim(*config->system_instruction));
  if (config && config->response_schema) {
    pieces.push_back(schema_hint(config->response_schema->json_schema()));
    pieces.push_back(
        "Output ONLY the JSON object. No preamble, no markdown fences, no trailing explanation. "
        "If a field is unclear, choose the closest enum value or an empty string -- never invent "
        "fields outside the schema.");
  }
  pieces.push_back(prompt);
  std::string final_prompt;
  for (const auto& piece : pieces) {
    // Skipping empty pieces keeps the blank-line separators from doubling, for example when the
    // contents hold images but no text.
    if (piece.empty()) continue;
    final_prompt += (final_prompt.empty() ? "" : "\n\n") + piece;
  }
  double temperature = config && config->temperature ? *config->temperature : 0.1;
  Json body{{"model", model},
            {"prompt", final_prompt},
            {"stream", false},
            {"options", {{"temperature", temperature}, {"num_ctx", 8192}, {"num_gpu", 99}}}};
  if (!images.empty()) body["images"] = images;

  HttpRequest req;
  req.base_url = host;
  req.path = "/api/generate";
  req.body = core::dump_line(body);
  req.timeout_sec = seconds_setting("KESTRIX_OLLAMA_TIMEOUT", 600.0);
  auto started = std::chrono::steady_clock::now();
  HttpResponse res;
  try {
    res = http_send(req);
  } catch (const TransportError& e) {
    throw Error(std::string("Ollama request failed: ") + e.what());
  }
  // The cut at 400 bytes comes before the cleaning because it can split a multi-byte character,
  // which utf8_clean then replaces.
  if (res.status != 200)
    throw Error("Ollama HTTP " + std::to_string(res.status) + ": " +
                utf8_clean(res.body.substr(0, 400)));
  auto answer = core::parse_json(res.body);
  ModelResponse out;
  // An answer without a string "response" leaves the text empty instead of throwing; with a schema
  // it then ends in the "no JSON object" log line below.
  if (answer && answer->is_object() && answer->contains("response") &&
      (*answer)["response"].is_string())
    out.text = (*answer)["response"].get<std::string>();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  core::log_line(fmt::format("[ollama] {} returned {} chars in {:.1f}s (images={})", model,
                             out.text.size(), seconds, images.size()));
  if (!config || !config->response_schema) return out;

  const ResponseSchema& schema = *config->response_schema;
  if (auto obj = extract_json_object(out.text)) {
    bool clip = false, has_summary = false, has_caption = false;
    // A schema is treated as the clip schema when it has both one_line_summary and
    // caption_position. For another schema the defaults table would add unrelated keys to the
    // answer.
    for (const auto& f : schema.fields()) {
      has_summary = has_summary || f.name == "one_line_summary";
      has_caption = has_caption || f.name == "caption_position";
    }
    clip = has_summary && has_caption;
    Json coerced = coerce_clip_analysis(*obj, clip);
    // Set before validate, so after a failed validation the caller still gets the coerced JSON as
    // text, with parsed left absent. Callers that need the record must test parsed.
    out.text = core::dump_line(coerced);
    try {
      out.parsed = schema.validate(coerced);
    } catch (const SchemaError& e) {
      core::log_line("[ollama] schema validate failed: " + std::string(e.what()).substr(0, 600));
    }
  } else {
    core::log_line("[ollama] no JSON object found in response");
  }
  // Runs only on a validated record and can still reject it. A summary of "Fight with Score
  // Overlay" is lower-cased, contains "with score overlay" and makes the call throw.
  if (out.parsed && out.parsed->is_object()) {
    auto str = [&](const char* k) {
      return out.parsed->contains(k) && (*out.parsed)[k].is_string()
                 ? (*out.parsed)[k].get<std::string>()
                 : std::string();
    };
    std::string summary = str("one_line_summary");
    std::string joined = core::lower(summary + " " + str("why_it_likely_went_viral"));
    for (const auto& phrase : TEMPLATE_ECHO_PHRASES()) {
      if (joined.find(phrase) == std::string::npos) continue;
      core::log_line("[ollama] REFUSED schema-leak hallucination: '" + summary.substr(0, 100) +
                     "'");
      throw Error(
          "Ollama output matches schema-example template wording -- model hallucinated rather "
          "than analyzed. Matched phrase '" +
          phrase + "' (see TEMPLATE_ECHO_PHRASES in the local model adapter).");
    }
  }
  return out;
}

namespace ollama_vl {

namespace {

// Accepts a whole positive number only: "8" gives 8, while "0", "-3", "8.5" and a blank value give
// the fallback.
int int_setting(const char* name, int fallback) {
  std::string v = core::trim(core::env(name).value_or(""));
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return !v.empty() && end && *end == '\0' && n > 0 ? static_cast<int>(n) : fallback;
}

}  // namespace

// Filled on the first call, with initialisation made thread-safe by the language. A later change
// of OLLAMA_HOST therefore reaches ollama_generate but not this client. The model has its own
// variable here, so the two paths can run different models.
const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.server = ollama_host();
    out.model = setting("KESTRIX_OLLAMA_VL_MODEL", "qwen2.5vl:7b");
    out.fps = seconds_setting("KESTRIX_OLLAMA_VL_FPS", 1.0);
    out.width = int_setting("KESTRIX_OLLAMA_VL_WIDTH", 448);
    out.max_frames = int_setting("KESTRIX_OLLAMA_VL_MAX_FRAMES", 8);
    out.num_ctx = int_setting("KESTRIX_OLLAMA_VL_NUM_CTX", 4096);
    out.timeout_sec = seconds_setting("KESTRIX_OLLAMA_VL_TIMEOUT", 300.0);
    return out;
  }();
  return s;
}

bool is_available(const std::string& server, double timeout_sec) {
  return get_tags(normalise_base_url(server), timeout_sec).has_value();
}

// With rate 1 and max_frames 8, a 5 s window keeps rate 1 and a 10 s window gets 8 / 10 = 0.8. A
// 60 s window would get 0.13 but is held at 0.2, which means about 12 frames, so
// extract_frames_b64 also caps the count. The 0.5 s minimum keeps the divisor above zero.
double effective_rate(double duration, double rate, int max_frames) {
  duration = std::max(0.5, duration);
  if (rate * duration <= max_frames) return rate;
  return std::max(0.2, max_frames / duration);
}

std::vector<Frame> extract_frames_b64(const fs::path& video, double start, double duration,
                                      std::optional<double> rate, std::optional<int> width,
                                      std::optional<int> max_frames) {
  const Settings& s = settings();
  int cap = max_frames.value_or(s.max_frames);
  // The same minimum as in effective_rate, repeated because this value also goes to ffmpeg as -t.
  duration = std::max(0.5, duration);
  double eff = effective_rate(duration, rate.value_or(s.fps), cap);
  ScratchDir scratch("rvn-vl-frames");
  core::SpawnOptions o;
  o.executable = media::FF();
  // With -ss before -i, ffmpeg seeks in the input and the output times start at the window.
  // scale=W:-2 keeps the aspect ratio with an even height, and -loglevel error limits stderr to
  // the messages quoted on failure.
  o.arguments = {
      "-y",
      "-ss",
      core::fmt3(std::max(0.0, start)),
      "-i",
      video.string(),
      "-t",
      core::fmt3(duration),
      "-vf",
      "fps=" + core::num(eff) + ",scale=" + std::to_string(width.value_or(s.width)) + ":-2",
      "-q:v",
      "5",
      "-loglevel",
      "error",
      (scratch.path() / "f_%03d.jpg").string()};
  o.timeout_seconds = 300;
  core::ProcessResult r = core::run_process(o);
  if (!r.ok())
    throw Error("ffmpeg frame extraction failed: " +
                core::last_lines(core::trim(r.stderr_text), 5));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().extension() == ".jpg") files.push_back(entry.path());
  // Directory iteration has no fixed order. The zero-padded names sort in frame order up to 999,
  // and the time is computed from the index: at 0.8 frames per second, index 3 is at 3 / 0.8 =
  // 3.75 s.
  std::sort(files.begin(), files.end());
  std::vector<Frame> out;
  for (size_t i = 0; i < files.size() && static_cast<int>(i) < cap; ++i)
    out.push_back(
        {core::round_half_even(i / eff, 2), core::base64_encode(core::read_file(files[i]))});
  return out;
}

// The schema travels in "format", which Ollama uses to constrain the output, so there is no schema
// text in the prompt and no search for an object in prose. The result can be any JSON value that
// parses; it is not validated against the schema here.
std::optional<Json> chat_json(const ChatRequest& r) {
  Json body{{"model", r.model},
            {"stream", false},
            {"format", r.schema},
            {"keep_alive", "5m"},
            {"options", {{"temperature", r.temperature}, {"num_ctx", r.num_ctx}}},
            {"messages",
             Json::array({Json{{"role", "system"}, {"content", r.system}},
                          Json{{"role", "user"}, {"content", r.user}, {"images", r.images}}})}};
  HttpRequest req;
  req.base_url = normalise_base_url(r.server.empty() ? settings().server : r.server);
  req.path = "/api/chat";
  req.body = core::dump_line(body);
  req.timeout_sec = r.timeout_sec;
  HttpResponse res;
  try {
    res = http_send(req);
  } catch (const TransportError& e) {
    core::log_line(std::string("[ollama-vl] request failed: ") + e.what());
    return std::nullopt;
  }
  if (res.status != 200) {
    core::log_line("[ollama-vl] " + r.model + " HTTP " + std::to_string(res.status) + ": " +
                   utf8_clean(res.body.substr(0, 200)));
    return std::nullopt;
  }
  auto answer = core::parse_json(res.body);
  std::string content;
  // Each level is tested before it is indexed because a key lookup on a non-object throws. A reply
  // of another shape leaves content empty and goes on to the parse below.
  if (answer && answer->is_object() && answer->contains("message") &&
      (*answer)["message"].is_object() && (*answer)["message"].contains("content") &&
      (*answer)["message"]["content"].is_string())
    content = (*answer)["message"]["content"].get<std::string>();
  auto parsed = core::parse_json(content);
  if (!parsed) {
    core::log_line("[ollama-vl] parse failed: the answer's message content is not JSON");
    return std::nullopt;
  }
  return parsed;
}

}  // namespace ollama_vl

}  // namespace rvn::models
