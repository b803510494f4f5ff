// The Gemini generate-content client: the first members of the provider chain.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "models/request.h"

namespace rvn::models {

// The Gemini API answered with an error status. Its text carries the HTTP status code, the
// API's status name and its message (with the quota details when the API gave them), which is
// what the chain classifies.
class GeminiApiError : public Error {
 public:
  GeminiApiError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr const char* GEMINI_DEFAULT_BASE_URL = "https://generativelanguage.googleapis.com";

// The text of the key-missing failure.
std::string gemini_key_missing_text();

// The generate-content body for a request: contents with inline data as base64 and file
// references as fileData, the system instruction, and the generation config with the response
// schema in the API's own schema dialect.
Json gemini_request_body(const Contents& contents, const std::optional<ModelConfig>& config);

// A JSON Schema rewritten into the subset the API's responseSchema takes.
Json gemini_schema(const Json& json_schema);

class GeminiClient {
 public:
  GeminiClient(std::string key, std::string base_url, double timeout_sec);
  // One generate-content request. Throws GeminiApiError for an error status, TransportError when
  // no answer came, rvn::Error for an answer that is not the API's shape. `parsed` is absent
  // when the text does not validate against the schema.
  ModelResponse generate_content(const std::string& model, const Contents& contents,
                                 const std::optional<ModelConfig>& config) const;

 private:
  std::string key_, base_url_;
  double timeout_sec_;
};

// Loads the key (GEMINI_API_KEY, else GOOGLE_API_KEY, after merging the .env file) and the base
// address (KESTRIX_GEMINI_BASE_URL) and time-out (KESTRIX_GEMINI_TIMEOUT, 120 s) settings.
// Throws rvn::Error with the key-missing text when there is no key.
std::shared_ptr<GeminiClient> make_gemini_client();

}  // namespace rvn::models
