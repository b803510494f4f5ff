// The audio analysis under the beat map: mono 22,050 Hz samples in; a log-mel spectral-flux onset
// envelope, an accent envelope (loudness rises below 3 kHz: kick, snare, bass) and an RMS envelope
// (2048-sample frames centred every 512 samples) out; then the pulse from the onset envelope's
// autocorrelation under a log-normal prior around 120 BPM, the beats of the pulse and its octaves
// from the dynamic-programming tracker of Ellis (2007), the metrical level whose grid best explains
// the accents under a tempo prior, and its beats refined below the hop.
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
  std::vector<float> rms;     // root mean square of the frame (zero-padded at both ends)
  std::vector<float> onset;   // onset strength, aligned so a peak sits on its onset's frame
  std::vector<float> accent;  // onsets of the loud low and middle bands: kick, snare, bass
  // Coarse drum-hit detectors, each the share of its bands whose level jumps (a full jump is
  // DRUM_RISE_DB): a kick fills every band below 80 Hz at once, where a bass note lights only
  // its own partials; the snare's noise fills 5-10 kHz, which no bass or keyboard reaches. The
  // hi-hats reach it too, but they play on every beat and off-beat alike, so only the snare's
  // share differs between them.
  std::vector<float> kick;
  std::vector<float> snare;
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
  // Metrical level: the prior's spread in octaves below and above `start_bpm` (listeners' tempi
  // run from about 60 to 180 BPM), and the weight of the grid's fit to the accents against it.
  double level_octaves_below = 1.0;
  double level_octaves_above = 0.585;
  double level_weight = 1.0;
  // Phase of the chosen level: the half-way grid replaces the tracked one when its kick/snare
  // alternation, times its accent ratio to the power `phase_accent_power`, exceeds the tracked
  // grid's by more than `phase_flip_ratio`.
  double phase_flip_ratio = 1.0;
  double phase_accent_power = 0.5;
};

// Tempo (BPM) from the onset envelope's autocorrelation, weighted by the tempo prior. Absent
// (0) when the envelope carries no periodicity at all.
double estimate_tempo(const std::vector<float>& onset, const TrackerOptions& options = {});

// Beats over the whole envelope. An envelope without onsets gives no beats. The metrical level
// (beat, half bar or eighth note, which the autocorrelation cannot tell apart) is chosen with
// `accent` (same length; the onset envelope itself when empty) and the tempo prior.
BeatTrack track_beats(const std::vector<float>& onset, const std::vector<float>& accent,
                      const TrackerOptions& options = {});
BeatTrack track_beats(const std::vector<float>& onset, const TrackerOptions& options = {});
// The same on a song's envelopes, with the drum detectors deciding the beat's phase at the
// chosen level: the beat is where kick and snare take turns (the backbeat), not where the
// loudest off-beat bass or keyboard stabs are.
BeatTrack track_beats(const AudioEnvelopes& envelopes, const TrackerOptions& options = {});

}  // namespace rvn::media
