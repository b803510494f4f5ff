// The three cheap probes the engine trusts: does a file carry audio, how long is a container, how
// long is a segment we produced. None of them ever fails: a file that cannot be read gives the
// documented fallback value instead.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rvn::media {

namespace fs = std::filesystem;

// "ffmpeg -hide_banner -loglevel error -i {path} -map 0:a:0 -frames:a 1 -f null -"
std::vector<std::string> has_audio_command(const std::string& ff, const fs::path& path);
// "ffmpeg -hide_banner -i {path}": no output is named, so ffmpeg prints the input banner and
// exits with an error; the banner is all we want.
std::vector<std::string> media_duration_command(const std::string& ff, const fs::path& path);

// Seconds from the first "Duration: HH:MM:SS.ss" of an ffmpeg banner; absent when there is none
// (for example "Duration: N/A").
std::optional<double> banner_duration(const std::string& banner);

// Measured length from a container reader's frame count and frame rate: a rate of 0 counts as 60.
double frames_to_seconds(double frame_count, double fps);

// The ffprobe executable: RVN_FFPROBE when set; else "ffprobe" on the search path; else the one
// beside the ffmpeg executable. Absent when none can be found. Looked up on every call.
std::optional<std::string> find_ffprobe();

// The container reader: frame count and frame rate of the first video stream, as the container
// states them (the stream's frame count, else its duration times the rate, rounded; the average
// rate, else the base rate). A child ffprobe reads them, so the program itself links no video
// decoder and starts quickly.
struct FrameFacts {
  double frames = 0;
  double fps = 0;
};
// "ffprobe -v error -select_streams v:0 -show_entries
//  stream=nb_frames,avg_frame_rate,r_frame_rate,duration:format=duration -of json {path}"
std::vector<std::string> frame_facts_command(const std::string& ffprobe, const fs::path& path);
// Reads that answer; zeros for what it lacks (a file without video gives zeros).
FrameFacts parse_frame_facts(const std::string& ffprobe_json);
// Absent when the reader itself cannot run (no ffprobe, time-out); zeros when it cannot open the
// file.
std::optional<FrameFacts> frame_facts(const fs::path& path);

namespace detail {

// True exactly when the first audio stream exists and one frame of it decodes (30 s limit).
bool has_audio(const fs::path& path);

// Container duration from ffmpeg's input banner (30 s limit); 0.1 when it cannot be read.
double media_duration(const fs::path& path);

// The measured length of a produced segment: frame count over frame rate as a video reader
// reports them; 0.0 for a file the reader cannot open; the banner duration when the reader itself
// breaks. Callers fall back to the nominal length only when this is 0.
double seg_dur(const fs::path& path);

}  // namespace detail
}  // namespace rvn::media
