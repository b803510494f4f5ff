// The delivery gate: pure rules as tables of cases, then the real inspection on generated defect
// files, the delivery re-encodes and the `reelvane inspect` command.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "render/delivery.h"
#include "render/quality.h"
#include "testkit/testkit.h"

namespace rvn::render {
namespace {

using testkit::TempDir;
using Strings = std::vector<std::string>;

// The lookup result is dereferenced without a check, so pass only keys that exist, in their exact
// lower-case spelling. Looser input is the business of resolve_export_preset, tested under Policy.
const media::ExportPreset& preset(std::string_view key) { return *media::find_export_preset(key); }

// ---- Pure rules -------------------------------------------------------------------------------

TEST(FrameRate, ReadsFractionsPlainNumbersAndNonsense) {
  // 60000/1001 is 59.94005..., which rounds to 59.94, and 30000/1001 gives 29.97. A zero
  // denominator, an empty text or a part that is not a number gives 0.0 instead of an error, and
  // blanks around the fraction are ignored.
  static const struct {
    const char* text;
    double fps;  // after the probe's 3-decimal rounding
  } cases[] = {
      {"60000/1001", 59.94}, {"60/1", 60.0}, {"30000/1001", 29.97}, {"0/0", 0.0},     {"", 0.0},
      {"25/0", 0.0},         {"abc", 0.0},   {"60/x", 0.0},         {"59.94", 59.94}, {"24", 24.0},
      {" 50/1 ", 50.0},
  };
  // The parser returns the unrounded quotient, so the test rounds it before comparing for
  // equality.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(core::round_half_even(parse_frame_rate(c.text), 3), c.fps) << c.text;
}

// The stream order is deliberate: audio comes before video, and a second video and a second audio
// stream follow with other values. Picking by position, or letting a later stream overwrite the
// first, would show up as png, mp3 or 48000.
TEST(Probe, ReadsFirstStreamsAndPrefersAverageRate) {
  MediaProbe p = parse_probe(R"({"streams": [
      {"codec_type": "audio", "codec_name": "aac", "sample_rate": "44100", "channels": 2},
      {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080,
       "avg_frame_rate": "60000/1001", "r_frame_rate": "60/1", "pix_fmt": "yuv420p"},
      {"codec_type": "video", "codec_name": "png", "width": 10, "height": 10},
      {"codec_type": "audio", "codec_name": "mp3", "sample_rate": "48000", "channels": 1}],
    "format": {"duration": "7.0004"}})");
  EXPECT_TRUE(p.available);
  // 7.0004 arrives as a string and is rounded to three decimals, which leaves 7.0.
  EXPECT_DOUBLE_EQ(p.duration, 7.0);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.video.width, 1920);
  // The stream carries both rates. The average 60000/1001 wins over the nominal 60/1, which would
  // have read as 60.0.
  EXPECT_DOUBLE_EQ(p.video.fps, 59.94);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_EQ(p.audio.sample_rate, 44100);

  // With no average rate the nominal one is the fallback, and an absent duration, codec or audio
  // stream leaves the default values in place.
  MediaProbe bare = parse_probe(R"({"streams": [{"codec_type": "video",
      "r_frame_rate": "30/1"}], "format": {}})");
  EXPECT_DOUBLE_EQ(bare.duration, 0.0);
  EXPECT_DOUBLE_EQ(bare.video.fps, 30.0);
  Json j = bare.to_json();
  // An unknown codec is written as null, while unknown numbers stay 0, so readers of the report
  // must handle both forms of "not known".
  EXPECT_TRUE(j["video"]["codec"].is_null());
  EXPECT_EQ(j["audio"], (Json{{"codec", nullptr}, {"sample_rate", 0}, {"channels", 0}}));
  EXPECT_THROW(parse_probe("not json"), Error);
}

// The defaults satisfy every check of the master preset. A test changes one property, so a
// resulting error can only come from that change.
MediaProbe good_media(int w = 1920, int h = 1080, double fps = 60) {
  MediaProbe m;
  m.available = true;
  m.duration = 7;
  m.video = {"h264", w, h, fps, "yuv420p"};
  m.audio = {"aac", 48000, 2};
  return m;
}

TEST(Judge, MediaFloors) {
  // The rate message speaks of 60 fps, yet 59.94 and exactly 59.0 pass. Width and height are
  // compared separately: 1920x1080 is wide enough for the 1080x1920 short but not tall enough. An
  // unavailable probe yields one error only, not a further one for each of its zero fields.
  static const struct {
    const char* name;
    MediaProbe media;
    const char* preset;
    Strings errors;
  } cases[] = {
      {"clean master", good_media(), "master_1080p60", {}},
      {"59.94 passes the 60 floor", good_media(1920, 1080, 59.94), "master_1080p60", {}},
      {"59.0 is exactly the floor", good_media(1920, 1080, 59.0), "master_1080p60", {}},
      {"0/0 reads 0",
       good_media(1920, 1080, 0),
       "master_1080p60",
       {"Output is below the shared smooth 60 fps delivery floor."}},
      {"720p",
       good_media(1280, 720),
       "master_1080p60",
       {"Output is below the 1080p60 master resolution floor (1920x1080)."}},
      {"landscape is not a short",
       good_media(),
       "short_9x16",
       {"Output is below the 9:16 short resolution floor (1080x1920)."}},
      {"1080p under 1440p",
       good_media(),
       "delivery_1440p60",
       {"Output is below the 1440p60 delivery resolution floor (2560x1440)."}},
      {"unavailable",
       MediaProbe{},
       "master_1080p60",
       {"Container metadata could not be independently checked."}},
  };
  for (const auto& c : cases) {
    // A fresh list per case and a comparison of the whole list mean that an additional finding
    // fails the case too.
    Strings errors;
    judge_media(c.media, preset(c.preset), errors);
    EXPECT_EQ(errors, c.errors) << c.name;
  }

  // Exactly one second is already rejected, so the shortest accepted duration lies above 1.0.
  MediaProbe one_second = good_media();
  one_second.duration = 1.0;
  MediaProbe no_audio = good_media();
  no_audio.audio = {};
  // The codec stays "aac" here and only the rate is 0. That counts as having no valid audio, and
  // it must not also raise the 48 kHz error.
  MediaProbe no_rate = good_media();
  no_rate.audio.sample_rate = 0;
  MediaProbe cd_rate = good_media();
  cd_rate.audio.sample_rate = 44100;
  static const struct {
    const MediaProbe* media;
    const char* error;
  } single[] = {{&one_second, "Rendered duration is not plausible."},
                {&no_audio, "The final montage has no valid audio stream."},
                {&no_rate, "The final montage has no valid audio stream."},
                {&cd_rate, "Audio is not 48 kHz."}};
  for (const auto& c : single) {
    Strings errors;
    judge_media(*c.media, preset("master_1080p60"), errors);
    EXPECT_EQ(errors, Strings{c.error});
  }
}

TEST(Judge, LoudnessAndTruePeakBounds) {
  // Marks the metrics as available so that the judge goes on to the values. A nullopt then stands
  // for one value that could not be measured, which differs from the whole analysis failing.
  auto audio = [](std::optional<double> lufs, std::optional<double> tp) {
    AudioMetrics a;
    a.available = true;
    a.integrated_lufs = lufs;
    a.true_peak_dbtp = tp;
    return a;
  };
  // Both ends of each band are covered. A peak of -1.0 passes and -0.99 fails. Loudness of -18.0
  // and -8.5 is still allowed but draws a warning, while -18.5 and -8.4 are errors without an
  // additional warning. At -16.5 and -9.0 there is neither.
  static const struct {
    std::optional<double> lufs, tp;
    Strings errors, warnings;
  } cases[] = {
      {-14.0, -1.0, {}, {}},
      {-14.0, -0.99, {"True peak is -0.99 dBTP; every export requires -1.0 dBTP or lower."}, {}},
      {-14.0, 3.2, {"True peak is 3.20 dBTP; every export requires -1.0 dBTP or lower."}, {}},
      {-17.0, -2.0, {}, {"Integrated loudness is -17.0 LUFS; review music/game balance by ear."}},
      {-18.0, -2.0, {}, {"Integrated loudness is -18.0 LUFS; review music/game balance by ear."}},
      {-18.5,
       -2.0,
       {"Integrated loudness is -18.5 LUFS; the shared delivery gate requires a plausible mix."},
       {}},
      {-8.5, -2.0, {}, {"Integrated loudness is -8.5 LUFS; review music/game balance by ear."}},
      {-8.4,
       -2.0,
       {"Integrated loudness is -8.4 LUFS; the shared delivery gate requires a plausible mix."},
       {}},
      {-16.5, -2.0, {}, {}},
      {-9.0, -2.0, {}, {}},
      {-38.2,
       -19.8,
       {"Integrated loudness is -38.2 LUFS; the shared delivery gate requires a plausible mix."},
       {}},
      {std::nullopt, -2.0, {"Integrated loudness could not be measured."}, {}},
      {-14.0, std::nullopt, {"True peak could not be measured."}, {}},
  };
  for (const auto& c : cases) {
    Strings errors, warnings;
    judge_audio(audio(c.lufs, c.tp), errors, warnings);
    // The 99 is only a printable label for a missing value in the failure output; it takes no part
    // in the check.
    EXPECT_EQ(errors, c.errors) << c.lufs.value_or(99) << " " << c.tp.value_or(99);
    EXPECT_EQ(warnings, c.warnings) << c.lufs.value_or(99);
  }

  // When the analysis itself failed, its own error text becomes the finding. An empty text is
  // replaced by a general message, so a failure never shows up as a blank line.
  static const struct {
    const char* error;
    const char* message;
  } unavailable[] = {
      {"loudness analysis did not return metrics", "loudness analysis did not return metrics"},
      {"", "Audio loudness could not be measured."}};
  for (const auto& c : unavailable) {
    AudioMetrics a;
    a.error = c.error;
    Strings errors, warnings;
    judge_audio(a, errors, warnings);
    EXPECT_EQ(errors, Strings{c.message});
  }
}

TEST(Judge, ContinuityLimits) {
  // Sets only the longest stretch of each kind. The event counts keep their defaults, because the
  // verdict depends on the lengths.
  auto cont = [](double black, double silence, double freeze) {
    ContinuityMetrics c;
    c.available = true;
    c.max_black_seconds = black;
    c.max_silence_seconds = silence;
    c.max_freeze_seconds = freeze;
    return c;
  };
  // The limits themselves are allowed: 1.0 s black, 2.0 s silent and 1.5 s frozen pass together.
  // The comparison uses the unrounded length while the message shows one decimal, so 1.04 is
  // refused although it prints as 1.0s. Several findings are reported in the order black, silence,
  // freeze.
  static const struct {
    double black, silence, freeze;
    Strings errors;
  } cases[] = {
      {1.0, 2.0, 1.5, {}},
      {0, 2.1, 0, {"Found a 2.1s silent stretch."}},
      {0, 0, 1.6, {"Found a 1.6s frozen stretch."}},
      {1.5, 0, 0, {"Found a 1.5s black stretch."}},
      {1.04, 0, 0, {"Found a 1.0s black stretch."}},
      {1.5,
       2.5,
       2.0,
       {"Found a 1.5s black stretch.", "Found a 2.5s silent stretch.",
        "Found a 2.0s frozen stretch."}},
  };
  for (const auto& c : cases) {
    Strings errors;
    judge_continuity(cont(c.black, c.silence, c.freeze), errors);
    EXPECT_EQ(errors, c.errors) << c.black << " " << c.silence << " " << c.freeze;
  }
  // As with loudness, a recorded error is passed on unchanged and an empty one gets a general
  // text.
  for (const char* error :
       {"continuity analysis failed before the finished file could be verified", ""}) {
    ContinuityMetrics c;
    c.error = error;
    Strings errors;
    judge_continuity(c, errors);
    EXPECT_EQ(errors, Strings{*error ? error : "Continuity analysis could not be completed."});
  }
}

TEST(Measurements, LoudnessBlockIsTheLastOneStartingWithInputI) {
  // The first block has clearly different numbers, so choosing it by mistake would give -30.0
  // instead of -14.43.
  const std::string earlier = R"({ "input_i" : "-30.00", "input_tp" : "-20.00",
 "input_lra" : "1.00", "input_thresh" : "-40.00" })";
  // The trailing object with "other" comes last in the text but does not start with input_i, so
  // simply taking the last pair of braces would fail here.
  const std::string last = R"([Parsed_loudnorm_0 @ 0x5581] 
{
	"input_i" : "-14.426",
	"input_tp" : "-inf",
	"input_lra" : "5.005",
	"input_thresh" : "-24.62",
	"output_i" : "-14.00",
	"normalization_type" : "dynamic",
	"target_offset" : "0.00"
}
{ "other": 1 }
)";
  AudioMetrics a = parse_loudness("banner\n" + earlier + "\nmore\n" + last);
  ASSERT_TRUE(a.available);
  // Values are rounded to two decimals: -14.426 becomes -14.43, and 5.005 below becomes 5.0 and
  // not 5.01.
  EXPECT_EQ(a.integrated_lufs, -14.43);
  EXPECT_EQ(a.true_peak_dbtp, std::nullopt);  // -inf is not a finite number
  EXPECT_EQ(a.lra_lu, 5.0);
  EXPECT_EQ(a.threshold_lufs, -24.62);
  // A value that was not finite must reach the report as null, since JSON has no notation for
  // infinity.
  EXPECT_TRUE(a.to_json()["true_peak_dbtp"].is_null());

  // The last text is valid JSON with a loudness key, but it starts with output_i and so does not
  // count as a measurement.
  for (const char* text : {"", "Error opening input", R"({ "output_i": "-14.0" })"}) {
    AudioMetrics none = parse_loudness(text);
    EXPECT_FALSE(none.available) << text;
    EXPECT_EQ(none.error, "loudness analysis did not return metrics");
  }
}

TEST(Measurements, ContinuityCountsEveryEventAndKeepsTheLongest) {
  // The three filters write their durations differently: black has no blank after the colon, while
  // silence and freeze do. The silence line without a blank carries the larger 3.5, so matching it
  // would change both the count and the maximum.
  const std::string err =
      "[blackdetect @ 0x1] black_start:2.5 black_end:4 black_duration:1.5\n"
      "[blackdetect @ 0x1] black_start:5 black_end:5.8 black_duration:0.8\n"
      "[silencedetect @ 0x2] silence_end: 4.5 | silence_duration: 2.50002\n"
      "[silencedetect @ 0x2] silence_end: 9 | silence_duration:3.5\n"  // no blank: not counted
      "[freezedetect @ 0x3] lavfi.freezedetect.freeze_duration: 1.98333\n"
      "[freezedetect @ 0x3] lavfi.freezedetect.freeze_duration: 1.1\n"
      "[freezedetect @ 0x3] lavfi.freezedetect.freeze_duration: 0.5\n";
  ContinuityMetrics c = parse_continuity(err);
  EXPECT_TRUE(c.available);
  EXPECT_EQ(c.black_events, 2);
  EXPECT_DOUBLE_EQ(c.max_black_seconds, 1.5);
  EXPECT_EQ(c.silence_events, 1);
  // Lengths are rounded to three decimals, so 2.50002 becomes 2.5 and the freeze of 1.98333
  // becomes 1.983.
  EXPECT_DOUBLE_EQ(c.max_silence_seconds, 2.5);
  // The 0.5 s freeze counts as well. Counting ignores the delivery limits, which are applied later
  // by judge_continuity.
  EXPECT_EQ(c.freeze_events, 3);
  EXPECT_DOUBLE_EQ(c.max_freeze_seconds, 1.983);

  // Output without any event is a successful analysis with zeros, not an unavailable one.
  // Otherwise every file without defects would be refused.
  ContinuityMetrics none = parse_continuity("nothing found");
  EXPECT_EQ(none.to_json(), (Json{{"available", true},
                                  {"black_events", 0},
                                  {"max_black_seconds", 0.0},
                                  {"silence_events", 0},
                                  {"max_silence_seconds", 0.0},
                                  {"freeze_events", 0},
                                  {"max_freeze_seconds", 0.0}}));
}

TEST(Preflight, TimelineSumsWindowsAndSkipsAnOpenIntro) {
  // A clip without a start begins at 0, so the first case is 3.5 + 2.0 = 5.5. An intro with no end
  // adds nothing, while one from 3.0 to 7.0 adds 4. The window from 5.0 to 2.0 counts as 0 and not
  // as -3, which leaves 1.0.
  static const struct {
    const char* job;
    double seconds;
  } cases[] = {
      {R"({"clips": [{"start": 1.0, "end": 4.5}, {"end": 2.0}]})", 5.5},
      {R"({"intro": {"start": 3.0}, "clips": [{"start": 0, "end": 2}]})", 2.0},
      {R"({"intro": {"start": 3.0, "end": 7.0}, "clips": [{"start": 0, "end": 2}]})", 6.0},
      {R"({"intro": null, "clips": [{"start": 5.0, "end": 2.0}, {"start": 0, "end": 1}]})", 1.0},
      {R"({"clips": []})", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(timeline_seconds(Json::parse(c.job)), c.seconds) << c.job;
}

TEST(Preflight, RefusesWhatTheDiskCannotHold) {
  // 90 s needs 1.5 GiB + 6,300 MiB, about 7.7 GiB.
  const auto five_gib = static_cast<std::uint64_t>(5.0 * GIB);
  // The exception is caught by hand because the whole message matters to the user: both sizes, the
  // timeline length and the assurance that the source clips are untouched.
  try {
    preflight_check(90, five_gib);
    FAIL() << "a 90 s timeline on 5 GiB must be refused";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "Pristine preflight stopped safely: about 7.7 GiB is needed for this 90s "
                 "timeline, but only 5.0 GiB is free. Free space or shorten the timeline; no "
                 "source clips were changed.");
  }
  // A fixed 1.5 GiB (1610612736 bytes) plus 70 MiB for each second of timeline.
  EXPECT_EQ(preflight_estimate_bytes(90), 1610612736ull + 90ull * 70 * 1024 * 1024);
  // Exactly enough passes.
  PreflightResult ok = preflight_check(90, preflight_estimate_bytes(90));
  EXPECT_TRUE(ok.passed);
  // 6,300 MiB is 6.152 GiB, and with the fixed 1.5 GiB that makes 7.652. The result keeps two
  // decimals, while the refusal message above shows one.
  EXPECT_DOUBLE_EQ(ok.estimated_gib, 7.65);
  EXPECT_DOUBLE_EQ(ok.timeline_seconds, 90.0);
  // One byte less than the estimate is refused, which together with the passing case fixes the
  // boundary.
  EXPECT_THROW(preflight_check(90, preflight_estimate_bytes(90) - 1), Error);

  TempDir dir;
  // Here the free space comes from the disk that holds the temporary folder, so the test can only
  // demand that it is above zero. The output folder does not exist beforehand, and both of its
  // levels must be created.
  PreflightResult real =
      preflight(Json::parse(R"({"clips": [{"start": 0, "end": 1.234}]})"), dir / "out" / "nested");
  EXPECT_TRUE(fs::is_directory(dir / "out" / "nested"));
  // The timeline in the result is rounded to two decimals, from 1.234 to 1.23.
  EXPECT_DOUBLE_EQ(real.timeline_seconds, 1.23);
  EXPECT_GT(real.free_gib, 0.0);
}

TEST(Policy, EchoesThePresetAndTheFixedThresholds) {
  // Keys are matched without regard to case. A missing, empty or unknown key falls back to the
  // master preset instead of failing; the command line is stricter, as the last test shows.
  static const struct {
    std::optional<std::string_view> key;
    const char* resolved;
  } cases[] = {{std::nullopt, "master_1080p60"},
               {"SHORT_9X16", "short_9x16"},
               {"Delivery_1440p60", "delivery_1440p60"},
               {"4k_master", "master_1080p60"},
               {"", "master_1080p60"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_export_preset(c.key).key, c.resolved);

  Json policy = qc_policy(preset("short_9x16"), true).to_json();
  // Comparing the dumped text also pins the key order and the number format, such as 60.0 and not
  // 60. Only the preset name and minimum size differ from what the master preset would give.
  EXPECT_EQ(policy.dump(),
            R"({"pristine":true,"scope":"all_styles","export_preset":"short_9x16",)"
            R"("min_resolution":"1080x1920","min_fps":60.0,"max_true_peak_dbtp":-1.0,)"
            R"("hard_loudness_range_lufs":[-18.0,-8.5],"max_black_seconds":1.0,)"
            R"("max_silence_seconds":2.0,"max_freeze_seconds":1.5,)"
            R"("audio_spikes_used_for_clip_selection":false})");
}

TEST(Text, UndecodableBytesBecomeReplacementCharacters) {
  // Valid two-byte and three-byte characters pass through unchanged.
  EXPECT_EQ(utf8_replace("clip \xC3\xBC \xE2\x9C\x93"), "clip \xC3\xBC \xE2\x9C\x93");
  // The literal is split because a hex escape takes in every hex digit that follows, so a "b"
  // directly after \xFF would become part of the escape.
  EXPECT_EQ(utf8_replace("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_replace("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  // The three-byte character is cut after two bytes, and each of the two gets its own replacement
  // character instead of one for the pair.
  EXPECT_EQ(utf8_replace("end\xE2\x9C"), "end\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Delivery, FramingAndGraphs) {
  // The value is trimmed and lower-cased before it is compared. Anything that is not "blur" means
  // crop, including a number, an absent key and a job that is null, so a bad value here never
  // stops a delivery.
  static const struct {
    const char* job;
    const char* mode;
  } cases[] = {{R"({"short_canvas": "BLUR "})", "blur"},
               {R"({"short_canvas": " crop"})", "crop"},
               {R"({"short_canvas": "zoom"})", "crop"},
               {R"({"short_canvas": 3})", "crop"},
               {R"({})", "crop"},
               {R"(null)", "crop"}};
  for (const auto& c : cases) EXPECT_EQ(detail::short_canvas_mode(Json::parse(c.job)), c.mode);

  // The picture is split in two. One copy is enlarged until it covers 1080x1920, cropped, blurred
  // and darkened as the background. The other is scaled to the full width, where -2 keeps the
  // aspect ratio and makes the height even: 1920x1080 becomes 1080x608. It is then overlaid in the
  // centre, 656 pixels from the top.
  EXPECT_EQ(detail::short_blur_canvas_graph(preset("short_9x16")),
            "[0:v]split=2[bg][fg];[bg]scale=1080:1920:force_original_aspect_ratio=increase:flags="
            "lanczos,crop=1080:1920,boxblur=20:2,eq=brightness=-0.12:saturation=0.85[bgv];[fg]"
            "scale=1080:-2:flags=lanczos[fgv];[bgv][fgv]overlay=(W-w)/2:(H-h)/2:format=auto,"
            "setsar=1,fps=60,format=yuv420p[v]");

  // The path need not exist, because planning only builds strings and runs nothing.
  const fs::path montage = "/work/job/montage.mp4";
  // No key, the master preset in any case and an unknown key all mean that there is nothing to
  // re-encode, so no plan is returned.
  for (auto key :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"MASTER_1080P60"},
        std::optional<std::string_view>{"vhs"}})
    EXPECT_FALSE(detail::delivery_plan("ffmpeg", montage, key, "blur"));

  // The encoding options shared by all plans. The question mark in "0:a?" makes ffmpeg treat the
  // audio as optional, so a montage without sound does not fail at this step.
  static const Strings tail = {"-map",     "0:a?", "-c:v", "libx264",   "-preset",
                               "veryfast", "-crf", "18",   "-pix_fmt",  "yuv420p",
                               "-r",       "60",   "-c:a", "aac",       "-ar",
                               "48000",    "-b:a", "384k", "-movflags", "+faststart"};
  // The picture part depends on the framing. Crop uses a plain -vf chain and maps the input video,
  // whereas blur needs -filter_complex and must map its labelled output [v]. The 1440p case passes
  // "blur" as well, to show that framing has no effect outside the short preset.
  static const struct {
    const char* key;
    const char* framing;
    Strings picture;
    const char* label;
    const char* output;
    const char* log;
  } plans[] = {
      {"SHORT_9X16",
       "crop",
       {"-vf",
        "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1080:1920,"
        "setsar=1,fps=60",
        "-map", "0:v:0"},
       "9:16 short export",
       "/work/job/montage_short.mp4",
       "  short preset rendered at 1080x1920/60 (center-cropped vertical delivery)"},
      {"short_9x16",
       "blur",
       {"-filter_complex", detail::short_blur_canvas_graph(preset("short_9x16")), "-map", "[v]"},
       "9:16 short export (blurred canvas fit)",
       "/work/job/montage_short.mp4",
       "  short preset rendered at 1080x1920/60 (blurred-canvas fit vertical delivery)"},
      {"delivery_1440p60",
       "blur",
       {"-vf", "scale=2560:1440:flags=lanczos,fps=60", "-map", "0:v:0"},
       "1440p60 delivery upscale",
       "/work/job/montage_delivery.mp4",
       "  delivery preset rendered at 2560x1440/60 (source-gated upscale)"},
  };
  for (const auto& c : plans) {
    auto plan = detail::delivery_plan("ffmpeg", montage, c.key, c.framing);
    ASSERT_TRUE(plan) << c.key;
    Strings expected = {"ffmpeg", "-y", "-hide_banner",  "-loglevel",
                        "error",  "-i", montage.string()};
    // The command is put together in the order ffmpeg needs: the input first, then the picture
    // options, the shared options and the output path at the end. The entire vector is compared,
    // so a change of order fails too.
    expected.insert(expected.end(), c.picture.begin(), c.picture.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back(c.output);
    EXPECT_EQ(plan->command, expected) << c.key << " " << c.framing;
    EXPECT_EQ(plan->label, c.label);
    EXPECT_EQ(plan->output, fs::path(c.output));
    EXPECT_EQ(plan->log_line, c.log);
  }
}

// ---- Real media -------------------------------------------------------------------------------

fs::path fixture(const std::string& name) {
  // The index is read on the first call and shared by later ones. If reading throws, the static
  // stays uninitialised and the next call tries again, so each test that needs media reports the
  // hint on how to generate it.
  static const Json index = [] {
    fs::path file = testkit::fixtures_dir() / "index.json";
    if (!fs::exists(file))
      throw std::runtime_error("no test media at " + file.string() +
                               ": run python3 tests/fixtures/generate.py --out build/fixtures");
    return Json::parse(testkit::read_text(file));
  }();
  // An unknown fixture name throws through at() instead of yielding an empty path.
  return testkit::fixtures_dir() / index.at(name).at("file").get<std::string>();
}

// The first `bytes` bytes of a fixture: a file that looks like a montage but is cut short.
fs::path cut_copy(const fs::path& source, const fs::path& out, size_t bytes) {
  std::ifstream in(source, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  // Writes only the bytes actually read, so a source shorter than the request gives a shorter file
  // and not one padded with zeros. The temporary stream closes at the end of the statement, which
  // puts the data on disk before the path is returned.
  std::ofstream(out, std::ios::binary).write(data.data(), in.gcount());
  return out;
}

TEST(Inspect, MissingOrTooSmallEndsAtOnce) {
  TempDir dir;
  fs::path small = cut_copy(fixture("qc_reference"), dir / "cut.mp4", 150000);
  // Makes sure the fixture was large enough to give the full cut, so the refusal below is tested
  // at a known size.
  ASSERT_EQ(fs::file_size(small), 150000u);
  for (const fs::path& path : {small, dir / "absent.mp4"}) {
    // A small file and an absent one get the same single error. The preset is still resolved, so
    // the report names the policy it was made under.
    QcReport r = inspect(path, false, "SHORT_9X16");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.errors, Strings{"The render is missing or too small to be a valid montage."});
    EXPECT_TRUE(r.warnings.empty());
    Json j = r.to_json();
    // No analysis has run, so these sections are left out of the report altogether instead of
    // appearing with zeros.
    EXPECT_FALSE(j.contains("media") || j.contains("audio") || j.contains("continuity"));
    EXPECT_EQ(j["path"], path.string());
    EXPECT_EQ(j["policy"]["export_preset"], "short_9x16");
  }
}

TEST(Inspect, UnreadableContainerIsReportedNotThrown) {
  // Big enough to be inspected, but not a video at all.
  TempDir dir;
  fs::path junk = dir / "junk.mp4";
  // The content is no container at all, but 300000 bytes clear the size check that refuses 150000,
  // so all three analyses are actually attempted.
  std::ofstream(junk, std::ios::binary) << std::string(300000, 'x');
  QcReport r = inspect(junk);
  EXPECT_FALSE(r.passed);
  ASSERT_TRUE(r.media);
  EXPECT_FALSE(r.media->available);
  ASSERT_TRUE(r.media->error);
  // The text comes from the ffmpeg tools, so only a stable fragment of it is checked.
  EXPECT_NE(r.media->error->find("Invalid data"), std::string::npos) << *r.media->error;
  // One failed analysis does not stop the next: metadata, loudness and continuity each add their
  // own error, in that order.
  EXPECT_EQ(r.errors, (Strings{"Container metadata could not be independently checked.",
                               "loudness analysis did not return metrics",
                               "continuity analysis failed before the finished file could be "
                               "verified"}));
}

// The expected values lie next to the media file under the same name with the extension .json.
Json truth(const std::string& name) {
  fs::path file = fixture(name);
  file.replace_extension(".json");
  return Json::parse(testkit::read_text(file));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as that would match at every
  // position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can only match at the very start, so the rest of the text
  // is not scanned.
  return text.rfind(prefix, 0) == 0;
}

// Each defect file is caught by its own message; the reference passes. A measured value in a
// message ({lufs}, {tp}) is the inspection's own measurement, which must agree with the file's
// ground truth. Findings beside the defect are tolerated only where the ground truth itself says
// the file has them (a hot true peak or loudness outside a band), so once the generated file is
// clean the test demands its one message and no other.
TEST(Inspect, DefectFilesAreCaughtByTheirOwnMessage) {
  static const struct {
    const char* fixture;
    const char* error;  // empty: must pass
  } cases[] = {
      {"qc_reference", ""},
      {"qc_silence", "Found a 2.5s silent stretch."},
      {"qc_black", "Found a 1.5s black stretch."},
      {"qc_freeze", "Found a 2.0s frozen stretch."},
      {"qc_clipping", "True peak is {tp} dBTP; every export requires -1.0 dBTP or lower."},
      {"qc_too_quiet",
       "Integrated loudness is {lufs} LUFS; the shared delivery gate requires a plausible mix."},
      {"qc_audio_44k", "Audio is not 48 kHz."},
      {"gameplay_720p60", "Output is below the 1080p60 master resolution floor (1920x1080)."},
      {"gameplay_1080p30", "Output is below the shared smooth 60 fps delivery floor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Json t = truth(c.fixture);
    QcReport r = inspect(fixture(c.fixture));
    // The optionals are dereferenced right below, so the test must stop here if a measurement is
    // missing.
    ASSERT_TRUE(r.audio && r.audio->integrated_lufs && r.audio->true_peak_dbtp);
    double lufs = *r.audio->integrated_lufs, tp = *r.audio->true_peak_dbtp;
    if (std::string(c.error).find("{lufs}") != std::string::npos) {
      EXPECT_NEAR(lufs, t["integrated_lufs"].get<double>(), 0.5);
    }
    if (std::string(c.error).find("{tp}") != std::string::npos) {
      EXPECT_NEAR(tp, t["true_peak_dbtp"].get<double>(), 0.5);
    }

    // Fills in the measured values with the same decimals as the judge uses, one for loudness and
    // two for true peak. A message without placeholders stays as it is.
    std::string own = replace_all(replace_all(c.error, "{lufs}", fmt::format("{:.1f}", lufs)),
                                  "{tp}", fmt::format("{:.2f}", tp));
    double truth_lufs = t["integrated_lufs"].get<double>();
    double truth_tp = t["true_peak_dbtp"].get<double>();
    // The margins allow for a small difference between the measurement and the ground truth near a
    // limit. With a limit of -1.0, a true peak of -1.1 already counts as hot, because it lies
    // above -1.2.
    bool hot_peak = truth_tp > MAX_TRUE_PEAK_DBTP - 0.2;
    bool implausible =
        truth_lufs < HARD_LOUDNESS_MIN_LUFS + 0.3 || truth_lufs > HARD_LOUDNESS_MAX_LUFS - 0.3;
    // The same margin on the inner band, which decides whether a loudness warning is acceptable.
    bool off_balance =
        truth_lufs < SOFT_LOUDNESS_MIN_LUFS + 0.3 || truth_lufs > SOFT_LOUDNESS_MAX_LUFS - 0.3;
    int own_count = 0;
    for (const std::string& e : r.errors) {
      if (e == own) {
        ++own_count;
        continue;
      }
      // Only peak and loudness findings can be excused. An unexpected silence, black or resolution
      // error fails the case whatever the ground truth says.
      bool explained = (hot_peak && starts_with(e, "True peak is ")) ||
                       (implausible && starts_with(e, "Integrated loudness is "));
      EXPECT_TRUE(explained) << "unexpected error: " << e;
    }
    // The defect must be reported exactly once. The full report is printed on failure to show what
    // was found instead.
    EXPECT_EQ(own_count, own.empty() ? 0 : 1) << core::dump_pretty(r.to_json());
    for (const std::string& w : r.warnings)
      EXPECT_TRUE(off_balance && starts_with(w, "Integrated loudness is ")) << w;
    // Warnings alone must not change the verdict.
    EXPECT_EQ(r.passed, r.errors.empty());
    // The loop above would tolerate an explained error in the reference file too, so this demands
    // separately that it passes.
    if (own.empty()) {
      EXPECT_TRUE(r.passed);
    }
  }
}

// ---- Delivery on real files -------------------------------------------------------------------

struct Encoded {
  int width = 0, height = 0;
  double fps = 0;
  int sample_rate = 0;
};

// Reads the result back with the module's own probe, so the rate is already rounded to three
// decimals.
Encoded facts(const fs::path& file) {
  MediaProbe p = probe(file);
  return {p.video.width, p.video.height, p.video.fps, p.audio.sample_rate};
}

// A 1 s 1920x1080/60 master cut from a gameplay fixture.
fs::path short_master(const fs::path& out) {
  // The clip is cut to one second and encoded with the fastest preset, since only size, rate and
  // sample rate matter to the tests.
  media::ff_run({media::FF(), "-y", "-hide_banner", "-loglevel", "error", "-i",
                 fixture("gameplay_1080p60").string(), "-t", "1.0", "-c:v", "libx264", "-preset",
                 "ultrafast", "-c:a", "aac", "-ar", "48000", out.string()},
                "test master", 120);
  return out;
}

TEST(Delivery, PresetsRenderAtTheirSizeAndRateInPlace) {
  TempDir dir;
  fs::path master = short_master(dir / "master.mp4");
  static const struct {
    const char* job;
    int width, height;
    const char* log;
  } cases[] = {
      {R"({"export_preset": "SHORT_9X16"})", 1080, 1920,
       "  short preset rendered at 1080x1920/60 (center-cropped vertical delivery)"},
      {R"({"export_preset": "short_9x16", "short_canvas": "BLUR "})", 1080, 1920,
       "  short preset rendered at 1080x1920/60 (blurred-canvas fit vertical delivery)"},
      {R"({"export_preset": "delivery_1440p60"})", 2560, 1440,
       "  delivery preset rendered at 2560x1440/60 (source-gated upscale)"},
  };
  for (const auto& c : cases) {
    fs::path montage = dir / "montage.mp4";
    // Delivery replaces the montage in place, so every case starts from a fresh copy of the same
    // master. Without it the second case would re-encode the output of the first.
    fs::copy_file(master, montage, fs::copy_options::overwrite_existing);
    Strings log;
    fs::path out = detail::apply_delivery_preset(montage, Json::parse(c.job),
                                                 [&](const std::string& l) { log.push_back(l); });
    // The caller gets back the path it passed in. The encode goes to a separate file beside it,
    // and the checks below make sure that this file does not remain.
    EXPECT_EQ(out, montage);
    Encoded e = facts(out);
    EXPECT_EQ(e.width, c.width) << c.job;
    EXPECT_EQ(e.height, c.height) << c.job;
    EXPECT_DOUBLE_EQ(e.fps, 60.0) << c.job;
    EXPECT_EQ(e.sample_rate, 48000) << c.job;
    EXPECT_EQ(log, Strings{c.log});
    EXPECT_FALSE(fs::exists(dir / "montage_short.mp4"));
    EXPECT_FALSE(fs::exists(dir / "montage_delivery.mp4"));
  }

  // The master preset (named or not) leaves the file byte for byte as it was.
  for (const char* job : {R"({})", R"({"export_preset": "Master_1080p60"})"}) {
    fs::path montage = dir / "kept.mp4";
    fs::copy_file(master, montage, fs::copy_options::overwrite_existing);
    // The time stamp would reveal a rewrite even if the new content were identical to the old.
    auto before = fs::last_write_time(montage);
    Strings log;
    EXPECT_EQ(detail::apply_delivery_preset(montage, Json::parse(job),
                                            [&](const std::string& l) { log.push_back(l); }),
              montage);
    EXPECT_EQ(fs::last_write_time(montage), before);
    EXPECT_EQ(testkit::read_text(montage), testkit::read_text(master));
    EXPECT_TRUE(log.empty());
  }
}

TEST(Delivery, FailedReEncodeKeepsTheMontage) {
  TempDir dir;
  fs::path montage = dir / "montage.mp4";
  testkit::write_text(montage, "not a video");
  try {
    // Called without a log callback, which is optional.
    detail::apply_delivery_preset(montage, Json::parse(R"({"export_preset": "short_9x16"})"));
    FAIL() << "a broken montage cannot be delivered";
  } catch (const Error& e) {
    // Only the start of the message is compared, because the part after the line break comes from
    // the failed tool.
    EXPECT_EQ(std::string(e.what()).rfind("9:16 short export failed:\n", 0), 0u) << e.what();
  }
  // The montage may only be replaced after a successful encode, so a failure leaves the old
  // content in place and no partial output beside it.
  EXPECT_EQ(testkit::read_text(montage), "not a video");
  EXPECT_FALSE(fs::exists(dir / "montage_short.mp4"));
}

// ---- Command line -----------------------------------------------------------------------------

TEST(InspectCommand, PrintsTheReportAndExitsWithTheVerdict) {
  TempDir dir;
  auto pass = testkit::run_reelvane({"inspect", fixture("qc_reference").string()}, {}, 300);
  EXPECT_EQ(pass.exit_code, 0) << pass.stderr_text;
  // Standard output must hold nothing but the JSON report, or parsing it would throw here.
  Json report = Json::parse(pass.stdout_text);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["media"]["video"]["width"], 1920);
  EXPECT_EQ(report["policy"]["export_preset"], "master_1080p60");

  fs::path small = cut_copy(fixture("qc_reference"), dir / "cut.mp4", 150000);
  auto fail = testkit::run_reelvane(
      {"inspect", small.string(), "--preset", "SHORT_9X16", "--pristine"}, {}, 60);
  // A refused file gives exit code 1 but still prints the full report, so scripts can read the
  // reasons.
  EXPECT_EQ(fail.exit_code, 1);
  Json bad = Json::parse(fail.stdout_text);
  EXPECT_EQ(bad["errors"],
            Json::array({"The render is missing or too small to be a valid montage."}));
  EXPECT_EQ(bad["policy"]["pristine"], true);
  EXPECT_EQ(bad["policy"]["export_preset"], "short_9x16");

  // An unknown preset is an error on the command line, whereas resolve_export_preset falls back to
  // the master. A typing mistake therefore cannot lead to a verdict under the wrong policy.
  auto unknown = testkit::run_reelvane({"inspect", small.string(), "--preset", "vhs"}, {}, 60);
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.stderr_text.find("--preset"), std::string::npos) << unknown.stderr_text;
  // The complaint goes to standard error and no report is printed, so a usage error cannot be
  // mistaken for a verdict.
  EXPECT_TRUE(unknown.stdout_text.empty());
}

}  // namespace
}  // namespace rvn::render
