/*
 * Runs an external program to completion and turns its outcome into either a result or an
 * exception. ff_run splits the command, hands it to core::run_process and passes what comes back
 * to ff_failure_message, which only builds text and starts nothing. Cancellation is sorted out
 * before any message is made, so it reaches the caller as its own exception type.
 */
#include "media/runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/text.h"
#include "core/tools.h"

namespace rvn::media {

const std::string& FF() {
  static const std::string path = [] {
    if (auto found = core::find_tool("ffmpeg", "RVN_FFMPEG")) return *found;
    std::string setting = core::trim(core::env("RVN_FFMPEG").value_or(""));
    return setting.empty() ? std::string("ffmpeg") : setting;
  }();
  return path;
}

std::string seconds_text(double seconds) {
  // The 1e15 bound keeps the cast to long long in range. 600.0 becomes "600", while 0.5,
  // infinities and NaN go to core::num.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return core::num(seconds);
}

namespace {

// The system's reason a program could not be started, in the usual "reason: 'name'" form.
std::string start_error_text(const core::ProcessResult& result, const std::string& executable) {
  if (!result.start_error.empty() && result.start_error.rfind("command not found", 0) != 0)
    return result.start_error;
  struct stat st {};
  // The reason is inferred from the path: a file that exists but did not start reads as EACCES, a
  // failed stat as ENOENT.
  int code = ::stat(executable.c_str(), &st) == 0 ? EACCES : ENOENT;
  return std::string(std::strerror(code)) + ": '" + executable + "'";
}

}  // namespace

std::optional<std::string> ff_failure_message(const core::ProcessResult& result,
                                              const std::string& executable,
                                              const std::string& what,
                                              std::optional<double> timeout) {
  // The time-out and the failed start are tested before the exit code, so neither can pass for an
  // ordinary exit.
  if (result.timed_out)
    return what + " timed out after " + seconds_text(timeout.value_or(0)) +
           "s (network down or a stuck encode?)";
  if (result.not_found)
    return what + ": command not found (" + start_error_text(result, executable) +
           "). Is ffmpeg/yt-dlp installed?";
  if (result.exit_code == 0) return std::nullopt;
  const std::string& output = result.stderr_text.empty() ? result.stdout_text : result.stderr_text;
  std::string tail = core::last_lines(core::trim(output), 12);
  if (tail.empty()) tail = "(no error output)";
  return what + " failed:\n" + tail;
}

core::ProcessResult ff_run(const std::vector<std::string>& cmd, const std::string& what,
                           std::optional<double> timeout) {
  // front() and begin() + 1 below are undefined on an empty vector.
  if (cmd.empty())
    throw Error(what + ": command not found (empty command). Is ffmpeg/yt-dlp installed?");
  core::SpawnOptions options;
  options.executable = cmd.front();
  options.arguments.assign(cmd.begin() + 1, cmd.end());
  options.timeout_seconds = timeout;
  core::ProcessResult result = core::run_process(options);
  if (result.cancelled) throw Cancelled();
  if (auto message = ff_failure_message(result, cmd.front(), what, timeout)) throw Error(*message);
  return result;
}

}  // namespace rvn::media
