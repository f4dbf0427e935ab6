#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/netlink.h"

namespace portwarden::core {
namespace {

// Message lengths as a hostile or broken sender might set them: the walk hands out
// only messages that lie wholly (padding included) inside the buffer, and ends.
TEST(NetlinkMessagesTest, HandsOutOnlyMessagesInsideTheBuffer) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;  // nlmsg_len of each 20-byte slot
    size_t size;                    // bytes in the buffer
    int want;                       // messages handed out
  } cases[] = {
      {"two whole messages", {20, 20}, 40, 2},
      {"unpadded length, padding present", {17, 20}, 40, 2},
      {"padded end beyond the buffer", {20, 18}, 38, 1},
      {"length under the header", {20, 8}, 40, 1},
      {"length beyond the buffer", {20, 400}, 40, 1},
      {"length of 2^31 (negative as int)", {0x80000000u, 20}, 40, 0},
      {"length near 2^32 (aligns to 0 in 32 bits)", {0xfffffffeu, 20}, 40, 0},
      {"buffer shorter than a header", {20}, 12, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.size]);
    std::memset(buf.get(), 0, c.size);
    for (size_t i = 0; i < c.lengths.size() && i * 20 + 4 <= c.size; ++i) {
      std::memcpy(buf.get() + i * 20, &c.lengths[i], 4);
    }
    NetlinkMessages msgs(buf.get(), c.size);
    int n = 0;
    while (msgs.Next() != nullptr && n < 10) ++n;
    EXPECT_EQ(n, c.want) << c.name;
  }
}

// A request with its whole reply, against the kernel's own link table (read only):
// a dump ends at its done message, a single answer at its acknowledgement, and the
// kernel's refusal comes back as the error text with the caller's prefix.
TEST(NetlinkRequestTest, RepliesAndRefusals) {
  struct Case {
    const char* name;
    uint16_t flags;
    int index;
    bool ok;
    const char* error;
  } cases[] = {
      {"dump of every link", NLM_F_REQUEST | NLM_F_DUMP, 0, true, ""},
      {"loopback with an acknowledgement", NLM_F_REQUEST | NLM_F_ACK, 1, true, ""},
      {"a link that does not exist", NLM_F_REQUEST | NLM_F_ACK, 0x7ffffff0, false, "links: No such device"},
  };
  for (const auto& c : cases) {
    alignas(4) char buf[256] = {};
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
    nlh->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = c.flags;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nlh));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = c.index;
    std::vector<int> seen;
    Error err = NetlinkRequest(NETLINK_ROUTE, nlh, "links", [&](const nlmsghdr* m) {
      if (m->nlmsg_type == RTM_NEWLINK) seen.push_back(static_cast<const ifinfomsg*>(NLMSG_DATA(m))->ifi_index);
    });
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    if (!c.ok) {
      EXPECT_EQ(err.message(), c.error) << c.name;
      continue;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), 1), seen.end()) << c.name << ": loopback not among the answers";
    if (c.index != 0) {
      EXPECT_EQ(seen.size(), 1u) << c.name;
    }
  }
  // A stop already requested ends the request before it waits.
  std::stop_source stop;
  stop.request_stop();
  alignas(4) char buf[64] = {};
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  nlh->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  EXPECT_TRUE(NetlinkRequest(
                  NETLINK_ROUTE, nlh, "links", [](const nlmsghdr*) {}, 4096, stop.get_token())
                  .Is(ErrNetlinkRequestStopped()));
}

}  // namespace
}  // namespace portwarden::core
