#pragma once
// One HTTP connection's whole life on the I/O thread: first bytes under the idle
// limit, the request under the read deadline, the handler (on the worker pool, or
// inline for the paths that must never wait), the response under the write deadline,
// keep-alive. Streamed bodies are in body_stream.h. Internal to the HTTP server.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "http/server_impl.h"

namespace portwarden::http {

struct StreamState;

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
      : srv_(srv),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        client_(std::move(client)),
        timer_(srv->ioc),
        buffer_(srv->opts.max_header_bytes + kBufferSlack) {}

  void Start() {
    AssertIO();
    srv_->Add(this, client_);
    accepted_ = SteadyClock::now();
    if constexpr (kTls) {
      state_ = State::kReading;
      request_start_ = accepted_;
      lowest().expires_at(HeaderDeadline());
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->WaitRequest(true);
      });
    } else {
      WaitRequest(true);
    }
  }

  void OnShutdown() override {
    AssertIO();
    if (state_ == State::kIdle) Close();
  }
  void ForceClose() override { Close(); }
  // This connection's state is the I/O thread's alone (handler threads get copies of
  // what they need, and hand their results back through the I/O loop).
  void AssertIO() const PW_ASSERT_CAPABILITY(srv_->io) { srv_->io.AssertOnThisThread(); }
  bool WaitingSince(SteadyClock::time_point& since) const override {
    AssertIO();
    if (state_ == State::kIdle) {
      since = idle_since_;
      return true;
    }
    since = request_start_;
    return state_ == State::kReading;
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Waits for the first bytes of the next request under the idle limit (the header
  // deadline for a connection's first request).
  void WaitRequest(bool first) {
    AssertIO();
    if (srv_->draining.load()) return Close();
    state_ = State::kIdle;
    idle_since_ = SteadyClock::now();
    if (buffer_.size() > 0) return ReadRequest(first, idle_since_);
    // A new connection is idle only in name: it has its header to send.
    if (first) idle_since_ = request_start_ = accepted_;
    auto deadline = first ? HeaderDeadline() : SteadyClock::now() + srv_->opts.idle_timeout;
    lowest().expires_at(deadline);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this(), first](beast::error_code ec, size_t n) {
                              if (ec || self->state_ == State::kClosed) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadRequest(first, SteadyClock::now());
                            });
  }

  void ReadRequest(bool first, SteadyClock::time_point started) {
    AssertIO();
    state_ = State::kReading;
    request_start_ = first ? accepted_ : started;
    parser_.emplace(srv_->opts.max_header_bytes);
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    // The largest limit of any path until the header tells which path it is (the
    // parser holds a Content-Length against its limit as soon as it reads it).
    size_t most = srv_->opts.max_body_bytes;
    for (const auto& [p, limit] : srv_->opts.body_limits) most = std::max(most, limit);
    parser_->body_limit(most);
    // The header in a few seconds however it trickles in; the body within the read
    // deadline (set once the header is in).
    lowest().expires_at(HeaderDeadline());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // The header is in: the body is held to its path's limit before it is read.
  void OnHeader(beast::error_code ec) {
    AssertIO();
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
    lowest().expires_at(request_start_ + srv_->opts.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnRead(e); });
  }

  void OnRead(beast::error_code ec) {
    AssertIO();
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
    AssertIO();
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
    AssertIO();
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
    const Framing framing{version_, keep_alive_, head_};
    const SteadyClock::time_point deadline = WriteDeadline();
    bool queued = srv_->pool->TryPost(
        [self = this->shared_from_this(), req = std::move(req), framing, deadline]() mutable {
          // Nobody waits for this answer any more: not worth a handler's time.
          if (self->closed_.load() || SteadyClock::now() >= deadline) return;
          HttpResponse resp = self->RunHandler(req);
          if (resp.body_stream) return self->SendStream(std::move(resp), req.path, framing);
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
    AssertIO();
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

  // Streamed bodies (body_stream.h).
  void LogStreamError(const Error& e, const std::string& path);
  // A streamed body on the I/O thread (an inline path): made whole, then sent as usual.
  void GatherStream(HttpResponse& resp, const std::string& path);
  // How the response is framed, as the request asked (copied for the handler thread).
  struct Framing {
    unsigned version;
    bool keep_alive;
    bool head;
  };
  void SendStream(HttpResponse resp, const std::string& path, const Framing& f);
  void MakePieces(const std::shared_ptr<StreamState>& st);
  void WritePiece(const std::shared_ptr<StreamState>& st, const std::shared_ptr<std::string>& piece, bool last);
  void OnPieceWritten(const std::shared_ptr<StreamState>& st);
  void FinishStream(const StreamState& st);

  // When the request under way (its TLS handshake included) must have its header in.
  SteadyClock::time_point HeaderDeadline() const {
    return request_start_ + std::min(srv_->opts.header_timeout, srv_->opts.read_timeout);
  }

  SteadyClock::time_point WriteDeadline() const {
    return write_start_ + srv_->opts.write_timeout +
           std::chrono::nanoseconds(extension_->load(std::memory_order_relaxed));
  }

  void ArmWriteTimer() {
    AssertIO();
    timer_.expires_at(WriteDeadline());
    timer_.async_wait([self = this->shared_from_this(), ext = extension_](beast::error_code ec) {
      if (ec || self->extension_ != ext) return;  // cancelled, or a later request's timer
      if (self->state_ != State::kHandling && self->state_ != State::kWriting) return;
      if (SteadyClock::now() < self->WriteDeadline()) return self->ArmWriteTimer();
      self->Close();
    });
  }

  void Write(HttpResponse resp, unsigned version, bool keep_alive) {
    AssertIO();
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(resp.status), version);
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
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (ec || !keep_alive) return self->Close();
      self->WaitRequest(false);
    });
  }

  void Close() {
    AssertIO();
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
  std::string client_;               // the peer's address without the port
  std::atomic<bool> closed_{false};  // read by queued jobs on handler threads
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  State state_ = State::kIdle;
  SteadyClock::time_point accepted_{};
  SteadyClock::time_point idle_since_{};
  SteadyClock::time_point request_start_{};  // the accept, or the request's first byte
  SteadyClock::time_point write_start_{};
  std::shared_ptr<std::atomic<int64_t>> extension_ = std::make_shared<std::atomic<int64_t>>(0);
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace portwarden::http
