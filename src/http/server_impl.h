#pragma once
// The Beast side of HttpServer, shared by its files (server.cc: accept, listen and
// shutdown; connection.cc, connection.h and body_stream.h: one connection's life).
// Included by those files only: it brings Boost.Asio and Beast with it.
//
// One I/O thread runs every socket operation. What only that thread touches is
// PW_GUARDED_BY `io`, the role of that thread; its code says so with
// io.AssertOnThisThread().

// <utility> first: Asio's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/mutex.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace portwarden::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::SteadyClock;

// Beast's request parser with the guards it lacks for trailers: the fields after a
// chunked body count against a total of their own (Beast holds only the header to its
// limit), and a field too long for Beast's field storage, which would otherwise throw
// out of the parser and through the I/O thread, is a header-limit error like any other.
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  explicit RequestParser(size_t trailer_limit) : trailer_left_(trailer_limit) {}

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      const size_t size = name_string.size() + value.size() + 4;  // ": " and CRLF
      if (size > trailer_left_) {
        ec = http::error::header_limit;
        return;
      }
      trailer_left_ -= size;
    }
    try {
      get().insert(name, name_string, value);
    } catch (const std::exception&) {  // length_error for a field over 64 KiB, bad_alloc
      ec = http::error::header_limit;
    }
  }

  size_t trailer_left_;
};

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void OnShutdown() = 0;
  virtual void ForceClose() = 0;
  // Whether the connection waits for a whole request (idle between requests, or
  // handshaking or reading a header or body), and since when: the accept or the
  // request's first byte, or the end of the last answer for an idle one.
  virtual bool WaitingSince(SteadyClock::time_point& since) const = 0;
};

// The Date header's value now.
std::string HttpDate();

struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h, core::Logger* l) : opts(std::move(o)), handler(std::move(h)), logger(l) {}

  HttpServerOptions opts;
  HttpHandler handler;
  core::Logger* logger;

  asio::io_context ioc{1};
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::atomic<uint16_t> port{0};

  core::Mutex mu;
  core::CondVar cv;
  bool shutting_down PW_GUARDED_BY(mu) = false;
  bool serving PW_GUARDED_BY(mu) = false;
  bool bound PW_GUARDED_BY(mu) = false;  // TLS loaded and socket bound
  size_t live PW_GUARDED_BY(mu) = 0;     // open connections
  std::atomic<bool> draining{false};
  std::stop_source stopping;  // handed to handlers; requested by Shutdown
  // The I/O thread (bound by ListenAndServe) and what only it touches.
  core::ThreadRole io;
  std::unordered_set<ConnBase*> conns PW_GUARDED_BY(io);
  std::unordered_map<std::string, size_t> per_client PW_GUARDED_BY(io);  // open connections by address
  size_t max_conns PW_GUARDED_BY(io) = 0;                                // resolved from opts at start
  std::atomic<uint64_t> refused{0}, rejected{0}, evicted{0};
  SteadyClock::time_point last_refusal_log PW_GUARDED_BY(io){};
  SteadyClock::time_point last_rejection_log PW_GUARDED_BY(io){};

  // Started by ListenAndServe (constructing the server starts no thread). Declared
  // last: joined first, before the I/O objects its jobs refer to go away.
  std::optional<WorkerPool> pool;

  void Add(ConnBase* c, const std::string& client) PW_REQUIRES(io) {
    conns.insert(c);
    ++per_client[client];
    core::LockGuard lock(mu);
    ++live;
  }
  void Remove(ConnBase* c, const std::string& client) PW_REQUIRES(io) {
    if (conns.erase(c) == 0) return;
    if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    core::LockGuard lock(mu);
    --live;
    cv.NotifyAll();
  }
  // Whether a new connection from `client` fits under the caps; counts and (at most
  // once a minute) logs a refusal.
  bool Admit(const std::string& client) PW_REQUIRES(io) {
    auto it = per_client.find(client);
    size_t from_client = it == per_client.end() ? 0 : it->second;
    const char* why = nullptr;
    if (conns.size() >= max_conns && !CloseLongestWaiting()) {
      why = "connection limit reached";
    } else if (opts.max_connections_per_client > 0 && from_client >= opts.max_connections_per_client) {
      why = "per-client connection limit reached";
    }
    if (why == nullptr) return true;
    uint64_t n = refused.fetch_add(1, std::memory_order_relaxed) + 1;
    auto now = SteadyClock::now();
    if (logger && now - last_refusal_log >= std::chrono::minutes(1)) {
      last_refusal_log = now;
      logger->Warn(std::string("HTTP connection refused: ") + why,
                   {{"client", client},
                    {"open", static_cast<unsigned long>(conns.size())},
                    {"refused_total", static_cast<unsigned long long>(n)}});
    }
    return false;
  }

  // At the connection cap, a new client is worth more than a connection that sits
  // between requests (HTTP lets a server close those at any time) or has sent less
  // than a request in the longest time (a slow or stalled client, or a flood of bare
  // connects): closes the one that has waited longest, if any. A connection being
  // served is never taken, so a flood cannot hold the server: its connections are
  // the ones that go.
  bool CloseLongestWaiting() PW_REQUIRES(io) {
    ConnBase* oldest = nullptr;
    SteadyClock::time_point oldest_since = SteadyClock::time_point::max();
    for (ConnBase* c : conns) {
      SteadyClock::time_point since;
      if (c->WaitingSince(since) && since < oldest_since) {
        oldest = c;
        oldest_since = since;
      }
    }
    if (oldest == nullptr) return false;
    oldest->ForceClose();
    evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Counts a request turned away with 503 and (at most once a minute) logs it.
  void Reject(const std::string& client) PW_REQUIRES(io) {
    uint64_t n = rejected.fetch_add(1, std::memory_order_relaxed) + 1;
    auto now = SteadyClock::now();
    if (logger && now - last_rejection_log >= std::chrono::minutes(1)) {
      last_rejection_log = now;
      logger->Warn("HTTP request rejected: too many requests in progress",
                   {{"client", client}, {"rejected_total", static_cast<unsigned long long>(n)}});
    }
  }

  Error Bind();
  void DoAccept() PW_REQUIRES(io);
};

// Starts serving an accepted connection (on the I/O thread).
void StartConnection(HttpServer::Impl* srv, tcp::socket sock, std::string peer, std::string client);

}  // namespace portwarden::http
