// `reelvane layout VIDEO [--style S] [--detect | --layout-file F] [--preview OUT.png [--at T]]`:
// the layout record of a source and the filter graph of a vertical layout, with one frame of the
// result on request, so a user can see what a short's layout will do before rendering it.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "shorts/layout.h"

namespace {

namespace fs = std::filesystem;

// The runner checks its input first, picks the record from one of three sources, builds the graph
// from it, prints both and then reuses that same graph for the preview. A failed check is thrown
// as rvn::Error, which main prints before exiting with 1.
rvn::cli::CommandRegistration layout(
    "layout",
    "Print a source's camera layout record and the filter graph of a vertical layout; "
    "--detect asks the model chain where the streamer's camera is",
    [](CLI::App& app) {
      // A negative "at" stands for "not given", so a negative --at typed by the user also ends up
      // at the middle of the video.
      struct Args {
        std::string video, style = "center_crop", layout_file, preview, position = "bottom_center";
        bool detect = false;
        double at = -1;
      };
      // The options bind to these fields by reference and are filled in at parse time, after this
      // setup function has returned. The runner's copy of the shared pointer keeps the fields
      // alive until then.
      auto a = std::make_shared<Args>();
      std::string styles;
      for (const auto& s : rvn::shorts::LAYOUT_STYLES()) styles += (styles.empty() ? "" : ", ") + s;
      app.add_option("VIDEO", a->video, "Landscape source video")->required();
      app.add_option("--style", a->style, "Layout: " + styles)->capture_default_str();
      auto* detect = app.add_flag("--detect", a->detect,
                                  "Find the camera box with the vision model over sampled frames");
      app.add_option("--layout-file", a->layout_file,
                     "Use a saved layout record (JSON) instead of detecting")
          ->excludes(detect);
      app.add_option("--position", a->position,
                     "Circle bubble: bottom_center, bottom_left, bottom_right or center")
          ->capture_default_str();
      app.add_option("--preview", a->preview, "Write one frame of the vertical result (PNG)");
      app.add_option("--at", a->at, "Time of the preview frame in seconds (default: the middle)");
      return [a] {
        fs::path video(a->video);
        std::error_code ec;
        // The error_code overload keeps a failed lookup from throwing a filesystem exception: it
        // reads as false and gives the same message as a missing file.
        if (!fs::is_regular_file(video, ec)) throw rvn::Error("no such file: " + a->video);
        // The style must match a listed name exactly, case included. Testing it here means a typo
        // fails before any detection is run.
        bool known = false;
        for (const auto& s : rvn::shorts::LAYOUT_STYLES()) known = known || s == a->style;
        if (!known) throw rvn::Error("unknown layout style: " + a->style);

        rvn::Json record;
        if (a->detect) {
          record = rvn::shorts::detect_facecam_from_frames(video);
        } else if (!a->layout_file.empty()) {
          // A file that yields no JSON and JSON that is not an object are refused alike. The
          // fields inside the object are not checked here.
          std::optional<rvn::Json> loaded = rvn::core::read_json_file(a->layout_file);
          if (!loaded || !loaded->is_object())
            throw rvn::Error("not a layout record: " + a->layout_file);
          record = *loaded;
        } else {
          // Without detection the record still needs the frame size, so that is probed from the
          // video. The zero counts and the note tell this apart from a detection that ran and
          // found no camera.
          auto [w, h] = rvn::shorts::probe_video_dims(video);
          record = {{"source_width", w},
                    {"source_height", h},
                    {"samples_probed", 0},
                    {"samples_with_detection", 0},
                    {"rejected_by_priors", rvn::Json::array()},
                    {"facecam_found", false},
                    {"confidence", 0.0},
                    {"notes", "detection not run"}};
        }
        std::string graph =
            rvn::shorts::build_filter_for_style(a->style, record, video, 0.0, a->position);
        // Printed before the preview is attempted, so the record and graph are already out if
        // rendering the frame fails.
        std::cout << rvn::core::dump_pretty(record) << "\n" << graph << std::endl;

        if (!a->preview.empty()) {
          double at = a->at;
          if (at < 0) {
            // Given an input and no output, ffmpeg describes the input on standard error and stops
            // with an error. That is why stderr_text is read and the exit status is not looked at.
            auto d = rvn::shorts::duration_from_banner([&] {
              rvn::core::SpawnOptions o;
              o.executable = rvn::media::FF();
              o.arguments = {"-hide_banner", "-i", video.string()};
              return rvn::core::run_process(o).stderr_text;
            }());
            // A 90 second video gives 45; when no duration could be read, the first frame is used.
            at = d ? *d / 2 : 0.0;
          }
          // "-ss" stands before "-i" so that it seeks in the input instead of decoding up to that
          // time. "-update 1" lets the image writer accept a plain file name without a number
          // pattern, and "-y" replaces an existing preview.
          rvn::media::ff_run({rvn::media::FF(), "-y", "-hide_banner", "-loglevel", "error", "-ss",
                              rvn::core::fmt3(at), "-i", video.string(), "-filter_complex", graph,
                              "-frames:v", "1", "-update", "1", a->preview},
                             "preview frame", 120);
          // Goes to standard error so that standard output holds just the record and the graph.
          std::cerr << "preview -> " << a->preview << std::endl;
        }
        return 0;
      };
    });

}  // namespace
