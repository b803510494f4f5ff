/*
 * Pins down how environment variables, the packaged flag and the home folder turn into the
 * program's folders. Most tests go through one helper that feeds made-up inputs to compute_paths
 * and compare the result with a table of literal paths, without needing those folders on disk. The
 * last test uses a temporary folder instead, because it checks which directories
 * ensure_runtime_dirs really creates.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/paths.h"
#include "testkit/testkit.h"

namespace rvn::core {
namespace {

Paths table(const std::map<std::string, std::string>& vars, bool packaged = false) {
  PathInputs in;
  // Replaces the process environment, so variables set on the machine running the tests have no
  // influence. An absent name gives nullopt, while a name set to blanks returns the blanks; the
  // two reach compute_paths as different inputs.
  in.env = [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Checkout defaults are mostly expected beside this folder rather than in it: /opt/rvn/app leads
  // to /opt/rvn/fixtures/_rvn for data.
  in.package_root = "/opt/rvn/app";
  in.packaged = packaged;
  in.home = "/home/ann";
  return compute_paths(in);
}

TEST(PathTable, ModeSelection) {
  // A data folder of blanks counts as unset, and "~/rv" expands to /home/ann/rv. The portable
  // switch ignores case and outer spaces, so " Yes " turns it on while "0" and "no" leave it off.
  // A usable RVN_DATA_DIR makes the result portable by itself. Without LOCALAPPDATA the portable
  // root falls back to AppData/Local under the home folder.
  static const struct {
    std::map<std::string, std::string> env;
    bool packaged;
    bool portable;
    const char* data_root;
  } cases[] = {
      {{}, false, false, "/opt/rvn/fixtures/_rvn"},
      {{{"RVN_DATA_DIR", "/srv/rvdata"}}, false, true, "/srv/rvdata"},
      {{{"RVN_DATA_DIR", "   "}}, false, false, "/opt/rvn/fixtures/_rvn"},
      {{{"RVN_DATA_DIR", "~/rv"}}, false, true, "/home/ann/rv"},
      {{{"RVN_PORTABLE", " Yes "}}, false, true, "/home/ann/AppData/Local/Brisklow/Reelvane"},
      {{{"RVN_PORTABLE", "0"}}, false, false, "/opt/rvn/fixtures/_rvn"},
      {{{"RVN_PORTABLE", "no"}}, false, false, "/opt/rvn/fixtures/_rvn"},
      {{{"RVN_PORTABLE", "true"}, {"LOCALAPPDATA", "/c/Users/ann/AppData/Local"}},
       false,
       true,
       "/c/Users/ann/AppData/Local/Brisklow/Reelvane"},
      {{}, true, true, "/home/ann/AppData/Local/Brisklow/Reelvane"},
  };
  for (const auto& c : cases) {
    Paths p = table(c.env, c.packaged);
    // The expected root is printed on failure to identify the row.
    EXPECT_EQ(p.portable, c.portable) << c.data_root;
    EXPECT_EQ(p.data_root, fs::path(c.data_root));
  }
}

TEST(PathTable, DefaultsPerMode) {
  Paths checkout = table({});
  Paths portable = table({{"RVN_DATA_DIR", "/d"}});
  // A pointer to member selects the field, so one loop compares it in both modes. Music moves from
  // /opt/rvn/assets/music to /d/music in portable mode, while assets_root stays put and the
  // desktop folders depend on the home folder alone.
  static const struct {
    fs::path Paths::*member;
    const char* checkout;
    const char* portable;
  } cases[] = {
      {&Paths::clips_dir, "/opt/rvn/montage-clips", "/d/montage-clips"},
      {&Paths::out_dir, "/opt/rvn/fixtures/_rvn/out", "/d/out"},
      {&Paths::thumb_dir, "/opt/rvn/fixtures/_rvn/thumbs", "/d/thumbs"},
      {&Paths::media_dir, "/opt/rvn/fixtures/_rvn/imports", "/d/imports"},
      {&Paths::media_file, "/opt/rvn/fixtures/_rvn/media.json", "/d/media.json"},
      {&Paths::project_file, "/opt/rvn/fixtures/_rvn/project.json", "/d/project.json"},
      {&Paths::projects_dir, "/opt/rvn/fixtures/_rvn/projects", "/d/projects"},
      {&Paths::beats_cache, "/opt/rvn/fixtures/_rvn/beats.json", "/d/beats.json"},
      {&Paths::private_dir, "/opt/rvn/app/_private", "/d/private"},
      {&Paths::music_dir, "/opt/rvn/assets/music", "/d/music"},
      {&Paths::sfx_dir, "/opt/rvn/assets/sfx", "/d/sfx"},
      {&Paths::sfx_custom_dir, "/opt/rvn/assets/sfx/custom", "/d/sfx/custom"},
      {&Paths::log_file, "/opt/rvn/fixtures/_rvn/reelvane.log", "/d/logs/reelvane.log"},
      {&Paths::desktop_out, "/home/ann/Desktop/Reelvane Montages",
       "/home/ann/Desktop/Reelvane Montages"},
      {&Paths::shorts_out, "/home/ann/Desktop/Kestrix Shorts", "/home/ann/Desktop/Kestrix Shorts"},
      {&Paths::video_ledger_path, "/opt/rvn/montage-clips/library.json",
       "/d/montage-clips/library.json"},
      {&Paths::assets_root, "/opt/rvn/assets", "/opt/rvn/assets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkout.*c.member, fs::path(c.checkout));
    EXPECT_EQ(portable.*c.member, fs::path(c.portable));
  }
}

TEST(PathTable, OverrideRules) {
  // Overrides are trimmed and normalised: " /x/out " and "/x/a/../out" both give /x/out. Some also
  // move what is derived from them: clips in /c put the ledger at /c/library.json, and effects in
  // /s put the custom folder at /s/custom, unless RVN_CUSTOM_SFX_DIR names its own place.
  static const struct {
    std::map<std::string, std::string> env;
    fs::path Paths::*member;
    const char* expected;
  } cases[] = {
      {{{"RVN_OUT_DIR", "  "}}, &Paths::out_dir, "/opt/rvn/fixtures/_rvn/out"},
      {{{"RVN_OUT_DIR", " /x/out "}}, &Paths::out_dir, "/x/out"},
      {{{"RVN_OUT_DIR", "/x/a/../out"}}, &Paths::out_dir, "/x/out"},
      {{{"RVN_CLIPS_DIR", "~/clips"}}, &Paths::clips_dir, "/home/ann/clips"},
      {{{"RVN_CLIPS_DIR", "/c"}}, &Paths::video_ledger_path, "/c/library.json"},
      {{{"RVN_SFX_DIR", "/s"}}, &Paths::sfx_custom_dir, "/s/custom"},
      {{{"RVN_SFX_DIR", "/s"}, {"RVN_CUSTOM_SFX_DIR", "/mine"}}, &Paths::sfx_custom_dir, "/mine"},
      {{{"RVN_ASSETS_DIR", "/a"}}, &Paths::music_dir, "/a/music"},
      {{{"RVN_OUTPUT_DIR", "/dt"}}, &Paths::desktop_out, "/dt"},
      {{{"RVN_PRIVATE_DIR", "/p"}}, &Paths::private_dir, "/p"},
  };
  for (const auto& c : cases) {
    // No row selects portable mode, so the untouched defaults are those of a checkout.
    Paths p = table(c.env);
    EXPECT_EQ(p.*c.member, fs::path(c.expected)) << c.expected;
  }
}

TEST(PathTable, EnsureRuntimeDirsRespectsMode) {
  testkit::TempDir tmp;
  PathInputs in;
  // Every variable is unset and packaged is left alone, which selects checkout mode.
  in.env = [](const std::string&) { return std::nullopt; };
  in.package_root = tmp / "repo" / "app";
  in.home = tmp / "home";
  Paths checkout = compute_paths(in);
  ensure_runtime_dirs(checkout);
  for (const auto& d : {checkout.data_root, checkout.clips_dir, checkout.out_dir,
                        checkout.thumb_dir, checkout.media_dir, checkout.projects_dir,
                        checkout.private_dir})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  // Checkout mode never writes into the assets tree.
  EXPECT_FALSE(fs::exists(checkout.assets_root));
  // In this mode the music folder defaults to a place inside the assets tree, so it must stay
  // absent too.
  EXPECT_FALSE(fs::exists(checkout.music_dir));

  std::string root = (tmp / "portable").string();
  // Setting the data folder alone switches the same inputs to portable mode. Music and effects
  // then lie under the data root, where creating them is allowed.
  in.env = [root](const std::string& n) -> std::optional<std::string> {
    if (n == "RVN_DATA_DIR") return root;
    return std::nullopt;
  };
  Paths portable = compute_paths(in);
  ensure_runtime_dirs(portable);
  for (const auto& d : {portable.music_dir, portable.sfx_dir, portable.sfx_custom_dir,
                        portable.log_file.parent_path()})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  ensure_runtime_dirs(portable);  // again: no error when present
}

}  // namespace
}  // namespace rvn::core
