// The chain's dispatch by provider name.
#include "models/anthropic.h"
#include "models/chat_completions.h"
#include "models/fallback.h"
#include "models/ollama.h"

namespace rvn::models {

// Names are matched exactly, and an unlisted one, "gemini" included, throws here before any
// request is made.
FallbackAdapter fallback_adapter(const std::string& name) {
  if (name == "anthropic") return anthropic_generate;
  if (name == "ollama") return ollama_generate;
  const ChatProvider* chat = name == "groq"         ? &GROQ()
                             : name == "cerebras"   ? &CEREBRAS()
                             : name == "openrouter" ? &OPENROUTER()
                                                    : nullptr;
  if (!chat) throw Error("unknown fallback provider: " + name);
  // The captured pointer stays valid after this returns, because the provider accessors hand out
  // references to static records.
  return [chat](const Contents& contents, const std::optional<ModelConfig>& config) {
    return chat_generate(*chat, contents, config);
  };
}

// Looks for the model only once the server is known to run; an exception counts as not ready.
bool ollama_ready() {
  try {
    return ollama_is_running() && ollama_has_model(ollama_model());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace rvn::models
