#pragma once
// "/health" and "/ready": JSON reports on the event source's connection and buffer
// and the customer tables, for monitoring systems (status codes) and operators
// (bodies). The profiling routes are in pprof.h.

#include <optional>
#include <string>

#include "http/server.h"
#include "stats/manager.h"

namespace portwarden::health {

// The event source as the health side sees it.
class ConnectionChecker {
 public:
  virtual ~ConnectionChecker() = default;
  virtual double GetBufferUsage() const = 0;
  virtual bool IsConnected() const = 0;
};

// The statistics manager as the health side sees it.
class StatsChecker {
 public:
  virtual ~StatsChecker() = default;
  virtual std::optional<stats::ManagerStatus> GetStatus() const = 0;
};

class Handler {
 public:
  // `listener` may be null (no event source: reported as not connected).
  Handler(const ConnectionChecker* listener, const StatsChecker* stats_manager);
  Handler& WithVersion(std::string version);

  void Health(const http::HttpRequest& req, http::HttpResponse& resp) const;
  void Ready(const http::HttpRequest& req, http::HttpResponse& resp) const;

 private:
  const ConnectionChecker* listener_;
  const StatsChecker* stats_manager_;
  std::string version_ = "unknown";
};

}  // namespace portwarden::health
