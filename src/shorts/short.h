// A short from a clip: the window around a marked kill (or the clip's last seconds) is cut out
// of a replay-buffer clip, treated as a one-card source of its own and rendered by the card
// renderer into a 1080x1920 short named after the source clip.
//
// Every call works in a folder of its own inside the output folder (removed in every case), so
// calls that run at the same time never share a trim or a card file, whatever their sources and
// ranks; only the finished short (and its caption script beside it) is moved into place.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace rvn::models {
class ModelChain;
}

namespace rvn::shorts {

namespace fs = std::filesystem;

// The file extensions taken from a folder, compared lower-cased.
const std::vector<std::string>& VIDEO_EXTS();
// Desktop/Kestrix Shorts in the user's home folder: the command line's default output folder.
fs::path DEFAULT_OUT();

inline constexpr double DEFAULT_PRE = 2.5;
inline constexpr double DEFAULT_POST = 8.0;
inline constexpr double DEFAULT_LAST = 22.0;

// A file that cannot become a short at all (unreadable, no video stream, no duration): the
// command line reports it as skipped; callers that treat every failure alike catch it as the
// rvn::Error it also is.
class SkipShort : public Error {
 public:
  using Error::Error;
};

// The caption fonts: REPO_ROOT/fonts when the checkout has one, else the assets' fonts.
fs::path default_fonts_dir();

// The container duration from ffmpeg's banner ("Duration: h:mm:ss.xx"); 0.0 when absent.
double clip_duration(const fs::path& path);

// What one banner run says about a source.
struct SourceFacts {
  double duration = 0;
  bool has_video = false;
};
// Pure reading of an ffmpeg banner: the duration (0.0 when absent) and whether any line declares
// a video stream ("Stream #i:j ... : Video:").
SourceFacts source_facts(const std::string& banner);

// The trimmed window in seconds of the source.
struct TrimWindow {
  double start = 0;
  double length = 0;
};
// With a kill: from max(0, kill - pre) for pre + post, cut at the file's end. Without: the last
// `last` (absent: 22) seconds, cut to the file. Throws rvn::Error when the kill lies outside the
// file (before 0 or after its end): the window would hold none of the kill.
TrimWindow short_window(double duration, std::optional<double> kill, std::optional<double> last,
                        double pre, double post);

// The file name's stem made safe: runs of characters other than ASCII letters, digits, "_" and
// "-" become one "_", at most 48 characters, "clip" when nothing is left.
std::string short_stem(const fs::path& src);
// "{stem}_short.mp4": the name a short of this source is delivered under.
std::string short_file_name(const fs::path& src);

// "on", "1", "true" or "yes" in any letter case.
bool facecam_requested(const std::string& facecam);

// The vertical layouts a caller may ask for instead of the one that follows from the game.
// "facecam" asks for camera detection (camera on top when one is found).
const std::vector<std::string>& SHORT_LAYOUT_CHOICES();

struct ClipToShortOptions {
  std::string game = "Valorant";
  std::optional<std::string> streamer;
  std::string hook;
  int rank = 1;
  std::optional<Json> layout;  // a camera layout record, used as the layout to start from
  std::string facecam = "off";
  // A layout style that replaces the one following from the game (absent: from the game).
  std::optional<std::string> layout_style;
  std::optional<fs::path> fonts_dir;    // absent: default_fonts_dir()
  models::ModelChain* chain = nullptr;  // camera detection's chain; null: the process's
};

// The one-card record for a whole clip of `duration` seconds.
Json one_card_record(const fs::path& clip_path, double duration, const std::string& hook, int rank);

// Renders a whole clip file as one card into out_dir and returns the card renderer's file.
// Throws SkipShort "could not read duration of {clip_path}" when the duration reads as 0.
fs::path clip_to_short(const fs::path& clip_path, const fs::path& out_dir,
                       const ClipToShortOptions& options = {});

struct ShortOptions {
  std::optional<double> kill;
  std::optional<double> last;
  double pre = DEFAULT_PRE;
  double post = DEFAULT_POST;
  std::string hook;
  std::string game = "Fortnite";
  int rank = 1;
  std::string facecam = "off";
  std::optional<std::string> layout_style;  // as in ClipToShortOptions
  // The finished file's name inside out_dir (absent: short_file_name(src)); an existing file of
  // that name is replaced.
  std::optional<std::string> out_name;
  models::ModelChain* chain = nullptr;
};

// Probe, trim, render, rename: the finished short's path. Throws SkipShort for an unreadable
// file or one without a video stream; any other failure (a kill outside the file, the trim, the
// render) as rvn::Error; rvn::Cancelled when the calling thread's job was cancelled.
fs::path short_from_clip(const fs::path& src, const fs::path& out_dir,
                         const ShortOptions& options = {});

// Applies a layout choice (one of SHORT_LAYOUT_CHOICES; "" is "game") to the options. Throws
// rvn::Error "unknown layout: {choice}" for anything else.
void choose_layout(const std::string& choice, ShortOptions& options);

}  // namespace rvn::shorts
