#pragma once
// Creates and destroys NAT'd UDP conntrack entries in the current network namespace,
// many requests to one sendto (for tests and the load generator). The reply tuple's
// destination is the translated source, as a real SNAT rule leaves it.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace portwarden::testing {

// A conntrack message's headers at `buf`: message `msg` (IPCTNL_MSG_CT_*) of the
// conntrack subsystem, `flags`, and the netfilter header of `family`.
inline nlmsghdr* PutCtHeader(void* buf, int msg, uint16_t flags, uint8_t family) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | msg;
  nlh->nlmsg_flags = flags;
  auto* nfh = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfh->nfgen_family = family;
  nfh->version = NFNETLINK_V0;
  return nlh;
}

// A conntrack tuple attribute (`type`: CTA_TUPLE_ORIG or CTA_TUPLE_REPLY) as the
// kernel nests it: addresses of `addr_len` bytes (4 or 16, network order), protocol,
// ports (host order).
inline void PutTuple(nlmsghdr* nlh, int type, const void* src, const void* dst, size_t addr_len, uint8_t proto,
                     uint16_t sport, uint16_t dport) {
  const bool v6 = addr_len == 16;
  nlattr* t = mnl_attr_nest_start(nlh, type);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  mnl_attr_put(nlh, v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC, addr_len, src);
  mnl_attr_put(nlh, v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST, addr_len, dst);
  mnl_attr_nest_end(nlh, ip);
  nlattr* p = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, proto);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(sport));
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dport));
  mnl_attr_nest_end(nlh, p);
  mnl_attr_nest_end(nlh, t);
}

// The same with IPv4 addresses in host order.
inline void PutV4Tuple(nlmsghdr* nlh, int type, uint32_t src, uint32_t dst, uint8_t proto, uint16_t sport,
                       uint16_t dport) {
  const uint32_t s = htonl(src), d = htonl(dst);
  PutTuple(nlh, type, &s, &d, 4, proto, sport, dport);
}

struct CtEntry {
  uint32_t inside;  // host order
  uint32_t remote;  // host order
  uint16_t inside_port;
  uint16_t remote_port;
  uint32_t nat_ip;  // host order
  uint16_t nat_port;
};

class CtBatch {
 public:
  // Without acknowledgements the kernel answers only failures, and Flush cannot
  // count refusals (the load generator's fastest mode).
  explicit CtBatch(bool ack = true) : ack_(ack) {
    nl_ = mnl_socket_open(NETLINK_NETFILTER);
    if (!nl_ || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) throw std::runtime_error("netlink socket");
    int size = 8 << 20;
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    buf_.resize(kBatch * 512);
  }
  ~CtBatch() {
    Flush();
    mnl_socket_close(nl_);
  }

  void Create(const CtEntry& e, uint32_t timeout_s = 600) { Add(e, IPCTNL_MSG_CT_NEW, timeout_s); }
  void Destroy(const CtEntry& e) { Add(e, IPCTNL_MSG_CT_DELETE, 0); }

  // Sends what is pending; returns the number of requests the kernel refused.
  int Flush() {
    if (used_ == 0) return 0;
    ssize_t rc = mnl_socket_sendto(nl_, buf_.data(), used_);
    used_ = 0;
    int sent = pending_;
    pending_ = 0;
    if (rc < 0) return sent;
    if (!ack_) return 0;
    // Collect the acknowledgements.
    int errors = 0, acks = 0;
    std::vector<char> rbuf(MNL_SOCKET_BUFFER_SIZE * 4);
    while (acks < sent) {
      ssize_t n = mnl_socket_recvfrom(nl_, rbuf.data(), rbuf.size());
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(rbuf.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
        if (m->nlmsg_type == NLMSG_ERROR) {
          ++acks;
          auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(m));
          if (err->error != 0) ++errors;
        }
      }
    }
    return errors;
  }

 private:
  static constexpr int kBatch = 32;

  void Add(const CtEntry& e, int msg, uint32_t timeout_s) {
    nlmsghdr* nlh = PutCtHeader(
        buf_.data() + used_, msg,
        NLM_F_REQUEST | (ack_ ? NLM_F_ACK : 0) | (msg == IPCTNL_MSG_CT_NEW ? NLM_F_CREATE | NLM_F_EXCL : 0), AF_INET);
    nlh->nlmsg_seq = ++seq_;
    PutV4Tuple(nlh, CTA_TUPLE_ORIG, e.inside, e.remote, IPPROTO_UDP, e.inside_port, e.remote_port);
    if (msg == IPCTNL_MSG_CT_NEW) {
      PutV4Tuple(nlh, CTA_TUPLE_REPLY, e.remote, e.nat_ip, IPPROTO_UDP, e.remote_port, e.nat_port);
      mnl_attr_put_u32(nlh, CTA_TIMEOUT, htonl(timeout_s));
    }
    used_ += NLMSG_ALIGN(nlh->nlmsg_len);
    if (++pending_ == kBatch) Flush();
  }

  bool ack_;
  mnl_socket* nl_;
  std::vector<char> buf_;
  size_t used_ = 0;
  int pending_ = 0;
  uint32_t seq_ = 1;
};

inline uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

}  // namespace portwarden::testing
