// Pure builders of command lines, filter graphs and time texts: no ffmpeg needed.
#include <gtest/gtest.h>

#include "core/error.h"
#include "media/audio_concat.h"
#include "media/effects_pass.h"
#include "media/filter_text.h"
#include "media/probe.h"

namespace rvn::media {
namespace {

using Args = std::vector<std::string>;

// The whole argument vector is compared, so the order of the options is pinned as well as their
// values.
TEST(Builders, EffectsPassCommand) {
  // A missing length and a length of 0 both leave out `-t`; other lengths are written with three
  // decimals, so 1/3 becomes "0.333".
  static const struct {
    std::optional<double> seg_dur;
    Args length;
  } cases[] = {
      {std::nullopt, {}},
      {0.0, {}},
      {2.5, {"-t", "2.500"}},
      {1.0 / 3.0, {"-t", "0.333"}},
  };
  for (const auto& c : cases) {
    // The input path holds a space but stays one element, with no quoting. The `?` in `0:a?` makes
    // the audio map optional, so a source without sound does not fail the command.
    Args expected = {"ffmpeg",
                     "-y",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-i",
                     "in dir/a.mp4",
                     "-filter_complex",
                     "[0:v]eq=contrast=1.1[v]",
                     "-map",
                     "[v]",
                     "-map",
                     "0:a?"};
    // `-t` has to come after the input: there it limits the output, while before `-i` it would
    // limit how much of the source is read.
    expected.insert(expected.end(), c.length.begin(), c.length.end());
    expected.insert(expected.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                                     "-pix_fmt", "yuv420p", "-r", "60", "-c:a", "copy", "out.mp4"});
    EXPECT_EQ(
        apply_command("ffmpeg", "in dir/a.mp4", "out.mp4", "[0:v]eq=contrast=1.1[v]", c.seg_dur),
        expected);
  }
}

TEST(Builders, ProbeCommands) {
  // `0:a:0` has no `?` here, so ffmpeg fails when there is no audio stream; with one, a single
  // frame goes to the null muxer.
  EXPECT_EQ(has_audio_command("ff", "x.mp4"),
            (Args{"ff", "-hide_banner", "-loglevel", "error", "-i", "x.mp4", "-map", "0:a:0",
                  "-frames:a", "1", "-f", "null", "-"}));
  // There is no `-loglevel error` here, since it would hide the Duration line that
  // `banner_duration` reads.
  EXPECT_EQ(media_duration_command("ff", "x.mp4"), (Args{"ff", "-hide_banner", "-i", "x.mp4"}));
}

TEST(Builders, BannerDuration) {
  // Hours, minutes and seconds are summed: 01:02:03.50 gives 3600 + 120 + 3.5 = 3723.5. "N/A" or
  // no Duration line gives no value.
  static const struct {
    const char* banner;
    std::optional<double> seconds;
  } cases[] = {
      {"Input #0, mov,mp4, from 'a.mp4':\n  Duration: 00:00:08.00, start: 0.000000, bitrate: 1 "
       "kb/s",
       8.0},
      {"  Duration: 01:02:03.50, start", 3723.5},
      {"Duration:00:10:05", 605.0},
      {"  Duration: N/A, bitrate: N/A", std::nullopt},
      {"a.mp4: Invalid data found when processing input", std::nullopt},
      {"  Duration: 00:00:01.25\n  Duration: 00:00:09.00", 1.25},  // the first one counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    auto got = banner_duration(c.banner);
    // This must be an ASSERT: if only the result had a value, the comparison below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

TEST(Builders, FramesToSeconds) {
  EXPECT_DOUBLE_EQ(frames_to_seconds(120, 60), 2.0);
  EXPECT_DOUBLE_EQ(frames_to_seconds(120, 0), 2.0);  // an unknown rate counts as 60
  EXPECT_DOUBLE_EQ(frames_to_seconds(0, 30), 0.0);
  // A negative frame count is held at 0 seconds.
  EXPECT_DOUBLE_EQ(frames_to_seconds(-1, 30), 0.0);
  EXPECT_DOUBLE_EQ(frames_to_seconds(90, 30), 3.0);
}

TEST(Builders, ConcatAudioGraph) {
  // Output labels follow the segment number, input numbers count only segments with sound: the
  // third segment reads `[1:a:0]` and writes `[a2]`. `apad` before `atrim` fills short audio with
  // silence, so each part gets its exact length. The silent segment's 0.05 s is raised to 0.1 s.
  EXPECT_EQ(concat_audio_graph({true, false, true}, {2.0, 0.05, 1.2345678}),
            "[0:a:0]aresample=48000:async=0,aformat=channel_layouts=stereo,asetpts=PTS-STARTPTS,"
            "apad,atrim=duration=2.000000[a0];"
            "anullsrc=r=48000:cl=stereo:d=0.100000[a1];"
            "[1:a:0]aresample=48000:async=0,aformat=channel_layouts=stereo,asetpts=PTS-STARTPTS,"
            "apad,atrim=duration=1.234568[a2];"
            "[a0][a1][a2]concat=n=3:v=0:a=1,aresample=48000[a]");
}

TEST(Builders, ConcatAudioCommandNumbersOnlyAudioInputs) {
  // The silent s0.mp4 is not passed as an input, so s1.mp4 becomes input 0 and s2.mp4 input 1,
  // while `[a0]` is generated silence.
  Args cmd = concat_audio_command("ff", {"s0.mp4", "s1.mp4", "s2.mp4"}, {false, true, true},
                                  {1, 1, 1}, "out.m4a");
  Args head(cmd.begin(), cmd.begin() + 9);
  EXPECT_EQ(head, (Args{"ff", "-y", "-hide_banner", "-loglevel", "error", "-i", "s1.mp4", "-i",
                        "s2.mp4"}));
  EXPECT_EQ(cmd[9], "-filter_complex");
  EXPECT_NE(cmd[10].find("anullsrc=r=48000:cl=stereo:d=1.000000[a0]"), std::string::npos);
  EXPECT_NE(cmd[10].find("[0:a:0]aresample"), std::string::npos);
  EXPECT_NE(cmd[10].find("[1:a:0]aresample"), std::string::npos);
  EXPECT_EQ(Args(cmd.begin() + 11, cmd.end()),
            (Args{"-map", "[a]", "-c:a", "aac", "-ar", "48000", "out.m4a"}));
}

TEST(Builders, ConcatAudioRefusesBadLists) {
  try {
    concat_audio_command("ff", {}, {}, {}, "out.m4a");
    FAIL() << "an empty montage was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot concatenate audio without montage segments");
  }
  // Two files and two flags but one duration: lists of unequal length are refused.
  EXPECT_THROW(concat_audio_command("ff", {"a.mp4", "b.mp4"}, {true, true}, {1.0}, "o.m4a"), Error);
}

TEST(Builders, FilterPathEscaping) {
  // Colons and backslashes each gain a backslash, while spaces, commas, semicolons and brackets
  // pass unchanged. An apostrophe becomes `\'\''`, whose quotes close and reopen a surrounding
  // single-quoted value.
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/clips/a.mp4", "C\\:/clips/a.mp4"},
      {"/home/u/My Clips/a,b;c[1].mp4", "/home/u/My Clips/a,b;c[1].mp4"},
      {"/data/Tom's clips/a.mp4", "/data/Tom\\'\\''s clips/a.mp4"},
      {"/x/a:b:c.ttf", "/x/a\\:b\\:c.ttf"},
      {"/x/back\\slash.ttf", "/x/back\\\\slash.ttf"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_path(c.in), c.out) << c.in;
  // The path is normalised before it is escaped, so `/tmp/../tmp` shrinks to `/tmp`.
  EXPECT_EQ(detail::ff_filter_path("/tmp/../tmp/x:y.ttf"), "/tmp/x\\:y.ttf");
  // A relative path is made absolute. The result depends on the working directory, so only its
  // start and end are checked.
  std::string relative = detail::ff_filter_path("rel.ttf");
  EXPECT_EQ(relative.front(), '/');
  EXPECT_EQ(relative.substr(relative.size() - 8), "/rel.ttf");
}

TEST(Builders, Timestamps) {
  // Halves round to the even second: 2.5 gives 2 but 3.5 gives 4. Rounding comes before the split
  // into fields, so 59.6 carries into the minutes. Negative times become 0, and hours may grow
  // past two digits.
  static const struct {
    double seconds;
    const char* text;
  } to_text[] = {
      {0, "00:00:00"},   {83, "00:01:23"},   {3723, "01:02:03"}, {2.5, "00:00:02"},
      {3.5, "00:00:04"}, {59.6, "00:01:00"}, {-5, "00:00:00"},   {360000, "100:00:00"},
  };
  for (const auto& c : to_text) EXPECT_EQ(ts(c.seconds), c.text) << c.seconds;

  // Each colon multiplies the total so far by 60, with no limit on the number of fields: "1:1:1:1"
  // is 216000 + 3600 + 60 + 1. Surrounding white space is ignored.
  static const struct {
    const char* text;
    double seconds;
  } parsed[] = {
      {"83", 83},   {"1:23", 83},       {"1:02:03", 3723}, {" 1:02:03 \n", 3723},
      {"2.5", 2.5}, {"1:30.25", 90.25}, {"0:0:0", 0},      {"1:1:1:1", 216000 + 3600 + 60 + 1},
  };
  for (const auto& c : parsed) EXPECT_DOUBLE_EQ(parse_ts(c.text), c.seconds) << c.text;

  // Empty fields and trailing characters are refused, and so are hexadecimal, "inf" and "nan",
  // which `strtod` would accept.
  for (const char* bad : {"", "abc", "1:", ":30", "1::2", "1:2x", "0x10", "inf", "1:nan"})
    EXPECT_THROW(parse_ts(bad), Error) << bad;
}

}  // namespace
}  // namespace rvn::media
