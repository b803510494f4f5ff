/*
 * Serialises, parses and stores JSON state, and sets aside files that cannot be used. Text passes
 * the nesting check before the parser sees it, and a file's content goes through read_file into
 * parse_json, so a read failure and bad JSON stay distinguishable. Saving runs the other way: the
 * whole content goes to a temporary sibling, is synced, and only then takes the target's name.
 * Keeping a file aside is a rename too, so its bytes survive unchanged for a later look. The
 * functions keep no state of their own between calls.
 */
#include "core/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/json_depth.h"
#include "core/keep_aside.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace rvn::core {

// Tracks only whether it is inside a string and whether the last character was a backslash. For
// {"a":"[["} the depth peaks at 1, because the two brackets lie inside a string. Stray closers can
// take the depth below zero; such text is left to the parser to reject.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The replace handler puts a substitute character where a string holds invalid UTF-8; the
// library's default would throw and lose the whole save.
std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string dump_line(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(const std::string& text) {
  if (!json_depth_within(text)) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process and thread ids keep concurrent writers off each other's temporary file, and the
// shared folder keeps the final rename within one directory. The stem drops the extension:
// project.json in process 812 becomes project.812.<thread id>.tmp.
fs::path temp_sibling(const fs::path& path) {
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  return path.parent_path() /
         (path.stem().string() + "." + std::to_string(::getpid()) + "." + tid.str() + ".tmp");
}

void write_file_atomic(const fs::path& path, const std::string& content, const fs::path& tmp_in) {
  fs::path tmp = tmp_in.empty() ? temp_sibling(path) : tmp_in;
  auto fail = [&](const std::string& what) {
    // Saved first, since unlink may overwrite errno and the message would then name the wrong
    // cause.
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error("cannot write " + path.string() + " (" + what + "): " + std::strerror(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open");
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write");
    }
    // A write may accept only part of the data, so the loop continues from the first byte not yet
    // taken.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    ::close(fd);
    fail("sync");
  }
  if (::close(fd) != 0) fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
}

std::optional<Json> read_json_file(const fs::path& path, bool* corrupt) {
  if (corrupt) *corrupt = false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  auto j = parse_json(text);
  if (!j && corrupt) *corrupt = true;
  return j;
}

std::optional<fs::path> keep_corrupt_aside(const fs::path& path) {
  bool corrupt = false;
  read_json_file(path, &corrupt);
  if (!corrupt) return std::nullopt;
  return keep_aside(path);
}

std::optional<fs::path> keep_aside(const fs::path& path) {
  std::error_code exists_ec;
  if (!fs::exists(path, exists_ec)) return std::nullopt;
  std::string stamp = utc_stamp_compact();
  fs::path aside = path;
  aside += ".corrupt-" + stamp;
  // A second file set aside within the same stamp gets "-2", the next "-3", so an earlier copy is
  // not overwritten.
  for (int i = 2; fs::exists(aside); ++i) {
    aside = path;
    aside += ".corrupt-" + stamp + "-" + std::to_string(i);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log_line("could not keep unreadable " + path.string() + " aside: " + ec.message());
    return std::nullopt;
  }
  log_line("kept unreadable " + path.filename().string() + " aside as " + aside.string());
  return aside;
}

// Text counts by length alone, so the strings "0" and "false" are both true here.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

void reserve_members(Json& object, size_t count) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  if (members.capacity() >= count) return;
  if (members.empty()) {
    members.reserve(count);
    return;
  }
  // Rebuilt with the values moved: only the keys are copied.
  Json roomy = Json::object();
  auto& moved = roomy.get_ref<Json::object_t&>();
  moved.reserve(count);
  for (auto& [key, value] : members) moved.emplace_back(key, std::move(value));
  object = std::move(roomy);
}

}  // namespace rvn::core
