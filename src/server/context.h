// The shared state of one running service, handed to every route file.
#pragma once
#include "core/paths.h"
#include "server/settings.h"

namespace rvn::server {

struct ServiceContext {
  const core::Paths& paths;
  ServiceSettings settings;
};

}  // namespace rvn::server
