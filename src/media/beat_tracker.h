// The audio analysis under the beat map: mono 22,050 Hz samples in; a log-mel spectral-flux onset
// envelope and an RMS envelope (2048-sample frames centred every 512 samples) out; then the tempo
// from the envelope's autocorrelation under a log-normal prior around 120 BPM, and the beats from
// the dynamic-programming tracker of Ellis (2007), refined below the hop.
//
// The analyser is fed in chunks while the decoder is still running, so the spectral work overlaps
// the decode instead of following it.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

namespace rvn::media {

inline constexpr int ANALYSIS_RATE = 22050;
inline constexpr int FRAME_LENGTH = 2048;
inline constexpr int HOP_LENGTH = 512;
inline constexpr int MEL_BANDS = 128;

// Per-frame envelopes of one song. Frame i is centred on sample i x HOP_LENGTH; there are
// 1 + samples / HOP_LENGTH frames.
struct AudioEnvelopes {
  size_t samples = 0;
  std::vector<float> rms;        // root mean square of the frame (zero-padded at both ends)
  std::vector<float> onset;      // onset strength, aligned so a peak sits on its onset's frame
  std::vector<float> low_onset;  // the same over the bands below about 200 Hz (bass drum)
};

class EnvelopeAnalyser {
 public:
  EnvelopeAnalyser();
  ~EnvelopeAnalyser();
  EnvelopeAnalyser(const EnvelopeAnalyser&) = delete;
  EnvelopeAnalyser& operator=(const EnvelopeAnalyser&) = delete;

  // Appends samples; frames whose window is complete are analysed at once.
  void push(const float* samples, size_t count);
  // Analyses the remaining frames (zero padding past the end) and returns the envelopes.
  AudioEnvelopes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Convenience for whole buffers.
AudioEnvelopes analyse_samples(const std::vector<float>& samples);

struct BeatTrack {
  double tempo = 0;           // beats per minute
  std::vector<double> beats;  // seconds, ascending
};

// Tunables of the tracker; the defaults are the ones the benchmark figures were measured with.
struct TrackerOptions {
  double start_bpm = 120.0;    // centre of the log-normal tempo prior
  double prior_octaves = 1.0;  // its standard deviation, in octaves
  double tightness = 100.0;    // how strongly the DP holds the tempo
  bool refine = true;          // sub-hop refinement of the beat times
  // Half-way points at least this strong (relative to the beats) double the tempo.
  double double_time_ratio = 0.5;
};

// Tempo (BPM) from the onset envelope's autocorrelation, weighted by the tempo prior. Absent
// (0) when the envelope carries no periodicity at all.
double estimate_tempo(const std::vector<float>& onset, const TrackerOptions& options = {});

// Beats over the whole envelope. An envelope without onsets gives no beats.
// With `low_onset` (the bass-drum band, same length), a track whose half-way points carry bass
// drums as strong as the beats is taken at twice the tempo: the autocorrelation alone cannot tell
// a beat from half a bar when the backbeat is strong (a song at 170 BPM reads as 85).
BeatTrack track_beats(const std::vector<float>& onset, const std::vector<float>& low_onset,
                      const TrackerOptions& options = {});
BeatTrack track_beats(const std::vector<float>& onset, const TrackerOptions& options = {});

}  // namespace rvn::media
