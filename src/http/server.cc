// The HTTP(S) server on Boost.Beast: listening, accepting under the connection caps,
// the I/O loop, and shutdown. One I/O thread runs every socket operation; handlers
// run on a small worker pool (worker_pool.h); each connection's life is in
// connection.h.
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "core/hostport.h"
#include "core/ip.h"
#include "core/mutex.h"
#include "http/server.h"
#include "http/server_impl.h"

namespace portwarden::http {

// Built on the first call and kept for the life of the process, so it can be returned by
// reference.
const Error& ErrServerClosed() {
  static const Error kE = Error::New("http: Server closed");
  return kE;
}

namespace {

std::string FormatPeer(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out = core::IPAddr::FromV4(b.data()).String();
  } else {
    auto b = a.to_v6().to_bytes();
    out = "[" + core::IPAddr::FromV6(b.data()).String() + "]";
  }
  return out + ":" + std::to_string(ep.port());
}

// The certificate has to go in before the key, because the key is checked against the certificate
// already in the context.
Error LoadTLSFiles(asio::ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return Error::New("loading TLS certificate " + cert_file + ": " + ec.message());
  // OpenSSL also refuses here a key that does not belong to the certificate.
  ctx.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error::New("loading TLS key " + key_file + ": " + ec.message());
  return Error();
}

// Descriptors open in this process now.
size_t OpenDescriptors() {
  // A directory that cannot be opened leaves the iterator at its end, so the count is 0 rather
  // than an exception.
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // the iterator's own
}

}  // namespace

// Turns opts.address into one endpoint, then opens, binds and listens on it. The name lookup
// blocks the calling thread, which is acceptable only because the I/O loop has not started yet.
Error HttpServer::Impl::Bind() {
  std::string host, port_text;
  tcp::endpoint ep;
  const std::string& addr = opts.address;
  beast::error_code ec;
  // ":8080" leaves the host empty, which selects the dual-stack branch below.
  if (!addr.empty() && addr[0] == ':') {
    host.clear();
    port_text = addr.substr(1);
  } else if (!core::SplitHostPort(addr, host, port_text)) {
    return Error::New("listen tcp " + addr + ": invalid address");
  }
  unsigned long port_num = 0;
  try {
    port_num = std::stoul(port_text);
  } catch (...) {
    return Error::New("listen tcp " + addr + ": invalid port");
  }
  // Checked before the cast, which would wrap 70000 to 4464.
  if (port_num > 65535) return Error::New("listen tcp " + addr + ": invalid port");
  auto p = static_cast<uint16_t>(port_num);
  bool dual = false;
  if (host.empty() || host == "::") {
    ep = tcp::endpoint(asio::ip::address_v6::any(), p);
    dual = true;
  } else if (auto a = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(a, p);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port_text, ec);
    if (ec || results.empty()) {
      return Error::New("listen tcp " + addr + ": lookup " + host + ": " +
                        (ec ? ec.message() : std::string("no such host")));
    }
    // The first result stands unless the loop finds an IPv4 one.
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {  // prefer IPv4, as most resolvers' callers do
        ep = r.endpoint();
        break;
      }
    }
  }
  auto fail = [&](const char* op) { return Error::New("listen tcp " + addr + ": " + op + ": " + ec.message()); };
  acceptor.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host: IPv4 only
    ep = tcp::endpoint(asio::ip::address_v4::any(), p);
    dual = false;
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  // Both options must be set before bind to take effect. Clearing v6_only lets the IPv6 socket
  // take IPv4 clients too, which then show up as mapped addresses.
  if (dual) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    // The message is built before close, which overwrites the ec that fail reads by reference.
    Error e = fail("bind");
    acceptor.close(ec);
    return e;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error e = fail("listen");
    acceptor.close(ec);
    return e;
  }
  // Asked of the socket rather than taken from p, since port 0 makes the kernel choose one.
  port.store(acceptor.local_endpoint(ec).port());
  return Error();
}

// Keeps one accept outstanding: each completion starts the next, directly or through the retry
// timer. Every accepted socket gets its own strand as executor.
void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    io.AssertOnThisThread();
    // Returning without a new accept ends the chain.
    if (!acceptor.is_open() || draining.load()) return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(20));
      accept_retry.async_wait([this](beast::error_code e2) {
        io.AssertOnThisThread();
        if (!e2) DoAccept();
      });
      return;
    }
    beast::error_code pec;
    auto remote = sock.remote_endpoint(pec);
    std::string peer = pec ? std::string("unknown:0") : FormatPeer(remote);
    // Cuts at the last colon because IPv6 text holds others. The result is the key for the
    // per-client count, so peers whose address could not be read share "unknown".
    std::string client = peer.substr(0, peer.rfind(':'));
    // At the connection cap this call may itself close a waiting connection to make room.
    if (!Admit(client)) {
      sock.close(pec);
      return DoAccept();
    }
    sock.set_option(tcp::no_delay(true), pec);
    StartConnection(this, std::move(sock), std::move(peer), std::move(client));
    DoAccept();
  });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler, core::Logger* logger)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), logger)) {}

// Unlike Shutdown, this stops the loop without draining connections. It then waits for
// ListenAndServe to clear serving, since that thread still uses the Impl.
HttpServer::~HttpServer() {
  core::UniqueLock lock(impl_->mu);
  impl_->shutting_down = true;
  impl_->draining = true;
  impl_->stopping.request_stop();
  if (impl_->serving) {
    impl_->ioc.stop();
    while (impl_->serving) impl_->cv.Wait(impl_->mu);
  }
}

uint16_t HttpServer::port() const { return impl_->port.load(); }

// Three separate atomic loads, so the counts may be from slightly different moments.
HttpServerStats HttpServer::Stats() const {
  return HttpServerStats{impl_->refused.load(), impl_->rejected.load(), impl_->evicted.load()};
}

// With a limit of 1024 and 20 open, the reserve is 64 and the cap 940. With 40 and 35 open, the
// reserve is 10 and 45 are spoken for, so the comparison yields 1 and also keeps the unsigned
// subtraction from wrapping.
size_t ConnectionCap(uint64_t descriptor_limit, size_t open_now) {
  if (descriptor_limit == 0) return 65536;
  const uint64_t reserve = std::min<uint64_t>(64, descriptor_limit / 4);
  const uint64_t used = open_now + reserve;
  return used + 1 >= descriptor_limit ? 1 : static_cast<size_t>(descriptor_limit - used);
}

Error CheckTLSFiles(const std::string& cert_file, const std::string& key_file) {
  try {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    return LoadTLSFiles(ctx, cert_file, key_file);
  } catch (const boost::system::system_error& e) {
    return Error::New(std::string("creating TLS context: ") + e.what());
  }
}

// Once bound, a further call succeeds without doing anything. The mutex covers only the flags, not
// the file reads, name lookup or bind.
Error HttpServer::Listen() {
  Impl& s = *impl_;
  {
    core::LockGuard lock(s.mu);
    if (s.shutting_down) return ErrServerClosed();
    if (s.bound) return Error();
  }
  // Loaded before binding, so a bad certificate fails the start without opening the port.
  if (s.opts.tls) {
    try {
      s.ssl.emplace(asio::ssl::context::tls_server);
      s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    } catch (const boost::system::system_error& e) {
      return Error::New(std::string("creating TLS context: ") + e.what());
    }
    if (Error e = LoadTLSFiles(*s.ssl, s.opts.cert_file, s.opts.key_file)) return e;
  }
  if (Error e = s.Bind()) return e;
  // The handler threads too: a thread the process cannot have is a failure to start.
  if (!s.pool) s.pool.emplace(s.opts.handler_threads);
  core::LockGuard lock(s.mu);
  // Set last, so after an error return above a later call tries again.
  s.bound = true;
  return Error();
}

Error HttpServer::ListenAndServe() {
  Impl& s = *impl_;
  if (Error e = Listen()) return e;
  {
    core::LockGuard lock(s.mu);
    if (s.shutting_down) return ErrServerClosed();
    if (s.serving) return Error::New("http: server is already serving");
    s.serving = true;
  }
  struct Done {
    Impl& s;
    ~Done() {
      core::LockGuard lock(s.mu);
      s.serving = false;
      s.cv.NotifyAll();
    }
  } done{s};

  // This thread runs the I/O loop from here on.
  s.io.Bind();
  s.io.AssertOnThisThread();
  s.max_conns = s.opts.max_connections;
  if (s.max_conns == 0) {
    rlimit rl{};
    const uint64_t limit =
        ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(rl.rlim_cur);
    const uint64_t reserved = s.opts.reserved_descriptors;
    s.max_conns =
        limit == 0 ? ConnectionCap(0, 0) : ConnectionCap(limit > reserved ? limit - reserved : 1, OpenDescriptors());
    if (limit != 0 && s.max_conns < kFewConnections && s.logger) {
      s.logger->Warn("Descriptor limit is too small to serve many HTTP clients; raise it (LimitNOFILE)",
                     {{"limit", static_cast<unsigned long long>(limit)},
                      {"max_connections", static_cast<unsigned long>(s.max_conns)}});
    }
  }
  s.DoAccept();
  for (;;) {
    // Nothing a client sends should throw out of a completion handler; if something
    // does all the same, the server goes on serving the others rather than ending the
    // process.
    try {
      s.ioc.run();
      break;
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Error("HTTP I/O failed", {{"error", e.what()}});
    }
  }
  beast::error_code ec;
  s.acceptor.close(ec);
  // No handler may outlive serving: once this returns, the caller is free to destroy
  // what handlers use. Handlers still running were handed the stop request.
  s.pool->Stop();
  return ErrServerClosed();
}

// Socket work is posted to the I/O thread while this thread waits. It does not wait for
// ListenAndServe to return, so handlers may still be running when it comes back.
Error HttpServer::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    core::LockGuard lock(s.mu);
    s.shutting_down = true;
    s.draining = true;
    // With nothing serving there is nothing to drain; the flag makes a later ListenAndServe return
    // ErrServerClosed.
    if (!s.serving) return Error();
  }
  s.stopping.request_stop();
  asio::post(s.ioc, [&s] {
    s.io.AssertOnThisThread();
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    // A copy, because Remove erases from conns and would invalidate the iterator if a call led to
    // it.
    std::vector<ConnBase*> idle(s.conns.begin(), s.conns.end());
    for (ConnBase* c : idle) c->OnShutdown();
  });
  Error result;
  {
    core::UniqueLock lock(s.mu);
    while (s.live > 0 && s.serving && !ctx.Done()) {
      // Remove wakes this wait, but the context is only polled, so its end is noticed within about
      // 20 ms.
      s.cv.WaitFor(s.mu, std::chrono::milliseconds(20));
    }
    if (s.live > 0 && s.serving) result = ctx.Err();
  }
  // Posted after a full drain too, since stopping the loop is what lets ListenAndServe finish.
  asio::post(s.ioc, [&s] {
    s.io.AssertOnThisThread();
    std::vector<ConnBase*> rest(s.conns.begin(), s.conns.end());
    for (ConnBase* c : rest) c->ForceClose();
    s.ioc.stop();
  });
  return result;
}

}  // namespace portwarden::http
