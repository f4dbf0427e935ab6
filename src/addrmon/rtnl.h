#pragma once
// The few rtnetlink operations the address monitor needs, over libmnl: list links,
// list addresses, get a link by index, and follow address and link notifications.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/netlink.h"
#include "core/ip.h"

namespace portwarden::addrmon {

struct Link {
  int index = 0;
  std::string name;
};

struct AddrUpdate {
  int link_index = 0;
  core::IPAddr ip;  // empty when the message carried none
  bool added = false;
};

core::Result<std::vector<Link>> ListLinks();
// Addresses of every family on the link with this index.
core::Result<std::vector<core::IPAddr>> ListAddresses(int link_index);
core::Result<Link> GetLinkByIndex(int link_index);

// Decodes one buffer of notifications as read from the socket: address messages go to
// `on_addr`, link messages to `on_link` (with `removed` for a deletion); any other or
// malformed message is skipped.
void DecodeNotifications(const void* buf, size_t len, const std::function<void(const AddrUpdate&)>& on_addr,
                         const std::function<void(const Link&, bool removed)>& on_link);

// Returned by Subscription::Run when the kernel dropped notifications (ENOBUFS).
const core::Error& ErrNotificationsLost();

// A subscription to IPv4/IPv6 address changes and link changes.
class Subscription {
 public:
  static core::Result<std::unique_ptr<Subscription>> Open();
  ~Subscription();
  // Calls the handlers for each notification until `stop` is requested (success) or
  // the socket fails (the error). After ErrNotificationsLost it may be run again.
  core::Error Run(const std::function<void(const AddrUpdate&)>& on_addr,
                  const std::function<void(const Link&, bool removed)>& on_link, std::stop_token stop);

 private:
  Subscription(core::NetlinkSocket sock, core::Wakeup wake) : sock_(std::move(sock)), wake_(std::move(wake)) {}
  core::NetlinkSocket sock_;
  core::Wakeup wake_;
};

}  // namespace portwarden::addrmon
