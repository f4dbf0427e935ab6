#include <gtest/gtest.h>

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

}  // namespace
}  // namespace portwarden::core
