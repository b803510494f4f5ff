// The PP-OCR engine with its real networks and runtime: reading rendered HUD text, the messages
// when a part is missing, the life of its helper process, and the engine setting.
#include "detect/ppocr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "detect/killfeed.h"
#include "detect/locate.h"
#include "detect/popup.h"
#include "testkit/testkit.h"

namespace rvn::detect {
namespace {

using testkit::fixture_file;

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

// Children of this process, zombies included: a helper that was killed but never waited for
// still shows here.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const testkit::ChildProcess& c : testkit::child_processes()) out.push_back(c.pid);
  return out;
}

// Sets an environment variable for a scope and puts the old value back.
struct EnvScope {
  std::string name;
  std::optional<std::string> old;
  EnvScope(const std::string& n, const std::string& value) : name(n), old(core::env(n.c_str())) {
    ::setenv(n.c_str(), value.c_str(), 1);
  }
  ~EnvScope() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The message of the error `start` throws, or "(started)".
std::string message(const std::function<void()>& start) {
  try {
    start();
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::string("(started)");
}

std::string joined(const OcrResult& r) {
  std::string out;
  for (const auto& d : r) out += "[" + d.text + "]";
  return out;
}

TEST(PpocrEngine, ReadsRenderedHudText) {
  auto engine = make_ppocr_engine();
  cv::Mat popup = frame_at(fixture_file("hud_fortnite_popup"), 6.0);
  cv::Mat banner = frame_at(fixture_file("hud_fortnite_popup"), 11.5);
  ASSERT_FALSE(popup.empty());
  ASSERT_FALSE(banner.empty());
  // A line drawn with OpenCV's own font over a dark scene, at a size far from the fixtures'.
  cv::Mat drawn(90, 560, CV_8UC3, cv::Scalar(40, 50, 30));
  cv::putText(drawn, "KNOCKED +250", {12, 62}, cv::FONT_HERSHEY_DUPLEX, 1.6,
              cv::Scalar(255, 255, 255), 3, cv::LINE_AA);
  const struct {
    const char* name;
    cv::Mat image;
    std::vector<std::string> words;  // each found in one detection of its own
  } cases[] = {
      {"reward popup: the XP line and the medal apart",
       crop(popup, Fracs{0.55, 0.18, 0.88, 0.52}),
       {"+800xp", "elimination"}},
      {"centre banner", crop(banner, Fracs{0.3, 0.58, 0.7, 0.73}), {"eliminated"}},
      {"drawn line: two words across a wide gap", drawn, {"knocked", "+250"}},
  };
  for (const auto& c : cases) {
    OcrResult r = engine->read(c.image);
    for (const std::string& w : c.words) {
      const OcrDetection* hit = nullptr;
      for (const auto& d : r)
        if (squashed(d.text).find(w) != std::string::npos) hit = &d;
      ASSERT_NE(hit, nullptr) << c.name << ": " << w << " not in " << joined(r);
      EXPECT_GT(hit->score, 0.5) << c.name;
      EXPECT_LE(hit->score, 1.0) << c.name;
      // The box lies on the image and is no wider than it.
      Fracs b = hit->bounds();
      EXPECT_GE(b.x0, 0);
      EXPECT_GE(b.y0, 0);
      EXPECT_LE(b.x1, c.image.cols);
      EXPECT_LE(b.y1, c.image.rows);
      EXPECT_GT(b.x1 - b.x0, 10) << c.name;
    }
  }
  // The popup's two lines come back in reading order, the XP line first.
  OcrResult lines = engine->read(crop(popup, Fracs{0.55, 0.18, 0.88, 0.52}));
  ASSERT_GE(lines.size(), 2u) << joined(lines);
  EXPECT_NE(squashed(lines[0].text).find("xp"), std::string::npos) << joined(lines);
  EXPECT_LT(lines[0].centre().y, lines.back().centre().y);
}

// Two popups in one place, 1.6 s apart, whose Tesseract reads are all garbled (no XP amount,
// no medal line), so they were grouped as one event; their crops as PP-OCR would see them.
std::vector<uchar> png(const cv::Mat& image) {
  std::vector<uchar> out;
  cv::imencode(".png", image, out);
  return out;
}

TEST(PpocrEngine, GarbledPopupEventsAreReadAgain) {
  auto popup_crop = [](const char* xp, const char* words) {
    cv::Mat m(190, 760, CV_8UC3, cv::Scalar(60, 50, 40));
    cv::putText(m, xp, {16, 70}, cv::FONT_HERSHEY_DUPLEX, 1.8, cv::Scalar(77, 225, 255), 4,
                cv::LINE_AA);
    cv::putText(m, words, {16, 150}, cv::FONT_HERSHEY_DUPLEX, 1.5, cv::Scalar(255, 255, 255), 3,
                cv::LINE_AA);
    return m;
  };
  const cv::Mat first = popup_crop("+800 XP", "ELIMINATION");
  const cv::Mat second = popup_crop("+600 XP", "LONG SHOT ELIMINATION");
  const struct {
    const char* what;
    const char* first_read;  // the old popup's first read; the others are garbled
    std::vector<double> events;
  } cases[] = {
      {"no read of the event is clean: read again, two kills", "s00)xeelimnaton", {10.0, 12.4}},
      {"one clean read: the event is left as Tesseract read it", "+800xpelimination", {10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<popup::Read> reads;
    std::vector<popup::KeptCrop> crops;
    for (double t : {10.0, 10.4, 10.8}) {
      const char* text = t == 10.0 ? c.first_read : "s00)xeelimnaton";
      reads.push_back({t, popup::classify(text), text});
      crops.push_back({t, png(first)});
    }
    for (double t : {12.4, 12.8, 13.2}) {
      reads.push_back({t, "elim", "gooixeongishotelimnaton"});
      crops.push_back({t, png(second)});
    }
    std::vector<KillEvent> events = popup::group_reads(reads, 2.5, 0.4);
    ASSERT_EQ(events.size(), 1u);
    bool changed = popup::reread_garbled_events(reads, events, crops);
    EXPECT_EQ(changed, c.events.size() == 2);
    std::vector<double> got;
    for (const KillEvent& e : popup::group_reads(reads, 2.5, 0.4)) got.push_back(e.banner);
    EXPECT_EQ(got, c.events);
    if (changed) {
      EXPECT_EQ(popup::popup_signature(reads[0]), "800|elimination") << reads[0].text;
      EXPECT_EQ(popup::popup_signature(reads[3]), "600|longshotelimination") << reads[3].text;
    } else {
      EXPECT_EQ(reads[1].text, "s00)xeelimnaton");
    }
  }
}

// Without PP-OCR (no networks where the setting points) garbled events stay as Tesseract read
// them: the detection goes on, it does not fail.
TEST(PpocrEngine, GarbledPopupEventsStayWithoutPpocr) {
  testkit::TempDir tmp;
  EnvScope models("RVN_PPOCR_MODELS", tmp.path().string());
  cv::Mat crop(190, 760, CV_8UC3, cv::Scalar(60, 50, 40));
  cv::putText(crop, "+600 XP", {16, 70}, cv::FONT_HERSHEY_DUPLEX, 1.8, cv::Scalar(77, 225, 255),
              4, cv::LINE_AA);
  std::vector<popup::Read> reads = {{10.0, "elim", "s00)xeelimnaton"},
                                    {10.4, "elim", "s00)xeelimnaton"}};
  std::vector<KillEvent> events = popup::group_reads(reads, 2.5, 0.4);
  bool changed = true;
  // A thread of its own: the engine is made once per thread, and this one has none yet.
  std::thread([&] {
    changed =
        popup::reread_garbled_events(reads, events, {{10.0, png(crop)}, {10.4, png(crop)}});
  }).join();
  EXPECT_FALSE(changed);
  EXPECT_EQ(reads[0].text, "s00)xeelimnaton");
}

TEST(PpocrEngine, ReadsNothingFromPictureWithoutText) {
  auto engine = make_ppocr_engine();
  cv::Mat plain =
      crop(frame_at(fixture_file("gameplay_720p60"), 1.0), Fracs{0.55, 0.18, 0.88, 0.52});
  std::string read;
  for (const auto& d : engine->read(plain)) read += squashed(d.text);
  EXPECT_LT(read.size(), 4u) << read;
  EXPECT_TRUE(engine->read(cv::Mat()).empty());
  testkit::TempDir tmp;
  testkit::write_text(tmp / "broken.png", "not a picture");
  EXPECT_TRUE(engine->read_file(tmp / "broken.png").empty());
}

// The gate that spares the networks images without text-like pixels: HUD text in its colours and
// styles passes over dark and bright scenes; scenery alone, however bright, does not.
TEST(PpocrEngine, TextLikeGate) {
  cv::RNG rng(7);
  auto scene = [&](int lo, int hi) {
    cv::Mat m(180, 480, CV_8UC3);
    for (int y = 0; y < m.rows; ++y) {
      int base = lo + (hi - lo) * y / m.rows;  // a gradient, like a sky or a lit floor
      for (int x = 0; x < m.cols; ++x)
        m.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(base + rng.uniform(-12, 12)),
                                          cv::saturate_cast<uchar>(base + rng.uniform(-12, 12)),
                                          cv::saturate_cast<uchar>(base + rng.uniform(-12, 12)));
    }
    return m;
  };
  auto text = [](cv::Mat m, cv::Scalar colour, double alpha, bool outline) {
    cv::Mat layer = m.clone();
    if (outline)
      cv::putText(layer, "ELIMINATED", {20, 110}, cv::FONT_HERSHEY_DUPLEX, 1.7, cv::Scalar(0, 0, 0),
                  9, cv::LINE_AA);
    cv::putText(layer, "ELIMINATED", {20, 110}, cv::FONT_HERSHEY_DUPLEX, 1.7, colour, 3,
                cv::LINE_AA);
    cv::addWeighted(layer, alpha, m, 1 - alpha, 0, m);
    return m;
  };
  auto plate = [](cv::Mat m) {
    cv::Mat dark = m.clone();
    cv::rectangle(dark, {10, 70}, {470, 125}, cv::Scalar(35, 35, 35), cv::FILLED);
    cv::addWeighted(dark, 0.75, m, 0.25, 0, m);
    return m;
  };
  // Scenery with edges of its own: a mid-bright pattern whose tiles stand well apart, as
  // textured ground and foliage do, but not as far as letters from their outline or shadow.
  cv::Mat pattern = scene(90, 150);
  for (int y = 0; y < pattern.rows; y += 12)
    for (int x = (y / 12) % 2 * 12; x < pattern.cols; x += 24)
      cv::rectangle(pattern, {x, y}, {x + 11, y + 11}, cv::Scalar(70, 70, 70), cv::FILLED);
  cv::Mat speck = scene(20, 60);
  cv::rectangle(speck, {200, 90}, {201, 91}, cv::Scalar(255, 255, 255), cv::FILLED);
  const cv::Scalar white(255, 255, 255), yellow(40, 215, 250), red(80, 80, 235);
  const struct {
    const char* name;
    cv::Mat image;
    bool text_like;
  } cases[] = {
      {"dark scene", scene(15, 70), false},
      {"bright sky", scene(190, 245), false},
      {"patterned mid-bright scenery", pattern, false},
      {"white text over patterned scenery", text(pattern.clone(), white, 1.0, true), true},
      {"a spark of a few bright pixels", speck, false},
      {"white text over a dark scene", text(scene(15, 70), white, 1.0, false), true},
      {"white text at 70 % over a dark scene", text(scene(15, 70), white, 0.7, false), true},
      {"yellow text over a dark scene", text(scene(15, 70), yellow, 1.0, false), true},
      {"outlined white text over a bright sky", text(scene(190, 245), white, 1.0, true), true},
      {"red name on a dark plate over a bright sky", text(plate(scene(190, 245)), red, 0.9, false),
       true},
  };
  PpocrOptions gate = PpocrOptions{};
  ASSERT_GT(gate.gate_level, 0) << "the engine's defaults skip images without text";
  for (const auto& c : cases) EXPECT_EQ(ppocr_text_like(c.image, gate), c.text_like) << c.name;
  PpocrOptions off;
  off.gate_level = 0;
  EXPECT_TRUE(ppocr_text_like(scene(15, 70), off));
}

TEST(PpocrEngine, CharsetAndDigitLookalikes) {
  // A counter column as crop-frame extraction writes it: two numbers, one over the other.
  cv::Mat column(260, 200, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::putText(column, "12", {40, 100}, cv::FONT_HERSHEY_DUPLEX, 3.0, cv::Scalar(255, 255, 255), 6,
              cv::LINE_AA);
  cv::putText(column, "7", {60, 220}, cv::FONT_HERSHEY_DUPLEX, 3.0, cv::Scalar(255, 255, 255), 6,
              cv::LINE_AA);
  testkit::TempDir tmp;
  ASSERT_TRUE(cv::imwrite((tmp / "column.png").string(), column));
  OcrOptions digits;
  digits.charset = "0123456789";
  std::vector<std::string> numbers;
  for (const auto& d : make_ppocr_engine(digits)->read_file(tmp / "column.png"))
    numbers.push_back(d.text);
  EXPECT_EQ(numbers, (std::vector<std::string>{"12", "7"}));
  // Letters are never returned under a digits-only charset.
  cv::Mat word(90, 420, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::putText(word, "STORM", {12, 62}, cv::FONT_HERSHEY_DUPLEX, 1.8, cv::Scalar(255, 255, 255), 3,
              cv::LINE_AA);
  for (const auto& d : make_ppocr_engine(digits)->read(word))
    for (char c : d.text) EXPECT_TRUE(c >= '0' && c <= '9') << d.text;
  EXPECT_EQ(digits_for_lookalikes("lO O1 Ol5 XO"), "10 01 015 XO");
}

TEST(PpocrEngine, MissingPartsAreNamed) {
  testkit::TempDir tmp;
  // No networks where the setting points.
  {
    EnvScope models("RVN_PPOCR_MODELS", tmp.path().string());
    std::string m = message([] { make_ppocr_engine(); });
    EXPECT_NE(m.find("PP-OCR engine could not start"), std::string::npos) << m;
    EXPECT_NE(m.find("is missing"), std::string::npos) << m;
    EXPECT_NE(m.find("RVN_PPOCR_MODELS"), std::string::npos) << m;
  }
  // No node.
  {
    EnvScope node("RVN_NODE", (tmp / "no-node").string());
    std::string m = message([] { make_ppocr_engine(); });
    EXPECT_NE(m.find("node was not found"), std::string::npos) << m;
  }
  // No runtime package: the helper from a folder without node_modules above it.
  {
    fs::path runner = tmp / "ppocr_runner.mjs";
    fs::copy_file(testkit::source_root() / "src/detect/ppocr_runner.mjs", runner);
    PpocrSetup setup;
    setup.runner = runner;
    size_t before = children().size();
    std::string m = message([&] { make_ppocr_engine({}, {}, setup); });
    EXPECT_NE(m.find("ONNX Runtime for Node.js is missing"), std::string::npos) << m;
    EXPECT_EQ(children().size(), before);  // the failed helper was reaped
  }
  // An engine name that does not exist.
  {
    EnvScope kind("RVN_OCR_ENGINE", "paddle");
    std::string m = message([] { make_engine(); });
    EXPECT_NE(m.find("unknown OCR engine 'paddle'"), std::string::npos) << m;
  }
}

// What a reader's options make of the engine's settings: whole frames are detected without the
// pixel budget (their text is small), the killfeed's names on translucent plates pass the gate at
// the contrast the reader asks for, and the line width can be set for measurements.
TEST(PpocrEngine, SettingsFollowTheReader) {
  const struct {
    const char* what;
    OcrOptions options;
    int max_pixels, gate_contrast;
  } cases[] = {
      {"a crop", block_text(), 400 * 400, 100},
      {"a whole frame", frame_text(), 0, 100},
      {"the killfeed", killfeed::killfeed_text(), 400 * 400, 80},
  };
  for (const auto& c : cases) {
    PpocrOptions p = ppocr_options_for(c.options);
    EXPECT_EQ(p.max_pixels, c.max_pixels) << c.what;
    EXPECT_EQ(p.gate_contrast, c.gate_contrast) << c.what;
    EXPECT_EQ(p.rec_min_width, 160) << c.what;
  }
  // A name 90 levels above its plate (white over a pale green plate on a bright scene): the
  // killfeed's engine reads it, a crop's would skip it.
  cv::Mat row(200, 600, CV_8UC3, cv::Scalar(115, 164, 85));
  cv::putText(row, "Sablewolf", {40, 120}, cv::FONT_HERSHEY_DUPLEX, 1.3, cv::Scalar(255, 255, 255),
              3, cv::LINE_AA);
  EXPECT_FALSE(ppocr_text_like(row, ppocr_options_for(block_text())));
  EXPECT_TRUE(ppocr_text_like(row, ppocr_options_for(killfeed::killfeed_text())));
  {
    EnvScope width("RVN_PPOCR_LINE_WIDTH", "320");
    EXPECT_EQ(ppocr_options_for({}).rec_min_width, 320);
  }
  EnvScope width("RVN_PPOCR_LINE_WIDTH", "wide");
  std::string m = message([] { ppocr_options_for({}); });
  EXPECT_NE(m.find("RVN_PPOCR_LINE_WIDTH must be a whole number of pixels, got 'wide'"),
            std::string::npos)
      << m;
}

// Each HUD reader's engine: its own setting, else the global one, else Tesseract.
TEST(PpocrEngine, EngineChoicePerReader) {
  const struct {
    const char* global;        // RVN_OCR_ENGINE
    const char* counter;       // RVN_OCR_ENGINE_COUNTER
    const char* want_counter;  // engine_kind("counter")
    const char* want_popup;    // engine_kind("popup")
  } cases[] = {
      {"", "", "tesseract", "tesseract"},
      {"ppocr", "", "ppocr", "ppocr"},
      {"ppocr", "tesseract", "tesseract", "ppocr"},
      {"", " PPOCR ", "ppocr", "tesseract"},
      {"tesseract", "ppocr", "ppocr", "tesseract"},
  };
  for (const auto& c : cases) {
    // A blank setting counts as unset.
    EnvScope global("RVN_OCR_ENGINE", c.global);
    EnvScope counter("RVN_OCR_ENGINE_COUNTER", c.counter);
    EXPECT_EQ(engine_kind("counter"), c.want_counter) << c.global << " / " << c.counter;
    EXPECT_EQ(engine_kind("popup"), c.want_popup) << c.global << " / " << c.counter;
  }
  {
    EnvScope bad("RVN_OCR_ENGINE_KILLFEED", "paddle");
    std::string m = message([] { engine_kind("killfeed"); });
    EXPECT_NE(m.find("unknown OCR engine 'paddle' in RVN_OCR_ENGINE_KILLFEED"), std::string::npos)
        << m;
    EXPECT_EQ(engine_kind("popup"), "tesseract");
  }
  // The detectors' engines follow it: with PP-OCR's networks missing, the reader set to PP-OCR
  // fails to start while the other one reads with Tesseract (a fresh thread: no engine kept).
  EnvScope popup("RVN_OCR_ENGINE_POPUP", "ppocr");
  EnvScope models("RVN_PPOCR_MODELS", "/nonexistent/ppocr-models");
  std::thread([] {
    std::string m = message([] { thread_engine(block_text(), "popup"); });
    EXPECT_NE(m.find("PP-OCR engine could not start"), std::string::npos) << m;
    cv::Mat line(90, 420, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::putText(line, "ELIMINATED", {12, 62}, cv::FONT_HERSHEY_DUPLEX, 1.6,
                cv::Scalar(255, 255, 255), 3, cv::LINE_AA);
    OcrResult r = thread_engine(block_text(), "counter").read(line);
    EXPECT_NE(squashed(joined(r)).find("eliminated"), std::string::npos) << joined(r);
  }).join();
}

TEST(PpocrEngine, EnginesOfOneThreadShareAHelperReapedAndRestartedAfterAFailure) {
  cv::Mat line(90, 420, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::putText(line, "ELIMINATED", {12, 62}, cv::FONT_HERSHEY_DUPLEX, 1.6,
              cv::Scalar(255, 255, 255), 3, cv::LINE_AA);
  cv::Mat number(90, 200, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::putText(number, "12", {40, 66}, cv::FONT_HERSHEY_DUPLEX, 2.0, cv::Scalar(255, 255, 255), 4,
              cv::LINE_AA);
  std::vector<pid_t> before = children();
  {
    EnvScope kind("RVN_OCR_ENGINE", "ppocr");
    auto engine = make_engine();
    OcrOptions digits;
    digits.charset = "0123456789";
    auto second = make_engine(digits);  // other options, same thread: the same helper
    std::vector<pid_t> with = children();
    ASSERT_EQ(with.size(), before.size() + 1);
    pid_t helper = 0;
    for (pid_t p : with)
      if (std::find(before.begin(), before.end(), p) == before.end()) helper = p;
    EXPECT_NE(squashed(joined(engine->read(line))).find("eliminated"), std::string::npos);
    EXPECT_EQ(joined(second->read(number)), "[12]");
    // Another thread's engine runs on a helper of its own, ended with it.
    std::thread([&] {
      auto other = make_engine();
      EXPECT_EQ(children().size(), before.size() + 2);
      EXPECT_NE(squashed(joined(other->read(line))).find("eliminated"), std::string::npos);
    }).join();
    EXPECT_EQ(children().size(), before.size() + 1);
    // A helper that dies makes the next read fail with a message, and the one after starts a
    // new helper; the other engine moves to it at its next read, and the dead one is reaped.
    ::kill(helper, SIGKILL);
    try {
      engine->read(line);
      ADD_FAILURE() << "a read through a dead helper succeeded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("PP-OCR engine failed"), std::string::npos) << e.what();
    }
    EXPECT_NE(squashed(joined(engine->read(line))).find("eliminated"), std::string::npos);
    EXPECT_EQ(joined(second->read(number)), "[12]");
    std::vector<pid_t> after = children();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(std::find(after.begin(), after.end(), helper), after.end());
  }
  EXPECT_EQ(children(), before);  // the engines' end ends and reaps their helper
}

}  // namespace
}  // namespace rvn::detect
