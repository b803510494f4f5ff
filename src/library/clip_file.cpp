// What the ledger reads from a clip file itself: its identity and its duration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/crypto.h"
#include "core/text.h"
#include "library/library.h"
#include "media/probe.h"

namespace rvn::library {

bool has_video_extension(const fs::path& path) {
  std::string ext = core::lower(path.extension().string());
  for (auto known : VIDEO_EXTS) {
    if (ext == known) return true;
  }
  return false;
}

std::string fingerprint(const fs::path& path) {
  auto fail = [&](int err) -> std::string {
    throw Error("cannot read clip " + path.string() + ": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // Size and bytes come from the same open file, so a file replaced meanwhile cannot mix them.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  std::string buffer = std::to_string(static_cast<long long>(st.st_size));
  const size_t prefix = buffer.size();
  const size_t want = std::min<size_t>(FINGERPRINT_BYTES, static_cast<size_t>(st.st_size));
  buffer.resize(prefix + want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buffer.data() + prefix + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;  // shrank while being read: hash what is there
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer.resize(prefix + got);
  return core::sha1_hex(buffer).substr(0, 16);
}

double video_duration(const fs::path& path) {
  try {
    auto facts = media::frame_facts(path);
    if (!facts) return 0.0;
    double frames = facts->frames;
    double fps = facts->fps;
    if (!std::isfinite(frames) || !std::isfinite(fps) || fps <= 0 || frames <= 0) return 0.0;
    return core::round_half_even(frames / fps, 3);
  } catch (...) {
    // The page measures the duration again from its own player; an unreadable file is not fatal.
    return 0.0;
  }
}

}  // namespace rvn::library
