#include "detect/locate.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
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
  for (auto [key, into] : {std::pair{"width", &facts.width}, std::pair{"height", &facts.height}})
    if (auto n = whole_number(st, key); n && *n > 0 && *n <= 65536) *into = static_cast<int>(*n);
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
  bool ended_well = false;        // ... with status 0, having written everything
  std::optional<std::string> failure;  // ... or why it did not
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
                     "stream=avg_frame_rate,r_frame_rate,nb_frames,duration,width,height:format=duration",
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
  width_ = facts->width;
  height_ = facts->height;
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
  if (!opened_ && filter_.empty()) return false;
  // A reader slower than the decoder never waits for a frame, so the cancel is looked at here
  // and not only while waiting.
  core::throw_if_cancelled();
  if (!pipe_) {
    stride_ = std::max<int64_t>(1, stride);
    pipe_ = std::make_unique<Pipe>();
    std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-i",       video_.string()};
    std::string select = fmt::format("select=not(mod(n\\,{}))", stride_);
    // The side crops are written uncompressed: a stream of the size a long video would make is
    // not started (the reader then decodes its own).
    if (side_ && (width_ <= 0 || height_ <= 0 || duration_ <= 0 ||
                  side_->stream_bytes(width_, height_, duration_) > side_budget_))
      side_ = nullptr;
    if (!filter_.empty()) {
      stride_ = 1;
      args.insert(args.end(), {"-map", "0:v:0", "-vf", filter_});
    } else if (side_) {
      // One decode feeds both: the sampled frames to the pipe, the side crops to their files,
      // through the very filter chain a crop-frame extraction of their own would run.
      args.push_back("-filter_complex");
      args.push_back(fmt::format("[0:v:0]split=2[walk][side];[walk]{}[w];[side]{}[s]",
                                 stride_ > 1 ? select : "null", side_->filter()));
      args.push_back("-map");
      args.push_back("[w]");
    } else {
      args.push_back("-map");
      args.push_back("0:v:0");
      if (stride_ > 1) {
        args.push_back("-vf");
        args.push_back(select);
      }
    }
    for (const char* a : {"-fps_mode", "passthrough", "-f", "image2pipe", "-c:v", "ppm", "pipe:1"})
      args.push_back(a);
    if (side_ && filter_.empty()) {
      for (const char* a : {"-map", "[s]", "-fps_mode", "passthrough", "-f", "image2pipe", "-c:v",
                            "ppm"})
        args.push_back(a);
      args.push_back(side_->stream_path().string());
    }
    Pipe* p = pipe_.get();
    p->worker = std::thread([p, args = std::move(args)] {
      core::CancelScope scope(p->token);
      core::SpawnOptions run;
      run.executable = media::FF();
      run.arguments = args;
      run.on_stdout = [p](const char* data, size_t n) { p->feed(data, n); };
      bool ok = false;
      std::optional<std::string> failure;
      try {
        core::ProcessResult result = core::run_process(run);
        ok = result.ok();
        if (!ok && !result.cancelled)
          failure = media::ff_failure_message(result, run.executable, "ffmpeg", std::nullopt);
      } catch (const std::exception& e) {
        // A broken stream ends the video like a failed decode: with the frames read so far.
        failure = std::string("ffmpeg failed: ") + e.what();
      }
      std::lock_guard lock(p->mutex);
      p->ended_well = ok && !p->stop;
      if (!p->stop && !ok) p->failure = failure ? failure : "ffmpeg failed: (no error output)";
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
  if (pipe_->frames.empty()) {
    if (side_ && pipe_->ended_well && !side_->complete_) side_->count_stream();
    return false;
  }
  *frame = std::move(pipe_->frames.front());
  pipe_->frames.pop_front();
  pipe_->changed.notify_all();
  *index = target;
  ++sampled_;
  return true;
}

std::optional<std::string> SampledVideo::failure() const {
  if (!pipe_) return std::nullopt;
  std::lock_guard lock(pipe_->mutex);
  return pipe_->failure;
}

namespace {

// Helper threads for `run_in_order`, started on first need and kept for the life of the process,
// so that their OCR engines (seconds to create for some engines) are created once. Never
// destroyed: they wait idle until the process ends.
class HelperPool {
 public:
  static HelperPool& get() {
    static HelperPool* pool = new HelperPool;
    return *pool;
  }

  // Queues `job` for a helper, starting one when none is idle and fewer than `most` exist. A
  // helper that is busy takes it when it is free; the caller never waits for that (a job that
  // comes too late finds its walk over and returns at once).
  void run(std::function<void()> job, int most) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < static_cast<int>(jobs_.size()) && threads_ < most) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
    changed_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

struct InOrder {
  std::mutex mutex;  // everything below except `next_task`
  std::condition_variable changed;
  std::mutex source;  // held while `next_task` runs: items are taken one at a time, in order
  const std::function<ItemTask()>* next_task = nullptr;
  bool stop = false;       // the caller wants no more work done
  bool exhausted = false;  // `next_task` gave its last item (or failed)
  int64_t taken = 0;
  std::map<int64_t, Delivery> done;
  std::exception_ptr source_failure;
  int busy = 0;  // helpers inside `take_and_work`

  // Takes the next item and does its work; false when there is none to take.
  bool take_and_work() {
    ItemTask task;
    int64_t seq = 0;
    {
      std::lock_guard hold(source);
      {
        std::lock_guard lock(mutex);
        if (stop || exhausted) return false;
      }
      std::exception_ptr failure;
      try {
        task = (*next_task)();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (!task) {
        exhausted = true;
        source_failure = failure;
        changed.notify_all();
        return false;
      }
      seq = taken++;
    }
    Delivery delivery;
    try {
      delivery = task();
    } catch (...) {
      delivery = [failure = std::current_exception()]() -> bool {
        std::rethrow_exception(failure);
      };
    }
    if (!delivery) delivery = [] { return true; };
    std::lock_guard lock(mutex);
    done.emplace(seq, std::move(delivery));
    changed.notify_all();
    return true;
  }
};

}  // namespace

int detect_threads() {
  if (std::optional<std::string> v = core::env("RVN_DETECT_THREADS")) {
    std::string t = core::trim(*v);
    int n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && n >= 1 && n <= 8)
      return n;
  }
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

void run_in_order(const std::function<ItemTask()>& next_task, int threads) {
  auto state = std::make_shared<InOrder>();
  state->next_task = &next_task;
  core::CancelHandle token = core::current_cancel_token();
  int helpers = (threads > 0 ? threads : detect_threads()) - 1;
  for (int i = 0; i < helpers; ++i) {
    HelperPool::get().run(
        [state, token] {
          {
            std::lock_guard lock(state->mutex);
            if (state->stop) return;
            ++state->busy;
          }
          {
            core::CancelScope scope(token);
            while (state->take_and_work()) {
            }
          }
          std::lock_guard lock(state->mutex);
          --state->busy;
          state->changed.notify_all();
        },
        helpers);
  }
  // However the walk ends, no helper may touch `next_task` or the caller's items afterwards.
  auto settle = [&] {
    std::unique_lock lock(state->mutex);
    state->stop = true;
    state->changed.wait(lock, [&] { return state->busy == 0; });
  };
  int64_t delivered = 0;
  try {
    for (;;) {
      Delivery delivery;
      {
        std::unique_lock lock(state->mutex);
        auto it = state->done.find(delivered);
        if (it != state->done.end()) {
          delivery = std::move(it->second);
          state->done.erase(it);
        } else if (state->exhausted) {
          if (delivered == state->taken) break;
          // A helper is still working on the next item in order.
          state->changed.wait(lock);
          continue;
        }
      }
      if (delivery) {
        // A helper may have run far ahead while this thread was slow (creating its engine, or
        // starved under load); once the job is cancelled, none of that work is reported.
        core::throw_if_cancelled();
        ++delivered;
        if (!delivery()) break;
        continue;
      }
      state->take_and_work();
    }
  } catch (...) {
    settle();
    throw;
  }
  settle();
  std::lock_guard lock(state->mutex);
  if (state->exhausted && delivered == state->taken && state->source_failure)
    std::rethrow_exception(state->source_failure);
}

int64_t stride_frames(double fps, double seconds) {
  return std::max<int64_t>(1, static_cast<int64_t>(core::round_half_even(fps * seconds, 0)));
}

std::optional<HudRegion> locate(const fs::path& video, const TokenBoxes& token_boxes,
                                const LocateOptions& o) {
  SampledVideo v(video);
  int64_t stride = stride_frames(v.fps(), 1.0 / o.scan_fps);
  double duration = v.duration();
  double cap = 0;
  if (duration > 0 && o.max_scan_s > 0)
    cap = std::min(duration, o.max_scan_s);
  else
    cap = duration > 0 ? duration : std::max(0.0, o.max_scan_s);

  // Frames are read on more than one thread; sightings are collected in frame order, so the
  // scan stops at the same frame as a plain walk would (a frame read ahead is dropped).
  std::vector<Fracs> sightings, second_sightings;
  // The second look's sightings so far, for the readers: a frame read after enough were
  // collected skips the second look (its boxes would be dropped anyway).
  std::atomic<int> second_hits{0};
  int frames = 0;
  const double fps = v.fps();
  const int every = std::max(1, o.second_every);
  auto shrink = [&o](const cv::Mat& frame) {
    if (o.ocr_max_w <= 0 || frame.cols <= o.ocr_max_w) return frame;
    int h = static_cast<int>(
        core::round_half_even(static_cast<double>(frame.rows) * o.ocr_max_w / frame.cols, 0));
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(o.ocr_max_w, h), 0, 0, cv::INTER_AREA);
    return scaled;
  };
  run_in_order([&]() -> ItemTask {
    if (o.max_frames > 0 && frames >= o.max_frames) return {};
    cv::Mat frame;
    int64_t index = 0;
    if (!v.next(stride, &frame, &index, cap)) return {};
    bool second = o.second_ocr && frames % every == 0;
    ++frames;
    return [&, frame, index, second]() -> Delivery {
      double t = static_cast<double>(index) / fps;
      OcrEngine& engine =
          o.ocr ? *o.ocr : (o.thread_ocr ? o.thread_ocr() : thread_engine(frame_text(), "locate"));
      cv::Mat image = shrink(frame);
      std::vector<Fracs> boxes = token_boxes(engine.read(image), image.cols, image.rows);
      std::vector<Fracs> second_boxes;
      if (second && second_hits.load() < o.lock_hits)
        second_boxes = token_boxes(o.second_ocr().read(image), image.cols, image.rows);
      return [&, t, boxes = std::move(boxes), second_boxes = std::move(second_boxes)] {
        for (const Fracs& box : boxes) sightings.push_back(box);
        for (const Fracs& box : second_boxes)
          if (static_cast<int>(second_sightings.size()) < o.lock_hits)
            second_sightings.push_back(box);
        second_hits = static_cast<int>(second_sightings.size());
        if (o.progress && cap > 0) {
          size_t n = sightings.size();
          o.progress(std::min(1.0, t / cap),
                     fmt::format("locating HUD {:.0f}/{:.0f}s ({} sighting{})", t, cap, n,
                                 n == 1 ? "" : "s"));
        }
        return static_cast<int>(sightings.size()) < o.lock_hits;
      };
    };
  }, o.ocr ? 1 : 0);
  if (static_cast<int>(sightings.size()) >= o.need_hits && !sightings.empty())
    return build_region(sightings, o.pad, o.cluster_tol);
  if (static_cast<int>(second_sightings.size()) >= o.need_hits && !second_sightings.empty())
    return build_region(second_sightings, o.pad, o.cluster_tol);
  return std::nullopt;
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
    : filter_(crop_frames_filter(rate, region, scale)) {
  folder_ = make_temp_folder(prefix);
  try {
    media::ff_run({media::FF(), "-y", "-loglevel", "error", "-i", video.string(), "-vf", filter_,
                   (folder_ / "%05d.png").string()});
    list_files();
  } catch (...) {
    remove_quietly(folder_);
    throw;
  }
}

CropFrames::CropFrames(double rate, const Fracs& region, const std::string& scale,
                       const std::string& prefix)
    : folder_(make_temp_folder(prefix)),
      filter_(crop_frames_filter(rate, region, scale)),
      rate_(rate),
      region_(region) {
  double s = 0;
  auto [end, ec] = std::from_chars(scale.data(), scale.data() + scale.size(), s);
  scale_ = ec == std::errc() && end == scale.data() + scale.size() && s > 0 ? s : 1;
}

int64_t CropFrames::stream_bytes(int width, int height, double duration) const {
  double w = std::ceil(width * (region_.x1 - region_.x0) * scale_);
  double h = std::ceil(height * (region_.y1 - region_.y0) * scale_);
  double frames = std::ceil(duration * rate_) + 1;
  return static_cast<int64_t>(std::min(9e18, frames * (w * h * 3 + 32)));
}

namespace {

// One "P6 W H 255" picture of an ffmpeg picture stream, as BGR; false at the end of the stream
// or where it holds no such picture. `skip`: only step over its pixels.
bool read_picture(std::istream& in, cv::Mat* frame, bool skip = false) {
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  if (!(in >> magic >> width >> height >> maxval) || magic != "P6" || width <= 0 ||
      height <= 0 || width > 16384 || height > 16384 || maxval != 255)
    return false;
  if (!std::isspace(in.get())) return false;
  const std::streamsize bytes = static_cast<std::streamsize>(width) * height * 3;
  if (skip) {
    std::streampos at = in.tellg();
    in.seekg(0, std::ios::end);
    if (!in || in.tellg() - at < bytes) return false;
    in.seekg(at + static_cast<std::streamoff>(bytes));
    return static_cast<bool>(in);
  }
  cv::Mat rgb(height, width, CV_8UC3);
  if (!in.read(reinterpret_cast<char*>(rgb.data), bytes)) return false;
  cv::cvtColor(rgb, *frame, cv::COLOR_RGB2BGR);
  return true;
}

}  // namespace

void CropFrames::count_stream() {
  std::ifstream in(stream_path(), std::ios::binary);
  streamed_ = 0;
  cv::Mat none;
  while (in && in.peek() != EOF && read_picture(in, &none, true)) ++streamed_;
  complete_ = true;
}

bool CropFrames::next(cv::Mat* frame) {
  if (!complete_ || !files_.empty()) return false;
  if (!stream_) stream_ = std::make_unique<std::ifstream>(stream_path(), std::ios::binary);
  if (!*stream_ || stream_->peek() == EOF) return false;
  return read_picture(*stream_, frame);
}

void CropFrames::list_files() {
  files_.clear();
  for (const auto& entry : fs::directory_iterator(folder_))
    if (entry.path().extension() == ".png") files_.push_back(entry.path());
  std::sort(files_.begin(), files_.end());
  complete_ = true;
}

CropFrames::~CropFrames() {
  if (!folder_.empty()) remove_quietly(folder_);
}

}  // namespace rvn::detect
