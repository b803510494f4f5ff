// HUD regions: the crop boxes the detectors read, the text form in which users override them, the
// fuzzy text comparison the detectors share, and the rule that turns sightings into one region.
// Pure code without OpenCV in the header, so every module may include it.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rvn::detect {

// A pixel position in the image that was read.
struct Point {
  double x = 0, y = 0;
};
// Four corner points of a detection, in any order: callers take the mean as its centre and the
// minimum and maximum as its bounding box.
using Quad = std::array<Point, 4>;

// A box in fractions of the frame: left, top, right, bottom. Fixed regions of the detectors are
// written this way; sighting boxes of `token_boxes` callbacks too.
struct Fracs {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Fracs&) const = default;
};

// One crop region in fractions of the frame. `hits` is the number of sightings it was built
// from (0 for manual regions); `source` is "auto" (built by `locate`) or "manual".
struct HudRegion {
  double x0 = 0, y0 = 0, x1 = 1, y1 = 1;
  int hits = 0;
  std::string source = "auto";

  HudRegion() = default;
  HudRegion(const Fracs& f, int hits_ = 0, std::string source_ = "manual")
      : x0(f.x0), y0(f.y0), x1(f.x1), y1(f.y1), hits(hits_), source(std::move(source_)) {}
  Fracs as_tuple() const { return {x0, y0, x1, y1}; }
  // "(0.550,0.180,0.880,0.520) hits=0 [manual]": the form of every log line naming a region.
  std::string text() const;
};

// The progress callback of every long detection step: (fraction done in 0..1, message). It only
// reports; it cannot stop the work. Decisions (a region located, reused, not found) come with 0.
using Progress = std::function<void(double, const std::string&)>;

// A user's region text: fractions "x0,y0,x1,y1" or pixels "x0,y0,x1,y1@WIDTHxHEIGHT". Blanks and
// a trailing comma are ignored; values are clamped to 0..1 after the order check. Throws
// rvn::Error with a message that says what is wrong ("region needs 4 numbers ...", "did you
// mean pixels? ...", "bad @WxH ...", "region x1>x0 and y1>y0 required ..."); a malformed override
// never becomes a scan of the wrong box.
HudRegion parse_region(std::string_view spec, const std::string& source = "manual");

// (min x / W, min y / H, max x / W, max y / H) of four corner points: a pixel box of an image
// W x H as fractions, for `token_boxes` callbacks.
Fracs box_fracs(const Quad& box, double W, double H);

// 2·M / (|a| + |b|) with M the matched characters of Ratcliff-Obershelp pattern matching: the
// longest common block (earliest in a, then earliest in b), then the same on the pieces left and
// right of it. Exact comparison, no junk characters; 1.0 for two empty texts. Callers lower-case.
double similarity(std::string_view a, std::string_view b);

// The region built from sightings: those whose centre lies within `cluster_tol` (in x and in y
// separately) of the median centre are kept (all of them when none is), their union is widened
// by `pad` on every side and clamped to 0..1; `hits` is the number kept, the source "auto".
// Requires at least one sighting.
HudRegion build_region(const std::vector<Fracs>& sightings, double pad, double cluster_tol);

}  // namespace rvn::detect
