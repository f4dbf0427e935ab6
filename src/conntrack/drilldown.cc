#include "conntrack/drilldown.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/netlink.h"

namespace portwarden::conntrack {
namespace {

// The kernel's flag for "match the original source address" in CTA_FILTER_ORIG_FLAGS
// (its CTA_FILTER_F_CTA_IP_SRC, not part of the exported headers).
constexpr uint32_t kFilterIPSource = 1u << 0;

// A dumped message with its status and TCP state; false when it is no flow.
bool DecodeDetail(const nlmsghdr* m, FlowDetail& d) {
  KernelEventKind kind;
  if (!DecodeConntrackMessage(m, kind, d.flow)) return false;
  d.status = 0;
  d.tcp_state = -1;
  core::NetlinkAttrs top(CTA_MAX);
  if (!top.Parse(m, sizeof(nfgenmsg))) return true;
  if (const nlattr* a = top.Get(CTA_STATUS, 4)) d.status = ntohl(mnl_attr_get_u32(a));
  if (top.tb[CTA_PROTOINFO]) {
    core::NetlinkAttrs info(CTA_PROTOINFO_MAX);
    if (info.ParseNested(top.tb[CTA_PROTOINFO]) && info.tb[CTA_PROTOINFO_TCP]) {
      core::NetlinkAttrs tcp(CTA_PROTOINFO_TCP_MAX);
      if (tcp.ParseNested(info.tb[CTA_PROTOINFO_TCP])) {
        if (const nlattr* s = tcp.Get(CTA_PROTOINFO_TCP_STATE, 1)) d.tcp_state = mnl_attr_get_u8(s);
      }
    }
  }
  return true;
}

core::Error Dump(const core::IPAddr* source, const std::function<void(const nlmsghdr*)>& each, std::stop_token stop) {
  char req[MNL_SOCKET_BUFFER_SIZE];
  // The filter matches within one family: the address's.
  const core::IPAddr a = source ? source->Unmap() : core::IPAddr();
  nlmsghdr* nlh = PutDumpRequest(req, !source ? AF_UNSPEC : a.Is4() ? AF_INET : AF_INET6);
  if (source) {
    nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    mnl_attr_put(nlh, a.Is4() ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, a.size(), a.data());
    mnl_attr_nest_end(nlh, ip);
    mnl_attr_nest_end(nlh, tuple);
    nlattr* filter = mnl_attr_nest_start(nlh, CTA_FILTER);
    mnl_attr_put_u32(nlh, CTA_FILTER_ORIG_FLAGS, kFilterIPSource);
    mnl_attr_nest_end(nlh, filter);
  }
  core::Error err = core::NetlinkRequest(NETLINK_NETFILTER, nlh, "flows dump", each, 256 * 1024, std::move(stop));
  if (err.Is(core::ErrNetlinkRequestStopped())) return ErrDumpStopped();
  return err;
}

}  // namespace

core::Result<DumpFilter> DumpFlowsFrom(const std::vector<core::IPAddr>& sources,
                                       const std::function<void(const FlowDetail&)>& fn, std::stop_token stop,
                                       uint64_t expected) {
  auto wanted = [&](const core::IPAddr& src) {
    return std::find(sources.begin(), sources.end(), src) != sources.end();
  };
  // The kernel's answers are held back until every dump has kept to its filter.
  std::vector<FlowDetail> kept;
  bool filtered = true;
  for (const auto& source : sources) {
    core::Error err = Dump(
        &source,
        [&](const nlmsghdr* m) {
          FlowDetail d;
          if (!filtered || !DecodeDetail(m, d)) return;
          if (!(d.flow.orig.src == source)) {
            filtered = false;  // the kernel ignored the filter
            return;
          }
          kept.push_back(std::move(d));
        },
        stop);
    if (err.Is(ErrDumpStopped())) return err;
    if (err) filtered = false;
    if (!filtered) break;
  }
  // An answer that contradicts the daemon's own count is not given as the kernel's.
  // Half: flows that end between the count and the dump do not send every
  // drill-down of a busy customer through the whole table.
  if (filtered && kept.size() * 2 < expected) filtered = false;
  if (filtered) {
    for (const auto& d : kept) fn(d);
    return DumpFilter::kKernel;
  }
  kept.clear();
  core::Error err = Dump(
      nullptr,
      [&](const nlmsghdr* m) {
        FlowDetail d;
        if (DecodeDetail(m, d) && d.flow.has_orig && wanted(d.flow.orig.src)) fn(d);
      },
      stop);
  if (err) return err;
  return DumpFilter::kDaemon;
}

const char* TCPStateName(int state) {
  switch (state) {
    case TCP_CONNTRACK_NONE:
      return "NONE";
    case TCP_CONNTRACK_SYN_SENT:
      return "SYN_SENT";
    case TCP_CONNTRACK_SYN_RECV:
      return "SYN_RECV";
    case TCP_CONNTRACK_ESTABLISHED:
      return "ESTABLISHED";
    case TCP_CONNTRACK_FIN_WAIT:
      return "FIN_WAIT";
    case TCP_CONNTRACK_CLOSE_WAIT:
      return "CLOSE_WAIT";
    case TCP_CONNTRACK_LAST_ACK:
      return "LAST_ACK";
    case TCP_CONNTRACK_TIME_WAIT:
      return "TIME_WAIT";
    case TCP_CONNTRACK_CLOSE:
      return "CLOSE";
    case TCP_CONNTRACK_SYN_SENT2:
      return "SYN_SENT2";
    default:
      return "UNKNOWN";
  }
}

}  // namespace portwarden::conntrack
