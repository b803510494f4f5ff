// Helpers for the media tests: generated fixtures by name, stand-in executables, decoded audio.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::media::testing {

namespace fs = std::filesystem;

// The generated fixture file and its ground truth (see tests/fixtures); throws when missing.
fs::path fixture(const std::string& name);
Json truth(const std::string& name);

// Writes an executable shell script.
fs::path write_script(const fs::path& file, const std::string& body);

// The audio of a file decoded to 48 kHz stereo 16-bit samples (interleaved), by ffmpeg.
std::vector<int16_t> decode_stereo_48k(const fs::path& file);

// Runs ffmpeg with these arguments; fails the calling test's assertion on a non-zero exit.
void run_ffmpeg(const std::vector<std::string>& args);

}  // namespace rvn::media::testing
