#pragma once
// The profiling routes under "/debug/pprof/" (CPU profile, heap, every thread's
// stack, trace, symbol lookups) behind their own access check: local clients only,
// optional basic authentication.

#include <cstddef>
#include <string>

#include "core/logger.h"
#include "http/server.h"

namespace portwarden::health {

struct PprofConfig {
  bool local_only = true;
  std::string auth_user;
  std::string auth_pass;
  // Where what the profiler library says goes (as a normal line); may be null.
  core::Logger* logger = nullptr;
};

// The symbol lookup takes the addresses of a whole profile in its body (thousands of
// them from google-pprof), more than the server's default request body.
inline constexpr char kSymbolPath[] = "/debug/pprof/symbol";
inline constexpr size_t kSymbolBodyLimit = 1024 * 1024;

// Adds "/debug/pprof/" and every path below it to `routes`, behind the profiling
// access check.
void RegisterDebugEndpoints(http::Router& routes, const PprofConfig& config);

// The profiling access check alone, in front of `inner` (what RegisterDebugEndpoints
// puts before every profiling route).
http::HttpHandler PprofAuthMiddleware(const PprofConfig& config, http::HttpHandler inner);

// Gives the allocator's free pages back to the system (after a large, passing use of
// memory); nothing where tcmalloc is not the allocator (sanitizer builds). Bytes the
// allocator held free before and after.
struct Released {
  size_t free_before = 0;
  size_t free_after = 0;
};
Released ReleaseFreeMemory();

}  // namespace portwarden::health
