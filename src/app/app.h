#pragma once
// The Application owns the running daemon. New builds every component from a loaded
// Config and opens nothing; Run starts the tasks, blocks until the run context is
// cancelled, then shuts down in a fixed order under one 30-second budget: save state,
// stop persistence, stop HTTP (at most 10 s), close the event source (either mode),
// wait for the tasks. ReloadConfig reloads the file through the watcher (SIGHUP).

#include <atomic>
#include <memory>
#include <string>

#include "app/adapters.h"
#include "app/customers.h"
#include "app/drilldown.h"
#include "app/identification.h"
#include "app/journal.h"
#include "app/source.h"
#include "core/mutex.h"
#include "http/server.h"
#include "config/config.h"
#include "config/watcher.h"
#include "conntrack/event_source.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "health/endpoints.h"
#include "health/pprof.h"
#include "metrics/collector.h"
#include "stats/manager.h"
#include "storage/persistence.h"

namespace portwarden::app {

inline constexpr auto kShutdownBudget = std::chrono::seconds(30);
inline constexpr auto kHTTPShutdownBudget = std::chrono::seconds(10);
inline constexpr auto kPersistencePeriod = std::chrono::seconds(60);
// A drill-down (one customer's flows from the kernel) ends after this.
inline constexpr auto kDrillDownLimit = std::chrono::seconds(10);

class Application {
 public:
  // `logger` may be null (a default stderr logger is made); an empty `version` is
  // reported as "unknown"; an empty `config_path` disables reloading; `listener_factory`
  // replaces the conntrack listener when set.
  static core::Result<std::unique_ptr<Application>> New(config::ConfigPtr config, core::Logger* logger,
                                                        std::string version, std::string config_path,
                                                        conntrack::ListenerFactory listener_factory);
  ~Application();

  // May be called once. Returns after the shutdown sequence; errors come only from
  // start-up.
  core::Error Run(const core::Context& ctx);
  // Reloads through the watcher once Run has created it; success and nothing otherwise.
  core::Error ReloadConfig();
  // True when the last shutdown gave up waiting for its tasks.
  bool ShutdownTimedOut() const { return timed_out_.load(); }

 private:
  Application() = default;
  core::Error run(const core::Context& ctx);
  core::Error PerformShutdown();
  void RunPersistenceLoop(const core::Context& ctx);
  void OnConfigReloaded(const config::ConfigPtr& cfg);
  // The addresses of interface customer `id` (the drill-down's; none before start).
  std::vector<std::string> InterfaceAddresses(const std::string& id);

  config::ConfigPtr config_;
  config::ConfigPtr current_;  // the latest reloaded one; std::atomic_load/store only
  std::unique_ptr<core::Logger> owned_logger_;
  core::Logger* logger_ = nullptr;
  std::string version_;
  // The metrics this application serves: the registry outlives everything registered
  // in it (declared first, destroyed last).
  metrics::Registry registry_;
  std::unique_ptr<metrics::Collector> metrics_collector_;
  std::unique_ptr<StatsRecorder> stats_recorder_;
  std::unique_ptr<stats::Manager> stats_manager_;
  std::unique_ptr<CustomerSource> customer_source_;
  metrics::Registration scraper_registration_;  // the customer source's scrape collector
  std::unique_ptr<FlowSource> flow_source_;     // with debug.enable_drilldown
  // Declared after the manager that points at its identifier and before the event
  // source that feeds the manager: destroyed after the source, before the manager.
  std::unique_ptr<Identification> identification_;
  std::unique_ptr<storage::MetricsRecorder> storage_recorder_;
  std::unique_ptr<storage::PersistenceManager> persistence_manager_;
  // With journal.enabled: opened by Run before the HTTP server serves, closed after
  // the event source.
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<JournalFeed> journal_feed_;
  // Whether the store opened (at start or at a later try); set before the persistence
  // loop starts, then by that loop alone.
  std::atomic<bool> storage_started_{false};
  // The conntrack listener or the VPP poller, with what the routes and health read.
  std::unique_ptr<Source> source_;
  std::unique_ptr<health::StatsChecker> stats_checker_;
  std::unique_ptr<health::Handler> health_handler_;
  std::unique_ptr<http::Router> routes_;
  std::unique_ptr<http::HttpServer> server_;
  std::string config_path_;
  std::shared_ptr<config::Watcher> watcher_;  // published with atomic load/store
  core::TaskGroup tasks_;
  core::Mutex mu_;
  bool running_ PW_GUARDED_BY(mu_) = false;
  bool shutting_down_ PW_GUARDED_BY(mu_) = false;
  std::atomic<bool> timed_out_{false};
};

}  // namespace portwarden::app
