#pragma once
// The port-holding journal wired into the daemon: the accounting's counted flows
// feed it (JournalFeed), and GET /journal answers who held a public address and port
// at a time (in VPP mode, the det44 mappings feed it instead, WatchMaps):
//   GET /journal?addr=203.0.113.7&port=40123&proto=tcp&time=2026-12-14T10:02:17Z&tolerance=2s
//   {"verdict": "unique", "addr": ..., "port": ..., "proto": "tcp", "time": ...,
//    "tolerance": "2s", "intervals": [{"customer": "10.0.0.5", "start": ..., "end": null,
//    "flags": [], "distance_seconds": 0}], "gaps": [{"start": ..., "end": ..., "reason": ...}]}
// proto defaults to tcp, tolerance to 2s (at most 1h); time is RFC 3339 with its
// offset. Without port: how many customers held any port of the address then
// ("customers", and "holds"; "port" null, no intervals listed). A bad parameter is a
// 400 that names it. Every lookup is logged at info level
// with who asked (client address, and the user when credentials came with it).

#include "core/logger.h"
#include "http/server.h"
#include "journal/journal.h"
#include "stats/manager.h"
#include "vppdet44/dumper.h"

namespace portwarden::app {

class JournalFeed : public stats::FlowObserver {
 public:
  explicit JournalFeed(journal::Journal* j) : j_(j) {}
  uint32_t FlowBegan(uint64_t key, const core::Flow& flow, core::Time now, bool seen_late) override {
    static_assert(journal::Journal::kMaxTag <= kMaxObserverTag);
    return j_->FlowBegan(key, journal::PortKey{flow.translated_source_ip, flow.protocol, flow.translated_source_port},
                         flow.original_source_ip, now, seen_late);
  }
  void FlowEnded(uint64_t key, uint32_t tag, core::Time now, bool seen_late) override {
    j_->FlowEnded(key, tag, now, seen_late);
  }
  void Reconciled(core::Time begin, core::Time end) override { j_->Untrusted(begin, end, "reconciliation"); }

 private:
  journal::Journal* j_;
};

// The route's handler (without its access check, which the caller puts in front).
http::HttpHandler JournalHandler(journal::Journal* journal, core::Logger* logger);

// With a deterministic NAT: reads VPP's det44 mappings at once and then every
// `interval` until ctx ends, into the journal. A failed read is logged when reads
// start failing ("Journal: det44 mappings not read") and when they work again; a
// change of the mappings is logged with their number.
void WatchMaps(const core::Context& ctx, vppdet44::BinapiDumper* dumper, journal::Journal* journal,
               core::Duration interval, core::Logger* logger);

}  // namespace portwarden::app
