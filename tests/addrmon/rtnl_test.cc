/*
 * Builds raw rtnetlink messages in memory and checks what DecodeNotifications reports for them.
 * Put appends one message to a byte vector, so several calls make up one buffer. Decode passes a
 * copy of that buffer to the decoder and gathers the callbacks in a Seen, which the tests compare
 * with the values they encoded.
 */
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <memory>
#include <vector>

#include "addrmon/rtnl.h"

namespace portwarden::addrmon {
namespace {

// Appends one rtnetlink message: header, family header of `hdr` bytes, attributes.
void Put(std::vector<uint8_t>& out, uint16_t type, size_t hdr,
         const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs, uint32_t index = 7) {
  // Kept as an offset, because each later resize may move the storage and leave pointers into it
  // dangling.
  size_t at = out.size();
  out.resize(at + NLMSG_HDRLEN + NLMSG_ALIGN(hdr));
  auto* nlh = reinterpret_cast<nlmsghdr*>(out.data() + at);
  nlh->nlmsg_type = type;
  if (type == RTM_NEWLINK || type == RTM_DELLINK) {
    // With a shorter family header the index would be written past the space reserved for it, so
    // the bytes stay zero.
    if (hdr >= sizeof(ifinfomsg))
      reinterpret_cast<ifinfomsg*>(out.data() + at + NLMSG_HDRLEN)->ifi_index = static_cast<int>(index);
  } else if (hdr >= sizeof(ifaddrmsg)) {
    auto* ifa = reinterpret_cast<ifaddrmsg*>(out.data() + at + NLMSG_HDRLEN);
    ifa->ifa_family = AF_INET;
    ifa->ifa_index = index;
  }
  for (const auto& [t, v] : attrs) {
    size_t a = out.size();
    out.resize(a + NLA_ALIGN(NLA_HDRLEN + v.size()));
    auto* nla = reinterpret_cast<nlattr*>(out.data() + a);
    nla->nla_type = t;
    // The length covers header and value but not the padding: a 4-byte address gives 4 + 4 = 8.
    nla->nla_len = static_cast<uint16_t>(NLA_HDRLEN + v.size());
    std::memcpy(out.data() + a + NLA_HDRLEN, v.data(), v.size());
  }
  // The total is known only after the attributes, and the header is located afresh since they may
  // have moved the buffer. An RTM_NEWADDR with one IPv4 address comes to 16 + 8 + 8 = 32 bytes.
  reinterpret_cast<nlmsghdr*>(out.data() + at)->nlmsg_len = static_cast<uint32_t>(out.size() - at);
}

struct Seen {
  std::vector<AddrUpdate> addrs;
  std::vector<Link> links;
};

Seen Decode(const std::vector<uint8_t>& bytes) {
  // A heap block of exactly the message size has no spare capacity as a vector might, so a memory
  // checker can notice a read even one byte past the end.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  Seen s;
  DecodeNotifications(
      buf.get(), bytes.size(), [&](const AddrUpdate& u) { s.addrs.push_back(u); },
      [&](const Link& l, bool) { s.links.push_back(l); });
  return s;
}

TEST(RtnlDecodeTest, ReadsAddressesAndLinks) {
  std::vector<uint8_t> b;
  Put(b, RTM_NEWADDR, sizeof(ifaddrmsg), {{IFA_ADDRESS, {100, 64, 5, 1}}});
  Put(b, RTM_NEWLINK, sizeof(ifinfomsg), {{IFLA_IFNAME, {'c', 'u', 's', 't', 's', '.', '1', 0}}});
  Seen s = Decode(b);
  ASSERT_EQ(s.addrs.size(), 1u);
  EXPECT_EQ(s.addrs[0].ip.String(), "100.64.5.1");
  EXPECT_EQ(s.addrs[0].link_index, 7);
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].name, "custs.1");
}

// Messages too short for their family header are skipped instead of read past, and a
// name without its NUL ends at the attribute's end.
TEST(RtnlDecodeTest, ShortMessagesAndUnterminatedNames) {
  std::vector<uint8_t> b;
  // Four bytes are too few for either family header (16 for a link, 8 for an address), though
  // nlmsg_len, at 20, matches the bytes present.
  Put(b, RTM_NEWLINK, 4, {});
  Put(b, RTM_NEWADDR, 4, {});
  Seen s = Decode(b);
  EXPECT_TRUE(s.links.empty());
  EXPECT_TRUE(s.addrs.empty());

  b.clear();
  // The four letters fill the attribute to the last byte of the buffer, so only nla_len, 8 here,
  // marks the end of the name.
  Put(b, RTM_NEWLINK, sizeof(ifinfomsg), {{IFLA_IFNAME, {'e', 't', 'h', '0'}}});
  s = Decode(b);
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].name, "eth0");
}

}  // namespace
}  // namespace portwarden::addrmon
