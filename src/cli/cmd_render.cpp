// `reelvane render SPEC.json [--out DIR] [--name NAME]`: renders a montage job spec without the
// editor, so renders can be scripted. Progress lines go to standard output; the last line is the
// finished file's path.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "render/montage.h"

namespace {

namespace fs = std::filesystem;

struct RenderArgs {
  std::string spec;
  std::string out;
  std::string name = "montage.mp4";
};

rvn::cli::CommandRegistration render(
    "render",
    "Render a montage from a job spec (JSON); prints progress and, last, the montage's path",
    [](CLI::App& app) {
      // The runner shares ownership, which keeps the bound fields valid from setup through parsing
      // to the render.
      auto args = std::make_shared<RenderArgs>();
      app.add_option("SPEC", args->spec, "Montage job spec, a JSON file")->required();
      app.add_option("--out", args->out, "Output folder (default: the montage output folder)");
      app.add_option("--name", args->name, "Montage file name (default montage.mp4)");
      return [args] {
        std::ifstream in(args->spec, std::ios::binary);
        if (!in) throw rvn::Error("cannot read " + args->spec);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions turned off, bad JSON comes back as a discarded value. An empty file ends
        // up there too, and both get the message below.
        rvn::Json spec = rvn::Json::parse(text.str(), nullptr, false);
        if (spec.is_discarded() || !spec.is_object())
          throw rvn::Error(args->spec + " is not a JSON object");
        // Drops folders from the name so the file lands in the output folder: "a/b/clip" becomes
        // "clip", while "clips/" leaves nothing and is refused.
        std::string name = fs::path(args->name).filename().string();
        if (name.empty()) throw rvn::Error("--name needs a file name");
        // "clip" becomes "clip.mp4"; a name that already has an extension, such as "clip.mov", is
        // kept.
        if (fs::path(name).extension().empty()) name += ".mp4";
        fs::path out = args->out.empty() ? rvn::core::paths().out_dir : fs::path(args->out);
        fs::path done = rvn::render::render_job(
            spec, out, name, [](const std::string& line) { std::cout << line << std::endl; });
        // Printed after render_job has returned, so a script can take the last line as the path; a
        // render that throws never reaches it.
        std::cout << fs::absolute(done).string() << std::endl;
        return 0;
      };
    });

}  // namespace
