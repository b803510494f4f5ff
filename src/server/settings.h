// Service settings, the public-mode sign-in and the cross-origin guard: the rules, free of the
// HTTP framework so they can be tested on their own.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"

namespace rvn::server {

struct ServiceSettings {
  int port = 8770;
  bool public_mode = false;
  std::string public_origin;
  bool public_auth = false;
  std::string auth_user = "orlind";
  std::filesystem::path auth_file;
  std::string public_password;  // only worked out when public mode and auth are both on
};

// Reads the settings from the environment (the password is left empty).
ServiceSettings read_service_settings(const core::Paths& paths, int port);

// The password: RVN_AUTH_PASSWORD, else the credentials file, else a new random one written to
// the credentials file (readable by its owner only). Empty on any file-system failure.
std::string work_out_public_password(const ServiceSettings& settings);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// Parses an Authorization header value of the Basic scheme; absent for anything malformed.
std::optional<BasicCredentials> parse_basic_authorization(const std::string& header);
// The whole per-request check, constant time in the compared values.
bool basic_sign_in_ok(const std::string& header, const ServiceSettings& settings);

std::vector<std::string> allowed_origins(const ServiceSettings& settings);

// Cross-origin guard for one request. Only POST, PUT, DELETE and PATCH are checked: a
// Sec-Fetch-Site other than same-origin, same-site or none is refused, and an Origin header must
// name an allowed origin exactly.
bool cross_origin_ok(const std::string& method, const std::optional<std::string>& sec_fetch_site,
                     const std::optional<std::string>& origin,
                     const std::vector<std::string>& allowed);

// A web page can point its own host name at 127.0.0.1 and then pass the origin guard as
// "same-origin"; only our own host names are served.
bool host_allowed(const std::string& host_header, const ServiceSettings& settings);

// Read on every call, so the flag file takes effect without a restart.
bool pristine_auto_enabled(const core::Paths& paths);
inline constexpr const char* PRISTINE_DISABLED_DETAIL =
    "Pristine Auto is temporarily disabled by its safety switch. Manual editing and existing "
    "styles are still available.";

}  // namespace rvn::server
