#include "app/httpauth.h"

#include <memory>
#include <vector>

#include "http/basic_auth.h"

namespace portwarden::app {

http::HttpHandler httpAuthMiddleware(const config::HTTPAuthConfig& config, core::Logger* logger,
                               http::HttpHandler next) {
  auto allowed = std::make_shared<std::vector<core::IPNet>>();
  for (const auto& cidr : config.AllowedCIDRs) {
    auto net = core::ParseCIDR(cidr);
    if (!net.ok()) {
      if (logger) logger->Warn("Invalid CIDR in http_auth.allowed_cidrs: " + cidr);
      continue;
    }
    allowed->push_back(*net);
  }
  const bool has_list = !config.AllowedCIDRs.empty();
  return [allowed, has_list, user = config.Username, pass = config.Password,
          next = std::move(next)](const http::HttpRequest& req, http::HttpResponse& resp) {
    if (!allowed->empty()) {
      if (auto ip = http::parseClientIP(req.remote_addr)) {
        for (const auto& net : *allowed) {
          if (net.Contains(*ip)) return next(req, resp);
        }
      }
    }
    if (!user.empty()) {
      if (http::CheckBasicAuth(req, resp, user, pass, "portwarden")) next(req, resp);
      return;
    }
    if (has_list) return http::WriteHttpError(resp, 403, "Forbidden");
    next(req, resp);
  };
}

}  // namespace portwarden::app
