/*
 * Replaces the RGB end of a look's grade in a filter graph with a lookup in a table image that
 * ffmpeg renders beforehand. with_grade_luts drives this: grade_rgb_tail supplies the text to
 * search for, and grade_clut makes or reuses the table on disk, which later calls share.
 */
#include "media/grade_lut.h"

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "core/error.h"
#include "media/filter_text.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

// One other filter anywhere in the chain rejects it whole, since a colour table cannot hold
// effects that depend on position or time.
bool only_rgb_filters(std::string_view chain) {
  size_t at = 0;
  while (at < chain.size()) {
    std::string_view rest = chain.substr(at);
    if (rest.rfind("colorbalance=", 0) != 0 && rest.rfind("curves=", 0) != 0) return false;
    // Filters are separated by commas outside quotes (curves' points are quoted).
    bool quoted = false;
    size_t i = at;
    for (; i < chain.size(); ++i) {
      if (chain[i] == '\'') quoted = !quoted;
      if (chain[i] == ',' && !quoted) break;
    }
    at = i + 1;
  }
  return true;
}

// The counter separates calls within this process; the random word makes a clash with another
// process unlikely.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("{:08x}{}", rd(), counter.fetch_add(1));
}

}  // namespace

std::string_view grade_rgb_tail(const Look& look) {
  const std::string_view grade = look.grade;
  size_t at = grade.find("colorbalance=");
  if (at == std::string_view::npos || (at > 0 && grade[at - 1] != ',')) return {};
  std::string_view tail = grade.substr(at);
  return only_rgb_filters(tail) ? tail : std::string_view{};
}

fs::path grade_clut(const Look& look, const fs::path& folder) {
  const fs::path table = folder / fmt::format("_m_clut_{}.ppm", look.key);
  std::error_code ec;
  if (fs::exists(table, ec)) return table;
  const std::string_view tail = grade_rgb_tail(look);
  if (tail.empty()) throw Error(fmt::format("the {} look has no RGB grade to tabulate", look.key));
  fs::create_directories(folder, ec);
  const fs::path part = folder / fmt::format("_m_clut_{}.{}.ppm", look.key, unique_suffix());
  ff_run({FF(), "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
          fmt::format("haldclutsrc=level={}", GRADE_LUT_LEVEL), "-vf",
          fmt::format("format=rgb24,{},format=rgb24", tail), "-frames:v", "1", "-c:v", "ppm",
          part.string()},
         fmt::format("grade table {}", look.key), 120);
  // If the move fails, the private file is dropped, and a table that another thread has stored
  // meanwhile is accepted in its place.
  fs::rename(part, table, ec);
  if (ec) {
    fs::remove(part, ec);
    if (!fs::exists(table)) throw Error(fmt::format("grade table {}: cannot be stored", look.key));
  }
  return table;
}

std::string with_grade_luts(const std::string& graph, const fs::path& folder) {
  std::string out = graph;
  int n = 0;
  for (const Look& look : STYLE_LOOK) {
    const std::string_view tail = grade_rgb_tail(look);
    if (tail.empty()) continue;
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
      const size_t end = at + tail.size();
      const bool bounded =
          at > 0 && out[at - 1] == ',' && (end == out.size() || out[end] == ',' || out[end] == '[');
      if (!bounded) continue;
      const fs::path table = grade_clut(look, folder);
      // The picture and the table image become haldclut's two inputs, so the chain is split by
      // labels; n keeps them unique when a graph holds several grades.
      const std::string lookup = fmt::format(
          "format=rgb24[rvnlutin{0}];movie=filename='{1}',format=rgb24[rvnlut{0}];"
          "[rvnlutin{0}][rvnlut{0}]haldclut=interp=nearest:clut=first",
          n++, detail::ff_filter_path(table));
      out.replace(at, tail.size(), lookup);
      // With the loop's own + 1, the search resumes just after the inserted text.
      at += lookup.size() - 1;
    }
  }
  return out;
}

}  // namespace rvn::media
