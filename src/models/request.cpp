/*
 * Describes what is sent to a model and checks what comes back. A ResponseSchema is one list of
 * fields used twice: json_schema turns it into JSON Schema for the request, and validate reads an
 * answer against the same fields, recursing through item_record for lists of records. ModelPart
 * and Contents carry the prompt; inline data is stored raw or as base64 and converted when asked
 * for. Answers that break the schema raise SchemaError naming the schema and, where one is at
 * fault, the field.
 */
#include "models/request.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/crypto.h"
#include "core/text.h"

namespace rvn::models {

namespace {

const char* type_name(FieldType t) {
  switch (t) {
    case FieldType::kString:
      return "string";
    case FieldType::kInteger:
      return "integer";
    case FieldType::kNumber:
      return "number";
    case FieldType::kBoolean:
      return "boolean";
    case FieldType::kList:
      return "array";
  }
  return "string";
}

// "hook_text_at_t0" becomes "Hook Text At T0". The cast to unsigned char is needed because toupper
// is undefined for negative char values.
std::string title_of(const std::string& name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
      up = true;
    } else {
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
  }
  return out;
}

// For a list, record takes precedence over item_type, and without a record f must not be null. The
// list branch returns early, so enum, range and length limits are written for single values only.
Json value_schema(FieldType type, const SchemaField* f, const SchemaPtr& record) {
  if (type == FieldType::kList) {
    Json items = record ? record->json_schema() : Json{{"type", type_name(f->item_type)}};
    return Json{{"type", "array"}, {"items", items}};
  }
  Json j{{"type", type_name(type)}};
  if (f && !f->enum_values.empty()) j["enum"] = f->enum_values;
  if (f && f->minimum) j["minimum"] = *f->minimum;
  if (f && f->maximum) j["maximum"] = *f->maximum;
  if (f && f->max_length) j["maxLength"] = *f->max_length;
  return j;
}

// Being noreturn, it lets the cases in coerce_value end with a call to it: control cannot fall
// through into the next case.
[[noreturn]] void fail(const std::string& schema, const std::string& field,
                       const std::string& why) {
  throw SchemaError(schema + " validation failed: " + field + ": " + why);
}

// Lax reading like the usual record validators: numbers from numeric text, whole reals as
// integers, booleans from their usual spellings.
Json coerce_value(FieldType type, const Json& v, const std::string& schema,
                  const std::string& field) {
  switch (type) {
    case FieldType::kString:
      if (v.is_string()) return v;
      fail(schema, field, "expected a string");
    case FieldType::kNumber:
      if (v.is_number()) return v.get<double>();
      if (v.is_string()) {
        std::string t = core::trim(v.get<std::string>());
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        // The whole trimmed text must be a number, and isfinite refuses "nan" and "inf", which
        // strtod accepts.
        if (!t.empty() && end && *end == '\0' && std::isfinite(d)) return d;
      }
      fail(schema, field, "expected a number");
    case FieldType::kInteger:
      if (v.is_number_integer()) return v;
      // 3.0 becomes 3 and 3.5 is refused. Text goes through strtoll instead, so "3" passes but
      // "3.0" does not.
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d)) return static_cast<long long>(d);
      }
      if (v.is_string()) {
        std::string t = core::trim(v.get<std::string>());
        char* end = nullptr;
        long long n = std::strtoll(t.c_str(), &end, 10);
        if (!t.empty() && end && *end == '\0') return n;
      }
      fail(schema, field, "expected an integer");
    case FieldType::kBoolean:
      if (v.is_boolean()) return v;
      // Other integers are refused, and so is 1.0, because it is held as a float.
      if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1))
        return v.get<long long>() == 1;
      if (v.is_string()) {
        std::string t = core::lower(core::trim(v.get<std::string>()));
        if (t == "true" || t == "yes" || t == "1") return true;
        if (t == "false" || t == "no" || t == "0") return false;
      }
      fail(schema, field, "expected a boolean");
    // Reached when the item_type of a list is itself a list; that ends in "unsupported type".
    case FieldType::kList:
      break;
  }
  fail(schema, field, "unsupported type");
}

}  // namespace

ResponseSchema::ResponseSchema(std::string name, std::vector<SchemaField> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

std::vector<FieldInfo> ResponseSchema::fields() const {
  std::vector<FieldInfo> out;
  for (const auto& f : fields_) out.push_back({f.name, f.type == FieldType::kList});
  return out;
}

// A field is required exactly when it has no default, the same rule validate applies. A default of
// null still counts as a default, so that field is optional.
Json ResponseSchema::json_schema() const {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : fields_) {
    Json p = value_schema(f.type, &f, f.item_record);
    p["title"] = title_of(f.name);
    if (!f.description.empty()) p["description"] = f.description;
    if (f.default_value) p["default"] = *f.default_value;
    props[f.name] = p;
    if (!f.default_value) required.push_back(f.name);
  }
  Json j{{"title", name_}, {"type", "object"}, {"properties", props}};
  if (!required.empty()) j["required"] = required;
  return j;
}

// Builds a new object from the declared fields, so unknown keys in the answer are dropped. The
// first violation throws and no partial result is returned.
Json ResponseSchema::validate(const Json& value) const {
  if (!value.is_object()) throw SchemaError(name_ + " validation failed: expected an object");
  Json out = Json::object();
  for (const auto& f : fields_) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (!f.default_value) fail(name_, f.name, "field required");
      out[f.name] = *f.default_value;
      continue;
    }
    const Json& v = *it;
    // Null is accepted only where the default is null. Elsewhere it reaches the type checks and
    // fails, which is why coerce_clip_analysis replaces such nulls beforehand.
    if (v.is_null() && f.default_value && f.default_value->is_null()) {
      out[f.name] = nullptr;
      continue;
    }
    if (f.type == FieldType::kList) {
      if (!v.is_array()) fail(name_, f.name, "expected a list");
      Json items = Json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        std::string where = f.name + "[" + std::to_string(i) + "]";
        if (f.item_record) {
          // An inner failure is thrown again with the outer schema and the index added, for
          // example: Outer validation failed: clips[2]: Inner validation failed: name: field
          // required.
          try {
            items.push_back(f.item_record->validate(v[i]));
          } catch (const SchemaError& e) {
            fail(name_, where, e.what());
          }
        } else {
          items.push_back(coerce_value(f.item_type, v[i], name_, where));
        }
      }
      out[f.name] = items;
      continue;
    }
    Json c = coerce_value(f.type, v, name_, f.name);
    // The comparison is exact and case-sensitive. get<std::string> throws on other types, so
    // enum_values belong on string fields only.
    if (!f.enum_values.empty()) {
      bool known = false;
      for (const auto& e : f.enum_values) known = known || c.get<std::string>() == e;
      if (!known) fail(name_, f.name, "not one of the allowed values");
    }
    // Works on the coerced value, so the text "7" in a number field is compared as 7. Both limits
    // are inclusive.
    if (c.is_number()) {
      double d = c.get<double>();
      if (f.minimum && d < *f.minimum) fail(name_, f.name, "below " + core::num(*f.minimum));
      if (f.maximum && d > *f.maximum) fail(name_, f.name, "above " + core::num(*f.maximum));
    }
    if (c.is_string() && f.max_length && c.get<std::string>().size() > *f.max_length)
      fail(name_, f.name, "longer than " + std::to_string(*f.max_length) + " characters");
    out[f.name] = c;
  }
  return out;
}

Json ResponseSchema::validate_text(const std::string& text) const {
  auto j = core::parse_json(text);
  if (!j) throw SchemaError(name_ + " validation failed: the answer is not JSON");
  return validate(*j);
}

ModelPart ModelPart::from_text(std::string text) {
  ModelPart p;
  p.kind = Kind::kText;
  p.text = std::move(text);
  return p;
}

ModelPart ModelPart::from_bytes(std::string mime_type, std::string bytes) {
  ModelPart p;
  p.kind = Kind::kInline;
  p.mime_type = std::move(mime_type);
  p.data = std::move(bytes);
  return p;
}

// Stores the base64 text as given; the flag makes base64() return it unchanged and bytes() decode
// it.
ModelPart ModelPart::from_base64(std::string mime_type, std::string base64_text) {
  ModelPart p = from_bytes(std::move(mime_type), std::move(base64_text));
  p.data_is_base64 = true;
  return p;
}

ModelPart ModelPart::from_file(std::string mime_type, std::string uri) {
  ModelPart p;
  p.kind = Kind::kFile;
  p.mime_type = std::move(mime_type);
  p.file_uri = std::move(uri);
  return p;
}

std::string ModelPart::base64() const { return data_is_base64 ? data : core::base64_encode(data); }

// Text that the strict decoder refuses comes back as an empty string, not as an error.
std::string ModelPart::bytes() const {
  if (!data_is_base64) return data;
  return core::base64_decode_strict(core::trim(data)).value_or("");
}

// Media appear as a short label in place of their content. The size is that of the decoded bytes,
// so base64 data is decoded just to count it.
std::string ModelPart::text_form() const {
  switch (kind) {
    case Kind::kText:
      return text;
    case Kind::kInline:
      return "[inline " + mime_type + ", " + std::to_string(bytes().size()) + " bytes]";
    case Kind::kFile:
      return "[file " + mime_type + " " + file_uri + "]";
  }
  return "";
}

// Puts a blank after each comma and colon, which dump(-1) does not: {"a":[1,2]} becomes {"a": [1,
// 2]}. Non-ASCII characters are escaped, and invalid UTF-8 in a string value is replaced instead
// of throwing.
std::string dumps_spaced(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ", ") + Json(it.key()).dump(-1, ' ', true) + ": " +
             dumps_spaced(it.value());
      first = false;
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dumps_spaced(v[i]);
    return out + "]";
  }
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Wraps all parts in a single ModelContent, whose other members keep their defaults.
Contents Contents::user(std::vector<ModelPart> parts) {
  ModelContent c;
  c.parts = std::move(parts);
  return Contents(std::vector<ModelContent>{std::move(c)});
}

}  // namespace rvn::models
