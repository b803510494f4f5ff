// `reelvane short PATH [--kill S] [--last N] [--pre S] [--post S] [--hook TEXT] [--game G]
// [--out DIR] [--layout L] [--detect-facecam]`: a vertical short of one clip (the window around
// its kill, or its last seconds), or one of every clip in a folder. Progress goes to standard
// error; the finished shorts' paths are the only standard output.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/desktop.h"
#include "core/error.h"
#include "core/text.h"
#include "shorts/short.h"

namespace {

namespace fs = std::filesystem;

// The extension is lowered before the lookup, so "CLIP.MP4" is matched as ".mp4". The test looks
// at the name alone and does not open the file.
bool is_video(const fs::path& p) {
  const auto& exts = rvn::shorts::VIDEO_EXTS();
  return std::find(exts.begin(), exts.end(), rvn::core::lower(p.extension().string())) !=
         exts.end();
}

// One ShortOptions value is built from the arguments and copied for each target. A clip that fails
// is logged and passed over, so the batch succeeds with 0 if at least one short was made, gives 1
// if none was, and 2 for a bad path or an empty folder.
rvn::cli::CommandRegistration short_command(
    "short",
    "Make a vertical 1080x1920 short of a clip (the window around its kill, or its last "
    "seconds), or of every clip in a folder",
    [](CLI::App& app) {
      struct Args {
        std::string path, hook, game = "Fortnite", out, layout = "game";
        double kill = -1, last = -1, pre = rvn::shorts::DEFAULT_PRE,
               post = rvn::shorts::DEFAULT_POST;
        bool detect_facecam = false;
      };
      auto a = std::make_shared<Args>();
      app.add_option("PATH", a->path, "A clip file, or a folder of clips")->required();
      // The option objects are kept because their truth value tells whether the user typed the
      // option, which the -1 default alone would not show.
      CLI::Option* kill = app.add_option("--kill", a->kill, "Seconds into the clip of the kill");
      CLI::Option* last = app.add_option("--last", a->last,
                                         "Without a kill: the clip's last N seconds (default 22)");
      app.add_option("--pre", a->pre, "Seconds kept before the kill")
          ->check(CLI::Range(0.0, 600.0))
          ->capture_default_str();
      app.add_option("--post", a->post, "Seconds kept after the kill")
          ->check(CLI::Range(0.0, 600.0))
          ->capture_default_str();
      app.add_option("--hook", a->hook, "Hook text burned across the top (default none)");
      app.add_option("--game", a->game, "Game; Fortnite gets the hybrid layout")
          ->capture_default_str();
      app.add_option("--out", a->out, "Output folder (default ~/Desktop/Kestrix Shorts)");
      app.add_option("--layout", a->layout, "Layout instead of the game's")
          ->check(CLI::IsMember(rvn::shorts::SHORT_LAYOUT_CHOICES()))
          ->capture_default_str();
      app.add_flag("--detect-facecam", a->detect_facecam,
                   "Look for the streamer's camera (model chain) and put it on top when found");
      // The reference to app stays valid because main owns the application object until the runner
      // has returned.
      return [a, kill, last, &app] {
        const fs::path src = a->path;
        const fs::path out = a->out.empty() ? rvn::shorts::DEFAULT_OUT() : fs::path(a->out);
        std::error_code ec;
        // Prints the help before the message and returns 2, which keeps a wrong call apart from a
        // run that made nothing.
        auto usage = [&app](const std::string& text) {
          std::cerr << app.help() << "\n" << text << std::endl;
          return 2;
        };
        if (!fs::exists(src, ec)) return usage("path not found: " + src.string());

        rvn::shorts::ShortOptions base;
        // Left unset when not typed, so that the default length applies instead of -1.
        if (*last) base.last = a->last;
        base.pre = a->pre;
        base.post = a->post;
        base.hook = a->hook;
        base.game = a->game;
        rvn::shorts::choose_layout(a->layout, base);
        // Set after choose_layout so that the explicit flag has the last word over whatever that
        // call did with the options.
        if (a->detect_facecam) base.facecam = "on";

        std::vector<fs::path> targets;
        if (fs::is_directory(src, ec)) {
          // Subfolders are not entered. A folder that cannot be opened gives an empty iteration
          // and so ends in the "no video files" message.
          for (const auto& e : fs::directory_iterator(src, ec))
            if (e.is_regular_file(ec) && is_video(e.path())) targets.push_back(e.path());
          // Directory order is unspecified; sorting makes the processing order, and the ranks
          // derived from it, repeatable.
          std::sort(targets.begin(), targets.end());
          if (targets.empty()) return usage("no video files in " + src.string());
          if (*kill)
            std::cerr << "[make_shorts] --kill ignored for a folder (per-file kill unknown); "
                         "using --last"
                      << std::endl;
        } else {
          // A file named directly is not filtered by extension, unlike the files found in a
          // folder.
          targets.push_back(src);
          if (*kill) base.kill = a->kill;
        }

        std::cerr << "[make_shorts] " << targets.size() << " clip(s) -> " << out.string()
                  << std::endl;
        std::vector<fs::path> made;
        for (size_t i = 0; i < targets.size(); ++i) {
          std::cerr << "[make_shorts] (" << i + 1 << "/" << targets.size() << ") "
                    << targets[i].filename().string() << " ..." << std::endl;
          // A fresh copy per clip keeps the rank from leaking into the shared base.
          rvn::shorts::ShortOptions o = base;
          // Ranks count positions in the list, not finished shorts: if the second of three clips
          // fails, the others still have ranks 1 and 3.
          o.rank = static_cast<int>(i + 1);
          try {
            fs::path f = rvn::shorts::short_from_clip(targets[i], out, o);
            std::cerr << "[make_shorts]   -> " << f.string() << std::endl;
            made.push_back(f);
          } catch (const rvn::shorts::SkipShort& e) {
            std::cerr << "[make_shorts]   skip: " << e.what() << std::endl;
          } catch (const rvn::Cancelled&) {
            // A cancel must end the whole batch. Handled like the errors below, it would be logged
            // against one clip and the next would start.
            throw;
          } catch (const std::exception& e) {
            std::cerr << "[make_shorts]   ERROR: " << e.what() << std::endl;
          }
        }
        if (made.empty()) {
          std::cerr << "[make_shorts] no shorts produced" << std::endl;
          return 1;
        }
        std::cerr << "\n[make_shorts] DONE - " << made.size() << " short(s):" << std::endl;
        for (const fs::path& f : made) std::cout << "  " << f.string() << std::endl;
        // Reached only when at least one short exists, so a run without results does not open the
        // folder.
        rvn::core::open_in_desktop(out.string());
        return 0;
      };
    });

}  // namespace
