/*
 * Sends a request to one of three chat-completions hosts and turns the first choice of the answer
 * into a ModelResponse. Each provider is a constant record of host, path, key variable and models.
 * chat_generate loads the key, has chat_request build the body, posts it, waits and resends on
 * status 429, and runs the answer text through parse_against_schema when the config has a schema.
 * An image for a provider without a vision model is refused before anything is sent.
 */
#include "models/chat_completions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/text.h"
#include "models/http.h"
#include "models/keys.h"

namespace rvn::models {

// The record is a function-local static, so references and pointers to it stay valid after the
// call; fallback_adapter relies on this.
const ChatProvider& GROQ() {
  static const ChatProvider p{"groq",
                              "Groq",
                              "GROQ_API_KEY",
                              "https://console.groq.com/keys",
                              "KESTRIX_GROQ_BASE_URL",
                              "https://api.groq.com",
                              "/openai/v1/chat/completions",
                              "llama-3.3-70b-versatile",
                              "meta-llama/llama-4-scout-17b-16e-instruct",
                              false};
  return p;
}

// The empty vision model makes chat_request throw for any request with inline data.
const ChatProvider& CEREBRAS() {
  static const ChatProvider p{"cerebras",
                              "Cerebras",
                              "CEREBRAS_API_KEY",
                              "https://cloud.cerebras.ai",
                              "KESTRIX_CEREBRAS_BASE_URL",
                              "https://api.cerebras.ai",
                              "/v1/chat/completions",
                              "qwen-3-235b-a22b-instruct-2507",
                              std::nullopt,
                              false};
  return p;
}

// The final true turns on the HTTP-Referer and X-Title headers in chat_generate.
const ChatProvider& OPENROUTER() {
  static const ChatProvider p{"openrouter",
                              "OpenRouter",
                              "OPENROUTER_API_KEY",
                              "https://openrouter.ai/keys",
                              "KESTRIX_OPENROUTER_BASE_URL",
                              "https://openrouter.ai",
                              "/api/v1/chat/completions",
                              "openai/gpt-oss-120b:free",
                              "nvidia/nemotron-nano-12b-v2-vl:free",
                              true};
  return p;
}

namespace {

// The message content of converted parts: a lone text element is sent as plain text.
Json message_content(const Json& elements) {
  // A lone image, or two or more elements, stays an array.
  if (elements.size() == 1 && elements[0].value("type", "") == "text") return elements[0]["text"];
  return elements;
}

}  // namespace

// Builds the body without touching the network, so an unsupported image is found before the first
// attempt.
ChatRequest chat_request(const ChatProvider& provider, const Contents& contents,
                         const std::optional<ModelConfig>& config,
                         const std::optional<std::string>& model) {
  ChatRequest out;
  std::string system;
  if (config) {
    system = config->system_instruction.value_or("");
    if (config->response_schema) {
      // Appended to the caller's instruction, so both are kept; a schema alone is enough to
      // produce a system message.
      system +=
          "\n\nReturn ONLY a JSON object that validates against this JSON Schema (no prose, "
          "no markdown):\n" +
          dumps_spaced(config->response_schema->json_schema());
    }
  }
  Json messages = Json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  if (contents.is_text()) {
    messages.push_back({{"role", "user"}, {"content", *contents.text}});
  } else {
    for (const auto& item : contents.items) {
      std::string role = item.role.empty() ? "user" : item.role;
      // An item without parts still becomes a message with empty content, which keeps the sequence
      // of turns intact.
      if (item.parts.empty()) {
        messages.push_back({{"role", role}, {"content", ""}});
        continue;
      }
      Json elements = Json::array();
      for (const auto& p : item.parts) {
        if (p.kind == ModelPart::Kind::kText) {
          elements.push_back({{"type", "text"}, {"text", p.text}});
        } else if (p.kind == ModelPart::Kind::kInline) {
          std::string mime = p.mime_type.empty() ? "image/jpeg" : p.mime_type;
          elements.push_back({{"type", "image_url"},
                              {"image_url", {{"url", "data:" + mime + ";base64," + p.base64()}}}});
          // Set for any inline part, whatever its mime type; it drives both the refusal and the
          // model choice below.
          out.has_image = true;
        } else {
          elements.push_back({{"type", "text"}, {"text", p.text_form()}});
        }
      }
      messages.push_back({{"role", role}, {"content", message_content(elements)}});
    }
  }
  // Can only be decided after the loop has seen all parts, and it applies even when the caller
  // names a model.
  if (out.has_image && !provider.vision_model)
    throw Error(provider.name + ": vision not supported (no vision-capable free-tier models)");
  // An explicit model wins, then the vision model if there is an image, then the text model. A
  // Groq request with one image and no explicit model therefore uses the llama-4-scout entry.
  std::string chosen = model                                    ? *model
                       : out.has_image && provider.vision_model ? *provider.vision_model
                                                                : provider.text_model;
  Json body{{"model", chosen}, {"messages", messages}};
  // A config without a temperature sends an explicit null; 0.3 is used only when there is no
  // config at all.
  if (config)
    body["temperature"] = config->temperature ? Json(*config->temperature) : Json(nullptr);
  else
    body["temperature"] = 0.3;
  if (config && (config->response_mime_type == "application/json" || config->response_schema))
    body["response_format"] = {{"type", "json_object"}};
  out.body = std::move(body);
  return out;
}

// "Try again in 7.5s" gives 7.5 + 1 = 8.5 seconds, "try again in 90s" is capped at 60, and a body
// without a usable hint gives 5 + 1 = 6.
double rate_limit_wait(const std::string& body) {
  double wait = 5.0;
  std::string low = core::lower(body);
  const std::string marker = "try again in ";
  size_t pos = low.find(marker);
  while (pos != std::string::npos) {
    size_t i = pos + marker.size(), start = i;
    while (i < low.size() && (std::isdigit(static_cast<unsigned char>(low[i])) || low[i] == '.'))
      ++i;
    // Needs at least one digit or dot followed directly by "s". A hint such as "250ms" stops at
    // the "m" and is passed over.
    if (i > start && i < low.size() && low[i] == 's') {
      try {
        wait = std::stod(low.substr(start, i - start));
        break;
      } catch (const std::exception&) {
      }
    }
    // Moves on to a later hint in the same body when this one could not be read.
    pos = low.find(marker, pos + 1);
  }
  return std::min(wait + 1.0, 60.0);
}

// Tries the text as it stands, then without its code fence, then wrapped in a list field, and
// returns the first form that validates.
Json parse_against_schema(const std::string& text, const ResponseSchema& schema) {
  auto value = core::parse_json(text);
  if (!value) {
    std::string t = core::trim(text);
    // A fenced answer loses its backticks at both ends, then a leading "json" tag, then outer
    // whitespace, so only the JSON between them is parsed.
    if (t.rfind("```", 0) == 0) {
      size_t b = t.find_first_not_of('`');
      size_t e = t.find_last_not_of('`');
      t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
      if (t.rfind("json", 0) == 0) t = t.substr(4);
      t = core::trim(t);
    }
    value = core::parse_json(t);
    if (!value) throw Error("answer is not JSON: " + utf8_clean(text.substr(0, 200)));
  }
  try {
    return schema.validate(*value);
  } catch (const SchemaError&) {
  }
  // Handles a model that returned the list, or one element of it, without the enclosing object.
  // With a list field "items", [1,2] becomes {"items":[1,2]} and a single object x becomes
  // {"items":[x]}. The first list field that validates wins.
  for (const auto& f : schema.fields()) {
    if (!f.is_list) continue;
    Json wrapped = Json::object();
    wrapped[f.name] = value->is_array() ? *value : Json::array({*value});
    try {
      return schema.validate(wrapped);
    } catch (const SchemaError&) {
    }
  }
  // Validates the unwrapped value again so that the SchemaError thrown describes the answer as it
  // was given.
  return schema.validate(*value);
}

ModelResponse chat_generate(const ChatProvider& provider, const Contents& contents,
                            const std::optional<ModelConfig>& config, const ChatOptions& options) {
  auto key = load_key({provider.key_variable});
  if (!key)
    throw Error(provider.key_variable + " missing. Get a free key at " + provider.key_link +
                " and set " + provider.key_variable + " in .env.");
  ChatRequest request = chat_request(provider, contents, config, options.model);

  HttpRequest req;
  req.base_url = normalise_base_url(setting(provider.base_setting.c_str(), provider.default_base));
  req.path = provider.path;
  req.headers = {{"Authorization", "Bearer " + *key},
                 {"User-Agent", std::string("kestrixing/0.1 (") + PROJECT_LINK + ")"},
                 {"Accept", "application/json"}};
  if (provider.sends_referer) {
    req.headers.push_back({"HTTP-Referer", setting("KESTRIX_OPENROUTER_REFERER", PROJECT_LINK)});
    req.headers.push_back({"X-Title", "kestrix"});
  }
  req.body = core::dump_line(request.body);
  req.timeout_sec = options.timeout_sec;

  auto sleep = options.sleep ? options.sleep : [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  HttpResponse res;
  // max_retries counts resends, so the default 6 allows seven requests and six waits. Transport
  // failures are not retried.
  for (int attempt = 0; attempt <= options.max_retries; ++attempt) {
    try {
      res = http_send(req);
    } catch (const TransportError& e) {
      throw Error(provider.word + " request failed: " + redact(e.what(), *key));
    }
    // Done before the body is used for anything, so the wait parser, the error texts and the
    // returned answer all work from the redacted text.
    res.body = redact(utf8_clean(res.body), *key);
    if (res.status == 200) break;
    // On the last attempt a 429 fails this test and is thrown like any other status.
    if (res.status == 429 && attempt < options.max_retries) {
      double wait = rate_limit_wait(res.body);
      diag_line(fmt::format("[{}] 429 rate-limited — sleeping {:.1f}s (attempt {}/{})",
                            provider.name, wait, attempt + 1, options.max_retries));
      sleep(wait);
      continue;
    }
    throw Error(provider.word + " HTTP " + std::to_string(res.status) + ": " + res.body);
  }

  auto answer = core::parse_json(res.body);
  if (!answer || !answer->is_object())
    throw Error(provider.word + " answer is not JSON: " + res.body.substr(0, 200));
  // An error object can arrive with status 200, so it is checked before the choices are read.
  if (answer->contains("error")) {
    const Json& err = (*answer)["error"];
    throw Error(provider.word +
                " API error: " + (err.is_string() ? err.get<std::string>() : core::dump_line(err)));
  }
  ModelResponse out;
  // Points into answer, which must stay alive and unchanged until the text is copied out.
  const Json* content = nullptr;
  if (answer->contains("choices") && (*answer)["choices"].is_array() &&
      !(*answer)["choices"].empty()) {
    const Json& choice = (*answer)["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content"))
      content = &choice["message"]["content"];
  }
  if (!content) throw Error(provider.word + " answer has no message: " + res.body.substr(0, 200));
  // Content that is present but not a string, such as null, gives empty text; only a missing
  // content member is an error.
  out.text = content->is_string() ? content->get<std::string>() : "";
  if (config && config->response_schema) {
    try {
      out.parsed = parse_against_schema(out.text, *config->response_schema);
    } catch (const Error& e) {
      throw Error(provider.word + " answer did not validate: " + e.what());
    }
  }
  return out;
}

}  // namespace rvn::models
