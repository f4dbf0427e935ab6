// Rtnetlink notifications as the address monitor receives them: address and link
// messages with their attributes, any lengths.
#include <cstdint>
#include <cstring>
#include <memory>

#include "addrmon/rtnl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly `size` bytes, so a read past the datagram is caught; new[] aligns it as a
  // receive buffer is.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  if (size) std::memcpy(buf.get(), data, size);
  size_t sink = 0;
  portwarden::addrmon::DecodeNotifications(
      buf.get(), size, [&](const portwarden::addrmon::AddrUpdate& u) { sink += u.ip.String().size() + u.link_index; },
      [&](const portwarden::addrmon::Link& l, bool removed) { sink += l.name.size() + removed; });
  return sink == 42 ? 0 : 0;
}
