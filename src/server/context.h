// The shared state of one running service, handed to every route file.
#pragma once
#include <memory>

#include "core/paths.h"
#include "server/jobs.h"
#include "server/settings.h"

namespace rvn::library {
class Library;
}

namespace rvn::server {

struct ServiceContext {
  const core::Paths& paths;
  ServiceSettings settings;
  // The one clip ledger of the process, over the clip folder.
  std::shared_ptr<library::Library> library;
  // Every background job of the process (renders, shorts, detection).
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
};

}  // namespace rvn::server
