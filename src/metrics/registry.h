#pragma once
// The process-wide Prometheus registry and the text exposition served on /metrics.

#include <memory>
#include <string>

namespace prometheus {
class Registry;
}

namespace portwarden::metrics {

// The one registry of the process; every metric family is registered here.
std::shared_ptr<prometheus::Registry> ProcessRegistry();

// The whole registry in the Prometheus text exposition format.
std::string ExpositionText();

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace portwarden::metrics
