#pragma once
// The daemon's HTTP(S) server. Requests are read whole under a read deadline
// (headers included), handed to one handler on a worker thread, and answered under a
// write deadline that counts from the end of the request and that a handler may
// extend for its own response; a streamed body must be sent by then too. Idle keep-alive connections are closed after
// the idle limit. Shutdown stops accepting, closes idle connections at once and lets requests in progress finish,
// bounded by the caller's context.
//
// Beast and Asio stay inside server.cc; this header is all the rest sees.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"

namespace portwarden::http {

using core::Duration;
using core::Error;

// Returned by ListenAndServe once Shutdown has been called.
const Error& ErrServerClosed();

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The TCP peer as "a.b.c.d:port" or "[v6]:port"; IPv4 peers on a dual-stack
  // socket appear as plain IPv4.
  std::string remote_addr;

  // First header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  // Moves this response's write deadline later by `d` (for long-running handlers).
  void ExtendWriteDeadline(Duration d) const;

  std::shared_ptr<std::atomic<int64_t>> write_extension_ns;  // set by the server
  // Requested when the server shuts down, so long handlers can end early.
  std::stop_token stop;
};

// Appends the next piece of a streamed body to `piece` and sets `last` with the final
// one. An error ends the response by closing the connection (the status is sent).
using BodyStream = std::function<Error(std::string& piece, bool& last)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body made piece by piece rather than held whole (a big exposition); `body` is
  // then not sent. The server calls it on the handler thread and sends each piece
  // once the previous one is written, so a slow reader holds one piece in flight and
  // one in the making. HTTP/1.1 clients get chunked transfer encoding; HTTP/1.0
  // clients the bare pieces, ended by closing the connection. Not for inline paths,
  // whose streams are gathered whole. HEAD sends the header without calling it.
  BodyStream body_stream;

  void SetHeader(std::string name, std::string value);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Decides whether a request may go on to its handler: false with the refusal (401,
// 403) in the response.
using AccessCheck = std::function<bool(const HttpRequest&, HttpResponse&)>;

// A plain-text error answer: the message and a newline, text/plain; charset=utf-8,
// X-Content-Type-Options: nosniff.
void WriteHttpError(HttpResponse& resp, int status, std::string_view message);
// A JSON answer that is not to be cached (`body` is one JSON text), and the JSON error
// {"error": message}.
void WriteJSON(HttpResponse& resp, int status, std::string body);
void WriteJSONError(HttpResponse& resp, int status, std::string_view message);

// Exact paths, plus prefix routes that cover every path below them; 404 otherwise.
// A route answers the methods it is given (GET and HEAD unless told otherwise) and
// 405 with an Allow header to any other.
class Router {
 public:
  using Methods = std::vector<std::string>;
  void Handle(std::string path, HttpHandler handler, Methods methods = {"GET", "HEAD"});
  void HandlePrefix(std::string prefix, HttpHandler handler, Methods methods = {"GET", "HEAD"});
  void Serve(const HttpRequest& req, HttpResponse& resp) const;

 private:
  struct Route {
    HttpHandler handler;
    Methods methods;
  };
  static void Run(const Route& route, const HttpRequest& req, HttpResponse& resp);
  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::pair<std::string, Route>> prefixes_;  // longest first
};

struct HttpServerOptions {
  // ":port" listens on every address of both families; "host:port" on that host.
  std::string address;
  // A request's whole header (and, on a new connection, the TLS handshake before it)
  // within header_timeout of its first byte (of the accept); the whole request within
  // read_timeout.
  Duration header_timeout = std::chrono::seconds(5);
  Duration read_timeout = std::chrono::seconds(15);
  Duration write_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(120);
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  size_t max_header_bytes = 64 * 1024;
  // Request bodies: nothing here takes more than a few bytes, except the paths given
  // their own limit (the profiling routes' symbol lookup posts addresses). Beyond
  // the limit the answer is 413 and the connection closes.
  size_t max_body_bytes = 4096;
  std::vector<std::pair<std::string, size_t>> body_limits;
  int handler_threads = 8;
  // Open connections at most (0: ConnectionCap of the descriptor limit). At the cap a
  // new connection takes the place of the one that has waited longest without a
  // whole request to serve (idle between requests, or still handshaking or sending
  // its header: the slow clients), and is closed at once when every connection is
  // being served.
  size_t max_connections = 0;
  // Descriptors ConnectionCap leaves to the rest of the daemon beyond those open when
  // serving starts: files it opens later (the journal's day files, one every few
  // seconds at high rates).
  uint64_t reserved_descriptors = 0;
  // Open connections from one client address at most (0: no cap of its own).
  size_t max_connections_per_client = 256;
  // Requests waiting for a handler thread at most; beyond it the answer is 503 with
  // Retry-After. A queued request whose connection closed or whose write deadline
  // passed is dropped without running its handler.
  size_t max_queued_requests = 64;
  // Paths whose handler runs on the I/O thread at once instead of waiting for a
  // handler thread, so slow scrapes and profiles never hold them up. Cheap handlers
  // only (health checks).
  std::vector<std::string> inline_paths;
  // Run on the I/O thread for every request before it is handled or queued, so a
  // client without access never takes a handler's time or a place in the queue.
  AccessCheck access_check;
};

// What the server has turned away since it started.
struct HttpServerStats {
  uint64_t refused_connections = 0;  // over a connection cap, closed at accept
  uint64_t rejected_requests = 0;    // handler queue full, answered 503
  uint64_t evicted_connections = 0;  // idle ones closed to make room at the cap
};

// The connection cap for a descriptor limit (0: none) when `open_now` descriptors are
// already open: what is left less a reserve for the daemon's own files and sockets
// (the store, netlink, a configuration reload, logs) of 64, or a quarter of a small
// limit; at least 1. Below kFewConnections the server warns at start.
size_t ConnectionCap(uint64_t descriptor_limit, size_t open_now);
constexpr size_t kFewConnections = 64;

// Whether the certificate chain and key files load and belong together (what
// Listen checks for TLS), for a configuration check without a server.
Error CheckTLSFiles(const std::string& cert_file, const std::string& key_file);

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler, core::Logger* logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Reads the certificate and key (with TLS) and binds: an error means the server
  // cannot serve. Separate from serving so a caller can fail its start on it.
  Error Listen();
  // Listens (unless Listen already did) and serves until Shutdown; then returns
  // ErrServerClosed(). Any other error means it could not start.
  Error ListenAndServe();
  // Graceful stop, bounded by `ctx`; returns the context's error when it ran out
  // (remaining connections are then closed).
  Error Shutdown(const core::Context& ctx);
  // The bound port once listening, else 0.
  uint16_t port() const;
  HttpServerStats Stats() const;

  struct Impl;  // internal: the Beast side

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portwarden::http
