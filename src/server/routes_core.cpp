// Health, the page and its icon, the guide, quit and rendered output files.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/json.h"
#include "server/guide.h"
#include "server/http.h"
#include "server/routes.h"

namespace rvn::server {

namespace fs = std::filesystem;

namespace {

// The final name component, whichever slash the client used.
std::string final_component(const std::string& name) {
  // Both slash kinds are cut, so "a/b\c.mp4" gives "c.mp4". A name that ends in a slash gives "",
  // which the output route refuses.
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

// All handlers that need settings or paths keep a reference to ctx, so it must live as long as the
// server.
void install_core_routes(httplib::Server& http, ServiceContext& ctx) {
  http.Get("/health", [&ctx](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"status", "ok"},
                        {"public_mode", ctx.settings.public_mode},
                        {"public_auth", ctx.settings.public_auth},
                        {"pristine_auto", pristine_auto_enabled(ctx.paths)}});
  });

  http.Get("/api/pristine/status", [&ctx](const httplib::Request&, httplib::Response& res) {
    bool enabled = pristine_auto_enabled(ctx.paths);
    send_json(res, Json{{"enabled", enabled},
                        {"manual_editor_available", true},
                        {"reason", enabled ? "ready"
                                           : "disabled by RVN_PRISTINE_AUTO or "
                                             "reelvane/_private/disable-pristine-auto.flag"}});
  });

  http.Get("/", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Read on every request so a rebuilt page shows without a restart; missing is a 500.
    res.set_content(core::read_file(ctx.paths.package_root / "static" / "index.html"),
                    "text/html; charset=utf-8");
  });

  http.Get("/icon.png", [&ctx](const httplib::Request&, httplib::Response& res) {
    serve_file(res, ctx.paths.package_root / "static" / "icon.png", "image/png");
  });

  http.Get("/help", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Stays absent when the guide file does not exist; help_page takes that case too, so the route
    // still answers with a page.
    std::optional<std::string> guide;
    fs::path file = ctx.paths.package_root / "HOW-TO-USE.md";
    std::error_code ec;
    if (fs::exists(file, ec)) guide = core::read_file(file);
    res.set_content(help_page(guide), "text/html; charset=utf-8");
  });

  http.Post("/api/quit", [](const httplib::Request&, httplib::Response& res) {
    // The exit waits 400 ms on its own thread so the answer below has time to reach the page.
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush of stdout.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    send_json(res, Json{{"ok", true}});
  });

  http.Get(R"(/output/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string name = final_component(req.matches[1].str());
    if (name.empty() || name == "." || name == "..") {
      refuse(res, 404, "not found");
      return;
    }
    fs::path file = ctx.paths.out_dir / name;
    // A link inside the output folder must not lead the request anywhere else.
    std::error_code ec;
    // canonical follows links, so a link to /other/x.mp4 has the parent /other and is refused. A
    // file that does not exist leaves the path empty, passes the test and is left to
    // serve_file_ranged.
    fs::path real = fs::canonical(file, ec);
    fs::path root = fs::canonical(ctx.paths.out_dir, ec);
    if (!real.empty() && real.parent_path() != root) {
      refuse(res, 404, "not found");
      return;
    }
    serve_file_ranged(req, res, file);
  });
}

}  // namespace rvn::server
