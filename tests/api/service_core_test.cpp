// The service core over real HTTP: the real executable on a free port, a private data root.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::ServiceProcess;
namespace fs = std::filesystem;

// Reads the body through the result without checking it, so the request must have received an
// answer. Tests put ASSERT_TRUE(r) first where a missing answer should end the test with a plain
// failure.
Json json_of(const httplib::Result& r) { return Json::parse(r->body); }

TEST(ServiceCore, HealthAndPristineSwitch) {
  ServiceProcess svc;
  auto cli = svc.client();
  auto r = cli.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The whole object is compared, so a field added to or dropped from the health answer fails
  // here. Both sides are parsed, which makes spacing and key order irrelevant.
  EXPECT_EQ(json_of(r), Json::parse(R"({"status":"ok","public_mode":false,"public_auth":false,
                                        "pristine_auto":true})"));
  auto s = json_of(cli.Get("/api/pristine/status"));
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["reason"], "ready");

  // The flag file takes effect at once, without a restart.
  fs::path flag = svc.root() / "data" / "private" / "disable-pristine-auto.flag";
  // The presence of the file is the switch: the same running process must answer false after this
  // write and true again once the file is removed below.
  testkit::write_text(flag, "");
  EXPECT_EQ(json_of(cli.Get("/health"))["pristine_auto"], false);
  s = json_of(cli.Get("/api/pristine/status"));
  EXPECT_EQ(s, Json::parse(R"({"enabled":false,"manual_editor_available":true,
      "reason":"disabled by RVN_PRISTINE_AUTO or reelvane/_private/disable-pristine-auto.flag"})"));
  fs::remove(flag);
  EXPECT_EQ(json_of(cli.Get("/health"))["pristine_auto"], true);
}

TEST(ServiceCore, PristineSwitchFromEnvironment) {
  // The capital letter and the surrounding spaces are deliberate input: the value has to be
  // trimmed and compared without regard to case for the switch to go off.
  ServiceProcess svc(testkit::Env{{"RVN_PRISTINE_AUTO", " Disabled "}});
  EXPECT_EQ(json_of(svc.client().Get("/health"))["pristine_auto"], false);
}

TEST(ServiceCore, PageIconGuideAndUnknownRoutes) {
  ServiceProcess svc;
  auto cli = svc.client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  // Byte-for-byte equality with the source file means the page must be served as it stands, with
  // nothing filled in or rewritten on the way.
  EXPECT_EQ(page->body, testkit::read_text(testkit::source_root() / "app/static/index.html"));
  auto icon = cli.Get("/icon.png");
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison begins
  // at offset 1.
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  auto help = cli.Get("/help");
  EXPECT_EQ(help->status, 200);
  EXPECT_NE(help->body.find("<h1>How to use Reelvane</h1>"), std::string::npos);
  auto missing = cli.Get("/no/such/route");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json_of(missing), Json::parse(R"({"detail":"Not Found"})"));
}

TEST(ServiceCore, OutputFilesWithRanges) {
  ServiceProcess svc;
  fs::path out = svc.root() / "data" / "out";
  std::string content;
  // The repeating alphabet makes a shifted read visible: byte 100 is 'w' (100 % 26 = 22), so a
  // body that started one byte early or late would not match.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  testkit::write_text(out / "m.mp4", content);
  testkit::write_text(svc.root() / "secret.txt", "secret");
  // The link carries a normal .mp4 name and its target exists, so the 404 expected for it can only
  // come from a check of where the link leads or that it is a link.
  fs::create_symlink(svc.root() / "secret.txt", out / "link.mp4");
  fs::create_directory(out / "folder");
  auto cli = svc.client();

  // A null range sends no Range header. An empty content_range leaves that header unchecked, and
  // length and first matter only for 200 and 206. In the rows, an end past the file is cut to 999,
  // a start past it gives 416, and two ranges in one header give the whole file. The sub/dir row
  // names a folder that was never created and still gets m.mp4, so the lookup goes by the last
  // path part.
  static const struct {
    const char* path;
    const char* range;
    int status;
    const char* content_range;
    size_t length;
    size_t first;
  } cases[] = {
      {"/output/m.mp4", nullptr, 200, "", 1000, 0},
      {"/output/m.mp4", "bytes=100-", 206, "bytes 100-999/1000", 900, 100},
      {"/output/m.mp4", "bytes=0-5000", 206, "bytes 0-999/1000", 1000, 0},
      {"/output/m.mp4", "bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"/output/m.mp4", "bytes=2000-", 416, "bytes */1000", 0, 0},
      {"/output/m.mp4", "bytes=0-1,4-5", 200, "", 1000, 0},
      {"/output/sub%2Fdir%2Fm.mp4", "bytes=100-", 206, "bytes 100-999/1000", 900, 100},
      {"/output/..%2F..%2Fsecret.txt", nullptr, 404, "", 0, 0},
      {"/output/link.mp4", nullptr, 404, "", 0, 0},
      {"/output/folder", nullptr, 404, "", 0, 0},
      {"/output/none.mp4", nullptr, 404, "", 0, 0},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.range) h.emplace("Range", c.range);
    auto r = cli.Get(c.path, h);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << (c.range ? c.range : "");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
      // The expected body is cut from the same content that was written: "bytes=100-" gives first
      // 100 and length 1000 - 100 = 900.
      EXPECT_EQ(r->body, content.substr(c.first, c.length));
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.length));
    }
    if (*c.content_range) {
      EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range);
    }
    if (c.status == 404) {
      EXPECT_EQ(json_of(r)["detail"], "not found");
    }
  }
}

TEST(ServiceCore, LargeFileStreamsInChunks) {
  ServiceProcess svc;
  fs::path file = svc.root() / "data" / "out" / "big.mp4";
  {
    // The inner block closes the stream before the request is made, so the service sees all five
    // blocks on disk.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the block size, so equal offsets
    // in different power-of-two pieces hold different bytes.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
    for (int i = 0; i < 5; ++i) out << block;
  }
  auto cli = svc.client();
  httplib::Headers h{{"Range", "bytes=1000000-"}};
  auto r = cli.Get("/output/big.mp4", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  // Five blocks are 5242880 bytes, and skipping 1000000 leaves 4242880. This is an ASSERT because
  // the next check indexes into the body.
  ASSERT_EQ(r->body.size(), 5u * (1 << 20) - 1000000);
  // Offset 1000000 still lies in the first block of 1048576 bytes, so the byte expected is 1000000
  // * 7 % 251 = 112.
  EXPECT_EQ(r->body[0], static_cast<char>(1000000 % (1 << 20) * 7 % 251));
}

TEST(ServiceCore, CrossOriginGuardAndHostCheck) {
  // The trailing slashes must be dropped by the service: the table below sends the origin without
  // them and expects it to be accepted.
  ServiceProcess svc(testkit::Env{{"RVN_PUBLIC_ORIGIN", "https://edit.example.net///"}});
  auto cli = svc.client();
  std::string self = "http://127.0.0.1:" + std::to_string(svc.port());
  // Sec-Fetch-Site "cross-site" is refused even with the service's own origin, and "same-site"
  // does not excuse a different port. Without that header the Origin decides alone, and a request
  // with neither header passes, as a client that is not a browser would send it.
  static const struct {
    const char* site;
    std::string origin;
    int status;
  } cases[] = {
      {"cross-site", self, 403},
      {"same-site", "http://evil.example", 403},
      {"same-site", "http://127.0.0.1:" + std::to_string(svc.port() + 1), 403},
      {"same-origin", self, 404},
      {nullptr, "", 404},
      {nullptr, "http://localhost:" + std::to_string(svc.port()), 404},
      {nullptr, "https://edit.example.net", 404},
      {nullptr, "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.site) h.emplace("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    // An unknown route shows that the guard let the request through to routing.
    auto r = cli.Post("/api/nothing-here", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.site ? c.site : "-") << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(json_of(r), Json::parse(R"({"error":"cross-origin request rejected"})"));
    }
  }
  // The guard applies to the POST requests above but not to this read: both foreign headers are
  // present and the answer is still 200.
  auto get =
      cli.Get("/health", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(get->status, 200);

  // A foreign host name pointed at the loopback address is not served.
  auto rebound = cli.Get("/health", {{"Host", "attacker.example:" + std::to_string(svc.port())}});
  EXPECT_EQ(rebound->status, 403);
  // The host of RVN_PUBLIC_ORIGIN is accepted here without a port, so that one setting feeds both
  // the origin guard and the host check.
  auto public_host = cli.Get("/health", {{"Host", "edit.example.net"}});
  EXPECT_EQ(public_host->status, 200);
}

TEST(ServiceCore, PublicSignIn) {
  ServiceProcess svc(testkit::Env{{"RVN_PUBLIC_MODE", "1"},
                                  {"RVN_PUBLIC_AUTH", "yes"},
                                  {"RVN_AUTH_USER", "ann"},
                                  {"RVN_AUTH_PASSWORD", "s3cret"}});
  auto cli = svc.client();
  // Health is asked before any credentials are set: it stays open in public mode while the page
  // below answers 401.
  auto health = cli.Get("/health");
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json_of(health)["public_mode"], true);
  EXPECT_EQ(json_of(health)["public_auth"], true);

  auto denied = cli.Get("/");
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "Reelvane is private. Sign in with the local editor credentials.");
  EXPECT_EQ(denied->get_header_value("WWW-Authenticate"), "Basic realm=\"Reelvane\"");

  cli.set_basic_auth("ann", "s3cret");
  EXPECT_EQ(cli.Get("/")->status, 200);
  // The password is right and only the user name differs, so both halves of the credentials must
  // be checked.
  cli.set_basic_auth("bob", "s3cret");
  EXPECT_EQ(cli.Get("/")->status, 401);

  // The origin guard answers first: a cross-origin POST never sees the sign-in.
  httplib::Client anon("127.0.0.1", svc.port());
  auto cross = anon.Post("/api/quit", {{"Origin", "http://evil.example"}}, "", "text/plain");
  EXPECT_EQ(cross->status, 403);
  // The password never reaches the log.
  EXPECT_EQ(svc.output().find("s3cret"), std::string::npos);
}

TEST(ServiceCore, GeneratedPasswordIsStoredPrivately) {
  // Sign-in is on but no password is given, so the service has to make one and write it to the
  // file read below.
  ServiceProcess svc(testkit::Env{{"RVN_PUBLIC_MODE", "1"}, {"RVN_PUBLIC_AUTH", "1"}});
  fs::path file = svc.root() / "data" / "private" / "public-auth.txt";
  std::string text = testkit::read_text(file);
  size_t at = text.find("password=");
  ASSERT_NE(at, std::string::npos);
  // Skips the 9 characters of "password=" and takes the 43 after it. The sign-in below works only
  // if those are the entire password.
  std::string pw = text.substr(at + 9, 43);
  auto perms = fs::status(file).permissions();
  // Masking with the group and other bits leaves none only when the owner alone has access; the
  // owner's own bits are not checked.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  auto cli = svc.client();
  cli.set_basic_auth("orlind", pw);
  EXPECT_EQ(cli.Get("/")->status, 200);
  EXPECT_EQ(svc.output().find(pw), std::string::npos);
}

TEST(ServiceCore, PublicModeWithoutAPasswordLetsNobodyIn) {
  // The credentials file can be neither read nor created (its folder is a file), and no password
  // is set: no sign-in can succeed, not even with an empty password.
  testkit::TempDir blocked;
  testkit::write_text(blocked / "not-a-folder", "x");
  ServiceProcess svc(
      testkit::Env{{"RVN_PUBLIC_MODE", "1"},
                   {"RVN_PUBLIC_AUTH", "on"},
                   {"RVN_AUTH_FILE", (blocked / "not-a-folder" / "public-auth.txt").string()}});
  auto cli = svc.client();
  EXPECT_EQ(cli.Get("/health")->status, 200);
  // The first pass sends no credentials at all, the second a user name with an empty password.
  for (const char* user : {"", "orlind"}) {
    SCOPED_TRACE(user);
    if (*user) cli.set_basic_auth(user, "");
    // The unknown route is in the list on purpose: it must answer 401, not 404, so the sign-in
    // check comes before routing and does not reveal which routes exist.
    for (const char* path : {"/", "/help", "/icon.png", "/api/clips", "/api/pristine/status",
                             "/api/styles", "/output/a.mp4", "/no/such/route"}) {
      auto r = cli.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path;
      EXPECT_EQ(r->body, "Reelvane is private. Sign in with the local editor credentials.");
    }
    // With no Origin header this passes the origin guard, so the refusal comes from the sign-in;
    // running() below confirms that the quit had no effect.
    auto quit = cli.Post("/api/quit", "", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 401);
  }
  EXPECT_TRUE(svc.running());
}

TEST(ServiceCore, BadInputNeverTakesTheServiceDown) {
  ServiceProcess svc;
  auto cli = svc.client();
  httplib::Headers big{{"X-Filler", std::string(100000, 'x')}};
  auto r = cli.Get("/health", big);
  // Either refused or answered; the service must stay up.
  EXPECT_EQ(cli.Get("/health")->status, 200);
  auto bad_range = cli.Get("/output/x.mp4", {{"Range", "bytes=zz-"}});
  ASSERT_TRUE(bad_range);
  // The file does not exist and the range is malformed, so either answer is right, depending on
  // which is checked first.
  EXPECT_TRUE(bad_range->status == 416 || bad_range->status == 404);
  EXPECT_EQ(cli.Get("/health")->status, 200);
  (void)r;
}

TEST(ServiceCore, QuitEndsTheProcess) {
  ServiceProcess svc;
  auto cli = svc.client();
  auto r = cli.Post("/api/quit", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(json_of(r), Json::parse(R"({"ok":true})"));
  bool ended = false;
  // The answer is sent before the process ends, so the exit is polled for: 100 tries of 20 ms give
  // it about 2 seconds, and the loop stops as soon as it is seen.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !svc.running();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace rvn
