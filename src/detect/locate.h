// How frames reach the OCR engine, and the self-locating HUD finder.
//
// Two roads: `SampledVideo` walks a video with OpenCV and decodes only every stride-th frame (the
// frames between are grabbed, never converted to pixels); `CropFrames` has ffmpeg sample, crop
// and upscale a region in one pass into PNG files in a temporary folder that is always removed;
// with `SampledVideo::filter_frames` ffmpeg makes the same crops and hands them over a pipe while
// it decodes, with no file.
// `locate` scans a video with whole-frame OCR until a game-specific token has been sighted often
// enough and returns the region around the sightings, or absent: a caller that gets absent is
// blind and reads no guessed box.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/ocr.h"
#include "detect/region.h"

namespace cv {
class Mat;
}  // namespace cv

namespace rvn::detect {

namespace fs = std::filesystem;

// Rows int(y0·H) up to int(y1·H) and columns int(x0·W) up to int(x1·W) of `frame` (a view, not a
// copy); empty when the box holds no whole pixel.
cv::Mat crop(const cv::Mat& frame, const Fracs& region);
cv::Mat crop(const cv::Mat& frame, const HudRegion& region);

// A video opened for sampled reading. The frame rate is the container's, or 60 when it reports
// none; the frame count the container's (or its duration times the frame rate, as a demuxer
// estimates it), or 0; the duration their quotient. A file that cannot be opened gives no frames.
//
// The frames come from an ffmpeg child process that decodes the video and passes on only every
// stride-th frame as pixels: the frames between are decoded but never converted, and this
// process never links a video decoder of its own (which would load a few hundred shared
// libraries at every start of the program). The child ends when the object goes away, also
// halfway through the video, and obeys the calling thread's cancel token.
class CropFrames;

// The most bytes of crop frames written beside another decode (SampledVideo::also_write): 1 GiB,
// about 26 minutes of counter crops of a 1080p video at one a second, 6 of a 2160p one.
inline constexpr int64_t SIDE_STREAM_BUDGET = int64_t{1} << 30;

class SampledVideo {
 public:
  explicit SampledVideo(const fs::path& video);
  ~SampledVideo();  // ends the decoding process
  SampledVideo(const SampledVideo&) = delete;
  SampledVideo& operator=(const SampledVideo&) = delete;

  bool opened() const { return opened_; }
  double fps() const { return fps_; }
  int64_t frame_count() const { return frame_count_; }
  double duration() const { return duration_; }
  int width() const { return width_; }    // 0 when unknown
  int height() const { return height_; }

  // The next frame whose index is divisible by `stride` (fixed by the first call), decoded into
  // `frame` (8-bit BGR). False at the end of the video, when decoding fails, or when the next
  // sampled frame's time (index / fps) would exceed `time_limit` (0: none). `index` receives
  // the frame's index. Throws rvn::Cancelled when the calling thread's job was cancelled.
  bool next(int64_t stride, cv::Mat* frame, int64_t* index, double time_limit = 0);

  // Before the first `next`: the same decode also writes `side`'s crop frames into its folder as
  // one stream of pictures (the pixels a CropFrames run of its own would make), so a second
  // reader of the same video pays for no second decode, and no picture is compressed or
  // decompressed on the way. They are marked complete (`CropFrames::complete`) when the walk has
  // reached the end of the video and the decoder ended well; a walk stopped early leaves them
  // incomplete, and the reader then decodes its own. A video whose stream would pass `budget`
  // bytes gets none written (nor is one made when the video's size is
  // unknown): uncompressed crops of a long video would fill the temporary folder.
  void also_write(CropFrames* side, int64_t budget = SIDE_STREAM_BUDGET) {
    side_ = side;
    side_budget_ = budget;
  }

  // Before the first `next`: the pipe carries the frames of an ffmpeg filter chain over the
  // video instead of whole frames, e.g. `crop_frames_filter`'s: the very pixels a crop-frame
  // extraction writes to its files, handed over while the video is still being decoded, with no
  // picture file written or read. `next` then takes stride 1 and counts the chain's frames, and
  // runs the decoder even when the video could not be probed (so `failure` tells why).
  void filter_frames(const std::string& filter) { filter_ = filter; }

  // After `next` has returned false: the decoder's readable failure (as the media runner words
  // it), or absent when it ran to the end of the video.
  std::optional<std::string> failure() const;

 private:
  struct Pipe;
  CropFrames* side_ = nullptr;
  int64_t side_budget_ = 0;
  std::string filter_;
  fs::path video_;
  bool opened_ = false;
  double fps_ = 60.0;
  int64_t frame_count_ = 0;
  double duration_ = 0;
  int width_ = 0, height_ = 0;
  int64_t stride_ = 0;
  int64_t sampled_ = 0;  // frames handed out so far
  std::unique_ptr<Pipe> pipe_;
};

// What ffprobe says of a video's first video stream, as the sampled reader uses it: the frame
// rate (average, else the base rate; 0 when unknown), the frame count (counted in the
// container, else duration times the frame rate, rounded; 0 when unknown) and the picture size.
// Absent when the answer holds no video stream or is not JSON.
struct StreamFacts {
  double fps = 0;
  int64_t frame_count = 0;
  int width = 0, height = 0;  // 0 when unknown
};
std::optional<StreamFacts> parse_stream_facts(const std::string& ffprobe_json);

// max(1, round(fps · seconds)) frames with ties to even: the stride of a sampling interval.
int64_t stride_frames(double fps, double seconds);

// Reading many small images one after another leaves a core idle while the decoder waits on
// the reader; `run_in_order` spreads that work over threads and keeps its outcome as if it had
// run on one. `next_task` is called on one thread at a time and gives the work for the next item
// (a sampled frame, a crop file), or an empty function at the end. Each work runs on whichever
// thread took it (the calling thread, or a helper thread the process keeps for detection, with
// the caller's cancel token) and returns its delivery; deliveries run on the calling thread in
// the order the items were taken, and the first one that returns false ends the walk: later
// results are dropped. Work must keep to its own item and this thread's engines
// (`thread_engine`); everything it shares with the rest goes in the delivery. The first failure
// in item order (of a work or a delivery) propagates once no helper is busy any more; a failure
// of `next_task` propagates after the items before it have been delivered.
// Once the caller's job is cancelled, nothing more is delivered: rvn::Cancelled propagates.
using Delivery = std::function<bool()>;
using ItemTask = std::function<Delivery()>;
// `threads` 0: `detect_threads()`; 1: the calling thread alone (work that shares one engine).
void run_in_order(const std::function<ItemTask()>& next_task, int threads = 0);

// The threads `run_in_order` works on: RVN_DETECT_THREADS when it holds a whole number from 1
// to 8 (1: the calling thread alone, as before any helper), else the machine's cores, at most 4.
int detect_threads();

// The sighting boxes of a game-specific token on one frame's OCR result, as fractions of the
// W x H image that was read; empty when the token is not there.
using TokenBoxes = std::function<std::vector<Fracs>(const OcrResult& result, int W, int H)>;

struct LocateOptions {
  double scan_fps = 0.5;      // whole frames OCR'd per second of video
  int need_hits = 2;          // fewest sightings for a region
  int lock_hits = 4;          // the scan stops once this many are collected
  double max_scan_s = 420;    // latest video time scanned; 0: the whole video
  int max_frames = 240;       // most frames OCR'd; 0: no limit
  double pad = 0.02;          // margin on every side of the region, fraction of the frame
  double cluster_tol = 0.22;  // farthest a kept sighting's centre lies from the median centre
  int ocr_max_w = 1280;       // wider frames are scaled down to this width first; 0: never
  Progress progress;          // "locating HUD {t}/{cap}s ({n} sightings)"
  OcrEngine* ocr = nullptr;   // one engine for the whole scan (read on the calling thread alone)
  // Without `ocr`: the engine of the thread that reads a frame (each thread has its own); none:
  // that thread's whole-frame engine for the "locate" reader.
  std::function<OcrEngine&()> thread_ocr;
  // A second look taken in the same walk (none: no second look): every `second_every`-th
  // scanned frame (the first included) is read once more with this thread's engine from
  // `second_ocr`. Its sightings count only when the first look's fall short of `need_hits` over
  // the whole scan, and never end it; they stop being read once `lock_hits` are collected.
  std::function<OcrEngine&()> second_ocr;
  int second_every = 2;
};

// The region of the token's sightings (source "auto"), or absent when fewer than `need_hits`
// were seen (by the first look, or else by the second). Catches nothing: an OCR or callback
// failure propagates after the video is released.
std::optional<HudRegion> locate(const fs::path& video, const TokenBoxes& token_boxes,
                                const LocateOptions& options = {});

// The ffmpeg filter chain of crop-frame extraction:
// "fps=R,crop=iw*A:ih*B:iw*C:ih*D,scale=iw*S:ih*S" with R the rate in shortest decimal form,
// A..D the crop's width, height, left and top with four decimals, and S as the caller writes it.
std::string crop_frames_filter(double rate, const Fracs& region, const std::string& scale);

// The PNG frames of one region, sampled, cropped and upscaled by one ffmpeg run in a fresh
// temporary folder named "{prefix}XXXXXX". The folder and everything in it is removed when the
// object goes away (errors while removing are ignored). Throws the runner's rvn::Error when
// ffmpeg fails, after removing the folder.
class CropFrames {
 public:
  CropFrames(const fs::path& video, double rate, const Fracs& region, const std::string& scale,
             const std::string& prefix);
  // An empty folder for the same frames that another decode writes (SampledVideo::also_write)
  // as one stream of pictures: no files, not complete and nothing to `next` until that decode
  // has run to the end.
  CropFrames(double rate, const Fracs& region, const std::string& scale,
             const std::string& prefix);
  ~CropFrames();
  CropFrames(const CropFrames&) = delete;
  CropFrames& operator=(const CropFrames&) = delete;

  const fs::path& folder() const { return folder_; }
  // Sorted by name; the i-th (from 0) shows video time start + i / rate. Frames written beside
  // another decode are no files: they are read with `next`.
  const std::vector<fs::path>& files() const { return files_; }
  // Frames written beside another decode, once complete: how many, and the next one (8-bit
  // BGR) in order, false after the last (or where the stream holds no picture).
  int64_t streamed() const { return streamed_; }
  bool next(cv::Mat* frame);
  // The ffmpeg filter chain the frames are made with (crop_frames_filter).
  const std::string& filter() const { return filter_; }
  // Every frame is there: always after the extracting constructor; for frames written by
  // another decode, once that decode has ended well at the end of the video.
  bool complete() const { return complete_; }

 private:
  friend class SampledVideo;
  void list_files();
  void count_stream();
  // What the stream of these frames would hold for a video of this size and length, about.
  int64_t stream_bytes(int width, int height, double duration) const;
  fs::path stream_path() const { return folder_ / "frames.ppm"; }

  fs::path folder_;
  std::string filter_;
  double rate_ = 0;
  Fracs region_;
  double scale_ = 1;
  std::vector<fs::path> files_;
  bool complete_ = false;
  int64_t streamed_ = 0;
  std::unique_ptr<std::ifstream> stream_;
};

}  // namespace rvn::detect
