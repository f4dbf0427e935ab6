/*
 * Runs det44 dumps over one VPP connection that is opened on demand. A dump takes its turn on
 * dump_mu_, gets a client from EnsureClient, starts a stream and lets Drain collect it up to the
 * end marker. A stream that breaks midway leads to teardown, which empties the shared conn_ and
 * client_, so the next call dials again.
 */
#include "vppdet44/dumper.h"
#include "core/mutex.h"

#include <cstring>
#include <iterator>

namespace portwarden::vppdet44 {

using core::Error;
using core::Result;

BinapiDumper::BinapiDumper(std::string socket_path, core::Logger* logger, DumperOptions opts)
    : socket_(std::move(socket_path)), log_(logger), opts_(std::move(opts)) {}

BinapiDumper::~BinapiDumper() { teardown(); }

Result<Det44Client> BinapiDumper::EnsureClient(const core::Context& ctx) {
  // mu_ stays held through the dial, so a Close issued meanwhile waits until this method returns.
  core::LockGuard lock(mu_);
  // A held client is returned without testing the connection; a dead one shows up as a failed
  // dump.
  if (client_) return *client_;
  auto conn = binapi::Connection::Dial(ctx, socket_, opts_.dial);
  if (!conn.ok()) {
    connected_ = false;
    return conn.error();
  }
  auto client = Det44Client::New(*conn);
  if (!client.ok()) {
    // VPP answered but cannot serve det44 dumps: as good as no connection.
    (*conn)->Disconnect();
    connected_ = false;
    return client.error();
  }
  // Stored only after both steps succeeded, so conn_ and client_ are either both set or both
  // empty.
  conn_ = *conn;
  client_ = *client;
  connected_ = true;
  if (log_) log_->Info("vppdet44: connected to VPP API", {{"socket", socket_}});
  return *client_;
}

void BinapiDumper::teardown() {
  core::LockGuard lock(mu_);
  // Dropping the pointer alone would not end a connection that another shared_ptr still owns.
  if (conn_) conn_->Disconnect();
  conn_.reset();
  client_.reset();
  connected_ = false;
}

const char* SessionStateName(uint8_t state) {
  static constexpr const char* kNames[] = {"unknown",      "udp-active",     "tcp-syn-sent", "tcp-established",
                                           "tcp-fin-wait", "tcp-close-wait", "tcp-closing",  "tcp-last-ack",
                                           "tcp-closed",   "icmp-active"};
  // State 3 gives "tcp-established"; 10 is past the ten entries and gives "unknown".
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

namespace {

// Reads a stream to its end; false and the error in `err` when it fails.
template <class Stream, class Out, class Convert>
bool Drain(Stream& stream, std::vector<Out>& out, Error& err, Convert convert) {
  for (;;) {
    auto d = stream.Recv();
    if (!d.ok()) {
      err = d.error();
      return false;
    }
    // A successful Recv holding no value marks the end of the stream.
    if (!d->has_value()) return true;
    out.push_back(convert(**d));
  }
}

}  // namespace

Result<std::vector<Session>> BinapiDumper::DumpSessions(const core::Context& ctx, const core::IPAddr& addr) {
  core::LockGuard turn(dump_mu_);
  auto client = EnsureClient(ctx);
  if (!client.ok()) return client.error();
  if (!addr.Is4()) return Error::New("det44 targets must be IPv4");
  Det44SessionDump req;
  std::memcpy(req.user_addr.bytes.data(), addr.data(), 4);
  auto stream = client->Det44SessionDump(ctx, req, opts_.dump_timeout);
  std::vector<Session> sessions;
  // A request that fails to start shares the teardown below with a broken stream, unlike in
  // DumpMaps.
  Error err = stream.ok() ? Error() : stream.error();
  if (stream.ok() && Drain(*stream, sessions, err, [](const Det44SessionDetails& d) {
        return Session{d.in_port, d.out_port, d.ext_port, d.state, d.ext_addr.bytes};
      })) {
    return sessions;
  }
  teardown();
  return err;
}

Result<std::vector<Det44MapDetails>> BinapiDumper::DumpMaps(const core::Context& ctx) {
  core::LockGuard turn(dump_mu_);
  auto client = EnsureClient(ctx);
  if (!client.ok()) return client.error();
  auto stream = client->Det44MapDump(ctx, opts_.dump_timeout);
  // A table without the map messages is no fault of the connection: keep it.
  if (!stream.ok()) return stream.error();
  std::vector<Det44MapDetails> maps;
  Error err;
  if (Drain(*stream, maps, err, [](const Det44MapDetails& d) { return d; })) return maps;
  teardown();
  return err;
}

}  // namespace portwarden::vppdet44
