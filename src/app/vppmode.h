#pragma once
// The VPP deterministic-NAT mode, assembled: the session dumper on VPP's API socket,
// the policy service client, the peak sink writing the per-customer metrics, and the
// poller that drives them. Building it connects to nothing.
//
//   auto vpp = VPPSource::New(config, collector, logger);
//   tasks.Spawn([&] { vpp->Run(ctx); });     // polls until ctx ends
//   health uses vpp->Checker();              // connected after the first good dump
//   vpp->Close();                            // at shutdown: drops the VPP connection

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/logger.h"
#include "health/endpoints.h"
#include "vppdet44/dumper.h"
#include "metrics/collector.h"

namespace portwarden::app {

class VPPSource {
 public:
  static std::unique_ptr<VPPSource> New(const config::Config& config, metrics::Collector* collector,
                                        core::Logger* logger);
  ~VPPSource();

  void Run(const core::Context& ctx);
  health::ConnectionChecker* Checker();
  // The connection's dumper (dumps take turns on it).
  vppdet44::SessionDumper* Dumper();
  // The same, for the mappings.
  vppdet44::BinapiDumper* Binapi();
  void Close();

 private:
  struct Parts;
  explicit VPPSource(std::unique_ptr<Parts> p);
  std::unique_ptr<Parts> p_;
};

}  // namespace portwarden::app
