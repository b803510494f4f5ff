// The fallback providers' adapters against loopback stand-ins of their APIs: request bodies,
// rate-limit waits, answer repairs, refusals, and the chain falling through all of them.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "models/anthropic.h"
#include "models/chat_completions.h"
#include "models/fallback.h"
#include "models/keyframes.h"
#include "models/ollama.h"
#include "models/schemas.h"
#include "standin.h"

namespace rvn::models {
namespace {

namespace fs = std::filesystem;
using testkit::answer_json;
using testkit::Recorded;
using testkit::ScopedEnv;
using testkit::StandIn;

Json chat_ok(const std::string& content) {
  return Json{
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})}};
}

ModelConfig json_config(SchemaPtr schema, std::optional<double> temperature = 0.0,
                        std::optional<std::string> system = std::nullopt) {
  return ModelConfig{system, "application/json", std::move(schema), temperature};
}

Contents image_request(const std::string& prompt, int images = 1) {
  std::vector<ModelPart> parts{ModelPart::from_text(prompt)};
  for (int i = 0; i < images; ++i)
    parts.push_back(ModelPart::from_bytes("image/jpeg", std::string("\xff\xd8img", 5)));
  return Contents::user(parts);
}

// Width and height from a JPEG's start-of-frame marker.
std::pair<int, int> jpeg_size(const std::string& b) {
  for (size_t i = 2; i + 9 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    unsigned char marker = static_cast<unsigned char>(b[i + 1]);
    size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

// A short generated clip of the test pattern, 320x180 at 10 fps (small, so each of the many
// keyframe runs is quick).
fs::path make_clip(const fs::path& dir, double seconds) {
  fs::path out = dir / "clip.mp4";
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=320x180:rate=10:duration=" + core::num(seconds),
                 "-pix_fmt",
                 "yuv420p",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 out.string()};
  EXPECT_TRUE(core::run_process(o).ok());
  return out;
}

class Adapters : public ::testing::Test {
 protected:
  Adapters() : env_(testkit::clean_model_env((tmp_ / "absent.env").string())) {
    env_.set("OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(testkit::free_port()));
  }
  ChatOptions recorded_sleeps() {
    ChatOptions o;
    o.sleep = [this](double s) { sleeps_.push_back(s); };
    return o;
  }
  testkit::TempDir tmp_;
  ScopedEnv env_;
  StandIn api_;
  std::vector<double> sleeps_;
};

// ---- chat-completions ----

TEST_F(Adapters, ChatRequestPerProvider) {
  static const struct {
    const ChatProvider* provider;
    const char* key_var;
    const char* base_var;
    const char* path;
    const char* image_model;
    const char* text_model;
  } cases[] = {
      {&GROQ(), "GROQ_API_KEY", "KESTRIX_GROQ_BASE_URL", "/openai/v1/chat/completions",
       "meta-llama/llama-4-scout-17b-16e-instruct", "llama-3.3-70b-versatile"},
      {&CEREBRAS(), "CEREBRAS_API_KEY", "KESTRIX_CEREBRAS_BASE_URL", "/v1/chat/completions",
       nullptr, "qwen-3-235b-a22b-instruct-2507"},
      {&OPENROUTER(), "OPENROUTER_API_KEY", "KESTRIX_OPENROUTER_BASE_URL",
       "/api/v1/chat/completions", "nvidia/nemotron-nano-12b-v2-vl:free",
       "openai/gpt-oss-120b:free"},
  };
  api_.script([](const Recorded&, httplib::Response& res) {
    answer_json(
        res, 200,
        chat_ok(R"({"frames": [{"t_seconds": 2.0, "event": "knocked", "opponent": "Vex"}]})"));
  });
  for (const auto& c : cases) {
    ScopedEnv local(testkit::EnvVars{{c.key_var, "secret-" + c.provider->name},
                                     {c.base_var, api_.url() + "/"}});
    size_t before = api_.count();
    if (c.image_model) {
      ModelResponse r = chat_generate(*c.provider, image_request("Read the log."),
                                      json_config(banner_batch_schema(), 0.0, "Be exact."));
      ASSERT_TRUE(r.parsed) << c.provider->name;
      EXPECT_EQ((*r.parsed)["frames"][0]["opponent"], "Vex");
      Recorded req = api_.requests().back();
      EXPECT_EQ(req.path, c.path);
      EXPECT_EQ(req.headers["Authorization"], "Bearer secret-" + c.provider->name);
      EXPECT_EQ(req.headers["User-Agent"], std::string("kestrixing/0.1 (") + PROJECT_LINK + ")");
      EXPECT_EQ(req.headers.count("X-Title"), c.provider == &OPENROUTER() ? 1u : 0u);
      if (c.provider == &OPENROUTER()) {
        EXPECT_EQ(req.headers["HTTP-Referer"], PROJECT_LINK);
      }
      Json body = req.json();
      EXPECT_EQ(body["model"], c.image_model);
      EXPECT_EQ(body["temperature"], 0.0);
      EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
      EXPECT_EQ(body["messages"][0]["role"], "system");
      std::string system = body["messages"][0]["content"];
      EXPECT_EQ(system.rfind("Be exact.\n\nReturn ONLY a JSON object that validates against this "
                             "JSON Schema (no prose, no markdown):\n{\"title\": \"BannerBatch\", ",
                             0),
                0u)
          << system;
      Json user = body["messages"][1];
      EXPECT_EQ(user["role"], "user");
      EXPECT_EQ(user["content"][0], (Json{{"type", "text"}, {"text", "Read the log."}}));
      EXPECT_EQ(user["content"][1]["image_url"]["url"], "data:image/jpeg;base64,/9hpbWc=");
    } else {
      try {
        chat_generate(*c.provider, image_request("Read the log."),
                      json_config(banner_batch_schema()));
        FAIL() << "images accepted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "cerebras: vision not supported (no vision-capable free-tier models)");
      }
      EXPECT_EQ(api_.count(), before);
    }
    // One text part, no config: plain content, 0.3, no JSON mode, the text model.
    chat_generate(*c.provider, Contents::user({ModelPart::from_text("ping")}));
    Json body = api_.requests().back().json();
    EXPECT_EQ(api_.requests().back().path, c.path);
    EXPECT_EQ(body["model"], c.text_model);
    EXPECT_EQ(body["messages"], (Json::array({Json{{"role", "user"}, {"content", "ping"}}})));
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_FALSE(body.contains("response_format"));
  }
  // A config without temperature sends null; JSON asked for by MIME type alone.
  ScopedEnv local(testkit::EnvVars{{"GROQ_API_KEY", "k"}, {"KESTRIX_GROQ_BASE_URL", api_.url()}});
  ModelConfig cfg;
  cfg.response_mime_type = "application/json";
  chat_generate(GROQ(), Contents("plain text contents"), cfg);
  Json body = api_.requests().back().json();
  EXPECT_TRUE(body["temperature"].is_null());
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  EXPECT_EQ(body["messages"].size(), 1u);
}

TEST_F(Adapters, ChatRateLimitWaits) {
  static const struct {
    const char* body;
    double wait;
  } cases[] = {
      {R"({"error":{"message":"Rate limit reached. Please try again in 3.792s."}})", 4.792},
      {R"({"error":{"message":"Rate limit reached."}})", 6.0},
      {R"({"error":{"message":"Please Try Again In 75s"}})", 60.0},
      {"try again in 2m3s", 6.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rate_limit_wait(c.body), c.wait) << c.body;

  env_.set("GROQ_API_KEY", "gsk_secret");
  env_.set("KESTRIX_GROQ_BASE_URL", api_.url());
  int answered = 0;
  api_.script([&answered](const Recorded&, httplib::Response& res) {
    if (answered++ < 2)
      answer_json(res, 429, Json{{"error", {{"message", "Please try again in 3.792s."}}}});
    else
      answer_json(res, 200, chat_ok("after the wait"));
  });
  EXPECT_EQ(chat_generate(GROQ(), Contents("x"), std::nullopt, recorded_sleeps()).text,
            "after the wait");
  EXPECT_EQ(sleeps_, (std::vector<double>{4.792, 4.792}));

  // Seven 429 answers: six waits, then the failure with the last answer.
  sleeps_.clear();
  size_t before = api_.count();
  api_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 429, Json{{"error", {{"message", "slow down"}}}});
  });
  try {
    chat_generate(GROQ(), Contents("x"), std::nullopt, recorded_sleeps());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(Groq HTTP 429: {"error":{"message":"slow down"}})");
  }
  EXPECT_EQ(sleeps_, std::vector<double>(6, 6.0));
  EXPECT_EQ(api_.count() - before, 7u);

  // Other statuses are not retried.
  sleeps_.clear();
  before = api_.count();
  api_.script([](const Recorded&, httplib::Response& res) {
    res.status = 400;
    res.set_content("bad \xff request", "text/plain");
  });
  try {
    chat_generate(GROQ(), Contents("x"), std::nullopt, recorded_sleeps());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Groq HTTP 400: bad \xEF\xBF\xBD request");
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(api_.count() - before, 1u);
}

TEST_F(Adapters, ChatAnswerRepairsAndFailures) {
  env_.set("OPENROUTER_API_KEY", "or-secret-key");
  env_.set("KESTRIX_OPENROUTER_BASE_URL", api_.url());
  static const struct {
    const char* name;
    int status;
    std::string body;
    SchemaPtr schema;
    std::optional<Json> parsed;
    std::string error;
  } cases[] = {
      {"fenced JSON", 200, chat_ok("```json\n{\"frames\": []}\n```").dump(), banner_batch_schema(),
       Json{{"frames", Json::array()}}, ""},
      {"one reading instead of a batch", 200,
       chat_ok(R"({"t_seconds": 4, "event": "eliminated", "opponent": "Kai"})").dump(),
       banner_batch_schema(),
       Json{{"frames", Json::array({Json{
                           {"t_seconds", 4.0}, {"event", "eliminated"}, {"opponent", "Kai"}}})}},
       ""},
      {"a bare list of readings", 200,
       chat_ok(R"([{"event": "knocked", "opponent": "Ash"}])").dump(), banner_batch_schema(),
       Json{{"frames",
             Json::array({Json{{"t_seconds", 0.0}, {"event", "knocked"}, {"opponent", "Ash"}}})}},
       ""},
      {"no schema: text only", 200, chat_ok("free words").dump(), nullptr, std::nullopt, ""},
      {"prose instead of JSON", 200, chat_ok("I think it is a menu").dump(),
       visual_state_verdict_schema(), std::nullopt,
       "OpenRouter answer did not validate: answer is not JSON: I think it is a menu"},
      {"out of range", 200, chat_ok(R"({"state": "menu", "confidence": 1.5, "reason": ""})").dump(),
       visual_state_verdict_schema(), std::nullopt,
       "OpenRouter answer did not validate: VisualStateVerdict validation failed: confidence: "
       "above 1.0"},
      {"error member", 200, R"({"error": {"message": "Provider returned error", "code": 502}})",
       nullptr, std::nullopt,
       R"(OpenRouter API error: {"message":"Provider returned error","code":502})"},
      {"malformed body", 200, "{\"choices\": [", nullptr, std::nullopt,
       "OpenRouter answer is not JSON: {\"choices\": ["},
  };
  for (const auto& c : cases) {
    api_.script([&c](const Recorded&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    std::optional<ModelConfig> cfg;
    if (c.schema) cfg = json_config(c.schema);
    try {
      ModelResponse r = chat_generate(OPENROUTER(), Contents("x"), cfg);
      EXPECT_TRUE(c.error.empty()) << c.name << ": no failure";
      EXPECT_EQ(r.parsed, c.parsed) << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST_F(Adapters, ChatMissingKeyHangAndEchoedKey) {
  try {
    chat_generate(CEREBRAS(), Contents("x"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CEREBRAS_API_KEY missing.", 0), 0u) << e.what();
  }
  env_.set("GROQ_API_KEY", "gsk_super_secret");
  env_.set("KESTRIX_GROQ_BASE_URL", api_.url());
  api_.script([this](const Recorded&, httplib::Response& res) {
    api_.hang();
    answer_json(res, 200, chat_ok("late"));
  });
  ChatOptions quick;
  quick.timeout_sec = 0.3;
  try {
    chat_generate(GROQ(), Contents("x"), std::nullopt, quick);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Groq request failed: 127.0.0.1:", 0), 0u) << e.what();
  }
  api_.script([](const Recorded& r, httplib::Response& res) {
    res.status = 401;
    res.set_content("Invalid API Key: " + r.headers.at("Authorization"), "text/plain");
  });
  try {
    chat_generate(GROQ(), Contents("x"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Groq HTTP 401: Invalid API Key: Bearer [key]");
  }
}

// ---- local model server ----

// The local server's routes: tags lists the installed models; generate and chat answer by
// script.
struct OllamaScript {
  std::vector<std::string> models{"qwen2.5vl:3b"};
  std::function<void(const Recorded&, httplib::Response&)> generate, chat;
};

void serve_ollama(StandIn& api, std::shared_ptr<OllamaScript> s) {
  api.script([s](const Recorded& r, httplib::Response& res) {
    if (r.path == "/api/tags") {
      Json list = Json::array();
      for (const auto& m : s->models) list.push_back({{"name", m}, {"model", m}});
      answer_json(res, 200, Json{{"models", list}});
    } else if (r.path == "/api/version") {
      answer_json(res, 200, Json{{"version", "0.6.0"}});
    } else if (r.path == "/api/generate" && s->generate) {
      s->generate(r, res);
    } else if (r.path == "/api/chat" && s->chat) {
      s->chat(r, res);
    } else {
      res.status = 404;
    }
  });
}

void generate_answers(OllamaScript& s, const std::string& text) {
  s.generate = [text](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, Json{{"model", "qwen2.5vl:3b"}, {"response", text}, {"done", true}});
  };
}

TEST_F(Adapters, OllamaProbes) {
  EXPECT_FALSE(ollama_is_running());
  EXPECT_FALSE(ollama_ready());
  auto s = std::make_shared<OllamaScript>();
  serve_ollama(api_, s);
  env_.set("OLLAMA_HOST", api_.url() + "/");
  EXPECT_TRUE(ollama_is_running());
  EXPECT_TRUE(ollama_has_model("qwen2.5vl:3b"));
  EXPECT_FALSE(ollama_has_model("qwen2.5vl"));
  EXPECT_TRUE(ollama_ready());
  env_.set("OLLAMA_VL_MODEL", "llava:7b");
  EXPECT_FALSE(ollama_ready());
  try {
    ollama_generate(Contents("x"), std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Ollama model 'llava:7b' not pulled. Run: ollama pull llava:7b");
  }
  EXPECT_TRUE(ollama_vl::is_available(api_.url()));
  // A server that never answers costs the probe's time-out, not the request's.
  api_.script([this](const Recorded&, httplib::Response& res) {
    api_.hang();
    res.status = 200;
  });
  EXPECT_FALSE(ollama_vl::is_available(api_.url(), 0.2));
}

TEST_F(Adapters, OllamaGenerateRequestAndAnswers) {
  auto s = std::make_shared<OllamaScript>();
  serve_ollama(api_, s);
  env_.set("OLLAMA_HOST", api_.url());
  static const struct {
    const char* name;
    std::string answer;
    std::optional<Json> parsed;
    std::string text;  // empty: the answer unchanged
  } cases[] = {
      {"preamble, object, closing words",
       "Sure! Here it is: {\"state\": \"lobby\", \"confidence\": 0.8, \"reason\": \"ready up\"} "
       "Hope "
       "that helps.",
       Json{{"state", "lobby"}, {"confidence", 0.8}, {"reason", "ready up"}},
       R"({"state":"lobby","confidence":0.8,"reason":"ready up"})"},
      {"fenced block wins",
       "{\"state\": \"menu\", \"confidence\": 0.1, \"reason\": \"x\"}\n```json\n{\"state\": "
       "\"gameplay\", \"confidence\": 0.9, \"reason\": \"HUD\"}\n```",
       Json{{"state", "gameplay"}, {"confidence", 0.9}, {"reason", "HUD"}},
       R"({"state":"gameplay","confidence":0.9,"reason":"HUD"})"},
      {"non-JSON braces first",
       "The {frame} shows: {\"state\": \"loading\", \"confidence\": 1, \"reason\": \"bar\"}",
       Json{{"state", "loading"}, {"confidence", 1.0}, {"reason", "bar"}},
       R"({"state":"loading","confidence":1,"reason":"bar"})"},
      {"object that does not validate", "{\"state\": \"sleeping\", \"confidence\": 0.5}",
       std::nullopt, R"({"state":"sleeping","confidence":0.5})"},
      {"no object at all", "I cannot tell.", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    generate_answers(*s, c.answer);
    ModelResponse r =
        ollama_generate(image_request("What state?", 2),
                        json_config(visual_state_verdict_schema(), 0.0, "  Judge.  "));
    EXPECT_EQ(r.parsed, c.parsed) << c.name;
    EXPECT_EQ(r.text, c.text.empty() ? c.answer : c.text) << c.name;
  }
  Json body = api_.requests().back().json();
  EXPECT_EQ(body["model"], "qwen2.5vl:3b");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["options"], (Json{{"temperature", 0.0}, {"num_ctx", 8192}, {"num_gpu", 99}}));
  EXPECT_EQ(body["images"], (Json{"/9hpbWc=", "/9hpbWc="}));
  std::string prompt = body["prompt"];
  EXPECT_EQ(prompt,
            "Judge.\n\nReturn a JSON object with these fields (no markdown fences, no prose):\n"
            "  - state: one of ['gameplay', 'menu', 'lobby', 'buy_phase', 'scoreboard', 'respawn', "
            "'spectator', 'loading', 'unknown'] (REQUIRED)\n"
            "  - confidence: number (REQUIRED)\n"
            "  - reason: string (REQUIRED)\n\n"
            "Output ONLY the JSON object. No preamble, no markdown fences, no trailing "
            "explanation. If a field is unclear, choose the closest enum value or an empty string "
            "-- never invent fields outside the schema.\n\nWhat state?");

  // Without a config: the prompt alone, temperature 0.1, text returned as it came.
  generate_answers(*s, "just words");
  ModelResponse plain = ollama_generate(Contents("describe"), std::nullopt);
  EXPECT_EQ(plain.text, "just words");
  EXPECT_FALSE(plain.parsed);
  Json b2 = api_.requests().back().json();
  EXPECT_EQ(b2["prompt"], "describe");
  EXPECT_EQ(b2["options"]["temperature"], 0.1);
  EXPECT_FALSE(b2.contains("images"));

  s->generate = [](const Recorded&, httplib::Response& res) {
    res.status = 500;
    res.set_content("model runner crashed", "text/plain");
  };
  try {
    ollama_generate(Contents("x"), std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Ollama HTTP 500: model runner crashed");
  }
}

TEST_F(Adapters, OllamaRefusals) {
  auto s = std::make_shared<OllamaScript>();
  serve_ollama(api_, s);
  env_.set("OLLAMA_HOST", api_.url());
  try {
    ollama_generate(Contents::user({ModelPart::from_text("Analyse"),
                                    ModelPart::from_file("video/mp4", "https://files/abc")}),
                    std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Ollama provider received URI-only video", 0), 0u);
  }
  for (const auto& r : api_.requests()) EXPECT_NE(r.path, "/api/generate");

  // An answer that echoes the schema's example wording instead of describing the clip.
  auto field = [](std::string name, FieldType type, Json default_value) {
    SchemaField f;
    f.name = std::move(name);
    f.type = type;
    f.default_value = std::move(default_value);
    return f;
  };
  auto clip_schema = std::make_shared<ResponseSchema>(
      "ClipAnalysis", std::vector<SchemaField>{
                          field("one_line_summary", FieldType::kString, Json("")),
                          field("caption_position", FieldType::kString, Json("none")),
                          field("view_count", FieldType::kInteger, Json(nullptr)),
                          field("hook_type", FieldType::kString, Json("other")),
                      });
  generate_answers(
      *s,
      R"({"one_line_summary": "1v3 ace clutch with rainbow skeleton", "view_count": "12,345"})");
  try {
    ollama_generate(Contents("x"), json_config(clip_schema));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Ollama output matches schema-example template wording "
                                          "-- model hallucinated rather than analyzed.",
                                          0),
              0u);
  }
  generate_answers(
      *s,
      R"({"one_line_summary": "A sniper duel on a rooftop", "view_count": "12,345", "hook_type": null})");
  ModelResponse r = ollama_generate(Contents("x"), json_config(clip_schema));
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ((*r.parsed)["view_count"], 12345);
  EXPECT_EQ((*r.parsed)["hook_type"], "other");
  EXPECT_EQ((*r.parsed)["caption_position"], "none");
}

TEST_F(Adapters, OllamaVideoBecomesFourSmallKeyframes) {
  auto s = std::make_shared<OllamaScript>();
  serve_ollama(api_, s);
  env_.set("OLLAMA_HOST", api_.url());
  generate_answers(*s, "a test pattern");
  fs::path clip = make_clip(tmp_.path(), 4.0);
  ollama_generate(Contents::user({ModelPart::from_text("Describe"),
                                  ModelPart::from_base64(
                                      "video/mp4", core::base64_encode(core::read_file(clip)))}),
                  std::nullopt);
  Json images = api_.requests().back().json()["images"];
  ASSERT_EQ(images.size(), 4u);
  for (const auto& img : images)
    EXPECT_EQ(jpeg_size(core::base64_decode_strict(img.get<std::string>()).value_or("")),
              (std::pair<int, int>{480, 270}));
  EXPECT_EQ(api_.requests().back().json()["prompt"], "Describe");
}

TEST_F(Adapters, DirectVisionClient) {
  static const struct {
    double duration, rate;
    int max_frames;
    double expected;
  } rates[] = {{10, 1.0, 8, 0.8}, {4, 1.0, 8, 1.0}, {100, 1.0, 8, 0.2}, {0.1, 4.0, 8, 4.0}};
  for (const auto& c : rates)
    EXPECT_DOUBLE_EQ(ollama_vl::effective_rate(c.duration, c.rate, c.max_frames), c.expected);

  fs::path clip = make_clip(tmp_.path(), 3.0);
  auto frames = ollama_vl::extract_frames_b64(clip, 0.5, 2.0, 2.0, 320, 8);
  ASSERT_GE(frames.size(), 4u);
  ASSERT_LE(frames.size(), 5u);
  EXPECT_EQ(frames[1].t, 0.5);
  EXPECT_EQ(frames[2].t, 1.0);
  EXPECT_EQ(jpeg_size(core::base64_decode_strict(frames[0].base64).value_or("")),
            (std::pair<int, int>{320, 180}));
  EXPECT_THROW(ollama_vl::extract_frames_b64(tmp_ / "missing.mp4", 0, 1), Error);

  auto s = std::make_shared<OllamaScript>();
  serve_ollama(api_, s);
  s->chat = [](const Recorded&, httplib::Response& res) {
    answer_json(res, 200,
                Json{{"message", {{"role", "assistant"}, {"content", R"({"kill_t": 1.5})"}}}});
  };
  ollama_vl::ChatRequest req;
  req.model = "qwen2.5vl:7b";
  req.system = "Find the kill.";
  req.user = "Frames at 0.0, 0.5 s";
  req.images = {"AAAA"};
  req.schema = Json{{"type", "object"}, {"properties", {{"kill_t", {{"type", "number"}}}}}};
  req.server = api_.url();
  EXPECT_EQ(ollama_vl::chat_json(req), (Json{{"kill_t", 1.5}}));
  Json body = api_.requests().back().json();
  EXPECT_EQ(body["format"], req.schema);
  EXPECT_EQ(body["keep_alive"], "5m");
  EXPECT_EQ(body["options"], (Json{{"temperature", 0.1}, {"num_ctx", 4096}}));
  EXPECT_EQ(body["messages"][1],
            (Json{{"role", "user"}, {"content", req.user}, {"images", {"AAAA"}}}));
  s->chat = [](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, Json{{"message", {{"content", "not json"}}}});
  };
  EXPECT_FALSE(ollama_vl::chat_json(req));
  s->chat = [](const Recorded&, httplib::Response& res) { res.status = 500; };
  EXPECT_FALSE(ollama_vl::chat_json(req));
  req.server = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  EXPECT_FALSE(ollama_vl::chat_json(req));
}

// ---- Anthropic Messages with keyframes ----

TEST(Keyframes, TimesAndDurations) {
  auto t = keyframe_times(2.0, 10);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_DOUBLE_EQ(t[0], 0.0);
  EXPECT_NEAR(t[1], 0.2222, 1e-4);
  EXPECT_DOUBLE_EQ(t[9], 2.0);
  auto long_clip = keyframe_times(60.0, 10);
  EXPECT_DOUBLE_EQ(long_clip[0], 0.5);
  EXPECT_NEAR(long_clip[1] - long_clip[0], 6.5556, 1e-4);
  EXPECT_DOUBLE_EQ(long_clip[9], 59.5);
  EXPECT_EQ(keyframe_times(10.0, 1), (std::vector<double>{5.0}));
  static const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"  Duration: 00:01:02.50, start: 0.000000, bitrate: 100 kb/s\n", 62.5},
      {"Input #0\n  Duration: 01:00:00.00, start: 0\n", 3600.0},
      {"  Duration: N/A, bitrate: N/A\n", 0.0},
      {"no such line\n", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(duration_from_diagnostics(c.text), c.seconds);
}

TEST_F(Adapters, AnthropicRefusesWithoutVideo) {
  env_.set("ANTHROPIC_API_KEY", "sk-ant-secret");
  env_.set("KESTRIX_ANTHROPIC_BASE_URL", api_.url());
  static const struct {
    bool config, schema;
    const char* error;
  } cases[] = {
      {false, false, "anthropic_client.generate requires a config with response_schema"},
      {true, false, "anthropic_client.generate requires response_schema on config"},
      {true, true,
       "anthropic_client.generate received no video inline_data — this provider only handles "
       "video analysis calls."},
  };
  for (const auto& c : cases) {
    std::optional<ModelConfig> cfg;
    if (c.config) cfg = json_config(c.schema ? facecam_detection_schema() : nullptr);
    try {
      anthropic_generate(image_request("Where is the facecam?"), cfg);
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(api_.count(), 0u);
}

TEST_F(Adapters, AnthropicSendsKeyframesAndValidates) {
  env_.set("ANTHROPIC_API_KEY", "sk-ant-secret");
  env_.set("KESTRIX_ANTHROPIC_BASE_URL", api_.url());
  std::string answer =
      R"({"facecam_present": true, "x": 0.7, "y": 0.05, "w": 0.25, "h": 0.25, "confidence": 0.9, "shape": "rectangle"})";
  api_.script([&answer](const Recorded&, httplib::Response& res) {
    answer_json(res, 200,
                Json{{"type", "message"},
                     {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "..."}},
                                              Json{{"type", "text"}, {"text", answer}}})}});
  });
  fs::path clip = make_clip(tmp_.path(), 4.0);
  Contents request = Contents::user({ModelPart::from_text("Find the facecam."),
                                     ModelPart::from_bytes("image/jpeg", "ignored"),
                                     ModelPart::from_bytes("video/mp4", core::read_file(clip)),
                                     ModelPart::from_text("Answer in JSON.")});
  ModelResponse r = anthropic_generate(request, json_config(facecam_detection_schema()));
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ((*r.parsed)["kind"], "face");
  EXPECT_EQ(r.text, answer);

  Recorded req = api_.requests().back();
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.headers["x-api-key"], "sk-ant-secret");
  EXPECT_EQ(req.headers["anthropic-version"], "2023-06-01");
  Json body = req.json();
  EXPECT_EQ(body["model"], "claude-opus-4-7");
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["thinking"], (Json{{"type", "adaptive"}}));
  Json format = body["output_config"]["format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["schema"]["additionalProperties"], false);
  EXPECT_EQ(format["schema"]["required"], (Json{"facecam_present", "shape"}));
  Json blocks = body["messages"][0]["content"];
  ASSERT_EQ(blocks.size(), 12u);
  EXPECT_EQ(blocks[0]["text"], anthropic_intro(10));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(blocks[i]["source"]["media_type"], "image/jpeg");
    auto [w, h] = jpeg_size(
        core::base64_decode_strict(blocks[i]["source"]["data"].get<std::string>()).value_or(""));
    EXPECT_EQ(w, 720);
    EXPECT_NEAR(h, 405, 1);
  }
  EXPECT_EQ(blocks[11]["text"], "Find the facecam.\n\nAnswer in JSON.");

  answer = R"({"facecam_present": "maybe"})";
  // The failures, on one keyframe each.
  AnalyzeOptions one;
  one.frames = 1;
  EXPECT_THROW(analyze_video(clip, "Find the facecam.", *facecam_detection_schema(), one),
               SchemaError);
  size_t sent = api_.count();
  try {
    analyze_video(tmp_ / "gone.mp4", "x", *facecam_detection_schema(), one);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg produced no keyframes for " + (tmp_ / "gone.mp4").string());
  }
  EXPECT_EQ(api_.count(), sent);
  api_.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 529, Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}});
  });
  try {
    analyze_video(clip, "Find the facecam.", *facecam_detection_schema(), one);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Anthropic HTTP 529: ", 0), 0u) << e.what();
  }
}

// ---- the chain over the real adapters ----

TEST_F(Adapters, ChainFallsThroughEveryProviderInOrder) {
  StandIn gemini, local, groq, openrouter;
  env_.set("GEMINI_API_KEY", "gem-secret");
  env_.set("KESTRIX_GEMINI_BASE_URL", gemini.url());
  env_.set("ANTHROPIC_API_KEY", "ant-secret");
  env_.set("KESTRIX_ANTHROPIC_BASE_URL", api_.url());
  env_.set("OLLAMA_HOST", local.url());
  env_.set("GROQ_API_KEY", "groq-secret");
  env_.set("KESTRIX_GROQ_BASE_URL", groq.url());
  env_.set("CEREBRAS_API_KEY", "cer-secret");
  env_.set("OPENROUTER_API_KEY", "or-secret");
  env_.set("KESTRIX_OPENROUTER_BASE_URL", openrouter.url());
  gemini.script([](const Recorded&, httplib::Response& res) {
    answer_json(
        res, 503,
        Json{{"error", {{"code", 503}, {"message", "overloaded"}, {"status", "UNAVAILABLE"}}}});
  });
  auto s = std::make_shared<OllamaScript>();
  serve_ollama(local, s);
  generate_answers(*s, "no idea, sorry");  // no JSON: an unparsed answer is still an answer
  groq.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 400, Json{{"error", {{"message", "too many images"}}}});
  });
  openrouter.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, chat_ok(R"({"facecam_present": false, "shape": "none"})"));
  });

  FallbackOptions o;
  o.config = json_config(facecam_detection_schema());
  o.require = {"vision"};
  o.max_images = 1;
  std::vector<std::string> path;
  o.on_fallback = [&path](const std::string&, const std::optional<std::string>& next,
                          const std::string& error) {
    path.push_back(next.value_or("-"));
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  };
  ModelChain chain;
  ModelResponse r = chain.generate(image_request("Where is the facecam?"), o);
  EXPECT_EQ(r.text, "no idea, sorry");
  EXPECT_FALSE(r.parsed);
  EXPECT_EQ(path, (std::vector<std::string>{"gemini-2.5-flash-lite", "gemini-2.0-flash",
                                            "gemini-2.0-flash-lite", "-", "anthropic", "ollama"}));

  // With the local model gone, Groq refuses, Cerebras cannot see, OpenRouter answers.
  s->models.clear();
  path.clear();
  r = chain.generate(image_request("Where is the facecam?"), o);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ((*r.parsed)["facecam_present"], false);
  EXPECT_EQ(path.back(), "openrouter");
  EXPECT_EQ(std::count(path.begin(), path.end(), "groq"), 1);
  EXPECT_EQ(std::count(path.begin(), path.end(), "cerebras"), 0);

  openrouter.script([](const Recorded&, httplib::Response& res) {
    // (A 429 would be waited out and retried inside the adapter first.)
    answer_json(res, 402, Json{{"error", {{"message", "free-models-per-day limit reached"}}}});
  });
  try {
    chain.generate(image_request("Where is the facecam?"), o);
    FAIL();
  } catch (const FallbackExhaustedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "All eligible providers exhausted (gemini_tried=True, fallbacks_tried=True). Last "
              "error: OpenRouter HTTP 402: {\"error\":{\"message\":\"free-models-per-day limit "
              "reached\"}}. Fallback errors: anthropic: anthropic_client.generate received no "
              "video inline_data — this provider only handles video analysis calls. | groq: Groq "
              "HTTP 400: {\"error\":{\"message\":\"too many images\"}} | openrouter: OpenRouter "
              "HTTP 402: {\"error\":{\"message\":\"free-models-per-day limit reached\"}}");
  }
  EXPECT_TRUE(chain.abandoned_today("openrouter"));
  EXPECT_EQ(api_.count(), 0u);  // the image-only call never reached the Messages API
}

}  // namespace
}  // namespace rvn::models
