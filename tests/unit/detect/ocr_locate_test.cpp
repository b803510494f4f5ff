// The OCR adapter on rendered HUD text, the frame walk of `locate` (with a counting engine, so
// the sampling rules are checked without OCR cost), `locate` with real OCR on generated clips,
// and crop-frame extraction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "detect/locate.h"
#include "detect/ocr.h"
#include "testkit/testkit.h"

namespace rvn::detect {
namespace {

using testkit::fixture_file;
using testkit::fixture_truth;

std::string squashed(const std::string& s) {
  std::string out;
  for (char c : core::lower(s))
    if (c != ' ') out += c;
  return out;
}

cv::Mat frame_at(const fs::path& video, double t) {
  SampledVideo v(video);
  cv::Mat frame;
  int64_t index = 0;
  int64_t at = std::llround(t * v.fps());
  if (!v.next(std::max<int64_t>(1, at), &frame, &index)) return {};
  if (at > 0 && !v.next(at, &frame, &index)) return {};
  return frame;
}

Fracs pixel_box(const Json& box) {
  return {box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
}

bool inside(const Point& p, const Fracs& box) {
  return p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1;
}

// Child processes of this process that are still running (the frame decoder while a scan runs).
// The PP-OCR engine's helper (node) lives as long as its thread: it is no decoder.
long running_children() {
  auto children = testkit::child_processes();
  return std::count_if(children.begin(), children.end(),
                       [](const auto& c) { return c.name != "node" && c.state != 'Z'; });
}

TEST(OcrEngine, ReadsPopupLinesApartWithBoxesOnTheText) {
  fs::path video = fixture_file("hud_fortnite_popup");
  Json truth = fixture_truth("hud_fortnite_popup");
  cv::Mat frame = frame_at(video, 6.0);
  ASSERT_FALSE(frame.empty());
  // The elimination popup shows alone from 5.5 s; read a generous crop around it, as a detector
  // reads its region.
  const Json* popup = nullptr;
  for (const Json& p : truth["popups"])
    if (p["t0"].get<double>() == 5.5) popup = &p;
  ASSERT_NE(popup, nullptr);
  Fracs xp = pixel_box((*popup)["xp_box"]), words = pixel_box((*popup)["words_box"]);
  int x0 = static_cast<int>(xp.x0) - 60, y0 = static_cast<int>(xp.y0) - 40;
  cv::Mat region = frame(cv::Rect(x0, y0, 620, 200)).clone();
  // Crops are read as a block of lines (whole frames, with scattered text, in the locate tests).
  {
    OcrResult result = thread_engine(block_text()).read(region);
    const OcrDetection* xp_line = nullptr;
    const OcrDetection* word_line = nullptr;
    for (const OcrDetection& d : result) {
      std::string s = squashed(d.text);
      if (s.find("800xp") != std::string::npos) xp_line = &d;
      if (similarity(s, "elimination") >= 0.9) word_line = &d;
      EXPECT_GE(d.score, 0.0);
      EXPECT_LE(d.score, 1.0);
    }
    std::string read;
    for (const OcrDetection& d : result) read += "[" + d.text + "]";
    ASSERT_NE(xp_line, nullptr) << read;
    ASSERT_NE(word_line, nullptr) << read;
    Point a = xp_line->centre(), b = word_line->centre();
    EXPECT_TRUE(inside({a.x + x0, a.y + y0}, xp)) << a.x + x0 << "," << a.y + y0;
    EXPECT_TRUE(inside({b.x + x0, b.y + y0}, words)) << b.x + x0 << "," << b.y + y0;
  }
}

TEST(OcrEngine, ReadsBannerAndCounterDigitsFromPngAndNothingFromPlainPictures) {
  testkit::TempDir tmp;
  fs::path video = fixture_file("hud_fortnite_popup");
  Json truth = fixture_truth("hud_fortnite_popup");
  cv::Mat frame = frame_at(video, 11.5);
  // Centre banner (ELIMINATED with the victim's name below) in its fixed region.
  cv::Mat banner = crop(frame, Fracs{0.3, 0.58, 0.7, 0.73});
  std::string joined;
  for (const auto& d : thread_engine(block_text()).read(banner)) joined += squashed(d.text);
  EXPECT_NE(joined.find("eliminated"), std::string::npos) << joined;
  // Counter column, written as a PNG five times enlarged, as crop-frame extraction gives it.
  cv::Mat counter;
  cv::resize(crop(frame, Fracs{0.834, 0.02, 0.912, 0.076}), counter, cv::Size(), 5.0, 5.0,
             cv::INTER_CUBIC);
  fs::path png = tmp / "counter.png";
  ASSERT_TRUE(cv::imwrite(png.string(), counter));
  std::vector<std::string> numbers;
  OcrOptions digits = block_text();
  digits.charset = "0123456789";
  for (const auto& d : thread_engine(digits).read_file(png)) numbers.push_back(core::trim(d.text));
  EXPECT_EQ(numbers, (std::vector<std::string>{"3", "1"}));  // eliminations over knocks at 11.5 s
  // No text: plain gameplay reads as nothing; an undecodable file too.
  cv::Mat plain =
      crop(frame_at(fixture_file("gameplay_720p60"), 1.0), Fracs{0.55, 0.18, 0.88, 0.52});
  for (const auto& d : thread_engine(block_text()).read(plain))
    EXPECT_LT(squashed(d.text).size(), 4u) << d.text;
  testkit::write_text(tmp / "broken.png", "not a picture");
  EXPECT_TRUE(thread_engine().read_file(tmp / "broken.png").empty());
  EXPECT_TRUE(thread_engine().read(cv::Mat()).empty());
}

// Over a bright sky the brightness threshold alone keeps the scenery, which garbles the text
// (a distractor's rejection word is lost); with a rim contrast only shapes set off by a darker
// outline are read: the outlined line, and nothing from the sky without text.
TEST(OcrEngine, RimContrastReadsOutlinedTextOverABrightSky) {
  cv::Mat sky(120, 520, CV_8UC3);
  cv::RNG rng(7);
  for (int y = 0; y < sky.rows; ++y)
    for (int x = 0; x < sky.cols; ++x) {
      // A pale blue gradient with speckled texture, from just below the threshold to white.
      int v = 170 + (x * 60) / sky.cols + rng.uniform(0, 26);
      sky.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(v), cv::saturate_cast<uchar>(v - 30),
                    cv::saturate_cast<uchar>(v - 70));
    }
  auto line_over = [](const cv::Mat& scene) {
    cv::Mat out = scene.clone();
    for (int t : {10, 4})  // the outline first, then the letters on it
      cv::putText(out, "ELIMINATION ASSIST", {14, 75}, cv::FONT_HERSHEY_DUPLEX, 1.4,
                  t == 10 ? cv::Scalar(20, 20, 20) : cv::Scalar(255, 255, 255), t, cv::LINE_AA);
    return out;
  };
  OcrOptions rimmed = block_text();
  rimmed.min_rim_contrast = 60;
  // Tesseract's preprocessing settings are what is tested, whichever engine the detectors use.
  auto read = [](const OcrOptions& o, const cv::Mat& image) {
    std::string joined;
    for (const auto& d : make_tesseract_engine(o)->read(image)) joined += squashed(d.text);
    return joined;
  };
  std::string on_dark =
      read(rimmed, line_over(cv::Mat(sky.size(), CV_8UC3, cv::Scalar(40, 50, 30))));
  std::string on_sky = read(rimmed, line_over(sky));
  EXPECT_NE(on_dark.find("elimination"), std::string::npos) << on_dark;
  EXPECT_EQ(on_sky, on_dark);  // the sky adds and takes away nothing
  EXPECT_EQ(read(rimmed, sky), "");
  EXPECT_NE(read(block_text(), line_over(sky)), on_dark);  // the threshold alone reads the sky
}

TEST(OcrEngine, OneEnginePerThreadAndOptions) {
  OcrEngine* a = &thread_engine();
  EXPECT_EQ(a, &thread_engine());
  EXPECT_NE(a, &thread_engine(block_text()));
  OcrEngine* other = nullptr;
  std::thread([&] { other = &thread_engine(); }).join();
  EXPECT_NE(a, other);
}

// Counts the images it is given and reads nothing.
struct CountingEngine : OcrEngine {
  std::vector<cv::Size> sizes;
  OcrResult read(const cv::Mat& image) override {
    sizes.push_back(image.size());
    return {};
  }
};

TEST(Locate, SamplingLimitsAndLocking) {
  fs::path video = fixture_file("gameplay_1080p60");  // 8 s at 60 fps
  auto none = [](const OcrResult&, int, int) { return std::vector<Fracs>{}; };
  static const struct {
    const char* what;
    double scan_fps, max_scan_s;
    int max_frames, ocr_max_w;
    size_t calls;
    cv::Size size;
  } cases[] = {
      {"2 per second up to 3 s (0.0 ... 3.0)", 2.0, 3.0, 0, 1280, 7, {1280, 720}},
      {"frame limit first", 2.0, 420, 5, 1280, 5, {1280, 720}},
      {"no time limit: the whole video", 1.0, 0, 0, 1280, 8, {1280, 720}},
      {"never scaled down", 0.5, 420, 240, 0, 4, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingEngine ocr;
    LocateOptions o;
    o.scan_fps = c.scan_fps;
    o.max_scan_s = c.max_scan_s;
    o.max_frames = c.max_frames;
    o.ocr_max_w = c.ocr_max_w;
    o.ocr = &ocr;
    EXPECT_FALSE(locate(video, none, o));
    EXPECT_EQ(ocr.sizes.size(), c.calls);
    if (!ocr.sizes.empty()) {
      EXPECT_EQ(ocr.sizes[0], c.size);
    }
  }

  // One frame that yields four sightings ends the scan at once.
  CountingEngine ocr;
  LocateOptions o;
  o.ocr = &ocr;
  auto four = [](const OcrResult&, int W, int H) {
    EXPECT_EQ(W, 1280);
    EXPECT_EQ(H, 720);
    return std::vector<Fracs>{{0.6, 0.2, 0.7, 0.25},
                              {0.6, 0.26, 0.7, 0.3},
                              {0.6, 0.31, 0.7, 0.35},
                              {0.6, 0.36, 0.7, 0.4}};
  };
  auto region = locate(video, four, o);
  EXPECT_EQ(ocr.sizes.size(), 1u);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->hits, 4);
  EXPECT_EQ(region->source, "auto");

  // Too few sightings is absent, never a box around what little was seen.
  CountingEngine ocr2;
  o.ocr = &ocr2;
  o.need_hits = 3;
  o.max_frames = 2;
  auto one = [](const OcrResult&, int, int) { return std::vector<Fracs>{{0.6, 0.2, 0.7, 0.25}}; };
  EXPECT_FALSE(locate(video, one, o));
  EXPECT_EQ(ocr2.sizes.size(), 2u);

  // A file that cannot be opened yields no frames.
  CountingEngine ocr3;
  o.ocr = &ocr3;
  EXPECT_FALSE(locate("/nonexistent/clip.mp4", one, o));
  EXPECT_TRUE(ocr3.sizes.empty());
}

// An engine that reads `text` from the `from`-th read on (from 1; 0: never).
struct TextEngine : OcrEngine {
  std::string text;
  int from = 0;
  int reads = 0;
  TextEngine(std::string t, int f) : text(std::move(t)), from(f) {}
  OcrResult read(const cv::Mat&) override {
    ++reads;
    if (from == 0 || reads < from) return {};
    return {{{Point{0, 0}, Point{10, 0}, Point{10, 10}, Point{0, 10}}, text, 0.9}};
  }
};

TEST(Locate, ASecondLookRidesOnTheSameWalk) {
  fs::path video = fixture_file("gameplay_1080p60");  // 8 s at 60 fps
  // The first look's sighting lies left, the second's right.
  auto boxes = [](const OcrResult& r, int, int) {
    std::vector<Fracs> out;
    for (const OcrDetection& d : r)
      out.push_back(d.text == "first" ? Fracs{0.1, 0.2, 0.2, 0.3} : Fracs{0.6, 0.2, 0.7, 0.3});
    return out;
  };
  static const struct {
    const char* what;
    int first_from, second_from;
    int first_reads, second_reads;
    std::optional<double> x0;  // the region's left edge; absent: none located
  } cases[] = {
      // 3 s at 2 a second: frames 0.0 ... 3.0, the second look on 0.0, 1.0, 2.0 and 3.0.
      {"neither sees it: both read to the end, the second every other frame", 0, 0, 7, 4, {}},
      {"only the second sees it: its region, and it stops reading once it has", 0, 2, 7, 2, 0.58},
      {"the first sees it: its region ends the walk, though the second saw it earlier", 3, 1, 3, 1,
       0.08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextEngine first("first", c.first_from), second("second", c.second_from);
    LocateOptions o;
    o.scan_fps = 2.0;
    o.max_scan_s = 3.0;
    o.need_hits = 1;
    o.lock_hits = 1;
    o.ocr = &first;
    o.second_ocr = [&]() -> OcrEngine& { return second; };
    auto region = locate(video, boxes, o);
    EXPECT_EQ(first.reads, c.first_reads);
    EXPECT_EQ(second.reads, c.second_reads);
    ASSERT_EQ(region.has_value(), c.x0.has_value());
    if (region) {
      EXPECT_NEAR(region->x0, *c.x0, 1e-9);
    }
  }
}

TEST(SampledVideo, StreamFactsFromTheProbe) {
  static const struct {
    const char* what;
    const char* json;
    bool video;
    double fps;
    int64_t frames;
  } cases[] = {
      {"counted stream", R"({"streams":[{"avg_frame_rate":"60/1","nb_frames":"480"}]})", true, 60,
       480},
      {"NTSC rate", R"({"streams":[{"avg_frame_rate":"30000/1001","nb_frames":"120"}]})", true,
       30000.0 / 1001, 120},
      {"base rate when the average is unknown",
       R"({"streams":[{"avg_frame_rate":"0/0","r_frame_rate":"25/1","nb_frames":"50"}]})", true, 25,
       50},
      {"no count: the stream's duration times the rate",
       R"({"streams":[{"avg_frame_rate":"30/1","duration":"4.000"}]})", true, 30, 120},
      {"no count, no stream duration: the container's",
       R"({"streams":[{"avg_frame_rate":"30/1","duration":"N/A"}],"format":{"duration":"2.5"}})",
       true, 30, 75},
      {"nothing known: rate and count 0", R"({"streams":[{"avg_frame_rate":"0/0"}]})", true, 0, 0},
      {"no video stream", R"({"streams":[],"format":{"duration":"3.0"}})", false, 0, 0},
      {"not JSON", "moov atom not found", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto facts = parse_stream_facts(c.json);
    ASSERT_EQ(facts.has_value(), c.video);
    if (!facts) continue;
    EXPECT_NEAR(facts->fps, c.fps, 1e-9);
    EXPECT_EQ(facts->frame_count, c.frames);
    EXPECT_EQ(facts->width, 0);  // none of these says
  }
  auto sized = parse_stream_facts(
      R"({"streams":[{"avg_frame_rate":"30/1","nb_frames":"9","width":1920,"height":1080}]})");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->width, 1920);
  EXPECT_EQ(sized->height, 1080);

  // The real thing: every 24th frame of a 4 s 60 fps clip, a broken file, and an early stop.
  SampledVideo v(fixture_file("gameplay_720p60"));
  ASSERT_TRUE(v.opened());
  EXPECT_EQ(v.fps(), 60.0);
  EXPECT_EQ(v.width(), 1280);
  EXPECT_EQ(v.height(), 720);
  EXPECT_EQ(v.frame_count(), 240);
  std::vector<int64_t> indexes;
  cv::Mat frame;
  int64_t index = 0;
  while (v.next(24, &frame, &index)) {
    indexes.push_back(index);
    EXPECT_EQ(frame.size(), cv::Size(1280, 720));
    EXPECT_EQ(frame.type(), CV_8UC3);
  }
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 24, 48, 72, 96, 120, 144, 168, 192, 216}));
  testkit::TempDir tmp;
  testkit::write_text(tmp / "broken.mp4", "not a video");
  SampledVideo broken(tmp / "broken.mp4");
  EXPECT_FALSE(broken.opened());
  EXPECT_EQ(broken.duration(), 0.0);
  EXPECT_FALSE(broken.next(1, &frame, &index));
  {
    SampledVideo early(fixture_file("gameplay_1080p60"));
    ASSERT_TRUE(early.next(1, &frame, &index));
    EXPECT_EQ(running_children(), 1);
  }
  EXPECT_EQ(running_children(), 0);  // the decoder goes with the reader, halfway or not
}

// Crops handed over through the pipe are the pixels a crop-frame extraction writes to its files,
// one for each; a file that is no video fails with ffmpeg's own words, not as an empty video.
TEST(SampledVideo, FilteredFramesAreTheCropFramesPixels) {
  fs::path video = fixture_file("gameplay_720p60");  // 4 s, 1280x720, 60 fps
  const Fracs region{0.4, 0.03, 1.0, 0.25};
  CropFrames own(video, 1.0, region, "2", "rvntest-own-");
  ASSERT_EQ(own.files().size(), 4u);
  SampledVideo v(video);
  v.filter_frames(own.filter());
  cv::Mat crop;
  int64_t index = 0;
  std::vector<int64_t> indexes;
  while (v.next(1, &crop, &index)) {
    ASSERT_LT(indexes.size(), own.files().size());
    cv::Mat file = cv::imread(own.files()[indexes.size()].string(), cv::IMREAD_COLOR);
    ASSERT_EQ(crop.size(), file.size());
    EXPECT_EQ(cv::norm(crop, file, cv::NORM_INF), 0.0) << indexes.size();
    indexes.push_back(index);
  }
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(v.failure());

  testkit::TempDir tmp;
  testkit::write_text(tmp / "broken.mp4", "not a video");
  SampledVideo broken(tmp / "broken.mp4");
  broken.filter_frames(own.filter());
  EXPECT_FALSE(broken.next(1, &crop, &index));
  ASSERT_TRUE(broken.failure());
  EXPECT_EQ(broken.failure()->rfind("ffmpeg failed:\n", 0), 0u) << *broken.failure();
  EXPECT_NE(broken.failure()->find("broken.mp4"), std::string::npos) << *broken.failure();
}

TEST(Locate, ReleasesTheVideoWhenTheCallbackFails) {
  fs::path video = fixture_file("gameplay_720p60");
  CountingEngine ocr;
  LocateOptions o;
  o.ocr = &ocr;
  int calls = 0;
  auto failing = [&](const OcrResult&, int, int) -> std::vector<Fracs> {
    ++calls;
    EXPECT_EQ(running_children(), 1);  // the decoder runs while scanning
    throw std::runtime_error("callback failed");
  };
  EXPECT_THROW(locate(video, failing, o), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(running_children(), 0);
}

// Sightings of an XP line: the text of a detection holds "xp" and a digit.
std::vector<Fracs> xp_lines(const OcrResult& result, int W, int H) {
  std::vector<Fracs> boxes;
  for (const auto& d : result) {
    std::string s = squashed(d.text);
    if (s.find("xp") != std::string::npos &&
        std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      boxes.push_back(box_fracs(d.box, W, H));
  }
  return boxes;
}

// Whole frames are read keeping only text-bright, letter-sized shapes: the scene's texture would
// otherwise be read (slowly) as lines of letters and give false XP lines.
TEST(Locate, FindsTheTokenWhereItIsAndNothingWhereItIsNot) {
  // The first XP line shows at 1.0 s: three frames at two per second find it.
  fs::path video = fixture_file("hud_fortnite_popup");
  Json truth = fixture_truth("hud_fortnite_popup");
  Fracs xp = pixel_box(truth["popups"][0]["xp_box"]);
  LocateOptions o;
  o.scan_fps = 2.0;
  o.need_hits = 1;
  o.lock_hits = 1;
  o.pad = 0.03;
  std::vector<std::string> messages;
  o.progress = [&](double, const std::string& m) { messages.push_back(m); };
  auto region = locate(video, xp_lines, o);
  ASSERT_TRUE(region);
  EXPECT_EQ(messages.back(), "locating HUD 1/16s (1 sighting)");
  EXPECT_EQ(region->hits, 1);
  EXPECT_LE(region->x0, xp.x0 / 1920);
  EXPECT_LE(region->y0, xp.y0 / 1080);
  EXPECT_GE(region->x1, xp.x1 / 1920);
  EXPECT_GE(region->y1, xp.y1 / 1080);
  EXPECT_LT(region->x1 - region->x0, 0.25);
  EXPECT_LT(region->y1 - region->y0, 0.15);

  // Plain gameplay: every sampled frame is read, nothing is found, the answer is absent.
  std::vector<std::pair<double, std::string>> reports;
  o.progress = [&](double f, const std::string& m) { reports.emplace_back(f, m); };
  EXPECT_FALSE(locate(fixture_file("gameplay_720p60"), xp_lines, o));
  std::vector<std::pair<double, std::string>> want = {
      {0.0, "locating HUD 0/4s (0 sightings)"},  {0.125, "locating HUD 0/4s (0 sightings)"},
      {0.25, "locating HUD 1/4s (0 sightings)"}, {0.375, "locating HUD 2/4s (0 sightings)"},
      {0.5, "locating HUD 2/4s (0 sightings)"},  {0.625, "locating HUD 2/4s (0 sightings)"},
      {0.75, "locating HUD 3/4s (0 sightings)"}, {0.875, "locating HUD 4/4s (0 sightings)"},
      {1.0, "locating HUD 4/4s (0 sightings)"}};
  // The frame at exactly 4.0 s does not exist in a 4 s clip.
  want.pop_back();
  EXPECT_EQ(reports, want);
}

TEST(CropFrames, SamplesCropsAndAlwaysRemovesItsFolder) {
  fs::path video = fixture_file("gameplay_720p60");  // 4 s, 1280x720
  fs::path folder;
  {
    CropFrames frames(video, 2.0, Fracs{0.5, 0.5, 0.75, 0.6}, "2", "rvntest-cf-");
    folder = frames.folder();
    EXPECT_EQ(folder.filename().string().rfind("rvntest-cf-", 0), 0u);
    ASSERT_EQ(frames.files().size(), 8u);
    EXPECT_EQ(frames.files()[0].filename(), "00001.png");
    EXPECT_TRUE(std::is_sorted(frames.files().begin(), frames.files().end()));
    cv::Mat first = cv::imread(frames.files()[0].string());
    EXPECT_EQ(first.size(), cv::Size(640, 144));
  }
  EXPECT_FALSE(fs::exists(folder));

  testkit::TempDir tmp;
  testkit::write_text(tmp / "not_a_video.mp4", "nothing here");
  auto before = std::count_if(
      fs::directory_iterator(fs::temp_directory_path()), fs::directory_iterator(),
      [](const auto& e) { return e.path().filename().string().rfind("rvntest-bad-", 0) == 0; });
  EXPECT_THROW(CropFrames(tmp / "not_a_video.mp4", 1.0, Fracs{0, 0, 1, 1}, "2", "rvntest-bad-"),
               Error);
  auto after = std::count_if(
      fs::directory_iterator(fs::temp_directory_path()), fs::directory_iterator(),
      [](const auto& e) { return e.path().filename().string().rfind("rvntest-bad-", 0) == 0; });
  EXPECT_EQ(after, before);
}

// A second reader of the same clip gets its crop frames from the walk's own decode: the very
// pixels its own extraction makes, one for each, and only once the walk has reached the end.
TEST(CropFrames, WrittenBesideAWalkAreThePixelsOfTheirOwnRun) {
  fs::path video = fixture_file("gameplay_720p60");  // 4 s, 1280x720, 60 fps
  const Fracs region{0.834, 0.02, 0.912, 0.076};
  CropFrames own(video, 1.0, region, "5.0", "rvntest-own-");
  ASSERT_TRUE(own.complete());
  ASSERT_EQ(own.files().size(), 4u);
  for (int64_t stride : {24, 1}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    fs::path folder;
    {
      CropFrames side(1.0, region, "5.0", "rvntest-side-");
      folder = side.folder();
      EXPECT_EQ(side.filter(), own.filter());
      EXPECT_FALSE(side.complete());
      cv::Mat crop;
      EXPECT_FALSE(side.next(&crop));  // nothing to read before the walk
      SampledVideo v(video);
      v.also_write(&side);
      cv::Mat frame;
      int64_t index = 0, frames = 0;
      while (v.next(stride, &frame, &index)) ++frames;
      EXPECT_EQ(frames, 240 / stride);
      ASSERT_TRUE(side.complete());
      EXPECT_TRUE(side.files().empty());
      EXPECT_EQ(side.streamed(), 4);
      size_t read = 0;
      while (side.next(&crop)) {
        ASSERT_LT(read, own.files().size());
        cv::Mat file = cv::imread(own.files()[read].string(), cv::IMREAD_COLOR);
        ASSERT_EQ(crop.size(), file.size());
        EXPECT_EQ(cv::norm(crop, file, cv::NORM_INF), 0.0) << read;
        ++read;
      }
      EXPECT_EQ(read, own.files().size());
      EXPECT_FALSE(side.next(&crop));
    }
    EXPECT_FALSE(fs::exists(folder));  // the frames go with their object
  }

  // A walk that stops early leaves them incomplete (the reader decodes its own), and so does a
  // video whose uncompressed crops would pass the budget (here: 4 crops of 500x200 pixels
  // against 1 MB): nothing is written for it.
  const struct {
    const char* what;
    int64_t budget;
    bool whole_walk;
  } cases[] = {{"stopped early", SIDE_STREAM_BUDGET, false}, {"over the budget", 1000000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder;
    {
      CropFrames side(1.0, region, "5.0", "rvntest-side-");
      folder = side.folder();
      {
        SampledVideo v(video);
        v.also_write(&side, c.budget);
        cv::Mat frame;
        int64_t index = 0;
        ASSERT_TRUE(v.next(24, &frame, &index));
        if (c.whole_walk)
          while (v.next(24, &frame, &index)) {
          }
      }
      EXPECT_FALSE(side.complete());
      cv::Mat crop;
      EXPECT_FALSE(side.next(&crop));
      EXPECT_TRUE(fs::exists(folder));
      if (c.whole_walk) EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace rvn::detect
