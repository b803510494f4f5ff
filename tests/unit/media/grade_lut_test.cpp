// The looks' RGB grades drawn through lookup tables: which part of each grade is tabulated, how
// the segment graphs are rewritten, and on the real ffmpeg that the table draws the same picture
// as the filters it replaces.
#include "media/grade_lut.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/process.h"
#include "media/cut_fx.h"
#include "media/looks.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(GradeLut, WhichPartOfEachGradeIsTabulated) {
  struct Row {
    std::string_view key;
    std::string_view tail_begins;  // "" when nothing is tabulated
  };
  const Row rows[] = {
      {"RAZAVA", "colorbalance=rs=-0.06"},
      {"HYPE", "colorbalance=rm=0.02"},       // after eq and unsharp, which stay filters
      {"VALORANT", "colorbalance=rs=-0.04"},  // likewise
      {"TALVEK", ""},                         // eq and unsharp only
      {"PRISTINE", ""},
      {"PRISTINE_HYPE", ""},  // curves alone are a 1D table already
  };
  for (const Row& r : rows) {
    const Look& look = get_look(r.key);
    std::string_view tail = grade_rgb_tail(look);
    if (r.tail_begins.empty()) {
      EXPECT_TRUE(tail.empty()) << r.key << ": " << tail;
      continue;
    }
    EXPECT_EQ(tail.substr(0, r.tail_begins.size()), r.tail_begins) << r.key;
    // The tail runs to the grade's end and carries every RGB filter of it, nothing else.
    EXPECT_TRUE(look.grade.ends_with(tail)) << r.key;
    EXPECT_FALSE(contains(std::string(tail), "eq=")) << r.key;
    EXPECT_FALSE(contains(std::string(tail), "unsharp")) << r.key;
  }
}

TEST(GradeLut, GraphsAreRewrittenOnlyWhereAGradeStands) {
  testkit::TempDir dir;
  const Look& razava = get_look("RAZAVA");
  const Look& valorant = get_look("VALORANT");

  // A kill graph: the RGB part becomes one lookup in the look's table, made once.
  const std::string graph = kill_fx(1.0, false, true, razava, 90, 0, 1.0);
  const std::string fast = with_grade_luts(graph, dir.path());
  EXPECT_FALSE(contains(fast, "colorbalance=")) << fast;
  EXPECT_TRUE(contains(fast, "eq=contrast=1.20:saturation=1.02:brightness=-0.02,format=rgb24["))
      << fast;
  EXPECT_TRUE(contains(fast, "_m_clut_RAZAVA.ppm")) << fast;
  EXPECT_TRUE(contains(fast, "haldclut=interp=nearest:clut=first,rgbashift=rh=2:")) << fast;
  EXPECT_TRUE(fs::exists(dir.path() / "_m_clut_RAZAVA.ppm"));
  // Everything around the grade is kept as it was.
  std::string tail(grade_rgb_tail(razava));
  EXPECT_EQ(fast.substr(fast.find("haldclut=interp=nearest:clut=first") + 34),
            graph.substr(graph.find(tail) + tail.size()));

  // Two looks in one graph get their own tables and labels.
  const std::string two =
      "[0:v]" + std::string(razava.grade) + "[a];[a]" + std::string(valorant.grade) + "[v]";
  const std::string both = with_grade_luts(two, dir.path());
  EXPECT_TRUE(contains(both, "[rvnlut0]") && contains(both, "[rvnlut1]")) << both;
  EXPECT_TRUE(contains(both, "_m_clut_VALORANT.ppm")) << both;
  EXPECT_FALSE(contains(both, "colorbalance=")) << both;

  // A look without an RGB part, and grade text that is not a whole filter, are left alone.
  testkit::TempDir empty;
  const std::string talvek = body_fx(true, get_look("TALVEK"));
  EXPECT_EQ(with_grade_luts(talvek, empty.path()), talvek);
  const std::string glued = "[0:v]x" + tail + "[v]";
  EXPECT_EQ(with_grade_luts(glued, empty.path()), glued);
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// Average PSNR of the picture drawn through the table against the filters, on a short generated
// clip with every colour the test source draws.
double table_psnr(const Look& look, const fs::path& dir) {
  const std::string grade(look.grade);
  const std::string filters = "[x]null," + grade + ",format=yuv420p[o]";
  const std::string table = with_grade_luts("[y]null," + grade + ",format=yuv420p[n]", dir);
  core::SpawnOptions o;
  o.executable = FF();
  o.arguments = {"-hide_banner",
                 "-nostdin",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=s=320x180:r=30:d=0.5,format=yuv420p",
                 "-filter_complex",
                 "[0:v]split[x][y];" + filters + ";" + table + ";[n][o]psnr",
                 "-f",
                 "null",
                 "-"};
  o.timeout_seconds = 120;
  core::ProcessResult r = core::run_process(o);
  EXPECT_TRUE(r.ok()) << core::last_lines(r.stderr_text, 10);
  static const std::regex average(R"(PSNR .* average:([0-9.]+|inf))");
  std::smatch m;
  if (!std::regex_search(r.stderr_text, m, average)) {
    ADD_FAILURE() << r.stderr_text;
    return 0;
  }
  return m[1] == "inf" ? 1000 : std::stod(m[1]);
}

TEST(GradeLut, TheTableDrawsTheFiltersPicture) {
  testkit::TempDir dir;
  int tabulated = 0;
  for (const Look& look : STYLE_LOOK) {
    if (grade_rgb_tail(look).empty()) continue;
    ++tabulated;
    EXPECT_GE(table_psnr(look, dir.path()), 45.0) << look.key;
  }
  EXPECT_EQ(tabulated, 9);
}

}  // namespace
}  // namespace rvn::media
