/*
 * Assembles the VPP pipeline: the poller is given the dumper to read sessions from, a callback
 * that fetches targets from the policy client, and a callback that passes snapshots to the peak
 * sink. The sink in turn writes to the metrics collector and pushes batches through the same
 * client. Parts owns all of these except the collector and logger, which the caller must keep
 * alive while the source is in use.
 */
#include "app/vppmode.h"

#include "policyapi/client.h"
#include "vppdet44/dumper.h"
#include "vppdet44/poller.h"
#include "vppdet44/sink.h"

namespace portwarden::app {

namespace {

// The metric set as the sink's customer-metric receiver.
class CollectorSink : public vppdet44::CustomerMetricsSink {
 public:
  explicit CollectorSink(metrics::Collector* c) : c_(c) {}
  void UpdateCustomerMetrics(std::vector<core::CustomerMetrics> list) override {
    c_->UpdateCustomerMetrics(std::move(list));
  }
  void UpdateTrackedCustomers(int64_t n) override { c_->UpdateTrackedCustomers(n); }

 private:
  metrics::Collector* c_;
};

// The dumper as the health endpoints' connection check.
class DumperChecker : public health::ConnectionChecker {
 public:
  explicit DumperChecker(const vppdet44::BinapiDumper* d) : d_(d) {}
  double GetBufferUsage() const override { return d_->GetBufferUsage(); }
  bool IsConnected() const override { return d_->IsConnected(); }

 private:
  const vppdet44::BinapiDumper* d_;
};

}  // namespace

// Members are destroyed from the bottom up: the poller goes first, then the sink, then the metrics
// adapter and client the sink uses, and the dumper last. Declare a new member below whatever it
// points to.
struct VPPSource::Parts {
  std::unique_ptr<vppdet44::BinapiDumper> dumper;
  std::unique_ptr<DumperChecker> checker;
  std::unique_ptr<policyapi::Client> client;
  std::unique_ptr<CollectorSink> metrics;
  std::unique_ptr<vppdet44::PeakSink> sink;
  vppdet44::Poller poller;
};

VPPSource::VPPSource(std::unique_ptr<Parts> p) : p_(std::move(p)) {}
// Defined here because deleting Parts through its unique_ptr needs the complete type, which the
// header only declares.
VPPSource::~VPPSource() = default;

std::unique_ptr<VPPSource> VPPSource::New(const config::Config& config, metrics::Collector* collector,
                                          core::Logger* logger) {
  auto p = std::make_unique<Parts>();
  p->dumper = std::make_unique<vppdet44::BinapiDumper>(config.vpp.api_socket, logger);
  p->checker = std::make_unique<DumperChecker>(p->dumper.get());
  p->client = policyapi::Client::NewScoped(config.vpp.portplan_url, config.vpp.portplan_token, config.vpp.node_name);
  p->metrics = std::make_unique<CollectorSink>(collector);
  // The callbacks capture plain pointers by value. These stay valid when p is moved into the
  // VPPSource, since the objects themselves do not move.
  policyapi::Client* client = p->client.get();
  p->sink = std::make_unique<vppdet44::PeakSink>(
      p->metrics.get(), config.gateway,
      [client](const core::Context& ctx, const core::Batch& b) { return client->Push(ctx, b); }, logger);
  vppdet44::PeakSink* sink = p->sink.get();
  p->poller.dumper = p->dumper.get();
  p->poller.targets = [client](const core::Context& ctx) -> core::Result<std::vector<core::Target>> {
    auto [list, err] = client->Targets(ctx);
    // The error is passed on and not turned into an empty list, so the poller can tell a failed
    // fetch from a node without targets.
    if (err) return err;
    return list;
  };
  p->poller.sink = [sink](const core::Context& ctx, core::Time start, core::Time end,
                          const std::vector<vppdet44::Snapshot>& snaps) { sink->Observe(ctx, start, end, snaps); };
  p->poller.interval = config.vpp.poll_interval;
  p->poller.log = logger;
  return std::unique_ptr<VPPSource>(new VPPSource(std::move(p)));
}

// Occupies the calling thread while the poller runs, so it belongs in a task of its own.
void VPPSource::Run(const core::Context& ctx) { p_->poller.Run(ctx); }
health::ConnectionChecker* VPPSource::Checker() { return p_->checker.get(); }
vppdet44::SessionDumper* VPPSource::Dumper() { return p_->dumper.get(); }
vppdet44::BinapiDumper* VPPSource::Binapi() { return p_->dumper.get(); }
// May be called while Run is still busy on another thread, so it closes the dumper but destroys
// nothing.
void VPPSource::Close() { p_->dumper->Close(); }

}  // namespace portwarden::app
