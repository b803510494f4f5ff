#include "detect/dispatch.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "core/error.h"
#include "core/text.h"
#include "detect/counter.h"
#include "detect/killfeed.h"
#include "detect/locate.h"

namespace rvn::detect {

namespace {

double round2(double x) { return core::round_half_even(x, 2); }

// The short name of a failure's kind for the fallback's report ("Error", "Cancelled").
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const Cancelled*>(&e)) return "Cancelled";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  return "exception";
}

}  // namespace

std::string normalise_game(const std::string& game) {
  std::string g = core::lower(core::trim(game));
  if (g.empty()) g = "fortnite";
  if (g != "fortnite" && g != "valorant") throw Error("game must be fortnite or valorant");
  return g;
}

Detection detect_game(const std::filesystem::path& video, const std::string& game_in,
                      const Progress& progress, const std::string& finish_policy) {
  std::string game = normalise_game(game_in);
  auto report = [&](double f, const std::string& m) {
    if (progress) progress(f, m);
  };
  if (game == "fortnite") {
    counter::ScanOptions co;
    co.progress = progress;
    // The counter's crop frames are written by the popup scan's own decode, so a clip without a
    // popup is decoded once for both detectors instead of twice. Reading them is the fallback's
    // alone: while the popup scan runs they are only a file, and they go with their folder when
    // the popup found kills. Without a folder for them, or when the scan stopped short of the
    // end (or the video is too long to keep them uncompressed), the counter decodes its own.
    std::unique_ptr<CropFrames> side;
    try {
      side = std::make_unique<CropFrames>(co.fps, co.region.value_or(counter::COUNTER_REGION),
                                          counter::crop_scale(), "elimc-");
    } catch (const std::exception&) {
    }
    PopupOptions o;
    o.progress = progress;
    o.finish_policy = finish_policy;
    o.side_crop = side.get();
    Detection d = detect(video, o);
    if (!d.events.empty()) {
      for (KillEvent& e : d.events)
        if (!e.source) e.source = "fortnite_visual_hud_ocr";
      return d;
    }
    report(0.0, "+XP popup was blind; falling back to the Fortnite elim counter");
    double duration = d.duration;
    if (duration <= 0) duration = SampledVideo(video).duration();
    std::vector<KillEvent> events;
    co.frames = side.get();
    try {
      for (const counter::CounterKill& k : counter::scan(video, co)) {
        KillEvent e;
        double t = std::max(0.0, k.t);
        e.banner = round2(t);
        e.kill = round2(std::max(0.0, t - 0.35));
        e.kind = k.kind.empty() ? "elim" : core::lower(k.kind);
        e.raw = "Fortnite HUD elimination counter";
        e.source = "fortnite_elim_counter_ocr";
        events.push_back(std::move(e));
      }
    } catch (const std::exception& e) {
      report(1.0, "Fortnite elim-counter fallback unavailable (" + error_kind(e) + ")");
      return {{}, duration};
    }
    return {std::move(events), duration};
  }

  report(0.0, "reading Valorant POV killfeed rows (Me)");
  killfeed::ScanOptions ko;
  ko.progress = progress;
  std::vector<KillEvent> events;
  for (const killfeed::FeedRow& r : killfeed::scan(video, ko)) {
    if (r.kind != "kill") continue;
    KillEvent e;
    double t = std::max(0.0, r.t);
    e.banner = round2(t);
    e.kill = round2(std::max(0.0, t - 0.18));
    e.kind = "elim";
    e.raw = core::trim("Me -> " + core::trim(r.other));
    e.source = "valorant_killfeed_ocr";
    e.confidence = 0.94;
    events.push_back(std::move(e));
  }
  return {std::move(events), SampledVideo(video).duration()};
}

}  // namespace rvn::detect
