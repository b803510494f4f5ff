// Whole montage renders through `reelvane render`, checked on the finished file itself: every kill
// flash and every cut flash must sit on a beat of the song's own (generated) grid as placed by
// the reported song offset, the cut out of the intro must land on the aligned rise, and the job's
// working folder must be gone whether the render worked or failed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/grade_lut.h"
#include "media/looks.h"
#include "media/mix_events.h"
#include "media/runner.h"
#include "render/montage.h"
#include "testkit/testkit.h"

namespace rvn::render {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

fs::path fixture(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / "index.json");
  Json index = Json::parse(in);
  return testkit::fixtures_dir() / index.at(name).at("file").get<std::string>();
}

Json truth(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / (name + ".json"));
  return Json::parse(in);
}

void ffmpeg(const std::vector<std::string>& args) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-y", "-hide_banner", "-loglevel", "error"};
  o.arguments.insert(o.arguments.end(), args.begin(), args.end());
  o.timeout_seconds = 120;
  auto r = core::run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// Mean luma of every frame, in presentation order.
std::vector<std::pair<double, double>> frame_luma(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-i",
                 file.string(),
                 "-vf",
                 "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-",
                 "-an",
                 "-f",
                 "null",
                 "-"};
  o.timeout_seconds = 300;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::pair<double, double>> out;
  std::istringstream lines(r.stdout_text);
  std::string line;
  double t = -1;
  static const std::regex pts(R"(pts_time:([0-9.]+))");
  static const std::regex yavg(R"(YAVG=([0-9.]+))");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, pts)) t = std::stod(m[1]);
    if (std::regex_search(line, m, yavg) && t >= 0) out.emplace_back(t, std::stod(m[1]));
  }
  return out;
}

// Frames that are much brighter than the frame before: the onset of each white flash.
std::vector<double> flash_onsets(const std::vector<std::pair<double, double>>& luma) {
  std::vector<double> onsets;
  for (size_t i = 1; i < luma.size(); ++i)
    if (luma[i].second - luma[i - 1].second > 12) onsets.push_back(luma[i].first);
  return onsets;
}

class RenderJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Flat grey footage: the only brightness changes are the flashes the montage adds.
    source_ = new fs::path(dir_->path() / "grey.mp4");
    ffmpeg({"-f", "lavfi", "-i", "color=c=0x404040:s=640x360:r=60:d=10", "-f", "lavfi", "-i",
            "sine=f=300:r=48000:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-shortest", source_->string()});
  }
  static void TearDownTestSuite() { delete source_; }

  RenderJob() : env_(testkit::isolated_env(root_.path())) {
    // Every ffmpeg run of the render is recorded (one file of arguments per run) and then run for
    // real: the wiring tests read the graphs and options the pipeline chose.
    fs::create_directories(root_ / "ffruns");
    fs::path wrapper = root_ / "ffmpeg-recorder";
    testkit::write_text(
        wrapper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done > \"" +
                     (root_ / "ffruns").string() + "/$$\"\nexec " + media::FF() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    env_["RVN_FFMPEG"] = wrapper.string();
    fs::create_directories(root_ / "data" / "imports");
    fs::copy_file(fixture("song_128bpm"), root_ / "data" / "imports" / "song_128bpm.wav");
    song_ = (root_ / "data" / "imports" / "song_128bpm.wav").string();
    out_ = root_ / "out";
  }

  core::ProcessResult render(const Json& spec) {
    testkit::write_text(root_ / "spec.json", spec.dump());
    return testkit::run_reelvane(
        {"render", (root_ / "spec.json").string(), "--out", out_.string(), "--name", "m.mp4"}, env_,
        900);
  }

  // The argument lists of every ffmpeg run so far (without the executable).
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(root_ / "ffruns")) {
      std::string text = testkit::read_text(e.path());
      std::vector<std::string> args;
      size_t at = 0;
      for (size_t sep; (sep = text.find('\037', at)) != std::string::npos; at = sep + 1)
        args.push_back(text.substr(at, sep - at));
      out.push_back(std::move(args));
    }
    return out;
  }

  bool working_folder_left() const {
    if (!fs::exists(out_)) return false;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().filename().string().rfind("_job_", 0) == 0) return true;
    return false;
  }

  static inline TempDir* dir_ = new TempDir();
  static inline fs::path* source_ = nullptr;
  TempDir root_;
  testkit::Env env_;
  std::string song_;
  fs::path out_;
};

TEST_F(RenderJob, EveryFlashLandsOnTheSongsBeatGrid) {
  std::string src = source_->string();
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0.55},
            {"intro", {{"src", src}, {"start", 0}, {"end", 8}}},
            {"clips",
             {{{"src", src}, {"start", 1.0}, {"end", 3.0}, {"kill", 2.0}},
              {{"src", src}, {"start", 3.0}, {"end", 4.5}, {"kill", nullptr}},
              {{"src", src}, {"start", 4.0}, {"end", 6.5}, {"kill", 5.5}},
              {{"src", src}, {"start", 5.0}, {"end", 7.5}, {"kill", 6.0}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  auto lines = core::split_lines(r.stdout_text);
  ASSERT_FALSE(lines.empty());
  fs::path montage = lines.back();
  EXPECT_EQ(montage, fs::absolute(out_ / "m.mp4"));
  ASSERT_TRUE(fs::exists(montage));
  EXPECT_FALSE(working_folder_left());

  // The log, in the pipeline's order.
  std::vector<std::string> expected_prefixes = {"  style RAZAVA ",
                                                "  exact track song_128bpm.wav",
                                                "  tempo 128BPM",
                                                "  INTRO buildup ",
                                                "  kill: grey.mp4 kill@2.00",
                                                "  clip (no kill): grey.mp4",
                                                "  kill: grey.mp4 kill@5.50",
                                                "  kill: grey.mp4 kill@6.00",
                                                "  sound design: ON gain=0.55 impacts=3",
                                                "  assembling (concat + drop-pin + SFX mux)...",
                                                "  SFX (RAZAVA): ",
                                                "  MONTAGE -> "};
  size_t at = 0;
  for (const std::string& line : lines)
    if (at < expected_prefixes.size() && line.rfind(expected_prefixes[at], 0) == 0) ++at;
  EXPECT_EQ(at, expected_prefixes.size())
      << "missing or out of order: "
      << expected_prefixes[std::min(at, expected_prefixes.size() - 1)] << "\n"
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("(2+2 beats;"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("(3 beats; clean cut)"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("(3+2 beats;"), std::string::npos);

  static const std::regex offset_re(R"(song offset ([0-9.]+)s: rise ([0-9.]+)s on ([0-9.]+)s)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.stdout_text, m, offset_re)) << r.stdout_text;
  double offset = std::stod(m[1]), rise = std::stod(m[2]), anchor = std::stod(m[3]);

  // Three kill flashes and the flash of each cut into a kill clip (the intro and the body clip
  // have none): six onsets, each on a beat of the generated song.
  std::vector<double> onsets = flash_onsets(frame_luma(montage));
  ASSERT_EQ(onsets.size(), 6u) << ::testing::PrintToString(onsets);
  // The grid the render snapped to: whole beats of the analysis's beat length from the aligned
  // rise (the same analysis of the same file).
  auto analysis = testkit::run_reelvane({"beats", song_}, env_, 120);
  ASSERT_EQ(analysis.exit_code, 0) << analysis.stderr_text;
  double bdur = Json::parse(analysis.stdout_text)["bdur"].get<double>();
  // A flash shows from the first frame at or after its kill time, which the look's graph writes
  // to the hundredth of a second: one frame plus that rounding is the finest a picture can say.
  const double frame = 1.0 / 60;
  const double tolerance = frame + 0.005;
  for (double t : onsets) {
    double beats_from_rise = (offset + t - rise) / bdur;
    double off_grid = std::abs(beats_from_rise - std::round(beats_from_rise)) * bdur;
    EXPECT_LE(off_grid, tolerance)
        << "flash at montage " << t << ", " << beats_from_rise << " beats from the rise";
  }
  // Against the generated song's true grid the tracker's own small error adds on top.
  std::vector<double> truth_beats = truth("song_128bpm")["beats"].get<std::vector<double>>();
  for (double t : onsets) {
    double nearest = 1e9;
    for (double b : truth_beats) nearest = std::min(nearest, std::abs(b - (offset + t)));
    EXPECT_LE(nearest, tolerance + 0.010) << "flash at montage " << t;
  }
  // The cut out of the intro is the anchor, and it carries the aligned rise.
  EXPECT_NEAR(onsets.front(), anchor, frame);
  EXPECT_NEAR(offset + onsets.front(), rise, frame);
}

// The value after `flag` in an argument list, or "".
std::string arg(const std::vector<std::string>& cmd, const std::string& flag) {
  for (size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == flag) return cmd[i + 1];
  return "";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The clip run that seeks its source to `ss` (within a millisecond).
const std::vector<std::string>* run_at(const std::vector<std::vector<std::string>>& runs,
                                       const std::string& source, double ss) {
  for (const auto& r : runs)
    if (arg(r, "-i") == source && !arg(r, "-ss").empty() && !arg(r, "-filter_complex").empty() &&
        std::abs(std::stod(arg(r, "-ss")) - ss) < 0.0015)
      return &r;
  return nullptr;
}

const std::vector<std::string>* run_with(const std::vector<std::vector<std::string>>& runs,
                                         const std::string& part) {
  for (const auto& r : runs)
    for (const auto& a : r)
      if (contains(a, part)) return &r;
  return nullptr;
}

size_t count_encodes(const std::vector<std::vector<std::string>>& runs) {
  size_t n = 0;
  for (const auto& r : runs)
    if (arg(r, "-c:v") == "libx264") ++n;
  return n;
}

// A graph graded in `key`'s look: the grade's YUV filters, then its RGB part drawn from the
// look's own table (never the colorbalance filter it stands for).
bool graded_in(const std::string& graph, std::string_view key) {
  const media::Look& look = media::get_look(key);
  const std::string_view tail = media::grade_rgb_tail(look);
  const std::string yuv(look.grade.substr(0, look.grade.size() - tail.size()));
  return contains(graph, yuv) && contains(graph, fmt::format("_m_clut_{}.ppm", key)) &&
         !contains(graph, "colorbalance=");
}

std::string whip(int d) { return "+" + std::to_string(d) + "*((lt((t),0.16))*(1-(t)/0.16))"; }

// Mono samples at 8 kHz of a file's sound.
std::vector<float> samples(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-hide_banner", "-loglevel", "error", "-i", file.string(), "-ac", "1", "-ar",
                 "8000",         "-f",        "f32le", "-"};
  o.timeout_seconds = 120;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<float> out(r.stdout_text.size() / sizeof(float));
  std::memcpy(out.data(), r.stdout_text.data(), out.size() * sizeof(float));
  return out;
}

double rms(const std::vector<float>& s, double from, double to) {
  size_t a = static_cast<size_t>(std::max(0.0, from) * 8000), b = static_cast<size_t>(to * 8000);
  double sum = 0;
  size_t n = 0;
  for (size_t i = a; i < b && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / n) : 0;
}

double luma_at(const std::vector<std::pair<double, double>>& luma, double t) {
  double best = 1e9, y = -1;
  for (const auto& [ft, fy] : luma)
    if (std::abs(ft - t) < best) best = std::abs(ft - t), y = fy;
  return y;
}

double duration(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = "ffprobe";
  o.arguments = {"-v",  "error",   "-show_entries", "format=duration",
                 "-of", "csv=p=0", file.string()};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return std::stod(r.stdout_text);
}

// Text read by Tesseract from the outro's message panel (top right) at montage second `t`.
std::string message_panel_text(const fs::path& montage, double t, const fs::path& dir) {
  fs::path png = dir / "panel.png";
  ffmpeg({"-ss", fmt::format("{:.3f}", t), "-i", montage.string(), "-frames:v", "1", "-vf",
          "crop=560:100:1340:26,scale=iw*2:-1,format=gray,negate", png.string()});
  core::SpawnOptions o;
  o.executable = "tesseract";
  o.arguments = {png.string(), "-", "--psm", "7"};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return core::upper(r.stdout_text);
}

// One render serves every row: whips cycled from the first segment without an intro, a clip in
// another style's look (with its slow motion, impact policy and SFX weight), a declared section
// change, per-clip volume, a clip caption drawn in its clip's run, the style's own song for an
// empty song field, sound design off, one encode per clip and a copied join, and the last-clip
// outro drawn over the final segment only.
TEST_F(RenderJob, WiringWithoutIntroAndTheLastClipOutro) {
  std::string src = source_->string();
  fs::path stub = testkit::source_root() / "tests/stubs/yt-dlp";
  testkit::write_text(root_ / "search.json",
                      R"j({"entries":[{"id":"rn1","title":"Lil Tecca - Ransom (Official Audio)",)j"
                      R"j("uploader":"Lil Tecca"}]})j");
  env_["RVN_YTDLP"] = stub.string();
  env_["YTDLP_STUB_LOG"] = (root_ / "ytdlp.jsonl").string();
  env_["YTDLP_STUB_SEARCH"] = (root_ / "search.json").string();
  env_["YTDLP_STUB_AUDIO"] = song_;
  Json valorant_kill{
      {"src", src},          {"start", 1.0}, {"end", 3.0},     {"kill", 2.0},
      {"style", "VALORANT"}, {"vol", 0.5},   {"kind", "elim"}, {"caption", {{"text", "hey"}}}};
  Json spec{
      {"style", "HYPE"},
      {"song", ""},
      {"sfx_gain", 0},
      {"outro", true},
      {"handle", "@me"},
      {"clips",
       {{{"src", src}, {"start", 0.5}, {"end", 1.5}, {"kill", nullptr}},
        valorant_kill,
        {{"src", src}, {"start", 3.0}, {"end", 4.5}, {"kill", 3.8}},
        {{"src", src}, {"start", 5.0}, {"end", 6.0}, {"kill", nullptr}, {"section_change", true}},
        {{"src", src}, {"start", 6.0}, {"end", 8.5}, {"kill", 6.5}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  fs::path montage = out_ / "m.mp4";
  ASSERT_TRUE(fs::exists(montage));
  EXPECT_FALSE(working_folder_left());
  auto all = runs();
  const double beat = 60.0 / 128;

  // The style's own song, searched and fetched for the empty song field.
  EXPECT_TRUE(contains(log, "  style HYPE  |  music 'lil tecca ransom'")) << log;
  EXPECT_TRUE(contains(testkit::read_text(root_ / "ytdlp.jsonl"), "ytsearch20:lil tecca ransom"));

  // Whips: none on the first segment, then (90,0), (-90,0), (0,-70), (0,70) in timeline order.
  static const struct {
    const char* what;
    double ss;
    std::vector<std::string> has, lacks;
  } clips[] = {
      {"first body clip", 0.5, {"tmix=frames=2,", "scale=1920:1080,"}, {"crop=", "(lt((t),0.16))"}},
      {"VALORANT kill", 2.0 - 2 * beat, {"x='192+", whip(90), "minterpolate"}, {whip(-90)}},
      {"HYPE kill", 3.8 - 2 * beat, {whip(-90), "unsharp=5:5:0.7:5:5:0.0"}, {"minterpolate"}},
      {"section change",
       5.0,
       {"y='108" + whip(-70) + "'", "eq=brightness=0.4:enable='lt(t,0.05)'"},
       {}},
      {"last kill", 6.5 - beat, {"y='108+", whip(70)}, {}},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.what);
    const auto* run = run_at(all, src, c.ss);
    ASSERT_TRUE(run) << "no graded cut at " << c.ss;
    std::string graph = arg(*run, "-filter_complex");
    for (const auto& part : c.has) EXPECT_TRUE(contains(graph, part)) << part << "\n" << graph;
    for (const auto& part : c.lacks) EXPECT_FALSE(contains(graph, part)) << part << "\n" << graph;
  }
  // The VALORANT clip is graded in VALORANT's look, the others in the montage's.
  const auto* valorant = run_at(all, src, 2.0 - 2 * beat);
  ASSERT_TRUE(valorant);
  EXPECT_TRUE(graded_in(arg(*valorant, "-filter_complex"), "VALORANT"));
  EXPECT_TRUE(graded_in(arg(*run_at(all, src, 3.8 - 2 * beat), "-filter_complex"), "HYPE"));

  // Its impact policy and SFX weight: the first impact of the mix carries them.
  media::ImpactProfile valorant_profile = media::detail::impact_profile(valorant_kill, "HYPE");
  double valorant_weight = media::detail::event_sfx_weight(&valorant_kill, "HYPE", "impact");
  Json plain_kill{{"src", src}, {"kill", 3.8}};
  ASSERT_NE(valorant_weight, media::detail::event_sfx_weight(&plain_kill, "HYPE", "impact"))
      << "the styles' weights must differ for this row to mean anything";
  const auto* mix = run_with(all, "sidechaincompress");
  ASSERT_TRUE(mix);
  std::string mix_graph = arg(*mix, "-filter_complex");
  EXPECT_TRUE(contains(
      mix_graph, fmt::format("[i0]volume={:.3f},", valorant_profile.accent * valorant_weight)))
      << mix_graph;
  EXPECT_TRUE(contains(log, "kill: grey.mp4 kill@2.00  seg ")) << log;

  // Per-clip volume: one window at 0.5, and the log says so.
  EXPECT_TRUE(contains(log, "  per-clip volume: 1 clip(s) re-leveled")) << log;
  EXPECT_TRUE(contains(mix_graph, "volume=0.500:enable='between(t,")) << mix_graph;

  // Sound design off: the accent buses are silent and no outro accent is laid.
  EXPECT_TRUE(contains(log, "  sound design: OFF gain=0.00 impacts=3")) << log;
  EXPECT_TRUE(contains(mix_graph, "volume=" + core::num(0.0) + ",asplit=")) << mix_graph;
  EXPECT_FALSE(contains(mix_graph, "[outrohit]"));

  // The caption rides in its clip's own run, and only there.
  EXPECT_TRUE(contains(log, "  clip treatment (caption) of grey.mp4\n")) << log;
  EXPECT_TRUE(contains(arg(*valorant, "-filter_complex"), ":text=hey:"));
  for (double ss : {0.5, 3.8 - 2 * beat, 5.0, 6.5 - beat})
    EXPECT_FALSE(contains(arg(*run_at(all, src, ss), "-filter_complex"), "drawtext")) << ss;

  // One encode per clip, a copied join, and the outro's pass over the final segment only.
  EXPECT_TRUE(run_with(all, "_r_list.txt") && arg(*run_with(all, "_r_list.txt"), "-c:v") == "copy");
  EXPECT_EQ(count_encodes(all), 5u + 1u);
  const auto* finish = run_with(all, "fade=t=out");
  ASSERT_TRUE(finish);
  ASSERT_FALSE(arg(*finish, "-ss").empty()) << "the outro alone re-encodes the final segment";
  const double F = std::stod(arg(*finish, "-ss"));  // where the final segment starts
  EXPECT_TRUE(contains(log, "  outro on final clip ")) << log;

  // The picture: the kill of the final segment keeps its full flash, the hold (from the kill +
  // 0.35 s) darkens, the message is on screen, and the picture ends black.
  auto luma = frame_luma(montage);
  ASSERT_FALSE(luma.empty());
  std::vector<double> onsets = flash_onsets(luma);
  // The final kill sits one beat in; the HYPE kill before it (2+1 beats, then a two-beat body
  // clip) three beats before the final segment.
  double last_onset = -1, earlier_onset = -1;
  for (double t : onsets) {
    if (std::abs(t - (F + beat)) < 0.03) last_onset = t;
    if (std::abs(t - (F - 3 * beat)) < 0.03) earlier_onset = t;
  }
  ASSERT_GE(last_onset, 0) << "no flash on the final kill " << ::testing::PrintToString(onsets);
  ASSERT_GE(earlier_onset, 0) << ::testing::PrintToString(onsets);
  EXPECT_NEAR(luma_at(luma, last_onset), luma_at(luma, earlier_onset), 2.0)
      << "the final kill's flash must be as bright as the same kind of flash earlier";
  double before_hold = luma_at(luma, F + beat + 0.25);
  double in_hold = luma_at(luma, F + beat + 0.45);
  EXPECT_LT(in_hold, before_hold - 8) << "the hold darkens the picture";
  EXPECT_LE(luma.back().second, 17.5) << "the montage ends black";
  std::string text = message_panel_text(montage, F + beat + 0.45, root_.path());
  EXPECT_TRUE(contains(text, "THANKS") && contains(text, "WATCHING")) << text;

  // The sound fades over the last 0.75 s (the room after the final kill allows it all).
  auto pcm = samples(montage);
  double T = pcm.size() / 8000.0;
  double level = rms(pcm, T - 1.5, T - 0.8);
  ASSERT_GT(level, 0.01);
  EXPECT_GT(rms(pcm, T - 0.75, T - 0.5), 0.45 * level) << "faded too early";
  EXPECT_LT(rms(pcm, T - 0.06, T - 0.005), 0.25 * level) << "not faded at the end";
}

// One render serves the PRISTINE rows and the intro: 384k sound, sound fades folded into the mix,
// the picture fade-in in the finishing pass, fade_out ignored under an outro, an outro without
// message or handle that decorates but lays no accent, an intro window shorter than the drop (used
// whole), and the first clip after the intro whipped (90,0) with a kill-cut whoosh.
TEST_F(RenderJob, WiringPristineWithIntro) {
  std::string src = source_->string();
  Json spec{{"style", "PRISTINE"},
            {"song", song_},
            {"sfx_gain", 0.5},
            {"fade_in", 0.5},
            {"fade_out", 2.0},
            {"outro", true},
            {"outro_text", ""},
            {"handle", ""},
            {"intro", {{"src", src}, {"start", 1.0}, {"end", 3.0}}},
            {"clips", {{{"src", src}, {"start", 1.0}, {"end", 3.0}, {"kill", 2.0}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  auto all = runs();

  auto analysis = testkit::run_reelvane({"beats", song_}, env_, 120);
  ASSERT_EQ(analysis.exit_code, 0) << analysis.stderr_text;
  Json bm = Json::parse(analysis.stdout_text);
  double Q = quantise(bm["drop"].get<double>(), bm["bdur"].get<double>(), 2);
  ASSERT_GT(Q, 2.0);
  const auto* intro = run_at(all, src, 1.0);
  ASSERT_TRUE(intro) << "the intro window is shorter than the drop's " << Q << " s";
  EXPECT_NEAR(std::stod(arg(*intro, "-t")), 2.0, 0.0015);
  EXPECT_TRUE(contains(log, "  INTRO buildup 2.0s")) << log;
  EXPECT_FALSE(contains(arg(*intro, "-filter_complex"), "tmix"));
  const auto* kill = run_at(all, src, 2.0 - 2 * bm["bdur"].get<double>());
  ASSERT_TRUE(kill);
  EXPECT_TRUE(contains(arg(*kill, "-filter_complex"), whip(90)));

  const auto* mix = run_with(all, "sidechaincompress");
  ASSERT_TRUE(mix);
  std::string mix_graph = arg(*mix, "-filter_complex");
  EXPECT_EQ(arg(*mix, "-b:a"), "384k");
  EXPECT_TRUE(contains(mix_graph, "[a]afade=in:st=0:d=0.500,afade=out:st=")) << mix_graph;
  EXPECT_TRUE(contains(mix_graph, "[afinal]"));
  EXPECT_TRUE(contains(mix_graph, "asplit=1[w0]")) << "one kill-cut whoosh, at the drop";
  EXPECT_FALSE(contains(mix_graph, "[outrohit]")) << "an outro without identity lays no accent";
  EXPECT_FALSE(run_with(all, "_faded.mp4")) << "no fade pass after the mix";

  const auto* finish = run_with(all, "fade=t=out");
  ASSERT_TRUE(finish);
  std::string g = arg(*finish, "-filter_complex");
  EXPECT_TRUE(arg(*finish, "-ss").empty()) << "a fade-in reaches back to the start";
  EXPECT_TRUE(contains(g, "fade=in:st=0:d=0.500")) << g;
  EXPECT_FALSE(contains(g, "fade=out:st=")) << "fade_out is ignored under an outro: " << g;
  EXPECT_TRUE(contains(g, "eq=brightness=-0.02:contrast=1.0")) << g;
  EXPECT_FALSE(contains(g, "drawtext")) << g;
  EXPECT_EQ(count_encodes(all), 2u + 1u);
  EXPECT_TRUE(contains(log, "  outro on final clip ")) << log;
}

// The tail replay: the montage grows by a replay of the final segment's last 3 to 5 s (the whole
// segment when it is shorter), cut from that segment, with no whoosh into it.
TEST_F(RenderJob, TailReplayAppendsTheTail) {
  std::string src = source_->string();
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0.5},
            {"outro", true},
            {"outro_mode", "Tail_Replay"},
            {"outro_text", "GG"},
            {"clips",
             {{{"src", src}, {"start", 1.0}, {"end", 3.0}, {"kill", 2.0}},
              {{"src", src}, {"start", 3.0}, {"end", 7.0}, {"kill", 4.0}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  EXPECT_TRUE(contains(log, "  outro legacy replay tail 3.")) << log;
  EXPECT_TRUE(contains(log, "cut accents=1")) << "no whoosh into the tail: " << log;
  auto all = runs();
  const std::vector<std::string>* tail = nullptr;
  for (const auto& run : all)
    if (!run.empty() && contains(run.back(), "_m_outro_tail.mp4")) tail = &run;
  ASSERT_TRUE(tail);
  EXPECT_TRUE(contains(arg(*tail, "-i"), "_m_seg02.mp4"));
  EXPECT_TRUE(contains(arg(*tail, "-filter_complex"), "text=GG:"));
  // Kill clips of 2+2 and 2+6 beats; the final one (3.75 s) is replayed whole.
  double beat = 60.0 / 128;
  EXPECT_NEAR(duration(out_ / "m.mp4"), 4 * beat + 2 * 8 * beat, 0.05);
}

// Text read by Tesseract from the box `crop` (an ffmpeg crop) of the frame at montage second `t`,
// bright ink on a darker picture, upper-cased with blanks removed.
std::string read_box(const fs::path& montage, double t, const std::string& crop,
                     const fs::path& dir) {
  fs::path png = dir / "box.png";
  ffmpeg({"-ss", fmt::format("{:.3f}", t), "-i", montage.string(), "-frames:v", "1", "-vf",
          crop + ",format=gray,lutyuv=y='if(gt(val,150),0,255)'", png.string()});
  core::SpawnOptions o;
  o.executable = "tesseract";
  o.arguments = {png.string(), "-", "--psm", "7"};
  o.environment = {{"OMP_THREAD_LIMIT", "1"}};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string text;
  for (char c : core::upper(r.stdout_text))
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  return text;
}

// The title and the kill counter, burned by the one finishing pass: the title stands at the
// centre over its window only, and the counter in the top-right corner steps 1, 2, 3 at each
// kill's frame (read back by OCR from the delivered file).
TEST_F(RenderJob, TitleAndCounterAreBurnedInTheFinishingPass) {
  std::string src = source_->string();
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0},
            {"title", "Nova"},
            {"fortnite_intro", true},
            {"title_style", "clean"},
            {"title_dur", 1.6},
            {"counter", true},
            {"counter_anim", "clean"},
            {"clips",
             {{{"src", src}, {"start", 1.0}, {"end", 2.0}, {"kill", 1.5}},
              {{"src", src}, {"start", 3.0}, {"end", 4.0}, {"kill", 3.5}},
              {{"src", src}, {"start", 5.0}, {"end", 7.0}, {"kill", 5.5}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  fs::path montage = out_ / "m.mp4";
  EXPECT_TRUE(contains(log, "  animated intro title: clean/default 0.00-1.60s (")) << log;
  EXPECT_TRUE(contains(log, "  added intro title + kill counter")) << log;
  EXPECT_FALSE(working_folder_left());

  // One encode per clip and one finishing pass that carries the burn-in.
  auto all = runs();
  EXPECT_EQ(count_encodes(all), 3u + 1u);
  const auto* finish = run_with(all, "ass=filename=");
  ASSERT_TRUE(finish);
  EXPECT_TRUE(arg(*finish, "-ss").empty()) << "a title from 0 re-encodes the whole picture";

  // The kills on the montage clock, from the segments the log reports in timeline order.
  const double beat = 60.0 / 128;
  static const std::regex seg_re(R"(kill: \S+ kill@[0-9.]+  seg ([0-9.]+)s \((\d+)\+\d+ beats)");
  std::vector<double> kills;
  double at = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), seg_re), end; it != end; ++it) {
    kills.push_back(at + std::stod((*it)[2]) * beat);
    at += std::stod((*it)[1]);
  }
  ASSERT_EQ(kills.size(), 3u) << log;

  const std::string counter_box = "crop=420:170:1480:30";
  auto digits = [](const std::string& text) {
    std::string d;
    for (char c : text)
      if (std::isdigit(static_cast<unsigned char>(c))) d += c;
    return d;
  };
  EXPECT_EQ(digits(read_box(montage, kills[0] - 0.2, counter_box, root_.path())), "")
      << "no counter before the first kill";
  for (size_t i = 0; i < kills.size(); ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1) + " at " + std::to_string(kills[i]));
    std::string after = read_box(montage, kills[i] + 0.2, counter_box, root_.path());
    EXPECT_TRUE(contains(after, "ELIMS")) << after;
    EXPECT_EQ(digits(after), std::to_string(i + 1)) << after;
    if (i + 1 < kills.size()) {
      std::string before_next = read_box(montage, kills[i + 1] - 0.1, counter_box, root_.path());
      EXPECT_EQ(digits(before_next), std::to_string(i + 1)) << before_next;
    }
  }

  // The title at the centre inside its window, gone after it.
  const std::string centre = "crop=800:175:560:400";
  EXPECT_EQ(read_box(montage, 1.0, centre, root_.path()), "NOVA");
  EXPECT_FALSE(contains(read_box(montage, kills[2] + 0.5, centre, root_.path()), "NOVA"));
}

// Mean red, green and blue of the box `crop` (an ffmpeg crop) at montage second `t`.
std::array<double, 3> mean_rgb(const fs::path& montage, double t, const std::string& crop) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-ss",
                 fmt::format("{:.3f}", t),
                 "-i",
                 montage.string(),
                 "-frames:v",
                 "1",
                 "-vf",
                 crop,
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "rgb24",
                 "-"};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::array<double, 3> sum{0, 0, 0};
  size_t n = r.stdout_text.size() / 3;
  for (size_t i = 0; i < n * 3; ++i) sum[i % 3] += static_cast<unsigned char>(r.stdout_text[i]);
  for (double& v : sum) v /= std::max<size_t>(1, n);
  return sum;
}

// Three clips of the same grey footage: the first warmed and captioned, the second shrunk over a
// red canvas under an oval mask, the third untreated (its blank caption draws nothing). Each
// treatment is drawn in its own clip's run and nowhere else.
TEST_F(RenderJob, ClipTreatmentsRideInTheirClipsOwnRun) {
  std::string src = source_->string();
  Json treated_a{{"src", src},
                 {"start", 1.0},
                 {"end", 2.0},
                 {"kill", 1.5},
                 {"adjustment", {{"preset", "warm"}, {"strength", 1}}},
                 {"caption", {{"text", " TOP   FRAG "}, {"animation", "none"}}}};
  Json treated_b{{"src", src},
                 {"start", 3.0},
                 {"end", 4.0},
                 {"kill", 3.5},
                 {"canvas", {{"mode", "color"}, {"color", "#C02020"}, {"scale", 0.5}}},
                 {"mask", {{"type", "ellipse"}, {"x", 0.05}, {"y", 0.05}, {"w", 0.9}, {"h", 0.9}}}};
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0},
            {"clips",
             {treated_a, treated_b,
              {{"src", src},
               {"start", 5.0},
               {"end", 6.5},
               {"kill", 5.5},
               {"caption", {{"text", "   "}}}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  fs::path montage = out_ / "m.mp4";
  EXPECT_TRUE(contains(log, "  clip treatment (adjustment, caption) of grey.mp4\n")) << log;
  EXPECT_TRUE(contains(log, "  clip treatment (canvas, mask) of grey.mp4\n")) << log;
  // The third clip's blank caption was sent and draws nothing: said once, and only for it.
  EXPECT_TRUE(contains(log, "  clip treatment (caption) of grey.mp4 not drawn (nothing to draw)\n"))
      << log;
  EXPECT_EQ(log.find(" not drawn"), log.rfind(" not drawn")) << log;

  // No encode of their own: one run per clip, and the untreated clip's graph has none of them.
  auto all = runs();
  EXPECT_EQ(count_encodes(all), 3u);
  const double beat = 60.0 / 128;
  const auto* untreated = run_at(all, src, 5.5 - beat);
  ASSERT_TRUE(untreated);
  for (const char* part : {"drawtext", "[rvnbase]", "[rvnmaskin]", "colorbalance=rs=0.100"})
    EXPECT_FALSE(contains(arg(*untreated, "-filter_complex"), part)) << part;

  // Where each segment starts on the montage clock.
  static const std::regex seg_re(R"(kill: \S+ kill@[0-9.]+  seg ([0-9.]+)s)");
  std::vector<double> starts;
  double at = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), seg_re), end; it != end; ++it) {
    starts.push_back(at);
    at += std::stod((*it)[1]);
  }
  ASSERT_EQ(starts.size(), 3u) << log;
  const double a = starts[0] + 0.25, b = starts[1] + 0.25, c = starts[2] + 0.25;

  // The warm clip is redder and less blue than the same footage untreated.
  const std::string middle = "crop=400:300:760:300";
  auto warm = mean_rgb(montage, a, middle);
  auto plain = mean_rgb(montage, c, middle);
  EXPECT_GT((warm[0] - warm[2]) - (plain[0] - plain[2]), 8.0)
      << "warm " << warm[0] << "/" << warm[2] << ", untreated " << plain[0] << "/" << plain[2];

  // The caption is on its clip only.
  const std::string caption_box = "crop=1000:140:460:700";
  EXPECT_EQ(read_box(montage, a, caption_box, root_.path()), "TOPFRAG");
  EXPECT_FALSE(contains(read_box(montage, c, caption_box, root_.path()), "FRAG"));

  // The canvas clip: the grey picture at half size in the middle, the red canvas around it
  // inside the oval, black where the mask hides the corners.
  auto centre = mean_rgb(montage, b, "crop=200:200:860:440");
  EXPECT_LT(centre[0] - centre[1], 20.0) << "the footage, not the canvas, in the middle";
  EXPECT_LT(centre[0], 120.0);
  auto canvas = mean_rgb(montage, b, "crop=100:100:250:490");
  EXPECT_GT(canvas[0], 150.0);
  EXPECT_LT(canvas[1], 80.0);
  // Outside the oval (a corner, the left edge at mid-height): black.
  const std::string left_edge = "crop=60:100:20:490";
  for (const std::string& box : {std::string("crop=100:100:0:0"), left_edge})
    for (double v : mean_rgb(montage, b, box)) EXPECT_LT(v, 4.0) << box;
  // The same places of the untreated clip: the footage, neither red nor masked black.
  auto open_band = mean_rgb(montage, c, "crop=100:100:250:490");
  EXPECT_LT(open_band[0] - open_band[1], 20.0);
  auto open_edge = mean_rgb(montage, c, left_edge);
  EXPECT_GT(open_edge[0] + open_edge[1] + open_edge[2], 15.0)
      << open_edge[0] << "/" << open_edge[1] << "/" << open_edge[2];
}

// Power of the `hz` component of mono 8 kHz samples between `from` and `to` seconds.
double tone_power(const std::vector<float>& s, double hz, double from, double to) {
  size_t a = static_cast<size_t>(std::max(0.0, from) * 8000), b = static_cast<size_t>(to * 8000);
  double w = 2 * M_PI * hz / 8000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = a; i < b && i < s.size(); ++i, ++n) {
    double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return n ? (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(n) * n) : 0;
}

// One layer of each kind, drawn by the one finishing pass: the picture and the video lane only
// inside their boxes and windows, the text readable, the flash over its window, the sound accent
// heard at its time; a picture outside the allowed folders is refused and said so.
TEST_F(RenderJob, LayersOfEachKindAreDrawnInTheFinishingPass) {
  std::string src = source_->string();
  fs::path imports = root_ / "data" / "imports";
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x00C000:s=200x200:d=0.1", "-frames:v", "1",
          (imports / "green.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x0000E0:s=320x180:r=30:d=2", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", (imports / "blue.mp4").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=1500:r=48000:d=0.5", (imports / "beep.wav").string()});
  ffmpeg({"-f", "lavfi", "-i", "color=c=0xC00000:s=200x200:d=0.1", "-frames:v", "1",
          (root_ / "outside.png").string()});
  Json spec{{"style", "RAZAVA"},
            {"song", song_},
            {"sfx_gain", 0},
            {"clips",
             {{{"src", src}, {"start", 1.0}, {"end", 3.0}, {"kill", 1.5}},
              {{"src", src}, {"start", 3.0}, {"end", 5.0}, {"kill", 3.5}}}},
            {"image_layers",
             {{{"path", "/media/green.png"},
               {"start", 0.5},
               {"duration", 1.0},
               {"x", 0},
               {"y", 0},
               {"width", 20}},
              {{"path", (root_ / "outside.png").string()}, {"start", 0}, {"duration", 3}}}},
            {"video_layers",
             {{{"src", "/media/blue.mp4"},
               {"start", 0.3},
               {"duration", 1.0},
               {"x", 100},
               {"y", 100},
               {"width", 25}}}},
            {"text_layers",
             {{{"text", "ROYALE"},
               {"start", 2.0},
               {"duration", 1.2},
               {"y", 20},
               {"size", 96},
               {"inAnimation", "none"}}}},
            {"effect_layers",
             {{{"effect", "flash"}, {"start", 3.0}, {"duration", 0.2}, {"strength", 1}}}},
            {"audio_layers",
             {{{"path", "/media/beep.wav"}, {"start", 2.8}, {"duration", 0.4}, {"volume", 2}}}}};
  auto r = render(spec);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string& log = r.stdout_text;
  fs::path montage = out_ / "m.mp4";
  for (const char* line : {"  added 1 authored video layer(s)",
                           "  added 1 imported picture layer(s) and 0 built-in sticker layer(s)",
                           "  added 1 timeline effect layer(s)", "  added 1 timeline text layer(s)",
                           "  added 1 timeline audio layer(s)", "  picture layer #2 skipped: "})
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  auto all = runs();
  EXPECT_EQ(count_encodes(all), 2u + 1u) << "the layers add the finishing pass's one encode";
  EXPECT_FALSE(run_with(all, "outside.png"));

  // The picture: green in the top-left corner inside its window only.
  auto green_in = mean_rgb(montage, 1.0, "crop=100:100:100:100");
  auto green_out = mean_rgb(montage, 2.6, "crop=100:100:100:100");
  EXPECT_GT(green_in[1], 150.0);
  EXPECT_LT(green_in[0], 60.0);
  EXPECT_LT(green_out[1], 100.0);
  // The video lane: blue in its bottom-right box while it plays, the footage elsewhere.
  auto blue_in = mean_rgb(montage, 0.8, "crop=100:100:1600:900");
  auto blue_out = mean_rgb(montage, 2.6, "crop=100:100:1600:900");
  auto beside = mean_rgb(montage, 0.8, "crop=100:100:1200:900");
  EXPECT_GT(blue_in[2], 150.0);
  EXPECT_LT(blue_in[0], 60.0);
  EXPECT_LT(blue_out[2], 100.0);
  EXPECT_LT(beside[2], 100.0);
  // The text, upper third, centred.
  EXPECT_EQ(read_box(montage, 2.6, "crop=800:160:560:136", root_.path()), "ROYALE");
  EXPECT_FALSE(contains(read_box(montage, 1.0, "crop=800:160:560:136", root_.path()), "ROYALE"));
  // The flash brightens the whole frame over its window.
  auto flash = mean_rgb(montage, 3.1, "crop=400:300:760:390");
  auto after = mean_rgb(montage, 3.5, "crop=400:300:760:390");
  EXPECT_GT(flash[1], after[1] + 60) << flash[1] << " vs " << after[1];
  // The sound accent: a 1500 Hz tone from 2.8 s, nowhere else.
  auto pcm = samples(montage);
  double during = tone_power(pcm, 1500, 2.85, 3.15), before = tone_power(pcm, 1500, 1.0, 2.5);
  EXPECT_GT(during, 20 * before) << during << " vs " << before;
}

TEST_F(RenderJob, RefusalsAndFailuresLeaveNoWorkingFolder) {
  testkit::write_text(root_ / "broken.mp4", "not a video");
  std::string broken = (root_ / "broken.mp4").string();
  static const struct {
    const char* what;
    Json clips;
    const char* message;
  } cases[] = {
      {"no clips", Json::array(), "job spec has no kill clips"},
      {"no kill",
       Json::array({Json{{"src", "/x.mp4"}, {"start", 0}, {"end", 2}, {"kill", nullptr}}}),
       "a montage needs at least one KILL clip (the drop lands on the first kill)"},
      {"unreadable clip", Json::array({Json{{"src", ""}, {"start", 0}, {"end", 2}, {"kill", 1}}}),
       "cut broken.mp4 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json clips = c.clips;
    if (std::string(c.what) == "unreadable clip") clips[0]["src"] = broken;
    auto r = render(Json{{"song", song_}, {"clips", clips}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text.rfind(c.message, 0), 0u) << r.stderr_text;
    EXPECT_FALSE(working_folder_left());
    EXPECT_FALSE(fs::exists(out_ / "m.mp4"));
  }
}

}  // namespace
}  // namespace rvn::render
