#include "conntrack/flow_event.h"

#include <chrono>
#include <cstring>

// Header-only: the hash is inlined into its one caller, nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace portwarden::conntrack {

uint64_t FlowIdentity(const KernelFlow& f) {
  // XXH3 over the conntrack id and the original tuple: every bit of the result depends
  // on every input byte (the flow table uses the low bits as they are), at a fraction
  // of the cost of a byte-at-a-time hash on every event (a third of it on an IPv6
  // tuple).
  uint8_t buf[11 + 16 + 16];
  const uint8_t src_len = static_cast<uint8_t>(f.orig.src.size());
  const uint8_t dst_len = static_cast<uint8_t>(f.orig.dst.size());
  std::memcpy(buf, &f.id, 4);
  buf[4] = f.orig.proto;
  buf[5] = src_len;
  buf[6] = dst_len;
  std::memcpy(buf + 7, &f.orig.sport, 2);
  std::memcpy(buf + 9, &f.orig.dport, 2);
  size_t n = 11;
  // Fixed-size copies (an address is 0, 4 or 16 bytes), so none is a call.
  auto put = [&](const core::IPAddr& a) {
    if (a.size() == 16) {
      std::memcpy(buf + n, a.data(), 16);
    } else if (a.size() == 4) {
      std::memcpy(buf + n, a.data(), 4);
    }
    n += a.size();
  };
  put(f.orig.src);
  put(f.orig.dst);
  const uint64_t h = XXH3_64bits(buf, n);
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
