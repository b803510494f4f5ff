// Layouts on real media: a generated 1920x1080 source with a drawn camera box goes through every
// layout's graph in ffmpeg (one frame each), and camera detection runs on real extracted frames
// against a loopback stand-in of the model service that answers by script.
#include <gtest/gtest.h>

#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>

#include "core/process.h"
#include "media/runner.h"
#include "models/fallback.h"
#include "shorts/face.h"
#include "shorts/layout.h"
#include "testkit/testkit.h"
#include "unit/models/standin.h"

namespace rvn::shorts {
namespace {

using testkit::answer_json;
using testkit::Recorded;
using testkit::StandIn;

void ffmpeg(const std::vector<std::string>& args) {
  core::SpawnOptions run;
  run.executable = media::FF();
  run.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  run.arguments.insert(run.arguments.end(), args.begin(), args.end());
  run.timeout_seconds = 120;
  core::ProcessResult r = core::run_process(run);
  ASSERT_TRUE(r.ok()) << r.stderr_text;
}

// The camera box drawn into the source, and the regions the hybrid layout lifts out.
const PixelBox CAM{1504, 784, 384, 288};

// Blue gameplay with a green marker in the middle, a red camera box in the lower right, a yellow
// minimap at the top right and magenta health bars at the bottom left. 1 s at 5 fps.
fs::path make_source(const fs::path& dir, double seconds = 1.0) {
  fs::path src = dir / "landscape.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x0000FF:s=1920x1080:r=5:d=" + std::to_string(seconds),
          "-vf",
          "drawbox=x=860:y=440:w=200:h=200:color=0x00FF00:t=fill,"
          "drawbox=x=1504:y=784:w=384:h=288:color=0xFF0000:t=fill,"
          "drawbox=x=1742:y=6:w=182:h=195:color=0xFFFF00:t=fill,"
          "drawbox=x=92:y=988:w=380:h=74:color=0xFF00FF:t=fill",
          "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", src.string()});
  return src;
}

enum class Hue { kRed, kGreen, kBlue, kYellow, kMagenta };

::testing::AssertionResult is(const cv::Mat& bgr, int x, int y, Hue hue) {
  cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
  int b = p[0], g = p[1], r = p[2];
  bool ok = false;
  switch (hue) {
    case Hue::kRed:
      ok = r > 180 && g < 80 && b < 80;
      break;
    case Hue::kGreen:
      ok = g > 180 && r < 80 && b < 80;
      break;
    case Hue::kBlue:
      ok = b > 100 && r < 80 && g < 80;
      break;
    case Hue::kYellow:
      ok = r > 180 && g > 180 && b < 80;
      break;
    case Hue::kMagenta:
      ok = r > 180 && b > 180 && g < 80;
      break;
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel (" << x << "," << y << ") is rgb(" << r << "," << g << "," << b << ")";
}

class LayoutMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    source_ = make_source(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline testkit::TempDir* dir_ = nullptr;
  static inline fs::path source_;
};

Json cam_layout() {
  return Json{{"source_width", 1920},
              {"source_height", 1080},
              {"facecam_found", true},
              {"facecam_box_px", {{"x", CAM.x}, {"y", CAM.y}, {"w", CAM.w}, {"h", CAM.h}}}};
}

TEST_F(LayoutMedia, EveryLayoutRendersAVerticalFrameWithTheCameraInPlace) {
  struct Spot {
    int x, y;
    Hue hue;
  };
  static const struct {
    const char* style;
    std::vector<Spot> spots;
  } cases[] = {
      // Plain crop of the middle: the gameplay marker, no camera.
      {"center_crop", {{540, 960, Hue::kGreen}, {100, 960, Hue::kBlue}}},
      // Camera stretched over the top band, gameplay centred in the lower band.
      {"facecam_on_top",
       {{540, 384, Hue::kRed},
        {30, 30, Hue::kRed},
        {540, 1344, Hue::kGreen},
        {100, 1344, Hue::kBlue}}},
      {"facecam_corner_top_left", {{240, 186, Hue::kRed}, {540, 960, Hue::kGreen}}},
      {"facecam_corner_top_right", {{840, 186, Hue::kRed}, {240, 186, Hue::kBlue}}},
      {"facecam_corner_bottom_left", {{240, 1734, Hue::kRed}, {840, 1734, Hue::kBlue}}},
      {"facecam_corner_bottom_right", {{840, 1734, Hue::kRed}, {540, 960, Hue::kGreen}}},
      // The sharp insert (950 wide, centred) over the blurred background.
      {"halden_blur", {{540, 960, Hue::kGreen}, {903, 1583, Hue::kBlue}}},
      // The camera, 200 wide, near the right edge of the insert, 262 px above the bottom.
      {"halden_blur_with_cam", {{903, 1583, Hue::kRed}, {540, 960, Hue::kGreen}}},
      // Enlarged middle, the minimap in the top-right corner, the health bars bottom-left.
      {"hybrid", {{540, 960, Hue::kGreen}, {936, 152, Hue::kYellow}, {263, 1850, Hue::kMagenta}}},
      // The bubble's centre shows the camera; its square's corner does not.
      {"circle_overlay", {{540, 1470, Hue::kRed}, {540, 544, Hue::kGreen}}},
  };
  // One ffmpeg run renders every layout: the decoded frame is split, each graph reads its own
  // copy and writes its own picture.
  std::string graph = "[0:v]split=" + std::to_string(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) graph += "[in" + std::to_string(i) + "]";
  std::vector<std::string> args = {"-ss", "0.5", "-i", source_.string()};
  std::vector<std::string> outputs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string g = build_filter_for_style(cases[i].style, cam_layout());
    std::string in = "[in" + std::to_string(i) + "]";
    // Each graph's own labels get the graph's number, so they stay apart in the joint graph.
    g = std::regex_replace(g, std::regex(R"(\[([a-z_0-9]+)\])"), "[$1_" + std::to_string(i) + "]");
    g = g.rfind("[0:v]", 0) == 0 ? in + g.substr(5) : in + g;
    graph += ";" + g + "[out" + std::to_string(i) + "]";
    fs::path png = dir_->path() / (std::string(cases[i].style) + ".png");
    outputs.insert(outputs.end(), {"-map", "[out" + std::to_string(i) + "]", "-frames:v", "1",
                                   "-update", "1", png.string()});
  }
  args.insert(args.end(), {"-filter_complex", graph});
  args.insert(args.end(), outputs.begin(), outputs.end());
  ffmpeg(args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    fs::path png = dir_->path() / (std::string(c.style) + ".png");
    cv::Mat frame = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(frame.cols, 1080);
    ASSERT_EQ(frame.rows, 1920);
    for (const Spot& s : c.spots) EXPECT_TRUE(is(frame, s.x, s.y, s.hue));
    if (std::string(c.style) == "circle_overlay") {
      cv::Vec3b corner = frame.at<cv::Vec3b>(1203, 273);
      EXPECT_LT(corner[2], 150) << "the bubble's square corner is transparent";
    }
  }
  EXPECT_EQ(probe_video_dims(dir_->path() / "hybrid.png"), std::make_pair(1080, 1920));
}

TEST_F(LayoutMedia, ProbeFailsForAFileWithoutPicture) {
  fs::path text = dir_->path() / "notes.mp4";
  testkit::write_text(text, "not a video");
  try {
    probe_video_dims(text);
    FAIL() << "probed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not probe video dims for " + text.string());
  }
}

Json gemini_text(const std::string& text) {
  return Json{
      {"candidates",
       Json::array({Json{
           {"content", {{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}}}})}};
}

// Width of a JPEG from its start-of-frame marker.
int jpeg_width(const std::string& b) {
  for (size_t i = 2; i + 9 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return 0;
    unsigned char marker = static_cast<unsigned char>(b[i + 1]);
    size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2)
      return (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
    i += 2 + len;
  }
  return 0;
}

class FacecamDetectionTest : public LayoutMedia {
 protected:
  FacecamDetectionTest() : env_(testkit::clean_model_env((tmp_ / "absent.env").string())) {}
  models::ModelChain chain() {
    models::ModelChain::Hooks h;
    std::string url = api_.url();
    h.make_client = [url] { return std::make_shared<models::GeminiClient>("test-key", url, 5.0); };
    h.ollama_ready = [] { return false; };
    h.sleep = [](double) {};
    return models::ModelChain(h);
  }
  // Answers the n-th request with the n-th scripted text (the last one repeats).
  void answers(std::vector<std::string> texts) {
    auto served = std::make_shared<size_t>(0);
    api_.script([texts, served](const Recorded&, httplib::Response& res) {
      size_t i = std::min((*served)++, texts.size() - 1);
      answer_json(res, 200, gemini_text(texts[i]));
    });
  }
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  StandIn api_;
};

TEST_F(FacecamDetectionTest, SampledFramesGoThroughTheChainAndAreOutvoted) {
  const std::string corner =
      R"({"facecam_present": true, "x": 0.7833, "y": 0.726, "w": 0.2, "h": 0.2667,
          "confidence": 0.9, "shape": "rectangle", "kind": "face", "notes": "face cam"})";
  // The second sample is misread as a character portrait at the left; the third answer is
  // not a record at all and loses that sample only.
  answers({corner,
           R"({"facecam_present": true, "x": 0.05, "y": 0.1, "w": 0.15, "h": 0.3,
               "confidence": 0.6, "shape": "rectangle", "kind": "face"})",
           "I think there is a camera in the corner.", corner});
  models::ModelChain c = chain();
  Json l = detect_facecam_from_frames(source_, std::vector<double>{0.1, 0.3, 0.5, 0.7},
                                      DetectOptions{&c});
  EXPECT_EQ(l["source_width"], 1920);
  EXPECT_EQ(l["source_height"], 1080);
  EXPECT_EQ(l["samples_probed"], 4);
  EXPECT_EQ(l["samples_with_detection"], 3);
  ASSERT_TRUE(l["facecam_found"]) << l.dump();
  EXPECT_EQ(l["cluster_size"], 2);
  EXPECT_EQ(l["confidence"], 0.667);
  EXPECT_EQ(l["facecam_box_px"], (Json{{"x", 1502}, {"y", 784}, {"w", 384}, {"h", 288}}));

  std::vector<Recorded> sent = api_.requests();
  ASSERT_EQ(sent.size(), 4u);
  Json body = sent[0].json();
  Json parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], FACECAM_PROMPT());
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  models::ModelPart jpeg = models::ModelPart::from_base64(
      "image/jpeg", parts[1]["inlineData"]["data"].get<std::string>());
  EXPECT_EQ(jpeg_width(jpeg.bytes()), 1024);
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.0);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_NE(sent[0].path.find("gemini-2.5-flash"), std::string::npos);
}

TEST_F(FacecamDetectionTest, ShortSourceSamplesAtItsQuartersAndChainFailuresPropagate) {
  answers({R"({"facecam_present": false, "x": 0, "y": 0, "w": 0, "h": 0, "confidence": 0.9,
               "shape": "none", "kind": "none", "notes": "pure gameplay"})"});
  models::ModelChain c = chain();
  Json l = detect_facecam_from_frames(source_, std::nullopt, DetectOptions{&c});
  EXPECT_EQ(l["samples_probed"], 3);  // 0.25, 0.5 and 0.75 s of the 1 s source
  EXPECT_FALSE(l["facecam_found"]);
  EXPECT_EQ(l["notes"], "no detection passed priors");
  EXPECT_EQ(api_.count(), 3u);

  // An invalid-argument answer is not a quota problem: the whole detection fails with it.
  api_.script([](const Recorded&, httplib::Response& res) {
    answer_json(
        res, 400,
        Json{{"error",
              {{"code", 400}, {"message", "Image too large"}, {"status", "INVALID_ARGUMENT"}}}});
  });
  models::ModelChain failing = chain();
  EXPECT_THROW(
      detect_facecam_from_frames(source_, std::vector<double>{0.5}, DetectOptions{&failing}),
      Error);
}

TEST_F(LayoutMedia, ReCentringFindsNoFaceInAPlainBoxAndKeepsIt) {
  // The system's face cascade is in place (the bootstrap installs it).
  EXPECT_NE(face_detector_kind(), "none");
  EXPECT_FALSE(face_recenter(source_, CAM, std::nullopt, 0.5));
  Json asked = cam_layout();
  asked["_face_recenter"] = true;
  EXPECT_EQ(build_filter_from_layout(asked, source_, 0.0), build_filter_from_layout(cam_layout()));
}

TEST_F(FacecamDetectionTest, LayoutCommandDetectsPrintsAndPreviews) {
  answers({R"({"facecam_present": true, "x": 0.7833, "y": 0.726, "w": 0.2, "h": 0.2667,
               "confidence": 0.9, "shape": "rectangle", "kind": "face", "notes": "face cam"})"});
  auto env = testkit::isolated_env(tmp_.path());
  env["RVN_ENV_FILE"] = (tmp_ / "absent.env").string();
  env["GEMINI_API_KEY"] = "test-key";
  env["KESTRIX_GEMINI_BASE_URL"] = api_.url();
  env["OLLAMA_HOST"] = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  fs::path png = tmp_ / "preview.png";
  auto r = testkit::run_reelvane({"layout", source_.string(), "--detect", "--style",
                                  "facecam_corner_top_left", "--preview", png.string()},
                                 env);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("\"facecam_found\": true"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("crop=384:288:1502:784"), std::string::npos) << r.stdout_text;
  cv::Mat frame = cv::imread(png.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(frame.cols, 1080);
  ASSERT_EQ(frame.rows, 1920);
  EXPECT_TRUE(is(frame, 240, 186, Hue::kRed));
  EXPECT_EQ(api_.count(), 3u);

  // A saved record instead of detection; an unknown style is refused.
  fs::path saved = tmp_ / "layout.json";
  testkit::write_text(saved, cam_layout().dump());
  auto from_file = testkit::run_reelvane(
      {"layout", source_.string(), "--layout-file", saved.string(), "--style", "facecam_on_top"},
      env);
  EXPECT_EQ(from_file.exit_code, 0) << from_file.stderr_text;
  EXPECT_NE(from_file.stdout_text.find("crop=384:288:1504:784,hqdn3d"), std::string::npos);
  auto bad = testkit::run_reelvane({"layout", source_.string(), "--style", "sideways"}, env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.stderr_text.find("unknown layout style: sideways"), std::string::npos);
}

}  // namespace
}  // namespace rvn::shorts
