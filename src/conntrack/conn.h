#pragma once
// What the listener needs of a conntrack connection (the kernel's, or a test's fake),
// and the kernel's own dial.

#include <functional>
#include <memory>
#include <stop_token>

#include "conntrack/nfct.h"
#include "core/error.h"

namespace portwarden::conntrack {

// The receive buffer asked for on the subscription socket: 16 MiB keeps a burst of
// several hundred thousand events without loss while the processing task catches up.
inline constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

// What the listener needs of a connection (the real one, or a test's fake).
class ConntrackConn {
 public:
  virtual ~ConntrackConn() = default;
  virtual core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token stop) = 0;
  virtual core::Error Listen(const NfctConnection::EventFunc& fn, std::stop_token stop,
                             const NfctConnection::IdleFunc& idle) = 0;
  virtual core::Error Close() = 0;
};

using DialFunc = std::function<core::Result<std::unique_ptr<ConntrackConn>>(const SocketSettings&)>;

// The client's own dial.
core::Result<std::unique_ptr<ConntrackConn>> DialKernel(const SocketSettings& settings);

}  // namespace portwarden::conntrack
