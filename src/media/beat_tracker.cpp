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
// Drum detectors (see AudioEnvelopes::kick and ::snare).
constexpr double KICK_LOW_HZ = 25.0, KICK_TOP_HZ = 80.0;
constexpr double SNARE_LOW_HZ = 5000.0, SNARE_TOP_HZ = 10000.0;
constexpr float DRUM_RISE_DB = 6.0f;
// The metrical levels considered as the beat: tempi an octave or two from the autocorrelation's
// pulse, within this range.
constexpr double LEVEL_RATIOS[] = {0.25, 0.5, 1.0, 2.0, 4.0};
constexpr double MIN_LEVEL_BPM = 50.0;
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
  std::vector<float> rms;
  std::vector<float> power = std::vector<float>(BINS);

  State() {
    for (int n = 0; n < FRAME_LENGTH; ++n)  // periodic Hann
      window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * PI * n / FRAME_LENGTH));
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
  const int kick_lo = bands_below(KICK_LOW_HZ), kick_hi = bands_below(KICK_TOP_HZ);
  const int snare_lo = bands_below(SNARE_LOW_HZ), snare_hi = bands_below(SNARE_TOP_HZ);
  auto filled = [](const float* now, const float* before, int lo, int hi) {
    float sum = 0;
    for (int b = lo; b < hi; ++b)
      sum += std::min(1.0f, std::max(0.0f, now[b] - before[b]) / DRUM_RISE_DB);
    return sum / std::max(1, hi - lo);
  };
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
      out.kick[at] = filled(now, before, kick_lo, kick_hi);
      out.snare[at] = filled(now, before, snare_lo, snare_hi);
    }
  }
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

Accents accent_peaks(const std::vector<float>& accent) {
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

// How strongly kick and snare take turns from beat to beat: per run of eight beats (stepping
// by four), the size of the alternating sum of kick minus snare, averaged. The backbeat (kick on
// one and three, snare on two and four) gives a large value; on the off-beats between them the
// hits are bass, keyboard stabs and hi-hats, which do not alternate.
double alternation(const std::vector<double>& kick, const std::vector<double>& snare,
                   const std::vector<long>& beats) {
  constexpr size_t RUN = 8;
  double total = 0;
  int runs = 0;
  for (size_t w = 0; w + RUN <= beats.size(); w += RUN / 2) {
    double sum = 0;
    for (size_t i = 0; i < RUN; ++i) {
      double d = strength_at(kick, beats[w + i]) - strength_at(snare, beats[w + i]);
      sum += i % 2 ? -d : d;
    }
    total += std::fabs(sum) / RUN;
    ++runs;
  }
  return runs ? total / runs : 0;
}

struct DrumCues {
  std::vector<double> kick, snare;
};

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
  // note are all periodic, and busy hi-hats make the eighth the strongest onsets. The pulse and
  // its octaves within the plausible range are each tracked, and weighed by how well their grid
  // explains the accents (every beat should carry one, and the grid should catch most of them)
  // and by the tempo prior.
  Accents accents = accent_peaks(accent.size() == onset.size() ? accent : onset);
  std::vector<Level> levels;
  for (double ratio : LEVEL_RATIOS) {
    double bpm = found * ratio;
    if (bpm < MIN_LEVEL_BPM || bpm > MAX_LEVEL_BPM) continue;
    Level level;
    level.bpm = bpm;
    double period = 60.0 * FRAMES_PER_SECOND / bpm;
    std::vector<double> score = local_score(normalised, period);
    level.beats = trim_beats(score, dp_beats(score, period, options.tightness));
    if (level.beats.size() < 4) continue;
    // The onsets may sit on the off-beat (hi-hats and chords on every "and"): the beat is where
    // the accents are.
    std::vector<long> half = half_way(level.beats, static_cast<long>(onset.size()));
    if (mean_strength(accents.envelope, half) > mean_strength(accents.envelope, level.beats))
      level.beats = std::move(half);
    grid_fit(accents, level);
    level.posterior = level_prior(bpm, options) + options.level_weight * level.fit;
    levels.push_back(std::move(level));
  }
  if (levels.empty()) return track;
  const Level& best =
      *std::max_element(levels.begin(), levels.end(),
                        [](const Level& a, const Level& b) { return a.posterior < b.posterior; });
  track.tempo = best.bpm;
  std::vector<long> beats = best.beats;
  if (drums) {
    // The accent chose the phase above, and loud off-beat bass or clavinet stabs can out-rise
    // the kick and snare in it. The drums get the last word where they alternate clearly more
    // on the half-way grid than the accent favours the tracked one.
    std::vector<long> half = half_way(beats, static_cast<long>(onset.size()));
    double on = alternation(drums->kick, drums->snare, beats);
    double off = alternation(drums->kick, drums->snare, half);
    double accent_on = mean_strength(accents.envelope, beats);
    double accent_off = mean_strength(accents.envelope, half);
    if (on > 0 && accent_on > 0 &&
        off / on * std::pow(accent_off / accent_on, options.phase_accent_power) >
            options.phase_flip_ratio)
      beats = std::move(half);
  }
  for (long b : beats) {
    double f = options.refine ? refined_frame(onset, b) : static_cast<double>(b);
    double t = f / FRAMES_PER_SECOND;
    if (track.beats.empty() || t > track.beats.back()) track.beats.push_back(t);
  }
  if (options.refine) track.beats = fit_local_grid(track.beats);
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
                 {envelopes.snare.begin(), envelopes.snare.end()}};
  return track_levels(envelopes.onset, envelopes.accent, &drums, options);
}

}  // namespace rvn::media
