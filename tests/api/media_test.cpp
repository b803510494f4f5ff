// The media catalogue routes over real HTTP: registration by path, uploads streamed to disk,
// uploads that break off, and the files of the media folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::Env;
using testkit::ServiceProcess;
namespace fs = std::filesystem;

using testkit::expect_refusal;
using testkit::fixture;
using testkit::json_of;
using testkit::post;

// Asks the running service where its media folder is, so the tests hold for the default place as
// well as for a configured one.
fs::path media_dir(httplib::Client& cli) {
  return json_of(cli.Get("/api/media"))["media_dir"].get<std::string>();
}

// Lists one level of a folder, subfolders and dot files included. Errors go to ec instead of being
// thrown, because some tests call this while the service creates and removes files; a folder that
// cannot be opened gives an empty list. The names are sorted since directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "<10 hex>_<name>"
bool is_stored_name(const std::string& stored, const std::string& name) {
  // The 11 stands for ten digits and the underscore: "0a1b2c3d4e_logo.png" has 11 + 8 = 19
  // characters. The size is compared first, which makes reading stored[10] valid for short names
  // too.
  if (stored.size() != 11 + name.size() || stored[10] != '_' || !stored.ends_with(name)) {
    return false;
  }
  // The first character that is not a lower-case hex digit must be the underscore at index 10, so
  // the ten before it are all digits of that kind.
  return stored.find_first_not_of("0123456789abcdef") == 10;
}

// One service is used from start to end, so the counts build on each other: a picture, a GIF and a
// song end up in the catalogue, while the video goes to the clips.
TEST(Media, AddByPath) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path media = media_dir(cli);
  testkit::TempDir files;
  testkit::write_text(files / "logo.png", "png bytes");
  // The file is made two days old. A copy that took the current time instead of the original's
  // would otherwise be hard to tell apart in the timestamp check below.
  fs::last_write_time(files / "logo.png",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::copy_file(fixture("song_100bpm_mp3"), files / "track.mp3");

  Json first = json_of(post(cli, "/api/media/add", {{"path", (files / "logo.png").string()}}));
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["kind"], "image");
  const Json& item = first["media"];
  EXPECT_EQ(item["name"], "logo.png");
  EXPECT_EQ(item["source"], (files / "logo.png").string());
  EXPECT_EQ(item["external"], false);
  EXPECT_EQ(item["id"].get<std::string>().size(), 16u);
  fs::path copy = item["path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), media);
  EXPECT_TRUE(is_stored_name(copy.filename().string(), "logo.png")) << copy;
  EXPECT_EQ(item["url"], "/media/" + copy.filename().string());
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(files / "logo.png"));

  // The same user file again: the same item, no second copy.
  Json again =
      json_of(post(cli, "/api/media/add", {{"path", " " + (files / "logo.png").string()}}));
  // The second request had a blank before the path, so equality also shows that a leading blank
  // does not make a new item.
  EXPECT_EQ(again["media"], item);
  EXPECT_EQ(names_in(media).size(), 1u);

  // A file that already lies in the media folder is used where it is.
  testkit::write_text(media / "inside.gif", "gif bytes");
  Json inside = json_of(post(cli, "/api/media/add", {{"path", (media / "inside.gif").string()}}));
  // The flag tells a file used where it lies (true) from one the service copied in (false, as for
  // logo.png). The folder therefore holds two files: the copy and inside.gif itself.
  EXPECT_EQ(inside["media"]["external"], true);
  EXPECT_EQ(inside["media"]["path"], (media / "inside.gif").string());
  EXPECT_EQ(names_in(media).size(), 2u);

  Json audio = json_of(post(cli, "/api/media/add", {{"path", (files / "track.mp3").string()}}));
  EXPECT_EQ(audio["kind"], "audio");
  Json video =
      json_of(post(cli, "/api/media/add", {{"path", fixture("gameplay_720p60").string()}}));
  EXPECT_EQ(video["kind"], "video");
  // A video is answered with a "clip" instead of a "media" entry and appears under /api/clips,
  // which is why it is missing from the three stored items below.
  EXPECT_EQ(video["clip"]["name"], "gameplay_720p60.mp4");
  EXPECT_EQ(json_of(cli.Get("/api/clips"))["clips"].size(), 1u);

  // The catalogue on disk: a plain list in registration order.
  Json stored = Json::parse(testkit::read_text(svc.root() / "data" / "media.json"));
  ASSERT_EQ(stored.size(), 3u);
  // The url is part of the answers but not of the stored record, so it has to be worked out again
  // when an item is listed.
  EXPECT_FALSE(stored[0].contains("url"));

  // An item whose file has gone is left out of the list but kept in the catalogue.
  fs::remove(copy);
  Json listing = json_of(cli.Get("/api/media"));
  ASSERT_EQ(listing["items"].size(), 2u);
  EXPECT_EQ(listing["items"][0]["name"], "inside.gif");
  EXPECT_EQ(listing["items"][1]["url"], audio["media"]["url"]);
  EXPECT_EQ(Json::parse(testkit::read_text(svc.root() / "data" / "media.json")).size(), 3u);

  testkit::write_text(files / "notes.txt", "text");
  // The bodies are raw text because the first one could not be built as a Json value. The second
  // is valid JSON but not an object and gets the same refusal. notes.txt does exist, so its kind
  // alone is refused, while a known kind with no file behind it is answered with the path.
  static const struct {
    const char* label;
    std::string body;
    std::string detail;
  } refused[] = {
      {"not JSON", "{path", "invalid JSON body"},
      {"not an object", "\"/tmp/x.png\"", "invalid JSON body"},
      {"unknown kind", core::dump_line(Json{{"path", (files / "notes.txt").string()}}),
       "unsupported or missing media file"},
      {"missing picture", core::dump_line(Json{{"path", (files / "gone.png").string()}}),
       "file not found: " + (files / "gone.png").string()},
      {"no path", "{}", "unsupported or missing media file"},
      {"missing video", core::dump_line(Json{{"path", (files / "gone.mp4").string()}}),
       "file not found: " + (files / "gone.mp4").string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    expect_refusal(cli.Post("/api/media/add", c.body, "application/json"), 400, c.detail);
  }
}

TEST(Media, UnreadableCatalogueIsKeptAside) {
  testkit::TempDir data;
  fs::path catalogue = data / "media.json";
  // The text stops inside a string, as after an interrupted write. It must be in place before the
  // service starts.
  testkit::write_text(catalogue, "[{\"id\": \"broken");
  ServiceProcess svc(Env{{"RVN_MEDIA_FILE", catalogue.string()}});
  auto cli = svc.client();
  // Listing comes first, before anything is written: an unreadable catalogue counts as empty and
  // does not make the route fail.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"], Json::array());
  testkit::TempDir files;
  testkit::write_text(files / "a.png", "png");
  ASSERT_EQ(json_of(post(cli, "/api/media/add", {{"path", (files / "a.png").string()}}))["ok"],
            true);
  EXPECT_EQ(Json::parse(testkit::read_text(catalogue)).size(), 1u);
  int aside = 0;
  // The add must have moved the old text aside exactly once, byte for byte, while the new
  // catalogue holds just the added item.
  for (const auto& name : names_in(data.path())) {
    if (name.starts_with("media.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(testkit::read_text(data / name), "[{\"id\": \"broken");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(Media, StartUpSweepRemovesOnlyTheProgramsOwnLeftovers) {
  // Half-finished uploads and copies of a service that stopped mid-way, beside a user's files
  // whose names come close to those patterns.
  testkit::TempDir media;
  const char* const ours[] = {".upload-0a1b2c3d.part", ".copy-00112233aabb.part"};
  // Each name except the song misses the pattern in one way: no prefix (take.part), no .part
  // ending (.upload-notes.txt, .copy-of-me), no leading dot (upload-1.part), the prefix not at the
  // start (x.upload-1.part) or another letter case (.Upload-1.part).
  const char* const users[] = {"song.mp3",      "take.part",     ".upload-notes.txt",
                               ".copy-of-me",   "upload-1.part", "x.upload-1.part",
                               ".Upload-1.part"};
  for (const char* name : ours) testkit::write_text(media / name, "partial");
  for (const char* name : users) testkit::write_text(media / name, "mine");
  fs::create_directories(media / ".upload-folder.part");  // a folder is never the program's
  // This name fits the pattern but lies one level down, so a sweep that went into subfolders would
  // delete it.
  testkit::write_text(media / "sub" / ".upload-deep.part", "mine too");

  // The service starts only after all files are laid out, since the sweep belongs to its start.
  ServiceProcess svc(Env{{"RVN_MEDIA_DIR", media.path().string()}});
  ASSERT_TRUE(svc.client().Get("/api/media"));
  for (const char* name : ours) EXPECT_FALSE(fs::exists(media / name)) << name;
  for (const char* name : users) {
    ASSERT_TRUE(fs::exists(media / name)) << name;
    EXPECT_EQ(testkit::read_text(media / name), "mine") << name;
  }
  EXPECT_TRUE(fs::is_directory(media / ".upload-folder.part"));
  EXPECT_TRUE(fs::exists(media / "sub" / ".upload-deep.part"));
}

TEST(Media, ServesOnlyFilesInsideTheMediaFolder) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path media = media_dir(cli);
  testkit::TempDir outside;
  testkit::write_text(media / "song.mp3", "mp3 bytes");
  testkit::write_text(media / "odd.xyz", "other bytes");
  fs::create_directories(media / "sub");
  testkit::write_text(media / "sub" / "pic.webp", "webp bytes");
  testkit::write_text(outside / "secret.png", "secret");
  // Both links have names inside the media folder but lead out of it, one as a file and one as a
  // folder. Comparing the path text alone would let them through; the target has to be resolved.
  fs::create_symlink(outside / "secret.png", media / "escape.png");
  fs::create_directory_symlink(outside.path(), media / "away");

  // An unknown extension falls back to application/octet-stream, and a ".." that stays within the
  // media folder is still served.
  static const struct {
    const char* path;
    const char* type;
    const char* body;
  } served[] = {
      {"/media/song.mp3", "audio/mpeg", "mp3 bytes"},
      {"/media/odd.xyz", "application/octet-stream", "other bytes"},
      {"/media/sub/pic.webp", "image/webp", "webp bytes"},
      {"/media/sub/../song.mp3", "audio/mpeg", "mp3 bytes"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.path);
    auto r = cli.Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->body, c.body);
  }

  // media.json lies in the data folder, one level above the media folder.
  static const char* refused[] = {
      "/media/../media.json",
      "/media/%2e%2e/media.json",
      "/media/sub/../../media.json",
      "/media/sub",
      "/media/sub/",
      "/media/escape.png",
      "/media/away/secret.png",
      "/media/missing.png",
      "/media//etc/passwd",
  };
  // All of these get the same answer, so a caller cannot tell a missing file from one outside the
  // folder. %2e%2e is ".." once decoded, and sub is a folder, not a file. In the last path the
  // rest after /media/ is itself absolute, and joining an absolute path with std::filesystem drops
  // the folder before it.
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    expect_refusal(cli.Get(path), 404, "media not found");
  }
  // A NUL would end the name at the system call: such a path is refused before any route.
  expect_refusal(cli.Get("/media/song.mp3%00.png"), 400, "invalid request path");
}

// The parts all use the field "files" and a neutral content type, so the declared type gives the
// service no hint of the kind.
httplib::MultipartFormData file_part(const std::string& filename, const std::string& content) {
  return {"files", content, filename, "application/octet-stream"};
}

TEST(Media, ImportUploads) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path media = media_dir(cli);
  std::ifstream in(fixture("gameplay_720p60"), std::ios::binary);
  std::string clip((std::istreambuf_iterator<char>(in)), {});

  // Of the seven parts, four are stored and two rejected. The title part has no file name and is
  // in neither list. Folders in a sent name are dropped, with either slash: the Windows path
  // becomes cover.png and ../../escape.jpg becomes escape.jpg. "folder/" has nothing after its
  // slash, so it is reported as an unnamed file.
  httplib::MultipartFormDataItems items = {
      file_part("round one.mp4", clip),
      file_part("C:\\Users\\me\\Pictures\\cover.png", "png bytes"),
      file_part("notes.txt", "text"),
      file_part("../../escape.jpg", "jpg bytes"),
      {"title", "not a file", "", ""},
      file_part("folder/", "nameless"),
      file_part("beat.wav", "wav bytes"),
  };
  Json got = json_of(cli.Post("/api/media/import", items));
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["rejected"], Json::array({"notes.txt", "unnamed file"}));
  ASSERT_EQ(got["added"].size(), 4u);
  EXPECT_EQ(got["added"][0]["kind"], "video");
  EXPECT_EQ(got["added"][0]["clip"]["external"], true);
  // The index is the position in "added", where rejected parts take no place: beat.wav is sent
  // seventh but is number 3.
  static const struct {
    size_t index;
    const char* kind;
    const char* name;
    const char* content;
  } stored[] = {
      {1, "image", "cover.png", "png bytes"},
      {2, "image", "escape.jpg", "jpg bytes"},
      {3, "audio", "beat.wav", "wav bytes"},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.name);
    const Json& added = got["added"][c.index];
    EXPECT_EQ(added["kind"], c.kind);
    fs::path path = added["media"]["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), media);
    EXPECT_TRUE(is_stored_name(path.filename().string(), c.name)) << path;
    EXPECT_EQ(testkit::read_text(path), c.content);
    EXPECT_EQ(added["media"]["external"], true);
    EXPECT_EQ(added["media"]["name"], c.name);
  }
  fs::path video = got["added"][0]["clip"]["path"].get<std::string>();
  EXPECT_EQ(video.parent_path(), media);
  EXPECT_EQ(fs::file_size(video), clip.size());
  // These are the places one and two levels above the media folder, where the ".." parts of the
  // sent name could have led.
  EXPECT_FALSE(fs::exists(svc.root() / "data" / "escape.jpg"));
  EXPECT_FALSE(fs::exists(svc.root() / "escape.jpg"));
  // Nothing else is left in the media folder: no temporary files, no rejected uploads.
  EXPECT_EQ(names_in(media).size(), 4u);
  // The four stored files are split between the two lists: three media items and one clip.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"].size(), 3u);
  EXPECT_EQ(json_of(cli.Get("/api/clips"))["clips"].size(), 1u);

  // A body that is not a multipart form is refused.
  expect_refusal(cli.Post("/api/media/import", "{}", "application/json"), 400,
                 "upload the files as a multipart form (field \"files\")");
}

// Larger than any JSON body may be: the import route streams it, the other routes refuse it.
TEST(Media, ImportAcceptsBodiesPastTheJsonLimit) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string big(70u << 20, 'a');
  // The first byte of each 4096-byte block runs through the alphabet: block 0 has 'a', block 1 'b'
  // and block 26 'a' again. In a text of equal letters, two swapped blocks would go unnoticed.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Json got = json_of(
      cli.Post("/api/media/import", httplib::MultipartFormDataItems{file_part("long.wav", big)}));
  ASSERT_EQ(got["added"].size(), 1u) << got;
  fs::path path = got["added"][0]["media"]["path"].get<std::string>();
  EXPECT_EQ(testkit::read_text(path), big);

  // The body is not JSON either, so the 413 in place of a 400 shows that the size is judged before
  // the content.
  auto r = cli.Post("/api/media/add", big, "application/json");
  expect_refusal(r, 413, "request body too large");
  // The service still answers afterwards.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"].size(), 1u);
}

// Opens a plain loopback connection, for a request that has to stop in the middle of its body. The
// caller owns the descriptor and must close it; on failure it is closed here and -1 is returned.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. A failed
// ASSERT_GT ends this helper only, and the calling test runs on.
void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a connection closed by the service into an error result; otherwise
    // SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

TEST(Media, UploadThatBreaksOffLeavesNothing) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path media = media_dir(cli);
  const std::string boundary = "----reelvane-test-boundary";
  // A first file that arrives whole, then a second that stops half-way.
  std::string complete_part = "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"files\"; "
                              "filename=\"whole.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                              std::string(100000, 'w') + "\r\n";
  std::string broken_head = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"files\"; "
                            "filename=\"half.mp4\"\r\nContent-Type: video/mp4\r\n\r\n";
  std::string half(3u << 20, 'h');
  // The declared length counts the second file as two halves plus the closing boundary, but only
  // one half is sent. The service is thus still waiting for over 3 MiB when the connection goes.
  size_t declared = complete_part.size() + broken_head.size() + 2 * half.size() +
                    std::string("\r\n--" + boundary + "--\r\n").size();

  int fd = connect_to(svc.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) +
                   "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                   "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
  send_all(fd, complete_part + broken_head + half);
  // Let the service write what it got before the connection goes.
  bool writing = false;
  // Waits up to 5 s (200 times 25 ms) for a temporary file to show up. Closing before anything was
  // written would leave nothing to remove, and the checks below would prove nothing.
  for (int i = 0; i < 200 && !writing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (const auto& name : names_in(media)) writing = writing || name.starts_with(".upload-");
  }
  EXPECT_TRUE(writing) << "the upload was not being written to the media folder";
  ::close(fd);

  // The service notices the closed connection and removes every file of the request.
  std::vector<std::string> left;
  // Clean-up happens in the service's own time, so the folder is polled for up to 10 s. The last
  // listing is kept, so a failure names the files that stayed.
  for (int i = 0; i < 400; ++i) {
    left = names_in(media);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  // A request counts as a whole: whole.wav had arrived completely, yet it is neither kept nor
  // registered, and no catalogue file is written.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"], Json::array());
  EXPECT_EQ(json_of(cli.Get("/api/clips"))["clips"], Json::array());
  EXPECT_FALSE(fs::exists(svc.root() / "data" / "media.json"));

  // The service takes the next upload normally.
  Json got = json_of(cli.Post("/api/media/import",
                              httplib::MultipartFormDataItems{file_part("after.png", "png")}));
  EXPECT_EQ(got["added"].size(), 1u);
}

}  // namespace
}  // namespace rvn
