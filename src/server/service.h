// The HTTP service: set-up in the documented order (settings, runtime folders, password, the
// guards, the shared objects and every area's routes), then serving on the loopback interface.
#pragma once
#include <memory>

#include "core/paths.h"
#include "server/settings.h"

namespace rvn::server {

class Service {
 public:
  Service(const core::Paths& paths, int port);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1:port; false when the port is taken.
  bool bind();
  // Serves until stop() (or the quit route ends the process).
  void run();
  void stop();
  const ServiceSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `reelvane serve`: the service alone, no browser, no forced local mode. Returns the exit code.
int serve_main();

}  // namespace rvn::server
