/*
 * Builds rtnetlink requests and decodes the kernel's messages into Link and AddrUpdate values.
 * Each list or get function writes one request into a stack buffer and passes it to Request, whose
 * callback decodes the answers with ParseLink or ParseAddr; notifications go through the same two
 * parsers. Subscription::Run reads its socket until nothing is queued, then sleeps on the socket
 * and a wakeup together. It calls the handlers on its own thread, so a slow handler delays the
 * next read.
 */
#include "addrmon/rtnl.h"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/netlink.h"

namespace portwarden::addrmon {
namespace {

core::Error Sys(const std::string& what, int err) { return core::Error::New(what + ": " + std::strerror(err)); }

// The text of a string attribute, up to its NUL or the attribute's end.
std::string AttrString(const nlattr* a) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

// False only when the payload is too short for the fixed header, and then `out` is untouched. A
// message without a name still succeeds, with an empty name.
bool ParseLink(const nlmsghdr* nlh, Link& out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  core::NetlinkAttrs at(IFLA_MAX);
  at.Parse(nlh, sizeof(*ifi));
  out.index = ifi->ifi_index;
  out.name = at.tb[IFLA_IFNAME] ? AttrString(at.tb[IFLA_IFNAME]) : "";
  return true;
}

bool ParseAddr(const nlmsghdr* nlh, AddrUpdate& out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return false;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  core::NetlinkAttrs at(IFA_MAX);
  at.Parse(nlh, sizeof(*ifa));
  out.link_index = static_cast<int>(ifa->ifa_index);
  // Any type but RTM_NEWADDR counts as a removal, so callers must check that this is an address
  // message first.
  out.added = nlh->nlmsg_type == RTM_NEWADDR;
  // IFA_LOCAL is the interface's own address where it differs from IFA_ADDRESS
  // (point-to-point links).
  const nlattr* a = at.tb[IFA_LOCAL] ? at.tb[IFA_LOCAL] : at.tb[IFA_ADDRESS];
  // Cleared first, so a reused `out` cannot keep an earlier address. It stays empty when the
  // length does not suit the family: an AF_INET6 message with a 4-byte attribute yields no
  // address, yet the function returns true.
  out.ip = core::IPAddr();
  if (a) {
    auto len = mnl_attr_get_payload_len(a);
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
    if (ifa->ifa_family == AF_INET && len >= 4) out.ip = core::IPAddr::FromV4(p);
    if (ifa->ifa_family == AF_INET6 && len >= 16) out.ip = core::IPAddr::FromV6(p);
  }
  return true;
}

// Sends one request and runs `cb` for each answer until the end of the reply.
core::Error Request(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& cb) {
  return core::NetlinkRequest(NETLINK_ROUTE, req, "rtnetlink", cb);
}

}  // namespace

const core::Error& ErrNotificationsLost() {
  static const core::Error kE = core::Error::New("address notifications were lost (ENOBUFS)");
  return kE;
}

core::Result<std::vector<Link>> ListLinks() {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* g = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
  g->rtgen_family = AF_UNSPEC;
  std::vector<Link> links;
  core::Error err = Request(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    Link l;
    if (ParseLink(m, l)) links.push_back(std::move(l));
  });
  if (err) return err;
  return links;
}

core::Result<std::vector<core::IPAddr>> ListAddresses(int link_index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  // Unless a socket asks for strict checking, the kernel ignores this index in a dump and lists
  // the addresses of every link. The callback therefore compares the index itself: asked for link
  // 7, it drops an address on link 3.
  ifa->ifa_index = static_cast<uint32_t>(link_index);
  std::vector<core::IPAddr> out;
  core::Error err = Request(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    AddrUpdate u;
    if (ParseAddr(m, u) && u.link_index == link_index && !u.ip.empty()) out.push_back(u.ip);
  });
  if (err) return err;
  return out;
}

core::Result<Link> GetLinkByIndex(int link_index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  // No dump here: one link is one answer, without the end marker of a dump, so the requested
  // acknowledgement closes the reply.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = link_index;
  Link l;
  bool found = false;
  core::Error err = Request(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) found = ParseLink(m, l);
  });
  if (err) return err;
  // Reached when the request succeeded but brought no link message that could be decoded.
  if (!found) return core::Error::New("link " + std::to_string(link_index) + " not found");
  return l;
}

core::Result<std::unique_ptr<Subscription>> Subscription::Open() {
  auto sock = core::NetlinkSocket::Open(NETLINK_ROUTE, "rtnetlink",
                                        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK, true);
  if (!sock.ok()) return sock.error();
  auto wake = core::Wakeup::Open();
  if (!wake.ok()) return wake.error();
  return std::unique_ptr<Subscription>(new Subscription(std::move(*sock), std::move(*wake)));
}

Subscription::~Subscription() = default;

core::Error Subscription::Run(const std::function<void(const AddrUpdate&)>& on_addr,
                              const std::function<void(const Link&, bool)>& on_link, std::stop_token stop) {
  // Wakes a Run asleep in PollReadable when another thread requests the stop. If the stop came
  // earlier, the callback runs at once, here.
  std::stop_callback wake(stop, [this] { wake_.Signal(); });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Checked before each read, so a steady stream of notifications cannot hold off a stop.
    if (stop.stop_requested()) return core::Error();
    ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The receive queue overflowed and the missed changes cannot be read again; only a new scan
      // recovers them.
      if (errno == ENOBUFS) return ErrNotificationsLost();
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sys("rtnetlink receive", errno);
      // Sleeps only once the socket is drained. Either descriptor ends the wait, and the loop then
      // checks for a stop before reading again.
      if (auto r = core::PollReadable(sock_.fd(), wake_.fd()); !r.ok()) return r.error();
      continue;
    }
    DecodeNotifications(buf.data(), static_cast<size_t>(n), on_addr, on_link);
  }
}

void DecodeNotifications(const void* buf, size_t n, const std::function<void(const AddrUpdate&)>& on_addr,
                         const std::function<void(const Link&, bool)>& on_link) {
  core::NetlinkMessages msgs(buf, n);
  // One read can carry several messages, handled in the order they arrived.
  while (const nlmsghdr* m = msgs.Next()) {
    if (m->nlmsg_type == RTM_NEWADDR || m->nlmsg_type == RTM_DELADDR) {
      AddrUpdate u;
      if (ParseAddr(m, u)) on_addr(u);
    } else if (m->nlmsg_type == RTM_NEWLINK || m->nlmsg_type == RTM_DELLINK) {
      Link l;
      // RTM_NEWLINK also reports changes to an existing link, such as a rename, so false does not
      // mean the link is new.
      if (ParseLink(m, l)) on_link(l, m->nlmsg_type == RTM_DELLINK);
    }
  }
}

}  // namespace portwarden::addrmon
