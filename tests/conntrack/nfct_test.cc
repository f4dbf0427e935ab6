#include "conntrack/nfct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/ct_batch.h"

namespace portwarden::conntrack {
namespace {

// Kernel event messages as ctnetlink sends them, for both address families and each
// kind, and cut short: every field decoded from its own attribute, and a message that
// ends inside an attribute keeps only what came whole before it.
TEST(DecodeConntrackMessageTest, EventsOfBothFamiliesAndCutMessages) {
  const uint8_t in6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const uint8_t out6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t nat6[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint32_t in4 = htonl(testing::V4(10, 0, 0, 5)), out4 = htonl(testing::V4(203, 0, 113, 2)),
                 nat4 = htonl(testing::V4(198, 51, 100, 1));
  struct Case {
    const char* name;
    bool v6;
    int msg;
    uint16_t flags;
    bool cut_in_reply;  // the message's length ends inside the reply tuple
    KernelEventKind kind;
    std::string src, reply_dst;  // "" where absent
    uint16_t reply_dport;
    uint32_t id;
  } cases[] = {
      {"IPv4 new", false, IPCTNL_MSG_CT_NEW, NLM_F_CREATE | NLM_F_EXCL, false, KernelEventKind::kNew, "10.0.0.5",
       "198.51.100.1", 40000, 7},
      {"IPv6 update", true, IPCTNL_MSG_CT_NEW, 0, false, KernelEventKind::kUpdate, "2001:db8::5", "2001:db8:ffff::1",
       40000, 7},
      {"IPv4 destroy", false, IPCTNL_MSG_CT_DELETE, 0, false, KernelEventKind::kDestroy, "10.0.0.5", "198.51.100.1",
       40000, 7},
      {"IPv6 new cut in its reply tuple", true, IPCTNL_MSG_CT_NEW, NLM_F_CREATE, true, KernelEventKind::kNew,
       "2001:db8::5", "", 0, 0},
  };
  for (const auto& c : cases) {
    alignas(4) char buf[1024] = {};
    nlmsghdr* nlh = testing::PutCtHeader(buf, c.msg, c.flags, c.v6 ? AF_INET6 : AF_INET);
    const size_t alen = c.v6 ? 16 : 4;
    const void* in = c.v6 ? static_cast<const void*>(in6) : &in4;
    const void* out = c.v6 ? static_cast<const void*>(out6) : &out4;
    const void* nat = c.v6 ? static_cast<const void*>(nat6) : &nat4;
    testing::PutTuple(nlh, CTA_TUPLE_ORIG, in, out, alen, IPPROTO_UDP, 5000, 53);
    const uint32_t reply_at = nlh->nlmsg_len;
    testing::PutTuple(nlh, CTA_TUPLE_REPLY, out, nat, alen, IPPROTO_UDP, 53, 40000);
    mnl_attr_put_u32(nlh, CTA_ID, htonl(7));
    if (c.cut_in_reply) nlh->nlmsg_len = reply_at + 12;

    KernelEventKind kind = KernelEventKind::kOther;
    KernelFlow flow;
    ASSERT_TRUE(DecodeConntrackMessage(nlh, kind, flow)) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    ASSERT_TRUE(flow.has_orig) << c.name;
    EXPECT_EQ(flow.orig.src.String(), c.src) << c.name;
    EXPECT_EQ(flow.orig.proto, IPPROTO_UDP) << c.name;
    EXPECT_EQ(flow.orig.sport, 5000) << c.name;
    EXPECT_EQ(flow.orig.dport, 53) << c.name;
    EXPECT_EQ(flow.has_reply, !c.reply_dst.empty()) << c.name;
    if (flow.has_reply) {
      EXPECT_EQ(flow.reply.dst.String(), c.reply_dst) << c.name;
      EXPECT_EQ(flow.reply.dport, c.reply_dport) << c.name;
    }
    EXPECT_EQ(flow.id, c.id) << c.name;
  }
}

// A message of another netfilter subsystem is not a conntrack event.
TEST(DecodeConntrackMessageTest, OtherSubsystemsAreNotEvents) {
  alignas(4) char buf[64] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK_EXP << 8) | IPCTNL_MSG_CT_NEW;
  mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg));
  KernelEventKind kind;
  KernelFlow flow;
  EXPECT_FALSE(DecodeConntrackMessage(nlh, kind, flow));
}

}  // namespace
}  // namespace portwarden::conntrack
