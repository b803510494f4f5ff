// The reward-popup kill detector: the POV player's own knocks and eliminations in a Fortnite
// clip, read from the personal reward popup (an XP line over medal words such as ELIMINATION or
// KNOCKED, shown only for the player's own actions) and from the centre ELIMINATED banner, and
// the conversion of detected kills into clip segments.
//
// The popup region is found by self-location (`locate` with `fn_popup_boxes`) and cached for the
// process, so a batch of clips from one recording set-up pays for it once. When it cannot be
// located the detector is blind to the popup: it says so and reads only the centre banner; it
// never reads a guessed box.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "detect/ocr.h"
#include "detect/region.h"

namespace rvn::detect {

class CropFrames;

// One detected kill; times in seconds from the start of the video, two decimals.
struct KillEvent {
  double kill = 0;    // the anchor for the clip's kill moment: first sighting minus a lead
  double banner = 0;  // when the evidence was first seen
  std::string kind;   // "elim", "knock", "multi" or "finish"
  std::string raw;    // the evidence text
  std::optional<bool> confirmed;      // fold: every knock and multi; separate: finish events
  std::optional<double> finish_of;    // finish events: the `kill` of the knock they confirm
  std::optional<std::string> source;  // set by the per-game dispatch
  std::optional<double> confidence;   // set by the per-game dispatch for some sources
  // The record with the fields that are present, in the order above.
  Json to_json() const;
};

// A clip window around one kill, seconds with three decimals.
struct KillSegment {
  double start = 0, kill = 0, end = 0;
  std::string kind;
  Json to_json() const;
};

inline constexpr Fracs POPUP_REGION{0.55, 0.18, 0.88, 0.52};
inline constexpr Fracs CENTER_REGION{0.3, 0.58, 0.7, 0.73};
inline constexpr double DEFAULT_STEP = 0.4;
inline constexpr int MAX_SAMPLES = 900;
// Added below a located popup box (popups stack downwards) and above it (the first popup seen
// may sit in a lower slot), as a fraction of the frame height.
inline constexpr double STACK_ALLOWANCE = 0.1;
// Added right of a located popup box (fraction of the frame width) for longer medal lines.
inline constexpr double LINE_ALLOWANCE = 0.1;
inline constexpr double FINISH_WINDOW = 8.0;
inline constexpr double MERGE_GAP = 2.5;
inline constexpr double ANCHOR_LEAD = 0.5;

// A manual popup region: none, a region, a quadruple of fractions or a region text.
using RegionOverride = std::variant<std::monostate, HudRegion, Fracs, std::string>;

struct PopupOptions {
  double step = DEFAULT_STEP;  // seconds between OCR'd samples
  double merge_gap = MERGE_GAP;
  Progress progress;
  bool fold_confirms = true;  // the finish policy when `finish_policy` is absent: fold / separate
  RegionOverride hud_region;  // overrides self-location
  bool auto_locate = true;    // off: the fixed POPUP_REGION
  bool reuse_located = true;  // take and fill the process-wide located-region cache
  std::optional<std::string> finish_policy;  // "fold", "separate" or "ignore", any case
  // Crop frames of another region that the scan's decode writes on the side, for a reader that
  // may run after it (the counter fallback); complete only when the scan read the whole video.
  CropFrames* side_crop = nullptr;
  // With Tesseract for popups: an event none of whose popup reads shows a signature (XP lines
  // read as junk) has its popup crops read again by PP-OCR and is grouped anew, when PP-OCR can
  // start. Clips whose popups read cleanly pay nothing.
  bool reread_garbled = true;
};

struct Detection {
  std::vector<KillEvent> events;
  double duration = 0;
};

// The kills of one clip. An unreadable or empty video gives no events and duration 0. Throws
// rvn::Error for a malformed region override or an unknown finish policy (before any video is
// read) and when OCR fails.
Detection detect(const std::filesystem::path& video, const PopupOptions& options = {});

// Windows of `pre` seconds before and `post` after each kill, never crossing the middle between
// two neighbouring kills; a kill with less than 0.4 s of video after it gets none. `duration` 0
// (unknown) leaves the ends unclamped.
std::vector<KillSegment> events_to_segments(const std::vector<KillEvent>& events, double duration,
                                            double pre = 6.0, double post = 3.0,
                                            bool include_finish = true);

// Empties the process-wide located-region cache (safe from any thread).
void reset_located_cache();
// The cached popup region, if any.
std::optional<HudRegion> located_region();

// The rules of the detector, exposed for the clip scout and for tests.
namespace popup {

// The engine settings the popup and centre banner crops are read with.
OcrOptions crop_text();
// The second look at a popup crop whose first read named no popup (and refused none): a lower
// threshold and rim contrast, for popups whose letters are translucent (a light grey at 70 %
// over a blue scene stays under the first look's threshold).
OcrOptions faint_crop_text();
// The second look of self-location, read on every other frame of the same walk and counted
// only when the first found no popup in the whole clip: whole frames at the fainter setting,
// for clips whose popups are all translucent.
OcrOptions faint_frame_text();
// The OCR text of a fractional box of a decoded frame: the crop's detections concatenated in
// the engine's order; empty when nothing is read.
std::string texts(OcrEngine& ocr, const cv::Mat& frame, const Fracs& region);
// True when some window of `s` of length lo..hi has a similarity of at least `thr` with `word`.
bool fz(std::string_view s, std::string_view word, size_t lo, size_t hi, double thr);
// "elim", "knock", "multi" or "" for a lower-cased text with its blanks removed.
std::string classify(std::string_view joined);
// Whether such a text names a popup that is no kill of the player's whatever else it says (the
// player's own death or reboot, an assist): classify gives "" for it.
bool rejected(std::string_view joined);
// The XP amounts a text shows ("+1,600xp" gives "1600"), in reading order.
std::vector<std::string> xp_amounts(std::string_view joined);
// Sightings of the popup on one frame: an XP line with a medal word on the same rows.
std::vector<Fracs> fn_popup_boxes(const OcrResult& result, int W, int H);
// A region override as a region: none stays none; texts go through parse_region.
std::optional<HudRegion> resolve_region(const RegionOverride& override_region);

// The texts of the popups stacked in one popup crop's read, top to bottom, each lower-cased with
// its blanks removed: a popup starts at its XP line (a line with "xp" and a digit), and lines
// above the first XP line are a popup whose XP line was not read. Lines are taken in the
// engine's reading order, as `texts` joins them.
std::vector<std::string> popup_texts(const OcrResult& result);
// The line of a popup crop's read that names a kill, the lowest one (the newest popup), with
// whatever else was read on its row, left to right, lower-cased without blanks ("LONG SHOT" and
// "ELIMINATION" read as two pieces are one medal line); empty when no line names a kill.
std::string medal_line(const OcrResult& result);

struct Read {
  double t;
  std::string kind;  // "" for a rejected read
  std::string text;
  bool centre = false;  // read in the centre banner's box, not the popup's
  // Kill popups read at once in this sample (kind and text are the lowest one's, the newest:
  // popups stack downwards).
  int popups = 1;
  // The newest kill popup's medal line (the line naming the kill and the words on its row),
  // lower-cased without blanks; empty when the read did not come from a popup crop's lines.
  std::string medal = "";
};
// Drops the popup reads that a distractor popup read next to them may have made: a rejected popup
// read showing at most one XP amount (one popup alone on screen) vetoes the positive popup reads
// up to `merge_gap` before or after it that show no XP amount it does not show. A popup is known
// by its XP amount: an assist read once with its word and once without it is one popup, while a
// kill's own popup beside it shows its own amount. Centre banner reads are never vetoed.
std::vector<Read> drop_distractor_reads(const std::vector<Read>& reads,
                                        const std::vector<Read>& rejected_reads,
                                        double merge_gap);
// What one popup read shows, when it was read cleanly enough to tell popups apart: the XP
// amount (digits only) and the medal words without a count, "1600|elimination" for
// "+1,600xpeliminationx2". Empty
// for a centre banner read, a read of several popups at once, and any text that is not exactly
// an XP amount followed by letters naming a kill (and a count): a garbled read proves nothing.
std::string popup_signature(const Read& read);
// What one popup read's medal line says, for telling popups apart when their XP lines read as
// junk (a yellow amount over a bright sky): its letters alone ("ongishotelimination" for
// "ongishot@elimination!"). Empty for a centre banner read, a read of several popups at once, a
// multi, and a line whose letters name no kill.
std::string medal_words(const Read& read);
// Whether two signatures name different popups, not one popup read twice with a misread: their
// XP amounts differ, or their medal words differ by three letters or more (changed, added or
// dropped: "LONG SHOT ELIMINATION" and "HEADSHOT ELIMINATION", not "HEADSHOT" misread as
// "HEAOSHOT").
bool other_popup(const std::string& a, const std::string& b);
// Reads (in time order) grouped into events: a read at most `merge_gap` after the latest read
// of the current event joins it (a multi read makes it multi), unless its newest popup is of the
// other family (knock or elimination) than the latest read's, or is a new one below those read
// so far (more kill popups at once than any read of the event showed) and no multi, or the
// popup on screen was replaced by another: with `step` (the sampling step; 0: unknown) a sample
// without a kill read lies between the event's latest read and this one, the event's last two
// reads with a signature (consecutive samples) show one signature, the first read with a
// signature from this one on and the next read (consecutive samples, and consecutive with this
// one) show another one (`other_popup`) not seen since the reads were last `merge_gap` apart,
// and none of those new reads is a multi (a count takes in the kills before it). Where the XP
// lines give no signatures, the medal lines (`medal_words`) may tell the same way: the two
// reads on each side agree within one letter, and each of the new pair lies three letters or
// more from each of the old pair and from every medal line read since the reads were last
// `merge_gap` apart. `kill` = banner - 0.5, >= 0.
std::vector<KillEvent> group_reads(const std::vector<Read>& reads, double merge_gap,
                                   double step = 0);
// A popup crop kept for a second reading.
struct KeptCrop {
  double t;                        // the read's time
  std::vector<unsigned char> png;  // the popup crop, PNG-encoded
};
// The popup reads (kept crops: `crops`, by read time) of every event (in time order, as
// `group_reads` gives them) none of whose reads shows a signature, read again with PP-OCR: a
// read whose crop PP-OCR names a kill in takes PP-OCR's kind, text, medal line and count. True
// when any read changed (the reads are to be grouped again). Reads nothing when PP-OCR cannot
// start.
bool reread_garbled_events(std::vector<Read>& reads, const std::vector<KillEvent>& events,
                           const std::vector<KeptCrop>& crops);
// Applies "fold", "separate" or "ignore" (already lower-cased) and sorts by `kill`. A knock
// awaits one finish, a multi two, except a multi whose text counts eliminations (no downs),
// which awaits none.
std::vector<KillEvent> apply_finish_policy(std::vector<KillEvent> events,
                                           const std::string& policy);
// The policy a caller's options mean; throws for an unknown one.
std::string finish_policy_of(const PopupOptions& options);
// The sampling step for a video of `duration` seconds: `step`, or coarser so that at most
// MAX_SAMPLES samples are read.
double sampling_step(double duration, double step);

}  // namespace popup

}  // namespace rvn::detect
