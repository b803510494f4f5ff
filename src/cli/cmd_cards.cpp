// `reelvane cards CARDS_JSON --video PATH --outdir DIR [--first N] [--layout-file F] ...`: renders
// the first cards of a cards file into finished vertical shorts. Progress goes to standard error;
// the finished files' paths are the only standard output.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "shorts/cards.h"
#include "shorts/layout.h"

namespace {

namespace fs = std::filesystem;

// The caption fonts: the shorts' own font folder when the checkout has one, else the assets'.
fs::path default_fonts_dir() {
  // The error code keeps a missing or unreadable folder from throwing: the test is then false and
  // the assets path is returned, without a check that it exists.
  std::error_code ec;
  fs::path own = rvn::core::paths().repo_root / "fonts";
  if (fs::is_directory(own, ec)) return own;
  return rvn::core::paths().assets_root / "fonts";
}

// Options are parsed into a shared record, the input files are checked, one CardOptions is filled
// for the whole run, and the cards are then rendered one after another with it. Missing input
// files return 2 and malformed ones throw, in both cases before the first render starts.
rvn::cli::CommandRegistration cards(
    "cards",
    "Render the first cards of a cards file (time windows of one source with their texts) into "
    "finished 1080x1920 shorts",
    [](CLI::App& app) {
      struct Args {
        std::string cards, video, enriched, layout,
            platform = "tiktok", boundary, outdir, fonts_dir, codec = "h264", game,
            caption_style = "default", layout_style = "auto", streamer, hook_style = "auto";
        int first = 3;
        bool no_nvenc = false, retranscribe = true, verify_open = true;
        double min_word_confidence = 0.4;
      };
      // Held by a shared pointer because the options keep references to its fields and the
      // returned lambda reads them after this function has returned.
      auto a = std::make_shared<Args>();
      app.add_option("CARDS_JSON", a->cards, "JSON object with \"cards\": a list of card records")
          ->required();
      app.add_option("--video", a->video, "Source video the cards' times refer to")->required();
      app.add_option("--enriched", a->enriched,
                     "JSON object with \"clips\": upstream word lists [{rank, words}]");
      app.add_option("--layout-file,--layout", a->layout,
                     "Camera layout record (JSON, as `reelvane layout` prints); ignored when "
                     "the file is missing");
      app.add_option("--platform", a->platform, "Which texts of each card to use")
          ->check(CLI::IsMember({"tiktok", "shorts", "x"}))
          ->capture_default_str();
      app.add_option("--boundary", a->boundary, "Boundary label (a part of one is enough)");
      app.add_option("--outdir,--out", a->outdir, "Output folder")->required();
      // Negative counts are refused here because the value is later cast to size_t, where -1 would
      // become a huge number and select the whole list.
      app.add_option("--first,--max-cards", a->first, "How many cards, from the first")
          ->check(CLI::NonNegativeNumber)
          ->capture_default_str();
      app.add_option("--fonts-dir", a->fonts_dir, "Caption fonts folder");
      app.add_option("--codec", a->codec, "h264 or h265")
          ->check(CLI::IsMember({"h264", "h265"}))
          ->capture_default_str();
      app.add_flag("--no-nvenc", a->no_nvenc, "Use the software encoders");
      app.add_option("--min-word-confidence", a->min_word_confidence, "Word confidence floor")
          ->check(CLI::Range(0.0, 1.0))
          ->capture_default_str();
      // The "!" makes the second spelling store false in the same field, so one bool serves both
      // flags and keeps its initial true when neither is given.
      app.add_flag("--retranscribe,!--no-retranscribe", a->retranscribe,
                   "Fresh speech recognition per window (default on)");
      app.add_option("--game", a->game, "Game, for the speech lexicon and the playbook");
      app.add_option("--caption-style", a->caption_style, "Caption look")
          ->check(CLI::IsMember({"default", "brightpop", "clean", "hype", "static_block"}))
          ->capture_default_str();
      app.add_option("--layout-style", a->layout_style, "Vertical layout")
          ->check(CLI::IsMember({"auto", "center_crop", "hybrid", "facecam_on_top",
                                 "facecam_corner_top_left", "facecam_corner_top_right",
                                 "facecam_corner_bottom_left", "facecam_corner_bottom_right",
                                 "circle_overlay", "halden_blur", "halden_blur_with_cam"}))
          ->capture_default_str();
      app.add_option("--streamer", a->streamer, "Streamer handle, for the per-streamer playbook");
      app.add_option("--hook-style", a->hook_style, "How the hook is shown")
          ->check(CLI::IsMember({"auto", "text_overlay", "creator_face_intro", "none"}))
          ->capture_default_str();
      app.add_flag("--verify-open,!--no-verify-open", a->verify_open,
                   "First-frame check (default on)");
      return [a] {
        std::error_code ec;
        if (!fs::is_regular_file(a->video, ec)) {
          std::cerr << "VOD not found: " << a->video << std::endl;
          return 2;
        }
        if (!fs::is_regular_file(a->cards, ec)) {
          std::cerr << "Cards JSON not found: " << a->cards << std::endl;
          return 2;
        }
        // An enriched file is optional, but once named it must exist. The layout file below is
        // treated differently: a missing one is skipped.
        if (!a->enriched.empty() && !fs::is_regular_file(a->enriched, ec)) {
          std::cerr << "Enriched JSON not found: " << a->enriched << std::endl;
          return 2;
        }
        // Both a file that gives no document and one whose top level is not an object stop here,
        // so the key lookup that follows has an object to work on.
        std::optional<rvn::Json> cards_doc = rvn::core::read_json_file(a->cards);
        if (!cards_doc || !cards_doc->is_object())
          throw rvn::Error("not a cards file (a JSON object with \"cards\"): " + a->cards);
        // A file without the "cards" key yields an empty list and so ends below with exit code 0,
        // while a "cards" value of another type is an error.
        rvn::Json list = cards_doc->value("cards", rvn::Json::array());
        if (!list.is_array()) throw rvn::Error("\"cards\" is not a list in " + a->cards);
        if (list.empty()) {
          std::cerr << "No cards in input — nothing to render." << std::endl;
          return 0;
        }

        rvn::shorts::CardOptions o;
        if (!a->enriched.empty()) {
          std::optional<rvn::Json> doc = rvn::core::read_json_file(a->enriched);
          if (!doc || !doc->is_object())
            throw rvn::Error("not an enriched file (a JSON object with \"clips\"): " + a->enriched);
          o.enriched_clips = doc->value("clips", rvn::Json::array());
        }
        // A path that is not a regular file leaves layout_info untouched and rendering goes on
        // without it. A file that exists but holds no JSON object throws, so a broken record is
        // not mistaken for an absent one.
        if (!a->layout.empty() && fs::is_regular_file(a->layout, ec)) {
          std::optional<rvn::Json> layout = rvn::core::read_json_file(a->layout);
          if (!layout || !layout->is_object())
            throw rvn::Error("not a layout record: " + a->layout);
          o.layout_info = *layout;
          std::cerr << "[premise-render] loaded layout from " << a->layout << std::endl;
        }
        o.platform = a->platform;
        // Like game and streamer below, the label is set only when given, so an omitted option
        // leaves the field at its default rather than at an empty string.
        if (!a->boundary.empty()) o.boundary_label = a->boundary;
        o.out_dir = a->outdir;
        o.fonts_dir = a->fonts_dir.empty() ? default_fonts_dir() : fs::path(a->fonts_dir);
        // The option check admits only "h264" and "h265", so the else branch can only mean h264.
        o.codec = a->codec == "h265" ? rvn::shorts::Codec::kH265 : rvn::shorts::Codec::kH264;
        o.use_nvenc = !a->no_nvenc;
        o.min_word_confidence = a->min_word_confidence;
        o.retranscribe = a->retranscribe;
        if (!a->game.empty()) o.game = a->game;
        o.caption_style = a->caption_style;
        o.layout_style = a->layout_style;
        if (!a->streamer.empty()) o.streamer = a->streamer;
        o.hook_style = a->hook_style;
        o.verify_open = a->verify_open;

        // Caps the count at the list's length so the loop can't index past its end: 5 cards with
        // --first 3 give 3, 2 cards with --first 3 give 2, and --first 0 renders nothing.
        size_t attempted = std::min(list.size(), static_cast<size_t>(a->first));
        std::vector<fs::path> done;
        for (size_t i = 0; i < attempted; ++i) {
          const rvn::Json& card = list[i];
          // The try block sits inside the loop so that a card that fails is reported and the next
          // one still gets its turn.
          try {
            if (!card.is_object()) throw rvn::Error("a card is not a JSON object");
            done.push_back(rvn::shorts::render_one_card(card, a->video, o));
          } catch (const rvn::Cancelled&) {
            // A cancel has to end the whole command. Handled as an ordinary error, it would be
            // logged as one failed card and the loop would start the next render.
            throw;
          } catch (const std::exception& e) {
            // The object test is repeated because the "not a JSON object" error thrown above also
            // lands here, and such a card has no rank to look up. dump() accepts a rank of any
            // JSON type; a string rank is shown with its quotes.
            std::string rank =
                card.is_object() && card.contains("rank") ? card["rank"].dump() : std::string("?");
            std::cerr << "[premise-render]   [ERR] card rank=" << rank << ": " << e.what()
                      << std::endl;
          }
        }
        // The second number is the cards tried, not the length of the list: with 10 cards, --first
        // 3 and one failure it reads "rendered 2 / 3 cards". The exit code is 0 in that case too.
        std::cerr << "[premise-render] rendered " << done.size() << " / " << attempted << " cards"
                  << std::endl;
        // Paths are printed after the loop, in card order and for rendered cards only, each
        // indented by two spaces that a script reading them has to strip.
        for (const auto& p : done) std::cout << "  " << p.string() << std::endl;
        return 0;
      };
    });

}  // namespace
