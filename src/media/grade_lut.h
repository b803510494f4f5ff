// The looks' colour grades drawn through a lookup table instead of their filters.
//
// Every grade is a YUV part (eq, unsharp) followed, in most looks, by a per-pixel RGB part
// (colorbalance and curves). ffmpeg's colorbalance evaluates every pixel in floating point from
// the pixel's lightness, which makes it the most expensive filter of a segment run (about twice
// a whole x264 veryfast encode of the same frames). The RGB part is a pure function of the
// pixel's 8-bit colour, so it is drawn once per look through a Hald identity image and the
// segment runs look each pixel up in that image (haldclut, nearest point) instead.
//
// The table has 144 points per channel (Hald level 12): a 256-point table would be exact at
// 8 bits but its 200 MB of lookups miss the caches and cost as much as the filters; 144 points
// keep the picture within a fraction of a level of the filters' (above 50 dB PSNR on the
// 1080p60 fixture) at about a third of their cost. bench/README.md has the measurements.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "media/looks.h"

namespace rvn::media {

namespace fs = std::filesystem;

// Hald level of the tables: level^2 points per channel, an image of level^3 pixels square.
inline constexpr int GRADE_LUT_LEVEL = 12;

// The grade's per-pixel RGB part: from its first colorbalance to its end when everything from
// there on is colorbalance or curves; "" when the look has none (curves alone are 1D tables
// already and gain nothing from a 3D one).
std::string_view grade_rgb_tail(const Look& look);

// "{folder}/_m_clut_{KEY}.ppm": the look's table, made once (an identity Hald image through the
// RGB part) when missing. Threads making the same table at once each write a private file and
// move it into place, so a reader never sees a half-written table. Throws rvn::Error with the
// runner's message ("grade table {KEY}").
fs::path grade_clut(const Look& look, const fs::path& folder);

// `graph` with every look's RGB part (as written by the graph builders, between a "," and a ","
// or "[" or the end) replaced by a lookup in that look's table in `folder`, made when missing.
// A graph without any is returned unchanged and no table is made.
std::string with_grade_luts(const std::string& graph, const fs::path& folder);

}  // namespace rvn::media
