// Conntrack event datagrams as the subscription receives them: netlink messages with
// nested tuple attributes, any lengths.
#include <cstdint>
#include <cstring>
#include <memory>

#include "conntrack/nfct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly `size` bytes, so a read past the datagram is caught; new[] aligns it as a
  // receive buffer is.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  if (size) std::memcpy(buf.get(), data, size);
  uint64_t sink = 0;
  portwarden::conntrack::DecodeEventDatagram(
      buf.get(), size, [&](portwarden::conntrack::KernelEventKind kind, const portwarden::conntrack::KernelFlow* f) {
        sink += static_cast<uint64_t>(kind);
        if (f) sink += f->id + f->orig.sport + f->reply.dport + f->orig.src.String().size() + f->reply.dst.size();
      });
  return sink == 42 ? 0 : 0;
}
