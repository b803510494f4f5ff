/*
 * Turns a provider-neutral request into one Gemini generate-content call and turns the answer back
 * into a ModelResponse. The request body is built first, with a response schema rewritten
 * recursively into the API's dialect, then sent through http_send. The answer is parsed once, and
 * its status decides whether it becomes an exception or text. The client's members are set in the
 * constructor and only read afterwards, so calls leave nothing behind for the next one. The
 * factory reads the key before the other settings.
 */
#include "models/gemini.h"

#include "core/text.h"
#include "models/http.h"
#include "models/keys.h"

namespace rvn::models {

std::string gemini_key_missing_text() {
  return "Gemini API key missing. Get a free key at https://aistudio.google.com/apikey and set "
         "GEMINI_API_KEY as an environment variable or in the .env file.";
}

namespace {

// Each kind fills a different member of the API's part object. Inline bytes go out as base64
// inside the JSON, while a file part sends only its URI.
Json part_json(const ModelPart& p) {
  switch (p.kind) {
    case ModelPart::Kind::kText:
      return Json{{"text", p.text}};
    case ModelPart::Kind::kInline:
      return Json{{"inlineData", {{"mimeType", p.mime_type}, {"data", p.base64()}}}};
    case ModelPart::Kind::kFile:
      return Json{{"fileData", {{"mimeType", p.mime_type}, {"fileUri", p.file_uri}}}};
  }
  return Json::object();
}

}  // namespace

// Copies only the keywords named here, so anything else in the schema is dropped without an error.
// Nested schemas under items and properties go through the same function.
Json gemini_schema(const Json& s) {
  Json out = Json::object();
  // Type names are upper-cased, so "string" becomes "STRING". A type that is not a string, such as
  // a list of types, is left out.
  if (s.contains("type") && s["type"].is_string())
    out["type"] = core::upper(s["type"].get<std::string>());
  for (const char* key : {"description", "enum", "minimum", "maximum", "format", "nullable"})
    if (s.contains(key)) out[key] = s[key];
  // The limit is sent as a decimal string, so 200 becomes "200", the form that the protobuf JSON
  // mapping uses for 64-bit integers.
  if (s.contains("maxLength")) out["maxLength"] = std::to_string(s["maxLength"].get<long long>());
  if (s.contains("items")) out["items"] = gemini_schema(s["items"]);
  if (s.contains("properties")) {
    Json props = Json::object();
    // The property names are also listed in iteration order, because a JSON object by itself
    // promises no order to the receiver.
    Json order = Json::array();
    for (auto& [k, v] : s["properties"].items()) {
      props[k] = gemini_schema(v);
      order.push_back(k);
    }
    out["properties"] = props;
    out["propertyOrdering"] = order;
  }
  if (s.contains("required")) out["required"] = s["required"];
  return out;
}

Json gemini_request_body(const Contents& contents, const std::optional<ModelConfig>& config) {
  Json list = Json::array();
  // Plain text becomes a single user turn with one text part. Otherwise each item keeps its own
  // turn, and an empty role counts as "user".
  if (contents.is_text()) {
    list.push_back({{"role", "user"}, {"parts", Json::array({Json{{"text", *contents.text}}})}});
  } else {
    for (const auto& c : contents.items) {
      Json parts = Json::array();
      for (const auto& p : c.parts) parts.push_back(part_json(p));
      list.push_back({{"role", c.role.empty() ? "user" : c.role}, {"parts", parts}});
    }
  }
  Json body{{"contents", list}};
  if (config) {
    if (config->system_instruction)
      body["systemInstruction"] = {
          {"parts", Json::array({Json{{"text", *config->system_instruction}}})}};
    Json gen = Json::object();
    if (config->response_mime_type) gen["responseMimeType"] = *config->response_mime_type;
    if (config->response_schema)
      gen["responseSchema"] = gemini_schema(config->response_schema->json_schema());
    if (config->temperature) gen["temperature"] = *config->temperature;
    // With no generation setting present the key is left out altogether, rather than sent as an
    // empty object.
    if (!gen.empty()) body["generationConfig"] = gen;
  }
  return body;
}

GeminiClient::GeminiClient(std::string key, std::string base_url, double timeout_sec)
    : key_(std::move(key)), base_url_(std::move(base_url)), timeout_sec_(timeout_sec) {}

ModelResponse GeminiClient::generate_content(const std::string& model, const Contents& contents,
                                             const std::optional<ModelConfig>& config) const {
  HttpRequest req;
  req.base_url = base_url_;
  req.path = "/v1beta/models/" + model + ":generateContent";
  // The key travels in a header, never in the address, so no proxy or server log records it.
  req.headers = {{"x-goog-api-key", key_}, {"Accept", "application/json"}};
  req.body = core::dump_line(gemini_request_body(contents, config));
  req.timeout_sec = timeout_sec_;
  HttpResponse res;
  try {
    res = http_send(req);
  } catch (const TransportError& e) {
    throw TransportError("Gemini request failed: " + redact(e.what(), key_));
  }
  // Parsed before the status check because error answers carry JSON too. A body that does not
  // parse is reported differently on each of the two paths below.
  auto answer = core::parse_json(res.body);
  if (res.status < 200 || res.status >= 300) {
    std::string status_name, message;
    Json details;
    if (answer && answer->is_object() && answer->contains("error") &&
        (*answer)["error"].is_object()) {
      const Json& err = (*answer)["error"];
      status_name = err.value("status", "");
      message = err.value("message", "");
      if (err.contains("details")) details = err["details"];
    } else {
      // Without a JSON error object, the first 400 bytes of the raw body stand in for the message.
      message = res.body.substr(0, 400);
    }
    // Status 429 with the name RESOURCE_EXHAUSTED gives "429 RESOURCE_EXHAUSTED. " and then the
    // message; without a name it gives "429. " and the message. The chain classifies errors by
    // this text, so changing its wording can change which model is tried next.
    std::string text = std::to_string(res.status) + (status_name.empty() ? "" : " " + status_name) +
                       ". " + message;
    if (!details.is_null()) text += " Details: " + core::dump_line(details);
    throw GeminiApiError(res.status, redact(text, key_));
  }
  if (!answer || !answer->is_object())
    throw Error("Gemini answered with something that is not JSON (" +
                std::to_string(res.body.size()) + " bytes)");
  ModelResponse out;
  // The conditional yields a temporary Json, and binding it to a const reference keeps it alive
  // until the function ends. A missing key gives null, which the array test below rejects.
  const Json& candidates = answer->contains("candidates") ? (*answer)["candidates"] : Json();
  if (candidates.is_array() && !candidates.empty() && candidates[0].is_object()) {
    const Json& parts = candidates[0].contains("content") && candidates[0]["content"].is_object()
                            ? candidates[0]["content"].value("parts", Json::array())
                            : Json::array();
    // Only the first candidate is read. Its text parts are joined without a separator, and parts
    // marked as thought are skipped. An answer with no usable candidate returns empty text rather
    // than throwing.
    for (const auto& p : parts)
      if (p.is_object() && p.contains("text") && p["text"].is_string() &&
          !p.value("thought", false))
        out.text += p["text"].get<std::string>();
  }
  if (config && config->response_schema) {
    try {
      out.parsed = config->response_schema->validate_text(out.text);
    } catch (const SchemaError&) {
      // The caller validates the text itself when parsed is absent.
    }
  }
  return out;
}

// load_key has to run first: it merges the .env file into the environment, which is where the
// address and time-out lookups below then find values set only in that file.
std::shared_ptr<GeminiClient> make_gemini_client() {
  auto key = load_key({"GEMINI_API_KEY", "GOOGLE_API_KEY"});
  if (!key) throw Error(gemini_key_missing_text());
  return std::make_shared<GeminiClient>(
      *key, normalise_base_url(setting("KESTRIX_GEMINI_BASE_URL", GEMINI_DEFAULT_BASE_URL)),
      seconds_setting("KESTRIX_GEMINI_TIMEOUT", 120.0));
}

}  // namespace rvn::models
