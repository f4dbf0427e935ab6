// Requests, responses and the router: what handlers see of HTTP, and how a request
// finds its handler.
#include <algorithm>

#include "core/json.h"
#include "core/strings.h"
#include "http/server.h"

namespace portwarden::http {

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "".
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return "";
}

// Extensions add up. The counter is shared with the connection, whose write timer reads it again
// on expiry and re-arms if the deadline has moved. Without a counter this does nothing.
void HttpRequest::ExtendWriteDeadline(Duration d) const {
  if (write_extension_ns) write_extension_ns->fetch_add(d.count(), std::memory_order_relaxed);
}

// Replaces the first header of that name in any case, keeping its old spelling, so repeated calls
// do not pile up duplicates.
void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void WriteHttpError(HttpResponse& resp, int status, std::string_view message) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body.assign(message);
  resp.body.push_back('\n');
}

// `body` must already be serialised JSON; it is sent unchecked, with a newline added.
void WriteJSON(HttpResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body = std::move(body);
  resp.body.push_back('\n');
}

void WriteJSONError(HttpResponse& resp, int status, std::string_view message) {
  core::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  WriteJSON(resp, status, w.Take());
}

// Registering the same path again replaces the earlier route.
void Router::Handle(std::string path, HttpHandler handler, Methods methods) {
  exact_[std::move(path)] = Route{std::move(handler), std::move(methods)};
}

void Router::HandlePrefix(std::string prefix, HttpHandler handler, Methods methods) {
  prefixes_.emplace_back(std::move(prefix), Route{std::move(handler), std::move(methods)});
  // Longest first, so Serve can take the first match: "/api/v1/" is tried before "/api/" whichever
  // was added first. Equal lengths keep their order of registration.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::Run(const Route& route, const HttpRequest& req, HttpResponse& resp) {
  if (std::find(route.methods.begin(), route.methods.end(), req.method) != route.methods.end()) {
    return route.handler(req, resp);
  }
  // Joins the methods for the Allow header, as in "GET, POST".
  std::string allow;
  for (const auto& m : route.methods) allow += (allow.empty() ? "" : ", ") + m;
  WriteHttpError(resp, 405, "405 method not allowed");
  resp.SetHeader("Allow", allow);
}

// An exact path beats any prefix. The route is chosen by path alone, so a wrong method ends in 405
// and does not fall through to a shorter prefix.
void Router::Serve(const HttpRequest& req, HttpResponse& resp) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return Run(it->second, req, resp);
  for (const auto& [prefix, route] : prefixes_) {
    if (req.path.compare(0, prefix.size(), prefix) == 0) return Run(route, req, resp);
  }
  WriteHttpError(resp, 404, "404 page not found");
}

}  // namespace portwarden::http
