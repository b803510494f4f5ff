/*
 * Turns environment variables into the service's settings and answers the access questions the
 * request guard asks with them: is the host ours, may this origin write, is the sign-in right.
 * Reading the settings leaves the password unset; the service fills it in separately when public
 * mode and sign-in are both on. The checks keep no state of their own and work from the settings
 * and header values handed to them. Failures while working out the password end in an empty one,
 * which the sign-in check refuses.
 */
#include "server/settings.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/crypto.h"
#include "core/text.h"

namespace rvn::server {

namespace fs = std::filesystem;
using core::env;
using core::lower;
using core::trim;

// The two switches are read differently: public mode needs exactly "1", while sign-in accepts
// whatever core::truthy does.
ServiceSettings read_service_settings(const core::Paths& paths, int port) {
  ServiceSettings s;
  s.port = port;
  s.public_mode = env("RVN_PUBLIC_MODE").value_or("0") == "1";
  // Trailing slashes are removed because cross_origin_ok compares whole strings and a browser's
  // Origin header ends without one.
  std::string origin = env("RVN_PUBLIC_ORIGIN").value_or("");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  s.public_origin = origin;
  s.public_auth = core::truthy(env("RVN_PUBLIC_AUTH").value_or("0"));
  s.auth_user = env("RVN_AUTH_USER").value_or("orlind");
  auto file = env("RVN_AUTH_FILE");
  s.auth_file = file && !file->empty() ? fs::path(*file) : paths.private_dir / "public-auth.txt";
  return s;
}

// The sources are tried in order: the environment, the credentials file, then a new random
// password written to that file so the next start finds it. An empty result means no password
// could be settled.
std::string work_out_public_password(const ServiceSettings& settings) {
  std::string given = env("RVN_AUTH_PASSWORD").value_or("");
  if (!given.empty()) return given;
  try {
    std::error_code ec;
    if (fs::exists(settings.auth_file, ec)) {
      std::ifstream in(settings.auth_file, std::ios::binary);
      // An existing file that cannot be opened ends the search here, so it is not replaced by a
      // new password.
      if (!in) return "";
      std::string line;
      while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix. The value is everything after the first '=',
        // so "password=a=b" gives "a=b". A line with an empty value is passed over.
        if (line.rfind("password=", 0) == 0) {
          std::string pw = trim(line.substr(line.find('=') + 1));
          if (!pw.empty()) return pw;
        }
      }
    }
    // 32 random bytes are 256 bits, which makes 43 base64url characters without padding.
    std::string pw = core::base64url_nopad(core::random_bytes(32));
    fs::create_directories(settings.auth_file.parent_path());
    // Created owner-only from the start, so the secret is never readable by others even briefly.
    mode_t old = ::umask(077);
    // A new file gets mode 0666 less the mask 077, which is 0600. The mask belongs to the whole
    // process, so it is put back right after the open.
    std::ofstream out(settings.auth_file, std::ios::binary | std::ios::trunc);
    ::umask(old);
    if (!out) return "";
    out << "Reelvane public editor credentials\n"
        << "username=" << settings.auth_user << "\n"
        << "password=" << pw << "\n";
    // Closing flushes the buffer, so a full disk shows up in the test that follows and a password
    // that was not stored is not returned.
    out.close();
    if (!out) return "";
    // The mask only affects a newly created file; one that already existed keeps its old mode when
    // truncated, so the mode is set here too.
    fs::permissions(settings.auth_file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    return pw;
  } catch (...) {
    return "";
  }
}

std::optional<BasicCredentials> parse_basic_authorization(const std::string& header) {
  if (!core::starts_with_nocase(header, "basic ")) return std::nullopt;
  auto decoded = core::base64_decode_strict(trim(header.substr(6)));
  if (!decoded) return std::nullopt;
  // Must be valid UTF-8.
  const std::string& d = *decoded;
  for (size_t i = 0; i < d.size();) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    // A stray continuation byte such as 0x80 gives 0 and is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > d.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(d[i + k]) >> 6) != 2) return std::nullopt;
    i += n;
  }
  // Split at the first colon, so a password may contain colons: "ann:a:b" is user "ann" with
  // password "a:b".
  size_t colon = d.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{d.substr(0, colon), d.substr(colon + 1)};
}

bool basic_sign_in_ok(const std::string& header, const ServiceSettings& settings) {
  // Without this test an unset password would match a header that carries an empty one.
  if (settings.public_password.empty()) return false;
  auto creds = parse_basic_authorization(header);
  if (!creds) return false;
  // Both comparisons run before their results are joined, so a wrong user name does not skip the
  // password check.
  bool user_ok = core::constant_time_equal(creds->user, settings.auth_user);
  bool pass_ok = core::constant_time_equal(creds->password, settings.public_password);
  return user_ok && pass_ok;
}

std::vector<std::string> allowed_origins(const ServiceSettings& settings) {
  std::vector<std::string> out{"http://127.0.0.1:" + std::to_string(settings.port),
                               "http://localhost:" + std::to_string(settings.port)};
  if (!settings.public_origin.empty()) out.push_back(settings.public_origin);
  return out;
}

bool cross_origin_ok(const std::string& method, const std::optional<std::string>& sec_fetch_site,
                     const std::optional<std::string>& origin,
                     const std::vector<std::string>& allowed) {
  // Other methods, GET among them, pass without looking at the headers, so a route that changes
  // something must use one of these four.
  if (method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") return true;
  if (sec_fetch_site && *sec_fetch_site != "same-origin" && *sec_fetch_site != "same-site" &&
      *sec_fetch_site != "none")
    return false;
  // "same-site" ignores ports: a page served from any other port of this machine is same-site.
  // So a request that names its origin must name one of ours; programs that send no origin
  // (scripts, the command line) pass.
  if (!origin) return true;
  for (const auto& a : allowed)
    if (*origin == a) return true;
  return false;
}

bool host_allowed(const std::string& host_header, const ServiceSettings& settings) {
  std::string host = lower(trim(host_header));
  std::string port = std::to_string(settings.port);
  if (host == "127.0.0.1:" + port || host == "localhost:" + port) return true;
  if (!settings.public_origin.empty()) {
    std::string origin = lower(settings.public_origin);
    size_t scheme = origin.find("://");
    // Only host and port are compared with the Host header, so the scheme and any path are cut
    // off.
    std::string authority = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (host == authority) return true;
    // Default ports may be left out of either side.
    auto strip_default = [](std::string h) {
      // The size test keeps the subtraction from going below zero for the longer suffix.
      // "studio:443" becomes "studio", so it matches an origin written without the port.
      for (const char* p : {":80", ":443"})
        if (h.size() > 4 && h.compare(h.size() - std::strlen(p), std::strlen(p), p) == 0)
          h.resize(h.size() - std::strlen(p));
      return h;
    };
    if (strip_default(host) == strip_default(authority)) return true;
  }
  return false;
}

// On unless switched off: an unset variable counts as "1", and only the five listed words disable
// it. After that the flag file decides by its mere presence. A failing file check counts as no
// flag, so the feature stays on.
bool pristine_auto_enabled(const core::Paths& paths) {
  std::string v = lower(trim(env("RVN_PRISTINE_AUTO").value_or("1")));
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled") return false;
  std::error_code ec;
  return !fs::exists(paths.private_dir / "disable-pristine-auto.flag", ec);
}

}  // namespace rvn::server
