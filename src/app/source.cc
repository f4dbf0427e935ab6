/*
 * Puts a conntrack listener and a VPP poller behind one interface. Each source builds its parts in
 * the constructor, lends out raw pointers to its checker and query, and does its work in tasks
 * spawned by Start. Those tasks capture `this`, so a source must stay alive after Close until the
 * task group has finished.
 */
#include "app/source.h"

#include "app/journal.h"
#include "app/vppmode.h"
#include "conntrack/listener.h"
#include "core/thread_name.h"

namespace portwarden::app {
namespace {

// The listener as the health endpoints see it.
class ListenerChecker : public health::ConnectionChecker {
 public:
  explicit ListenerChecker(const conntrack::EventSource* source) : source_(source) {}
  double GetBufferUsage() const override { return source_->GetBufferUsage(); }
  bool IsConnected() const override { return source_->IsConnected(); }

 private:
  const conntrack::EventSource* source_;
};

class ConntrackSource : public Source {
 public:
  // Reads config at once, so parts.config must not be null; the listener gets its settings as they
  // are now, while the query is also given `current` to see later ones.
  explicit ConntrackSource(ConntrackSourceParts parts) : parts_(std::move(parts)) {
    conntrack::ListenerConfig lc;
    lc.event_buffer_size = parts_.config->performance.event_buffer_size;
    lc.resync_interval = parts_.config->performance.resync_interval;
    lc.subscribe_updates = parts_.config->conntrack.subscribe_updates;
    lc.stats_manager = parts_.manager;
    lc.metrics_collector = parts_.collector;
    lc.logger = parts_.logger;
    listener_ = parts_.listener_factory ? parts_.listener_factory(lc) : conntrack::NewListener(lc);
    checker_ = std::make_unique<ListenerChecker>(listener_.get());
    query_ = NewManagerQuery(parts_.manager, parts_.current);
  }

  health::ConnectionChecker* Checker() override { return checker_.get(); }
  const CustomerQuery* Query() override { return query_.get(); }
  std::unique_ptr<FlowSource> NewFlowSource() override {
    stats::Manager* m = parts_.manager;
    // The callback gives a customer's connection count, or 0 when the manager has no record for
    // the key. It captures the manager's pointer and not `this`, so it needs only the manager to
    // stay alive.
    return NewConntrackFlowSource(parts_.interface_addresses, [m](const std::string& key) -> uint64_t {
      auto rec = m->Find(key);
      return rec ? rec->GetConnectionCount() : 0;
    });
  }
  void Start(const core::Context& ctx, core::TaskGroup& tasks, journal::Journal*) override {
    // The journal's holds come from the manager's flows: nothing more to tell it.
    tasks.Spawn([this, ctx] {
      // ctx was captured by copy, because the reference given to Start may be gone by the time
      // this task runs.
      core::NameThisThread("pw-conntrack");
      core::Error err = listener_->Start(ctx);
      // Cancellation and an expired deadline are how ctx ends a normal run, so only other errors
      // are logged.
      if (err && !err.Is(core::ErrCanceled()) && !err.Is(core::ErrDeadlineExceeded())) {
        parts_.logger->Error("Listener error: " + err.message());
      }
    });
  }
  void Close() override {
    if (core::Error err = listener_->Close()) parts_.logger->Warn("Listener close error: " + err.message());
  }

 private:
  ConntrackSourceParts parts_;
  std::unique_ptr<conntrack::EventSource> listener_;
  // Declared below listener_ so that it is destroyed first: it keeps a raw pointer to the
  // listener.
  std::unique_ptr<ListenerChecker> checker_;
  std::unique_ptr<CustomerQuery> query_;
};

class Det44Source : public Source {
 public:
  // The interval is copied because the mapping task needs it long after construction, and this
  // class keeps no reference to config.
  Det44Source(const config::Config& config, metrics::Collector* collector, core::Logger* logger)
      : poll_interval_(config.vpp.poll_interval),
        logger_(logger),
        vpp_(VPPSource::New(config, collector, logger)),
        query_(NewWindowQuery(collector)) {}

  health::ConnectionChecker* Checker() override { return vpp_->Checker(); }
  const CustomerQuery* Query() override { return query_.get(); }
  // The flow source is handed a raw pointer to the dumper that vpp_ owns, so it must not be used
  // after this object is gone.
  std::unique_ptr<FlowSource> NewFlowSource() override { return NewVPPFlowSource(vpp_->Dumper()); }
  void Start(const core::Context& ctx, core::TaskGroup& tasks, journal::Journal* journal) override {
    tasks.Spawn([this, ctx] {
      core::NameThisThread("pw-vpp");
      vpp_->Run(ctx);
    });
    // Without a journal only the poller runs. With one, a second task reads the mappings at the
    // same interval through the same dumper.
    if (journal) {
      // A deterministic NAT's journal is the history of its mappings.
      tasks.Spawn([this, ctx, journal] {
        core::NameThisThread("pw-vpp-maps");
        WatchMaps(ctx, vpp_->Binapi(), journal, poll_interval_, logger_);
      });
    }
  }
  // The poller, the mapping task and the drill-down share one dumper, so this closes the
  // connection for all three.
  void Close() override { vpp_->Close(); }

 private:
  const core::Duration poll_interval_;
  core::Logger* logger_;
  std::unique_ptr<VPPSource> vpp_;
  std::unique_ptr<CustomerQuery> query_;
};

}  // namespace

std::unique_ptr<Source> NewConntrackSource(ConntrackSourceParts parts) {
  return std::make_unique<ConntrackSource>(std::move(parts));
}

std::unique_ptr<Source> NewDet44Source(const config::Config& config, metrics::Collector* collector,
                                       core::Logger* logger) {
  return std::make_unique<Det44Source>(config, collector, logger);
}

}  // namespace portwarden::app
