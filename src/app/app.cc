#include "app/app.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

#include "app/httpauth.h"
#include "core/mutex.h"
#include "core/thread_name.h"
#include "http/gzip.h"
#include "core/duration.h"
#include "metrics/registry.h"

namespace portwarden::app {

using core::Error;
using core::Result;

namespace {

// The metric set as the storage layer's recorder.
class StorageRecorder : public storage::MetricsRecorder {
 public:
  explicit StorageRecorder(metrics::Collector* c) : c_(c) {}
  void RecordStorageError(std::string_view op, std::string_view type) override { c_->RecordStorageError(op, type); }
  void RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d) override {
    c_->RecordStorageOperation(op, status, d);
  }

 private:
  metrics::Collector* c_;
};

metrics::SeriesBudget BudgetOf(const config::Config& c) {
  const config::CustomerSeriesConfig& s = c.prometheus.customer_series;
  return metrics::SeriesBudget{static_cast<uint32_t>(s.max_customers), s.min_utilization, static_cast<uint32_t>(s.top),
                               s.exhaustion_hold};
}

// A duration text of the storage section; unparsable or empty counts as unset.
core::Duration StorageInterval(const std::string& text) {
  if (text.empty()) return core::Duration(0);
  auto d = core::ParseDuration(text);
  return d.ok() ? *d : core::Duration(0);
}

// The journal's share of the descriptor limit (0: no limit): half of it. The journal
// keeps each file written today open for lookups, one per 262,144 holds (some 33,750
// by midnight at 100,000 flows a second), while the HTTP server's cap on connections
// is drawn from what is left when it starts; without a share of their own the two
// together could run out of descriptors, and a file the journal could not open would
// be a write lost.
uint64_t JournalDescriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur) / 2;
}

class ManagerChecker : public health::StatsChecker {
 public:
  explicit ManagerChecker(const stats::Manager* m) : m_(m) {}
  std::optional<stats::ManagerStatus> GetStatus() const override { return m_->GetStatus(); }

 private:
  const stats::Manager* m_;
};

}  // namespace

Result<std::unique_ptr<Application>> Application::New(config::ConfigPtr config, core::Logger* logger,
                                                      std::string version, std::string config_path,
                                                      conntrack::ListenerFactory listener_factory) {
  if (!config) return Error::New("application config is required");
  std::unique_ptr<Application> app(new Application());
  if (logger == nullptr) {
    app->owned_logger_ = std::make_unique<core::Logger>();
    logger = app->owned_logger_.get();
  }
  app->config_ = config;
  app->logger_ = logger;
  app->version_ = version.empty() ? "unknown" : std::move(version);
  app->config_path_ = std::move(config_path);

  // The metric set, then the statistics manager with the configuration installed.
  app->metrics_collector_ = std::make_unique<metrics::Collector>(config->gateway, app->version_);
  if (Error err = app->metrics_collector_->Register(app->registry_)) return Error::Wrap("registering metrics", err);
  app->metrics_collector_->SetSeriesBudget(BudgetOf(*config));
  app->current_ = config;
  stats::ManagerConfig mc;
  mc.num_shards = config->performance.num_shards;
  mc.max_customers = config->performance.max_customers;
  mc.customer_ttl = config->performance.customer_ttl;
  // In VPP mode the poller's sink owns the tracked-customers gauge: the manager (which
  // only holds restored records there) must not overwrite it.
  const bool vpp_mode = config->source == config::kSourceVPPDet44;
  app->stats_recorder_ = std::make_unique<StatsRecorder>(app->metrics_collector_.get(), !vpp_mode);
  mc.metrics = app->stats_recorder_.get();
  mc.logger = logger;
  mc.eviction = stats::EvictionPolicy::kReject;
  app->stats_manager_ = stats::NewManager(mc);
  app->stats_manager_->UpdateConfig(config);

  if (!vpp_mode) {
    app->customer_source_ = std::make_unique<CustomerSource>(app->stats_manager_.get());
    auto scraper = metrics::NewCGNATCollector(app->customer_source_.get(), app->metrics_collector_.get());
    Error err = app->registry_.RegisterScrapeCollector(scraper, &app->scraper_registration_);
    if (err) return Error::Wrap("registering cgnat collector", err);
  }

  if (config->storage.enabled) {
    storage::Config sc;
    sc.enabled = true;
    sc.path = config->storage.path;
    sc.sync_interval = StorageInterval(config->storage.sync_interval);
    sc.gc_interval = StorageInterval(config->storage.gc_interval);
    sc.max_batch_size = 0;
    sc.compact_on_close = config->storage.compact_on_close;
    app->persistence_manager_ =
        std::make_unique<storage::PersistenceManager>(std::make_unique<storage::KVStorage>(sc, logger), sc, logger);
    app->storage_recorder_ = std::make_unique<StorageRecorder>(app->metrics_collector_.get());
    app->persistence_manager_->SetMetricsRecorder(app->storage_recorder_.get());
  }

  // The event source of the configured mode: the one place that asks which.
  if (vpp_mode) {
    app->source_ = NewDet44Source(*config, app->metrics_collector_.get(), logger);
  } else {
    Application* self = app.get();
    ConntrackSourceParts parts;
    parts.config = config.get();
    parts.manager = app->stats_manager_.get();
    parts.collector = app->metrics_collector_.get();
    parts.logger = logger;
    parts.current = [self] { return std::atomic_load(&self->current_); };
    parts.interface_addresses = [self](const std::string& id) { return self->InterfaceAddresses(id); };
    parts.listener_factory = std::move(listener_factory);
    app->source_ = NewConntrackSource(std::move(parts));
  }

  // Routes and the server.
  app->routes_ = std::make_unique<http::Router>();
  metrics::Registry* registry = &app->registry_;
  app->routes_->Handle("/metrics", [registry](const http::HttpRequest& req, http::HttpResponse& resp) {
    resp.SetHeader("Content-Type", metrics::kExpositionContentType);
    if (req.method == "HEAD") {
      // An uptime check gets the headers a GET would (streamed, compressed as asked)
      // and no collection, so the scrape-interval marks Prometheus sees stay.
      resp.body_stream = [](std::string&, bool& last) {
        last = true;
        return Error();
      };
      http::CompressIfAccepted(req, resp);
      return;
    }
    // Streamed: a slow reader of a 100 MB exposition holds a piece of it, not a copy.
    auto text = std::make_shared<metrics::Exposition>(registry->Scrape());
    resp.body_stream = [text](std::string& piece, bool& last) {
      last = !text->Next(piece);
      return Error();
    };
    http::CompressIfAccepted(req, resp);
  });
  http::HttpServerOptions opts;
  opts.address = config->prometheus.listen_address;
  opts.header_timeout = config->prometheus.header_timeout;
  opts.tls = config->tls.enabled;
  opts.cert_file = config->tls.cert_file;
  opts.key_file = config->tls.key_file;
  // Health checks are answered at once, however many scrapes or profiles are running.
  opts.inline_paths = {"/health", "/ready"};
  if (config->journal.enabled) opts.reserved_descriptors = JournalDescriptors();
  app->stats_checker_ = std::make_unique<ManagerChecker>(app->stats_manager_.get());
  app->health_handler_ = std::make_unique<health::Handler>(app->source_->Checker(), app->stats_checker_.get());
  app->health_handler_->WithVersion(app->version_);
  health::Handler* h = app->health_handler_.get();
  app->routes_->Handle("/health", [h](const http::HttpRequest& q, http::HttpResponse& r) { h->Health(q, r); });
  app->routes_->Handle("/ready", [h](const http::HttpRequest& q, http::HttpResponse& r) { h->Ready(q, r); });
  if (config->debug.enable_pprof) {
    health::RegisterDebugEndpoints(*app->routes_,
                                   health::PprofConfig{config->debug.pprof_local_only, config->debug.pprof_auth_user,
                                                       config->debug.pprof_auth_pass, logger});
    opts.body_limits = {{health::kSymbolPath, health::kSymbolBodyLimit}};
  }
  http::HttpHandler flows;
  if (config->debug.enable_drilldown) app->flow_source_ = app->source_->NewFlowSource();
  if (app->flow_source_) {
    // Destinations are as sensitive as the profiles: the same access check (local
    // clients only, with the profiling credentials when they are set).
    flows = health::PprofAuthMiddleware(
        health::PprofConfig{true, config->debug.pprof_auth_user, config->debug.pprof_auth_pass, logger},
        DrillDownHandler(app->flow_source_.get(), config->gateway, kDrillDownLimit));
  }
  RegisterCustomerRoutes(*app->routes_, app->source_->Query(), config->gateway, std::move(flows));
  if (config->journal.enabled) {
    // Who held a port is as sensitive as a customer's destinations: the same access
    // check (local clients only, with the profiling credentials when they are set).
    Application* self = app.get();
    app->routes_->Handle(
        "/journal", health::PprofAuthMiddleware(
                        health::PprofConfig{true, config->debug.pprof_auth_user, config->debug.pprof_auth_pass, logger},
                        [self, logger](const http::HttpRequest& req, http::HttpResponse& resp) {
                          if (!self->journal_) return http::WriteJSONError(resp, 503, "the journal is not open");
                          JournalHandler(self->journal_.get(), logger)(req, resp);
                        }));
  }
  http::Router* routes = app->routes_.get();
  http::HttpHandler handler = [routes](const http::HttpRequest& req, http::HttpResponse& resp) {
    routes->Serve(req, resp);
  };
  if (config->http_auth.enabled) opts.access_check = HttpAuthCheck(config->http_auth, logger);
  app->server_ = std::make_unique<http::HttpServer>(opts, std::move(handler), logger);
  return app;
}

Application::~Application() = default;

void Application::OnConfigReloaded(const config::ConfigPtr& cfg) {
  logger_->Info("Configuration reloaded");
  stats_manager_->UpdateConfig(cfg);
  metrics_collector_->SetSeriesBudget(BudgetOf(*cfg));
  std::atomic_store(&current_, cfg);
  metrics_collector_->RecordConfigReload();
}

std::vector<std::string> Application::InterfaceAddresses(const std::string& id) {
  core::LockGuard lock(mu_);
  return identification_ ? identification_->AddressesOf(id) : std::vector<std::string>{};
}

Error Application::ReloadConfig() {
  auto w = std::atomic_load(&watcher_);
  if (!w) return Error();
  return w->Reload();
}

Error Application::Run(const core::Context& ctx) {
  // A thread or memory that start-up cannot get is an error to report, not an
  // exception to unwind through tasks that already run.
  try {
    return run(ctx);
  } catch (const std::exception& e) {
    return Error::New(std::string("starting: ") + e.what());
  }
}

Error Application::run(const core::Context& ctx) {
  {
    core::LockGuard lock(mu_);
    if (running_) return Error::New("application is already running");
    running_ = true;
  }

  // A daemon whose figures nobody can read is no use: a listen address in use or a
  // certificate that does not load ends the start here, before anything else runs.
  if (Error err = server_->Listen()) return Error::New("HTTP server error: " + err.message());

  if (persistence_manager_) {
    if (Error err = persistence_manager_->Start()) {
      // Two daemons on one store is a mistake to stop at; any other store that cannot
      // be opened (even after repair; a full disk) costs the persisted figures, not the
      // monitoring, and is tried again at each save (RunPersistenceLoop).
      if (err.Is(storage::ErrStoreInUse())) return Error::Wrap("starting persistence", err);
      logger_->Error("Storage unavailable; running without persistence",
                     {{"path", config_->storage.path}, core::ErrorField(err)});
    } else {
      storage_started_ = true;
      if (Error err = RestoreState(ctx, *stats_manager_, persistence_manager_.get())) {
        logger_->Warn("Failed to restore persisted state: " + err.message());
      }
    }
  }

  if (config_->journal.enabled) {
    journal::Options jo;
    jo.store = journal::StoreOptions{config_->journal.path, static_cast<int>(config_->journal.retention_days),
                                     static_cast<uint64_t>(config_->journal.max_bytes)};
    if (const uint64_t n = JournalDescriptors(); n > 0) {
      jo.store.max_open_files = static_cast<int>(std::min<uint64_t>(n, INT_MAX));
    }
    jo.sync_interval = config_->journal.sync_interval;
    jo.ipfix_collector = config_->journal.ipfix_collector;
    jo.logger = logger_;
    auto j = journal::Journal::Open(jo);
    if (!j.ok()) return Error::Wrap("starting the journal", j.error());
    journal_ = std::move(*j);
    journal_feed_ = std::make_unique<JournalFeed>(journal_.get());
    stats_manager_->SetFlowObserver(journal_feed_.get());
    journal_->Start();
    logger_->Info("Journal open", {{"path", config_->journal.path},
                                   {"retention_days", static_cast<int>(config_->journal.retention_days)}});
  }

  auto identification = Identification::Start(ctx, stats_manager_.get(), config_->GetIdentificationMethod(),
                                              config_->GetInterfacePattern(), logger_);
  if (!identification.ok()) return Error::Wrap("initializing identifier", identification.error());
  {
    core::LockGuard lock(mu_);
    identification_ = std::move(*identification);
  }

  if (!config_path_.empty()) {
    auto w = std::make_shared<config::Watcher>(config_path_, [this](config::ConfigPtr cfg) { OnConfigReloaded(cfg); });
    std::atomic_store(&watcher_, w);
    tasks_.Spawn([w, ctx] {
      core::NameThisThread("pw-config");
      w->Start(ctx);
    });
  }

  tasks_.Spawn([this] {
    core::NameThisThread("pw-http");
    logger_->Info("HTTP server listening on " + config_->prometheus.listen_address);
    Error err = server_->ListenAndServe();
    if (err && !err.Is(http::ErrServerClosed())) logger_->Error("HTTP server error: " + err.message());
  });

  source_->Start(ctx, tasks_, journal_.get());

  tasks_.Spawn([this, ctx] {
    core::NameThisThread("pw-cleanup");
    stats_manager_->StartCleanupRoutine(ctx);
  });
  if (persistence_manager_) {
    tasks_.Spawn([this, ctx] {
      core::NameThisThread("pw-save");
      RunPersistenceLoop(ctx);
    });
  }

  ctx.Wait();
  return PerformShutdown();
}

void Application::RunPersistenceLoop(const core::Context& ctx) {
  // A store that could not be opened at start (a full disk, say) is tried again at
  // every sync interval, and once open its records join the figures before a save.
  while (!ctx.WaitFor(storage_started_
                          ? kPersistencePeriod
                          : std::min<core::Duration>(kPersistencePeriod, persistence_manager_->SyncInterval()))) {
    if (!persistence_manager_->IsEnabled()) continue;
    if (!storage_started_) {
      if (persistence_manager_->Start()) continue;
      storage_started_ = true;
      Error err = RestoreState(ctx, *stats_manager_, persistence_manager_.get(), /*late=*/true);
      logger_->Info("Storage available again; persistence resumed", {{"path", config_->storage.path}});
      if (err) logger_->Warn("Failed to restore persisted state: " + err.message());
    }
    if (Error err = PersistState(ctx, *stats_manager_, persistence_manager_.get())) {
      if (ctx.Done()) return;  // a save cut short by shutdown: the final save follows
      logger_->Error("Failed to persist state: " + err.message());
    }
  }
}

Error Application::PerformShutdown() {
  {
    core::LockGuard lock(mu_);
    if (shutting_down_) return Error();
    shutting_down_ = true;
  }
  logger_->Info("Shutting down gracefully...");
  auto [deadline, cancel_deadline] = core::Context::WithTimeout(core::Context::Background(), kShutdownBudget);

  if (persistence_manager_ && storage_started_) {
    if (persistence_manager_->IsEnabled()) {
      if (Error err = PersistState(deadline, *stats_manager_, persistence_manager_.get())) {
        logger_->Warn("Failed to persist state during shutdown: " + err.message());
      }
    }
    (void)persistence_manager_->Stop();
  }

  {
    auto [http_ctx, cancel_http] = core::Context::WithTimeout(deadline, kHTTPShutdownBudget);
    if (Error err = server_->Shutdown(http_ctx)) {
      logger_->Warn("HTTP server shutdown error: " + err.message());
    }
    cancel_http();
  }

  source_->Close();

  if (tasks_.WaitUntil(*deadline.deadline())) {
    logger_->Info("Shutdown complete");
    tasks_.Join();
  } else {
    logger_->Warn("Shutdown timed out");
    timed_out_ = true;
    tasks_.Abandon();
  }
  if (journal_) {
    // Once no event can come: the holds still open end now, their end estimated.
    if (Error err = journal_->Close()) logger_->Warn("Journal close error: " + err.message());
  }
  cancel_deadline();
  return Error();
}

}  // namespace portwarden::app
