// The program's entry without arguments: one instance per port, the service in the main thread,
// the page opened in the browser once the service answers, and a self-check of the media tools.
#pragma once
#include <string>
#include <vector>

namespace rvn::server {

// True when a TCP connection to 127.0.0.1:port succeeds within 0.4 s.
bool port_open(int port);
// True only when GET <url>/health answers 200 within 1.0 s.
bool service_ready(int port);

struct SelfCheckLine {
  std::string text;
};
// The self-check lines, each indented by two blanks with its marker.
std::vector<std::string> self_check_lines();

int launcher_main();

}  // namespace rvn::server
