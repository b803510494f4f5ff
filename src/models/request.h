// The request and response shapes every model provider shares. A request has the shape of the
// Gemini generate-content call (contents, optional config); every provider adapter takes it
// unchanged and answers with the same pair of raw text and parsed record.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace rvn::models {

// A schema validation that failed: names the schema and the offending field.
class SchemaError : public Error {
 public:
  using Error::Error;
};

// The chain found no provider that answered. Kept apart from other failures so callers can tell
// "every provider is out of quota" from a broken request.
class FallbackExhaustedError : public Error {
 public:
  using Error::Error;
};

enum class FieldType { kString, kInteger, kNumber, kBoolean, kList };

// One field of a response record. Lists hold either plain values (item_type) or records
// (item_record).
struct SchemaField {
  std::string name;
  FieldType type = FieldType::kString;
  std::string description;
  std::optional<Json> default_value;  // absent: the field is required
  std::vector<std::string> enum_values;
  std::optional<double> minimum, maximum;
  std::optional<size_t> max_length;
  FieldType item_type = FieldType::kString;
  std::shared_ptr<const class ResponseSchema> item_record;
};

struct FieldInfo {
  std::string name;
  bool is_list = false;
};

// A typed record description: gives its JSON Schema, validates a JSON value into an instance of
// the record (all fields, in declaration order, with defaults filled and unknown members
// dropped), and lists its fields.
class ResponseSchema {
 public:
  ResponseSchema(std::string name, std::vector<SchemaField> fields);
  const std::string& name() const { return name_; }
  const std::vector<SchemaField>& field_specs() const { return fields_; }
  std::vector<FieldInfo> fields() const;
  // {"title", "type": "object", "properties": {...}, "required": [...]}; list-of-record fields
  // carry the record's schema inline under "items".
  Json json_schema() const;
  // Throws SchemaError naming the field and the broken constraint.
  Json validate(const Json& value) const;
  // Parses text as JSON, then validates. Throws SchemaError for text that is not JSON.
  Json validate_text(const std::string& text) const;

 private:
  std::string name_;
  std::vector<SchemaField> fields_;
};

using SchemaPtr = std::shared_ptr<const ResponseSchema>;

// One part of a message: exactly one of text, inline data (bytes or the same bytes as base64
// text) and a reference to a file already uploaded to the Gemini Files API.
struct ModelPart {
  enum class Kind { kText, kInline, kFile };
  Kind kind = Kind::kText;
  std::string text;
  std::string mime_type;
  std::string data;  // inline payload: raw bytes, or base64 text when data_is_base64
  bool data_is_base64 = false;
  std::string file_uri;

  static ModelPart from_text(std::string text);
  static ModelPart from_bytes(std::string mime_type, std::string bytes);
  static ModelPart from_base64(std::string mime_type, std::string base64_text);
  static ModelPart from_file(std::string mime_type, std::string uri);

  // The payload as base64 text (bytes are encoded, base64 text is returned unchanged).
  std::string base64() const;
  // The payload as bytes (base64 text is decoded; undecodable text gives empty bytes).
  std::string bytes() const;
  // A readable one-line form for places that can only carry text.
  std::string text_form() const;
};

struct ModelContent {
  std::string role = "user";
  std::vector<ModelPart> parts;
};

// Either one plain text or a list of messages.
struct Contents {
  std::optional<std::string> text;
  std::vector<ModelContent> items;

  Contents() = default;
  Contents(std::string plain) : text(std::move(plain)) {}
  Contents(std::vector<ModelContent> list) : items(std::move(list)) {}
  bool is_text() const { return text.has_value(); }
  // One user message with these parts (the shape every caller of the system sends).
  static Contents user(std::vector<ModelPart> parts);
};

struct ModelConfig {
  std::optional<std::string> system_instruction;
  std::optional<std::string> response_mime_type;
  SchemaPtr response_schema;
  std::optional<double> temperature;
};

// What every provider answers: the raw text and, when the request named a schema, the answer
// validated into that record (absent when nothing validated where the adapter tolerates it).
struct ModelResponse {
  std::string text;
  std::optional<Json> parsed;
};

// One line with ", " and ": " between items, non-ASCII escaped: the form schema hints are
// written in.
std::string dumps_spaced(const Json& value);

}  // namespace rvn::models
