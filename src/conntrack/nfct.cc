#include "conntrack/nfct.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_compat.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/mutex.h"
#include "core/netlink.h"

namespace portwarden::conntrack {
namespace {

core::Error Sys(const char* what, int err) { return core::Error::New(std::string(what) + ": " + std::strerror(err)); }

bool DecodeTuple(const nlattr* tuple, KernelTuple& t) {
  core::NetlinkAttrs tt(CTA_TUPLE_MAX);
  if (!tt.ParseNested(tuple)) return false;
  if (tt.tb[CTA_TUPLE_IP]) {
    core::NetlinkAttrs ip(CTA_IP_MAX);
    if (!ip.ParseNested(tt.tb[CTA_TUPLE_IP])) return false;
    auto addr = [&](int v4, int v6) -> core::IPAddr {
      if (const nlattr* a = ip.Get(v4, 4))
        return core::IPAddr::FromV4(static_cast<const uint8_t*>(mnl_attr_get_payload(a)));
      if (const nlattr* a = ip.Get(v6, 16))
        return core::IPAddr::FromV6(static_cast<const uint8_t*>(mnl_attr_get_payload(a)));
      return core::IPAddr();
    };
    t.src = addr(CTA_IP_V4_SRC, CTA_IP_V6_SRC);
    t.dst = addr(CTA_IP_V4_DST, CTA_IP_V6_DST);
  }
  if (tt.tb[CTA_TUPLE_PROTO]) {
    core::NetlinkAttrs p(CTA_PROTO_MAX);
    if (!p.ParseNested(tt.tb[CTA_TUPLE_PROTO])) return false;
    // A value attribute shorter than its type is ignored rather than read past.
    if (const nlattr* a = p.Get(CTA_PROTO_NUM, 1)) t.proto = mnl_attr_get_u8(a);
    if (const nlattr* a = p.Get(CTA_PROTO_SRC_PORT, 2)) t.sport = ntohs(mnl_attr_get_u16(a));
    if (const nlattr* a = p.Get(CTA_PROTO_DST_PORT, 2)) t.dport = ntohs(mnl_attr_get_u16(a));
  }
  return true;
}

}  // namespace

const core::Error& ErrSubscribeFailed() {
  static const core::Error kE = core::Error::New("cannot join the conntrack event groups");
  return kE;
}

const core::Error& ErrDumpStopped() {
  static const core::Error kE = core::Error::New("dump stopped");
  return kE;
}

const core::Error& ErrEventsLost() {
  static const core::Error kE = core::Error::New("netlink receive buffer overflowed: events were lost (ENOBUFS)");
  return kE;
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
  core::NetlinkAttrs top(CTA_MAX);
  if (!top.Parse(nlh, sizeof(nfgenmsg))) return false;
  if (top.tb[CTA_TUPLE_ORIG]) flow.has_orig = DecodeTuple(top.tb[CTA_TUPLE_ORIG], flow.orig);
  if (top.tb[CTA_TUPLE_REPLY]) flow.has_reply = DecodeTuple(top.tb[CTA_TUPLE_REPLY], flow.reply);
  if (const nlattr* a = top.Get(CTA_ID, 4)) flow.id = ntohl(mnl_attr_get_u32(a));
  return true;
}

core::Result<std::unique_ptr<NfctConnection>> NfctConnection::Dial(const SocketSettings& settings) {
  // Groups are joined by Listen: a dump on this socket must come first.
  auto sock = core::NetlinkSocket::Open(NETLINK_NETFILTER, "", 0, false, settings.receive_buffer);
  if (!sock.ok()) return sock.error();
  auto wake = core::Wakeup::Open();
  if (!wake.ok()) return wake.error();
  const uint32_t portid = sock->portid();
  return std::unique_ptr<NfctConnection>(
      new NfctConnection(sock->Release(), portid, std::move(*wake), settings.subscribe_updates));
}

NfctConnection::~NfctConnection() { (void)Close(); }  // a destructor has no one to tell

void NfctConnection::CloseSocketLocked() {
  if (!fd_open_) return;
  fd_open_ = false;
  if (::close(fd_) != 0) close_errno_ = errno;
}

core::Error NfctConnection::Close() {
  core::LockGuard lock(mu_);
  if (closed_) return core::Error();
  closed_ = true;
  wake_.Signal();
  if (!listening_) CloseSocketLocked();
  return close_errno_ == 0 ? core::Error() : Sys("close", close_errno_);
}

nlmsghdr* PutDumpRequest(void* buf, uint8_t family) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* nfh = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfh->nfgen_family = family;
  nfh->version = NFNETLINK_V0;
  nfh->res_id = 0;
  return nlh;
}

core::Error NfctConnection::Dump(const FlowFunc& fn, std::stop_token stop) {
  char req[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = PutDumpRequest(req, AF_UNSPEC);
  core::Error err = core::NetlinkRequest(
      NETLINK_NETFILTER, nlh, "dump",
      [&](const nlmsghdr* m) {
        KernelEventKind kind;
        KernelFlow flow;
        if (DecodeConntrackMessage(m, kind, flow)) fn(flow);
      },
      256 * 1024, std::move(stop));
  if (err.Is(core::ErrNetlinkRequestStopped())) return ErrDumpStopped();
  return err;
}

core::Error NfctConnection::Listen(const EventFunc& fn, std::stop_token stop, const IdleFunc& idle) {
  {
    core::LockGuard lock(mu_);
    if (closed_) return core::Error::New("connection closed");
    listening_ = true;
  }
  struct Leave {
    NfctConnection* c;
    ~Leave() {
      core::LockGuard lock(c->mu_);
      c->listening_ = false;
      if (c->closed_) c->CloseSocketLocked();
    }
  } leave{this};
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_pid = portid_;
  sa.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_DESTROY | (updates_ ? NF_NETLINK_CONNTRACK_UPDATE : 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Error::WithCause(std::string("joining conntrack groups: ") + std::strerror(errno),
                                  ErrSubscribeFailed());
  }
  std::stop_callback wake_on_stop(stop, [this] { wake_.Signal(); });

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
  // Wake-ups, not bytes, are what a subscriber costs at a gateway's usual rates: each
  // costs a poll, a receive and the processing task's wake-up, for the one or two
  // events a flow's packet brings. So once the socket is drained, the next read waits
  // a linger of kLinger (the kernel keeps what arrives meanwhile) and takes it all in
  // one batch; only a read that finds nothing after a linger sleeps until the next
  // event. Events are then at most kLinger late, and a full batch is followed by
  // another read at once. At a few thousand events a second a 1 ms linger still
  // woke both tasks for every few events (twice the CPU per event of a bare
  // subscriber's blocking reads); 4 ms takes them a few dozen at a time, and the
  // receive buffer holds far more than 4 ms of any rate.
  constexpr int kLingerMs = 4;
  // Waits for the next event (or the linger) with the socket drained; false when the
  // connection was closed or stopped meanwhile, with `out` telling which.
  core::Error out;
  auto sleep = [&](bool linger) -> bool {
    if (idle) idle(true);
    bool go_on = true;
    if (linger) {
      pollfd w = {wake_.fd(), POLLIN, 0};
      int r = ::poll(&w, 1, kLingerMs);
      if (r < 0 && errno != EINTR) {
        out = Sys("poll", errno);
        go_on = false;
      } else if (r > 0) {
        go_on = false;
        if (!stop.stop_requested()) out = core::Error::New("connection closed");
      }
    } else {
      auto readable = core::PollReadable(fd_, wake_.fd());
      if (!readable.ok()) {
        out = readable.error();
        go_on = false;
      } else if (!*readable) {
        go_on = false;
        if (!stop.stop_requested()) out = core::Error::New("connection closed");
      }
    }
    if (idle) idle(false);
    return go_on;
  };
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
      // Nothing came during a linger (or before it): sleep until the next event.
      if (!sleep(false)) return out;
      continue;
    }
    for (int i = 0; i < n; ++i) DecodeEventDatagram(bufs.data() + i * kSize, msgs[i].msg_len, fn);
    // A short batch drained the socket (recvmmsg stops at the first empty read).
    if (n < kBatch && !sleep(true)) return out;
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
