#include "detect/locate.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "render/quality.h"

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

namespace {

std::optional<int64_t> whole_number(const Json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  const Json& v = j[key];
  try {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      size_t used = 0;
      long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<double> real_number(const Json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  const Json& v = j[key];
  try {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size() && std::isfinite(d)) return d;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<StreamFacts> parse_stream_facts(const std::string& ffprobe_json) {
  Json j = Json::parse(ffprobe_json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("streams") || !j["streams"].is_array() ||
      j["streams"].empty() || !j["streams"][0].is_object())
    return std::nullopt;
  const Json& st = j["streams"][0];
  StreamFacts facts;
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    if (st.contains(key) && st[key].is_string())
      facts.fps = render::parse_frame_rate(st[key].get<std::string>());
    if (facts.fps > 0) break;
  }
  if (auto n = whole_number(st, "nb_frames"); n && *n > 0) {
    facts.frame_count = *n;
  } else if (facts.fps > 0) {
    std::optional<double> seconds = real_number(st, "duration");
    if ((!seconds || *seconds <= 0) && j.contains("format") && j["format"].is_object())
      seconds = real_number(j["format"], "duration");
    if (seconds && *seconds > 0)
      facts.frame_count = static_cast<int64_t>(std::llround(*seconds * facts.fps));
  }
  return facts;
}

// The decoding child and the frames it has passed on that nobody has taken yet. The child's
// output is a stream of PPM pictures (each says its own size); a worker thread runs the child and
// cuts the stream into frames, waiting while two are queued so memory stays at a few frames.
struct SampledVideo::Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<cv::Mat> frames;
  bool finished = false;          // the child has ended (or never started)
  std::atomic<bool> stop{false};  // the reader wants no more frames
  core::CancelHandle token = std::make_shared<core::CancelToken>();
  std::thread worker;

  // Parser state: the header's text, then the pixels of the frame being filled.
  std::string header;
  cv::Mat filling;
  size_t filled = 0;

  void feed(const char* data, size_t n) {
    while (n > 0 && !stop) {
      if (filling.empty()) {
        header.push_back(*data++);
        --n;
        if (!parse_header()) {
          // Not a picture: end the video here, as a failed decode does.
          std::lock_guard lock(mutex);
          stop = true;
          token->cancel();
          return;
        }
        continue;
      }
      size_t want = filling.total() * filling.elemSize() - filled;
      size_t take = std::min(want, n);
      std::memcpy(filling.data + filled, data, take);
      filled += take;
      data += take;
      n -= take;
      if (filled == filling.total() * filling.elemSize()) {
        cv::Mat bgr;
        cv::cvtColor(filling, bgr, cv::COLOR_RGB2BGR);
        filling = cv::Mat();
        filled = 0;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || frames.size() < 2; });
        if (stop) return;
        frames.push_back(std::move(bgr));
        changed.notify_all();
      }
    }
  }

  // "P6", width, height and the largest value, separated by white space, and one white-space
  // character before the pixels. False when the stream is not such a picture.
  bool parse_header() {
    if (header.size() > 64) return false;
    if (!std::isspace(static_cast<unsigned char>(header.back()))) return true;
    std::istringstream in(header);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    if (!(in >> magic >> width >> height >> maxval)) return true;  // not all of it yet
    if (magic != "P6" || width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
        maxval != 255)
      return false;
    header.clear();
    filling = cv::Mat(height, width, CV_8UC3);
    filled = 0;
    return true;
  }
};

SampledVideo::SampledVideo(const fs::path& video) : video_(video) {
  std::optional<std::string> ffprobe = render::find_ffprobe();
  if (!ffprobe) return;
  core::SpawnOptions probe;
  probe.executable = *ffprobe;
  probe.arguments = {"-v",
                     "error",
                     "-select_streams",
                     "v:0",
                     "-show_entries",
                     "stream=avg_frame_rate,r_frame_rate,nb_frames,duration:format=duration",
                     "-of",
                     "json",
                     video.string()};
  probe.timeout_seconds = 60;
  core::ProcessResult result = core::run_process(probe);
  if (result.cancelled) throw Cancelled();
  if (!result.ok()) return;
  std::optional<StreamFacts> facts = parse_stream_facts(result.stdout_text);
  if (!facts) return;
  opened_ = true;
  fps_ = facts->fps > 0 ? facts->fps : 60.0;
  frame_count_ = facts->frame_count;
  duration_ = static_cast<double>(frame_count_) / fps_;
}

SampledVideo::~SampledVideo() {
  if (!pipe_) return;
  {
    std::lock_guard lock(pipe_->mutex);
    pipe_->stop = true;
  }
  pipe_->changed.notify_all();
  pipe_->token->cancel();
  pipe_->worker.join();
}

bool SampledVideo::next(int64_t stride, cv::Mat* frame, int64_t* index, double time_limit) {
  if (!opened_) return false;
  if (!pipe_) {
    stride_ = std::max<int64_t>(1, stride);
    pipe_ = std::make_unique<Pipe>();
    std::vector<std::string> args = {"-nostdin", "-hide_banner",  "-loglevel", "error",
                                     "-i",       video_.string(), "-map",      "0:v:0"};
    if (stride_ > 1) {
      args.push_back("-vf");
      args.push_back(fmt::format("select=not(mod(n\\,{}))", stride_));
    }
    for (const char* a : {"-fps_mode", "passthrough", "-f", "image2pipe", "-c:v", "ppm", "pipe:1"})
      args.push_back(a);
    Pipe* p = pipe_.get();
    p->worker = std::thread([p, args = std::move(args)] {
      core::CancelScope scope(p->token);
      core::SpawnOptions run;
      run.executable = media::FF();
      run.arguments = args;
      run.on_stdout = [p](const char* data, size_t n) { p->feed(data, n); };
      try {
        core::run_process(run);
      } catch (const std::exception&) {
        // A broken stream ends the video like a failed decode: with the frames read so far.
      }
      std::lock_guard lock(p->mutex);
      p->finished = true;
      p->changed.notify_all();
    });
  }
  int64_t target = sampled_ * stride_;
  if (time_limit > 0 && static_cast<double>(target) / fps_ > time_limit) return false;
  core::CancelHandle job = core::current_cancel_token();
  std::unique_lock lock(pipe_->mutex);
  while (pipe_->frames.empty() && !pipe_->finished) {
    pipe_->changed.wait_for(lock, std::chrono::milliseconds(100));
    if (job && job->cancelled()) throw Cancelled();
  }
  if (pipe_->frames.empty()) return false;
  *frame = std::move(pipe_->frames.front());
  pipe_->frames.pop_front();
  pipe_->changed.notify_all();
  *index = target;
  ++sampled_;
  return true;
}

int64_t stride_frames(double fps, double seconds) {
  return std::max<int64_t>(1, static_cast<int64_t>(core::round_half_even(fps * seconds, 0)));
}

std::optional<HudRegion> locate(const fs::path& video, const TokenBoxes& token_boxes,
                                const LocateOptions& o) {
  OcrEngine& ocr = o.ocr ? *o.ocr : thread_engine(frame_text(), "locate");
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
