#include "app/app.h"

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
  const config::CustomerSeriesConfig& s = c.Prometheus.CustomerSeries;
  return metrics::SeriesBudget{static_cast<uint32_t>(s.MaxCustomers), s.MinUtilization, static_cast<uint32_t>(s.Top),
                               s.ExhaustionHold};
}

// A duration text of the storage section; unparsable or empty counts as unset.
core::Duration StorageInterval(const std::string& text) {
  if (text.empty()) return core::Duration(0);
  auto d = core::ParseDuration(text);
  return d.ok() ? *d : core::Duration(0);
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
                                                      std::string version, std::string configPath,
                                                      conntrack::ListenerFactory listenerFactory) {
  if (!config) return Error::New("application config is required");
  std::unique_ptr<Application> app(new Application());
  if (logger == nullptr) {
    app->owned_logger_ = std::make_unique<core::Logger>();
    logger = app->owned_logger_.get();
  }
  app->config_ = config;
  app->logger_ = logger;
  app->version_ = version.empty() ? "unknown" : std::move(version);
  app->configPath_ = std::move(configPath);

  // The metric set, then the statistics manager with the configuration installed.
  app->metricsCollector_ = std::make_unique<metrics::Collector>(config->Gateway, app->version_);
  if (Error err = app->metricsCollector_->Register(app->registry_)) return Error::Wrap("registering metrics", err);
  app->metricsCollector_->SetSeriesBudget(BudgetOf(*config));
  app->current_ = config;
  stats::ManagerConfig mc;
  mc.NumShards = config->Performance.NumShards;
  mc.MaxCustomers = config->Performance.MaxCustomers;
  mc.CustomerTTL = config->Performance.CustomerTTL;
  // In VPP mode the poller's sink owns the tracked-customers gauge: the manager (which
  // only holds restored records there) must not overwrite it.
  const bool vppMode = config->Source == config::kSourceVPPDet44;
  app->statsRecorder_ = std::make_unique<StatsRecorder>(app->metricsCollector_.get(), !vppMode);
  mc.Metrics = app->statsRecorder_.get();
  mc.Logger = logger;
  mc.Eviction = stats::EvictionPolicy::kReject;
  app->statsManager_ = stats::NewManager(mc);
  app->statsManager_->UpdateConfig(config);

  if (!vppMode) {
    app->customerSource_ = std::make_unique<CustomerSource>(app->statsManager_.get());
    auto scraper = metrics::NewCGNATCollector(app->customerSource_.get(), app->metricsCollector_.get());
    Error err = app->registry_.RegisterScrapeCollector(scraper, &app->scraperRegistration_);
    if (err) return Error::Wrap("registering cgnat collector", err);
  }

  if (config->Storage.Enabled) {
    storage::Config sc;
    sc.Enabled = true;
    sc.Path = config->Storage.Path;
    sc.SyncInterval = StorageInterval(config->Storage.SyncInterval);
    sc.GCInterval = StorageInterval(config->Storage.GCInterval);
    sc.MaxBatchSize = 0;
    sc.CompactOnClose = config->Storage.CompactOnClose;
    app->persistenceManager_ =
        std::make_unique<storage::PersistenceManager>(std::make_unique<storage::KVStorage>(sc, logger), sc, logger);
    app->storageRecorder_ = std::make_unique<StorageRecorder>(app->metricsCollector_.get());
    app->persistenceManager_->SetMetricsRecorder(app->storageRecorder_.get());
  }

  // The event source of the configured mode: the one place that asks which.
  if (vppMode) {
    app->source_ = NewDet44Source(*config, app->metricsCollector_.get(), logger);
  } else {
    Application* self = app.get();
    ConntrackSourceParts parts;
    parts.config = config.get();
    parts.manager = app->statsManager_.get();
    parts.collector = app->metricsCollector_.get();
    parts.logger = logger;
    parts.current = [self] { return std::atomic_load(&self->current_); };
    parts.interface_addresses = [self](const std::string& id) { return self->interfaceAddresses(id); };
    parts.listener_factory = std::move(listenerFactory);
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
  opts.address = config->Prometheus.ListenAddress;
  opts.header_timeout = config->Prometheus.HeaderTimeout;
  opts.tls = config->TLS.Enabled;
  opts.cert_file = config->TLS.CertFile;
  opts.key_file = config->TLS.KeyFile;
  // Health checks are answered at once, however many scrapes or profiles are running.
  opts.inline_paths = {"/health", "/ready"};
  app->statsChecker_ = std::make_unique<ManagerChecker>(app->statsManager_.get());
  app->healthHandler_ = std::make_unique<health::Handler>(app->source_->Checker(), app->statsChecker_.get());
  app->healthHandler_->WithVersion(app->version_);
  health::Handler* h = app->healthHandler_.get();
  app->routes_->Handle("/health", [h](const http::HttpRequest& q, http::HttpResponse& r) { h->Health(q, r); });
  app->routes_->Handle("/ready", [h](const http::HttpRequest& q, http::HttpResponse& r) { h->Ready(q, r); });
  if (config->Debug.EnablePprof) {
    health::RegisterDebugEndpoints(*app->routes_,
                                   health::PprofConfig{config->Debug.PprofLocalOnly, config->Debug.PprofAuthUser,
                                                       config->Debug.PprofAuthPass, logger});
    opts.body_limits = {{health::kSymbolPath, health::kSymbolBodyLimit}};
  }
  http::HttpHandler flows;
  if (config->Debug.EnableDrilldown) app->flowSource_ = app->source_->NewFlowSource();
  if (app->flowSource_) {
    // Destinations are as sensitive as the profiles: the same access check (local
    // clients only, with the profiling credentials when they are set).
    flows = health::pprofAuthMiddleware(
        health::PprofConfig{true, config->Debug.PprofAuthUser, config->Debug.PprofAuthPass, logger},
        DrillDownHandler(app->flowSource_.get(), config->Gateway, kDrillDownLimit));
  }
  RegisterCustomerRoutes(*app->routes_, app->source_->Query(), config->Gateway, std::move(flows));
  if (config->Journal.Enabled) {
    // Who held a port is as sensitive as a customer's destinations: the same access
    // check (local clients only, with the profiling credentials when they are set).
    Application* self = app.get();
    app->routes_->Handle(
        "/journal", health::pprofAuthMiddleware(
                        health::PprofConfig{true, config->Debug.PprofAuthUser, config->Debug.PprofAuthPass, logger},
                        [self, logger](const http::HttpRequest& req, http::HttpResponse& resp) {
                          if (!self->journal_) return http::WriteJSONError(resp, 503, "the journal is not open");
                          JournalHandler(self->journal_.get(), logger)(req, resp);
                        }));
  }
  http::Router* routes = app->routes_.get();
  http::HttpHandler handler = [routes](const http::HttpRequest& req, http::HttpResponse& resp) {
    routes->Serve(req, resp);
  };
  if (config->HTTPAuth.Enabled) opts.access_check = httpAuthCheck(config->HTTPAuth, logger);
  app->server_ = std::make_unique<http::HttpServer>(opts, std::move(handler), logger);
  return app;
}

Application::~Application() = default;

void Application::onConfigReloaded(const config::ConfigPtr& cfg) {
  logger_->Info("Configuration reloaded");
  statsManager_->UpdateConfig(cfg);
  metricsCollector_->SetSeriesBudget(BudgetOf(*cfg));
  std::atomic_store(&current_, cfg);
  metricsCollector_->RecordConfigReload();
}

std::vector<std::string> Application::interfaceAddresses(const std::string& id) {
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

  if (persistenceManager_) {
    if (Error err = persistenceManager_->Start()) {
      // Two daemons on one store is a mistake to stop at; any other store that cannot
      // be opened (even after repair; a full disk) costs the persisted figures, not the
      // monitoring, and is tried again at each save (runPersistenceLoop).
      if (err.Is(storage::ErrStoreInUse())) return Error::Wrap("starting persistence", err);
      logger_->Error("Storage unavailable; running without persistence",
                     {{"path", config_->Storage.Path}, core::ErrorField(err)});
    } else {
      storageStarted_ = true;
      if (Error err = RestoreState(ctx, *statsManager_, persistenceManager_.get())) {
        logger_->Warn("Failed to restore persisted state: " + err.message());
      }
    }
  }

  if (config_->Journal.Enabled) {
    journal::Options jo;
    jo.store = journal::StoreOptions{config_->Journal.Path, static_cast<int>(config_->Journal.RetentionDays),
                                     static_cast<uint64_t>(config_->Journal.MaxBytes)};
    jo.sync_interval = config_->Journal.SyncInterval;
    jo.ipfix_collector = config_->Journal.IPFIXCollector;
    jo.logger = logger_;
    auto j = journal::Journal::Open(jo);
    if (!j.ok()) return Error::Wrap("starting the journal", j.error());
    journal_ = std::move(*j);
    journalFeed_ = std::make_unique<JournalFeed>(journal_.get());
    statsManager_->SetFlowObserver(journalFeed_.get());
    journal_->Start();
    logger_->Info("Journal open", {{"path", config_->Journal.Path},
                                   {"retention_days", static_cast<int>(config_->Journal.RetentionDays)}});
  }

  auto identification = Identification::Start(ctx, statsManager_.get(), config_->GetIdentificationMethod(),
                                              config_->GetInterfacePattern(), logger_);
  if (!identification.ok()) return Error::Wrap("initializing identifier", identification.error());
  {
    core::LockGuard lock(mu_);
    identification_ = std::move(*identification);
  }

  if (!configPath_.empty()) {
    auto w = std::make_shared<config::Watcher>(configPath_, [this](config::ConfigPtr cfg) { onConfigReloaded(cfg); });
    std::atomic_store(&watcher_, w);
    tasks_.Spawn([w, ctx] {
      core::NameThisThread("pw-config");
      w->Start(ctx);
    });
  }

  tasks_.Spawn([this] {
    core::NameThisThread("pw-http");
    logger_->Info("HTTP server listening on " + config_->Prometheus.ListenAddress);
    Error err = server_->ListenAndServe();
    if (err && !err.Is(http::ErrServerClosed())) logger_->Error("HTTP server error: " + err.message());
  });

  source_->Start(ctx, tasks_, journal_.get());

  tasks_.Spawn([this, ctx] {
    core::NameThisThread("pw-cleanup");
    statsManager_->StartCleanupRoutine(ctx);
  });
  if (persistenceManager_) {
    tasks_.Spawn([this, ctx] {
      core::NameThisThread("pw-save");
      runPersistenceLoop(ctx);
    });
  }

  ctx.Wait();
  return performShutdown();
}

void Application::runPersistenceLoop(const core::Context& ctx) {
  // A store that could not be opened at start (a full disk, say) is tried again at
  // every sync interval, and once open its records join the figures before a save.
  while (!ctx.WaitFor(storageStarted_
                          ? kPersistencePeriod
                          : std::min<core::Duration>(kPersistencePeriod, persistenceManager_->syncInterval()))) {
    if (!persistenceManager_->IsEnabled()) continue;
    if (!storageStarted_) {
      if (persistenceManager_->Start()) continue;
      storageStarted_ = true;
      Error err = RestoreState(ctx, *statsManager_, persistenceManager_.get(), /*late=*/true);
      logger_->Info("Storage available again; persistence resumed", {{"path", config_->Storage.Path}});
      if (err) logger_->Warn("Failed to restore persisted state: " + err.message());
    }
    if (Error err = PersistState(ctx, *statsManager_, persistenceManager_.get())) {
      if (ctx.Done()) return;  // a save cut short by shutdown: the final save follows
      logger_->Error("Failed to persist state: " + err.message());
    }
  }
}

Error Application::performShutdown() {
  {
    core::LockGuard lock(mu_);
    if (shuttingDown_) return Error();
    shuttingDown_ = true;
  }
  logger_->Info("Shutting down gracefully...");
  auto [deadline, cancel_deadline] = core::Context::WithTimeout(core::Context::Background(), kShutdownBudget);

  if (persistenceManager_ && storageStarted_) {
    if (persistenceManager_->IsEnabled()) {
      if (Error err = PersistState(deadline, *statsManager_, persistenceManager_.get())) {
        logger_->Warn("Failed to persist state during shutdown: " + err.message());
      }
    }
    (void)persistenceManager_->Stop();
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
