#pragma once
// The profiling routes under "/debug/pprof/" (CPU profile, heap, every thread's
// stack, trace, symbol lookups) behind their own access check: local clients only,
// optional basic authentication.

#include <string>

#include "http/server.h"

namespace portwarden::health {

struct PprofConfig {
  bool LocalOnly = true;
  std::string AuthUser;
  std::string AuthPass;
};

// Adds "/debug/pprof/" and every path below it to `routes`, behind the profiling
// access check.
void RegisterDebugEndpoints(http::Router& routes, const PprofConfig& config);

// The profiling access check alone, in front of `inner` (what RegisterDebugEndpoints
// puts before every profiling route).
http::HttpHandler pprofAuthMiddleware(const PprofConfig& config, http::HttpHandler inner);

}  // namespace portwarden::health
