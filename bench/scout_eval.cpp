// How well the clip scout's three HUD readers read, and what they cost, on evaluation clips the
// tests never see (bench/hud_eval: other fonts, 720p to 1440p, bright and dark scenes, outlines
// or shadows, a storm clock beside the count, lines without a kill, a "#N PLACED" banner).
//
//   python3 bench/hud_eval/generate.py scout      # once: build/bench-media/hud_scout
//   build/bench/bench_scout_eval [manifest.json]
//
// Per clip: the eight sampled frames, players left (right or wrong, or none read when the clip
// shows a count), the combat-log names (each true victim found, compared lower-cased as the
// recognition compares them, and names read that are no victim) and the victory banner. The cost of the whole read (sampling and three OCR reads of
// eight frames) is set against a plain decode of the same clip by ffmpeg in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "detect/scout.h"
#include "media/runner.h"

using namespace rvn;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace scout = detect::scout;
  std::string manifest_path =
      argc > 1 ? argv[1] : std::string(RVN_BUILD_ROOT) + "/bench-media/hud_scout/manifest.json";
  std::ifstream in(manifest_path);
  if (!in) {
    std::fprintf(stderr, "no manifest at %s: run python3 bench/hud_eval/generate.py scout\n",
                 manifest_path.c_str());
    return 2;
  }
  Json manifest = Json::parse(in);
  std::string folder = manifest_path.substr(0, manifest_path.rfind('/') + 1);
  std::printf(
      "| clip | players true/read | names true/found/false | victory true/read | read | decode "
      "| ratio |\n|---|---|---|---|---|---|---|\n");
  int players_right = 0, players_shown = 0, players_wrong = 0;
  int names_true = 0, names_found = 0, names_false = 0;
  int victory_right = 0, victory_clips = 0;
  double all_read = 0, all_decode = 0;
  for (const Json& clip : manifest["clips"]) {
    std::string file = folder + clip["file"].get<std::string>();
    auto t0 = std::chrono::steady_clock::now();
    core::SpawnOptions dec;
    dec.executable = media::FF();
    dec.arguments = {"-v", "error", "-i", file, "-f", "null", "-"};
    core::run_process(dec);
    double decode = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::vector<cv::Mat> frames = scout::sample_frames(file);
    std::optional<int> players = scout::read_players_alive(file, frames);
    std::vector<std::string> names = scout::read_opponent_names(file, frames);
    bool victory = scout::read_victory_royale(file, frames);
    double read = seconds_since(t0);
    all_read += read;
    all_decode += decode;

    std::optional<int> truth_players;
    if (clip["players_left"].is_number()) truth_players = clip["players_left"].get<int>();
    if (truth_players) {
      ++players_shown;
      if (players == truth_players) ++players_right;
    }
    if (players && players != truth_players) ++players_wrong;
    std::vector<std::string> truth_names = clip["names"].get<std::vector<std::string>>();
    for (std::string& n : truth_names) n = core::lower(n);
    std::vector<std::string> lowered;
    for (const std::string& n : names) lowered.push_back(core::lower(n));
    int found = 0;
    for (const std::string& n : truth_names)
      if (std::find(lowered.begin(), lowered.end(), n) != lowered.end()) ++found;
    int wrong = 0;
    for (const std::string& n : lowered)
      if (std::find(truth_names.begin(), truth_names.end(), n) == truth_names.end()) ++wrong;
    names_true += static_cast<int>(truth_names.size());
    names_found += found;
    names_false += wrong;
    bool truth_victory = clip["victory"].get<bool>();
    ++victory_clips;
    if (victory == truth_victory) ++victory_right;

    std::string read_names;
    for (const std::string& n : names) read_names += (read_names.empty() ? "" : ",") + n;
    std::printf("| %s | %s/%s | %zu/%d/%d (%s) | %s/%s | %.2f s | %.2f s | %.2fx |\n",
                clip["name"].get<std::string>().c_str(),
                truth_players ? std::to_string(*truth_players).c_str() : "-",
                players ? std::to_string(*players).c_str() : "-", truth_names.size(), found, wrong,
                read_names.c_str(), truth_victory ? "yes" : "no", victory ? "yes" : "no", read,
                decode, decode > 0 ? read / decode : 0.0);
  }
  std::printf(
      "\nplayers left: %d/%d right, %d wrong reads; names: recall %.3f, %d false; victory: "
      "%d/%d right; read %.2f s against a plain decode of %.2f s (%.2fx)\n",
      players_right, players_shown, players_wrong,
      names_true ? static_cast<double>(names_found) / names_true : 0.0, names_false, victory_right,
      victory_clips, all_read, all_decode, all_decode > 0 ? all_read / all_decode : 0.0);
  return 0;
}
