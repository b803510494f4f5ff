// `reelvane ask [--image FILE]... [--schema NAME] [--require CAP]... PROMPT`: one request through
// the model chain, so a user can check that their keys and local model answer.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "models/fallback.h"
#include "models/schemas.h"

namespace {

namespace fs = std::filesystem;

// Turns the command line into one user message, the prompt first and the pictures after it, sends
// it through the fallback chain and prints the answer. The setup lambda binds the options to a
// shared record and returns a second lambda that does the work once parsing is over. Unreadable
// pictures, unsupported extensions and unknown schema names throw before any request goes out. A
// picture's media type is taken from its lower-cased extension alone, so "A.JPG" is sent as
// image/jpeg whatever the file holds.
std::string image_mime(const fs::path& file) {
  std::string ext = rvn::core::lower(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  throw rvn::Error("not a picture (png, jpg, webp or gif): " + file.string());
}

rvn::cli::CommandRegistration ask(
    "ask",
    "Send one request through the model chain (Gemini, then the fallback providers) and print "
    "the answer, or why no provider answered",
    [](CLI::App& app) {
      struct Args {
        std::vector<std::string> images;
        std::string schema;
        std::vector<std::string> require;
        std::string prompt;
      };
      // The options write into this record during parsing and the returned lambda reads it after
      // this setup function has ended. Shared ownership keeps the bound fields alive for both; a
      // plain local would leave the options with dangling references.
      auto a = std::make_shared<Args>();
      app.add_option("--image", a->images, "Picture sent after the prompt (repeatable)");
      app.add_option("--schema", a->schema,
                     "Ask for a JSON record: BannerBatch, FacecamDetection or VisualStateVerdict");
      app.add_option("--require", a->require,
                     "Capability the provider must have: text, vision, video, grounded_search "
                     "(repeatable)");
      app.add_option("PROMPT", a->prompt, "What to ask")->required();
      return [a] {
        std::vector<rvn::models::ModelPart> parts{rvn::models::ModelPart::from_text(a->prompt)};
        for (const auto& image : a->images) {
          std::error_code ec;
          // With the error_code overload a failed lookup yields false instead of a filesystem
          // exception, so a missing path and a folder both end in this message.
          if (!fs::is_regular_file(image, ec)) throw rvn::Error("no such file: " + image);
          parts.push_back(
              rvn::models::ModelPart::from_bytes(image_mime(image), rvn::core::read_file(image)));
        }
        rvn::models::FallbackOptions options;
        if (!a->schema.empty()) {
          auto schema = rvn::models::schema_by_name(a->schema);
          if (!schema) {
            std::string known;
            for (const auto& n : rvn::models::schema_names())
              known += (known.empty() ? "" : ", ") + n;
            throw rvn::Error("unknown schema: " + a->schema + " (known: " + known + ")");
          }
          rvn::models::ModelConfig config;
          config.response_mime_type = "application/json";
          config.response_schema = schema;
          config.temperature = 0.0;
          options.config = config;
        }
        options.require.insert(a->require.begin(), a->require.end());
        options.max_images = static_cast<int>(a->images.size());
        // Reports each switch of provider on standard error, which leaves standard output to the
        // answer. An empty next means that nobody is left to try.
        options.on_fallback = [](const std::string& failed, const std::optional<std::string>& next,
                                 const std::string& error) {
          std::cerr << "fallback: " << failed << " -> " << next.value_or("(end of chain)") << ": "
                    << error << std::endl;
        };
        rvn::models::ModelResponse r =
            rvn::models::generate_with_fallback(rvn::models::Contents::user(parts), options);
        std::cout << r.text << std::endl;
        if (r.parsed) std::cout << "parsed: " << rvn::core::dump_line(*r.parsed) << std::endl;
        return 0;
      };
    });

}  // namespace
