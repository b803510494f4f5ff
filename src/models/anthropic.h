// The Anthropic Messages API as a fallback provider for video analysis: it cannot take video, so
// the request's inline video becomes evenly spaced keyframes sent as an image sequence, with the
// answer constrained to the request's response schema. Requests without an inline video are
// refused before anything is sent.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "models/request.h"

namespace rvn::models {

inline constexpr const char* ANTHROPIC_MODEL = "claude-opus-4-7";
inline constexpr int ANTHROPIC_KEYFRAMES = 10;
inline constexpr int ANTHROPIC_MAX_TOKENS = 8000;
inline constexpr int ANTHROPIC_KEYFRAME_EDGE = 720;
inline constexpr const char* ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";

// The text that opens the user message, for `frames` keyframes.
std::string anthropic_intro(int frames);

// The schema as the structured-output format takes it: objects closed to other members, and the
// numeric and length limits (which it does not enforce) left to the validation of the answer.
Json anthropic_output_schema(const Json& json_schema);

struct AnalyzeOptions {
  std::string model = ANTHROPIC_MODEL;
  int frames = ANTHROPIC_KEYFRAMES;
  int max_tokens = ANTHROPIC_MAX_TOKENS;
  std::optional<std::string> extra_user_text;
};

// Keyframes of the video, one Messages request, the answer validated against the schema.
ModelResponse analyze_video(const std::filesystem::path& video, const std::string& prompt,
                            const ResponseSchema& schema, const AnalyzeOptions& options = {});

// The chain adapter: needs a config with a response schema and an inline video part.
ModelResponse anthropic_generate(const Contents& contents,
                                 const std::optional<ModelConfig>& config);

}  // namespace rvn::models
