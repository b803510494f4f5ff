/*
 * Answers a video analysis request by sampling keyframes and sending them as base64 JPEG blocks in
 * a single Anthropic Messages call. anthropic_generate takes the prompt and the inline video out
 * of the request and writes the video to a scratch file; analyze_video then extracts the frames,
 * builds the body, posts it and validates the first text block of the answer. The schema is
 * trimmed for sending, while the answer is checked against the full one. Failures reach the caller
 * as exceptions.
 */
#include "models/anthropic.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "models/http.h"
#include "models/keyframes.h"
#include "models/keys.h"

namespace rvn::models {

namespace fs = std::filesystem;

// The count must match the images that follow, so analyze_video passes the number of frames
// extracted, not the number asked for.
std::string anthropic_intro(int frames) {
  std::string n = std::to_string(frames);
  return "You are analysing a short viral gaming clip. You cannot watch video, so you get " + n +
         " evenly spaced keyframes of it in chronological order. Reconstruct from them the clip's "
         "visual style, on-screen text, facecam policy, overlay set and hook structure. For "
         "fields that need audio or motion (caption timing alignment, audio layering specifics, "
         "sound-effect punctuation count), choose the \"unclear\" or \"no_speech_present\" value "
         "or your best guess; never fabricate. Frames follow:";
}

// Walks the schema recursively and builds a new one, leaving the input as it was for the later
// validation.
Json anthropic_output_schema(const Json& s) {
  if (s.is_array()) {
    Json out = Json::array();
    for (const auto& v : s) out.push_back(anthropic_output_schema(v));
    return out;
  }
  if (!s.is_object()) return s;
  Json out = Json::object();
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string& k = it.key();
    // For example, {"type":"integer","minimum":0,"maximum":5} goes out as {"type":"integer"}.
    if (k == "minimum" || k == "maximum" || k == "maxLength" || k == "default" || k == "title")
      continue;
    // Enum values are data, not nested schemas, so they are copied whole.
    out[k] = k == "enum" ? it.value() : anthropic_output_schema(it.value());
  }
  // Set after the copy loop, so it replaces any additionalProperties value the input carried.
  if (out.value("type", "") == "object") out["additionalProperties"] = false;
  return out;
}

namespace {

// analyze_video calls this first, so a missing key fails before any keyframe work is done.
std::string key_or_fail() {
  auto key = load_key({"ANTHROPIC_API_KEY"});
  if (!key)
    throw Error(
        "ANTHROPIC_API_KEY missing. Get a key at https://console.anthropic.com/ and set "
        "ANTHROPIC_API_KEY in .env.");
  return *key;
}

}  // namespace

ModelResponse analyze_video(const fs::path& video, const std::string& prompt,
                            const ResponseSchema& schema, const AnalyzeOptions& options) {
  std::string key = key_or_fail();
  ScratchDir frames_dir("rvn-keyframes");
  auto frames =
      extract_keyframes(video, frames_dir.path(), options.frames, ANTHROPIC_KEYFRAME_EDGE);
  if (frames.empty()) throw Error("ffmpeg produced no keyframes for " + video.string());

  // Block order matters: the intro ends with "Frames follow:", the images keep the order of
  // extraction, and the prompt comes last.
  Json blocks = Json::array();
  blocks.push_back({{"type", "text"}, {"text", anthropic_intro(static_cast<int>(frames.size()))}});
  for (const auto& f : frames) {
    blocks.push_back({{"type", "image"},
                      {"source",
                       {{"type", "base64"},
                        {"media_type", "image/jpeg"},
                        {"data", core::base64_encode(core::read_file(f))}}}});
  }
  if (options.extra_user_text)
    blocks.push_back({{"type", "text"}, {"text", *options.extra_user_text}});
  blocks.push_back({{"type", "text"}, {"text", prompt}});
  Json body{
      {"model", options.model},
      {"max_tokens", options.max_tokens},
      {"thinking", {{"type", "adaptive"}}},
      {"messages", Json::array({Json{{"role", "user"}, {"content", blocks}}})},
      {"output_config",
       {{"format",
         {{"type", "json_schema"}, {"schema", anthropic_output_schema(schema.json_schema())}}}}}};

  HttpRequest req;
  req.base_url =
      normalise_base_url(setting("KESTRIX_ANTHROPIC_BASE_URL", ANTHROPIC_DEFAULT_BASE_URL));
  req.path = "/v1/messages";
  req.headers = {
      {"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Accept", "application/json"}};
  req.body = core::dump_line(body);
  req.timeout_sec = seconds_setting("KESTRIX_ANTHROPIC_TIMEOUT", 300.0);
  HttpResponse res;
  try {
    res = http_send(req);
  } catch (const TransportError& e) {
    throw Error("Anthropic request failed: " + redact(e.what(), key));
  }
  // This redacted copy is for error texts only; the parser below reads the raw body. Redaction
  // comes before the cuts to 400 and 200 characters, since a key cut in half would no longer
  // match.
  std::string answer_text = redact(utf8_clean(res.body), key);
  if (res.status != 200)
    throw Error("Anthropic HTTP " + std::to_string(res.status) + ": " + answer_text.substr(0, 400));
  auto answer = core::parse_json(res.body);
  if (!answer || !answer->is_object())
    throw Error("Anthropic answer is not JSON: " + answer_text.substr(0, 200));
  ModelResponse out;
  if (answer->contains("content") && (*answer)["content"].is_array()) {
    // With thinking enabled, other block types can come before the answer, so the loop skips them
    // and stops at the first text block.
    for (const auto& block : (*answer)["content"]) {
      if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
          block["text"].is_string()) {
        out.text = block["text"].get<std::string>();
        break;
      }
    }
  }
  // If no text block was found, out.text is still empty here and goes to validation all the same.
  out.parsed = schema.validate_text(out.text);
  return out;
}

ModelResponse anthropic_generate(const Contents& contents,
                                 const std::optional<ModelConfig>& config) {
  if (!config) throw Error("anthropic_client.generate requires a config with response_schema");
  if (!config->response_schema)
    throw Error("anthropic_client.generate requires response_schema on config");
  std::string prompt;
  std::optional<std::string> video;
  if (contents.is_text()) {
    prompt = *contents.text;
  } else {
    for (const auto& item : contents.items) {
      // Text parts from all items are joined with a blank line, so "a" and "b" give "a\n\nb". If
      // there are several videos, the last one is used.
      for (const auto& p : item.parts) {
        if (p.kind == ModelPart::Kind::kText) {
          prompt += (prompt.empty() ? "" : "\n\n") + p.text;
        } else if (p.kind == ModelPart::Kind::kInline && p.mime_type.rfind("video/", 0) == 0) {
          video = p.bytes();
        }
      }
    }
  }
  if (!video)
    throw Error(
        "anthropic_client.generate received no video inline_data — this provider only "
        "handles video analysis calls.");
  ScratchDir scratch("rvn-anthropic");
  fs::path file = scratch.path() / "input.mp4";
  core::write_file_atomic(file, *video);
  // The default options apply on this path: 10 keyframes and at most 8000 output tokens.
  return analyze_video(file, prompt, *config->response_schema);
}

}  // namespace rvn::models
