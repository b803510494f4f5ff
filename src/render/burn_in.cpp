/*
 * Turns job settings and kill times into one ASS script and wraps it as a libass stage for the
 * finishing pass. Planning chooses a title treatment, gets the counter from the event builder,
 * joins both under the header and then reads the start and end times back out of the finished
 * text. The stage function runs that plan first, checks the fonts it names, and only then writes
 * the script to disk. Job values go through small readers that fall back when a key is missing,
 * null or of the wrong type.
 */
#include "render/burn_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/text.h"
#include "media/filter_text.h"

namespace rvn::render::titles {

namespace {

// Spelled in lower case, so title_style has to be lowered before the lookup. Membership sets the
// 1.5 s minimum and allows the paper_throw effect.
const std::vector<std::string_view> RANSOM_STYLES = {"ransom",     "ransom_v1",   "v1_ransom",
                                                     "ransom_pop", "ransom_toss", "ransom_crumple"};

bool one_of(std::string_view x, const std::vector<std::string_view>& list) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// Emptiness is tested after ass_safe, so a label that it reduces to nothing adds no stray blank
// before the number.
std::string lead_of(std::string_view label) {
  std::string safe = ass_safe(label);
  return safe.empty() ? safe : safe + " ";
}

// Folds "not an object", "no such key" and "null" into one nullptr. The pointer refers into job,
// so job has to outlive it.
const Json* member(const Json& job, const char* key) {
  if (!job.is_object() || !job.contains(key)) return nullptr;
  const Json& v = job[key];
  return v.is_null() ? nullptr : &v;
}

// An empty string is a value and is returned as it is; only a missing or non-string member gives
// the fallback.
std::string text_of(const Json& job, const char* key, std::string fallback = "") {
  const Json* v = member(job, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// A number written as a string, such as "2.4", takes the fallback, and so does an infinite value,
// which would otherwise pass the std::max clamps in plan_title_burn.
double number_of(const Json& job, const char* key, double fallback) {
  const Json* v = member(job, key);
  return v && v->is_number() && std::isfinite(v->get<double>()) ? v->get<double>() : fallback;
}

// "H:MM:SS.cc" to seconds; 0 when it does not read.
double read_ts(std::string_view text) {
  double total = 0;
  size_t at = 0;
  int fields = 0;
  // The bound is <= so that a trailing colon still yields one last, empty field, which makes the
  // whole text unreadable.
  while (at <= text.size()) {
    size_t colon = text.find(':', at);
    std::string field(text.substr(at, colon == std::string_view::npos ? text.npos : colon - at));
    field = core::trim(field);
    // Rejects signs, exponents and words like "inf" that std::stod would accept. A lone "." gets
    // through and makes std::stod throw, hence the catch.
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string::npos) return 0;
    try {
      // Each further field shifts the sum by 60: "0:01:02.50" goes 0, 1, 62.5.
      total = total * 60 + std::stod(field);
    } catch (const std::exception&) {
      return 0;
    }
    ++fields;
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // Exactly three fields are needed, so "01:02.50" gives 0 and not 62.5.
  return fields == 3 ? total : 0;
}

// The Start (field 1) or End (field 2) of every Dialogue line.
std::vector<double> dialogue_times(const std::string& script, int field) {
  std::vector<double> out;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Dialogue:", 0) != 0) continue;
    std::vector<std::string_view> parts;
    std::string_view rest(line);
    // Nine is the length of "Dialogue:".
    rest.remove_prefix(9);
    // Only the first three comma fields (layer, start, end) are split off, since the event text
    // further on may hold commas of its own. The views point into line and have to be read before
    // the next getline.
    for (int i = 0; i < 3; ++i) {
      size_t comma = rest.find(',');
      parts.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A line too short to hold the field still adds a 0, which pulls the earliest start down to 0.
    out.push_back(parts.size() > static_cast<size_t>(field) ? read_ts(parts[field]) : 0.0);
  }
  return out;
}

std::string two(double x) { return fmt::format("{:.2f}", x); }

}  // namespace

// Both lines share the anchor, position and scale steps, so the glow stays behind the number;
// change them together. The \t times are milliseconds from the event start: the scale drops from
// 185% to 92% by 70, overshoots to 105% by 150 and settles at 100% by 230. The glow has a
// transparent fill, so only its blurred outline shows, and it has faded out by 280.
Lines counter_punch(int i, std::string_view label, double start, double end) {
  std::string lead = lead_of(label);
  std::string num = std::to_string(i + 1);
  return {
      dl(4, start, end, "CounterGlow",
         "{\\an9\\pos(1836,64)\\shad0\\1a&HFF&\\bord8\\3c&H0000C2E6&\\blur16\\3a&H14&"
         "\\t(0,280,\\3a&HFF&)\\t(0,280,\\blur32)\\fscx185\\fscy185\\t(0,70,\\fscx92\\fscy92)"
         "\\t(70,150,\\fscx105\\fscy105)\\t(150,230,\\fscx100\\fscy100)}{\\fs42}" +
             lead + "{\\fs96}" + num),
      dl(5, start, end, "Counter",
         "{\\an9\\pos(1836,64)\\fscx185\\fscy185\\t(0,70,\\fscx92\\fscy92)"
         "\\t(70,150,\\fscx105\\fscy105)\\t(150,230,\\fscx100\\fscy100)\\frz0\\t(0,45,\\frz4)"
         "\\t(45,85,\\frz-3)\\t(85,120,\\frz1.5)\\t(120,160,\\frz0)}{\\fs42\\1c&H0000C2E6&}" +
             lead + "{\\fs96\\1c&H0000C2E6&\\t(0,180,\\1c&H00FFFFFF&)}" + num),
  };
}

Lines counter_clean(int i, std::string_view label, double start, double end) {
  std::string lead = lead_of(label);
  std::string num = std::to_string(i + 1);
  return {
      dl(4, start, end, "CounterGlow",
         "{\\an9\\pos(1836,66)\\shad0\\1a&HFF&\\bord5\\3c&H0000C2E6&\\blur9\\3a&H55&"
         "\\t(0,200,\\3a&HFF&)\\fscx116\\fscy116\\t(0,150,0.65,\\fscx100\\fscy100)}{\\fs40}" +
             lead + "{\\fs88}" + num),
      dl(5, start, end, "Counter",
         "{\\an9\\pos(1836,66)\\fscx116\\fscy116\\t(0,150,0.65,\\fscx100\\fscy100)}"
         "{\\fs40\\1c&H0000C2E6&}" +
             lead + "{\\fs88\\1c&H00FFFFFF&}" + num),
  };
}

Lines build_events(const EventRequest& r) {
  Lines out;
  const Json credit = r.credit.is_object() ? r.credit : Json();
  std::string title = safe_upper(r.title);
  std::string subtitle = safe_upper(r.subtitle);
  // The title is tested after safe_upper, so one that it reduces to nothing draws no title event.
  if (r.want_title && !title.empty()) {
    double drop = r.drop && *r.drop > 0.05 ? *r.drop : 0.6;
    std::string anim = core::lower(r.title_anim);
    // fortnite_title takes a duration and then a start, so here the drop is its length and it
    // begins at 0.
    Lines t = anim == "glide"      ? glide_title(title, subtitle, drop, credit)
              : anim == "fortnite" ? fortnite_title(title, subtitle, drop, 0.0, credit)
                                   : slam_title(title, subtitle, drop, credit);
    out.insert(out.end(), t.begin(), t.end());
  }
  if (r.want_counter && !r.kill_times.empty()) {
    // Sorted in a copy because the request is const and the index into the sorted list is the
    // count shown.
    std::vector<double> kills = r.kill_times;
    std::sort(kills.begin(), kills.end());
    double end = r.counter_end ? *r.counter_end : r.total;
    bool clean = core::lower(r.counter_anim) == "clean";
    for (size_t i = 0; i < kills.size(); ++i) {
      double a = kills[i];
      double b = i + 1 < kills.size() ? kills[i + 1] : end;
      // Kills at 2, 5 and 5 with an end of 10 give value 1 from 2 to 5, nothing for the empty
      // span, then value 3 from 5 to 10. The test also drops the last value when its kill falls at
      // or after the counter end.
      if (!(b > a)) continue;
      Lines c = clean ? counter_clean(static_cast<int>(i), r.counter_label, a, b)
                      : counter_punch(static_cast<int>(i), r.counter_label, a, b);
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

std::string build_ass(const EventRequest& request) {
  std::string script = HEADER;
  for (const std::string& line : build_events(request)) script += line + "\n";
  return script;
}

double minimum_title_duration(std::string_view title_style, bool editor_enabled) {
  // The order of the tests matters: a ransom style keeps 1.5 s even with the editor on, while a
  // cinematic style with the editor on gets 1.2 s.
  if (one_of(title_style, RANSOM_STYLES)) return 1.5;
  if (title_style == "kinetic" || title_style == "pro_hype" || editor_enabled) return 1.2;
  if (title_style == "cinematic" || title_style == "cinematic_reveal") return 1.5;
  return 1.0;
}

double script_overlay_end(const std::string& script) {
  double end = 0;
  for (double t : dialogue_times(script, 2)) end = std::max(end, t);
  return end;
}

double script_first_start(const std::string& script) {
  std::vector<double> starts = dialogue_times(script, 1);
  // The empty check is needed because min_element of an empty list returns end(), which cannot be
  // dereferenced.
  return starts.empty() ? 0.0 : *std::min_element(starts.begin(), starts.end());
}

namespace {

// The intro treatment of a title style (lower-cased).
Lines intro_treatment(const std::string& style, const std::string& title,
                      const std::string& subtitle, double start, double dur, const Json& credit) {
  if (style == "ransom" || style == "ransom_pop")
    return ransom_title(title, subtitle, dur, start, credit);
  if (style == "ransom_v1" || style == "v1_ransom" || style == "experimental")
    return fortnite_title_v1_ransom(title, subtitle, dur, start, credit);
  if (style == "ransom_crumple" || style == "ransom_toss")
    return ransom_crumple_title(title, subtitle, dur, start, credit, "toss");
  if (style == "kinetic" || style == "pro_hype")
    return pro_hype_title(title, subtitle, dur, start, credit);
  if (style == "cinematic" || style == "cinematic_reveal")
    return cinematic_title(title, subtitle, dur, start, credit);
  // Takes every style not named above, including the default "clean".
  return fortnite_title(title, subtitle, dur, start, credit);
}

}  // namespace

// The title takes one of two routes: a timed intro treatment when fortnite_intro is on, or the
// drop-anchored title from build_events. The counter is built by its own build_events call, so the
// font scan can look at the title lines alone.
TitleBurn plan_title_burn(const Json& job, const std::vector<double>& kill_times, double total,
                          std::optional<double> outro_length, std::optional<double> drop,
                          std::optional<double> title_cap) {
  TitleBurn burn;
  std::string style_key = core::upper(core::trim(text_of(job, "style", "RAZAVA")));
  // Needed besides the fallback above, since a style that is present but blank comes back from
  // text_of and trims to nothing.
  if (style_key.empty()) style_key = "RAZAVA";
  bool glide = one_of(style_key, GLIDE_STYLES);
  // The glide styles only change the defaults; a title_anim or counter_anim string in the job
  // wins.
  std::string title_anim = core::lower(text_of(job, "title_anim", glide ? "glide" : "slam"));
  std::string counter_anim = core::lower(text_of(job, "counter_anim", glide ? "clean" : "punch"));
  std::string title = text_of(job, "title");
  std::string subtitle = text_of(job, "subtitle");
  bool has_title = !core::trim(title).empty();
  const Json* counter_value = member(job, "counter");
  bool counter = counter_value && core::truthy(*counter_value);
  const Json* intro_value = member(job, "fortnite_intro");
  bool intro_on = intro_value && core::truthy(*intro_value);
  std::string title_style = core::lower(core::trim(text_of(job, "title_style", "clean")));
  std::string title_effect = text_of(job, "title_effect", "default");
  const Json* editor_value = member(job, "title_editor");
  // The editor counts as on only for a JSON true, unlike counter and fortnite_intro, which go
  // through core::truthy. When editor_on is true, editor_value is not null.
  bool editor_on = editor_value && editor_value->is_object() && editor_value->contains("enabled") &&
                   (*editor_value)["enabled"] == true;
  const Json* credit_value = member(job, "credit_line");
  const Json credit = credit_value && credit_value->is_object() ? *credit_value : Json();

  double start = std::max(0.0, number_of(job, "title_start", 0.0));
  double dur = std::max(0.0, number_of(job, "title_dur", 2.4));
  if (title_cap) {
    // With a cap of 4 and a start of 2.4, 1.25 s are available. A kinetic title asking for 2.4 s
    // is cut to 1.25 s, above its 1.2 s minimum, while a ransom title needs 1.5 s and gets 0. A
    // duration that already fits is not held to the minimum.
    double available = *title_cap - start - 0.35;
    if (available <= 0) {
      dur = 0;
    } else if (available < dur) {
      dur = available;
      if (dur < minimum_title_duration(title_style, editor_on)) dur = 0;
    }
  }

  Lines title_events;
  if (intro_on && has_title && dur > 0) {
    bool ransom = one_of(title_style, RANSOM_STYLES);
    // The editor is tested first, so it overrides both the paper_throw effect and the style's own
    // treatment.
    if (editor_on) {
      title_events =
          editable_title(title, subtitle, dur, start, credit, *editor_value, title_style);
    } else if (core::lower(title_effect) == "paper_throw" && ransom) {
      std::string palette =
          title_style == "ransom_v1" || title_style == "v1_ransom" ? "ransom_v1" : title_style;
      title_events = ransom_crumple_title(title, subtitle, dur, start, credit, palette);
    } else {
      title_events = intro_treatment(title_style, title, subtitle, start, dur, credit);
    }
    if (title_events.empty())
      throw Error("animated intro title was enabled but produced no timed events");
    burn.log.push_back(fmt::format("  animated intro title: {}/{} {}-{}s ({} events)", title_style,
                                   title_effect, two(start), two(start + dur),
                                   title_events.size()));
  } else if (intro_on && has_title) {
    // Reached when title_dur is 0 or the cap left too little room: a requested intro fails the
    // plan and is not silently dropped.
    throw Error("animated intro title was enabled but has no usable duration");
  } else if (has_title) {
    // This route does not use title_start, title_dur or title_style; its timing comes from drop.
    EventRequest r;
    r.title = title;
    r.subtitle = subtitle;
    r.total = total;
    r.drop = drop;
    r.title_anim = title_anim;
    r.want_counter = false;
    r.credit = credit;
    title_events = build_events(r);
  }

  EventRequest c;
  c.kill_times = kill_times;
  c.total = total;
  double outro = outro_length && *outro_length != 0 ? *outro_length : 0.4;
  // A 30 s montage without an outro length ends its counter at 29.6 s. The clamp keeps the end
  // from going negative when the montage is shorter than the outro.
  c.counter_end = std::max(0.0, total - outro);
  c.counter_anim = counter_anim;
  c.want_title = false;
  c.want_counter = counter;
  Lines counter_events = build_events(c);

  burn.script = HEADER;
  for (const std::string& line : title_events) burn.script += line + "\n";
  for (const std::string& line : counter_events) burn.script += line + "\n";
  burn.events = title_events.size() + counter_events.size();
  burn.first_start = script_first_start(burn.script);
  burn.overlay_end = std::min(script_overlay_end(burn.script), total);
  // For a 30 s montage the limit is 29.75 s: events ending at 3.2 s are scoped, events ending at
  // 29.9 s count as full length. The 0.1 floor keeps the limit positive for very short montages.
  burn.scoped = burn.overlay_end > 0.05 && burn.overlay_end < std::max(0.1, total - 0.25);
  if (burn.scoped)
    burn.log.push_back(
        fmt::format("  title overlay window: {}s of {}s", two(burn.overlay_end), two(total)));
  else if (burn.events > 0)
    burn.log.push_back(fmt::format(
        "  title overlay window: full {}s (persistent/full-length events)", two(total)));

  // The fonts the title styles and override tags name; the counter's Arial is a system font.
  bool anton = false, bebas = false;
  for (const std::string& line : title_events) {
    if (line.find(",Sub,") != std::string::npos || line.find("\\fnBebas Neue") != std::string::npos)
      bebas = true;
    // There is no closing comma in ",Title", so style names that merely begin with Title match
    // too.
    if (line.find(",Title") != std::string::npos || line.find("\\fnAnton") != std::string::npos)
      anton = true;
  }
  if (anton) burn.fonts.push_back("Anton");
  if (bebas) burn.fonts.push_back("Bebas Neue");

  std::vector<std::string> added;
  // Records what was asked for, not what was drawn: a counter without kills is still listed.
  // titles_stage reads an empty added as "nothing requested".
  if (has_title) added.push_back("intro title");
  if (counter) added.push_back("kill counter");
  if (!added.empty()) {
    burn.added = "  added ";
    for (size_t i = 0; i < added.size(); ++i) burn.added += (i ? " + " : "") + added[i];
  }
  return burn;
}

std::string ass_filter(const fs::path& script, const fs::path& fonts_dir) {
  return "ass=filename='" + media::detail::ff_filter_path(script) + "':fontsdir='" +
         media::detail::ff_filter_path(fonts_dir) + "'";
}

fs::path title_font_file(std::string_view family, const fs::path& fonts_dir) {
  // Any family other than "Bebas Neue" resolves to the Anton file, so a new family needs its own
  // case here.
  return fonts_dir / (family == "Bebas Neue" ? "BebasNeue-Regular.ttf" : "Anton-Regular.ttf");
}

}  // namespace rvn::render::titles

namespace rvn::render {

std::optional<FinishStage> titles_stage(const MontageSpec& spec,
                                        const std::vector<double>& kill_times, double total,
                                        double outro_length, std::optional<double> drop,
                                        const fs::path& work_dir, const fs::path& fonts_dir,
                                        const RenderLog& log) {
  // The total goes in twice, as the montage length and as the cap for the intro title.
  titles::TitleBurn burn =
      titles::plan_title_burn(spec, kill_times, total, outro_length, drop, total);
  if (burn.added.empty()) return std::nullopt;
  for (const std::string& family : burn.fonts) {
    fs::path file = titles::title_font_file(family, fonts_dir);
    // Checked up front because libass replaces a font it cannot find with another one and carries
    // on.
    if (!fs::exists(file))
      throw Error("titles overlay failed: font file " + file.filename().string() +
                  " is missing from " + fonts_dir.string());
  }
  for (const std::string& line : burn.log)
    if (log) log(line);
  FinishStage stage;
  stage.name = "titles";
  stage.from = burn.first_start;
  if (burn.events > 0) {
    fs::path script = work_dir / "_titles.ass";
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << burn.script;
    out.close();
    // Tested after close so that a failed open, a failed write and a failed final flush are all
    // caught here.
    if (!out) throw Error("cannot write " + script.string());
    stage.chain = titles::ass_filter(script, fonts_dir);
  }
  if (log) log(burn.added);
  // The chain is empty when something was requested but no event came of it, such as a counter
  // with no kills.
  if (stage.chain.empty()) return std::nullopt;
  return stage;
}

}  // namespace rvn::render
