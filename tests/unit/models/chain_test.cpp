// The provider chain against a loopback stand-in of the Gemini API and scripted fallback
// adapters: order, abandonment by UTC date, pass-over rules and every exhausted message.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "models/fallback.h"
#include "models/http.h"
#include "models/keys.h"
#include "models/schemas.h"
#include "standin.h"

namespace rvn::models {
namespace {

using testkit::answer_json;
using testkit::Recorded;
using testkit::ScopedEnv;
using testkit::StandIn;

const std::string KEY = "AIzaTEST-secret-key-0123456789";

Json gemini_ok(const std::string& text) {
  return Json{
      {"candidates",
       Json::array({Json{
           {"content", {{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}}}})}};
}

Json gemini_error(int code, const std::string& status, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

// The model named in a generate-content path.
std::string model_of(const Recorded& r) {
  size_t b = r.path.find("/models/") + 8;
  return r.path.substr(b, r.path.find(':', b) - b);
}

struct Notice {
  std::string failed;
  std::optional<std::string> next;
  std::string error;
};

// A fallback provider that records each call and answers by script.
struct FakeAdapters {
  std::vector<std::string> calls;
  std::map<std::string, std::function<ModelResponse()>> answer;
  FallbackAdapter operator()(const std::string& name) {
    return [this, name](const Contents&, const std::optional<ModelConfig>&) {
      calls.push_back(name);
      auto it = answer.find(name);
      if (it == answer.end()) throw Error(name + " scripted failure");
      return it->second();
    };
  }
};

class Chain : public ::testing::Test {
 protected:
  Chain()
      : env_(testkit::clean_model_env((tmp_ / "absent.env").string())),
        now_(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10)) {
    env_.set("KESTRIX_GEMINI_BASE_URL", gemini_.url());
    env_.set("KESTRIX_GEMINI_TIMEOUT", "0.5");
  }

  ModelChain::Hooks hooks() {
    ModelChain::Hooks h;
    h.now = [this] { return now_; };
    h.sleep = [this](double s) { sleeps_.push_back(s); };
    h.adapter = [this](const std::string& name) { return fakes_(name); };
    h.ollama_ready = [this] { return ollama_up_; };
    return h;
  }

  FallbackOptions notices_into(std::vector<Notice>& out, FallbackOptions o = {}) {
    o.on_fallback = [&out](const std::string& f, const std::optional<std::string>& n,
                           const std::string& e) {
      out.push_back({f, n, e});
    };
    return o;
  }

  static Contents image_request() {
    return Contents::user({ModelPart::from_text("Where is the facecam?"),
                           ModelPart::from_bytes("image/jpeg", std::string("\xff\xd8jpeg", 6))});
  }

  std::string exhausted_message(ModelChain& chain, const FallbackOptions& o = {}) {
    try {
      chain.generate(Contents("hello"), o);
    } catch (const FallbackExhaustedError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no FallbackExhaustedError";
    return "";
  }

  testkit::TempDir tmp_;
  ScopedEnv env_;
  StandIn gemini_;
  std::chrono::system_clock::time_point now_;
  std::vector<double> sleeps_;
  FakeAdapters fakes_;
  bool ollama_up_ = false;
};

TEST_F(Chain, FirstModelAnswersWithAndWithoutSchema) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded& r, httplib::Response& res) {
    bool schema = r.json()["generationConfig"].contains("responseSchema");
    answer_json(res, 200,
                gemini_ok(schema ? R"({"state": "menu", "confidence": 0.9, "reason": "lobby UI"})"
                                 : "plain answer"));
  });
  ModelChain chain(hooks());
  ModelResponse plain = chain.generate(image_request());
  EXPECT_EQ(plain.text, "plain answer");
  EXPECT_FALSE(plain.parsed);

  FallbackOptions o;
  o.config = ModelConfig{"Classify.", "application/json", visual_state_verdict_schema(), 0.0};
  o.require = {"vision"};
  o.max_images = 1;
  ModelResponse typed = chain.generate(image_request(), o);
  ASSERT_TRUE(typed.parsed);
  EXPECT_EQ((*typed.parsed)["state"], "menu");

  auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(reqs[0].headers["x-goog-api-key"], KEY);
  Json body = reqs[1].json();
  EXPECT_EQ(body["contents"][0]["role"], "user");
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "Where is the facecam?");
  EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["data"], "/9hqcGVn");
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Classify.");
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.0);
  Json schema = body["generationConfig"]["responseSchema"];
  EXPECT_EQ(schema["type"], "OBJECT");
  EXPECT_EQ(schema["properties"]["state"]["enum"].size(), 9u);
  EXPECT_EQ(schema["required"], (Json{"state", "confidence", "reason"}));
}

TEST_F(Chain, AnswerThatDoesNotValidateLeavesParsedAbsent) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, gemini_ok(R"({"state": "dancing", "confidence": 2, "reason": ""})"));
  });
  ModelChain chain(hooks());
  FallbackOptions o;
  o.config = ModelConfig{std::nullopt, "application/json", visual_state_verdict_schema(), 0.0};
  ModelResponse r = chain.generate(image_request(), o);
  EXPECT_FALSE(r.parsed);
  EXPECT_NE(r.text.find("dancing"), std::string::npos);
}

TEST_F(Chain, RetryableErrorsHandOverModelByModel) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded& r, httplib::Response& res) {
    std::string m = model_of(r);
    if (m == "gemini-2.5-flash")
      answer_json(res, 429, gemini_error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted"));
    else if (m == "gemini-2.5-flash-lite")
      answer_json(res, 503, gemini_error(503, "UNAVAILABLE", "The model is overloaded."));
    else if (m == "gemini-2.0-flash")
      answer_json(res, 404, gemini_error(404, "NOT_FOUND", "models/gemini-2.0-flash is not found"));
    else
      answer_json(res, 200, gemini_ok("from the last model"));
  });
  ModelChain chain(hooks());
  std::vector<Notice> notices;
  FallbackOptions o = notices_into(notices);
  o.min_inter_call_sec = 0.25;
  EXPECT_EQ(chain.generate(Contents("hi"), o).text, "from the last model");
  std::vector<std::string> order;
  for (const auto& r : gemini_.requests()) order.push_back(model_of(r));
  EXPECT_EQ(order, DEFAULT_CHAIN());
  EXPECT_EQ(sleeps_, (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].failed, "gemini-2.5-flash");
  EXPECT_EQ(notices[0].next, "gemini-2.5-flash-lite");
  EXPECT_EQ(notices[0].error, "429 RESOURCE_EXHAUSTED. Resource has been exhausted");
  EXPECT_EQ(notices[2].next, "gemini-2.0-flash-lite");
  // Retryable failures are not remembered: the next call starts at the first model again.
  chain.generate(Contents("again"));
  EXPECT_EQ(model_of(gemini_.requests()[4]), "gemini-2.5-flash");
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(Chain, DailyQuotaAbandonsEachModelUntilTheUtcDateChanges) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 429,
                gemini_error(429, "RESOURCE_EXHAUSTED",
                             "Quota exceeded for metric: generate_content_free_tier_requests, "
                             "limit: 20, requests per day"));
  });
  ModelChain chain(hooks());
  std::vector<Notice> notices;
  std::string first = exhausted_message(chain, notices_into(notices));
  EXPECT_EQ(notices.size(), 4u);
  EXPECT_FALSE(notices.back().next);
  EXPECT_EQ(gemini_.count(), 4u);
  for (const auto& m : DEFAULT_CHAIN()) EXPECT_TRUE(chain.abandoned_today("gemini:" + m)) << m;
  EXPECT_TRUE(chain.abandoned_today("gemini"));
  EXPECT_EQ(
      first.rfind("All eligible providers exhausted (gemini_tried=True, fallbacks_tried=False). "
                  "Last error: 429 RESOURCE_EXHAUSTED. Quota exceeded",
                  0),
      0u)
      << first;

  // Same UTC date, one minute before midnight: nothing is sent, Gemini counts as not tried.
  now_ += std::chrono::hours(13) + std::chrono::minutes(59);
  notices.clear();
  EXPECT_EQ(exhausted_message(chain, notices_into(notices)),
            "All eligible providers exhausted (gemini_tried=False, fallbacks_tried=False). "
            "Last error: unknown");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(gemini_.count(), 4u);

  // Past UTC midnight the chain is tried again.
  now_ += std::chrono::minutes(2);
  EXPECT_FALSE(chain.abandoned_today("gemini"));
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, gemini_ok("fresh quota"));
  });
  EXPECT_EQ(chain.generate(Contents("x")).text, "fresh quota");
  EXPECT_EQ(gemini_.count(), 5u);
}

TEST_F(Chain, ModelAbandonedEarlierIsNotSentTo) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded& r, httplib::Response& res) {
    if (model_of(r) == "gemini-2.5-flash")
      answer_json(
          res, 429,
          gemini_error(429, "RESOURCE_EXHAUSTED",
                       "Quota exceeded: GenerateRequestsPerDayPerProjectPerModel-FreeTier"));
    else
      answer_json(res, 200, gemini_ok("second model"));
  });
  ModelChain chain(hooks());
  EXPECT_EQ(chain.generate(Contents("a")).text, "second model");
  std::vector<Notice> notices;
  EXPECT_EQ(chain.generate(Contents("b"), notices_into(notices)).text, "second model");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].failed, "gemini-2.5-flash");
  EXPECT_EQ(notices[0].next, "gemini-2.5-flash-lite");
  EXPECT_EQ(notices[0].error, "gemini-2.5-flash daily-exhausted earlier");
  auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(model_of(reqs[2]), "gemini-2.5-flash-lite");
  EXPECT_FALSE(chain.abandoned_today("gemini"));
}

TEST_F(Chain, InvalidArgumentReachesTheCallerUnchanged) {
  env_.set("GEMINI_API_KEY", KEY);
  env_.set("GROQ_API_KEY", "gsk_x");
  env_.set("ANTHROPIC_API_KEY", "sk-ant-x");
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 400,
                gemini_error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  });
  ModelChain chain(hooks());
  try {
    chain.generate(Contents("x"));
    FAIL() << "no error";
  } catch (const GeminiApiError& e) {
    EXPECT_EQ(e.code(), 400);
    EXPECT_STREQ(e.what(), "400 INVALID_ARGUMENT. Request contains an invalid argument.");
  }
  EXPECT_EQ(gemini_.count(), 1u);
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(Chain, TransportFailuresEndTheWholeCall) {
  env_.set("GEMINI_API_KEY", KEY);
  env_.set("GROQ_API_KEY", "gsk_x");
  gemini_.script([this](const Recorded&, httplib::Response& res) {
    gemini_.hang();
    answer_json(res, 200, gemini_ok("too late"));
  });
  ModelChain chain(hooks());
  EXPECT_THROW(chain.generate(Contents("x")), TransportError);

  testkit::DroppingServer dropper;
  env_.set("KESTRIX_GEMINI_BASE_URL", dropper.url());
  ModelChain fresh(hooks());
  try {
    fresh.generate(Contents("x"));
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Gemini request failed: 127.0.0.1:", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(Chain, ExhaustedMessages) {
  static const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> require;
    int max_images;
    bool abandon_gemini;
    std::string expected;
  } cases[] = {
      {"nothing configured",
       {},
       {},
       0,
       false,
       "All eligible providers exhausted (gemini_tried=True, fallbacks_tried=False). Last error: "
       "Gemini API key missing. Get a free key at https://aistudio.google.com/apikey and set "
       "GEMINI_API_KEY as an environment variable or in the .env file."},
      {"too many images",
       {{"GROQ_API_KEY", "k"}},
       {"vision"},
       33,
       false,
       "No provider supports require={vision@max_images=33}. Check PROVIDER_CAPS in llm/fallback "
       "or relax the requirement."},
      {"unknown capability",
       {},
       {"audio", "vision"},
       0,
       false,
       "No provider supports require={audio,vision}. Check PROVIDER_CAPS in llm/fallback or relax "
       "the requirement."},
      {"only gemini searches",
       {{"GROQ_API_KEY", "k"}},
       {"grounded_search"},
       0,
       true,
       "Only Gemini supports require={grounded_search}, and Gemini was unavailable "
       "(gemini_tried=False). Last error: unknown. Wait for the quota reset, or unset "
       "KESTRIX_SKIP_GEMINI."},
      {"forced local server that is down",
       {{"KESTRIX_FORCE_PROVIDER", " Ollama "}},
       {},
       0,
       false,
       "KESTRIX_FORCE_PROVIDER=ollama but that provider is unavailable (missing key, capability "
       "mismatch, or abandoned for the day)."},
      {"gemini skipped, groq skipped",
       {{"KESTRIX_SKIP_GEMINI", "yes"}, {"KESTRIX_SKIP_GROQ", "1"}, {"GROQ_API_KEY", "k"}},
       {},
       0,
       false,
       "All eligible providers exhausted (gemini_tried=False, fallbacks_tried=False). Last error: "
       "unknown"},
  };
  for (const auto& c : cases) {
    ScopedEnv local(testkit::EnvVars{});
    for (const auto& [k, v] : c.env) local.set(k, v);
    ModelChain chain(hooks());
    if (c.abandon_gemini) chain.mark_abandoned("gemini");
    FallbackOptions o;
    o.require = c.require;
    o.max_images = c.max_images;
    EXPECT_EQ(exhausted_message(chain, o), c.expected) << c.name;
    EXPECT_TRUE(fakes_.calls.empty()) << c.name;
  }
  EXPECT_EQ(gemini_.count(), 0u);
}

TEST_F(Chain, ForcedGeminiTriesOnlyTheChain) {
  env_.set("GEMINI_API_KEY", KEY);
  env_.set("KESTRIX_FORCE_PROVIDER", "gemini");
  env_.set("GROQ_API_KEY", "k");
  env_.set("ANTHROPIC_API_KEY", "k");
  ollama_up_ = true;
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 503, gemini_error(503, "UNAVAILABLE", "The model is overloaded."));
  });
  ModelChain chain(hooks());
  EXPECT_EQ(exhausted_message(chain),
            "All eligible providers exhausted (gemini_tried=True, fallbacks_tried=False). Last "
            "error: 503 UNAVAILABLE. The model is overloaded.");
  EXPECT_EQ(gemini_.count(), 4u);
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(Chain, FallbackPassOverRules) {
  // Gemini is skipped in every case, so each line shows only the fallback phase.
  static const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool ollama_up;
    std::set<std::string> require;
    int max_images;
    std::vector<std::string> expected_calls;
  } cases[] = {
      {"all keys, server up",
       {{"ANTHROPIC_API_KEY", "a"},
        {"GROQ_API_KEY", "g"},
        {"CEREBRAS_API_KEY", "c"},
        {"OPENROUTER_API_KEY", "o"}},
       true,
       {},
       0,
       {"anthropic", "ollama", "groq", "cerebras", "openrouter"}},
      {"blank key counts as unset",
       {{"ANTHROPIC_API_KEY", "  "}, {"CEREBRAS_API_KEY", "c"}},
       false,
       {},
       0,
       {"cerebras"}},
      {"groq skipped",
       {{"GROQ_API_KEY", "g"}, {"KESTRIX_SKIP_GROQ", "on"}, {"OPENROUTER_API_KEY", "o"}},
       false,
       {},
       0,
       {"openrouter"}},
      {"skip flag 'off' keeps groq",
       {{"GROQ_API_KEY", "g"}, {"KESTRIX_SKIP_GROQ", "off"}},
       false,
       {},
       0,
       {"groq"}},
      {"skip flag ' No ' keeps groq",
       {{"GROQ_API_KEY", "g"}, {"KESTRIX_SKIP_GROQ", " No "}},
       false,
       {},
       0,
       {"groq"}},
      {"forced groq",
       {{"GROQ_API_KEY", "g"}, {"ANTHROPIC_API_KEY", "a"}, {"KESTRIX_FORCE_PROVIDER", "GROQ"}},
       true,
       {},
       0,
       {"groq"}},
      {"six images: groq and cerebras cannot",
       {{"ANTHROPIC_API_KEY", "a"},
        {"GROQ_API_KEY", "g"},
        {"CEREBRAS_API_KEY", "c"},
        {"OPENROUTER_API_KEY", "o"}},
       true,
       {"vision"},
       6,
       {"anthropic", "ollama", "openrouter"}},
      {"image count ignored without vision",
       {{"GROQ_API_KEY", "g"}, {"CEREBRAS_API_KEY", "c"}},
       false,
       {},
       40,
       {"groq", "cerebras"}},
      {"video: no chat provider",
       {{"ANTHROPIC_API_KEY", "a"}, {"GROQ_API_KEY", "g"}},
       true,
       {"video"},
       0,
       {"anthropic", "ollama"}},
  };
  for (const auto& c : cases) {
    ScopedEnv local(testkit::EnvVars{{"KESTRIX_SKIP_GEMINI", "1"}});
    for (const auto& [k, v] : c.env) local.set(k, v);
    ollama_up_ = c.ollama_up;
    fakes_.calls.clear();
    ModelChain chain(hooks());
    FallbackOptions o;
    o.require = c.require;
    o.max_images = c.max_images;
    EXPECT_THROW(chain.generate(Contents("x"), o), FallbackExhaustedError) << c.name;
    EXPECT_EQ(fakes_.calls, c.expected_calls) << c.name;
  }
  EXPECT_EQ(gemini_.count(), 0u);
}

TEST_F(Chain, FallbackHandOversErrorsAndAbandonment) {
  env_.set("GEMINI_API_KEY", KEY);
  env_.set("ANTHROPIC_API_KEY", "a");
  env_.set("GROQ_API_KEY", "g");
  env_.set("OPENROUTER_API_KEY", "o");
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 429, gemini_error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted"));
  });
  fakes_.answer["groq"] = []() -> ModelResponse {
    throw Error(
        "Groq HTTP 429: Rate limit reached: Limit 14400, Used 14400, requests per day (RPD)");
  };
  fakes_.answer["openrouter"] = [] { return ModelResponse{"from openrouter", std::nullopt}; };
  ModelChain chain(hooks());
  std::vector<Notice> notices;
  EXPECT_EQ(chain.generate(Contents("x"), notices_into(notices)).text, "from openrouter");
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"anthropic", "groq", "openrouter"}));
  ASSERT_EQ(notices.size(), 7u);
  // The previous label stays the chain's last model even after a fallback failed.
  EXPECT_EQ(notices[4].failed, "gemini-2.0-flash-lite");
  EXPECT_EQ(notices[4].next, "anthropic");
  EXPECT_EQ(notices[4].error, "429 RESOURCE_EXHAUSTED. Resource has been exhausted");
  EXPECT_EQ(notices[5].failed, "gemini-2.0-flash-lite");
  EXPECT_EQ(notices[5].error, "anthropic scripted failure");
  EXPECT_EQ(notices[6].next, "openrouter");
  EXPECT_TRUE(chain.abandoned_today("groq"));
  EXPECT_FALSE(chain.abandoned_today("anthropic"));

  // Groq is now left alone for the day; with Gemini skipped the hand-over starts from "none".
  fakes_.calls.clear();
  notices.clear();
  fakes_.answer.erase("openrouter");
  FallbackOptions o = notices_into(notices);
  o.skip_gemini = true;
  try {
    chain.generate(Contents("x"), o);
    FAIL();
  } catch (const FallbackExhaustedError& e) {
    EXPECT_STREQ(e.what(),
                 "All eligible providers exhausted (gemini_tried=False, fallbacks_tried=True). "
                 "Last error: openrouter scripted failure. Fallback errors: anthropic: anthropic "
                 "scripted failure | openrouter: openrouter scripted failure");
  }
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"anthropic", "openrouter"}));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].failed, "none");
  EXPECT_EQ(notices[0].error, "escalated to anthropic");
}

TEST_F(Chain, KeysNeverReachErrorsOrNotices) {
  env_.set("GEMINI_API_KEY", KEY);
  // A hostile or broken service that echoes the request's key back in its error text.
  gemini_.script([](const Recorded& r, httplib::Response& res) {
    std::string key = r.headers.count("x-goog-api-key") ? r.headers.at("x-goog-api-key") : "";
    if (model_of(r) == "gemini-2.0-flash-lite")
      answer_json(res, 400, gemini_error(400, "INVALID_ARGUMENT", "API key not valid: " + key));
    else
      answer_json(res, 429, gemini_error(429, "RESOURCE_EXHAUSTED", "quota for key " + key));
  });
  ModelChain chain(hooks());
  std::vector<Notice> notices;
  try {
    chain.generate(Contents("x"), notices_into(notices));
    FAIL();
  } catch (const GeminiApiError& e) {
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("[key]"), std::string::npos) << e.what();
  }
  ASSERT_EQ(notices.size(), 3u);
  for (const auto& n : notices) EXPECT_EQ(n.error.find(KEY), std::string::npos) << n.error;
}

TEST_F(Chain, ConcurrentCallsShareOneRecord) {
  env_.set("GEMINI_API_KEY", KEY);
  gemini_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 429, gemini_error(429, "RESOURCE_EXHAUSTED", "limit: 50, tokens per day"));
  });
  ModelChain chain(hooks());
  std::vector<std::thread> threads;
  std::atomic<int> exhausted{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      try {
        chain.generate(Contents("x"));
      } catch (const FallbackExhaustedError&) {
        ++exhausted;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(exhausted, 6);
  EXPECT_TRUE(chain.abandoned_today("gemini"));
  // Every model is sent to at most once per call, and at least once in all.
  EXPECT_GE(gemini_.count(), 4u);
  EXPECT_LE(gemini_.count(), 24u);
  size_t before = gemini_.count();
  EXPECT_THROW(chain.generate(Contents("x")), FallbackExhaustedError);
  EXPECT_EQ(gemini_.count(), before);
}

TEST(ErrorClasses, DailyBeforeRetryable) {
  static const struct {
    const char* text;
    bool daily, retryable;
  } cases[] = {
      {"429 RESOURCE_EXHAUSTED. Resource has been exhausted", false, true},
      {"503 UNAVAILABLE. The model is overloaded.", false, true},
      {"500 INTERNAL. The model is Overloaded", false, true},
      {"Quota exceeded for metric", false, true},
      {"404 NOT_FOUND. models/x is not found", false, true},
      {"404 Not Found", false, true},
      {"404 page", false, false},
      {"resource_exhausted", false, false},
      {"400 INVALID_ARGUMENT. Request contains an invalid argument.", false, false},
      {"Rate limit reached on tokens per day", true, false},
      {"Limit 1000, Used 1000, requests per day (RPD)", true, false},
      {"limit exceeded: 50 RPD", true, false},
      {"Daily limit reached", true, false},
      {"daily quota", true, true},
      {"quotaId: GenerateRequestsPerDayPerProjectPerModel-FreeTier", true, true},
      {"Requests Per Day Per Project", true, false},
      {"free-models-per-day exceeded", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_daily_exhausted_error(c.text), c.daily) << c.text;
    EXPECT_EQ(is_retryable_error(c.text), c.retryable) << c.text;
  }
}

TEST(ProviderCaps, SupportRule) {
  static const struct {
    const char* provider;
    std::set<std::string> require;
    int max_images;
    bool supported;
  } cases[] = {
      {"gemini", {"vision"}, 32, true},
      {"gemini", {"vision"}, 33, false},
      {"groq", {"vision"}, 5, true},
      {"groq", {"vision"}, 6, false},
      {"groq", {}, 99, true},
      {"groq", {"text"}, 99, true},
      {"cerebras", {"vision"}, 0, false},
      {"openrouter", {"vision"}, 8, true},
      {"ollama", {"video"}, 0, true},
      {"anthropic", {"grounded_search"}, 0, false},
      {"gemini", {"grounded_search"}, 0, true},
      {"gemini", {"telepathy"}, 0, false},
      {"mistral", {}, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_supports(c.provider, c.require, c.max_images), c.supported)
        << c.provider << " " << c.max_images;
}

TEST(Keys, DotenvMergesWithoutOverriding) {
  testkit::TempDir tmp;
  testkit::write_text(tmp / ".env",
                      "# keys\nexport GROQ_API_KEY=\"from-file\"\nGEMINI_API_KEY=file-gemini # ok\n"
                      "CEREBRAS_API_KEY='quoted value'\nnot a line\n");
  ScopedEnv env(testkit::clean_model_env((tmp / ".env").string()));
  env.set("GEMINI_API_KEY", "from-environment");
  EXPECT_EQ(load_key({"GROQ_API_KEY"}), "from-file");
  EXPECT_EQ(load_key({"GEMINI_API_KEY", "GOOGLE_API_KEY"}), "from-environment");
  EXPECT_EQ(load_key({"CEREBRAS_API_KEY"}), "quoted value");
  EXPECT_EQ(load_key({"OPENROUTER_API_KEY"}), std::nullopt);
  env.set("GOOGLE_API_KEY", "google");
  env.set("GEMINI_API_KEY", "  ");
  EXPECT_EQ(load_key({"GEMINI_API_KEY", "GOOGLE_API_KEY"}), "google");
}

TEST(Keys, Flags) {
  static const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},       {"0", false}, {"false", false},
               {" No ", false},       {"OFF", false},    {"1", true},  {"yes", true},
               {"on", true},          {"anything", true}};
  for (const auto& c : cases) {
    ScopedEnv env(testkit::EnvVars{{"KESTRIX_SKIP_GEMINI", c.value}});
    EXPECT_EQ(flag_on("KESTRIX_SKIP_GEMINI"), c.on) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace rvn::models
