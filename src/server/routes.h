// One installer per area of routes; the service calls them in order at set-up.
#pragma once
#include <httplib.h>

#include "server/context.h"

namespace rvn::server {

void install_core_routes(httplib::Server& http, ServiceContext& ctx);
void install_project_routes(httplib::Server& http, ServiceContext& ctx);
void install_music_routes(httplib::Server& http, ServiceContext& ctx);
void install_clip_routes(httplib::Server& http, ServiceContext& ctx);
void install_media_routes(httplib::Server& http, ServiceContext& ctx);
void install_render_routes(httplib::Server& http, ServiceContext& ctx);
void install_short_routes(httplib::Server& http, ServiceContext& ctx);
void install_detect_routes(httplib::Server& http, ServiceContext& ctx);

}  // namespace rvn::server
