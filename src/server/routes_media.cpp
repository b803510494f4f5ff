// The media catalogue's routes: listing, adding by path, importing uploads, and serving the files
// of the media folder. Uploads are written to disk as they arrive: players' clips are several GB.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/library.h"
#include "server/body_limit.h"
#include "server/http.h"
#include "server/media_catalog.h"
#include "server/media_paths.h"
#include "server/routes.h"

namespace rvn::server {

namespace {

// Uploads are written under this prefix and renamed once the whole request has arrived, so an
// upload that breaks off never leaves a file that looks finished.
constexpr std::string_view PART_PREFIX = ".upload-";
constexpr std::string_view PART_SUFFIX = ".part";
// Copies of registered media on their way in (see media_catalog.cpp).
constexpr std::string_view COPY_PREFIX = ".copy-";
constexpr size_t WRITE_BUFFER = 1 << 20;

struct ContentTypeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr ContentTypeRow MEDIA_CONTENT_TYPES[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".webp", "image/webp"}, {".gif", "image/gif"},   {".bmp", "image/bmp"},
    {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},   {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},   {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
    {".opus", "audio/opus"},
};

std::string content_type_of(const fs::path& file) {
  std::string extension = core::lower(file.extension().string());
  for (const auto& row : MEDIA_CONTENT_TYPES) {
    if (row.extension == extension) return std::string(row.type);
  }
  return "application/octet-stream";
}

std::string random_hex(size_t bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char b : core::random_bytes(bytes)) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// The final component of an upload's file name, whichever slash the browser used. The name
// becomes part of a state file, so bytes that are not UTF-8 are replaced.
std::string upload_name(const std::string& filename) {
  size_t cut = filename.find_last_of("/\\");
  return core::replace_invalid_utf8(cut == std::string::npos ? filename : filename.substr(cut + 1),
                                    "_");
}

// One uploaded file on its way to disk.
class UploadFile {
 public:
  UploadFile(std::string name, MediaKind kind, fs::path temp)
      : name_(std::move(name)), kind_(kind), temp_(std::move(temp)) {
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) failed_ = true;
    buffer_.reserve(WRITE_BUFFER);
  }
  ~UploadFile() {
    close_fd();
    discard();
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  const std::string& name() const { return name_; }
  MediaKind kind() const { return kind_; }
  bool failed() const { return failed_; }

  void write(const char* data, size_t n) {
    if (failed_) return;
    if (buffer_.size() + n > WRITE_BUFFER) flush();
    if (n >= WRITE_BUFFER) {
      write_all(data, n);
    } else {
      buffer_.append(data, n);
    }
  }

  // Flushes and closes; false when any byte could not be written.
  bool finish() {
    if (!failed_) flush();
    if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
  }

  // Moves the finished file to its final name; the object no longer owns it afterwards.
  bool commit(const fs::path& target) {
    std::error_code ec;
    fs::rename(temp_, target, ec);
    if (ec) return false;
    temp_.clear();
    return true;
  }

  void discard() {
    if (temp_.empty()) return;
    std::error_code ec;
    fs::remove(temp_, ec);
    temp_.clear();
  }

 private:
  void flush() {
    if (!buffer_.empty()) write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void write_all(const char* data, size_t n) {
    while (n > 0 && !failed_) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        close_fd();
        discard();
        return;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string name_;
  MediaKind kind_;
  fs::path temp_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
};

// One part of the form, in arrival order: either a file being written or a rejected name.
struct UploadPart {
  std::unique_ptr<UploadFile> file;
  std::string rejected;
};

// Leftovers of a service that stopped mid-upload or mid-copy; only files named by the patterns
// above.
void remove_stale_parts(const fs::path& media_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(media_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool ours = name.starts_with(PART_PREFIX) || name.starts_with(COPY_PREFIX);
    std::error_code type;
    if (ours && name.ends_with(PART_SUFFIX) && it->is_regular_file(type)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

void install_media_routes(httplib::Server& http, ServiceContext& ctx) {
  std::shared_ptr<library::Library> ledger = ctx.library;
  auto catalog = std::make_shared<MediaCatalog>(ctx.paths.media_file, ctx.paths.media_dir);
  const core::Paths& paths = ctx.paths;
  remove_stale_parts(paths.media_dir);

  http.Get("/api/media", [catalog, &paths](const httplib::Request&, httplib::Response& res) {
    Json items = Json::array();
    for (auto& item : catalog->items()) {
      auto path = item.find("path");
      std::error_code ec;
      if (path == item.end() || !path->is_string() ||
          !fs::is_regular_file(fs::path(path->get<std::string>()), ec)) {
        continue;
      }
      items.push_back(with_url(std::move(item)));
    }
    send_json(res, Json{{"items", items}, {"media_dir", paths.media_dir.string()}});
  });

  http.Post("/api/media/add", [ledger, catalog](const httplib::Request& req,
                                                httplib::Response& res) {
    auto body = parse_body(req);
    if (!body || !body->is_object()) return refuse(res, 400, "invalid JSON body");
    auto field = body->find("path");
    std::string text = field != body->end() && field->is_string() ? field->get<std::string>() : "";
    std::string path = expand_home(core::trim(text));
    // A path to nothing is the commonest slip (a typo, a moved file): say that, not "unsupported".
    std::error_code missing;
    if (!path.empty() && !fs::exists(fs::path(path), missing))
      return refuse(res, 400, "file not found: " + path);
    MediaKind kind = path.empty() ? MediaKind::kNone : media_kind(fs::path(path));
    if (kind == MediaKind::kVideo) {
      auto clip = ledger->add_path(path);
      if (!clip) return refuse(res, 400, "not a video file on disk");
      return send_json(res, Json{{"ok", true}, {"kind", "video"}, {"clip", *clip}});
    }
    if (kind == MediaKind::kAudio || kind == MediaKind::kImage) {
      if (auto item = catalog->register_file(path, CopyIn::kYes)) {
        return send_json(res, Json{{"ok", true}, {"kind", (*item)["kind"]}, {"media", *item}});
      }
    }
    refuse(res, 400, "unsupported or missing media file");
  });

  http.Post(std::string(UPLOAD_ROUTE), [ledger, catalog, &paths](
                                           const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
      // Read the body anyway so the connection stays in step for the next request.
      reader([](const char*, size_t) { return true; });
      return refuse(res, 400, "upload the files as a multipart form (field \"files\")");
    }
    std::error_code ec;
    fs::create_directories(paths.media_dir, ec);
    std::vector<UploadPart> parts;
    UploadFile* current = nullptr;

    bool complete = reader(
        [&](const httplib::MultipartFormData& header) {
          if (current) current->finish();
          current = nullptr;
          if (header.name != "files") return true;  // other fields are not files to import
          std::string name = upload_name(header.filename);
          UploadPart part;
          MediaKind kind = media_kind(fs::path(name));
          if (name.empty() || name.find('\0') != std::string::npos) {
            part.rejected = name.empty() ? "unnamed file" : name;
          } else if (kind == MediaKind::kNone) {
            part.rejected = name;
          } else {
            fs::path temp = paths.media_dir /
                            (std::string(PART_PREFIX) + random_hex(8) + std::string(PART_SUFFIX));
            part.file = std::make_unique<UploadFile>(name, kind, temp);
            current = part.file.get();
          }
          parts.push_back(std::move(part));
          return true;
        },
        [&](const char* data, size_t n) {
          if (current) current->write(data, n);
          return true;
        });
    if (current) current->finish();

    if (!complete) {
      // The upload broke off or was malformed: nothing of it is kept (the parts'
      // destructors remove their files) and nothing was registered.
      core::log_line("media import: upload incomplete, " + std::to_string(parts.size()) +
                     " file(s) discarded");
      return refuse(res, 400, "upload incomplete");
    }

    Json added = Json::array();
    Json rejected = Json::array();
    for (auto& part : parts) {
      if (!part.file) {
        rejected.push_back(part.rejected);
        continue;
      }
      UploadFile& file = *part.file;
      fs::path target = fs::absolute(paths.media_dir, ec) / media_copy_name(file.name());
      bool ok = false;
      try {
        if (!file.failed() && file.commit(target)) {
          if (file.kind() == MediaKind::kVideo) {
            if (auto clip = ledger->add_path(target.string())) {
              added.push_back(Json{{"kind", "video"}, {"clip", *clip}});
              ok = true;
            }
          } else if (auto item =
                         catalog->register_file(target.string(), CopyIn::kNo, file.name())) {
            added.push_back(Json{{"kind", (*item)["kind"]}, {"media", *item}});
            ok = true;
          }
        }
      } catch (const std::exception& e) {
        core::log_line("media import: " + file.name() + ": " + e.what());
      }
      if (!ok) {
        file.discard();
        std::error_code rm;
        fs::remove(target, rm);
        rejected.push_back(file.name());
      }
    }
    send_json(res, Json{{"ok", true}, {"added", added}, {"rejected", rejected}});
  });

  http.Get(R"(/media/(.+))", [&paths](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.matches[1].str();
    auto folder = resolved_path(paths.media_dir);
    std::optional<fs::path> file;
    if (rel.find('\0') == std::string::npos) file = resolved_path(paths.media_dir / rel);
    std::error_code ec;
    if (!folder || !file || !strictly_inside(*file, *folder) || !fs::is_regular_file(*file, ec)) {
      return refuse(res, 404, "media not found");
    }
    serve_file(res, *file, content_type_of(*file));
  });
}

}  // namespace rvn::server
