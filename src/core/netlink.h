#pragma once
// Walks the netlink messages of one received buffer. Each message's length field is
// checked against what is left of the buffer before the message is handed out, as
// unsigned values: a length under the header or whose padded end lies beyond the
// buffer ends the walk (the rest cannot be framed). libmnl's own walk compares the length as a signed int, so a
// length of 2^31 or more passes it and moves the cursor outside the buffer.
//
//   NetlinkMessages msgs(buf, n);
//   while (const nlmsghdr* m = msgs.Next()) Handle(m);

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

namespace portwarden::core {

class NetlinkMessages {
 public:
  // `buf` must be 4-byte aligned, as a receive buffer is.
  NetlinkMessages(const void* buf, size_t len) : p_(static_cast<const uint8_t*>(buf)), left_(len) {}

  const nlmsghdr* Next() {
    if (left_ < sizeof(nlmsghdr)) return nullptr;
    const auto* m = reinterpret_cast<const nlmsghdr*>(p_);
    const size_t len = m->nlmsg_len;
    // The padding counts: libmnl's attribute walk runs to the aligned end, and the
    // kernel always sends it.
    // Not NLMSG_ALIGN: its mask is a 32-bit unsigned, which turns a length near 2^32
    // into a step of 0.
    const size_t step = (len + 3) & ~size_t{3};
    if (len < sizeof(nlmsghdr) || step > left_) {
      left_ = 0;
      return nullptr;
    }
    if (step == left_) {
      left_ = 0;
    } else {
      p_ += step;
      left_ -= step;
    }
    return m;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace portwarden::core
