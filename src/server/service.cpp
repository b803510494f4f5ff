#include "server/service.h"

#include <exception>
#include <memory>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "library/library.h"
#include "server/body_limit.h"
#include "server/connection.h"
#include "server/context.h"
#include "server/http.h"
#include "server/leftovers.h"
#include "server/routes.h"

namespace rvn::server {

struct Service::Impl {
  explicit Impl(const core::Paths& p) : ctx{p, {}, {}} {}
  ServiceContext ctx;
  GuardedServer http;
};

namespace {

void install_guards(httplib::Server& http, ServiceContext& ctx) {
  auto origins = allowed_origins(ctx.settings);
  http.set_pre_routing_handler(
      [&ctx, origins](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!host_allowed(req.get_header_value("Host"), ctx.settings)) {
          send_json(res, Json{{"error", "request host not allowed"}}, 403);
          return R::Handled;
        }
        // A decoded "%00" would cut a file path short after the route checked it.
        if (req.path.find('\0') != std::string::npos) {
          send_json(res, Json{{"detail", "invalid request path"}}, 400);
          return R::Handled;
        }
        auto header = [&](const char* name) -> std::optional<std::string> {
          if (!req.has_header(name)) return std::nullopt;
          return req.get_header_value(name);
        };
        // The origin guard runs first, so a cross-origin request never learns about sign-in.
        if (!cross_origin_ok(req.method, header("Sec-Fetch-Site"), header("Origin"), origins)) {
          send_json(res, Json{{"error", "cross-origin request rejected"}}, 403);
          return R::Handled;
        }
        if (ctx.settings.public_mode && ctx.settings.public_auth && req.path != "/health" &&
            !basic_sign_in_ok(req.get_header_value("Authorization"), ctx.settings)) {
          res.status = 401;
          res.set_header("WWW-Authenticate", "Basic realm=\"Reelvane\"");
          res.set_content("Reelvane is private. Sign in with the local editor credentials.",
                          "text/plain");
          return R::Handled;
        }
        divert_oversized_body(req);
        return R::Unhandled;
      });

  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const HttpError& e) {
          refuse(res, e.status(), e.what());
        } catch (const QueryValidationError& e) {
          std::string msg =
              e.type() == "int" ? "value is not a valid integer" : "value is not a valid float";
          send_json(res,
                    Json{{"detail", Json::array({Json{{"loc", Json::array({"query", e.name()})},
                                                      {"msg", msg},
                                                      {"type", "type_error." + e.type()}}})}},
                    422);
        } catch (const std::exception& e) {
          core::log_line(std::string("request failed: ") + e.what());
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain");
        } catch (...) {
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain");
        }
      });

  using R = httplib::Server::HandlerResponse;
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> R {
        if (body_cut_at_limit()) {
          send_json(res, Json{{"detail", "request body too large"}}, 413);
          return R::Handled;
        }
        if (!res.body.empty() || res.has_header("Content-Length")) return R::Unhandled;
        if (res.status == 404) {
          send_json(res, Json{{"detail", "Not Found"}}, 404);
          return R::Handled;
        }
        if (res.status == 405) {
          send_json(res, Json{{"detail", "Method Not Allowed"}}, 405);
          return R::Handled;
        }
        if (res.status == 413) {
          send_json(res, Json{{"detail", "request body too large"}}, 413);
          return R::Handled;
        }
        return R::Unhandled;
      }));
}

}  // namespace

Service::Service(const core::Paths& paths, int port) : impl_(std::make_unique<Impl>(paths)) {
  ServiceContext& ctx = impl_->ctx;
  ctx.settings = read_service_settings(paths, port);
  core::ensure_runtime_dirs(paths);
  sweep_leftovers(paths);
  if (ctx.settings.public_mode && ctx.settings.public_auth)
    ctx.settings.public_password = work_out_public_password(ctx.settings);
  ctx.library = std::make_shared<library::Library>(paths.clips_dir);

  httplib::Server& http = impl_->http;
  // Enough workers that long video streams and job polls never starve each other.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  install_body_limits(http);
  // Small JSON answers must not wait for delayed acknowledgements.
  http.set_tcp_nodelay(true);
  install_guards(http, ctx);
  install_core_routes(http, ctx);
  install_project_routes(http, ctx);
  install_music_routes(http, ctx);
  install_clip_routes(http, ctx);
  install_media_routes(http, ctx);
  install_render_routes(http, ctx);
  install_short_routes(http, ctx);
  install_detect_routes(http, ctx);
}

Service::~Service() = default;

bool Service::bind() {
#ifndef _WIN32
  // One service per port. The framework's default SO_REUSEPORT lets a second service bind the
  // same port and silently take a share of the page's requests (against another ledger);
  // SO_REUSEADDR alone still allows a quick restart over closing connections.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  impl_->http.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  if (!impl_->http.bind_to_port("127.0.0.1", impl_->ctx.settings.port)) return false;
  // The framework listens with a queue of 5 pending connections; a page opening many thumbnails
  // and polls at once (or a busy machine slow to accept) must not have connections dropped.
  if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
  return true;
#else
  return impl_->http.bind_to_port("127.0.0.1", impl_->ctx.settings.port);
#endif
}

void Service::run() {
  // Both entries (the launcher and `reelvane serve`) serve through here.
  core::tune_heap_for_service();
  impl_->http.listen_after_bind();
}

void Service::stop() { impl_->http.stop(); }

const ServiceSettings& Service::settings() const { return impl_->ctx.settings; }

int serve_main() {
  int port = core::service_port();
  Service service(core::paths(), port);
  if (!service.bind()) {
    core::log_line("ERROR: cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  core::log_line("reelvane service -> " + core::service_url());
  service.run();
  return 0;
}

}  // namespace rvn::server
