#include "addrmon/rtnl.h"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/netlink.h"

namespace portwarden::addrmon {
namespace {

core::Error Sys(const std::string& what, int err) {
  return core::Error::New(what + ": " + std::strerror(err));
}

struct Attrs {
  const nlattr* tb[64];
};

int Collect(const nlattr* a, void* data) {
  int type = mnl_attr_get_type(a);
  if (type < 64) static_cast<Attrs*>(data)->tb[type] = a;
  return MNL_CB_OK;
}

// The text of a string attribute, up to its NUL or the attribute's end.
std::string AttrString(const nlattr* a) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

bool ParseLink(const nlmsghdr* nlh, Link& out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs at{};
  mnl_attr_parse(nlh, sizeof(*ifi), Collect, &at);
  out.index = ifi->ifi_index;
  out.name = at.tb[IFLA_IFNAME] ? AttrString(at.tb[IFLA_IFNAME]) : "";
  return true;
}

bool ParseAddr(const nlmsghdr* nlh, AddrUpdate& out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return false;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs at{};
  mnl_attr_parse(nlh, sizeof(*ifa), Collect, &at);
  out.link_index = static_cast<int>(ifa->ifa_index);
  out.added = nlh->nlmsg_type == RTM_NEWADDR;
  // IFA_LOCAL is the interface's own address where it differs from IFA_ADDRESS
  // (point-to-point links).
  const nlattr* a = at.tb[IFA_LOCAL] ? at.tb[IFA_LOCAL] : at.tb[IFA_ADDRESS];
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
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                       mnl_socket_close);
  if (!nl) return Sys("rtnetlink socket", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Sys("rtnetlink bind", errno);
  req->nlmsg_seq = static_cast<uint32_t>(::time(nullptr));
  if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0) return Sys("rtnetlink request", errno);
  std::vector<char> buf(64 * 1024);
  const uint32_t portid = mnl_socket_get_portid(nl.get());
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* cb;
  } ctx{&cb};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("rtnetlink receive", errno);
    }
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), req->nlmsg_seq, portid,
                        [](const nlmsghdr* m, void* d) -> int {
                          (*static_cast<Ctx*>(d)->cb)(m);
                          return MNL_CB_OK;
                        },
                        &ctx);
    if (rc == MNL_CB_ERROR) return Sys("rtnetlink", errno);
    if (rc == MNL_CB_STOP || !(req->nlmsg_flags & NLM_F_DUMP)) return core::Error();
  }
}

}  // namespace

const core::Error& ErrNotificationsLost() {
  static const core::Error e = core::Error::New("address notifications were lost (ENOBUFS)");
  return e;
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
  if (!found) return core::Error::New("link " + std::to_string(link_index) + " not found");
  return l;
}

core::Result<std::unique_ptr<Subscription>> Subscription::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Sys("rtnetlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Sys("rtnetlink subscribe", err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Sys("eventfd", err);
  }
  return std::unique_ptr<Subscription>(new Subscription(fd, wake));
}

Subscription::~Subscription() {
  ::close(fd_);
  ::close(wake_);
}

core::Error Subscription::Run(const std::function<void(const AddrUpdate&)>& on_addr,
                              const std::function<void(const Link&, bool)>& on_link, std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (stop.stop_requested()) return core::Error();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return ErrNotificationsLost();
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sys("rtnetlink receive", errno);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Sys("poll", errno);
      continue;
    }
    DecodeNotifications(buf.data(), static_cast<size_t>(n), on_addr, on_link);
  }
}

void DecodeNotifications(const void* buf, size_t n, const std::function<void(const AddrUpdate&)>& on_addr,
                         const std::function<void(const Link&, bool)>& on_link) {
  core::NetlinkMessages msgs(buf, n);
  while (const nlmsghdr* m = msgs.Next()) {
    if (m->nlmsg_type == RTM_NEWADDR || m->nlmsg_type == RTM_DELADDR) {
      AddrUpdate u;
      if (ParseAddr(m, u)) on_addr(u);
    } else if (m->nlmsg_type == RTM_NEWLINK || m->nlmsg_type == RTM_DELLINK) {
      Link l;
      if (ParseLink(m, l)) on_link(l, m->nlmsg_type == RTM_DELLINK);
    }
  }
}

}  // namespace portwarden::addrmon
