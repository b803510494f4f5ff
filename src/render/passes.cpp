// These passes are not drawn by this version yet. A spec that asks for one still renders: the
// montage is delivered without it and the job log says so, so nothing is silently dropped.
#include "render/passes.h"

#include "core/text.h"

namespace rvn::render {

namespace {

bool has_content(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !core::trim(value.get<std::string>()).empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

std::string add_clip_treatment(const std::string& graph, const MontageClip&, double) {
  return graph;
}

OutroResult apply_outro(const OutroRequest& request, const RenderLog& log) {
  if (log) log("  outro: not drawn by this version; the final clip is kept as it is");
  return OutroResult{request.final_segment, request.final_length, request.final_length, false};
}

double outro_sound_fade(const std::string&, double, const std::vector<double>&,
                        double outro_length) {
  return outro_length > 0 ? outro_length : 0.0;
}

void apply_titles(const fs::path&, const MontageSpec& spec, const std::vector<double>&, double,
                  double, double, const RenderLog& log) {
  bool title = spec.contains("title") && has_content(spec["title"]);
  bool counter = spec.contains("counter") && has_content(spec["counter"]);
  if ((title || counter) && log)
    log("  titles and counter: not drawn by this version; the montage is delivered without them");
}

void apply_layers(const fs::path&, const MontageSpec& spec, const std::string& kind, double,
                  const RenderLog& log) {
  if (!spec.contains(kind) || !spec[kind].is_array() || spec[kind].empty()) return;
  if (log)
    log("  " + kind + ": " + std::to_string(spec[kind].size()) +
        " layer(s) not drawn by this version; left out");
}

}  // namespace rvn::render
