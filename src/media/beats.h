// The beat map of a song (tempo, beats, beat length, the drop and later strong section rises) and
// the song offset that lands a chosen rise on a given moment of the montage. The editor's grid
// comes from the same analysis through the beat cache, whose file format is kept here.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "media/beat_tracker.h"

namespace rvn::media {

namespace fs = std::filesystem;

struct BeatMap {
  double tempo = 0;                     // BPM, the tracker's estimate
  std::vector<double> beats;            // seconds from the start of the decoded song, ascending
  double drop = 0;                      // the primary drop: a beat time, not rounded
  std::vector<double> drop_candidates;  // rises snapped to beats, 4 decimals, ascending, unique
  double duration = 0;                  // decoded samples / 22,050
  double bdur = 0.5;                    // median beat gap (0.5 with two beats or fewer)
};

Json to_json(const BeatMap& map);

// The two-second rise window over the RMS envelope, in frames (86 at 22,050 Hz, hop 512).
int rise_window_frames();

// Median gap between successive beats when there are more than two beats, else 0.5.
double beat_length(const std::vector<double>& beats);

struct Drops {
  double drop = 0;
  std::vector<double> candidates;
};

// The primary drop and the section rises from the beats and the RMS envelope (frame i at
// i x 512 / 22,050 s). Needs at least one beat and two frames.
Drops find_drops(const std::vector<double>& beats, const std::vector<float>& rms);

// The whole map from analysed envelopes and a tracked beat sequence. Throws rvn::Error naming
// `what` (the file) when there is no beat or fewer than two envelope frames.
BeatMap build_beat_map(const AudioEnvelopes& envelopes, const BeatTrack& track,
                       const std::string& what);

// "ffmpeg -hide_banner -nostdin -v error -i {path} -map 0:a:0 -ac 1 -ar 22050 -f f32le -"
std::vector<std::string> decode_command(const std::string& ff, const fs::path& path);

// Turns the decoder's raw f32le byte stream, which arrives in arbitrary chunks, into whole
// samples for `consume`; a float split across two chunks waits for its remaining bytes.
std::function<void(const char*, size_t)> float_sample_sink(
    std::function<void(const float*, size_t)> consume);

// Decodes the song through ffmpeg (mono, 22,050 Hz, streamed while it decodes) and analyses it.
// Throws rvn::Error with the decoder's failure text, or when no beat can be found.
BeatMap beat_map(const fs::path& path, const TrackerOptions& options = {});

// Where the song must start so that a rise lands on `anchor` (seconds of montage time).
struct AnchorStart {
  double offset = 0;  // song time at which playback starts
  double rise = 0;    // song time of the rise that lands on the anchor
  std::string mode;   // "primary", "next_section", "next_loop", "unavailable"
};
// Never fails.
AnchorStart music_start_for_anchor(const BeatMap& map, double anchor);
// The same over a map as JSON: a missing "drop" counts as 0, a missing "duration" as 0.
AnchorStart music_start_for_anchor(const Json& map, double anchor);

// ---- beat cache (beats.json) ------------------------------------------------------------------

// "{query}::{song_id}" when a song id is given, else "{query}".
std::string beat_cache_key(const std::string& query, const std::string& song_id);
// {"song", "song_id", "tempo" (1 decimal), "bdur" (4), "drop" (3)}.
Json beat_cache_record(const std::string& query, const std::string& song_id, const BeatMap& map);
// The cache as an object; a missing, unreadable or non-object file reads as empty.
Json read_beat_cache(const fs::path& file);
// Writes the whole cache through "beats.json.tmp"; an unparsable file is kept aside first. A
// failed write is ignored (logged).
void write_beat_cache(const fs::path& file, const Json& cache);

}  // namespace rvn::media
