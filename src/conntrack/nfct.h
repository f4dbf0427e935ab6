#pragma once
// A small client of the kernel's netfilter connection tracking over netlink: dial,
// dump the whole table (on a socket of its own, since the kernel mixes events into a
// dump on a subscribed socket), follow new/update/destroy events, close. Messages are
// decoded straight from their netlink attributes, allocation-free.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/error.h"
#include "core/mutex.h"
#include "core/netlink.h"
#include "core/ip.h"

namespace portwarden::conntrack {

// One direction of a tracked connection; absent addresses are empty.
struct KernelTuple {
  core::IPAddr src;
  core::IPAddr dst;
  uint8_t proto = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
};

struct KernelFlow {
  bool has_orig = false;
  bool has_reply = false;
  KernelTuple orig;
  KernelTuple reply;
  uint32_t id = 0;  // the kernel's conntrack id (CTA_ID); 0 when absent
};

// kLost: the kernel dropped events for this socket (its receive buffer overflowed,
// ENOBUFS); reported with no flow, and the subscription goes on.
enum class KernelEventKind { kNew, kUpdate, kDestroy, kOther, kLost };

struct SocketSettings {
  // Receive buffer of the subscription socket in bytes; 0 leaves the default.
  // Set with SO_RCVBUFFORCE (past net.core.rmem_max, needs CAP_NET_ADMIN), falling
  // back to SO_RCVBUF.
  int receive_buffer = 0;
  // Listen joins the update group too; false: new and destroy only.
  bool subscribe_updates = true;
};

// The error of a receive that found the socket buffer had overflowed (events lost).
const core::Error& ErrEventsLost();
// The cause carried by a failure to join the event groups.
const core::Error& ErrSubscribeFailed();
// A dump ended early by its stop request.
const core::Error& ErrDumpStopped();

class NfctConnection {
 public:
  using FlowFunc = std::function<void(const KernelFlow&)>;
  using EventFunc = std::function<void(KernelEventKind, const KernelFlow*)>;
  // Told true when the socket has nothing left to read (every event the kernel has
  // sent so far was delivered or dropped) and the subscription is about to sleep,
  // false when it wakes to read again.
  using IdleFunc = std::function<void(bool idle)>;

  static core::Result<std::unique_ptr<NfctConnection>> Dial(const SocketSettings& settings);
  ~NfctConnection();

  // Every flow in the kernel's table, in the order received (counters are not
  // zeroed), on a socket of its own. A stop request ends it within about 100 ms
  // with ErrDumpStopped().
  core::Error Dump(const FlowFunc& fn, std::stop_token stop = {});
  // Joins the new, update (unless the settings said not to) and destroy groups, then calls `fn` for every event (and
  // kLost whenever the kernel reports dropped events) until `stop` is requested
  // (returns success), the connection is closed, or a receive fails (returned).
  // `idle` (may be empty) follows the socket's quiet moments, see IdleFunc.
  core::Error Listen(const EventFunc& fn, std::stop_token stop, const IdleFunc& idle = {});
  // Closes the socket; a Listen in progress returns.
  core::Error Close();

 private:
  NfctConnection(int fd, uint32_t portid, core::Wakeup wake, bool updates)
      : fd_(fd), portid_(portid), wake_(std::move(wake)), updates_(updates) {}
  void CloseSocketLocked() PW_REQUIRES(mu_);
  int fd_;
  uint32_t portid_;
  core::Wakeup wake_;
  const bool updates_;
  // The socket is closed by Close, or, while a Listen runs, by that Listen on its way
  // out, so a descriptor is never closed under a thread still polling it.
  core::Mutex mu_;
  bool closed_ PW_GUARDED_BY(mu_) = false;
  bool listening_ PW_GUARDED_BY(mu_) = false;
  bool fd_open_ PW_GUARDED_BY(mu_) = true;
  int close_errno_ PW_GUARDED_BY(mu_) = 0;
};

// Writes the header of a request to dump the table (family AF_UNSPEC: every family)
// at the start of `buf` (MNL_SOCKET_BUFFER_SIZE bytes); attributes may follow.
nlmsghdr* PutDumpRequest(void* buf, uint8_t family);

// Decodes one conntrack netlink message; false when it is not a conntrack entry.
bool DecodeConntrackMessage(const void* nlh, KernelEventKind& kind, KernelFlow& flow);
// Decodes one datagram of the event subscription as received (`len` bytes, 4-byte
// aligned): every conntrack message in it goes to `fn`, netlink control messages and
// anything malformed are skipped.
void DecodeEventDatagram(const void* buf, size_t len, const NfctConnection::EventFunc& fn);

}  // namespace portwarden::conntrack
