/*
 * Builds the response schemas on first use and hands out shared pointers to them. Each builder
 * keeps its schema in a function-local static, so later calls return the same object and
 * concurrent first calls construct it once. Building the batch record builds the event record it
 * nests first. Lookup by name and the list of names are written out separately and have to agree.
 */
#include "models/schemas.h"

namespace rvn::models {

namespace {

// Leaving out default_value makes the field required. A default of 0.0 or "" is still a default,
// so such a field may be missing from an answer.
SchemaField field(std::string name, FieldType type, std::optional<Json> default_value = {},
                  std::string description = {}) {
  SchemaField f;
  f.name = std::move(name);
  f.type = type;
  f.default_value = std::move(default_value);
  f.description = std::move(description);
  return f;
}

// The default has no fallback argument here, so a caller has to choose: std::nullopt makes the
// fraction required, 0.0 makes it optional.
SchemaField unit_real(std::string name, std::optional<Json> default_value,
                      std::string description = {}) {
  SchemaField f =
      field(std::move(name), FieldType::kNumber, std::move(default_value), std::move(description));
  f.minimum = 0.0;
  f.maximum = 1.0;
  return f;
}

}  // namespace

SchemaPtr banner_event_schema() {
  static const SchemaPtr s = std::make_shared<ResponseSchema>(
      "BannerEvent", std::vector<SchemaField>{
                         field("t_seconds", FieldType::kNumber, 0.0),
                         field("event", FieldType::kString, "none",
                               "'knocked', 'eliminated', or 'none' if no kill line is visible"),
                         field("opponent", FieldType::kString, "",
                               "Opponent player name exactly as shown. Empty when event='none'."),
                     });
  return s;
}

SchemaPtr banner_batch_schema() {
  static const SchemaPtr s = [] {
    SchemaField frames = field("frames", FieldType::kList);
    // The list holds records, so item_record is set and item_type does not describe the items. The
    // pointer shares ownership of the event schema.
    frames.item_record = banner_event_schema();
    return std::make_shared<ResponseSchema>("BannerBatch", std::vector<SchemaField>{frames});
  }();
  return s;
}

SchemaPtr facecam_detection_schema() {
  // Only facecam_present and shape lack a default, so {"facecam_present": false, "shape": "none"}
  // is a complete answer and its geometry and confidence are filled with 0.
  static const SchemaPtr s = std::make_shared<ResponseSchema>(
      "FacecamDetection", std::vector<SchemaField>{
                              field("facecam_present", FieldType::kBoolean),
                              unit_real("x", 0.0, "normalized left edge 0..1"),
                              unit_real("y", 0.0, "normalized top edge 0..1"),
                              unit_real("w", 0.0, "normalized width 0..1"),
                              unit_real("h", 0.0, "normalized height 0..1"),
                              unit_real("confidence", 0.0),
                              field("shape", FieldType::kString, std::nullopt,
                                    "rectangle | circle | rounded_rect | none"),
                              field("kind", FieldType::kString, "face", "face | hand | none"),
                              field("notes", FieldType::kString, ""),
                          });
  return s;
}

const std::vector<std::string>& VISUAL_STATE_LABELS() {
  static const std::vector<std::string> labels = {"gameplay",  "menu",       "lobby",
                                                  "buy_phase", "scoreboard", "respawn",
                                                  "spectator", "loading",    "unknown"};
  return labels;
}

SchemaPtr visual_state_verdict_schema() {
  static const SchemaPtr s = [] {
    SchemaField state = field("state", FieldType::kString);
    // Copied from the label list, so the accepted states and the published labels cannot drift
    // apart.
    state.enum_values = VISUAL_STATE_LABELS();
    SchemaField reason = field("reason", FieldType::kString);
    reason.max_length = 500;
    return std::make_shared<ResponseSchema>(
        "VisualStateVerdict",
        std::vector<SchemaField>{state, unit_real("confidence", std::nullopt), reason});
  }();
  return s;
}

// The match is exact, including case. BannerEvent has no entry because it is reached only as the
// item record of the batch.
SchemaPtr schema_by_name(const std::string& name) {
  if (name == "BannerBatch") return banner_batch_schema();
  if (name == "FacecamDetection") return facecam_detection_schema();
  if (name == "VisualStateVerdict") return visual_state_verdict_schema();
  return nullptr;
}

// A new schema needs its name here and a branch in schema_by_name, spelled the same.
std::vector<std::string> schema_names() {
  return {"BannerBatch", "FacecamDetection", "VisualStateVerdict"};
}

}  // namespace rvn::models
