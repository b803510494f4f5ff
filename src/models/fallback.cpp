/*
 * Tries a list of Gemini models in turn, then the other providers in a fixed order, and returns
 * the first answer. Error text decides the path: a spent daily quota marks the model or provider
 * as abandoned for the current UTC date, a temporary Gemini fault moves on to the next model, and
 * any other Gemini API error goes straight to the caller. The marks and the cached client belong
 * to a ModelChain and are guarded by its mutex; the free functions share one chain. When nothing
 * answers, FallbackExhaustedError carries the reasons.
 */
#include "models/fallback.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "core/text.h"
#include "models/keys.h"

namespace rvn::models {

const std::vector<std::string>& DEFAULT_CHAIN() {
  static const std::vector<std::string> chain = {"gemini-2.5-flash", "gemini-2.5-flash-lite",
                                                 "gemini-2.0-flash", "gemini-2.0-flash-lite"};
  return chain;
}

// generate consults this table before it tries a provider; a name without a row counts as
// supporting nothing.
const std::vector<std::pair<std::string, ProviderCaps>>& PROVIDER_CAPS() {
  static const std::vector<std::pair<std::string, ProviderCaps>> caps = {
      {"gemini", {true, true, 32, true, true}},     {"anthropic", {true, true, 32, true, false}},
      {"ollama", {true, true, 16, true, false}},    {"groq", {true, true, 5, false, false}},
      {"cerebras", {true, false, 0, false, false}}, {"openrouter", {true, true, 8, false, false}},
  };
  return caps;
}

bool provider_supports(const std::string& provider, const std::set<std::string>& require,
                       int max_images) {
  // Points into the static table, so it stays valid after the loop.
  const ProviderCaps* row = nullptr;
  for (const auto& [name, caps] : PROVIDER_CAPS())
    if (name == provider) row = &caps;
  if (!row) return false;
  for (const auto& need : require) {
    // An unknown requirement word counts as unsupported, so a misspelt one rules out every
    // provider.
    bool has = need == "text"              ? row->text
               : need == "vision"          ? row->vision
               : need == "video"           ? row->video
               : need == "grounded_search" ? row->grounded_search
                                           : false;
    if (!has) return false;
  }
  // The image limit matters only when vision is required: groq, with a limit of 5, accepts 5
  // images and refuses 6.
  return !require.count("vision") || max_images <= row->vision_max_images;
}

// List order is the order of attempts. An empty key variable means the entry is gated by the
// readiness probe instead of a key.
const std::vector<FallbackProvider>& FALLBACK_PROVIDER_ORDER() {
  static const std::vector<FallbackProvider> order = {{"anthropic", "ANTHROPIC_API_KEY"},
                                                      {"ollama", ""},
                                                      {"groq", "GROQ_API_KEY"},
                                                      {"cerebras", "CEREBRAS_API_KEY"},
                                                      {"openrouter", "OPENROUTER_API_KEY"}};
  return order;
}

// Matches on wording alone, ignoring case. A hit takes a model or provider out of use until the
// date changes, so patterns added here should not fit per-minute limits.
bool is_daily_exhausted_error(const std::string& text) {
  std::string low = core::lower(text);
  auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
  if (has("tokens per day") || has("requests per day") || has(" rpd") || has("(rpd)")) return true;
  if (has("daily") && (has("limit") || has("quota"))) return true;
  // Whitespace is removed so that the phrase matches whether it is written as one identifier or as
  // words split by spaces or line breaks.
  std::string squeezed;
  for (char c : low)
    if (!std::isspace(static_cast<unsigned char>(c))) squeezed += c;
  return squeezed.find("requestsperdayperproject") != std::string::npos || has("models-per-day");
}

// The status words and codes are matched with case, the looser words without. A 404 counts only
// together with a not-found text, in which case the next model may still work.
bool is_retryable_error(const std::string& text) {
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  std::string low = core::lower(text);
  auto low_has = [&](const char* s) { return low.find(s) != std::string::npos; };
  if (has("RESOURCE_EXHAUSTED") || has("429") || has("UNAVAILABLE") || has("503")) return true;
  if (low_has("quota") || low_has("overloaded")) return true;
  return has("404") && (has("NOT_FOUND") || low_has("not found"));
}

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

// What the exhausted messages write when no error was recorded.
constexpr const char* NO_ERROR_WORD = "unknown";

}  // namespace

ModelChain::ModelChain() : ModelChain(Hooks{}) {}

// Fills each empty hook with its real implementation, so the other methods can call hooks without
// checking them.
ModelChain::ModelChain(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.sleep)
    hooks_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!hooks_.make_client) hooks_.make_client = make_gemini_client;
  if (!hooks_.adapter) hooks_.adapter = fallback_adapter;
  if (!hooks_.ollama_ready) hooks_.ollama_ready = ollama_ready;
}

// Uses UTC, so marks lapse at midnight UTC whatever the local time zone.
std::string ModelChain::today() {
  std::time_t t = std::chrono::system_clock::to_time_t(hooks_.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A mark holds only while its stored date equals today's, so old entries expire without being
// erased. The date is read before locking, which keeps the clock hook outside the mutex.
bool ModelChain::abandoned_today(const std::string& key) {
  std::string date = today();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = abandoned_.find(key);
  return it != abandoned_.end() && it->second == date;
}

void ModelChain::mark_abandoned(const std::string& key) {
  std::string date = today();
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_[key] = date;
}

std::shared_ptr<GeminiClient> ModelChain::get_client() {
  // Creation reads only the environment and settings, so holding the lock for it sends nothing.
  std::lock_guard<std::mutex> lock(mu_);
  // If creation throws, client_ stays empty and the next call tries again.
  if (!client_) client_ = hooks_.make_client();
  return client_;
}

ModelResponse ModelChain::generate(const Contents& contents, const FallbackOptions& opt) {
  // Trimmed and lower-cased, so " Groq " selects groq; unset or blank means no provider is forced.
  const std::string force =
      core::lower(core::trim(core::env("KESTRIX_FORCE_PROVIDER").value_or("")));
  const bool skip_gemini =
      opt.skip_gemini || flag_on("KESTRIX_SKIP_GEMINI") || (!force.empty() && force != "gemini");
  // The skip flags win over a forced provider: forcing groq with KESTRIX_SKIP_GROQ on leaves
  // nothing to try and ends in the forced-provider error below.
  const bool skip_groq = flag_on("KESTRIX_SKIP_GROQ") || (!force.empty() && force != "groq");
  const std::vector<std::string>& models = opt.models.empty() ? DEFAULT_CHAIN() : opt.models;
  auto notify = [&](const std::string& failed, const std::optional<std::string>& next,
                    const std::string& error) {
    if (opt.on_fallback) opt.on_fallback(failed, next, error);
  };

  bool gemini_used = false;
  bool tried_any_fallback = false;
  std::optional<std::string> last_error;
  std::vector<std::string> fallback_errors;

  if (!skip_gemini && provider_supports("gemini", opt.require, opt.max_images) &&
      !abandoned_today("gemini")) {
    // Set before the client exists, so a failed creation is also reported as gemini_tried=True;
    // its error is kept and the fallbacks still run.
    gemini_used = true;
    std::shared_ptr<GeminiClient> client;
    try {
      client = get_client();
    } catch (const Error& e) {
      last_error = e.what();
    }
    if (client) {
      for (size_t i = 0; i < models.size(); ++i) {
        const std::string& model = models[i];
        std::optional<std::string> next;
        if (i + 1 < models.size()) next = models[i + 1];
        // Per-model marks use the "gemini:" prefix, while the bare name "gemini" marks the whole
        // provider in the same map.
        if (abandoned_today("gemini:" + model)) {
          notify(model, next, model + " daily-exhausted earlier");
          continue;
        }
        // Also waits before the first call, but not for models skipped by the check above.
        if (opt.min_inter_call_sec > 0) hooks_.sleep(opt.min_inter_call_sec);
        try {
          return client->generate_content(model, contents, opt.config);
        } catch (const GeminiApiError& e) {
          std::string text = e.what();
          last_error = text;
          // Tested before the retryable case because a daily-quota text often contains "429" or
          // "quota" too and would then never be marked.
          if (is_daily_exhausted_error(text)) {
            mark_abandoned("gemini:" + model);
            notify(model, next, text);
          } else if (is_retryable_error(text)) {
            notify(model, next, text);
          } else {
            // An error that is neither daily nor retryable leaves generate at once, without trying
            // the fallbacks.
            throw;
          }
        }
      }
      // Once every model in this call's list is marked, later calls skip the Gemini block for the
      // rest of the day.
      bool all = std::all_of(models.begin(), models.end(),
                             [&](const std::string& m) { return abandoned_today("gemini:" + m); });
      if (all) mark_abandoned("gemini");
    }
  }

  const std::string previous = gemini_used && !models.empty() ? models.back() : "none";
  for (const auto& [name, key_variable] : FALLBACK_PROVIDER_ORDER()) {
    if (!force.empty() && force != name) continue;
    if (name == "groq" && skip_groq) continue;
    if (key_variable.empty()) {
      bool ready = false;
      try {
        ready = hooks_.ollama_ready();
      } catch (const std::exception&) {
        ready = false;
      }
      if (!ready) continue;
    } else if (core::trim(core::env(key_variable.c_str()).value_or("")).empty()) {
      continue;
    }
    if (!provider_supports(name, opt.require, opt.max_images)) continue;
    if (abandoned_today(name)) continue;
    tried_any_fallback = true;
    // The error passed on is the latest one, so after a failed fallback it is that provider's,
    // while the first argument stays the same for the whole loop.
    notify(previous, name, last_error.value_or("escalated to " + name));
    try {
      // Any standard exception is recorded and the loop goes on, so one failing provider does not
      // stop the next from being tried.
      return hooks_.adapter(name)(contents, opt.config);
    } catch (const std::exception& e) {
      std::string text = e.what();
      if (is_daily_exhausted_error(text)) mark_abandoned(name);
      fallback_errors.push_back(name + ": " + text);
      last_error = text;
    }
  }

  const std::string last = last_error.value_or(NO_ERROR_WORD);
  // Reached when the forced provider was never attempted, which includes a name that matches no
  // provider.
  if (!force.empty() && !tried_any_fallback && !gemini_used)
    throw FallbackExhaustedError(
        "KESTRIX_FORCE_PROVIDER=" + force +
        " but that provider is unavailable (missing key, capability mismatch, or abandoned for "
        "the day).");
  if (!opt.require.empty()) {
    // Requiring video and vision with max_images 4 gives "video,vision@max_images=4".
    std::string need;
    for (const auto& r : opt.require) need += (need.empty() ? "" : ",") + r;  // std::set: sorted
    if (opt.max_images != 0) need += "@max_images=" + std::to_string(opt.max_images);
    // Counts capability only, ignoring keys and day marks, to tell an impossible requirement from
    // providers that are merely unavailable now.
    std::vector<std::string> supporters;
    if (provider_supports("gemini", opt.require, opt.max_images)) supporters.push_back("gemini");
    for (const auto& p : FALLBACK_PROVIDER_ORDER())
      if (provider_supports(p.name, opt.require, opt.max_images)) supporters.push_back(p.name);
    if (supporters.empty())
      throw FallbackExhaustedError("No provider supports require={" + need +
                                   "}. Check PROVIDER_CAPS in llm/fallback or relax the "
                                   "requirement.");
    if (supporters.size() == 1 && supporters[0] == "gemini")
      throw FallbackExhaustedError(
          "Only Gemini supports require={" + need +
          "}, and Gemini was unavailable (gemini_tried=" + py_bool(gemini_used) +
          "). Last error: " + last + ". Wait for the quota reset, or unset KESTRIX_SKIP_GEMINI.");
  }
  std::string message = std::string("All eligible providers exhausted (gemini_tried=") +
                        py_bool(gemini_used) + ", fallbacks_tried=" + py_bool(tried_any_fallback) +
                        "). Last error: " + last;
  if (!fallback_errors.empty()) {
    message += ". Fallback errors: ";
    for (size_t i = 0; i < fallback_errors.size(); ++i)
      message += (i ? " | " : "") + fallback_errors[i];
  }
  throw FallbackExhaustedError(message);
}

// One chain for the process, so all callers of the free functions see the same day marks and
// client.
ModelChain& default_chain() {
  static ModelChain chain;
  return chain;
}

ModelResponse generate_with_fallback(const Contents& contents, const FallbackOptions& options) {
  return default_chain().generate(contents, options);
}

std::shared_ptr<GeminiClient> get_client() { return default_chain().get_client(); }

}  // namespace rvn::models
