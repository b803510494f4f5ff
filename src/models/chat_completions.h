// The chat-completions fallback providers (Groq, Cerebras, OpenRouter): one adapter that turns
// the Gemini-shaped request into a chat-completions request, asks for JSON with the schema
// described in the system message (their JSON mode does not enforce one), waits out rate limits
// as the provider suggests, and repairs the two answer faults these models commonly make.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/request.h"

namespace rvn::models {

// The project link sent in the User-Agent and as OpenRouter's referer.
inline constexpr const char* PROJECT_LINK = "https://github.com/reelvane/reelvane";

struct ChatProvider {
  std::string name;          // "groq": the log prefix [groq]
  std::string word;          // "Groq": the word of the error texts
  std::string key_variable;  // GROQ_API_KEY
  std::string key_link;      // where a key is obtained
  std::string base_setting;  // the setting holding the API host
  std::string default_base;
  std::string path;  // endpoint path on the host
  std::string text_model;
  std::optional<std::string> vision_model;  // absent: image input is refused
  bool sends_referer = false;               // HTTP-Referer and X-Title
};

const ChatProvider& GROQ();
const ChatProvider& CEREBRAS();
const ChatProvider& OPENROUTER();

struct ChatOptions {
  std::optional<std::string> model;  // absent: the vision model for images, else the text model
  double timeout_sec = 60.0;
  int max_retries = 6;
  // Waits between rate-limited attempts; a real sleep when empty.
  std::function<void(double seconds)> sleep;
};

// The system text, messages and model of a request, as sent.
struct ChatRequest {
  Json body;
  bool has_image = false;
};
ChatRequest chat_request(const ChatProvider& provider, const Contents& contents,
                         const std::optional<ModelConfig>& config,
                         const std::optional<std::string>& model = std::nullopt);

// The wait before retrying a 429: the body's "try again in {N}s" (else 5.0) plus one second,
// capped at 60.
double rate_limit_wait(const std::string& body);

// The answer text against the schema, with the fenced-JSON and flattened-batch repairs. Throws
// rvn::Error when the text is not JSON even after removing a fence, SchemaError when no form
// validates.
Json parse_against_schema(const std::string& text, const ResponseSchema& schema);

// One chat-completions call. Throws rvn::Error with the provider's texts ("Groq HTTP 400: ...",
// "GROQ_API_KEY missing. ...", ...); keys never appear in them.
ModelResponse chat_generate(const ChatProvider& provider, const Contents& contents,
                            const std::optional<ModelConfig>& config = std::nullopt,
                            const ChatOptions& options = {});

}  // namespace rvn::models
