#include "conntrack/flow_event.h"

#include <chrono>

namespace portwarden::conntrack {

uint64_t FlowIdentity(const KernelFlow& f) {
  // FNV-1a over the conntrack id and the original tuple, then a final mix so that
  // every bit of the result depends on every input byte (the flow table uses the low
  // bits as they are).
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  const uint8_t head[10] = {static_cast<uint8_t>(f.id >> 24),
                            static_cast<uint8_t>(f.id >> 16),
                            static_cast<uint8_t>(f.id >> 8),
                            static_cast<uint8_t>(f.id),
                            f.orig.proto,
                            static_cast<uint8_t>(f.orig.src.size()),
                            static_cast<uint8_t>(f.orig.sport >> 8),
                            static_cast<uint8_t>(f.orig.sport),
                            static_cast<uint8_t>(f.orig.dport >> 8),
                            static_cast<uint8_t>(f.orig.dport)};
  mix(head, sizeof head);
  mix(f.orig.src.data(), f.orig.src.size());
  mix(f.orig.dst.data(), f.orig.dst.size());
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h ? h : 1;
}

std::optional<Event> FlowToEvent(EventType type, const KernelFlow* flow) {
  if (!flow || !flow->has_orig || flow->orig.src.empty() || flow->orig.dst.empty()) return std::nullopt;
  Event e;
  e.type = type;
  e.timestamp = std::chrono::system_clock::now();
  e.flow.original_source_ip = flow->orig.src;
  e.flow.original_dest_ip = flow->orig.dst;
  e.flow.protocol = flow->orig.proto;
  e.flow.original_dest_port = flow->orig.dport;
  if (flow->has_reply && !flow->reply.dst.empty()) {
    e.flow.translated_source_ip = flow->reply.dst;
    e.flow.translated_source_port = flow->reply.dport;
  }
  e.flow_id = FlowIdentity(*flow);
  return e;
}

}  // namespace portwarden::conntrack
