// The reference for the daemon's start-up: one dump of the kernel's table (the
// daemon's own netlink client and decoder) computing the figures the daemon exports
// per customer (open flows and distinct translated ports), with nothing else: no
// queue, no flow table, no records. Prints the time and the totals.
//
//   ct_dumpcount        (inside the namespace whose table to read)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "conntrack/listener.h"
#include "conntrack/nfct.h"

using namespace portwarden;

namespace {

struct Figures {
  uint32_t flows = 0;
  std::vector<uint16_t> ports;
};

}  // namespace

int main() {
  const auto start = std::chrono::steady_clock::now();
  auto conn = conntrack::NfctConnection::Dial(conntrack::SocketSettings{});
  if (!conn.ok()) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    return 1;
  }
  std::unordered_map<core::IPAddr, Figures, core::IPAddrHash> customers;
  core::Error err = (*conn)->Dump([&](const conntrack::KernelFlow& flow) {
    auto e = conntrack::FlowToEvent(core::EventType::kNew, &flow);
    if (!e) return;
    Figures& f = customers[e->flow.original_source_ip];
    ++f.flows;
    if (e->flow.translated_source_port != 0) f.ports.push_back(e->flow.translated_source_port);
  });
  if (err) {
    std::fprintf(stderr, "dump: %s\n", err.message().c_str());
    return 1;
  }
  uint64_t flows = 0, ports = 0;
  for (auto& [ip, f] : customers) {
    std::sort(f.ports.begin(), f.ports.end());
    ports += static_cast<uint64_t>(std::unique(f.ports.begin(), f.ports.end()) - f.ports.begin());
    flows += f.flows;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("dump_s=%.3f customers=%zu flows=%llu ports=%llu\n", s, customers.size(),
              static_cast<unsigned long long>(flows), static_cast<unsigned long long>(ports));
  return 0;
}
