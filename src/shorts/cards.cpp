#include "shorts/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/error.h"
#include "core/text.h"
#include "shorts/captions.h"
#include "shorts/diag.h"
#include "shorts/layout.h"

namespace rvn::shorts {

namespace {

const char* TAG = "[premise-render]";

int _int(const Json& j, const char* key, int fallback) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return fallback;
  return static_cast<int>(j[key].get<double>());
}

std::string _text(const Json& j, const char* key, const std::string& fallback = "") {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return fallback;
  return j[key].get<std::string>();
}

std::optional<double> _time(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return std::nullopt;
  return j[key].get<double>();
}

bool _overlaps(const Json& w, double start, double end) {
  double t_end = _time(w, "t_end").value_or(0.0);
  double t_start = _time(w, "t_start").value_or(1e18);
  return t_end >= start && t_start <= end;
}

std::string _lower(const std::string& s) { return core::lower(s); }

// The recommendation is asked at most once per card; its failure text is kept for both places
// that read it.
struct Recommendation {
  std::optional<PeerRecommendation> value;
  std::string error;
};

Recommendation _recommend(const CardOptions& o) {
  if (!o.steps.recommend)
    return {std::nullopt, "peer-conformance recommendation is not available in this build"};
  try {
    return {o.steps.recommend(o.game, o.streamer), ""};
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

const std::vector<std::string>& CAM_DEPENDENT_STYLES() {
  static const std::vector<std::string> styles = {"circle_overlay",
                                                  "facecam_on_top",
                                                  "facecam_corner_top_left",
                                                  "facecam_corner_top_right",
                                                  "facecam_corner_bottom_left",
                                                  "facecam_corner_bottom_right"};
  return styles;
}

std::string card_slug(const std::string& text) {
  std::string out;
  bool dash = false;
  for (char ch : _lower(text)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += ch;
    } else {
      dash = true;
    }
  }
  return out.substr(0, 40);
}

std::string card_base_name(const Json& card, const std::string& platform) {
  return fmt::format("card-{:02}-{}-{}", _int(card, "rank", 0),
                     card_slug(_text(card, "premise_archetype", "unknown")), platform);
}

std::pair<double, double> resolve_window(const Json& card,
                                         const std::optional<std::string>& label) {
  if (label && card.contains("boundary_options") && card["boundary_options"].is_array()) {
    const Json& opts = card["boundary_options"];
    const Json* chosen = nullptr;
    for (const Json& o : opts)
      if (_text(o, "label") == *label) {
        chosen = &o;
        break;
      }
    if (!chosen)
      for (const Json& o : opts)
        if (_lower(_text(o, "label")).find(_lower(*label)) != std::string::npos) {
          chosen = &o;
          break;
        }
    if (chosen) {
      auto s = _time(*chosen, "t_start"), e = _time(*chosen, "t_end");
      if (s && e) return {*s, *e};
    }
  }
  auto s = _time(card, "t_start_estimated"), e = _time(card, "t_end_estimated");
  if (!s || !e)
    throw Error(fmt::format("card rank={} has no t_start_estimated/t_end_estimated",
                            _int(card, "rank", 0)));
  return {*s, *e};
}

Json upstream_words(const Json& enriched_clips, int rank_input, double start, double end) {
  Json out = Json::array();
  if (!enriched_clips.is_array()) return out;
  auto collect = [&](const Json& clip) {
    if (!clip.is_object() || !clip.contains("words") || !clip["words"].is_array()) return;
    for (const Json& w : clip["words"])
      if (w.is_object() && _overlaps(w, start, end)) out.push_back(w);
  };
  for (const Json& clip : enriched_clips)
    if (_int(clip, "rank", -999999) == rank_input) {
      collect(clip);
      break;
    }
  if (out.empty())
    for (const Json& clip : enriched_clips) collect(clip);
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return _time(a, "t_start").value_or(0.0) < _time(b, "t_start").value_or(0.0);
  });
  return out;
}

CardPlan plan_card(const Json& card, const fs::path& video_path, const CardOptions& o) {
  const int rank_input = _int(card, "rank_input", -1);
  const std::string archetype = _text(card, "premise_archetype", "unknown");
  const int rank = _int(card, "rank", 0);
  auto [start, end] = resolve_window(card, o.boundary_label);

  // A window reaching past either end of the source is cut to it: the encoder cannot seek before
  // 0, and past the end the short would silently come out shorter than its captions.
  std::optional<double> source_duration = duration_from_banner(media_banner(video_path));
  double asked_start = start, asked_end = end;
  start = std::max(0.0, start);
  if (source_duration) end = std::min(end, *source_duration);
  if (!(end > start))
    throw Error(fmt::format("card rank={} window [{:.2f}, {:.2f}] lies outside the source ({})",
                            rank, asked_start, asked_end,
                            source_duration ? fmt::format("{:.2f}s", *source_duration)
                                            : std::string("duration unknown")));
  if (start != asked_start || end != asked_end)
    diag(fmt::format("{}   window [{:.2f}, {:.2f}] cut to the source: [{:.2f}, {:.2f}]", TAG,
                     asked_start, asked_end, start, end));

  // First-frame check.
  if (o.verify_open) {
    try {
      if (!o.steps.first_frame)
        throw Error("first-frame verification is not available in this build");
      FirstFrameVerdict v = o.steps.first_frame(video_path, start, end);
      if (std::fabs(v.final_start - start) > 0.001) {
        diag(fmt::format("{}   first-frame shift {:.2f} -> {:.2f} ({})", TAG, start, v.final_start,
                         v.reason));
        start = v.final_start;
      }
      if (!v.accepted)
        diag(
            fmt::format("{}   [WARN] card #{} first frame still non-playable after {} push(es) "
                        "-- {}",
                        TAG, rank, v.pushes, v.reason));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      diag(fmt::format("{}   first-frame verify failed: {} -- rendering as-is", TAG, e.what()));
    }
  }
  const double duration = end - start;

  // Texts.
  Json variant = Json::object();
  if (card.contains("platform_variants") && card["platform_variants"].is_object() &&
      card["platform_variants"].contains(o.platform) &&
      card["platform_variants"][o.platform].is_object())
    variant = card["platform_variants"][o.platform];
  std::string hook = core::trim(_text(variant, "hook_overlay"));
  std::string caption;
  for (const char* key : {"caption", "tweet_text", "title_for_thumbnail"}) {
    caption = core::trim(_text(variant, key));
    if (!caption.empty()) break;
  }

  // Hook style.
  std::optional<Recommendation> rec;
  std::string hook_style = o.hook_style;
  if (hook_style == "auto") {
    rec = _recommend(o);
    if (rec->value && !rec->value->hook_style.empty()) {
      hook_style = rec->value->hook_style;
    } else {
      std::string why = rec->value ? "no hook style recommended" : rec->error;
      diag(fmt::format("{}   hook-style auto-resolve failed: {}; falling back to text_overlay", TAG,
                       why));
      hook_style = "text_overlay";
    }
  }
  if ((hook_style == "creator_face_intro" || hook_style == "none") && !hook.empty()) {
    diag(fmt::format("{}   hook_style={} -> suppressing text overlay (was \"{}\")", TAG, hook_style,
                     hook));
    hook.clear();
  }

  // Words.
  Json words = Json::array();
  bool have_words = false;
  if (o.retranscribe) {
    diag(fmt::format("{}   re-transcribing card #{} window for tight captions...", TAG, rank));
    try {
      if (!o.steps.transcribe) throw Error("speech recognition is not available in this build");
      words = o.steps.transcribe(video_path, start, end, o.game);
      have_words = true;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      diag(
          fmt::format("{}   [WARN] retranscribe failed: {} — using upstream words", TAG, e.what()));
    }
  }
  if (!have_words) words = upstream_words(o.enriched_clips, rank_input, start, end);
  std::vector<CaptionWord> caption_words;
  try {
    caption_words = caption_words_from_json(words);
  } catch (const Error& e) {
    diag(fmt::format("{}   [WARN] unusable word list ({}) -- captions without words", TAG,
                     e.what()));
  }

  // Layout.
  std::string style = o.layout_style;
  const bool cam_found = o.layout_info && o.layout_info->is_object() &&
                         o.layout_info->value("facecam_found", false) == true;
  if (style == "auto") {
    if (!rec) rec = _recommend(o);
    if (rec->value) {
      style = rec->value->layout_hint.empty() ? "facecam_on_top" : rec->value->layout_hint;
    } else {
      diag(fmt::format("{}   peer-conformance unavailable: {}", TAG, rec->error));
      style = cam_found ? "facecam_on_top" : "center_crop";
    }
  }
  const auto& dependent = CAM_DEPENDENT_STYLES();
  if (!cam_found && std::find(dependent.begin(), dependent.end(), style) != dependent.end()) {
    diag(fmt::format("{}   no facecam in layout JSON; downgrading {} -> center_crop", TAG, style));
    style = "center_crop";
  }
  std::string graph =
      build_filter_for_style(style, o.layout_info.value_or(Json()), video_path, start);

  CardPlan plan;
  plan.rank = rank;
  plan.archetype = archetype;
  plan.start = start;
  plan.end = end;
  plan.duration = duration;
  plan.hook = hook;
  plan.caption = caption;
  plan.hook_style = hook_style;
  plan.layout_style = style;
  plan.filter_graph = graph;
  plan.words = std::move(caption_words);
  plan.base_name = card_base_name(card, o.platform);
  return plan;
}

fs::path render_one_card(const Json& card, const fs::path& video_path, const CardOptions& o) {
  auto began = std::chrono::steady_clock::now();
  CardPlan p = plan_card(card, video_path, o);
  fs::create_directories(o.out_dir);
  const fs::path out_mp4 = o.out_dir / (p.base_name + ".mp4");
  const fs::path out_ass = o.out_dir / (p.base_name + ".ass");

  CaptionOptions co;
  co.style = o.caption_style;
  co.hook_text = p.hook;
  co.min_word_confidence = o.min_word_confidence;
  co.video_path = video_path;
  write_ass_for_clip(out_ass, p.words, p.start, p.end, co);

  diag(fmt::format(
      "{} card #{} arch={} platform={} [{:.2f}, {:.2f}] dur={:.1f}s hook=\"{}\" "
      "caption=\"{}\"",
      TAG, p.rank, p.archetype, o.platform, p.start, p.end, p.duration, p.hook, p.caption));

  ClipRequest req;
  req.src_video = video_path;
  req.out_mp4 = out_mp4;
  req.clip_start = p.start;
  req.clip_end = p.end;
  req.subtitle_ass = out_ass;
  req.fonts_dir = o.fonts_dir;
  req.codec = o.codec;
  req.use_nvenc = o.use_nvenc;
  req.video_filter = p.filter_graph;
  req.apply_loudnorm = true;
  render_clip(req);

  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  diag(fmt::format("{}   done in {:.1f}s -> {}", TAG, took, out_mp4.string()));
  return out_mp4;
}

}  // namespace rvn::shorts
