// The opening title and the running kill counter burned over the montage. From the job it decides
// which title treatment runs and for how long, builds the counter (a scorebug in the top-right
// corner that steps on every kill, at the kill's own montage time), and writes one ASS script: the
// title HEADER, the title events, the counter events. The script is burned by libass as a stage
// of the render's single finishing pass, so it costs no encode of its own.
//
// Everything here but titles_stage is pure: it returns text and runs nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "render/finishing.h"
#include "render/montage.h"
#include "render/titles.h"

namespace rvn::render::titles {

namespace fs = std::filesystem;

// Styles whose defaults are the glide title and the clean counter.
inline const std::vector<std::string_view> GLIDE_STYLES = {"CLEAN", "TALVEK", "VALORANT",
                                                           "WARMFLOW", "CINEMATIC"};

// The two event lines (glow, then number) of counter value i + 1, shown from `start` to `end`.
// The label is made safe and followed by a blank when it is not empty.
Lines counter_punch(int i, std::string_view label, double start, double end);
Lines counter_clean(int i, std::string_view label, double start, double end);

// What build_events draws. Kill times are on the montage's clock, in any order.
struct EventRequest {
  std::string title;
  std::string subtitle;
  std::vector<double> kill_times;
  double total = 0;                    // the montage's length
  std::optional<double> counter_end;   // absent: the total length
  std::optional<double> drop;          // absent, or 0.05 s and under: 0.6 s
  std::string title_anim = "slam";     // "glide", "fortnite" (clean creator), else slam
  std::string counter_anim = "punch";  // "clean" (any case), else punch
  bool want_title = true;
  bool want_counter = true;
  std::string counter_label = "ELIMS";
  Json credit;  // the credit-line record; used only when it is an object
};

// The event lines without the header: a drop-anchored title, then the counter. The counter shows
// value i + 1 from the i-th sorted kill to the next one (the last to the counter end); a value
// whose span has no length (two kills at once) is skipped and the numbering goes on.
Lines build_events(const EventRequest& request);

// HEADER, the events joined by line breaks, a final line break.
std::string build_ass(const EventRequest& request);

// The treatment's shortest duration, by the intro title's style (lower-cased): 1.5 s for the
// ransom family; 1.2 s for "kinetic"/"pro_hype" or with an enabled title editor; 1.5 s for
// "cinematic"/"cinematic_reveal"; else 1.0 s.
double minimum_title_duration(std::string_view title_style, bool editor_enabled);

// The decided burn-in of one job: the script, the window its events cover and the job log lines.
struct TitleBurn {
  std::string script;              // the whole ASS script
  size_t events = 0;               // its Dialogue lines
  double first_start = 0;          // the earliest event start (0 without events)
  double overlay_end = 0;          // the latest event end, at most the total length
  bool scoped = false;             // the events end well before the montage does
  std::vector<std::string> log;    // "  animated intro title: ...", "  title overlay window: ..."
  std::string added;               // "  added intro title + kill counter" (or one of them)
  std::vector<std::string> fonts;  // the font families the script names: Anton, Bebas Neue
};

// Decides the burn-in from the job (style, title, subtitle, counter, title_anim, counter_anim,
// fortnite_intro, title_start, title_dur, title_style, title_effect, title_editor, credit_line).
// `drop` is the intro clip's length when the montage has one; `title_cap` caps the intro title
// (the total length). An outro length of 0 or absent counts as 0.4 s for the counter's end.
// Throws rvn::Error "animated intro title was enabled but produced no timed events" or
// "animated intro title was enabled but has no usable duration".
TitleBurn plan_title_burn(const Json& job, const std::vector<double>& kill_times, double total,
                          std::optional<double> outro_length, std::optional<double> drop,
                          std::optional<double> title_cap);

// The latest End among the script's "Dialogue:" lines (H:MM:SS.cc; unreadable counts as 0), and
// the earliest Start (0 without events).
double script_overlay_end(const std::string& script);
double script_first_start(const std::string& script);

// "ass=filename='{script}':fontsdir='{fonts}'", both paths absolute, with forward slashes and
// escaped for the filter graph.
std::string ass_filter(const fs::path& script, const fs::path& fonts_dir);

// The font file of a title family in the fonts folder ("Anton" -> Anton-Regular.ttf).
fs::path title_font_file(std::string_view family, const fs::path& fonts_dir);

}  // namespace rvn::render::titles

namespace rvn::render {

// The titles-and-counter stage of the finishing pass: plans the burn-in, checks that the fonts
// the script names are in `fonts_dir`, writes the script into `work_dir` and returns the libass
// stage (from the earliest event). Absent when the job asks for neither a title nor the counter.
// Throws rvn::Error with the planning messages above, or "titles overlay failed: font file
// {file} is missing from {folder}" when a title font cannot be found.
std::optional<FinishStage> titles_stage(const MontageSpec& spec,
                                        const std::vector<double>& kill_times, double total,
                                        double outro_length, std::optional<double> drop,
                                        const fs::path& work_dir, const fs::path& fonts_dir,
                                        const RenderLog& log);

}  // namespace rvn::render
