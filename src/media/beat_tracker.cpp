#include "media/beat_tracker.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

namespace rvn::media {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int BINS = FRAME_LENGTH / 2 + 1;
constexpr double FRAMES_PER_SECOND = static_cast<double>(ANALYSIS_RATE) / HOP_LENGTH;
constexpr float POWER_FLOOR = 1e-10f;
constexpr float DB_RANGE = 80.0f;  // dB kept below the loudest mel cell
// A frame's spectral change shows when the onset enters its window, two hops before the frame
// centre reaches it (plus one for the difference itself): the flux is moved that far later.
constexpr int ONSET_ALIGN = 1;
// The accent envelope: the rise in loudness of the bands below ACCENT_TOP_HZ, where kick,
// snare and bass carry their weight; hi-hats and cymbals live above it and barely move it.
constexpr double ACCENT_TOP_HZ = 3000.0;
// Drum detectors (see AudioEnvelopes::kick and ::snare): the spectrogram is factored into the
// fixed drum templates and NMF_FREE_BASES free bases learned from the song itself (bass, keys,
// voices), over NMF_ITERATIONS multiplicative updates of the Kullback-Leibler divergence.
constexpr int NMF_FREE_BASES = 4;
constexpr int NMF_ITERATIONS = 6;
constexpr int NMF_BAND_POOL = 2;
constexpr float DB_TO_LOG_MAGNITUDE = 0.11512925f;  // ln(10) / 20
// Pitched onsets: the chroma of the FFT bins in this range (below it a bin spans more than a
// semitone; above it sit the hi-hats and the upper partials).
constexpr double CHROMA_LOW_HZ = 100.0;
constexpr double CHROMA_HIGH_HZ = 2000.0;
constexpr int CHROMA = 12;
// The metrical levels considered as the beat: tempi an octave or two from the autocorrelation's
// pulse, within this range.
constexpr double LEVEL_RATIOS[] = {0.25, 0.5, 1.0, 2.0, 4.0};
// With drum cues, also the ratios a syncopated figure gives the pulse (a dotted bass, the dembow's
// 3+3+2), and the beat's phase among these shifts of the tracked grid (quarters and triplet
// thirds of a beat).
constexpr double NON_OCTAVE_RATIOS[] = {2.0 / 3, 1.5, 0.75, 4.0 / 3};
constexpr double PHASE_SHIFTS[] = {0.0, 0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.75};
constexpr double MIN_LEVEL_BPM = 50.0;
// A gap that misses a whole number of beats by more than this share of a beat is a phase jump.
constexpr double PHASE_JUMP = 0.15;
constexpr size_t REPHASED_BEATS = 16;
constexpr double MAX_LEVEL_BPM = 250.0;
// Tempo analysis: local autocorrelation windows of 384 frames (about 8.9 s).
constexpr int TEMPO_WINDOW = 384;
constexpr int TEMPO_STEP = 8;
constexpr double MAX_BPM = 320.0;

// FFTW's planner is not thread-safe; plans are made and destroyed under this lock, while
// executing a plan on its own buffers is safe from any thread.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

struct FloatBuffer {
  float* data = nullptr;
  explicit FloatBuffer(size_t n) : data(fftwf_alloc_real(n)) {}
  ~FloatBuffer() { fftwf_free(data); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
};

struct ComplexBuffer {
  fftwf_complex* data = nullptr;
  explicit ComplexBuffer(size_t n) : data(fftwf_alloc_complex(n)) {}
  ~ComplexBuffer() { fftwf_free(data); }
  ComplexBuffer(const ComplexBuffer&) = delete;
  ComplexBuffer& operator=(const ComplexBuffer&) = delete;
};

struct Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (plan) {
      std::lock_guard<std::mutex> lock(planner_lock());
      fftwf_destroy_plan(plan);
    }
  }
};

// Slaney's mel scale (linear below 1 kHz, logarithmic above).
double hz_to_mel(double hz) {
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return hz < min_log_hz ? hz / f_sp : min_log_mel + std::log(hz / min_log_hz) / logstep;
}

double mel_to_hz(double mel) {
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return mel < min_log_mel ? mel * f_sp : min_log_hz * std::exp(logstep * (mel - min_log_mel));
}

// One mel band as a run of FFT-bin weights (triangles are sparse: a handful of bins each).
struct MelBand {
  int first_bin = 0;
  std::vector<float> weights;
};

std::vector<MelBand> mel_filterbank() {
  std::vector<double> mel_points(MEL_BANDS + 2);
  double mel_max = hz_to_mel(ANALYSIS_RATE / 2.0);
  for (int i = 0; i < MEL_BANDS + 2; ++i) mel_points[i] = mel_to_hz(mel_max * i / (MEL_BANDS + 1));
  std::vector<MelBand> bands(MEL_BANDS);
  for (int b = 0; b < MEL_BANDS; ++b) {
    double lo = mel_points[b], mid = mel_points[b + 1], hi = mel_points[b + 2];
    double norm = 2.0 / (hi - lo);  // equal area per band
    MelBand band;
    band.first_bin = -1;
    for (int k = 0; k < BINS; ++k) {
      double f = static_cast<double>(k) * ANALYSIS_RATE / FRAME_LENGTH;
      double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      if (w <= 0) {
        if (band.first_bin >= 0) break;
        continue;
      }
      if (band.first_bin < 0) band.first_bin = k;
      band.weights.push_back(static_cast<float>(w * norm));
    }
    if (band.first_bin < 0) band.first_bin = 0;
    bands[b] = std::move(band);
  }
  return bands;
}

// Mel bands whose centre lies below `hz`.
int bands_below(double hz) {
  double mel_max = hz_to_mel(ANALYSIS_RATE / 2.0);
  int n = 0;
  while (n < MEL_BANDS && mel_max * (n + 1) / (MEL_BANDS + 1) < hz_to_mel(hz)) ++n;
  return std::max(1, n);
}

enum class DrumClass { Kick, Snare, Hat };

struct DrumTemplate {
  DrumClass drum;
  float spectrum[MEL_BANDS];
};

const DrumTemplate DRUM_TEMPLATES[] = {
#include "media/drum_templates.inc"
};

// Deterministic positive starting values for the free bases (a linear congruential sequence, so
// every platform and run factors a song the same way).
float start_value(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return 0.5f + static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
}

// Activation of each drum class per frame: the song's magnitude mel spectrogram `db` (frames x
// MEL_BANDS, decibels) factored as V ~ W H, with W the fixed drum templates beside free bases that
// take up whatever else sounds. A kick explains a bass note's low partials poorly (its spectrum
// is smooth, the note's is a comb), so the note goes to a free basis; a hi-hat has no energy
// below 5 kHz, so the snare's noise there is the snare's.
struct DrumActivations {
  std::vector<float> kick, snare, hat;
};

DrumActivations drum_activations(const std::vector<float>& db, size_t frames) {
  constexpr int FIXED = static_cast<int>(std::size(DRUM_TEMPLATES));
  constexpr int K = FIXED + NMF_FREE_BASES;
  constexpr int B = MEL_BANDS / NMF_BAND_POOL;
  const size_t T = frames;
  DrumActivations out;
  out.kick.assign(T, 0.0f);
  out.snare.assign(T, 0.0f);
  out.hat.assign(T, 0.0f);
  if (T == 0) return out;
  // Magnitudes, NMF_BAND_POOL neighbouring mel bands summed: halves the work and loses nothing a
  // drum's broad spectrum needs.
  std::vector<float> V(T * B, 0.0f);
  for (size_t t = 0; t < T; ++t)
    for (int b = 0; b < MEL_BANDS; ++b)
      V[t * B + b / NMF_BAND_POOL] += std::exp(db[t * MEL_BANDS + b] * DB_TO_LOG_MAGNITUDE);
  float scale = *std::max_element(V.begin(), V.end());
  if (!(scale > 0)) return out;
  for (float& v : V) v /= scale;
  // W: B x K (row per band), H: T x K (row per frame).
  std::vector<float> W(B * K, 0.0f), H(T * K, 0.1f);
  uint32_t seed = 12345u;
  for (int k = 0; k < K; ++k) {
    for (int b = 0; b < MEL_BANDS; ++b)
      W[(b / NMF_BAND_POOL) * K + k] +=
          k < FIXED ? DRUM_TEMPLATES[k].spectrum[b] : start_value(seed);
    float sum = 0;
    for (int b = 0; b < B; ++b) sum += W[b * K + k];
    for (int b = 0; b < B; ++b) W[b * K + k] /= sum;
  }
  std::vector<float> ratio(B), num(K), wsum(K), wnum(B * K), hsum(K);
  for (int it = 0; it < NMF_ITERATIONS; ++it) {
    std::fill(wsum.begin(), wsum.end(), 0.0f);
    for (int b = 0; b < B; ++b)
      for (int k = 0; k < K; ++k) wsum[k] += W[b * K + k];
    std::fill(wnum.begin(), wnum.end(), 0.0f);
    std::fill(hsum.begin(), hsum.end(), 0.0f);
    // One pass per iteration: each frame's ratio V / (W H) updates that frame's activations
    // and adds to the free bases' update, both from the same approximation.
    for (size_t t = 0; t < T; ++t) {
      float* h = &H[t * K];
      const float* v = &V[t * B];
      for (int b = 0; b < B; ++b) {
        const float* w = &W[b * K];
        float approx = 0;
        for (int k = 0; k < K; ++k) approx += w[k] * h[k];
        ratio[b] = v[b] / std::max(approx, 1e-9f);
      }
      std::fill(num.begin(), num.end(), 0.0f);
      for (int b = 0; b < B; ++b) {
        const float* w = &W[b * K];
        float* wn = &wnum[b * K];
        for (int k = 0; k < K; ++k) {
          num[k] += w[k] * ratio[b];
          wn[k] += ratio[b] * h[k];
        }
      }
      for (int k = 0; k < K; ++k) {
        hsum[k] += h[k];
        h[k] *= num[k] / std::max(wsum[k], 1e-9f);
      }
    }
    // Free bases: W <- W * (R H^T) / (1 H^T), each then scaled to sum 1 (its activations take
    // the scale).
    for (int k = FIXED; k < K; ++k) {
      float sum = 0;
      for (int b = 0; b < B; ++b) {
        W[b * K + k] *= wnum[b * K + k] / std::max(hsum[k], 1e-9f);
        sum += W[b * K + k];
      }
      if (sum > 0) {
        for (int b = 0; b < B; ++b) W[b * K + k] /= sum;
        for (size_t t = 0; t < T; ++t) H[t * K + k] *= sum;
      }
    }
  }
  for (int k = 0; k < FIXED; ++k) {
    std::vector<float>& to = DRUM_TEMPLATES[k].drum == DrumClass::Kick    ? out.kick
                             : DRUM_TEMPLATES[k].drum == DrumClass::Snare ? out.snare
                                                                          : out.hat;
    for (size_t t = 0; t < T; ++t) to[t] += H[t * K + k];
  }
  return out;
}

// A drum's onsets from its activation: the rise over the previous frame, against the level
// the strongest hits reach (the 99th percentile of the rises).
std::vector<float> drum_onsets(const std::vector<float>& activation) {
  std::vector<float> rise(activation.size(), 0.0f);
  for (size_t t = 1; t < activation.size(); ++t)
    rise[t] = std::max(0.0f, activation[t] - activation[t - 1]);
  std::vector<float> sorted = rise;
  if (sorted.empty()) return rise;
  size_t at = sorted.size() * 99 / 100;
  std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
  float strong = sorted[at];
  if (strong > 0)
    for (float& v : rise) v /= strong;
  return rise;
}

// Pitched onsets from the chroma (frames x CHROMA, log10 power): per frame, each class's rise in
// decibels less the median class's rise, the positive parts summed. Drums and noise raise every
// class by about the same amount; a note raises its own class (and its partials' classes) only.
// Classes more than DB_RANGE below the loudest cell count at that floor, so silence is flat.
void pitched_onsets(const std::vector<float>& chroma, size_t analysed, std::vector<float>& out) {
  if (chroma.empty()) return;
  float top = *std::max_element(chroma.begin(), chroma.end());
  float floor_db = 10.0f * top - DB_RANGE;
  auto db = [&](size_t t, int c) { return std::max(10.0f * chroma[t * CHROMA + c], floor_db); };
  float rise[CHROMA];
  for (size_t t = 1; t < analysed; ++t) {
    for (int c = 0; c < CHROMA; ++c) rise[c] = db(t, c) - db(t - 1, c);
    float sorted[CHROMA];
    std::copy(rise, rise + CHROMA, sorted);
    std::nth_element(sorted, sorted + CHROMA / 2, sorted + CHROMA);
    float median = sorted[CHROMA / 2];
    float sum = 0;
    for (float r : rise) sum += std::max(0.0f, r - median);
    size_t at = t - 1 + ONSET_ALIGN;
    if (at < out.size()) out[at] = sum / CHROMA;
  }
}

}  // namespace

struct EnvelopeAnalyser::State {
  FloatBuffer frame{FRAME_LENGTH};
  ComplexBuffer spectrum{BINS};
  Plan plan;
  std::vector<float> window = std::vector<float>(FRAME_LENGTH);
  std::vector<MelBand> bands = mel_filterbank();
  // Samples of the zero-padded signal (FRAME_LENGTH / 2 zeros in front) not yet consumed;
  // `buffer[0]` is padded sample `buffer_start`.
  std::vector<float> buffer;
  size_t buffer_start = 0;
  size_t samples = 0;  // real samples pushed
  size_t next_frame = 0;
  std::vector<float> log_mel;  // frames x MEL_BANDS, log10 power
  std::vector<float> chroma;   // frames x CHROMA, log10 power
  std::vector<float> rms;
  std::vector<float> power = std::vector<float>(BINS);
  // Pitch class of every FFT bin in the chroma range [chroma_first, chroma_end).
  std::vector<int> bin_class = std::vector<int>(BINS, 0);
  int chroma_first = BINS, chroma_end = 0;

  State() {
    for (int n = 0; n < FRAME_LENGTH; ++n)  // periodic Hann
      window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * PI * n / FRAME_LENGTH));
    for (int k = 1; k < BINS; ++k) {
      double hz = static_cast<double>(k) * ANALYSIS_RATE / FRAME_LENGTH;
      if (hz < CHROMA_LOW_HZ || hz > CHROMA_HIGH_HZ) continue;
      long pitch = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
      bin_class[k] = static_cast<int>(((pitch % CHROMA) + CHROMA) % CHROMA);
      chroma_first = std::min(chroma_first, k);
      chroma_end = k + 1;
    }
    std::lock_guard<std::mutex> lock(planner_lock());
    plan.plan = fftwf_plan_dft_r2c_1d(FRAME_LENGTH, frame.data, spectrum.data, FFTW_ESTIMATE);
    buffer.assign(FRAME_LENGTH / 2, 0.0f);
  }

  void analyse_ready_frames() {
    size_t available_end = buffer_start + buffer.size();
    while (next_frame * HOP_LENGTH + FRAME_LENGTH <= available_end) {
      const float* x = buffer.data() + (next_frame * HOP_LENGTH - buffer_start);
      double energy = 0;
      for (int n = 0; n < FRAME_LENGTH; ++n) {
        energy += static_cast<double>(x[n]) * x[n];
        frame.data[n] = x[n] * window[n];
      }
      rms.push_back(static_cast<float>(std::sqrt(energy / FRAME_LENGTH)));
      fftwf_execute_dft_r2c(plan.plan, frame.data, spectrum.data);
      for (int k = 0; k < BINS; ++k)
        power[k] =
            spectrum.data[k][0] * spectrum.data[k][0] + spectrum.data[k][1] * spectrum.data[k][1];
      for (const auto& band : bands) {
        float sum = 0;
        const float* p = power.data() + band.first_bin;
        for (size_t j = 0; j < band.weights.size(); ++j) sum += band.weights[j] * p[j];
        log_mel.push_back(std::log10(std::max(sum, POWER_FLOOR)));
      }
      float classes[CHROMA] = {};
      for (int k = chroma_first; k < chroma_end; ++k) classes[bin_class[k]] += power[k];
      for (float c : classes) chroma.push_back(std::log10(std::max(c, POWER_FLOOR)));
      ++next_frame;
    }
    // Keep only what later frames still need.
    size_t keep_from = next_frame * HOP_LENGTH;
    if (keep_from > buffer_start && keep_from - buffer_start >= 1 << 16) {
      buffer.erase(buffer.begin(), buffer.begin() + (keep_from - buffer_start));
      buffer_start = keep_from;
    }
  }
};

EnvelopeAnalyser::EnvelopeAnalyser() : state_(std::make_unique<State>()) {}
EnvelopeAnalyser::~EnvelopeAnalyser() = default;

void EnvelopeAnalyser::push(const float* samples, size_t count) {
  state_->buffer.insert(state_->buffer.end(), samples, samples + count);
  state_->samples += count;
  state_->analyse_ready_frames();
}

AudioEnvelopes EnvelopeAnalyser::finish() {
  State& s = *state_;
  size_t frames = 1 + s.samples / HOP_LENGTH;
  size_t needed_end = (frames - 1) * HOP_LENGTH + FRAME_LENGTH;
  size_t have_end = s.buffer_start + s.buffer.size();
  if (needed_end > have_end) s.buffer.resize(s.buffer.size() + (needed_end - have_end), 0.0f);
  s.analyse_ready_frames();

  AudioEnvelopes out;
  out.samples = s.samples;
  out.rms = std::move(s.rms);
  out.rms.resize(frames, 0.0f);
  out.onset.assign(frames, 0.0f);
  out.accent.assign(frames, 0.0f);
  out.kick.assign(frames, 0.0f);
  out.snare.assign(frames, 0.0f);
  out.harmony.assign(frames, 0.0f);
  if (s.log_mel.empty()) return out;
  // Decibels relative to the loudest cell, no more than DB_RANGE below it.
  float top = *std::max_element(s.log_mel.begin(), s.log_mel.end());
  float floor_db = 10.0f * top - DB_RANGE;
  for (float& v : s.log_mel) v = std::max(10.0f * v, floor_db);
  size_t analysed = s.log_mel.size() / MEL_BANDS;
  // The accent is measured on loudness, not summed per band like the onset strength: a band's
  // rise in decibels counts as much in a faint band (the low spill of a hi-hat, the upper
  // harmonics of a bass note) as in a loud one, while the loudness of the lower spectrum jumps
  // only where the loud hits are.
  const int accent_bands = bands_below(ACCENT_TOP_HZ);
  double loudness_before = 0;
  for (size_t t = 0; t < analysed; ++t) {
    const float* now = s.log_mel.data() + t * MEL_BANDS;
    double power = 0;
    for (int b = 0; b < accent_bands; ++b) power += std::pow(10.0, now[b] / 10.0);
    double loudness = 10.0 * std::log10(power);
    double accent = t > 0 ? std::max(0.0, loudness - loudness_before) : 0.0;
    loudness_before = loudness;
    if (t == 0) continue;
    const float* before = now - MEL_BANDS;
    float flux = 0;
    for (int b = 0; b < MEL_BANDS; ++b) flux += std::max(0.0f, now[b] - before[b]);
    size_t at = t - 1 + ONSET_ALIGN;
    if (at < frames) {
      out.onset[at] = flux / MEL_BANDS;
      out.accent[at] = static_cast<float>(accent);
    }
  }
  DrumActivations drums = drum_activations(s.log_mel, analysed);
  std::vector<float> kick = drum_onsets(drums.kick), snare = drum_onsets(drums.snare);
  for (size_t t = 1; t < analysed; ++t) {
    size_t at = t - 1 + ONSET_ALIGN;
    if (at < frames) {
      out.kick[at] = kick[t];
      out.snare[at] = snare[t];
    }
  }
  pitched_onsets(s.chroma, analysed, out.harmony);
  return out;
}

AudioEnvelopes analyse_samples(const std::vector<float>& samples) {
  EnvelopeAnalyser analyser;
  analyser.push(samples.data(), samples.size());
  return analyser.finish();
}

// ---- tempo ---------------------------------------------------------------------------------

namespace {

double tempo_prior(double bpm, const TrackerOptions& o) {
  double z = (std::log2(bpm) - std::log2(o.start_bpm)) / o.prior_octaves;
  return -0.5 * z * z;
}

// Mean of the max-normalised local autocorrelations of the onset envelope (lags 0..383).
std::vector<double> mean_local_autocorrelation(const std::vector<float>& onset) {
  const int n_fft = 1024;
  FloatBuffer in(n_fft);
  ComplexBuffer spec(n_fft / 2 + 1);
  Plan forward, backward;
  {
    std::lock_guard<std::mutex> lock(planner_lock());
    forward.plan = fftwf_plan_dft_r2c_1d(n_fft, in.data, spec.data, FFTW_ESTIMATE);
    backward.plan = fftwf_plan_dft_c2r_1d(n_fft, spec.data, in.data, FFTW_ESTIMATE);
  }
  std::vector<float> hann(TEMPO_WINDOW);
  for (int n = 0; n < TEMPO_WINDOW; ++n)
    hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * PI * n / TEMPO_WINDOW));
  // Centred windows: the envelope is padded by half a window with ramps down to zero.
  const int half = TEMPO_WINDOW / 2;
  const long n = static_cast<long>(onset.size());
  std::vector<float> padded(onset.size() + 2 * half, 0.0f);
  for (long i = 0; i < n; ++i) padded[i + half] = onset[i];
  if (n > 0) {
    for (int i = 0; i < half; ++i) {
      padded[i] = onset.front() * static_cast<float>(i) / half;
      padded[padded.size() - 1 - i] = onset.back() * static_cast<float>(i) / half;
    }
  }
  std::vector<double> sum(TEMPO_WINDOW, 0.0);
  int windows = 0;
  for (long t = 0; t < n; t += TEMPO_STEP) {
    std::fill(in.data, in.data + n_fft, 0.0f);
    for (int k = 0; k < TEMPO_WINDOW; ++k) in.data[k] = padded[t + k] * hann[k];
    fftwf_execute_dft_r2c(forward.plan, in.data, spec.data);
    for (int k = 0; k <= n_fft / 2; ++k) {
      spec.data[k][0] = spec.data[k][0] * spec.data[k][0] + spec.data[k][1] * spec.data[k][1];
      spec.data[k][1] = 0;
    }
    fftwf_execute_dft_c2r(backward.plan, spec.data, in.data);
    double peak = in.data[0];
    if (peak <= 0) continue;
    for (int k = 0; k < TEMPO_WINDOW; ++k) sum[k] += in.data[k] / peak;
    ++windows;
  }
  if (windows > 0)
    for (double& v : sum) v /= windows;
  return sum;
}

}  // namespace

double estimate_tempo(const std::vector<float>& onset, const TrackerOptions& options) {
  std::vector<double> ac = mean_local_autocorrelation(onset);
  std::vector<double> score(ac.size(), -std::numeric_limits<double>::infinity());
  int best = -1;
  for (size_t lag = 1; lag < ac.size(); ++lag) {
    double bpm = 60.0 * FRAMES_PER_SECOND / lag;
    if (bpm > MAX_BPM) continue;
    score[lag] = std::log1p(1e6 * std::max(0.0, ac[lag])) + tempo_prior(bpm, options);
    if (best < 0 || score[lag] > score[best]) best = static_cast<int>(lag);
  }
  if (best < 0 || ac[best] <= 0) return 0;
  // The lag grid is coarse at fast tempi (one frame is 1.3 % at 170 BPM): place the peak
  // between lags by a parabola through its neighbours.
  double lag = best;
  if (best > 1 && best + 1 < static_cast<int>(score.size()) && std::isfinite(score[best - 1]) &&
      std::isfinite(score[best + 1])) {
    double l = score[best - 1], c = score[best], r = score[best + 1];
    double denom = l - 2 * c + r;
    if (denom < 0) lag += std::clamp(0.5 * (l - r) / denom, -0.5, 0.5);
  }
  return 60.0 * FRAMES_PER_SECOND / lag;
}

// ---- dynamic-programming tracker -----------------------------------------------------------

namespace {

std::vector<double> local_score(const std::vector<double>& onset, double period) {
  int half = static_cast<int>(std::lround(period));
  std::vector<double> window(2 * half + 1);
  for (int k = -half; k <= half; ++k)
    window[k + half] = std::exp(-0.5 * std::pow(k * 32.0 / period, 2));
  const long n = static_cast<long>(onset.size());
  std::vector<double> out(onset.size(), 0.0);
  for (long i = 0; i < n; ++i) {
    double s = 0;
    for (int k = -half; k <= half; ++k) {
      long j = i - k;
      if (j >= 0 && j < n) s += window[k + half] * onset[j];
    }
    out[i] = s;
  }
  return out;
}

// Indices of the tracked beats (frames), before trimming.
std::vector<long> dp_beats(const std::vector<double>& score, double period, double tightness) {
  const long n = static_cast<long>(score.size());
  std::vector<double> cumulative(n, 0.0);
  std::vector<long> backlink(n, -1);
  long lo = -std::lround(2 * period), hi = -std::lround(period / 2);
  if (hi >= 0) hi = -1;
  std::vector<double> penalty;
  for (long off = lo; off <= hi; ++off)
    penalty.push_back(-tightness * std::pow(std::log(-off / period), 2));
  double max_score = *std::max_element(score.begin(), score.end());
  bool first_beat = true;
  for (long i = 0; i < n; ++i) {
    double best = -std::numeric_limits<double>::infinity();
    long best_at = -1;
    for (long off = lo; off <= hi; ++off) {
      long j = i + off;
      double candidate = penalty[off - lo] + (j >= 0 ? cumulative[j] : 0.0);
      if (candidate > best) {
        best = candidate;
        best_at = j;
      }
    }
    cumulative[i] = score[i] + best;
    if (first_beat && score[i] < 0.01 * max_score) {
      backlink[i] = -1;
    } else {
      backlink[i] = best_at;
      first_beat = false;
    }
  }
  // The last beat: the last local maximum of the cumulative score that reaches half the median
  // of all local maxima.
  std::vector<double> maxima;
  for (long i = 0; i < n; ++i) {
    bool left = i == 0 || cumulative[i] > cumulative[i - 1];
    bool right = i == n - 1 || cumulative[i] >= cumulative[i + 1];
    if (left && right) maxima.push_back(cumulative[i]);
  }
  if (maxima.empty()) return {};
  std::nth_element(maxima.begin(), maxima.begin() + maxima.size() / 2, maxima.end());
  double threshold = 0.5 * maxima[maxima.size() / 2];
  long last = -1;
  for (long i = n - 1; i >= 0; --i) {
    bool left = i == 0 || cumulative[i] > cumulative[i - 1];
    bool right = i == n - 1 || cumulative[i] >= cumulative[i + 1];
    if (left && right && cumulative[i] >= threshold) {
      last = i;
      break;
    }
  }
  std::vector<long> beats;
  for (long b = last; b >= 0; b = backlink[b]) beats.push_back(b);
  std::reverse(beats.begin(), beats.end());
  return beats;
}

// Drops weak beats at both ends (silence before the song starts or after it ends), judged on a
// Hann-smoothed run of the local score at the beats.
std::vector<long> trim_beats(const std::vector<double>& score, const std::vector<long>& beats) {
  if (beats.size() < 3) return beats;
  const double w[5] = {0.0, 0.5, 1.0, 0.5, 0.0};
  std::vector<double> smooth(beats.size(), 0.0);
  for (size_t i = 0; i < beats.size(); ++i)
    for (int k = -2; k <= 2; ++k) {
      long j = static_cast<long>(i) + k;
      if (j >= 0 && j < static_cast<long>(beats.size())) smooth[i] += w[k + 2] * score[beats[j]];
    }
  double mean_square = 0;
  for (double v : smooth) mean_square += v * v;
  double threshold = 0.5 * std::sqrt(mean_square / smooth.size());
  size_t first = 0, last = beats.size();
  while (first < last && smooth[first] <= threshold) ++first;
  while (last > first && smooth[last - 1] <= threshold) --last;
  return std::vector<long>(beats.begin() + first, beats.begin() + last);
}

// The onset peak a beat sits on, between frames: the strongest of the beat's frame and its two
// neighbours, moved by a parabola through that peak and its neighbours.
double refined_frame(const std::vector<float>& onset, long b) {
  const long n = static_cast<long>(onset.size());
  long m = b;
  for (long j = b - 1; j <= b + 1; ++j)
    if (j >= 0 && j < n && onset[j] > onset[m]) m = j;
  if (m <= 0 || m >= n - 1) return static_cast<double>(m);
  double l = onset[m - 1], c = onset[m], r = onset[m + 1];
  double denom = l - 2 * c + r;
  if (!(denom < 0)) return static_cast<double>(m);
  return m + std::clamp(0.5 * (l - r) / denom, -0.5, 0.5);
}

// The strongest value within one frame of `at`.
double strength_at(const std::vector<double>& env, long at) {
  const long n = static_cast<long>(env.size());
  double best = 0;
  for (long j = at - 1; j <= at + 1; ++j)
    if (j >= 0 && j < n) best = std::max(best, env[j]);
  return best;
}

double mean_strength(const std::vector<double>& env, const std::vector<long>& at) {
  if (at.empty()) return 0;
  double sum = 0;
  for (long a : at) sum += strength_at(env, a);
  return sum / at.size();
}

// The points half-way between successive beats, with one more half a gap before the first and
// after the last where the envelope reaches.
std::vector<long> half_way(const std::vector<long>& beats, long frames) {
  std::vector<long> out;
  if (beats.size() < 2) return out;
  long before = beats[0] - (beats[1] - beats[0] + 1) / 2;
  if (before >= 0) out.push_back(before);
  for (size_t i = 0; i + 1 < beats.size(); ++i) out.push_back((beats[i] + beats[i + 1] + 1) / 2);
  long n = beats.size();
  long after = beats[n - 1] + (beats[n - 1] - beats[n - 2] + 1) / 2;
  if (after < frames) out.push_back(after);
  return out;
}

// The accent envelope and its peaks: local maxima that stand out of the envelope (above its
// mean plus half a standard deviation), with the level a strong accent reaches (the median
// peak).
struct Accents {
  std::vector<double> envelope;
  std::vector<long> peaks;
  double strong = 0;
};

template <class T>
Accents accent_peaks(const std::vector<T>& accent) {
  Accents a;
  a.envelope.assign(accent.begin(), accent.end());
  const long n = static_cast<long>(accent.size());
  double mean = 0, sq = 0;
  for (double v : a.envelope) {
    mean += v;
    sq += v * v;
  }
  mean /= std::max(1L, n);
  double sd = std::sqrt(std::max(0.0, sq / std::max(1L, n) - mean * mean));
  double threshold = mean + 0.5 * sd;
  std::vector<double> heights;
  for (long i = 1; i + 1 < n; ++i) {
    double v = a.envelope[i];
    if (v > threshold && v >= a.envelope[i - 1] && v > a.envelope[i + 1]) {
      a.peaks.push_back(i);
      heights.push_back(v);
    }
  }
  if (!heights.empty()) {
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    a.strong = heights[heights.size() / 2];
  }
  return a;
}

struct Level {
  double bpm = 0;
  std::vector<long> beats;
  double precision = 0, recall = 0, fit = 0, posterior = 0;
  double harmony = 1;  // share of the beats with a pitched onset (drum path)
};

// How well a beat grid explains the accents. Precision: how strongly the beats are accented
// (each beat's accent against a strong accent, at most 1). Recall: the share of the accent
// peaks' weight that falls on a beat (within two frames). A grid twice too fast loses
// precision (every other beat is empty), one twice too slow loses recall (it misses every other
// accent); the fit is the log of their product.
void grid_fit(const Accents& a, Level& level) {
  if (a.strong <= 0 || a.peaks.empty()) {
    level.fit = 0;
    return;
  }
  double p = 0;
  for (long b : level.beats) p += std::min(1.0, strength_at(a.envelope, b) / a.strong);
  level.precision = p / level.beats.size();
  double caught = 0, total = 0;
  size_t j = 0;
  for (long peak : a.peaks) {
    double w = a.envelope[peak];
    total += w;
    while (j + 1 < level.beats.size() && level.beats[j + 1] <= peak) ++j;
    long nearest = std::abs(level.beats[j] - peak);
    if (j + 1 < level.beats.size())
      nearest = std::min(nearest, std::abs(level.beats[j + 1] - peak));
    if (nearest <= 2) caught += w;
  }
  level.recall = total > 0 ? caught / total : 0;
  level.fit = std::log(std::max(level.precision, 1e-3)) + std::log(std::max(level.recall, 1e-3));
}

// Each beat moved onto the straight line fitted (least squares over beat index) through it and
// its GRID_NEIGHBOURS neighbours on either side, where those beats keep a steady pulse (every gap
// within 10 % of their median). Single onsets are a few milliseconds off; the line through nine
// of them is not, and neither are the beat gaps taken from it. Where the tempo moves or a beat
// is missing, the beats stay as they were.
std::vector<double> fit_local_grid(const std::vector<double>& beats) {
  constexpr long GRID_NEIGHBOURS = 4;
  const long n = static_cast<long>(beats.size());
  std::vector<double> out = beats;
  for (long i = 0; i < n; ++i) {
    long lo = std::max(0L, i - GRID_NEIGHBOURS), hi = std::min(n - 1, i + GRID_NEIGHBOURS);
    if (hi - lo < 4) continue;
    std::vector<double> gaps;
    for (long k = lo + 1; k <= hi; ++k) gaps.push_back(beats[k] - beats[k - 1]);
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    double med = sorted[sorted.size() / 2];
    bool steady = std::all_of(gaps.begin(), gaps.end(),
                              [&](double g) { return std::fabs(g - med) <= 0.1 * med; });
    if (!steady) continue;
    double mk = 0, mt = 0;
    for (long k = lo; k <= hi; ++k) {
      mk += k;
      mt += beats[k];
    }
    long count = hi - lo + 1;
    mk /= count;
    mt /= count;
    double skt = 0, skk = 0;
    for (long k = lo; k <= hi; ++k) {
      skt += (k - mk) * (beats[k] - mt);
      skk += (k - mk) * (k - mk);
    }
    out[i] = mt + skt / skk * (i - mk);
  }
  for (long i = 1; i < n; ++i)  // keep strictly ascending whatever the fits did
    if (out[i] <= out[i - 1]) out[i] = beats[i] > out[i - 1] ? beats[i] : out[i - 1] + 1e-3;
  return out;
}

}  // namespace

BeatTrack track_beats(const std::vector<float>& onset, const TrackerOptions& options) {
  return track_beats(onset, {}, options);
}

namespace {

// Log-density of the metrical-level prior: log-normal around `start_bpm`, with its own spread
// below and above (listeners' tempi run from about 60 to 180 BPM around a peak near 120).
double level_prior(double bpm, const TrackerOptions& o) {
  double octaves = std::log2(bpm / o.start_bpm);
  double sd = octaves < 0 ? o.level_octaves_below : o.level_octaves_above;
  double z = octaves / sd;
  return -0.5 * z * z;
}

struct DrumCues {
  std::vector<double> kick, snare, harmony;
};

// The drums' peaks, found once per song.
struct DrumPeaks {
  std::vector<long> kick_hits, snare_hits;
};

// The grid moved by `shift` of each beat's gap (the last beat by the gap before it); beats moved
// past the envelope's end are dropped.
std::vector<long> shifted(const std::vector<long>& beats, double shift, long frames) {
  std::vector<long> out;
  if (beats.size() < 2 || shift == 0) return beats;
  for (size_t i = 0; i < beats.size(); ++i) {
    long gap = i + 1 < beats.size() ? beats[i + 1] - beats[i] : beats[i] - beats[i - 1];
    long at = beats[i] + std::lround(shift * gap);
    if (at < frames) out.push_back(at);
  }
  return out;
}

// The tracker may change phase where the music changes (an intro without drums, a break): the
// beats of an intro often follow chords or cymbals at another phase than the groove's. The grid
// of the longest stretch at a steady phase is carried across every such jump (a gap, or two
// successive gaps, that miss a whole number of beats by more than PHASE_JUMP of a beat): a
// stretch of up to REPHASED_BEATS beats is laid anew on the grid of its neighbour (the mean gap of
// the neighbour's nearest beats); a longer one, which holds a groove of its own, is only moved
// so that the gap at its edge is a whole number of beats.
std::vector<long> continuous_phase(std::vector<long> beats) {
  const size_t n = beats.size();
  if (n < 8) return beats;
  std::vector<double> gaps;
  for (size_t i = 1; i < n; ++i) gaps.push_back(beats[i] - beats[i - 1]);
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double period = sorted[sorted.size() / 2];
  auto off_phase = [&](double span) {
    double k = std::max(1.0, std::round(span / period));
    return span - k * period;
  };
  // Stretches [start, end) between phase jumps.
  std::vector<size_t> starts = {0};
  for (size_t i = 1; i < n; ++i) {
    bool jump =
        std::fabs(off_phase(beats[i] - beats[i - 1])) > PHASE_JUMP * period ||
        (i + 1 < n && std::fabs(off_phase(beats[i + 1] - beats[i - 1])) > PHASE_JUMP * period &&
         starts.back() + 1 < i);
    if (jump && starts.back() != i) starts.push_back(i);
  }
  starts.push_back(n);
  if (starts.size() <= 2) return beats;
  size_t main = 0;
  for (size_t s = 0; s + 1 < starts.size(); ++s)
    if (starts[s + 1] - starts[s] > starts[main + 1] - starts[main]) main = s;
  // The line (time against beat number) through up to eight beats of [lo, hi), skipping the one
  // at the jump, which may itself be half-way between the two phases.
  struct Line {
    double at = 0, gap = 0;  // time of beat `origin`, and the beat gap
    size_t origin = 0;
  };
  auto line = [&](size_t lo, size_t hi, bool from_start) {
    size_t a = from_start ? lo + 1 : (hi > lo + 9 ? hi - 9 : lo);
    size_t b = from_start ? std::min(hi, lo + 9) : hi - 1;
    Line l;
    l.origin = a;
    if (b <= a + 1) {
      l.at = beats[std::min(a, n - 1)];
      l.gap = period;
      return l;
    }
    double mk = 0, mt = 0;
    for (size_t k = a; k < b; ++k) {
      mk += k;
      mt += beats[k];
    }
    mk /= b - a;
    mt /= b - a;
    double skt = 0, skk = 0;
    for (size_t k = a; k < b; ++k) {
      skt += (k - mk) * (beats[k] - mt);
      skk += (k - mk) * (k - mk);
    }
    l.gap = skt / skk;
    l.at = mt + l.gap * (a - mk);
    return l;
  };
  for (size_t s = main; s-- > 0;) {  // before the main stretch
    size_t lo = starts[s], hi = starts[s + 1];
    if (hi - lo <= REPHASED_BEATS) {
      Line l = line(hi, starts[s + 2], true);
      for (size_t i = lo; i <= hi; ++i)
        beats[i] = std::lround(l.at - (static_cast<double>(l.origin) - i) * l.gap);
    } else {
      long shift = std::lround(off_phase(beats[hi] - beats[hi - 1]));
      for (size_t i = lo; i < hi; ++i) beats[i] += shift;
    }
  }
  for (size_t s = main + 1; s + 1 < starts.size(); ++s) {  // after it
    size_t lo = starts[s], hi = starts[s + 1];
    if (hi - lo <= REPHASED_BEATS) {
      Line l = line(starts[s - 1], lo, false);
      for (size_t i = lo - 1; i < hi; ++i)
        beats[i] = std::lround(l.at + (static_cast<double>(i) - l.origin) * l.gap);
    } else {
      long shift = std::lround(off_phase(beats[lo] - beats[lo - 1]));
      for (size_t i = lo; i < hi; ++i) beats[i] -= shift;
    }
  }
  std::vector<long> out;
  for (long b : beats)
    if (b >= 0 && (out.empty() || b > out.back())) out.push_back(b);
  return out;
}

// Bar patterns a listener's beat makes of the drums: which of a four-beat bar's beats carry the
// kick and which the snare. A grid at the wrong level or phase turns them into other patterns
// (the kicks and snares of a backbeat at half speed fall on the same beat of every bar, or off
// the beats), which none of these explain as well.
struct BarPattern {
  double kick[4], snare[4];
};
constexpr BarPattern BAR_PATTERNS[] = {
    {{1, 0, 1, 0}, {0, 1, 0, 1}},  // backbeat: kick on one and three, snare on two and four
    {{1, 0, 0, 0}, {0, 0, 1, 0}},  // half-time: the snare on three
    {{1, 1, 1, 1}, {0, 1, 0, 1}},  // four on the floor, snare or clap on two and four
};

// How well a grid explains the drums. Recall: the share of the kick and snare hits' weight (peaks
// of at least DRUM_HIT on the detectors' scale) that falls on a beat. Role: how closely the mean
// kick and snare at each beat of the bar (at the bar phase that fits best) follow one of
// BAR_PATTERNS (correlation). The fit is the log of their product.
constexpr double DRUM_HIT = 0.3;
constexpr double MIN_ROLE = 0.05;

std::vector<long> drum_hits(const std::vector<double>& env) {
  std::vector<long> hits;
  for (long i = 1; i + 1 < static_cast<long>(env.size()); ++i)
    if (env[i] >= DRUM_HIT && env[i] >= env[i - 1] && env[i] > env[i + 1]) hits.push_back(i);
  return hits;
}

double drum_fit(const DrumCues& drums, const DrumPeaks& peaks, const std::vector<long>& beats) {
  if (beats.size() < 8) return std::log(1e-3);
  double caught = 0, total = 0;
  for (const auto* hits : {&peaks.kick_hits, &peaks.snare_hits}) {
    const std::vector<double>& env = hits == &peaks.kick_hits ? drums.kick : drums.snare;
    size_t j = 0;
    for (long peak : *hits) {
      double w = std::min(1.0, env[peak]);
      total += w;
      while (j + 1 < beats.size() && beats[j + 1] <= peak) ++j;
      long nearest = std::abs(beats[j] - peak);
      if (j + 1 < beats.size()) nearest = std::min(nearest, std::abs(beats[j + 1] - peak));
      if (nearest <= 2) caught += w;
    }
  }
  double recall = total > 0 ? caught / total : 0;
  double precision = 0;
  for (long b : beats)
    precision += std::min(1.0, std::max(strength_at(drums.kick, b), strength_at(drums.snare, b)));
  precision /= beats.size();
  double role = 0;
  for (int phase = 0; phase < 4; ++phase) {
    double seen[8] = {};
    int count[4] = {};
    for (size_t i = 0; i < beats.size(); ++i) {
      int at = static_cast<int>((i + phase) % 4);
      seen[at] += std::min(1.0, strength_at(drums.kick, beats[i]));
      seen[4 + at] += std::min(1.0, strength_at(drums.snare, beats[i]));
      ++count[at];
    }
    for (int b = 0; b < 8; ++b) seen[b] /= std::max(1, count[b % 4]);
    for (const BarPattern& p : BAR_PATTERNS) {
      double want[8];
      for (int b = 0; b < 4; ++b) {
        want[b] = p.kick[b];
        want[4 + b] = p.snare[b];
      }
      double ms = 0, mw = 0;
      for (int b = 0; b < 8; ++b) {
        ms += seen[b] / 8;
        mw += want[b] / 8;
      }
      double sw = 0, ss = 0, ww = 0;
      for (int b = 0; b < 8; ++b) {
        sw += (seen[b] - ms) * (want[b] - mw);
        ss += (seen[b] - ms) * (seen[b] - ms);
        ww += (want[b] - mw) * (want[b] - mw);
      }
      if (ss > 0 && ww > 0) role = std::max(role, sw / std::sqrt(ss * ww));
    }
  }
  return std::log(std::max(precision, 1e-3)) + std::log(std::max(recall, 1e-3)) +
         std::log(std::max(role, MIN_ROLE));
}

// The share of a grid's beats that carry a pitched onset: each beat's against a strong one (the
// median peak of the pitched onsets), at most 1. Without pitched onsets every grid scores 1.
constexpr double MIN_HARMONY = 0.05;
double harmony_precision(const Accents& pitched, const std::vector<long>& beats) {
  if (pitched.strong <= 0 || beats.empty()) return 1.0;
  double p = 0;
  for (long b : beats) p += std::min(1.0, strength_at(pitched.envelope, b) / pitched.strong);
  return p / beats.size();
}

// Whether two levels lie an octave apart (the tempo ratio 2 within 4 %).
bool octave_apart(double bpm, double other) {
  double r = std::max(bpm, other) / std::min(bpm, other);
  return std::fabs(r - 2.0) < 0.08;
}

BeatTrack track_levels(const std::vector<float>& onset, const std::vector<float>& accent,
                       const DrumCues* drums, const TrackerOptions& options) {
  BeatTrack track;
  if (onset.size() < 2) return track;
  double mean = 0;
  for (float v : onset) mean += v;
  mean /= onset.size();
  double var = 0;
  for (float v : onset) var += (v - mean) * (v - mean);
  double sd = std::sqrt(var / (onset.size() - 1));
  if (!(sd > 0)) return track;
  double found = estimate_tempo(onset, options);
  if (!(found > 0)) return track;
  std::vector<double> normalised(onset.size());
  for (size_t i = 0; i < onset.size(); ++i) normalised[i] = onset[i] / sd;

  // The autocorrelation finds a pulse but not its metrical level: a beat, half a bar and an eighth
  // note are all periodic, and busy hi-hats make the eighth the strongest onsets; a syncopated
  // figure (a dotted bass, the dembow's 3+3+2) can even make the pulse two or four thirds of the
  // beat. Candidate levels around the pulse are each tracked and weighed by the tempo prior and by
  // how well their grid explains the song: its kick and snare where the song has them, else its
  // accents.
  const long frames = static_cast<long>(onset.size());
  Level best;
  best.posterior = -std::numeric_limits<double>::infinity();
  auto tracked_at = [&](double bpm) {
    double period = 60.0 * FRAMES_PER_SECOND / bpm;
    std::vector<double> score = local_score(normalised, period);
    return trim_beats(score, dp_beats(score, period, options.tightness));
  };
  if (drums && options.drum_weight > 0) {
    // Every level at every phase shift: the beat is where the kick and snare fall in a bar pattern,
    // not where the busiest or loudest onsets are (off-beat hi-hats, bass or keyboard stabs, the
    // last note of a shuffle's triplet).
    DrumPeaks peaks{drum_hits(drums->kick), drum_hits(drums->snare)};
    Accents pitched = accent_peaks(drums->harmony);
    std::vector<Level> candidates;
    std::vector<double> ratios(std::begin(LEVEL_RATIOS), std::end(LEVEL_RATIOS));
    ratios.insert(ratios.end(), std::begin(NON_OCTAVE_RATIOS), std::end(NON_OCTAVE_RATIOS));
    for (double ratio : ratios) {
      double bpm = found * ratio;
      if (bpm < MIN_LEVEL_BPM || bpm > MAX_LEVEL_BPM) continue;
      std::vector<long> tracked = tracked_at(bpm);
      if (tracked.size() < 4) continue;
      for (double shift : PHASE_SHIFTS) {
        Level level;
        level.bpm = bpm;
        level.beats = shifted(tracked, shift, frames);
        if (level.beats.size() < 4) continue;
        level.posterior =
            level_prior(bpm, options) + options.drum_weight * drum_fit(*drums, peaks, level.beats);
        level.harmony = harmony_precision(pitched, level.beats);
        candidates.push_back(std::move(level));
      }
    }
    // Drums alone cannot tell a slow backbeat (kick on one, snare on two and four at 72) from a
    // half-time bar at twice the tempo (snare on three at 144): the same hits fit both. The rest
    // of the arrangement can: in a half-time groove the bass and chords strike on (nearly) every
    // beat of the fast grid, in a slow song every second beat of that grid has only hi-hats. The
    // drums' choice is weighed against its octave neighbours with the share of their beats that
    // carry a pitched onset; it never moves the phase or picks a non-octave level.
    auto with_harmony = [&](const Level& l) {
      return l.posterior + options.harmony_weight * std::log(std::max(l.harmony, MIN_HARMONY));
    };
    const Level* chosen = nullptr;
    for (const Level& l : candidates)
      if (!chosen || l.posterior > chosen->posterior) chosen = &l;
    if (chosen && options.harmony_weight > 0) {
      const Level* drums_choice = chosen;
      for (const Level& l : candidates)
        if (octave_apart(l.bpm, drums_choice->bpm) && with_harmony(l) > with_harmony(*chosen))
          chosen = &l;
    }
    if (chosen) best = *chosen;
    best.beats = continuous_phase(best.beats);
  } else {
    // The octaves of the pulse, each at the phase where the accents are (the onsets may sit on
    // the off-beat: hi-hats and chords on every "and"); every beat should carry an accent and the
    // grid should catch most of them.
    Accents accents = accent_peaks(accent.size() == onset.size() ? accent : onset);
    for (double ratio : LEVEL_RATIOS) {
      double bpm = found * ratio;
      if (bpm < MIN_LEVEL_BPM || bpm > MAX_LEVEL_BPM) continue;
      Level level;
      level.bpm = bpm;
      level.beats = tracked_at(bpm);
      if (level.beats.size() < 4) continue;
      std::vector<long> half = half_way(level.beats, frames);
      if (mean_strength(accents.envelope, half) > mean_strength(accents.envelope, level.beats))
        level.beats = std::move(half);
      grid_fit(accents, level);
      level.posterior = level_prior(bpm, options) + options.level_weight * level.fit;
      if (level.posterior > best.posterior) best = std::move(level);
    }
  }
  if (best.beats.empty()) return track;
  track.tempo = best.bpm;
  for (long b : best.beats) {
    double f = options.refine ? refined_frame(onset, b) : static_cast<double>(b);
    double t = f / FRAMES_PER_SECOND;
    if (track.beats.empty() || t > track.beats.back()) track.beats.push_back(t);
  }
  if (options.refine) track.beats = fit_local_grid(track.beats);
  if (drums && options.drum_weight > 0 && track.beats.size() > 2) {
    // The tracker holds a candidate's tempo only loosely: a candidate near the beat (4/3 of a
    // dotted figure's pulse) may settle on the beat's own gaps, which then give the tempo.
    std::vector<double> gaps;
    for (size_t i = 1; i < track.beats.size(); ++i)
      gaps.push_back(track.beats[i] - track.beats[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    track.tempo = 60.0 / gaps[gaps.size() / 2];
  }
  return track;
}

}  // namespace

BeatTrack track_beats(const std::vector<float>& onset, const std::vector<float>& accent,
                      const TrackerOptions& options) {
  return track_levels(onset, accent, nullptr, options);
}

BeatTrack track_beats(const AudioEnvelopes& envelopes, const TrackerOptions& options) {
  if (envelopes.kick.size() != envelopes.onset.size() ||
      envelopes.snare.size() != envelopes.onset.size())
    return track_levels(envelopes.onset, envelopes.accent, nullptr, options);
  DrumCues drums{{envelopes.kick.begin(), envelopes.kick.end()},
                 {envelopes.snare.begin(), envelopes.snare.end()},
                 {envelopes.harmony.begin(), envelopes.harmony.end()}};
  return track_levels(envelopes.onset, envelopes.accent, &drums, options);
}

}  // namespace rvn::media
