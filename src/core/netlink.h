#pragma once
// The netlink plumbing the conntrack client and the address monitor share: the
// message walk, attribute tables, a bound socket, a wake-up descriptor for its poll,
// and one request with its whole reply (dumps included).
//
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
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace portwarden::core {

class NetlinkMessages {
 public:
  // `buf` must be 4-byte aligned, as a receive buffer is.
  NetlinkMessages(const void* buf, size_t len) : p_(static_cast<const uint8_t*>(buf)), left_(len) {}

  const nlmsghdr* Next() {
    if (left_ < sizeof(nlmsghdr)) return nullptr;
    const auto* m = reinterpret_cast<const nlmsghdr*>(p_);
    const size_t len = m->nlmsg_len;
    // The padding counts: the attribute walk runs to the aligned end (as libmnl's
    // does), and the kernel always sends it.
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

// The attributes of one level, by type (later duplicates win; types above `max`
// are ignored). The walk is libmnl's: each attribute must lie whole within what is
// left of its level, and the first that does not ends the walk (those before it are
// kept). Done here rather than through libmnl's callback walk, which cost about
// 3,000 instructions an event message in calls into the library; every event of
// the subscription comes through it. `m` must have come from NetlinkMessages (its
// padded length lies within the buffer).
struct NetlinkAttrs {
  static constexpr int kMaxType = 63;
  // Entries 0 to `max` only: set by the constructor (a table sized for any level,
  // cleared whole, cost as much again as the walk of a small one).
  const nlattr* tb[kMaxType + 1];
  int max = kMaxType;

  explicit NetlinkAttrs(int max_type = kMaxType) : max(max_type < kMaxType ? max_type : kMaxType) {
    for (int i = 0; i <= max; ++i) tb[i] = nullptr;
  }
  // The message's attributes after its `offset` bytes of family header.
  bool Parse(const nlmsghdr* m, size_t offset);
  // The attributes nested in `parent`.
  bool ParseNested(const nlattr* parent);
  // The attribute of `type` when its payload has at least `size` bytes, else null.
  const nlattr* Get(int type, size_t size = 0) const {
    if (type < 0 || type > max) return nullptr;
    const nlattr* a = tb[type];
    return a && size_t{a->nla_len} >= NLA_HDRLEN + size ? a : nullptr;
  }
};

// A bound netlink socket; the descriptor closes with its owner unless released.
class NetlinkSocket {
 public:
  // Opens and binds a socket of `protocol`, to the multicast `groups` when given.
  // `receive_buffer` > 0 sizes its receive buffer (beyond the system maximum when
  // privileged). Errors read "<what> socket: ..." and "<what> bind: ..." (without
  // the blank when `what` is empty).
  static Result<NetlinkSocket> Open(int protocol, std::string_view what, uint32_t groups = 0, bool nonblocking = false,
                                    int receive_buffer = 0);
  NetlinkSocket(NetlinkSocket&& o) noexcept : fd_(o.fd_), portid_(o.portid_) { o.fd_ = -1; }
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  ~NetlinkSocket();

  int fd() const { return fd_; }
  uint32_t portid() const { return portid_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  NetlinkSocket(int fd, uint32_t portid) : fd_(fd), portid_(portid) {}
  int fd_;
  uint32_t portid_;
};

// An eventfd that ends another thread's poll of a netlink socket.
class Wakeup {
 public:
  static Result<Wakeup> Open();
  Wakeup(Wakeup&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Wakeup& operator=(Wakeup&&) = delete;
  ~Wakeup();

  int fd() const { return fd_; }
  void Signal() const;

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until `fd` is readable (true) or `wake` is signalled (false).
Result<bool> PollReadable(int fd, int wake);

// Returned by NetlinkRequest when its stop token was requested.
const Error& ErrNetlinkRequestStopped();

// Sends `req` (its sequence number is set here) on a socket of its own and hands each
// answer message to `fn` until the reply ends: NLMSG_DONE for a dump, else the
// acknowledgement or the first answer. An error message from the kernel is an error
// with its errno text; answers of another sequence or port are skipped. Errors read
// "<what> socket|bind|request|poll|receive: ..." and "<what>: ..." for the kernel's.
// A stop request ends the wait within 100 ms.
Error NetlinkRequest(int protocol, nlmsghdr* req, std::string_view what, const std::function<void(const nlmsghdr*)>& fn,
                     size_t buffer_size = 64 * 1024, std::stop_token stop = {});

}  // namespace portwarden::core
