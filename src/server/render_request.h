// The render request's contract: the page's body in, the render job spec (`MontageSpec`) and the
// output name out, or the refusal the page shows. Everything the checks look up outside the body
// (the ledger, the media probe, the Pristine Auto switch) comes in through `RenderRequestSources`,
// so the translation itself is a function of its inputs.
#pragma once
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "render/quality.h"

namespace rvn::server {

struct RenderRequestSources {
  // The ledger entry of a clip id; absent for an unknown id.
  std::function<std::optional<Json>(const std::string& id)> clip;
  // Probes a source before export. May throw (the probe failed) or report itself unavailable.
  std::function<render::MediaProbe(const std::filesystem::path&)> probe;
  // Pristine Auto's safety switch, read when the request is checked.
  std::function<bool()> pristine_enabled;
  // Where picture and audio layers must lie.
  std::filesystem::path media_dir;
};

struct RenderRequest {
  Json spec;
  std::string name;  // the output file's name
};

// Every check of the render request in its order, then the job spec. Throws HttpError with the
// refusal's status and text; never starts anything.
RenderRequest render_request(const Json& body, const RenderRequestSources& sources);

struct ServiceContext;

// The render worker of job `id`: switch check, storage preflight, render, quality check, desktop
// copy and pending moments, every step logged on the job; ends in "done", "error", "qc_failed" or
// "disabled". Runs on the job's own thread and never throws.
void run_render(ServiceContext& ctx, const std::string& id, const Json& spec,
                const std::string& name);

// What went wrong with a probe of `file`, for a user: "timeout", or "probe failed: " and the last
// line the prober wrote, without the file's path in front ("probe failed: moov atom not found").
std::string probe_failure_kind(const std::exception& e, const std::filesystem::path& file = {});

}  // namespace rvn::server
