// The audio analysis under the beat map: mono 22,050 Hz samples in; a log-mel spectral-flux onset
// envelope, an accent envelope (loudness rises below 3 kHz: kick, snare, bass) and an RMS envelope
// (2048-sample frames centred every 512 samples) out; then the pulse from the onset envelope's
// autocorrelation under a log-normal prior around 120 BPM, the beats of candidate levels around the
// pulse from the dynamic-programming tracker of Ellis (2007), the level and phase whose grid best
// explains the kick and snare (or, without drum detectors, the accents) under a tempo prior, the
// octave between a slow backbeat and a half-time bar settled by where the bass and chords strike,
// and its beats refined below the hop. Kick and snare are told from hi-hats, bass and keys by their
// sound: the spectrogram is factored on fixed drum templates (NMF) learned from another drum kit.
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
  // Drum onsets: the rise of the kick's and the snare's activation when the spectrogram is
  // factored on fixed kick, snare and hi-hat templates beside free bases for everything else,
  // scaled so the strongest hits (the 99th percentile of the rises) reach 1.
  std::vector<float> kick;
  std::vector<float> snare;
  // Pitched onsets: the rise of the pitch classes (chroma of 100 Hz-2 kHz) above the rise of
  // the frame's median class. A drum raises every class about alike and leaves nothing; a note or
  // chord (struck anew or changed) raises its own classes.
  std::vector<float> harmony;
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
  // With the drum detectors: the weight of a grid's fit to the kick and snare (on the beats, in a
  // bar pattern) against the tempo prior; 0 leaves the choice to the accents.
  double drum_weight = 1.0;
  // With the drum detectors: the weight of a grid's share of beats that carry a pitched onset
  // (bass, chords) when the drums' choice is weighed against the levels an octave above and below
  // it. A grid twice too fast over a slow song puts every second beat where only hi-hats sound.
  double harmony_weight = 4.0;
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
// The same on a song's envelopes, with the drum detectors deciding the level and phase: the
// candidates are the pulse's octaves and its 2/3, 3/2, 3/4 and 4/3, each at shifts of a quarter
// and a third of a beat, and the beat is where kick and snare fall in a backbeat, half-time or
// four-on-the-floor bar, not where the busiest or loudest onsets are; where the drums fit a level
// and its octave alike, the one whose beats carry the pitched onsets wins. A phase jump of the
// tracker in an intro or a break is carried over from the longest steady stretch.
BeatTrack track_beats(const AudioEnvelopes& envelopes, const TrackerOptions& options = {});

}  // namespace rvn::media
