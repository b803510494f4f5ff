#include "detect/locate.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/error.h"
#include "core/text.h"
#include "media/runner.h"

namespace rvn::detect {

cv::Mat crop(const cv::Mat& frame, const Fracs& r) {
  int H = frame.rows, W = frame.cols;
  auto at = [](double f, int n) { return std::clamp(static_cast<int>(f * n), 0, n); };
  int y0 = at(r.y0, H), y1 = at(r.y1, H), x0 = at(r.x0, W), x1 = at(r.x1, W);
  if (y1 <= y0 || x1 <= x0) return cv::Mat();
  return frame(cv::Range(y0, y1), cv::Range(x0, x1));
}

cv::Mat crop(const cv::Mat& frame, const HudRegion& region) {
  return crop(frame, region.as_tuple());
}

SampledVideo::SampledVideo(const fs::path& video)
    : capture_(std::make_unique<cv::VideoCapture>(video.string(), cv::CAP_FFMPEG)) {
  if (!capture_->isOpened()) return;
  double fps = capture_->get(cv::CAP_PROP_FPS);
  fps_ = std::isfinite(fps) && fps > 0 ? fps : 60.0;
  double count = capture_->get(cv::CAP_PROP_FRAME_COUNT);
  frame_count_ = std::isfinite(count) && count > 0 ? static_cast<int64_t>(count) : 0;
  duration_ = static_cast<double>(frame_count_) / fps_;
}

SampledVideo::~SampledVideo() { capture_->release(); }

bool SampledVideo::opened() const { return capture_->isOpened(); }

bool SampledVideo::next(int64_t stride, cv::Mat* frame, int64_t* index, double time_limit) {
  if (!opened()) return false;
  stride = std::max<int64_t>(1, stride);
  int64_t target = (position_ + stride - 1) / stride * stride;
  if (time_limit > 0 && static_cast<double>(target) / fps_ > time_limit) return false;
  while (position_ < target) {
    if (!capture_->grab()) return false;
    ++position_;
  }
  if (!capture_->grab()) return false;
  ++position_;
  if (!capture_->retrieve(*frame) || frame->empty()) return false;
  *index = target;
  return true;
}

int64_t stride_frames(double fps, double seconds) {
  return std::max<int64_t>(1, static_cast<int64_t>(core::round_half_even(fps * seconds, 0)));
}

std::optional<HudRegion> locate(const fs::path& video, const TokenBoxes& token_boxes,
                                const LocateOptions& o) {
  OcrEngine& ocr = o.ocr ? *o.ocr : thread_engine(OcrOptions{});
  SampledVideo v(video);
  int64_t stride = stride_frames(v.fps(), 1.0 / o.scan_fps);
  double duration = v.duration();
  double cap = 0;
  if (duration > 0 && o.max_scan_s > 0)
    cap = std::min(duration, o.max_scan_s);
  else
    cap = duration > 0 ? duration : std::max(0.0, o.max_scan_s);

  std::vector<Fracs> sightings;
  int frames = 0;
  cv::Mat frame, scaled;
  int64_t index = 0;
  while ((o.max_frames <= 0 || frames < o.max_frames) && v.next(stride, &frame, &index, cap)) {
    double t = static_cast<double>(index) / v.fps();
    const cv::Mat* image = &frame;
    if (o.ocr_max_w > 0 && frame.cols > o.ocr_max_w) {
      int h = static_cast<int>(
          core::round_half_even(static_cast<double>(frame.rows) * o.ocr_max_w / frame.cols, 0));
      cv::resize(frame, scaled, cv::Size(o.ocr_max_w, h), 0, 0, cv::INTER_AREA);
      image = &scaled;
    }
    OcrResult result = ocr.read(*image);
    ++frames;
    for (const Fracs& box : token_boxes(result, image->cols, image->rows)) sightings.push_back(box);
    if (o.progress && cap > 0) {
      size_t n = sightings.size();
      o.progress(std::min(1.0, t / cap), fmt::format("locating HUD {:.0f}/{:.0f}s ({} sighting{})",
                                                     t, cap, n, n == 1 ? "" : "s"));
    }
    if (static_cast<int>(sightings.size()) >= o.lock_hits) break;
  }
  if (sightings.empty() || static_cast<int>(sightings.size()) < o.need_hits) return std::nullopt;
  return build_region(sightings, o.pad, o.cluster_tol);
}

std::string crop_frames_filter(double rate, const Fracs& r, const std::string& scale) {
  return fmt::format("fps={},crop=iw*{:.4f}:ih*{:.4f}:iw*{:.4f}:ih*{:.4f},scale=iw*{}:ih*{}",
                     core::num(rate), r.x1 - r.x0, r.y1 - r.y0, r.x0, r.y0, scale, scale);
}

namespace {

fs::path make_temp_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw Error("could not create a temporary folder for frames in " +
                fs::temp_directory_path().string());
  return pattern;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

CropFrames::CropFrames(const fs::path& video, double rate, const Fracs& region,
                       const std::string& scale, const std::string& prefix)
    : folder_(make_temp_folder(prefix)) {
  try {
    media::ff_run({media::FF(), "-y", "-loglevel", "error", "-i", video.string(), "-vf",
                   crop_frames_filter(rate, region, scale), (folder_ / "%05d.png").string()});
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().extension() == ".png") files_.push_back(entry.path());
    std::sort(files_.begin(), files_.end());
  } catch (...) {
    remove_quietly(folder_);
    throw;
  }
}

CropFrames::~CropFrames() { remove_quietly(folder_); }

}  // namespace rvn::detect
