/*
 * Builds the ffmpeg command that renders a source through a filter graph into one segment, then
 * runs it; argument order matters, since ffmpeg applies options placed after -i to the output.
 */
#include "media/effects_pass.h"

#include "core/text.h"
#include "media/runner.h"

namespace rvn::media {

std::vector<std::string> apply_command(const std::string& ff, const fs::path& src,
                                       const fs::path& out, const std::string& fc,
                                       std::optional<double> seg_dur) {
  std::vector<std::string> cmd = {
      ff, "-y",   "-hide_banner", "-loglevel", "error", "-i", src.string(), "-filter_complex",
      fc, "-map", "[v]",          "-map",      "0:a?"};
  // Zero counts as no limit, like a missing value; "-t 0.000" would ask ffmpeg for an empty
  // output.
  if (seg_dur && *seg_dur != 0) {
    cmd.push_back("-t");
    cmd.push_back(core::fmt3(*seg_dur));
  }
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  cmd.insert(cmd.end(), {"-c:a", "copy", out.string()});
  return cmd;
}

namespace detail {

fs::path apply(const fs::path& src, const fs::path& out, const std::string& fc,
               std::optional<double> seg_dur) {
  ff_run(apply_command(FF(), src, out, fc, seg_dur), "effects pass " + out.filename().string(),
         600);
  return out;
}

}  // namespace detail
}  // namespace rvn::media
