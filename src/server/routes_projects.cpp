// The project browser's routes: list, open, save, new, duplicate, rename and delete. They only
// touch project files, so they answer at once even while the media engine is still loading.
#include <memory>

#include "core/error.h"
#include "core/json.h"
#include "server/http.h"
#include "server/projects.h"
#include "server/routes.h"

namespace rvn::server {

namespace {

// Refuses a body larger than a project may be, before anything parses it.
void check_body_size(const httplib::Request& req) {
  if (req.body.size() <= PROJECT_MAX_BYTES) return;
  constexpr size_t MB = 1024 * 1024;
  throw HttpError(413, "project is too large (" + std::to_string((req.body.size() + MB - 1) / MB) +
                           " MB; the limit is " + std::to_string(PROJECT_MAX_BYTES / MB) + " MB)");
}

// A body that must be a JSON object: text that is not JSON fails like every route's body (500);
// JSON of another shape is refused as bad input.
Json object_body(const httplib::Request& req) {
  Json body = body_json(req);
  if (!body.is_object()) throw HttpError(400, "request body must be a JSON object");
  return body;
}

// New and duplicate take an optional body: anything that is not a JSON object counts as {}.
Json optional_object_body(const httplib::Request& req) {
  auto body = parse_body(req);
  return body && body->is_object() ? *body : Json::object();
}

std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : json_text(*it);
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

void install_project_routes(httplib::Server& http, ServiceContext& ctx) {
  auto store = std::make_shared<ProjectStore>(ctx.paths.projects_dir, ctx.paths.project_file);

  http.Get("/api/projects", [store](const httplib::Request&, httplib::Response& res) {
    auto listing = store->list();
    send_json(res, Json{{"projects", std::move(listing.projects)},
                        {"current", id_or_null(listing.current)}});
  });

  http.Get("/api/project", [store](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.has_param("id") ? req.get_param_value("id") : std::string();
    auto project = store->get(id);
    send_json(res, project ? *project : Json::object());
  });

  http.Post("/api/project", [store](const httplib::Request& req, httplib::Response& res) {
    check_body_size(req);
    Json body = object_body(req);
    auto data = body.find("data");
    std::string id = store->save(text_field(body, "id"), text_field(body, "name"),
                                 data == body.end() ? Json::object() : *data);
    send_json(res, Json{{"ok", true}, {"id", id}});
  });

  http.Post("/api/projects/new", [store](const httplib::Request& req, httplib::Response& res) {
    check_body_size(req);
    auto created = store->create(text_field(optional_object_body(req), "name"));
    send_json(res, Json{{"ok", true}, {"id", created.id}, {"name", created.name}});
  });

  http.Post(R"(/api/projects/([^/]+)/duplicate)",
            [store](const httplib::Request& req, httplib::Response& res) {
              check_body_size(req);
              auto created = store->duplicate(req.matches[1].str(),
                                              text_field(optional_object_body(req), "name"));
              if (!created) return refuse(res, 404, "project not found");
              send_json(res, Json{{"ok", true}, {"id", created->id}, {"name", created->name}});
            });

  http.Post(R"(/api/projects/([^/]+)/rename)",
            [store](const httplib::Request& req, httplib::Response& res) {
              check_body_size(req);
              store->rename(req.matches[1].str(), text_field(object_body(req), "name"));
              send_json(res, Json{{"ok", true}});
            });

  http.Post(R"(/api/projects/([^/]+)/delete)",
            [store](const httplib::Request& req, httplib::Response& res) {
              auto current = store->remove(req.matches[1].str());
              send_json(res, Json{{"ok", true}, {"current", id_or_null(current)}});
            });

  http.Post(R"(/api/projects/([^/]+)/open)",
            [store](const httplib::Request& req, httplib::Response& res) {
              store->open(req.matches[1].str());
              send_json(res, Json{{"ok", true}});
            });
}

}  // namespace rvn::server
