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

// Attribute lengths and types as a broken or hostile sender might set them: the walk
// keeps what lies whole within its level, ends at the first attribute that does not,
// and never reads past the level's end. Each attribute here takes an 8-byte slot (a
// header and 4 bytes), after a message header and 4 bytes of family header.
TEST(NetlinkAttrsTest, KeepsOnlyAttributesWithinTheirLevel) {
  struct A {
    uint16_t len, type;
  };
  struct Case {
    const char* name;
    std::vector<A> attrs;
    std::vector<int> found;  // the types of 0 to 5 found, in order
  } cases[] = {
      {"two attributes", {{8, 1}, {8, 3}}, {1, 3}},
      {"unpadded length", {{5, 1}, {8, 2}}, {1, 2}},
      {"a type beyond the table's", {{8, 9}, {8, 2}}, {2}},
      {"the nested flag is not part of the type", {{8, 1 | NLA_F_NESTED}}, {1}},
      {"a length under the header ends the walk", {{8, 1}, {2, 2}, {8, 3}}, {1}},
      {"a length beyond the message ends the walk", {{8, 1}, {200, 2}}, {1}},
  };
  for (const auto& c : cases) {
    alignas(4) uint8_t buf[256] = {};
    const uint32_t len = static_cast<uint32_t>(NLMSG_HDRLEN + 4 + 8 * c.attrs.size());
    std::memcpy(buf, &len, 4);
    for (size_t i = 0; i < c.attrs.size(); ++i) {
      std::memcpy(buf + NLMSG_HDRLEN + 4 + 8 * i, &c.attrs[i], 4);
      buf[NLMSG_HDRLEN + 4 + 8 * i + 4] = static_cast<uint8_t>(i + 1);  // payload: the slot's number
    }
    NetlinkAttrs at(5);
    ASSERT_TRUE(at.Parse(reinterpret_cast<const nlmsghdr*>(buf), 4)) << c.name;
    std::vector<int> found;
    for (int t = 0; t <= 5; ++t) {
      if (at.Get(t)) found.push_back(t);
    }
    EXPECT_EQ(found, c.found) << c.name;
  }
  // The later of two duplicates is the one kept.
  alignas(4) uint8_t buf[64] = {};
  const uint32_t len = NLMSG_HDRLEN + 4 + 16;
  std::memcpy(buf, &len, 4);
  const A dup{8, 4};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(buf + NLMSG_HDRLEN + 4 + 8 * i, &dup, 4);
    buf[NLMSG_HDRLEN + 4 + 8 * i + 4] = static_cast<uint8_t>(i + 1);
  }
  NetlinkAttrs at(5);
  ASSERT_TRUE(at.Parse(reinterpret_cast<const nlmsghdr*>(buf), 4));
  ASSERT_NE(at.Get(4), nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(at.Get(4))[NLA_HDRLEN], 2);
  // A payload shorter than asked for is not handed out.
  EXPECT_NE(at.Get(4, 4), nullptr);
  EXPECT_EQ(at.Get(4, 5), nullptr);
}

// A nested level ends with its parent: a child that runs past the parent's end (into
// the rest of the message) ends the walk there.
TEST(NetlinkAttrsTest, ANestedLevelEndsWithItsParent) {
  alignas(4) uint8_t buf[64] = {};
  const uint32_t len = NLMSG_HDRLEN + 4 + 28;
  std::memcpy(buf, &len, 4);
  const struct { uint16_t len, type; } parent{20, 1 | NLA_F_NESTED}, first{8, 2}, overlong{12, 3}, after{8, 4};
  uint8_t* p = buf + NLMSG_HDRLEN + 4;
  std::memcpy(p, &parent, 4);
  std::memcpy(p + 4, &first, 4);
  std::memcpy(p + 12, &overlong, 4);  // claims 4 bytes beyond the parent
  std::memcpy(p + 20, &after, 4);     // the parent's sibling
  NetlinkAttrs top(5);
  ASSERT_TRUE(top.Parse(reinterpret_cast<const nlmsghdr*>(buf), 4));
  ASSERT_NE(top.Get(1), nullptr);
  EXPECT_NE(top.Get(4), nullptr);
  NetlinkAttrs inner(5);
  ASSERT_TRUE(inner.ParseNested(top.Get(1)));
  EXPECT_NE(inner.Get(2), nullptr);
  EXPECT_EQ(inner.Get(3), nullptr);
  EXPECT_EQ(inner.Get(4), nullptr);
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
