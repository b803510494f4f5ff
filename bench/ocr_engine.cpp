// Recall and speed of the OCR engine on HUD crops of the evaluation set (bench/hud_eval), for
// each preprocessing and layout setting of the adapter, so the defaults are chosen by figures.
//
//   python3 bench/hud_eval/generate.py crops      # once: build/bench-media/hud_crops
//   build/bench/bench_ocr_engine [manifest.json] [ROWS]
//
// ROWS measures only the settings whose name contains it ("ppocr": the PP-OCR engine's rows,
// "_text()": the Tesseract settings the detectors use; several parts separated by '|');
// default all. The PP-OCR rows need the
// helper's packages (scripts/bootstrap).
//
// A crop's words are "found" as the detectors would find them: numbers exactly (the XP number
// before "xp"; counter values as a whole detection), medal and name words by the best window of
// the joined text at a similarity of at least 0.8, "Me" as a detection of its own. Blank crops
// (gameplay without HUD text) count the characters read there: text the engine invented.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "detect/counter.h"
#include "detect/killfeed.h"
#include "detect/ocr.h"
#include "detect/ppocr.h"
#include "detect/region.h"

using namespace rvn;
using namespace rvn::detect;

namespace {

std::string squashed(const std::string& s) {
  std::string out;
  for (char c : core::lower(s))
    if (c != ' ') out += c;
  return out;
}

bool fuzzy_in(const std::string& text, const std::string& word, double thr) {
  size_t n = word.size();
  for (size_t len = n > 2 ? n - 2 : 1; len <= n + 2; ++len)
    for (size_t i = 0; i + len <= text.size(); ++i)
      if (similarity(text.substr(i, len), word) >= thr) return true;
  return false;
}

bool found(const OcrResult& result, const Json& want) {
  std::string text = want["text"].get<std::string>();
  std::string match = want["match"].get<std::string>();
  std::string joined;
  for (const auto& d : result) joined += squashed(d.text);
  if (match == "exact") {
    std::string plain;
    for (char c : joined)
      if (c != ',' && c != '.') plain += c;
    return plain.find(text) != std::string::npos;
  }
  if (match == "number") {
    for (const auto& d : result) {
      std::string digits;
      for (char c : d.text)
        if (c >= '0' && c <= '9') digits += c;
      if (digits == text) return true;
    }
    return false;
  }
  if (match == "token") {
    for (const auto& d : result) {
      std::string s = squashed(d.text);
      if (s == "me" || s == "me." || s == ".me") return true;
    }
    return false;
  }
  return fuzzy_in(joined, text, 0.8);
}

struct Config {
  const char* name;
  OcrOptions options;
  std::optional<PpocrOptions> ppocr = std::nullopt;  // set: the PP-OCR engine with these settings
};

PpocrOptions whole_line() {
  PpocrOptions p;
  p.find = PpocrFind::kWholeLine;
  p.gate_level = 0;
  return p;
}
PpocrOptions bright_bands() {
  PpocrOptions p;
  p.find = PpocrFind::kBrightBands;
  p.gate_level = 0;
  return p;
}
PpocrOptions small_enlarged(int min_side) {
  PpocrOptions p;
  p.min_side = min_side;
  p.max_pixels = 0;
  p.gate_level = 0;
  return p;
}
// The engine as the detectors get it, with the networks always run (no text-like gate) and
// with detection at the given longer side.
PpocrOptions ungated(int max_side) {
  PpocrOptions p;
  p.max_side = max_side;
  p.max_pixels = 0;
  p.gate_level = 0;
  return p;
}
PpocrOptions area(int pixels) {
  PpocrOptions p;
  p.max_pixels = pixels;
  p.gate_level = 0;
  return p;
}
PpocrOptions padded(int width) {
  PpocrOptions p;
  p.rec_min_width = width;
  return p;
}
PpocrOptions gated(int level, int max_side) {
  PpocrOptions p;
  p.max_side = max_side;
  p.max_pixels = 0;
  p.gate_level = level;
  return p;
}

// ROWS: "all", or parts of row names separated by '|'.
bool selected(const std::string& name, const std::string& rows) {
  if (rows == "all") return true;
  size_t start = 0;
  for (;;) {
    size_t bar = rows.find('|', start);
    std::string part =
        rows.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!part.empty() && name.find(part) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

struct Tally {
  int words = 0, hits = 0, crops = 0, invented_chars = 0, invented_medals = 0;
  double ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string manifest_path =
      argc > 1 ? argv[1] : std::string(RVN_BUILD_ROOT) + "/bench-media/hud_crops/manifest.json";
  std::ifstream in(manifest_path);
  if (!in) {
    std::fprintf(stderr, "no manifest at %s: run python3 bench/hud_eval/generate.py crops\n",
                 manifest_path.c_str());
    return 2;
  }
  Json manifest = Json::parse(in);
  std::string folder = manifest_path.substr(0, manifest_path.rfind('/') + 1);
  struct Item {
    Json meta;
    cv::Mat image;
  };
  std::vector<Item> items;
  for (const Json& c : manifest["crops"])
    items.push_back({c, cv::imread(folder + c["file"].get<std::string>(), cv::IMREAD_COLOR)});

  const Config configs[] = {
      {"block, colour as given", {OcrLayout::kBlock, "", false, false, 0, 0}},
      {"block, max-channel inverted", {OcrLayout::kBlock, "", true, true, 0, 0}},
      {"block, max-channel >= 200", {OcrLayout::kBlock, "", true, true, 0, 200}},
      {"block, max-channel >= 200, up to 480 px", {OcrLayout::kBlock, "", true, true, 480, 200}},
      {"sparse, max-channel inverted", {OcrLayout::kSparse, "", true, true, 0, 0}},
      {"sparse, max-channel >= 200", {OcrLayout::kSparse, "", true, true, 0, 200}},
      // The settings the detectors use now.
      {"whole frames: frame_text()", frame_text()},
      {"counter: counter::counter_text()", counter::counter_text()},
      {"killfeed: killfeed::killfeed_text()", killfeed::killfeed_text()},
      // PP-OCR: detection then recognition of each line, on the crop as given.
      {"ppocr: detect + recognise, max side 960", OcrOptions{}, ungated(960)},
      {"ppocr: detect + recognise, max side 640", OcrOptions{}, ungated(640)},
      {"ppocr: detect + recognise, max side 480", OcrOptions{}, ungated(480)},
      {"ppocr: detect + recognise, at most 320x320 px", OcrOptions{}, area(320 * 320)},
      {"ppocr: detect + recognise, at most 400x400 px", OcrOptions{}, area(400 * 400)},
      {"ppocr: detect + recognise, at most 480x480 px", OcrOptions{}, area(480 * 480)},
      {"ppocr: detect + recognise, at most 560x560 px", OcrOptions{}, area(560 * 560)},
      {"ppocr: text-like gate, max side 960", OcrOptions{}, gated(120, 960)},
      {"ppocr: engine defaults, lines padded to 160", OcrOptions{}, padded(160)},
      {"ppocr: engine defaults, lines padded to 96", OcrOptions{}, padded(96)},
      {"ppocr: engine defaults", OcrOptions{}, PpocrOptions{}},
      {"ppocr: engine defaults, digit look-alikes", counter::counter_text(), PpocrOptions{}},
      {"ppocr: detect + recognise, short side enlarged to 96", OcrOptions{}, small_enlarged(96)},
      {"ppocr: whole crop as one line", OcrOptions{}, whole_line()},
      {"ppocr: bright bands (>= 200), recognise", OcrOptions{}, bright_bands()},
  };
  std::string engines = argc > 2 ? argv[2] : "all";
  const char* kinds[] = {"popup", "banner", "counter", "killfeed"};
  std::printf("%zu crops from %s\n\n", items.size(), manifest_path.c_str());
  std::printf(
      "| setting | popup | banner | counter | killfeed | all | invented chars / blank | "
      "medal words on blanks | ms / crop |\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> gate_notes;
  for (const Config& cfg : configs) {
    if (!selected(cfg.name, engines)) continue;
    auto engine = cfg.ppocr ? make_ppocr_engine(cfg.options, *cfg.ppocr)
                            : make_tesseract_engine(cfg.options);
    // What the text-like gate alone decides, and what it costs: crops with HUD text it would
    // skip (each a loss), blank crops it skips (each a saving).
    int gated_text = 0, gated_blank = 0;
    double gate_us = 0;
    std::map<std::string, Tally> by_kind;
    Tally all;
    for (const Item& it : items) {
      auto t0 = std::chrono::steady_clock::now();
      OcrResult r = engine->read(it.image);
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::string kind = it.meta["kind"].get<std::string>();
      if (cfg.ppocr && cfg.ppocr->gate_level > 0) {
        auto g0 = std::chrono::steady_clock::now();
        bool text_like = ppocr_text_like(it.image, *cfg.ppocr);
        gate_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - g0)
                       .count();
        if (!text_like) (kind.rfind("blank", 0) == 0 ? gated_blank : gated_text)++;
      }
      Tally& t = by_kind[kind];
      t.crops++;
      t.ms += ms;
      all.crops++;
      all.ms += ms;
      if (kind.rfind("blank", 0) == 0) {
        std::string joined;
        for (const auto& d : r) joined += squashed(d.text);
        for (char c : joined)
          if (std::isalnum(static_cast<unsigned char>(c))) all.invented_chars++;
        if (fuzzy_in(joined, "elimination", 0.78) || fuzzy_in(joined, "knocked", 0.7) ||
            fuzzy_in(joined, "eliminated", 0.74))
          all.invented_medals++;
        continue;
      }
      for (const Json& w : it.meta["expect"]) {
        bool ok = found(r, w);
        t.words++;
        t.hits += ok;
        all.words++;
        all.hits += ok;
      }
    }
    int blanks = by_kind["blank_popup"].crops + by_kind["blank_banner"].crops;
    std::printf("| %s |", cfg.name);
    for (const char* k : kinds) {
      const Tally& t = by_kind[k];
      std::printf(" %.3f |", t.words ? static_cast<double>(t.hits) / t.words : 0.0);
    }
    std::printf(" %.3f | %.1f | %d/%d | %.0f |\n", static_cast<double>(all.hits) / all.words,
                blanks ? static_cast<double>(all.invented_chars) / blanks : 0.0,
                all.invented_medals, blanks, all.ms / all.crops);
    if (cfg.ppocr && cfg.ppocr->gate_level > 0)
      gate_notes.push_back(std::string(cfg.name) + ": skips " + std::to_string(gated_blank) +
                           "/" + std::to_string(blanks) + " blank crops and " +
                           std::to_string(gated_text) + "/" +
                           std::to_string(items.size() - static_cast<size_t>(blanks)) +
                           " crops with text; the gate costs " +
                           std::to_string(static_cast<int>(gate_us / items.size())) +
                           " us a crop");
    std::fflush(stdout);
  }

  for (const auto& n : gate_notes) std::printf("\n- %s", n.c_str());
  if (!gate_notes.empty()) std::printf("\n");

  // Engines of one thread share one PP-OCR helper: what a detector's second engine (other
  // options) costs to create, against the first, which starts the helper and loads the networks.
  if (engines == "all" || engines.find("ppocr") != std::string::npos) {
    auto t0 = std::chrono::steady_clock::now();
    auto first = make_ppocr_engine(OcrOptions{});
    auto t1 = std::chrono::steady_clock::now();
    auto second = make_ppocr_engine(counter::counter_text());
    auto t2 = std::chrono::steady_clock::now();
    std::printf("\n| PP-OCR engine creation | ms |\n|---|---|\n| first on a thread | %.0f |\n"
                "| second on the same thread | %.0f |\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  // The engine's own worker threads against one thread per engine, on the default setting
  // (every fourth crop).
  if (engines != "all") return 0;
  std::printf("\n| engine threads | ms / crop (default setting) |\n|---|---|\n");
  for (int levels : {0, 1}) {
    omp_set_max_active_levels(levels);
    auto engine = make_tesseract_engine(OcrOptions{});
    omp_set_max_active_levels(levels);  // creation pins it to one thread; the bench overrides
    double ms = 0;
    for (size_t i = 0; i < items.size(); i += 4) {
      const Item& it = items[i];
      auto t0 = std::chrono::steady_clock::now();
      engine->read(it.image);
      ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    std::printf("| %s | %.0f |\n", levels ? "OpenMP default (one per core)" : "one",
                ms / ((items.size() + 3) / 4));
  }
  return 0;
}
