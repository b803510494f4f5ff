// A local Ollama server with an open vision-language model: the free, offline member of the
// provider chain (no quota), and a direct client that asks it about a window of a video.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/request.h"

namespace rvn::models {

inline constexpr const char* OLLAMA_DEFAULT_HOST = "http://127.0.0.1:11434";
inline constexpr const char* OLLAMA_DEFAULT_MODEL = "qwen2.5vl:3b";
inline constexpr int OLLAMA_KEYFRAMES = 4;
inline constexpr int OLLAMA_KEYFRAME_EDGE = 480;

// OLLAMA_HOST (a trailing "/" removed, "http://" added to a bare host:port), else the default.
std::string ollama_host();
// OLLAMA_VL_MODEL, else the default.
std::string ollama_model();

// GET /api/tags answers 200 within the time-out; any failure is false.
bool ollama_is_running(double timeout_sec = 2.0);
// /api/tags lists a model of exactly this name.
bool ollama_has_model(const std::string& model, double timeout_sec = 2.0);

// The lowercase phrases of the schema's example wording that a model echoes instead of looking.
const std::vector<std::string>& TEMPLATE_ECHO_PHRASES();

// "Return a JSON object with these fields ..." with one line per property of the JSON Schema.
std::string schema_hint(const Json& json_schema);

// The first JSON object in free text: a fenced ```json block, else the first balanced brace
// span that parses. Absent when there is none.
std::optional<Json> extract_json_object(const std::string& text);

// The clip-analysis coercions; `clip_schema` also fills missing fields from the defaults table.
Json coerce_clip_analysis(Json object, bool clip_schema);

// The chain adapter: one /api/generate request with the prompt, images (or keyframes of an
// inline video) and the schema described in the prompt. Time-out KESTRIX_OLLAMA_TIMEOUT (600 s).
ModelResponse ollama_generate(const Contents& contents, const std::optional<ModelConfig>& config);

// The direct vision client: its settings are read once per process.
namespace ollama_vl {

struct Settings {
  std::string server;
  std::string model;
  double fps = 1.0;
  int width = 448;
  int max_frames = 8;
  int num_ctx = 4096;
  double timeout_sec = 300.0;
};
const Settings& settings();

bool is_available(const std::string& server, double timeout_sec = 3.0);

struct Frame {
  double t = 0;        // seconds from the window start, 2 decimals
  std::string base64;  // JPEG
};
// The frame rate used for a window: the rate, unless that gives more than max_frames frames.
double effective_rate(double duration, double rate, int max_frames);
// Throws rvn::Error when ffmpeg fails.
std::vector<Frame> extract_frames_b64(const std::filesystem::path& video, double start,
                                      double duration, std::optional<double> rate = std::nullopt,
                                      std::optional<int> width = std::nullopt,
                                      std::optional<int> max_frames = std::nullopt);

struct ChatRequest {
  std::string model;
  std::string system;
  std::string user;
  std::vector<std::string> images;  // base64 JPEGs
  Json schema;                      // the JSON Schema the answer must follow
  std::string server;
  int num_ctx = 4096;
  double temperature = 0.1;
  double timeout_sec = 300.0;
};
// The parsed answer, or absent on a transport, status or parse failure (each logged).
std::optional<Json> chat_json(const ChatRequest& request);

}  // namespace ollama_vl

}  // namespace rvn::models
