#pragma once
// The seam between the two modes: what the application needs of its event source,
// whichever it is (the kernel's connection tracking, or a VPP dataplane's det44
// sessions). Application::New builds one and never asks again which.
//
//   auto source = NewConntrackSource(deps);    // or NewDet44Source(config, collector, logger)
//   source->Checker();  source->Query();  source->NewFlowSource();  // health, routes
//   source->Start(ctx, tasks, journal);        // its tasks, until ctx ends
//   source->Close();                           // at shutdown, before the tasks are waited for

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/customers.h"
#include "app/drilldown.h"
#include "config/config.h"
#include "conntrack/event_source.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "health/endpoints.h"
#include "journal/journal.h"
#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::app {

class Source {
 public:
  virtual ~Source() = default;
  // Whether the source is connected (readiness), and how full its queue is.
  virtual health::ConnectionChecker* Checker() = 0;
  // The customers as the /customers routes read them.
  virtual const CustomerQuery* Query() = 0;
  // One customer's flows, for the drill-down.
  virtual std::unique_ptr<FlowSource> NewFlowSource() = 0;
  // Starts the source's tasks in `tasks`, running until `ctx` ends. `journal` (null
  // when off) is told what it keeps of this source beyond the flows the statistics
  // manager reports.
  virtual void Start(const core::Context& ctx, core::TaskGroup& tasks, journal::Journal* journal) = 0;
  // Stops taking events (problems are logged): the tasks end soon after.
  virtual void Close() = 0;
};

// What the conntrack source is built from.
struct ConntrackSourceParts {
  const config::Config* config = nullptr;
  stats::Manager* manager = nullptr;
  metrics::Collector* collector = nullptr;
  core::Logger* logger = nullptr;
  // The configuration in force (limits change with reloads).
  std::function<config::ConfigPtr()> current;
  // The addresses of an interface customer, for its drill-down.
  std::function<std::vector<std::string>(const std::string& id)> interface_addresses;
  conntrack::ListenerFactory listener_factory;  // null: the kernel's listener
};

std::unique_ptr<Source> NewConntrackSource(ConntrackSourceParts parts);
// The vpp-det44 mode: its poller writes the per-customer series itself. Connects to
// nothing until started.
std::unique_ptr<Source> NewDet44Source(const config::Config& config, metrics::Collector* collector,
                                       core::Logger* logger);

}  // namespace portwarden::app
