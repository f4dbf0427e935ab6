// The HTTP(S) server on Boost.Beast. One I/O thread runs every socket operation;
// handlers run on a small worker pool so a slow handler (a CPU profile, a large
// scrape) never holds up other connections. Each Connection object owns one
// connection's whole life: first bytes under the idle limit, the request under the
// read deadline, the handler, the response under the write deadline, keep-alive.
#include "core/hostport.h"
#include "core/json.h"
#include "core/mutex.h"
#include "http/server.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/ip.h"

namespace portwarden::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::SteadyClock;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

// ---------------------------------------------------------------------------
// Request, response, router

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return "";
}

void HttpRequest::ExtendWriteDeadline(Duration d) const {
  if (write_extension_ns) write_extension_ns->fetch_add(d.count(), std::memory_order_relaxed);
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (beast::iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void WriteHttpError(HttpResponse& resp, int status, std::string_view message) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body.assign(message);
  resp.body.push_back('\n');
}

void WriteJSON(HttpResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body = std::move(body);
  resp.body.push_back('\n');
}

void WriteJSONError(HttpResponse& resp, int status, std::string_view message) {
  core::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  WriteJSON(resp, status, w.Take());
}

void Router::Handle(std::string path, HttpHandler handler, Methods methods) {
  exact_[std::move(path)] = Route{std::move(handler), std::move(methods)};
}

void Router::HandlePrefix(std::string prefix, HttpHandler handler, Methods methods) {
  prefixes_.emplace_back(std::move(prefix), Route{std::move(handler), std::move(methods)});
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::Run(const Route& route, const HttpRequest& req, HttpResponse& resp) {
  if (std::find(route.methods.begin(), route.methods.end(), req.method) != route.methods.end()) {
    return route.handler(req, resp);
  }
  std::string allow;
  for (const auto& m : route.methods) allow += (allow.empty() ? "" : ", ") + m;
  WriteHttpError(resp, 405, "405 method not allowed");
  resp.SetHeader("Allow", allow);
}

void Router::Serve(const HttpRequest& req, HttpResponse& resp) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return Run(it->second, req, resp);
  for (const auto& [prefix, route] : prefixes_) {
    if (req.path.compare(0, prefix.size(), prefix) == 0) return Run(route, req, resp);
  }
  WriteHttpError(resp, 404, "404 page not found");
}

// ---------------------------------------------------------------------------
// Server internals

namespace {

// Fixed pool of handler threads fed from one queue.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token st) { Run(st); });
    }
  }
  ~WorkerPool() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();  // joins
  }
  // Queues the next step of work already admitted (a streamed body's next piece).
  void Post(std::function<void()> job) {
    {
      core::LockGuard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // False (and the job not taken) when `max` jobs are already waiting.
  bool TryPost(std::function<void()> job, size_t max) {
    {
      core::LockGuard lock(mu_);
      if (jobs_.size() >= max) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        core::LockGuard lock(mu_);
        if (!cv_.wait(mu_, st, [this] {
              mu_.AssertHeld();
              return !jobs_.empty();
            })) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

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

Error LoadTLSFiles(asio::ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return Error::New("loading TLS certificate " + cert_file + ": " + ec.message());
  // OpenSSL also refuses here a key that does not belong to the certificate.
  ctx.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error::New("loading TLS key " + key_file + ": " + ec.message());
  return Error();
}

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
  // Whether the connection waits for a request (none in progress), and since when.
  virtual bool IdleSince(SteadyClock::time_point& since) const = 0;
};

// Descriptors open in this process now.
size_t OpenDescriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // the iterator's own
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h, core::Logger* l)
      : opts(std::move(o)), handler(std::move(h)), logger(l) {}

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
  bool shutting_down = false;  // under mu
  bool serving = false;        // under mu
  bool bound = false;          // TLS loaded and socket bound, under mu
  size_t live = 0;             // open connections, under mu
  std::atomic<bool> draining{false};
  std::stop_source stopping;  // handed to handlers; requested by Shutdown
  std::unordered_set<ConnBase*> conns;  // I/O thread only
  std::unordered_map<std::string, size_t> per_client;  // open connections by address, I/O thread only
  size_t max_conns = 0;                                // resolved from opts at start
  std::atomic<uint64_t> refused{0}, rejected{0}, evicted{0};
  SteadyClock::time_point last_refusal_log{};          // I/O thread only
  SteadyClock::time_point last_rejection_log{};        // I/O thread only

  // Started by ListenAndServe (constructing the server starts no thread). Declared
  // last: joined first, before the I/O objects its jobs refer to go away.
  std::optional<WorkerPool> pool;

  void Add(ConnBase* c, const std::string& client) {
    conns.insert(c);
    ++per_client[client];
    core::LockGuard lock(mu);
    ++live;
  }
  void Remove(ConnBase* c, const std::string& client) {
    if (conns.erase(c) == 0) return;
    if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    core::LockGuard lock(mu);
    --live;
    cv.NotifyAll();
  }
  // Whether a new connection from `client` fits under the caps; counts and (at most
  // once a minute) logs a refusal.
  bool Admit(const std::string& client) {
    auto it = per_client.find(client);
    size_t from_client = it == per_client.end() ? 0 : it->second;
    const char* why = nullptr;
    if (conns.size() >= max_conns && !CloseLongestIdle()) {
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
                   {{"client", client}, {"open", static_cast<unsigned long>(conns.size())},
                    {"refused_total", static_cast<unsigned long long>(n)}});
    }
    return false;
  }

  // At the connection cap, a new client is worth more than a connection that sits
  // between requests (HTTP lets a server close those at any time): closes the one idle
  // longest, if any.
  bool CloseLongestIdle() {
    ConnBase* oldest = nullptr;
    SteadyClock::time_point oldest_since = SteadyClock::time_point::max();
    for (ConnBase* c : conns) {
      SteadyClock::time_point since;
      if (c->IdleSince(since) && since < oldest_since) {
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
  void Reject(const std::string& client) {
    uint64_t n = rejected.fetch_add(1, std::memory_order_relaxed) + 1;
    auto now = SteadyClock::now();
    if (logger && now - last_rejection_log >= std::chrono::minutes(1)) {
      last_rejection_log = now;
      logger->Warn("HTTP request rejected: too many requests in progress",
                   {{"client", client}, {"rejected_total", static_cast<unsigned long long>(n)}});
    }
  }

  Error Bind();
  void DoAccept();
};

namespace {

template <class Stream>
class Connection : public ConnBase, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  // The read buffer holds at most a header (or a chunked body's whole trailer, which
  // the parser takes only once complete) and this much more; a request that needs
  // more is refused instead of growing the buffer without end.
  static constexpr size_t kBufferSlack = 8 * 1024;
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

 public:
  Connection(HttpServer::Impl* srv, Stream stream, std::string peer, std::string client)
      : srv_(srv), stream_(std::move(stream)), peer_(std::move(peer)), client_(std::move(client)),
        timer_(srv->ioc), buffer_(srv->opts.max_header_bytes + kBufferSlack) {}

  void Start() {
    srv_->Add(this, client_);
    accepted_ = SteadyClock::now();
    if constexpr (kTls) {
      state_ = State::kReading;
      lowest().expires_at(accepted_ + srv_->opts.read_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->WaitRequest(true);
                              });
    } else {
      WaitRequest(true);
    }
  }

  void OnShutdown() override {
    if (state_ == State::kIdle) Close();
  }
  void ForceClose() override { Close(); }
  bool IdleSince(SteadyClock::time_point& since) const override {
    since = idle_since_;
    return state_ == State::kIdle;
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Waits for the first bytes of the next request under the idle limit (the read
  // deadline for a connection's first request).
  void WaitRequest(bool first) {
    if (srv_->draining.load()) return Close();
    state_ = State::kIdle;
    idle_since_ = SteadyClock::now();
    if (buffer_.size() > 0) return ReadRequest(first, idle_since_);
    auto deadline = first ? accepted_ + srv_->opts.read_timeout
                          : SteadyClock::now() + srv_->opts.idle_timeout;
    lowest().expires_at(deadline);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this(), first](
                                                       beast::error_code ec, size_t n) {
      if (ec || self->state_ == State::kClosed) return self->Close();
      self->buffer_.commit(n);
      self->ReadRequest(first, SteadyClock::now());
    });
  }

  void ReadRequest(bool first, SteadyClock::time_point started) {
    state_ = State::kReading;
    parser_.emplace(srv_->opts.max_header_bytes);
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    // The largest limit of any path until the header tells which path it is (the
    // parser holds a Content-Length against its limit as soon as it reads it).
    size_t most = srv_->opts.max_body_bytes;
    for (const auto& [p, limit] : srv_->opts.body_limits) most = std::max(most, limit);
    parser_->body_limit(most);
    lowest().expires_at((first ? accepted_ : started) + srv_->opts.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  // The header is in: the body is held to its path's limit before it is read.
  void OnHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) return OnRead(ec);
    const auto t = parser_->get().target();
    const std::string_view target(t.data(), t.size());
    const std::string_view path = target.substr(0, target.find('?'));
    size_t limit = srv_->opts.max_body_bytes;
    for (const auto& [p, l] : srv_->opts.body_limits) {
      if (p == path) limit = l;
    }
    if (auto length = parser_->content_length(); length && *length > limit) return OnRead(http::error::body_limit);
    parser_->body_limit(limit);  // a chunked body, counted as it comes
    if (parser_->is_done()) return OnRead({});
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnRead(e); });
  }

  void OnRead(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return SendStatic(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return SendStatic(413, "413 Request Entity Too Large");
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return SendStatic(400, "400 Bad Request");
    }
    if (ec) return Close();  // timeout, reset, end of stream
    Dispatch();
  }

  // An error answer of the server itself; the connection closes after it.
  void SendStatic(int status, std::string_view text) {
    keep_alive_ = false;
    HttpResponse resp;
    WriteHttpError(resp, status, text);
    resp.SetHeader("Connection", "close");
    write_start_ = SteadyClock::now();
    extension_ = std::make_shared<std::atomic<int64_t>>(0);
    ArmWriteTimer();
    Write(std::move(resp), 11, false);
  }

  void Dispatch() {
    state_ = State::kHandling;
    lowest().expires_never();
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remote_addr = peer_;
    req.stop = srv_->stopping.get_token();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();
    write_start_ = SteadyClock::now();
    extension_ = std::make_shared<std::atomic<int64_t>>(0);
    req.write_extension_ns = extension_;
    ArmWriteTimer();
    if (srv_->opts.access_check) {
      HttpResponse refusal;
      bool allowed = false;
      try {
        allowed = srv_->opts.access_check(req, refusal);
      } catch (const std::exception&) {
        refusal = HttpResponse{};
        WriteHttpError(refusal, 500, "Internal Server Error");
      }
      if (!allowed) return Write(std::move(refusal), version_, false);
    }
    const auto& inl = srv_->opts.inline_paths;
    if (std::find(inl.begin(), inl.end(), req.path) != inl.end()) {
      HttpResponse resp = RunHandler(req);
      if (resp.body_stream) GatherStream(resp, req.path);
      return Write(std::move(resp), version_, keep_alive_);
    }
    bool queued = srv_->pool->TryPost(
        [self = this->shared_from_this(), req = std::move(req)]() mutable {
          // Nobody waits for this answer any more: not worth a handler's time.
          if (self->closed_.load() || SteadyClock::now() >= self->WriteDeadline()) return;
          HttpResponse resp = self->RunHandler(req);
          if (resp.body_stream) return self->SendStream(std::move(resp), req.path);
          asio::post(self->srv_->ioc, [self, resp = std::move(resp)]() mutable {
            self->Write(std::move(resp), self->version_, self->keep_alive_);
          });
        },
        srv_->opts.max_queued_requests);
    if (queued) return WatchForHangUp();
    {
      srv_->Reject(client_);
      keep_alive_ = false;
      HttpResponse resp;
      WriteHttpError(resp, 503, "Service Unavailable: too many requests in progress");
      resp.SetHeader("Retry-After", "1");
      Write(std::move(resp), version_, false);
    }
  }

  // While the request waits for or runs in a handler, notices the client hanging up
  // (a read of end-of-stream without consuming anything), so a queued job is dropped
  // and the descriptor freed at once.
  void WatchForHangUp() {
    lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::kHandling) return;
      char c;
      ssize_t n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) self->Close();
      // Bytes of a pipelined request: read after this answer, as before.
    });
  }

  HttpResponse RunHandler(const HttpRequest& req) {
    HttpResponse resp;
    try {
      srv_->handler(req, resp);
    } catch (const std::exception& e) {
      resp = HttpResponse{};
      WriteHttpError(resp, 500, "Internal Server Error");
      if (srv_->logger) srv_->logger->Error("HTTP handler failed", {{"error", e.what()}, {"path", req.path}});
    }
    return resp;
  }

  void LogStreamError(const Error& e, const std::string& path) {
    if (srv_->logger) srv_->logger->Error("HTTP handler failed", {{"error", e.message()}, {"path", path}});
  }

  // The next piece of a streamed body; an exception of the source is its error.
  static Error NextPiece(const BodyStream& stream, std::string& piece, bool& last) {
    try {
      return stream(piece, last);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  }

  // A streamed body on the I/O thread (an inline path): made whole, then sent as usual.
  void GatherStream(HttpResponse& resp, const std::string& path) {
    BodyStream stream = std::move(resp.body_stream);
    resp.body.clear();
    for (bool last = false; !last;) {
      if (Error e = NextPiece(stream, resp.body, last)) {
        LogStreamError(e, path);
        resp = HttpResponse{};
        WriteHttpError(resp, 500, "Internal Server Error");
        return;
      }
    }
  }

  // A streamed body in progress: its source, how it is framed, and the hand-off
  // between the handler thread that makes pieces and the I/O thread that writes them.
  struct StreamState {
    BodyStream source;
    std::string path;
    bool chunked = false;
    bool keep_alive = false;
    core::Mutex mu;
    std::shared_ptr<std::string> ready;  // made while the previous one is written, under mu
    bool ready_last = false;             // under mu
    bool writing = false;                // a piece is being written, under mu
    bool making = false;                 // a handler thread is making pieces, under mu
  };

  // Sends the header, then the body a piece at a time: a handler thread makes pieces
  // and the I/O thread writes them, one in flight and one made ahead. When the reader
  // is slow the made piece waits and the thread goes back to the pool, to make the
  // next only once the reader took the one before: clients that never read hold no
  // handler thread, and one or two pieces each. The write deadline still applies: the
  // write timer closes the connection, which ends the stream.
  void SendStream(HttpResponse resp, const std::string& path) {
    auto st = std::make_shared<StreamState>();
    st->source = std::move(resp.body_stream);
    st->path = path;
    st->chunked = version_ >= 11;
    st->keep_alive = st->chunked && keep_alive_ && !srv_->draining.load();
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(resp.status), version_);
    for (auto& [k, v] : resp.headers) head->insert(k, v);
    head->set(http::field::date, HttpDate());
    head->keep_alive(st->keep_alive);
    if (st->chunked) head->chunked(true);
    {
      core::LockGuard lock(st->mu);
      st->writing = true;  // the header
      st->making = !head_;
    }
    auto self = this->shared_from_this();
    asio::post(srv_->ioc, [self, st, head] {
      if (self->state_ == State::kClosed) return;
      self->state_ = State::kWriting;
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
      http::async_write_header(self->stream_, *sr, [self, st, head, sr](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        if (self->head_) return self->FinishStream(*st);
        self->OnPieceWritten(st);
      });
    });
    if (!head_) MakePieces(st);
  }

  // On a handler thread: makes pieces and hands each to the I/O thread, going on with
  // the next while one is written; stops when one is already waiting for the write.
  void MakePieces(const std::shared_ptr<StreamState>& st) {
    auto self = this->shared_from_this();
    for (;;) {
      if (closed_.load()) return;
      auto piece = std::make_shared<std::string>();
      bool last = false;
      while (piece->empty() && !last) {
        if (Error e = NextPiece(st->source, *piece, last)) {
          LogStreamError(e, st->path);
          asio::post(srv_->ioc, [self] { self->Close(); });
          return;
        }
      }
      core::UniqueLock lock(st->mu);
      if (st->writing) {  // wait for the reader without holding this thread
        st->ready = std::move(piece);
        st->ready_last = last;
        st->making = false;
        return;
      }
      st->writing = true;
      if (last) st->making = false;
      lock.Unlock();
      asio::post(srv_->ioc, [self, st, piece, last] { self->WritePiece(st, piece, last); });
      if (last) return;
    }
  }

  // On the I/O thread.
  void WritePiece(const std::shared_ptr<StreamState>& st, const std::shared_ptr<std::string>& piece, bool last) {
    if (state_ == State::kClosed) return;
    if (piece->empty()) return FinishStream(*st);  // an empty last piece
    auto done = [self = this->shared_from_this(), st, piece, last](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (last) return self->FinishStream(*st);
      self->OnPieceWritten(st);
    };
    if (st->chunked) {
      asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)), std::move(done));
    } else {
      asio::async_write(stream_, asio::buffer(*piece), std::move(done));
    }
  }

  // On the I/O thread, once the header or a piece (not the last) is written: writes
  // the piece made meanwhile, and has a handler thread make more when none is.
  void OnPieceWritten(const std::shared_ptr<StreamState>& st) {
    core::UniqueLock lock(st->mu);
    st->writing = false;
    std::shared_ptr<std::string> next = std::move(st->ready);
    const bool next_last = st->ready_last;
    if (next) st->writing = true;
    // A made piece waiting means its maker went back to the pool: unless it was the
    // last, one is needed again. Otherwise a maker, if any, writes its next itself.
    const bool start_making = next && !next_last && !st->making;
    if (start_making) st->making = true;
    lock.Unlock();
    if (next) WritePiece(st, next, next_last);
    if (start_making) srv_->pool->Post([self = this->shared_from_this(), st] { self->MakePieces(st); });
  }

  // On the I/O thread: the last chunk, then keep-alive or close.
  void FinishStream(const StreamState& st) {
    if (state_ == State::kClosed) return;
    auto finish = [self = this->shared_from_this(), keep_alive = st.keep_alive](beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (ec || !keep_alive) return self->Close();
      self->WaitRequest(false);
    };
    if (st.chunked && !head_) return asio::async_write(stream_, http::make_chunk_last(), std::move(finish));
    finish({}, 0);
  }

  SteadyClock::time_point WriteDeadline() const {
    return write_start_ + srv_->opts.write_timeout +
           std::chrono::nanoseconds(extension_->load(std::memory_order_relaxed));
  }

  void ArmWriteTimer() {
    timer_.expires_at(WriteDeadline());
    timer_.async_wait([self = this->shared_from_this(), ext = extension_](beast::error_code ec) {
      if (ec || self->extension_ != ext) return;  // cancelled, or a later request's timer
      if (self->state_ != State::kHandling && self->state_ != State::kWriting) return;
      if (SteadyClock::now() < self->WriteDeadline()) return self->ArmWriteTimer();
      self->Close();
    });
  }

  void Write(HttpResponse resp, unsigned version, bool keep_alive) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(resp.status), version);
    bool has_type = false;
    for (auto& [k, v] : resp.headers) {
      has_type = has_type || beast::iequals(k, "Content-Type");
      res->insert(k, v);
    }
    if (!has_type && !resp.body.empty()) res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::date, HttpDate());
    // After a client error the connection is closed: a client that sends bad or
    // unauthorised requests does not get to keep its descriptor.
    keep_alive = keep_alive && !srv_->draining.load() && !(resp.status >= 400 && resp.status < 500);
    res->keep_alive(keep_alive);
    res->body() = std::move(resp.body);
    res->prepare_payload();
    if (head_) res->body().clear();  // Content-Length still tells the size
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep_alive](
                                         beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (ec || !keep_alive) return self->Close();
      self->WaitRequest(false);
    });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    auto& sock = lowest().socket();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    srv_->Remove(this, client_);
  }

  HttpServer::Impl* srv_;
  Stream stream_;
  std::string peer_;
  std::string client_;  // the peer's address without the port
  std::atomic<bool> closed_{false};  // read by queued jobs on handler threads
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  State state_ = State::kIdle;
  SteadyClock::time_point accepted_{};
  SteadyClock::time_point idle_since_{};
  SteadyClock::time_point write_start_{};
  std::shared_ptr<std::atomic<int64_t>> extension_ = std::make_shared<std::atomic<int64_t>>(0);
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

Error HttpServer::Impl::Bind() {
  std::string host, port_text;
  tcp::endpoint ep;
  const std::string& addr = opts.address;
  beast::error_code ec;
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
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {  // prefer IPv4, as most resolvers' callers do
        ep = r.endpoint();
        break;
      }
    }
  }
  auto fail = [&](const char* op) {
    return Error::New("listen tcp " + addr + ": " + op + ": " + ec.message());
  };
  acceptor.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host: IPv4 only
    ep = tcp::endpoint(asio::ip::address_v4::any(), p);
    dual = false;
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (dual) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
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
  port.store(acceptor.local_endpoint(ec).port());
  return Error();
}

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor.is_open() || draining.load()) return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(20));
      accept_retry.async_wait([this](beast::error_code e2) {
        if (!e2) DoAccept();
      });
      return;
    }
    beast::error_code pec;
    auto remote = sock.remote_endpoint(pec);
    std::string peer = pec ? std::string("unknown:0") : FormatPeer(remote);
    std::string client = peer.substr(0, peer.rfind(':'));
    if (!Admit(client)) {
      sock.close(pec);
      return DoAccept();
    }
    sock.set_option(tcp::no_delay(true), pec);
    if (ssl) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<Connection<TlsStream>>(this, TlsStream(beast::tcp_stream(std::move(sock)), *ssl),
                                              std::move(peer), std::move(client))
          ->Start();
    } else {
      std::make_shared<Connection<beast::tcp_stream>>(this, beast::tcp_stream(std::move(sock)),
                                                      std::move(peer), std::move(client))
          ->Start();
    }
    DoAccept();
  });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler, core::Logger* logger)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), logger)) {}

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

HttpServerStats HttpServer::Stats() const {
  return HttpServerStats{impl_->refused.load(), impl_->rejected.load(), impl_->evicted.load()};
}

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

Error HttpServer::Listen() {
  Impl& s = *impl_;
  {
    core::LockGuard lock(s.mu);
    if (s.shutting_down) return ErrServerClosed();
    if (s.bound) return Error();
  }
  if (s.opts.tls) {
    try {
      s.ssl.emplace(asio::ssl::context::tls_server);
      s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    } catch (const boost::system::system_error& e) {
      return Error::New(std::string("creating TLS context: ") + e.what());
    }
    if (Error e = LoadTLSFiles(*s.ssl, s.opts.cert_file, s.opts.key_file)) return e;
  }
  if (Error e = s.Bind()) return e;
  // The handler threads too: a thread the process cannot have is a failure to start.
  if (!s.pool) s.pool.emplace(s.opts.handler_threads);
  core::LockGuard lock(s.mu);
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

  s.max_conns = s.opts.max_connections;
  if (s.max_conns == 0) {
    rlimit rl{};
    const uint64_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY
                               ? 0
                               : static_cast<uint64_t>(rl.rlim_cur);
    s.max_conns = ConnectionCap(limit, OpenDescriptors());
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
  return ErrServerClosed();
}

Error HttpServer::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    core::LockGuard lock(s.mu);
    s.shutting_down = true;
    s.draining = true;
    if (!s.serving) return Error();
  }
  s.stopping.request_stop();
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    std::vector<ConnBase*> idle(s.conns.begin(), s.conns.end());
    for (ConnBase* c : idle) c->OnShutdown();
  });
  Error result;
  {
    core::UniqueLock lock(s.mu);
    while (s.live > 0 && s.serving && !ctx.Done()) {
      s.cv.WaitFor(s.mu, std::chrono::milliseconds(20));
    }
    if (s.live > 0 && s.serving) result = ctx.Err();
  }
  asio::post(s.ioc, [&s] {
    std::vector<ConnBase*> rest(s.conns.begin(), s.conns.end());
    for (ConnBase* c : rest) c->ForceClose();
    s.ioc.stop();
  });
  return result;
}

}  // namespace portwarden::http
