// `reelvane scout PATH...`: ranks clips by how worth posting they are (score, kind, hook and
// recognised opponents), best first. One folder (its video files), one file, or several files.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/text.h"
#include "detect/scout.h"

namespace {

// The name cut and padded to `width` characters (UTF-8 aware, so a cut never splits one).
std::string fit(const std::string& name, size_t width) {
  // Two counters run side by side: i moves by bytes and chars by characters. Fitting "añb" to 5
  // copies four bytes, counts three characters and adds two blanks.
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < width; ++chars) {
    size_t len = 1;
    // The first byte of a UTF-8 sequence tells its length: 0xC3 starts a two-byte character, 0xE2
    // a three-byte one. If the name ends early, substr just takes what is left.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    out += name.substr(i, len);
    i += len;
  }
  // The loop stops at width, so the subtraction cannot go below zero.
  return out + std::string(width - chars, ' ');
}

rvn::cli::CommandRegistration scout_command(
    "scout",
    "Rank clips by how worth posting they are: kills, players left, the victory banner and "
    "recognised opponents (one folder, one file, or several files)",
    [](CLI::App& app) {
      auto paths = std::make_shared<std::vector<std::string>>();
      app.add_option("PATH", *paths, "A folder of clips, a clip, or several clips")->required();
      return [paths] {
        namespace scout = rvn::detect::scout;
        // Both conditions must hold, and availability is asked only when the variable is set and
        // not empty. The result picks the opening line and is not passed to scout_clips.
        bool model =
            rvn::core::env("CLIPSCOUT_PRONAMES").value_or("") != "" && scout::gemini_available();
        std::cout << (model ? "clipscout: ranking clips (gemini names ON) ..."
                            : "clipscout: ranking clips (local only) ...")
                  << std::endl;
        std::vector<std::filesystem::path> inputs(paths->begin(), paths->end());
        auto progress = [](int i, int n, const std::string& text) {
          // A negative index marks a plain message. Otherwise the text is a clip's path and i
          // counts from zero, so the first of three clips prints as "[1/3]".
          if (i < 0) {
            std::cout << "  " << text << std::endl;
            return;
          }
          std::cout << fmt::format("  [{}/{}] scanning {} ...", i + 1, n,
                                   std::filesystem::path(text).filename().string())
                    << std::endl;
        };
        std::vector<scout::RankedRow> rows = scout::scout_clips(inputs, progress);
        std::cout << "\n=== RANKED (post the top, skip the rest) ===\n";
        // Rows appear in the order scout_clips returned them; no sorting is done here.
        for (const scout::RankedRow& r : rows) {
          // The name is fitted to 42 characters so the columns after it line up. An unknown number
          // of players left prints as "None", which keeps it distinct from 0.
          std::string line = fmt::format(
              "  {:.2f}  {}  {}k  {}alive  [{}]", r.meta.score, fit(r.name, 42), r.kills,
              r.meta.alive ? std::to_string(*r.meta.alive) : std::string("None"), r.meta.kind);
          if (!r.meta.pros.empty()) {
            line += " PRO:";
            // The comma is put before each name except the first, giving "PRO:a,b".
            for (size_t i = 0; i < r.meta.pros.size(); ++i) line += (i ? "," : "") + r.meta.pros[i];
          }
          if (!r.meta.hook.empty()) line += "  \"" + r.meta.hook + "\"";
          std::cout << line << "\n";
        }
        std::cout << std::flush;
        return 0;
      };
    });

}  // namespace
