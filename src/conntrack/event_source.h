#pragma once
// How the application sees an event source: started in a task of its own, closed at
// shutdown, and asked by the health endpoints whether it is connected and how full
// its event queue is.

#include <memory>
#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"

namespace portwarden::stats {
class Manager;
}
namespace portwarden::metrics {
class Collector;
}

namespace portwarden::conntrack {

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Runs until `ctx` ends (then returns the context's error or success); any other
  // return is a failure of the source.
  virtual core::Error Start(const core::Context& ctx) = 0;
  virtual core::Error Close() = 0;
  virtual bool IsConnected() const = 0;
  // Fill ratio of the event queue, 0 to 1.
  virtual double GetBufferUsage() const = 0;
};

// The listener's construction settings, as the application fills them.
struct ListenerConfig {
  int64_t event_buffer_size = 10000;
  core::Duration reconnect_delay = std::chrono::seconds(1);
  core::Duration max_reconnect_delay = std::chrono::seconds(60);
  stats::Manager* stats_manager = nullptr;
  metrics::Collector* metrics_collector = nullptr;
  core::Logger* logger = nullptr;
  int64_t max_events_per_second = 0;
  bool enable_deduplication = false;
  int64_t deduplication_size = 0;
  // When positive, the table is dumped and reconciled this often on a live connection
  // (repairs flows whose end the kernel never reported); 0: only after a loss.
  core::Duration resync_interval{0};
  // Join the update group as well as new and destroy (see config::ConntrackConfig).
  bool subscribe_updates = true;
};

using ListenerFactory = std::function<std::unique_ptr<EventSource>(const ListenerConfig&)>;

}  // namespace portwarden::conntrack
