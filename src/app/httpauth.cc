/*
 * Parses the allow-list once and returns a check that carries the networks and copies of the
 * credentials, so later changes to the configuration object don't reach it.
 */
#include "app/httpauth.h"

#include <memory>
#include <vector>

#include "http/basic_auth.h"

namespace portwarden::app {

http::AccessCheck HttpAuthCheck(const config::HTTPAuthConfig& config, core::Logger* logger) {
  auto allowed = std::make_shared<std::vector<core::IPNet>>();
  for (const auto& cidr : config.allowed_cid_rs) {
    auto net = core::ParseCIDR(cidr);
    if (!net.ok()) {
      if (logger) logger->Warn("Invalid CIDR in http_auth.allowed_cidrs: " + cidr);
      continue;
    }
    allowed->push_back(*net);
  }
  // Taken from the configured list, not the parsed one: if every entry is invalid and no user is
  // set, requests get 403 instead of passing as if no list existed.
  const bool has_list = !config.allowed_cid_rs.empty();
  return [allowed, has_list, user = config.username, pass = config.password](const http::HttpRequest& req,
                                                                             http::HttpResponse& resp) {
    if (!allowed->empty()) {
      if (auto ip = http::ParseClientIp(req.remote_addr)) {
        for (const auto& net : *allowed) {
          if (net.Contains(*ip)) return true;
        }
      }
    }
    if (!user.empty()) return http::CheckBasicAuth(req, resp, user, pass, "portwarden");
    if (has_list) {
      http::WriteHttpError(resp, 403, "Forbidden");
      return false;
    }
    return true;
  };
}

}  // namespace portwarden::app
