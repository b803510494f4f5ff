#include "shorts/face.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "core/error.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"

namespace rvn::shorts {

namespace {

constexpr double MIN_FACE_CONFIDENCE = 0.5;
constexpr int MIN_CROP_PX = 60;

const char* CASCADE_FILES[] = {
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
    "/usr/share/opencv/haarcascades/haarcascade_frontalface_default.xml",
};

// One detector per process, loaded on first use. OpenCV's detectors are not safe to share
// between threads while they run, so every use holds the lock.
struct Detector {
  std::mutex mu;
  std::string kind = "none";
  cv::dnn::Net net;
  cv::CascadeClassifier cascade;
};

Detector& _detector() {
  static Detector* d = [] {
    auto* det = new Detector;
    fs::path dir = face_models_dir();
    std::error_code ec;
    fs::path proto = dir / "deploy.prototxt";
    fs::path model = dir / "res10_300x300_ssd_iter_140000.caffemodel";
    if (fs::is_regular_file(proto, ec) && fs::is_regular_file(model, ec)) {
      try {
        det->net = cv::dnn::readNetFromCaffe(proto.string(), model.string());
        if (!det->net.empty()) det->kind = "ssd";
      } catch (const cv::Exception&) {
      }
    }
    if (det->kind == "none") {
      for (const char* f : CASCADE_FILES) {
        if (fs::is_regular_file(f, ec) && det->cascade.load(f)) {
          det->kind = "cascade";
          break;
        }
      }
    }
    return det;
  }();
  return *d;
}

// One full-resolution frame as packed BGR, read by ffmpeg; empty on any failure.
std::string _frame_bgr(const fs::path& video, double t, int w, int h) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-ss",       core::fmt3(std::max(0.0, t)),
                 "-i",        video.string(),
                 "-frames:v", "1",
                 "-f",        "rawvideo",
                 "-pix_fmt",  "bgr24",
                 "-loglevel", "error",
                 "pipe:1"};
  o.timeout_seconds = 60;
  core::ProcessResult r = core::run_process(o);
  if (r.cancelled) throw Cancelled();
  if (!r.ok() || r.stdout_text.size() != static_cast<size_t>(w) * h * 3) return {};
  return r.stdout_text;
}

}  // namespace

fs::path face_models_dir() {
  if (auto v = core::env("RVN_FACE_MODELS"); v && !core::trim(*v).empty()) return *v;
  return core::paths().assets_root / "models" / "face";
}

std::string face_detector_kind() { return _detector().kind; }

std::optional<FaceBox> find_face(const unsigned char* bgr, int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  Detector& d = _detector();
  std::lock_guard<std::mutex> lock(d.mu);
  cv::Mat image(h, w, CV_8UC3, const_cast<unsigned char*>(bgr));
  cv::Rect best;
  if (d.kind == "ssd") {
    cv::Mat blob = cv::dnn::blobFromImage(image, 1.0, cv::Size(300, 300),
                                          cv::Scalar(104.0, 177.0, 123.0), false, false);
    d.net.setInput(blob);
    cv::Mat out = d.net.forward();  // 1 x 1 x N x 7: image, class, confidence, l, t, r, b
    cv::Mat rows(out.size[2], out.size[3], CV_32F, out.ptr<float>());
    float top = static_cast<float>(MIN_FACE_CONFIDENCE);
    for (int i = 0; i < rows.rows; ++i) {
      float conf = rows.at<float>(i, 2);
      if (conf <= top) continue;
      int l = std::clamp(static_cast<int>(rows.at<float>(i, 3) * w), 0, w);
      int t = std::clamp(static_cast<int>(rows.at<float>(i, 4) * h), 0, h);
      int r = std::clamp(static_cast<int>(rows.at<float>(i, 5) * w), 0, w);
      int b = std::clamp(static_cast<int>(rows.at<float>(i, 6) * h), 0, h);
      if (r - l <= 0 || b - t <= 0) continue;
      top = conf;
      best = cv::Rect(l, t, r - l, b - t);
    }
  } else if (d.kind == "cascade") {
    // The cascade's confidence is how many overlapping windows voted for a face. The most
    // voted one wins: a camera's smooth wall or poster often holds a false face larger than
    // the streamer's, so the largest would pick it.
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(grey, grey);
    // A close camera cuts the head at the brow or the chin; the cascade's windows must lie
    // inside the picture, so a neutral margin lets them reach a face that touches an edge.
    int pad = std::min(w, h) / 6;
    cv::copyMakeBorder(grey, grey, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(128));
    std::vector<cv::Rect> faces;
    std::vector<int> votes;
    int min_side = std::max(24, std::min(w, h) / 8);
    d.cascade.detectMultiScale(grey, faces, votes, 1.1, 5, 0, cv::Size(min_side, min_side));
    for (cv::Rect& f : faces) f -= cv::Point(pad, pad);
    int best_votes = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
      int v = i < votes.size() ? votes[i] : 0;
      if (v > best_votes || (v == best_votes && faces[i].area() > best.area())) {
        best_votes = v;
        best = faces[i];
      }
    }
    best &= cv::Rect(0, 0, w, h);
  }
  if (best.width <= 0 || best.height <= 0) return std::nullopt;
  return FaceBox{best.x, best.y, best.width, best.height};
}

std::optional<Json> face_recenter(const fs::path& video_path, const PixelBox& box,
                                  std::optional<double> clip_start,
                                  std::optional<double> single_time) {
  if (face_detector_kind() == "none") return std::nullopt;
  std::vector<double> times;
  if (single_time) {
    times = {*single_time};
  } else {
    if (clip_start) {
      double s = *clip_start;
      times = {s + 5, s + 10, s + 1, s + 15, std::max(0.5, s - 2)};
    }
    times.insert(times.end(), FACE_FALLBACK_TIMES().begin(), FACE_FALLBACK_TIMES().end());
  }
  std::string banner = media_banner(video_path);
  std::optional<std::pair<int, int>> dims = dims_from_banner(banner);
  if (!dims) return std::nullopt;
  // Times past the end give no frame; skipping them spares a run each on short clips.
  std::optional<double> duration = duration_from_banner(banner);
  const int fw = dims->first, fh = dims->second;
  for (double t : times) {
    if (duration && t >= *duration) continue;
    std::string frame = _frame_bgr(video_path, t, fw, fh);
    if (frame.empty()) continue;
    int x0 = std::clamp(box.x, 0, fw), y0 = std::clamp(box.y, 0, fh);
    int x1 = std::clamp(box.x + box.w, 0, fw), y1 = std::clamp(box.y + box.h, 0, fh);
    if (x1 - x0 < MIN_CROP_PX || y1 - y0 < MIN_CROP_PX) continue;
    PixelBox clipped{x0, y0, x1 - x0, y1 - y0};
    cv::Mat full(fh, fw, CV_8UC3, frame.data());
    cv::Mat crop = full(cv::Rect(x0, y0, clipped.w, clipped.h)).clone();
    std::optional<FaceBox> face = find_face(crop.data, crop.cols, crop.rows);
    if (!face) continue;
    std::optional<PixelBox> tight = recentred_box(clipped, *face, fw, fh);
    if (!tight) return std::nullopt;
    return Json{{"x", tight->x},
                {"y", tight->y},
                {"w", tight->w},
                {"h", tight->h},
                {"_face_recentered", true},
                {"_face_box_in_cam", {face->x, face->y, face->w, face->h}},
                {"_original_bbox", {clipped.x, clipped.y, clipped.w, clipped.h}}};
  }
  return std::nullopt;
}

}  // namespace rvn::shorts
