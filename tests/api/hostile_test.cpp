// Hostile and unlucky input against the real service on loopback: bodies nested to crash a
// recursive parser, values that swell an indented state file, file names that are not UTF-8.
// After every case the service must still answer and every state file must still be valid JSON
// of a modest size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/utf8.h"
#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::fixture;
using testkit::json_of;
using testkit::post;
using testkit::ServiceProcess;
namespace fs = std::filesystem;

// Far deeper than any record, and deep enough to overflow a recursive parser's stack.
constexpr int BOMB_DEPTH = 60000;

std::string nested_arrays(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  return out + "1" + std::string(depth, '}');
}

std::string detail_of(const httplib::Result& r) {
  if (!r) return "(no answer)";
  auto body = core::parse_json(r->body);
  return body && body->is_object() ? body->value("detail", r->body) : r->body;
}

class Hostile : public ::testing::Test {
 protected:
  Hostile() : cli(svc.client()) { cli.set_read_timeout(60); }

  fs::path data() const { return svc.root() / "data"; }
  fs::path clips_dir() const { return data() / "montage-clips"; }
  fs::path ledger() const { return clips_dir() / "library.json"; }

  std::string add_clip(const fs::path& file) {
    Json got = json_of(post(cli, "/api/clips/add", {{"path", file.string()}}));
    EXPECT_EQ(got["ok"], true) << got;
    return got["clip"].value("id", "");
  }

  // The service still answers, and every state file under the data root parses and stays small.
  void expect_sound_state(uintmax_t max_bytes = 256 * 1024) {
    auto health = cli.Get("/health");
    ASSERT_TRUE(health) << "the service stopped answering";
    EXPECT_EQ(health->status, 200);

    for (const auto& e : fs::recursive_directory_iterator(data())) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;

      EXPECT_LE(e.file_size(), max_bytes) << e.path();
      auto text = testkit::read_text(e.path());
      EXPECT_TRUE(core::parse_json(text).has_value()) << e.path() << " is not valid JSON";
      EXPECT_TRUE(core::valid_utf8(text)) << e.path();
    }
  }

  ServiceProcess svc;
  httplib::Client cli;
};

TEST_F(Hostile, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
  std::string id = add_clip(fixture("gameplay_1080p30"));
  const std::string bomb = nested_arrays(BOMB_DEPTH);
  const struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/project", "{\"state\": " + bomb + "}"},
      {"/api/projects/new", "{\"name\": " + bomb + "}"},
      {"/api/projects/new", nested_objects(BOMB_DEPTH)},
      {"/api/clips/" + id + "/segments",
       "{\"segments\": [{\"kill\": 1, \"evidence\": " + bomb + "}]}"},
      {"/api/sfx/delete", "{\"filename\": " + bomb + "}"},
      {"/api/render", "{\"clips\": [{\"id\": \"" + id +
                          "\", \"start\": 0, \"end\": 2, \"kill\": 1, \"caption\": " + bomb +
                          "}]}"},
      {"/api/clips/add", "{\"path\": " + bomb + "}"},
      {"/api/media/add", bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    auto r = cli.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << "no answer: the service crashed";
    EXPECT_EQ(r->status, 400) << r->body.substr(0, 200);
    EXPECT_EQ(detail_of(r), "request body is nested too deeply (more than 64 levels)");
  }
  // Nesting a real record needs is still accepted.
  auto fine = post(cli, "/api/project", {{"state", Json::parse(nested_arrays(40, "1"))}});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
  expect_sound_state();
}

// The ledger is printed indented: a deep value repeats its indentation on every line, so a small
// request could once grow it by gigabytes.
TEST_F(Hostile, SegmentValuesCannotSwellTheLedger) {
  std::string id = add_clip(fixture("gameplay_1080p30"));
  Json swollen = Json::array();
  for (int i = 0; i < 20000; ++i) swollen.push_back(0);
  for (int level = 0; level < 55; ++level) swollen = Json::array({swollen});
  Json evidence{{"text", "ELIMINATED"}, {"frames", Json::array({Json{{"t", 1.5}}})}};
  Json body{{"segments",
             Json::array({Json{{"start", 0.5}, {"kill", 1.5}, {"end", 3.0}, {"evidence", swollen}},
                          Json{{"start", 2.0},
                               {"kill", 3.0},
                               {"end", 3.9},
                               {"evidence", evidence},
                               {"note", swollen}}})}};
  std::string text = core::dump_line(body);
  auto r = cli.Post("/api/clips/" + id + "/segments", text, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  EXPECT_LT(fs::file_size(ledger()), 4 * text.size());
  Json clip = Json::parse(testkit::read_text(ledger()))["clips"][id];
  ASSERT_EQ(clip["segments"].size(), 2u);
  // What fits is kept as sent; only the swollen values are left out.
  EXPECT_FALSE(clip["segments"][0].contains("evidence"));
  EXPECT_EQ(clip["segments"][0]["kill"], 1.5);
  EXPECT_EQ(clip["segments"][1]["evidence"], evidence);
  EXPECT_FALSE(clip["segments"][1].contains("note"));
  std::string sid = clip["segments"][1]["segment_id"];
  EXPECT_EQ(clip["segment_history"][sid]["review"]["evidence"], evidence);
  EXPECT_NE(svc.output().find("ledger: left out the oversized \"evidence\""), std::string::npos);
  expect_sound_state();
}

// Linux file names are bytes; a Latin-1 name in a watched folder or an upload must neither stop
// the listing nor make a state file unsaveable.
TEST_F(Hostile, NamesThatAreNotUtf8NeverBreakListingsOrState) {
  const std::string latin1 = "caf\xe9";  // "café" in Latin-1: not UTF-8
  ASSERT_FALSE(core::valid_utf8(latin1));
  fs::create_directories(clips_dir());
  fs::copy_file(fixture("gameplay_1080p30"), clips_dir() / ("clip_" + latin1 + ".mp4"));
  fs::copy_file(fixture("gameplay_1080p60"), clips_dir() / "fine.mp4");
  Json sfx_folder = json_of(cli.Post("/api/sfx/folder"));
  fs::path custom = sfx_folder["path"].get<std::string>();
  fs::copy_file(fixture("sfx_riser"), custom / ("impact_" + latin1 + ".wav"));
  fs::copy_file(fixture("sfx_riser"), custom / "impact_fine.wav");

  for (int round = 0; round < 2; ++round) {
    auto listing = cli.Get("/api/clips");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->status, 200) << listing->body;
    Json clips = Json::parse(listing->body)["clips"];
    ASSERT_EQ(clips.size(), 1u) << clips;
    EXPECT_EQ(clips[0]["name"], "fine.mp4");
    // The ledger still takes writes.
    std::string id = clips[0]["id"];
    auto saved = post(cli, "/api/clips/" + id + "/segments",
                      {{"segments", Json::array({Json{{"start", 1}, {"kill", 2}, {"end", 3}}})}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
  }
  EXPECT_NE(svc.output().find("clip folder: skipped clip_caf?.mp4"), std::string::npos);

  auto sounds = cli.Get("/api/sfx?style=HYPE");
  ASSERT_TRUE(sounds);
  ASSERT_EQ(sounds->status, 200) << sounds->body;
  EXPECT_NE(sounds->body.find("custom/impact_fine.wav"), std::string::npos);

  // An upload named in Latin-1 is kept under a name the media catalogue can hold.
  httplib::MultipartFormDataItems items{
      {"files", testkit::read_text(fixture("sfx_riser")), latin1 + ".wav", "audio/wav"}};
  auto upload = cli.Post("/api/media/import", items);
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->status, 200) << upload->body;
  Json added = Json::parse(upload->body)["added"];
  ASSERT_EQ(added.size(), 1u) << upload->body;
  EXPECT_EQ(added[0]["media"]["name"], "caf_.wav");
  auto media = cli.Get("/api/media");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  expect_sound_state();
}

// A NUL ends a path at the system call, after the checks saw the whole text.
TEST_F(Hostile, PathsWithNulAreRefused) {
  fs::path secret = svc.root() / "secret.txt";
  testkit::write_text(secret, "not a clip");
  std::string id = add_clip(fixture("gameplay_1080p30"));
  const std::string nul(1, '\0');
  const struct {
    std::string path;
    Json body;
    std::string detail;
  } cases[] = {
      {"/api/clips/add", {{"path", secret.string() + nul + ".mp4"}}, "not a video file on disk"},
      {"/api/media/add",
       {{"path", secret.string() + nul + ".png"}},
       "unsupported or missing media file"},
      {"/api/sfx/delete", {{"filename", "impact_x.wav" + nul + "x"}}, "invalid filename"},
      {"/api/clips/" + id + "/archive",
       {{"destination", (svc.root() / "used").string() + nul + "x"}},
       "invalid Used Clips folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = post(cli, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(detail_of(r), c.detail);
  }
  Json listing = json_of(cli.Get("/api/clips"));
  ASSERT_EQ(listing["clips"].size(), 1u) << listing;
  EXPECT_EQ(testkit::read_text(ledger()).find("secret"), std::string::npos);
  httplib::Client raw = svc.client();
  raw.set_url_encode(false);  // the escapes go out as written
  for (const char* path : {"/media/x.png%00.txt", "/video/%00", "/sfx/custom/a%00b.wav"}) {
    auto r = raw.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
  }
  expect_sound_state();
}

// Deleting a custom sound that is a link removes the link, never what it points to.
TEST_F(Hostile, DeletingALinkLeavesItsTarget) {
  Json folder = json_of(cli.Post("/api/sfx/folder"));
  fs::path custom = folder["path"].get<std::string>();
  fs::copy_file(fixture("sfx_riser"), custom / "impact_real.wav");
  testkit::write_text(svc.root() / "outside.wav", "the user's own file");
  fs::create_symlink(custom / "impact_real.wav", custom / "impact_link.wav");
  fs::create_symlink(svc.root() / "outside.wav", custom / "impact_out.wav");
  fs::create_symlink(custom / "gone.wav", custom / "impact_dangling.wav");
  for (const char* link : {"impact_link.wav", "impact_out.wav", "impact_dangling.wav"}) {
    SCOPED_TRACE(link);
    Json answer = json_of(post(cli, "/api/sfx/delete", {{"filename", link}}));
    EXPECT_EQ(answer, (Json{{"ok", true}, {"deleted", link}}));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(custom / link, ec)));
  }
  EXPECT_TRUE(fs::is_regular_file(custom / "impact_real.wav"));
  EXPECT_EQ(testkit::read_text(svc.root() / "outside.wav"), "the user's own file");
  expect_sound_state();
}

// A bare HTTP/1.1 connection, for requests the client library will not send as they are.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // False once the service no longer takes bytes.
  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The answer's status code, or 0 when the connection closed without one; the whole answer
  // in `text`.
  int answer(std::string* text = nullptr) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = got.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + length) break;
    }
    if (text) *text = got;
    if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What `curl -X POST URL` sends: no body and no Content-Length. HTTP gives such a request an
// empty body; it must reach its route at once.
TEST_F(Hostile, PostsWithoutABodyReachTheirRoutes) {
  const struct {
    std::string path;
    std::string answer;
  } cases[] = {
      {"/api/render/job999/cancel", "{\"ok\":true}"},
      {"/api/render/job999/accept", "{\"detail\":\"no such render\"}"},
      {"/api/projects/new", "\"ok\":true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection raw(svc.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(svc.port()) + "\r\nConnection: close\r\n\r\n"));
    std::string text;
    int status = raw.answer(&text);
    EXPECT_NE(status, 0) << "no answer";
    EXPECT_NE(text.find(c.answer), std::string::npos) << text;
  }
  expect_sound_state();
}

// A chunked body is held to the JSON limit while it is read, not after gigabytes were taken in.
TEST_F(Hostile, ChunkedBodiesStopAtTheLimit) {
  RawConnection raw(svc.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(
      raw.send("POST /api/clips/add HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  size_t sent_mib = 0;
  while (sent_mib < 66 && raw.send(chunk)) ++sent_mib;
  raw.send("0\r\n\r\n");
  std::string text;
  EXPECT_EQ(raw.answer(&text), 413) << text.substr(0, 300);
  EXPECT_NE(text.find("request body too large"), std::string::npos);

  // Chunked bodies within the limit still work.
  RawConnection fine(svc.port());
  std::string body = core::dump_line(Json{{"path", fixture("gameplay_1080p30").string()}});
  std::ostringstream hex;
  hex << std::hex << body.size();
  ASSERT_TRUE(
      fine.send("POST /api/clips/add HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) +
                "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" +
                body + "\r\n0\r\n\r\n"));
  EXPECT_EQ(fine.answer(&text), 200) << text;
  expect_sound_state();
}

// A client that sends one header line every two seconds is cut off, not served forever.
TEST_F(Hostile, SlowHeadersAreCutOff) {
  RawConnection slow(svc.port());
  ASSERT_TRUE(slow.connected());
  auto start = std::chrono::steady_clock::now();
  bool open =
      slow.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) + "\r\n");
  for (int line = 0; open && line < 15; ++line) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    open = slow.send("X-Slow-" + std::to_string(line) + ": 1\r\n");
  }
  auto held = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(open) << "the service kept reading headers for 30 s";
  EXPECT_LT(held, std::chrono::seconds(25));
  expect_sound_state();
}

// A media catalogue that is valid JSON of another shape is kept, not written over.
TEST_F(Hostile, MediaCatalogueOfAnotherShapeIsKeptAside) {
  const std::string odd = "{\"unexpected\": [1, 2, 3]}";
  testkit::write_text(data() / "media.json", odd);
  Json added = json_of(post(cli, "/api/media/add", {{"path", fixture("sfx_riser").string()}}));
  EXPECT_EQ(added["ok"], true) << added;
  int kept = 0;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("media.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(testkit::read_text(e.path()), odd);
    }
  EXPECT_EQ(kept, 1);
  expect_sound_state();
}

}  // namespace
}  // namespace rvn
