#include <gtest/gtest.h>

#include "server/guide.h"
#include "server/range.h"
#include "server/settings.h"
#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;

TEST(Guide, ToHtml) {
  static const struct {
    const char* markdown;
    const char* html;
  } cases[] = {
      {"# Title", "<h1>Title</h1>"},
      {"## Sub", "<h2>Sub</h2>"},
      {"### Small", "<h3>Small</h3>"},
      {"  # not a heading", "<p>  # not a heading</p>"},
      {"  * item", "<ul>\n<li>item</li>\n</ul>"},
      {"- a\n- b\n\ntext", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<p>text</p>"},
      {"- a\n# H", "<ul>\n<li>a</li>\n</ul>\n<h1>H</h1>"},
      {" --- ", "<hr/>"},
      {"**bold** and `code` and **`both`**",
       "<p><b>bold</b> and <code>code</code> and <b><code>both</code></b></p>"},
      {"<script>alert('x')</script> & \"q\"",
       "<p>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;q&quot;</p>"},
      {"**** stays", "<p>**** stays</p>"},
      {"-not a bullet", "<p>-not a bullet</p>"},
      {"line with trailing blanks   ", "<p>line with trailing blanks</p>"},
      // Hard-wrapped source: wrapped lines join their paragraph or list item.
      {"one paragraph\nwrapped here\n\nanother",
       "<p>one paragraph wrapped here</p>\n<p>another</p>"},
      {"- an item\n  wrapped under it\n- next\nmore",
       "<ul>\n<li>an item wrapped under it</li>\n<li>next more</li>\n</ul>"},
      {"text\n- item\n\nafter", "<p>text</p>\n<ul>\n<li>item</li>\n</ul>\n<p>after</p>"},
      {"para\n## Head\nbody", "<p>para</p>\n<h2>Head</h2>\n<p>body</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(guide_to_html(c.markdown), c.html) << c.markdown;
}

TEST(Guide, HelpPageShape) {
  std::string page = help_page(std::string("# Hi"));
  EXPECT_NE(page.find("<title>Reelvane - How to use</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/icon.png\""), std::string::npos);
  EXPECT_NE(page.find("&#8592; Back to the editor"), std::string::npos);
  EXPECT_NE(page.find("<h1>Hi</h1>"), std::string::npos);
  EXPECT_NE(help_page(std::nullopt).find("<p>How-to not found.</p>"), std::string::npos);
}

TEST(Guide, ToPlainText) {
  static const struct {
    const char* markdown;
    const char* text;
  } cases[] = {
      {"## Start \u2014 now", "Start - now"},
      {"**Bold** `code`", "Bold code"},
      {"a \u2013 b \u00b7 c \u2192 d", "a - b - c -> d"},
      {"\u2018q\u2019 \u201cdq\u201d", "'q' \"dq\""},
      {"caf\u00e9 \u2713", "caf? ?"},
      {"####### seven", "# seven"},
      {"line1\nline2\n", "line1\r\nline2"},
  };
  for (const auto& c : cases) EXPECT_EQ(guide_to_plain(c.markdown), c.text) << c.markdown;
}

TEST(Guide, PlainCopyIsRewrittenEachTime) {
  testkit::TempDir tmp;
  testkit::write_text(tmp / "HOW-TO-USE.md", "# One");
  write_plain_guide(tmp / "HOW-TO-USE.md", tmp / "desk");
  fs::path copy = tmp / "desk" / "_READ ME - How to use Reelvane.txt";
  EXPECT_EQ(testkit::read_text(copy), "One");
  testkit::write_text(tmp / "HOW-TO-USE.md", "# Two");
  write_plain_guide(tmp / "HOW-TO-USE.md", tmp / "desk");
  EXPECT_EQ(testkit::read_text(copy), "Two");
  write_plain_guide(tmp / "missing.md", tmp / "desk2");  // never throws
  EXPECT_TRUE(fs::is_directory(tmp / "desk2"));
}

TEST(Range, Parsing) {
  using K = RangeAnswer::Kind;
  static const struct {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"bytes=100-", 1000, K::kPartial, 100, 999},
      {"bytes=0-5000", 1000, K::kPartial, 0, 999},
      {"bytes=10-19", 1000, K::kPartial, 10, 19},
      {"bytes=-500", 1000, K::kPartial, 0, 500},  // an empty first number reads as 0
      {"bytes=999-", 1000, K::kPartial, 999, 999},
      {"bytes=1000-", 1000, K::kUnsatisfiable, 0, 0},
      {"bytes=50-10", 1000, K::kUnsatisfiable, 0, 0},
      {"bytes=a-b", 1000, K::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-9", 1000, K::kWhole, 0, 0},
      {"bytes=0-", 0, K::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 1000, K::kUnsatisfiable, 0, 0},
      {"bytes", 1000, K::kUnsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    RangeAnswer r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::kPartial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(SignIn, BasicCredentials) {
  ServiceSettings s;
  s.auth_user = "orlind";
  s.public_password = "pw";
  static const struct {
    const char* header;
    bool ok;
  } cases[] = {
      {"Basic b3JsaW5kOnB3", true},       // orlind:pw
      {"bAsIc   b3JsaW5kOnB3  ", true},   // scheme without regard to case, blanks trimmed
      {"Basic b3JsaW5k", false},          // no ":"
      {"Basic bWFsbG9yeTpwdw==", false},  // mallory:pw: right password, wrong user
      {"Basic b3JsaW5kOnB4", false},      // orlind:px
      {"Basic b3JsaW5kOnB3!", false},     // outside the alphabet
      {"Bearer b3JsaW5kOnB3", false},
      {"Basic /w==", false},  // not UTF-8
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(basic_sign_in_ok(c.header, s), c.ok) << c.header;
  s.public_password.clear();
  EXPECT_FALSE(basic_sign_in_ok("Basic b3JsaW5kOg==", s));  // no password: nobody signs in
}

TEST(Guards, CrossOrigin) {
  ServiceSettings s;
  s.port = 8770;
  s.public_origin = "https://edit.example.net";
  auto allowed = allowed_origins(s);
  using O = std::optional<std::string>;
  static const struct {
    const char* method;
    O site;
    O origin;
    bool ok;
  } cases[] = {
      {"POST", "cross-site", "http://127.0.0.1:8770", false},
      // Ports do not count for "same-site": another local server's page is same-site.
      {"POST", "same-site", "http://127.0.0.1:5173", false},
      {"POST", "same-site", "http://evil.example", false},
      {"POST", "same-site", "http://localhost:8770", true},
      {"POST", "same-origin", "http://127.0.0.1:8770", true},
      {"POST", "same-origin", "null", false},
      {"POST", "same-origin", std::nullopt, true},
      {"POST", "none", std::nullopt, true},
      {"POST", std::nullopt, std::nullopt, true},
      {"POST", std::nullopt, "http://localhost:8770", true},
      {"POST", std::nullopt, "http://localhost:8771", false},
      {"DELETE", std::nullopt, "https://edit.example.net", true},
      {"PUT", std::nullopt, "http://evil.example", false},
      {"PATCH", "cross-site", std::nullopt, false},
      {"GET", "cross-site", "http://evil.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cross_origin_ok(c.method, c.site, c.origin, allowed), c.ok)
        << c.method << " " << c.site.value_or("-") << " " << c.origin.value_or("-");
}

TEST(Guards, HostNames) {
  ServiceSettings s;
  s.port = 8770;
  static const struct {
    const char* host;
    const char* public_origin;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8770", "", true},
      {"localhost:8770", "", true},
      {"LOCALHOST:8770", "", true},
      {"evil.example:8770", "", false},
      {"127.0.0.1:8771", "", false},
      {"", "", false},
      {"edit.example.net", "https://edit.example.net", true},
      {"edit.example.net:443", "https://edit.example.net", true},
      {"other.example.net", "https://edit.example.net", false},
  };
  for (const auto& c : cases) {
    s.public_origin = c.public_origin;
    EXPECT_EQ(host_allowed(c.host, s), c.ok) << c.host;
  }
}

TEST(Settings, PasswordFromFileOrGenerated) {
  testkit::TempDir tmp;
  ServiceSettings s;
  s.auth_file = tmp / "private" / "public-auth.txt";
  ::unsetenv("RVN_AUTH_PASSWORD");
  std::string made = work_out_public_password(s);
  EXPECT_EQ(made.size(), 43u);
  EXPECT_EQ(testkit::read_text(s.auth_file),
            "Reelvane public editor credentials\nusername=orlind\npassword=" + made + "\n");
  auto perms = fs::status(s.auth_file).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(work_out_public_password(s), made);  // read back, not made anew

  testkit::write_text(s.auth_file, "x\npassword=  \npassword= second =x \n");
  EXPECT_EQ(work_out_public_password(s), "second =x");
  testkit::write_text(s.auth_file, "no password here\n");
  EXPECT_EQ(work_out_public_password(s).size(), 43u);

  ::setenv("RVN_AUTH_PASSWORD", " given ", 1);
  EXPECT_EQ(work_out_public_password(s), " given ");
  ::unsetenv("RVN_AUTH_PASSWORD");
}

}  // namespace
}  // namespace rvn::server
