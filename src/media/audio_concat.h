// Exact concatenation of the gameplay audio of a montage's segments: one continuous timeline,
// encoded once, so no per-segment encoder delay accumulates at the cuts. Each segment contributes
// exactly its measured length (at least 0.1 s): its own audio, trimmed and padded with silence
// when it runs short, or 48 kHz stereo silence when it has none.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace rvn::media {

namespace fs = std::filesystem;

// The filter graph for segments with the given audio flags and durations (parallel lists).
// Audio-bearing segments are numbered as inputs 0, 1, ... in order.
std::string concat_audio_graph(const std::vector<bool>& has_audio, const std::vector<double>& durs);

// The whole command: "ffmpeg -y -hide_banner -loglevel error {-i each audio-bearing part}
// -filter_complex {graph} -map [a] -c:a aac -ar 48000 {out}". Throws rvn::Error for an empty
// list ("cannot concatenate audio without montage segments") or lists of different lengths.
std::vector<std::string> concat_audio_command(const std::string& ff,
                                              const std::vector<fs::path>& parts,
                                              const std::vector<bool>& has_audio,
                                              const std::vector<double>& durs, const fs::path& out);

namespace detail {

// Probes each part for audio, then joins (what "exact segment audio concat", 900 s). Returns out.
fs::path concat_audio_exact(const std::vector<fs::path>& parts, const std::vector<double>& durs,
                            const fs::path& out);

}  // namespace detail
}  // namespace rvn::media
