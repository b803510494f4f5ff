/*
 * Streams a decoded song into an envelope analyser, tracks its beats and picks those where the
 * loudness climbs most. Further functions turn these rises into a playback offset or keep a
 * rounded record on disk. beat_map has to decode, finish the analyser, track and then build the
 * map in that order, because the tracker works on whole envelopes and find_drops needs the beats.
 * Analysis failures are thrown, while the offset functions answer with a mode and a failed cache
 * write is only logged.
 */
#include "media/beats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

constexpr double FRAME_SECONDS = static_cast<double>(HOP_LENGTH) / ANALYSIS_RATE;
constexpr double RISE_SECONDS = 2.0;
// Share of the strongest rise another rise must reach: beside a strongest rise of 0.30, one of
// 0.13 counts and one of 0.11 does not.
constexpr double SECTION_RATIO = 0.4;
// Measured between the peak frames of two rises, before they are snapped to beats; 4 s means at
// least 173 frames.
constexpr double SECTION_SPACING = 4.0;
constexpr double DECODE_TIMEOUT = 600;
// Two hops are 1024 samples, half a frame, or about 46 ms: the furthest ahead of a hit that a
// centred frame can hear it.
constexpr double RISE_TOLERANCE = 2 * FRAME_SECONDS;

// The first beat at or after `t`; the last beat when `t` lies past it.
double snap_to_beat(const std::vector<double>& beats, double t) {
  // The beats must be ascending for the binary search, and not empty because back() is read when t
  // lies past them.
  auto it = std::lower_bound(beats.begin(), beats.end(), t);
  return it == beats.end() ? beats.back() : *it;
}

// Takes a copy because it sorts. The list must not be empty; beat_length passes at least two gaps.
// An even count averages the middle pair, so 0.50 and 0.52 give 0.51.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

Json to_json(const BeatMap& m) {
  return Json{{"tempo", m.tempo},       {"beats", m.beats},
              {"drop", m.drop},         {"drop_candidates", m.drop_candidates},
              {"duration", m.duration}, {"bdur", m.bdur}};
}

// The division gives 86.13, which the cast cuts to 86.
int rise_window_frames() { return std::max(1, static_cast<int>(RISE_SECONDS / FRAME_SECONDS)); }

double beat_length(const std::vector<double>& beats) {
  if (beats.size() <= 2) return 0.5;
  std::vector<double> gaps;
  for (size_t i = 1; i < beats.size(); ++i) gaps.push_back(beats[i] - beats[i - 1]);
  return median(std::move(gaps));
}

Drops find_drops(const std::vector<double>& beats, const std::vector<float>& rms) {
  const long n = static_cast<long>(rms.size());
  const long win = rise_window_frames();
  // Frames in the first two seconds are compared with frame 0, so jump[0] is 0. In a song that
  // never rises above its start the peak is therefore frame 0, and the drop falls on the first
  // beat.
  std::vector<double> jump(n);
  for (long i = 0; i < n; ++i)
    jump[i] = static_cast<double>(rms[i]) - static_cast<double>(rms[std::max(0L, i - win)]);
  long peak = std::max_element(jump.begin(), jump.end()) - jump.begin();  // first on a tie

  // A rise measured against the loudness two seconds earlier stays high for up to two seconds
  // after a drop, and its largest value lands on whichever loud frame follows the drop: several
  // beats late. The rise itself happened where the envelope first climbed half-way from the level
  // before it to the level it reached.
  auto rise_start = [&](long f) {
    long base = std::max(0L, f - win);
    // Midway between the two levels: a climb from 0.1 to 0.5 gives 0.3. If frame 430 is the first
    // to reach that, the rise starts at 9.985 s and rise_time returns 9.938 s.
    double half = rms[base] + 0.5 * jump[f];
    for (long j = base + 1; j < f; ++j)
      if (rms[j] >= half) return j;
    return f;
  };

  // The envelope's centred frames hear a hit up to half a frame before it, and a beat time is a
  // few milliseconds uncertain: a rise that starts just before its beat belongs to that beat.
  auto rise_time = [&](long f) { return rise_start(f) * FRAME_SECONDS - RISE_TOLERANCE; };

  Drops out;
  out.drop = snap_to_beat(beats, rise_time(peak));

  std::vector<long> frames = {peak};
  double strength = std::max(0.0, jump[peak]);
  // Without any rise the threshold would be 0 and flat frames would pass it, so only the peak is
  // kept.
  if (strength > 0) {
    // The end frames lack a neighbour to compare with. The comparisons admit equal neighbours, so
    // a plateau enters several times and the peak can enter twice; the spacing test below drops
    // repeats closer than 4 s.
    for (long i = 1; i <= n - 2; ++i)
      if (jump[i] >= SECTION_RATIO * strength && jump[i] >= jump[i - 1] && jump[i] >= jump[i + 1])
        frames.push_back(i);
  }
  // Largest rise first; equal rises keep their order (the primary peak leads).
  std::stable_sort(frames.begin(), frames.end(), [&](long a, long b) { return jump[a] > jump[b]; });
  std::vector<long> taken;
  // The strongest rise is placed first and pushes out weaker ones near it: 0.30 at 60 s and 0.25
  // at 62 s leave only the one at 60 s.
  for (long f : frames) {
    bool clear = std::all_of(taken.begin(), taken.end(), [&](long t) {
      return std::fabs((f - t) * FRAME_SECONDS) >= SECTION_SPACING;
    });
    if (clear) taken.push_back(f);
  }
  for (long f : taken)
    out.candidates.push_back(core::round_half_even(snap_to_beat(beats, rise_time(f)), 4));
  std::sort(out.candidates.begin(), out.candidates.end());
  // Rises far apart can still share a beat, for instance when both lie past the last one.
  out.candidates.erase(std::unique(out.candidates.begin(), out.candidates.end()),
                       out.candidates.end());
  return out;
}

BeatMap build_beat_map(const AudioEnvelopes& envelopes, const BeatTrack& track,
                       const std::string& what) {
  // Both checks protect find_drops, which reads the beats and frames without testing that there
  // are any.
  if (envelopes.rms.size() < 2)
    throw Error("could not analyse " + what + ": the audio is too short to find a beat");
  if (track.beats.empty()) throw Error("could not analyse " + what + ": no beat was found");
  BeatMap map;
  map.tempo = track.tempo;
  map.beats = track.beats;
  Drops drops = find_drops(map.beats, envelopes.rms);
  map.drop = drops.drop;
  map.drop_candidates = std::move(drops.candidates);
  map.duration = static_cast<double>(envelopes.samples) / ANALYSIS_RATE;
  map.bdur = beat_length(map.beats);
  return map;
}

// Raw floats carry no header, so rate, channel count and format must agree with what the sink and
// the analyser assume. Changing 22050 without ANALYSIS_RATE would scale all times wrongly.
std::vector<std::string> decode_command(const std::string& ff, const fs::path& path) {
  return {ff,      "-hide_banner", "-nostdin", "-v",  "error", "-i", path.string(), "-map",
          "0:a:0", "-ac",          "1",        "-ar", "22050", "-f", "f32le",       "-"};
}

std::function<void(const char*, size_t)> float_sample_sink(
    std::function<void(const float*, size_t)> consume) {
  struct State {
    char carry[sizeof(float)];
    size_t carried = 0;
    std::vector<float> chunk;
  };
  // Copies of the returned function share this state and so continue the same stream; another
  // stream needs a sink of its own.
  auto state = std::make_shared<State>();
  return [state, consume = std::move(consume)](const char* data, size_t size) {
    State& st = *state;
    while (st.carried > 0 && size > 0) {
      st.carry[st.carried++] = *data++;
      --size;
      if (st.carried == sizeof(float)) {
        float v;
        std::memcpy(&v, st.carry, sizeof v);
        consume(&v, 1);
        st.carried = 0;
      }
    }
    size_t whole = size / sizeof(float);
    // Copied because data need not be aligned for float. The buffer is reused by the next call, so
    // consume must not keep the pointer.
    st.chunk.resize(whole);
    std::memcpy(st.chunk.data(), data, whole * sizeof(float));
    if (whole > 0) consume(st.chunk.data(), whole);
    st.carried = size - whole * sizeof(float);
    std::memcpy(st.carry, data + whole * sizeof(float), st.carried);
  };
}

BeatMap beat_map(const fs::path& path, const TrackerOptions& options) {
  std::string name = path.filename().string();
  // Declared before spawn, whose callback refers to it, so that it outlives the callback.
  EnvelopeAnalyser analyser;
  core::SpawnOptions spawn;
  auto cmd = decode_command(FF(), path);
  spawn.executable = cmd.front();
  spawn.arguments.assign(cmd.begin() + 1, cmd.end());
  spawn.timeout_seconds = DECODE_TIMEOUT;
  spawn.on_stdout =
      float_sample_sink([&](const float* samples, size_t n) { analyser.push(samples, n); });

  core::ProcessResult result = core::run_process(spawn);
  // Checked before finish(), so that a failed decode is reported and its partial audio is not
  // analysed as a song.
  if (auto failure =
          ff_failure_message(result, spawn.executable, "audio decode " + name, DECODE_TIMEOUT))
    throw Error(*failure);
  AudioEnvelopes envelopes = analyser.finish();
  BeatTrack track = track_beats(envelopes, options);
  return build_beat_map(envelopes, track, name);
}

// ---- drop alignment ----------------------------------------------------------------------

namespace {

AnchorStart start_for(double drop, std::vector<double> candidates, double duration, double anchor) {
  double a = std::max(0.0, anchor);
  double p = std::max(0.0, drop);
  // A drop at 42 s and an anchor at 10 s start the song at 32 s.
  if (p >= a) return {p - a, p, "primary"};
  if (candidates.empty()) candidates = {p};
  for (double& c : candidates) c = std::max(0.0, c);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // The earliest rise that fits skips the least of the song: with the anchor at 12 s and a rise at
  // 30.5 s, playback starts at 18.5 s.
  for (double c : candidates)
    if (c > a + 0.05) return {c - a, c, "next_section"};
  if (duration > a && duration > p) {
    // Relies on the song being looped. Drop 8, anchor 12 and duration 180 give -4, hence 176: four
    // seconds to the end and eight more to the drop make 12.
    double offset = std::fmod(p - a, duration);
    if (offset < 0) offset += duration;
    return {offset, p, "next_loop"};
  }
  // Playback from the beginning is a fallback; the rise does not land on the anchor here.
  return {0.0, p, "unavailable"};
}

// A value of another type counts as 0 too, as does a map that is no object.
double number_or_zero(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

AnchorStart music_start_for_anchor(const BeatMap& map, double anchor) {
  return start_for(map.drop, map.drop_candidates, map.duration, anchor);
}

AnchorStart music_start_for_anchor(const Json& map, double anchor) {
  std::vector<double> candidates;
  // contains() must come first, since operator[] on a const Json must not be given a missing key.
  if (map.is_object() && map.contains("drop_candidates") && map["drop_candidates"].is_array())
    for (const auto& c : map["drop_candidates"])
      if (c.is_number()) candidates.push_back(c.get<double>());
  return start_for(number_or_zero(map, "drop"), candidates, number_or_zero(map, "duration"),
                   anchor);
}

// ---- beat cache ----------------------------------------------------------------------------

std::string beat_cache_key(const std::string& query, const std::string& song_id) {
  return song_id.empty() ? query : query + "::" + song_id;
}

Json beat_cache_record(const std::string& query, const std::string& song_id, const BeatMap& map) {
  return Json{{"song", query},
              {"song_id", song_id},
              {"tempo", core::round_half_even(map.tempo, 1)},
              {"bdur", core::round_half_even(map.bdur, 4)},
              {"drop", core::round_half_even(map.drop, 3)}};
}

Json read_beat_cache(const fs::path& file) {
  auto j = core::read_json_file(file);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void write_beat_cache(const fs::path& file, const Json& cache) {
  // Creating the folder is inside the try as well, so a failure there is also logged and not
  // thrown.
  try {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // Must precede the write, which would otherwise replace the unparsable file.
    core::keep_corrupt_aside(file);
    fs::path tmp = file;
    tmp += ".tmp";
    core::write_file_atomic(file, core::dump_pretty(cache), tmp);
  } catch (const std::exception& e) {
    core::log_line("beat cache not written: " + std::string(e.what()));
  }
}

}  // namespace rvn::media
