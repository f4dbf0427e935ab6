#pragma once
// The session dumper: which det44 sessions does VPP hold right now for one inside
// IPv4 address? And which deterministic mappings does it hold? BinapiDumper owns the daemon's single connection to
// VPP's API socket. It connects on first use, keeps the connection between polls, drops it after any failed dump and
// connects again on the next call; there is no background reconnect.
//
// Lock order: dump_mu_, then mu_. dump_mu_ makes dumps take turns on the one
// connection (the poller's and an operator's drill-down); mu_ guards conn_ and
// client_ only; a dump runs outside mu_ on the client it took, so Close during a dump makes that dump fail (and then
// tear down again, which does nothing). IsConnected reads an atomic and never waits.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "vppdet44/binapi.h"
#include "vppdet44/det44.h"

namespace portwarden::vppdet44 {

// One det44 session as the daemon sees it.
struct Session {
  uint16_t in_port = 0;
  uint16_t out_port = 0;
  uint16_t ext_port = 0;              // the remote end's port
  uint8_t state = 0;                  // det44's session state (see SessionStateName)
  std::array<uint8_t, 4> ext_addr{};  // the remote end's address
};

// det44's session states: "udp-active", "tcp-syn-sent", "tcp-established", ...;
// "unknown" for any other value.
const char* SessionStateName(uint8_t state);

class SessionDumper {
 public:
  virtual ~SessionDumper() = default;
  // The sessions of `addr` in the order VPP sent them.
  virtual core::Result<std::vector<Session>> DumpSessions(const core::Context& ctx, const core::IPAddr& addr) = 0;
};

struct DumperOptions {
  binapi::DialOptions dial;
  // Limit on one dump, request to the ping's reply.
  core::Duration dump_timeout = kDumpTimeout;
};

class BinapiDumper : public SessionDumper {
 public:
  // Connects to nothing yet.
  BinapiDumper(std::string socket_path, core::Logger* logger, DumperOptions opts = {});
  ~BinapiDumper() override;

  // Connects when needed (a connect failure is returned as it is), refuses anything but
  // a plain IPv4 address with "det44 targets must be IPv4" (the connection stays), and
  // tears the connection down after a failed dump.
  core::Result<std::vector<Session>> DumpSessions(const core::Context& ctx, const core::IPAddr& addr) override;
  // Every det44 mapping VPP holds, in its order; connects and tears down as above. A
  // VPP whose table lacks the map messages gives the lookup's error naming them.
  core::Result<std::vector<Det44MapDetails>> DumpMaps(const core::Context& ctx);
  bool IsConnected() const { return connected_.load(); }
  double GetBufferUsage() const { return 0.0; }  // no event buffer in this mode
  void Close() { teardown(); }

 private:
  core::Result<Det44Client> EnsureClient(const core::Context& ctx);
  void teardown();

  const std::string socket_;
  core::Logger* log_;
  const DumperOptions opts_;
  core::Mutex dump_mu_ PW_ACQUIRED_BEFORE(mu_);
  core::Mutex mu_;
  std::shared_ptr<binapi::Connection> conn_ PW_GUARDED_BY(mu_);
  std::optional<Det44Client> client_ PW_GUARDED_BY(mu_);
  std::atomic<bool> connected_{false};
};

}  // namespace portwarden::vppdet44
