// One call interface over every model the system asks for judgements: the Gemini models of the
// chain first (each has its own free-tier pool), then the fallback providers, each with its own
// quota. Callers say what the call needs; providers that cannot serve it are passed over, and a
// provider or model that reports its daily quota spent is left alone until the UTC date changes.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/gemini.h"
#include "models/request.h"

namespace rvn::models {

// The Gemini models, tried first to last.
const std::vector<std::string>& DEFAULT_CHAIN();

struct ProviderCaps {
  bool text = false;
  bool vision = false;
  int vision_max_images = 0;
  bool video = false;
  bool grounded_search = false;
};

// One row per provider, in the order gemini, anthropic, ollama, groq, cerebras, openrouter.
const std::vector<std::pair<std::string, ProviderCaps>>& PROVIDER_CAPS();

// The provider has a row, every required name is a true column of it (an unknown name counts as
// false), and, only when "vision" is required, max_images fits its vision_max_images.
bool provider_supports(const std::string& provider, const std::set<std::string>& require,
                       int max_images);

struct FallbackProvider {
  std::string name;
  std::string key_variable;  // empty: no key (the local server, eligible by probe)
};

// anthropic, ollama, groq, cerebras, openrouter.
const std::vector<FallbackProvider>& FALLBACK_PROVIDER_ORDER();

// The daily-quota wording of the providers ("requests per day", "(RPD)", ...). Tested before
// is_retryable_error.
bool is_daily_exhausted_error(const std::string& text);
// Rate limits, overload, unavailability and a model not found.
bool is_retryable_error(const std::string& text);

// Called at every hand-over: the label that failed, the label tried next (absent after the last
// Gemini model) and the error's text.
using FallbackNotice = std::function<void(
    const std::string& failed, const std::optional<std::string>& next, const std::string& error)>;

struct FallbackOptions {
  std::optional<ModelConfig> config;
  std::vector<std::string> models;  // empty: DEFAULT_CHAIN
  FallbackNotice on_fallback;
  double min_inter_call_sec = 0.0;  // spacing before each Gemini request
  std::set<std::string> require;    // capability names
  int max_images = 0;
  bool skip_gemini = false;
};

// A fallback provider's generate: the request unchanged in, a response or an error text out.
using FallbackAdapter =
    std::function<ModelResponse(const Contents&, const std::optional<ModelConfig>&)>;

// The adapter of a fallback provider by name. Throws rvn::Error "unknown fallback provider:
// {name}" for any other name.
FallbackAdapter fallback_adapter(const std::string& name);

// True when the local model server answers and holds the configured model (the probes of the
// local adapter); probe failures count as false.
bool ollama_ready();

// The chain's state: the abandoned-today record and the lazily created Gemini client, behind one
// mutex that is never held across a network request. The process has one (default_chain());
// tests build their own with injected hooks.
class ModelChain {
 public:
  struct Hooks {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(double seconds)> sleep;
    std::function<std::shared_ptr<GeminiClient>()> make_client;
    std::function<FallbackAdapter(const std::string& name)> adapter;
    std::function<bool()> ollama_ready;
  };
  ModelChain();
  explicit ModelChain(Hooks hooks);

  // Throws FallbackExhaustedError when no provider answered; a Gemini error that is neither
  // daily-exhausted nor retryable, and any failure that is not an API answer during the Gemini
  // phase, leave unchanged.
  ModelResponse generate(const Contents& contents, const FallbackOptions& options = {});

  // The Gemini client, created on first use. Throws the key-missing error when there is no key.
  std::shared_ptr<GeminiClient> get_client();

  bool abandoned_today(const std::string& key);
  void mark_abandoned(const std::string& key);

 private:
  std::string today();

  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, std::string> abandoned_;  // key -> UTC date "YYYY-MM-DD"
  std::shared_ptr<GeminiClient> client_;
};

ModelChain& default_chain();

// The process's chain: see ModelChain::generate.
ModelResponse generate_with_fallback(const Contents& contents, const FallbackOptions& options = {});

// The process's Gemini client.
std::shared_ptr<GeminiClient> get_client();

}  // namespace rvn::models
