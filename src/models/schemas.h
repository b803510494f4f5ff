// The response records the system asks models for, shared by their callers and by
// `reelvane ask --schema NAME`.
#pragma once
#include <string>
#include <vector>

#include "models/request.h"

namespace rvn::models {

// One reading of a combat-log crop.
SchemaPtr banner_event_schema();
// {frames: [BannerEvent...]}: the answer of one combat-log batch.
SchemaPtr banner_batch_schema();
// Where a streamer's facecam sits in a frame, in fractions of the frame.
SchemaPtr facecam_detection_schema();
// Which of the visual states one frame shows.
SchemaPtr visual_state_verdict_schema();

// The labels a visual-state verdict may carry, in their fixed order.
const std::vector<std::string>& VISUAL_STATE_LABELS();

// Looked up by record name ("BannerBatch", "FacecamDetection", "VisualStateVerdict"); null when
// unknown.
SchemaPtr schema_by_name(const std::string& name);
std::vector<std::string> schema_names();

}  // namespace rvn::models
