// `reelvane ask` against a loopback stand-in of the Gemini API.
#include <gtest/gtest.h>

#include "standin.h"

namespace rvn::testkit {
namespace {

const std::string KEY = "AIzaCLI-secret-0123456789";

std::map<std::string, std::string> ask_env(const TempDir& tmp, const std::string& gemini_url) {
  auto env = isolated_env(tmp.path());
  // The child inherits this process's environment, where none of the model variables is set.
  env["RVN_ENV_FILE"] = (tmp / "absent.env").string();
  env["KESTRIX_GEMINI_BASE_URL"] = gemini_url;
  env["KESTRIX_GEMINI_TIMEOUT"] = "2";
  env["OLLAMA_HOST"] = "http://127.0.0.1:" + std::to_string(free_port());
  return env;
}

TEST(AskCommand, PrintsTheAnswerAndTheRecord) {
  TempDir tmp;
  StandIn gemini;
  gemini.script([](const Recorded& r, httplib::Response& res) {
    Json body = r.json();
    std::string text = body.contains("generationConfig")
                           ? R"({"state": "gameplay", "confidence": 0.95, "reason": "HUD visible"})"
                           : "hello there";
    answer_json(
        res, 200,
        Json{{"candidates",
              Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}});
  });
  auto env = ask_env(tmp, gemini.url());
  // The key comes from the .env file this time.
  write_text(tmp / "keys.env", "GEMINI_API_KEY=" + KEY + "\n");
  env["RVN_ENV_FILE"] = (tmp / "keys.env").string();
  auto plain = run_reelvane({"ask", "Say hello"}, env);
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_text;
  EXPECT_EQ(plain.stdout_text, "hello there\n");

  write_text(tmp / "frame.png", "\x89PNG fake");
  auto typed = run_reelvane({"ask", "--image", (tmp / "frame.png").string(), "--schema",
                             "VisualStateVerdict", "--require", "vision", "Which state?"},
                            env);
  EXPECT_EQ(typed.exit_code, 0) << typed.stderr_text;
  EXPECT_NE(typed.stdout_text.find(
                R"(parsed: {"state":"gameplay","confidence":0.95,"reason":"HUD visible"})"),
            std::string::npos)
      << typed.stdout_text;
  Json sent = gemini.requests().back().json();
  EXPECT_EQ(sent["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(sent["generationConfig"]["responseMimeType"], "application/json");

  auto unknown = run_reelvane({"ask", "--schema", "Nope", "x"}, env);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.stderr_text.find("unknown schema: Nope"), std::string::npos);
}

TEST(AskCommand, ExplainsWhyNobodyAnsweredWithoutShowingKeys) {
  TempDir tmp;
  StandIn gemini;
  gemini.script([](const Recorded& r, httplib::Response& res) {
    answer_json(res, 429,
                Json{{"error",
                      {{"code", 429},
                       {"status", "RESOURCE_EXHAUSTED"},
                       {"message", "quota exceeded for " + r.headers.at("x-goog-api-key")}}}});
  });
  auto env = ask_env(tmp, gemini.url());
  auto missing = run_reelvane({"ask", "hi"}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.stderr_text.find("All eligible providers exhausted (gemini_tried=True, "
                                     "fallbacks_tried=False). Last error: Gemini API key missing."),
            std::string::npos)
      << missing.stderr_text;

  env["GEMINI_API_KEY"] = KEY;
  env["GROQ_API_KEY"] = "gsk_cli_secret";
  env["KESTRIX_GROQ_BASE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
  auto exhausted = run_reelvane({"ask", "hi"}, env);
  EXPECT_EQ(exhausted.exit_code, 1);
  std::string all = exhausted.stdout_text + exhausted.stderr_text;
  EXPECT_NE(all.find("fallback: gemini-2.5-flash -> gemini-2.5-flash-lite: 429 RESOURCE_EXHAUSTED"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Fallback errors: groq: Groq request failed: 127.0.0.1:"), std::string::npos)
      << all;
  EXPECT_EQ(all.find(KEY), std::string::npos) << all;
  EXPECT_EQ(all.find("gsk_cli_secret"), std::string::npos) << all;
  EXPECT_EQ(gemini.count(), 4u);
}

}  // namespace
}  // namespace rvn::testkit
