// Runs a fixed number of events through the statistics manager, for instruction
// counts that repeat (callgrind): the difference between two runs of N and 2N
// iterations, divided by the events of N iterations, is the cost of one event.
//
//   valgrind --tool=callgrind bench/event_cost newport 100000
//   bench/ipe.sh build/bench/event_cost            (all modes, instructions per event)
// Modes: newport (an existing customer opens a connection on a new port and closes
// it), held (the same on a port it holds), newcustomer (first event of a customer),
// flowid4 and flowid6 (the identity of a kernel flow, made for every event the
// subscription reads, of an IPv4 or an IPv6 tuple), decode (the decoding of one
// kernel event message of a translated UDP flow, with the attributes the kernel sends).
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conntrack/flow_event.h"
#include "conntrack/nfct.h"
#include "stats/manager.h"
#include "support/ct_batch.h"

using namespace portwarden;

namespace {

// The flow identity of (customer, port, instance), as the kernel's would be: mixed.
uint64_t FlowID(uint32_t customer, uint16_t port, uint32_t instance) {
  uint64_t x = (uint64_t{customer} << 32 | uint64_t{port} << 16) + instance + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return (x ^ (x >> 31)) | 1;
}

core::IPAddr Customer(uint32_t customer) {
  return core::IPAddr::V4(10, static_cast<uint8_t>(customer >> 16), static_cast<uint8_t>(customer >> 8),
                          static_cast<uint8_t>(customer));
}

// Only the source, the port and the identity change from event to event; the rest is
// set once, so the loop measures the manager rather than the making of events.
stats::Event Template() {
  stats::Event e;
  e.flow.original_dest_ip = core::IPAddr::V4(192, 0, 2, 1);
  e.flow.original_dest_port = 443;
  e.flow.translated_source_ip = core::IPAddr::V4(100, 64, 0, 1);
  e.flow.protocol = 6;
  return e;
}

void Set(stats::Event& e, stats::EventType t, const core::IPAddr& src, uint32_t customer, uint16_t port,
         uint32_t instance) {
  e.type = t;
  e.flow.original_source_ip = src;
  e.flow.translated_source_port = port;
#ifndef PW_NO_FLOW_ID
  e.flow_id = FlowID(customer, port, instance);
#else
  (void)customer;
  (void)instance;
#endif
}

// A new-flow event as the kernel sends it for a translated UDP flow.
size_t PutNewEvent(char* buf, uint32_t id, uint16_t sport) {
  nlmsghdr* nlh = testing::PutCtHeader(buf, IPCTNL_MSG_CT_NEW, NLM_F_CREATE | NLM_F_EXCL, AF_INET);
  testing::PutV4Tuple(nlh, CTA_TUPLE_ORIG, 0x0a4d0001, 0xcb007102, 17, sport, 8081);
  testing::PutV4Tuple(nlh, CTA_TUPLE_REPLY, 0xcb007102, 0xc6336401, 17, 8081, sport);
  mnl_attr_put_u32(nlh, CTA_STATUS, htonl(0x188));
  mnl_attr_put_u32(nlh, CTA_TIMEOUT, htonl(30));
  mnl_attr_put_u32(nlh, CTA_MARK, 0);
  mnl_attr_put_u32(nlh, CTA_ID, htonl(id));
  mnl_attr_put_u32(nlh, CTA_USE, htonl(1));
  return nlh->nlmsg_len;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: event_cost newport|held|newcustomer|flowid4|flowid6|decode ITERATIONS\n");
    return 2;
  }
  const long n = std::atol(argv[2]);
  if (std::strcmp(argv[1], "decode") == 0) {
    // Made beforehand: the loop decodes, it does not build.
    constexpr size_t kMessages = 256, kRoom = 512;
    std::vector<char> bufs(kMessages * kRoom);
    std::vector<size_t> lens(kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
      lens[i] = PutNewEvent(&bufs[i * kRoom], static_cast<uint32_t>(i), static_cast<uint16_t>(1024 + i));
    }
    uint64_t sum = 0;
    const conntrack::NfctConnection::EventFunc fn = [&](conntrack::KernelEventKind, const conntrack::KernelFlow* f) {
      if (f) sum += f->id + f->orig.sport;
    };
    for (long i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(i) % kMessages;
      conntrack::DecodeEventDatagram(&bufs[k * kRoom], lens[k], fn);
    }
    return sum == 0 ? 1 : 0;
  }
  if (std::strncmp(argv[1], "flowid", 6) == 0) {
    conntrack::KernelFlow f;
    f.has_orig = true;
    f.orig.proto = 6;
    f.orig.dport = 443;
    const bool v6 = std::strcmp(argv[1], "flowid6") == 0;
    const uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    f.orig.dst = v6 ? core::IPAddr::FromV6(dst6) : core::IPAddr::V4(192, 0, 2, 1);
    uint8_t src6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    uint64_t sum = 0;
    for (long i = 0; i < n; ++i) {
      const auto c = static_cast<uint32_t>(i);
      if (v6) {
        src6[14] = static_cast<uint8_t>(c >> 8);
        src6[15] = static_cast<uint8_t>(c);
        f.orig.src = core::IPAddr::FromV6(src6);
      } else {
        f.orig.src = Customer(c >> 6);
      }
      f.orig.sport = static_cast<uint16_t>(1024 + c);
      f.id = c;
      sum += conntrack::FlowIdentity(f);
    }
    return sum == 0 ? 1 : 0;
  }
  static core::Logger quiet([](std::string_view) {}, false);
  stats::ManagerConfig c;
  c.num_shards = 16;
  c.max_customers = 10000000;
  c.logger = &quiet;
  // Never destroyed: freeing every record at exit is not a cost of the events.
  stats::Manager* m = stats::NewManager(c).release();
  auto cfg = config::LoadFromString("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 65535}}\n");
  m->UpdateConfig(*cfg);
  using T = stats::EventType;
  stats::Event e = Template();
  if (std::strcmp(argv[1], "newcustomer") == 0) {
    for (long i = 0; i < n; ++i) {
      const auto cu = static_cast<uint32_t>(i);
      Set(e, T::kNew, Customer(cu), cu, 1, 0);
      m->ProcessEvent(e);
    }
    return 0;
  }
  std::vector<core::IPAddr> customers;
  for (uint32_t cu = 0; cu < 1000; ++cu) {
    customers.push_back(Customer(cu));
    Set(e, T::kNew, customers.back(), cu, 1, 0);
    m->ProcessEvent(e);
  }
  const bool held = std::strcmp(argv[1], "held") == 0;
  uint32_t cu = 0, instance = 1;
  uint16_t port = 2;
  for (long i = 0; i < n; ++i) {
    const uint16_t p = held ? 1 : port;
    Set(e, T::kNew, customers[cu], cu, p, instance);
    m->ProcessEvent(e);
    e.type = T::kDelete;
    m->ProcessEvent(e);
    if (++cu == 1000) {
      cu = 0;
      ++instance;
      port = static_cast<uint16_t>(port == 60000 ? 2 : port + 1);
    }
  }
  return 0;
}
