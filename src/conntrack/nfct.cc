#include "conntrack/nfct.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_compat.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/netlink.h"

namespace portwarden::conntrack {
namespace {

core::Error Sys(const char* what, int err) {
  return core::Error::New(std::string(what) + ": " + std::strerror(err));
}

struct AttrTable {
  const nlattr* tb[CTA_MAX + 1 > CTA_TUPLE_MAX + 1 ? CTA_MAX + 1 : CTA_TUPLE_MAX + 1];
  int max;
};

int CollectAttr(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  int type = mnl_attr_get_type(attr);
  if (type <= t->max) t->tb[type] = attr;
  return MNL_CB_OK;
}

bool Nested(const nlattr* parent, int max, AttrTable& out) {
  std::memset(out.tb, 0, sizeof out.tb);
  out.max = max;
  return mnl_attr_parse_nested(parent, CollectAttr, &out) >= 0;
}

bool DecodeTuple(const nlattr* tuple, KernelTuple& t) {
  AttrTable tt;
  if (!Nested(tuple, CTA_TUPLE_MAX, tt)) return false;
  if (tt.tb[CTA_TUPLE_IP]) {
    AttrTable ip;
    if (!Nested(tt.tb[CTA_TUPLE_IP], CTA_IP_MAX, ip)) return false;
    auto addr = [&](int v4, int v6) -> core::IPAddr {
      if (ip.tb[v4] && mnl_attr_get_payload_len(ip.tb[v4]) >= 4) {
        return core::IPAddr::FromV4(static_cast<const uint8_t*>(mnl_attr_get_payload(ip.tb[v4])));
      }
      if (ip.tb[v6] && mnl_attr_get_payload_len(ip.tb[v6]) >= 16) {
        return core::IPAddr::FromV6(static_cast<const uint8_t*>(mnl_attr_get_payload(ip.tb[v6])));
      }
      return core::IPAddr();
    };
    t.src = addr(CTA_IP_V4_SRC, CTA_IP_V6_SRC);
    t.dst = addr(CTA_IP_V4_DST, CTA_IP_V6_DST);
  }
  if (tt.tb[CTA_TUPLE_PROTO]) {
    AttrTable p;
    if (!Nested(tt.tb[CTA_TUPLE_PROTO], CTA_PROTO_MAX, p)) return false;
    // A value attribute shorter than its type is ignored rather than read past.
    auto has = [&](int type, size_t size) { return p.tb[type] && mnl_attr_get_payload_len(p.tb[type]) >= size; };
    if (has(CTA_PROTO_NUM, 1)) t.proto = mnl_attr_get_u8(p.tb[CTA_PROTO_NUM]);
    if (has(CTA_PROTO_SRC_PORT, 2)) t.sport = ntohs(mnl_attr_get_u16(p.tb[CTA_PROTO_SRC_PORT]));
    if (has(CTA_PROTO_DST_PORT, 2)) t.dport = ntohs(mnl_attr_get_u16(p.tb[CTA_PROTO_DST_PORT]));
  }
  return true;
}

}  // namespace

const core::Error& ErrSubscribeFailed() {
  static const core::Error e = core::Error::New("cannot join the conntrack event groups");
  return e;
}

const core::Error& ErrDumpStopped() {
  static const core::Error e = core::Error::New("dump stopped");
  return e;
}

const core::Error& ErrEventsLost() {
  static const core::Error e = core::Error::New("netlink receive buffer overflowed: events were lost (ENOBUFS)");
  return e;
}

bool DecodeConntrackMessage(const void* p, KernelEventKind& kind, KernelFlow& flow) {
  const auto* nlh = static_cast<const nlmsghdr*>(p);
  if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_CTNETLINK) return false;
  const int msg = NFNL_MSG_TYPE(nlh->nlmsg_type);
  if (msg == IPCTNL_MSG_CT_NEW) {
    kind = (nlh->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL)) ? KernelEventKind::kNew : KernelEventKind::kUpdate;
  } else if (msg == IPCTNL_MSG_CT_DELETE) {
    kind = KernelEventKind::kDestroy;
  } else {
    kind = KernelEventKind::kOther;
  }
  flow = KernelFlow{};
  AttrTable top;
  std::memset(top.tb, 0, sizeof top.tb);
  top.max = CTA_MAX;
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), CollectAttr, &top) < 0) return false;
  if (top.tb[CTA_TUPLE_ORIG]) flow.has_orig = DecodeTuple(top.tb[CTA_TUPLE_ORIG], flow.orig);
  if (top.tb[CTA_TUPLE_REPLY]) flow.has_reply = DecodeTuple(top.tb[CTA_TUPLE_REPLY], flow.reply);
  if (top.tb[CTA_ID] && mnl_attr_get_payload_len(top.tb[CTA_ID]) >= 4) flow.id = ntohl(mnl_attr_get_u32(top.tb[CTA_ID]));
  return true;
}

core::Result<std::unique_ptr<NfctConnection>> NfctConnection::Dial(const SocketSettings& settings) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Sys("socket", errno);
  if (settings.receive_buffer > 0) {
    int size = settings.receive_buffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Sys("bind", err);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Sys("eventfd", err);
  }
  return std::unique_ptr<NfctConnection>(new NfctConnection(fd, sa.nl_pid, wake));
}

NfctConnection::~NfctConnection() {
  Close();
  ::close(wake_fd_);
}

void NfctConnection::CloseSocketLocked() {
  if (!fd_open_) return;
  fd_open_ = false;
  if (::close(fd_) != 0) close_errno_ = errno;
}

core::Error NfctConnection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return core::Error();
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (!listening_) CloseSocketLocked();
  return close_errno_ == 0 ? core::Error() : Sys("close", close_errno_);
}

core::Error NfctConnection::Dump(const FlowFunc& fn, std::stop_token stop) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl) return Sys("dump socket", errno);
  struct Closer {
    mnl_socket* nl;
    ~Closer() { mnl_socket_close(nl); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Sys("dump bind", errno);
  std::vector<char> buf(256 * 1024);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const uint32_t seq = static_cast<uint32_t>(::time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* nfh = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfh->nfgen_family = AF_UNSPEC;
  nfh->version = NFNETLINK_V0;
  nfh->res_id = 0;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Sys("dump request", errno);
  const uint32_t portid = mnl_socket_get_portid(nl);
  struct Ctx {
    const FlowFunc* fn;
  } ctx{&fn};
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    KernelEventKind kind;
    KernelFlow flow;
    if (DecodeConntrackMessage(m, kind, flow)) (*static_cast<Ctx*>(data)->fn)(flow);
    return MNL_CB_OK;
  };
  for (;;) {
    if (stop.stop_requested()) return ErrDumpStopped();
    pollfd pfd{mnl_socket_get_fd(nl), POLLIN, 0};
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return Sys("dump poll", errno);
    if (ready <= 0) continue;
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("dump receive", errno);
    }
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &ctx);
    if (rc == MNL_CB_STOP) return core::Error();
    if (rc == MNL_CB_ERROR) return Sys("dump", errno);
  }
}

core::Error NfctConnection::Listen(const EventFunc& fn, std::stop_token stop, const IdleFunc& idle) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Error::New("connection closed");
    listening_ = true;
  }
  struct Leave {
    NfctConnection* c;
    ~Leave() {
      std::lock_guard lock(c->mu_);
      c->listening_ = false;
      if (c->closed_) c->CloseSocketLocked();
    }
  } leave{this};
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_pid = portid_;
  sa.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Error::WithCause(std::string("joining conntrack groups: ") + std::strerror(errno),
                                  ErrSubscribeFailed());
  }
  std::stop_callback wake_on_stop(stop, [this] {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  });

  constexpr int kBatch = 64;
  constexpr size_t kSize = 8192;
  std::vector<char> bufs(kBatch * kSize);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iovs[i] = {bufs.data() + i * kSize, kSize};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (stop.stop_requested()) return core::Error();
    int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == ENOBUFS) {
        // The socket still works: what was lost is for the caller to repair.
        fn(KernelEventKind::kLost, nullptr);
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) return Sys("receive", err);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (idle) idle(true);
      const int ready = ::poll(fds, 2, -1);
      const int poll_errno = errno;
      if (idle) idle(false);
      if (ready < 0 && poll_errno != EINTR) return Sys("poll", poll_errno);
      if (fds[1].revents) {
        if (stop.stop_requested()) return core::Error();
        return core::Error::New("connection closed");
      }
      continue;  // readable, or a pending socket error (ENOBUFS) that recv reports
    }
    for (int i = 0; i < n; ++i) DecodeEventDatagram(bufs.data() + i * kSize, msgs[i].msg_len, fn);
  }
}

void DecodeEventDatagram(const void* buf, size_t size, const NfctConnection::EventFunc& fn) {
  KernelEventKind kind;
  KernelFlow flow;
  core::NetlinkMessages msgs(buf, size);
  while (const nlmsghdr* nlh = msgs.Next()) {
    if (nlh->nlmsg_type != NLMSG_ERROR && nlh->nlmsg_type != NLMSG_DONE && nlh->nlmsg_type != NLMSG_NOOP &&
        DecodeConntrackMessage(nlh, kind, flow)) {
      fn(kind, flow.has_orig ? &flow : nullptr);
    }
  }
}

}  // namespace portwarden::conntrack
