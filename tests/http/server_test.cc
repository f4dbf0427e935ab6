#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/net.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace portwarden::http {
namespace {

using namespace std::chrono_literals;
using portwarden::testing::Dechunk;
using portwarden::testing::FreePort;
using portwarden::testing::TcpClient;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

int StatusOf(const std::string& resp) {
  if (resp.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(resp.substr(9, 3));
}

std::string BodyOf(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// A server with short limits (read, write and idle 1 s) on a free loopback port.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(std::string address = "", bool tls = false, std::string cert = "", std::string key = "") {
    port_ = FreePort();
    routes_.Handle("/echo",
                   [](const http::HttpRequest& req, http::HttpResponse& resp) {
                     resp.body = req.method + " " + req.remote_addr + " " + req.query;
                   },
                   {"GET", "HEAD", "POST"});
    routes_.Handle("/slow", [](const http::HttpRequest&, http::HttpResponse& resp) {
      std::this_thread::sleep_for(400ms);
      resp.body = "slow done";
    });
    routes_.Handle("/stuck", [this](const http::HttpRequest&, http::HttpResponse& resp) {
      ++stuck_started_;
      std::this_thread::sleep_for(1500ms);
      resp.body = "too late";
      ++stuck_finished_;
    });
    routes_.Handle("/long", [](const http::HttpRequest& req, http::HttpResponse& resp) {
      req.ExtendWriteDeadline(2s);
      std::this_thread::sleep_for(1500ms);
      resp.body = "long done";
    });
    routes_.Handle("/throw", [](const http::HttpRequest&, http::HttpResponse&) { throw std::runtime_error("boom"); });
    routes_.Handle("/stream", [this](const http::HttpRequest&, http::HttpResponse& resp) {
      resp.SetHeader("Content-Type", "text/plain");
      resp.body_stream = [this, n = 0](std::string& piece, bool& last) mutable {
        ++stream_calls_;
        piece += StreamPiece(n++);
        last = n == kStreamPieces;
        return Error();
      };
    });
    routes_.Handle("/stream-fail", [](const http::HttpRequest& req, http::HttpResponse& resp) {
      resp.body_stream = [n = 0, throws = req.query == "throw"](std::string& piece, bool& last) mutable {
        if (n == 3 && throws) throw std::runtime_error("source threw");
        if (n == 3) return Error::New("source gone");
        piece += StreamPiece(n++);
        last = false;
        return Error();
      };
    });
    routes_.HandlePrefix("/debug/pprof/", [](const http::HttpRequest& req, http::HttpResponse& resp) {
      resp.body = "prefix " + req.path;
    });
    http::HttpServerOptions o;
    o.address = address.empty() ? "127.0.0.1:" + std::to_string(port_) : address + std::to_string(port_);
    o.read_timeout = 1s;
    o.write_timeout = 1s;
    o.idle_timeout = 1s;
    o.tls = tls;
    o.cert_file = cert;
    o.key_file = key;
    o.max_header_bytes = 8 * 1024;
    server_ = std::make_unique<http::HttpServer>(
        o, [this](const http::HttpRequest& rq, http::HttpResponse& rs) { routes_.Serve(rq, rs); }, &logger_);
    serve_ = std::jthread([this] { result_ = server_->ListenAndServe(); });
    portwarden::testing::WaitUntil([&] { return server_->port() != 0; }, 200 * 10ms, 10ms);
  }
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
      (void)server_->Shutdown(ctx);
      serve_.join();
    }
  }
  std::string RoundTrip(const std::string& request, const std::string& host = "127.0.0.1") {
    TcpClient c(host, port_);
    EXPECT_GE(c.fd(), 0);
    c.Send(request);
    return c.ReadResponse(3s);
  }

  static constexpr int kStreamPieces = 64;
  // 16 KiB of numbered lines.
  static std::string StreamPiece(int n) {
    std::string p;
    while (p.size() < 16 * 1024) {
      p.append("piece ").append(std::to_string(n)).append(" line ").append(std::to_string(p.size())).append("\n");
    }
    return p;
  }
  static std::string StreamBody() {
    std::string all;
    for (int i = 0; i < kStreamPieces; ++i) all += StreamPiece(i);
    return all;
  }

  std::atomic<int> stream_calls_{0};
  std::atomic<int> stuck_started_{0};
  std::atomic<int> stuck_finished_{0};
  // Log lines containing `text` so far (the server logs from its own threads).
  int LogLines(std::string_view text) { return log_.Count(text); }

  portwarden::testing::LogCapture log_;
  core::Logger& logger_ = log_.logger();
  http::Router routes_;
  uint16_t port_ = 0;
  std::unique_ptr<http::HttpServer> server_;
  std::jthread serve_;
  Error result_;
};

TEST_F(HttpServerTest, RoutesExactPrefixAndNotFound) {
  Start();
  ASSERT_NE(server_->port(), 0);
  std::string r = RoundTrip(Get("/echo?x=1"));
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r).rfind("GET 127.0.0.1:", 0), 0u) << r;
  EXPECT_NE(BodyOf(r).find(" x=1"), std::string::npos);

  r = RoundTrip(Get("/debug/pprof/heap"));
  EXPECT_EQ(BodyOf(r), "prefix /debug/pprof/heap");

  r = RoundTrip(Get("/echo/"));  // exact paths only
  EXPECT_EQ(StatusOf(r), 404);
  EXPECT_EQ(BodyOf(r), "404 page not found\n");
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos);

  r = RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(BodyOf(r).rfind("POST ", 0), 0u);  // a method the route takes
  // Any other: 405 with the methods the route takes (GET and HEAD unless told).
  for (auto [request, allow] :
       {std::pair{"DELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n", "GET, HEAD, POST"},
        std::pair{"POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "GET, HEAD"},
        std::pair{"PUT /debug/pprof/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "GET, HEAD"}}) {
    r = RoundTrip(request);
    EXPECT_EQ(StatusOf(r), 405) << request;
    EXPECT_NE(r.find(std::string("Allow: ") + allow + "\r\n"), std::string::npos) << r;
  }

  r = RoundTrip("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "");

  r = RoundTrip(Get("/throw"));
  EXPECT_EQ(StatusOf(r), 500);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequests) {
  Start();
  TcpClient c("127.0.0.1", port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/echo")));
    EXPECT_EQ(StatusOf(c.ReadResponse(2s)), 200) << i;
  }
}

TEST_F(HttpServerTest, SlowClientIsCutAtReadDeadlineWhileOthersAreServed) {
  Start();
  TcpClient slow("127.0.0.1", port_);
  std::string req = Get("/echo");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::jthread trickle([&](std::stop_token st) {
    for (char ch : req) {
      if (st.stop_requested() || !slow.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(150ms);
    }
  });
  // Meanwhile other clients are answered at once.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusOf(RoundTrip(Get("/echo"))), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
  std::string got = slow.ReadAll(4s, &closed);
  auto took = std::chrono::steady_clock::now() - start;
  trickle.request_stop();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");  // cut, not answered
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(HttpServerTest, IdleKeepAliveIsClosed) {
  Start();
  TcpClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(Get("/echo")));
  EXPECT_EQ(StatusOf(c.ReadResponse(2s)), 200);
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  c.ReadAll(4s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
}

TEST_F(HttpServerTest, WriteDeadlineCutsSlowHandlersUnlessExtended) {
  Start();
  TcpClient stuck("127.0.0.1", port_);
  stuck.Send(Get("/stuck"));
  bool closed = false;
  EXPECT_EQ(stuck.ReadAll(4s, &closed), "");
  EXPECT_TRUE(closed);

  std::string r = RoundTrip(Get("/long"));
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "long done");
}

TEST_F(HttpServerTest, BadRequestsGetErrors) {
  Start();
  std::string r = RoundTrip("GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 431);
  r = RoundTrip("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 400);
  r = RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\nabc");
  EXPECT_EQ(StatusOf(r), 413);
  // The server still answers afterwards.
  EXPECT_EQ(StatusOf(RoundTrip(Get("/echo"))), 200);
}

TEST_F(HttpServerTest, ShutdownClosesIdleAndFinishesInFlight) {
  Start();
  TcpClient idle("127.0.0.1", port_);
  idle.Send(Get("/echo"));
  EXPECT_EQ(StatusOf(idle.ReadResponse(2s)), 200);

  TcpClient busy("127.0.0.1", port_);
  busy.Send(Get("/slow"));
  std::this_thread::sleep_for(100ms);  // the handler is running

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
  EXPECT_TRUE(server_->Shutdown(ctx).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  bool closed = false;
  idle.ReadAll(500ms, &closed);
  EXPECT_TRUE(closed);
  std::string r = busy.ReadAll(2s, &closed);
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "slow done");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);

  serve_.join();
  EXPECT_TRUE(result_.Is(http::ErrServerClosed()));
  TcpClient late("127.0.0.1", port_);
  EXPECT_LT(late.fd(), 0);
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownDeadlineForcesClose) {
  Start();
  TcpClient busy("127.0.0.1", port_);
  busy.Send(Get("/stuck"));
  portwarden::testing::WaitUntil([&] { return stuck_started_.load() > 0; }, 500 * 10ms, 10ms);
  ASSERT_EQ(stuck_started_.load(), 1);  // in its handler, not idle
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  Error err = server_->Shutdown(ctx);
  EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded()));
  serve_.join();
  // Serving has ended: the caller may now destroy what handlers use, so none may
  // still be running.
  EXPECT_EQ(stuck_finished_.load(), 1);
  server_.reset();
}

TEST_F(HttpServerTest, DualStackShowsIPv4PeersPlain) {
  Start(":");
  std::string v4 = BodyOf(RoundTrip(Get("/echo"), "127.0.0.1"));
  EXPECT_EQ(v4.rfind("GET 127.0.0.1:", 0), 0u) << v4;
  std::string v6 = BodyOf(RoundTrip(Get("/echo"), "::1"));
  EXPECT_EQ(v6.rfind("GET [::1]:", 0), 0u) << v6;
}

TEST_F(HttpServerTest, BindFailureIsReported) {
  Start();
  http::HttpServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(port_);
  http::HttpServer second(
      o, [](const http::HttpRequest&, http::HttpResponse&) {}, &logger_);
  Error err = second.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
  EXPECT_FALSE(err.Is(http::ErrServerClosed()));
}

// Streamed bodies: HTTP/1.1 gets chunks and keeps the connection, HTTP/1.0 the bare
// bytes and a close, HEAD the header alone; a failing source cuts the connection
// without the last chunk, so the client sees the body as incomplete.
TEST_F(HttpServerTest, StreamedBodies) {
  Start();
  const std::string want = StreamBody();
  {
    TcpClient c("127.0.0.1", port_);
    c.Send(Get("/stream"));
    bool closed = false;
    std::string r = c.ReadAll(500ms, &closed);  // less than the idle limit
    EXPECT_FALSE(closed);
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_NE(r.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(r.find("Content-Length"), std::string::npos);
    bool complete = false;
    EXPECT_EQ(Dechunk(BodyOf(r), &complete), want);
    EXPECT_TRUE(complete);
    c.Send(Get("/echo"));  // the same connection goes on
    EXPECT_EQ(StatusOf(c.ReadResponse(3s)), 200);
  }
  {
    TcpClient c("127.0.0.1", port_);
    c.Send("GET /stream HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string r = c.ReadAll(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(r.rfind("HTTP/1.0 200", 0), 0u) << r.substr(0, 100);
    EXPECT_EQ(BodyOf(r), want);
  }
  {
    stream_calls_ = 0;
    TcpClient c("127.0.0.1", port_);
    c.Send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string r = c.ReadAll(500ms);
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(BodyOf(r), "");
    EXPECT_EQ(stream_calls_.load(), 0);
  }
  for (std::string how : {"error", "throw"}) {
    TcpClient c("127.0.0.1", port_);
    c.Send(Get("/stream-fail?" + how));
    bool closed = false;
    std::string r = c.ReadAll(3s, &closed);
    EXPECT_TRUE(closed) << how;
    EXPECT_EQ(StatusOf(r), 200) << how;
    bool complete = true;
    EXPECT_EQ(Dechunk(BodyOf(r), &complete), StreamPiece(0) + StreamPiece(1) + StreamPiece(2)) << how;
    EXPECT_FALSE(complete) << how;
    const char* said = how == "throw" ? "source threw" : "source gone";
    EXPECT_EQ(LogLines(said), 1) << how;
  }
}

// A client connected from another loopback address (the server sees it as a client of
// its own).
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hostile clients: each case must leave other clients' health checks answered, and
// what was turned away counted.
class HostileClientTest : public HttpServerTest {
 protected:
  void StartWith(http::HttpServerOptions o) {
    port_ = FreePort();
    o.address = "127.0.0.1:" + std::to_string(port_);
    routes_.Handle("/health", [](const http::HttpRequest&, http::HttpResponse& r) { r.body = "ok"; },
                   {"GET", "HEAD", "POST"});  // the body-limit cases post to it
    routes_.Handle("/slow", [](const http::HttpRequest&, http::HttpResponse& r) {
      std::this_thread::sleep_for(1500ms);
      r.body = "slow done";
    });
    server_ = std::make_unique<http::HttpServer>(
        o, [this](const http::HttpRequest& rq, http::HttpResponse& rs) { routes_.Serve(rq, rs); }, &logger_);
    serve_ = std::jthread([this] { result_ = server_->ListenAndServe(); });
    portwarden::testing::WaitUntil([&] { return server_->port() != 0; }, 200 * 10ms, 10ms);
  }
  // A health check from 127.0.0.9, a client of its own.
  int Health() {
    int fd = ConnectFrom("127.0.0.9", port_);
    if (fd < 0) return 0;
    TcpClient c(fd);
    c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    return StatusOf(c.ReadResponse(3s));
  }
};

TEST_F(HostileClientTest, ConnectionCapsRefuseTheFloodNotOthers) {
  http::HttpServerOptions o;
  o.max_connections = 40;
  o.max_connections_per_client = 10;
  o.read_timeout = 5s;
  StartWith(o);
  auto closed_of = [](const std::vector<int>& fds) {
    int closed = 0;
    for (int fd : fds) {
      char b;
      closed += ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    return closed;
  };
  // One address holds its 10 and is refused beyond; the refused ones are closed at once.
  std::vector<int> held;
  for (int i = 0; i < 15; ++i) held.push_back(ConnectFrom("127.0.0.2", port_));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closed_of(held), 5);
  EXPECT_EQ(Health(), 200);
  // Many addresses together reach the global cap: a new connection then takes the place
  // of the one idle longest, so the newest clients (and a health check from yet
  // another address) are served while the flood holds its connections.
  std::vector<int> later;
  for (int a = 3; a < 8; ++a) {
    std::string src = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 10; ++i) {
      later.push_back(ConnectFrom(src.c_str(), port_));
      std::this_thread::sleep_for(2ms);  // an order of arrival
    }
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closed_of(held), 15) << "the oldest idle connections make room first";
  EXPECT_EQ(closed_of(later), 10);
  EXPECT_EQ(Health(), 200);
  EXPECT_EQ(server_->Stats().refused_connections, 5u);
  EXPECT_GE(server_->Stats().evicted_connections, 20u);
  for (int fd : held) ::close(fd);
  for (int fd : later) ::close(fd);
  EXPECT_EQ(LogLines("HTTP connection refused"), 1);  // at most once a minute
}

// When no connection is idle (all of them wait for their answers), the cap refuses.
TEST_F(HostileClientTest, ConnectionCapRefusesWhenNoneIsIdle) {
  http::HttpServerOptions o;
  o.max_connections = 4;
  o.handler_threads = 4;
  StartWith(o);
  std::vector<std::unique_ptr<TcpClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
    busy.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Health(), 0);  // closed at accept
  EXPECT_EQ(server_->Stats().refused_connections, 1u);
  for (auto& c : busy) EXPECT_EQ(StatusOf(c->ReadResponse(3s)), 200);
}

// A header that trickles in is cut at the header deadline, however long the read
// deadline: a client cannot hold a connection by sending a byte now and then.
TEST_F(HostileClientTest, AHeaderMustArriveWithinItsDeadline) {
  http::HttpServerOptions o;
  o.header_timeout = 1s;
  o.read_timeout = 10s;
  StartWith(o);
  TcpClient slow("127.0.0.1", port_);
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
  const auto start = std::chrono::steady_clock::now();
  std::jthread trickle([&](std::stop_token st) {
    for (char ch : req) {
      if (st.stop_requested() || !slow.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  bool closed = false;
  slow.ReadAll(5s, &closed);
  const auto took = std::chrono::steady_clock::now() - start;
  trickle.request_stop();
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s) << "the header deadline did not cut the trickle";
}

// Connections that never finish their header, from several addresses each within its
// own cap, reopened as they are closed: at the connection cap they are the ones that
// go, so health checks from another address are still answered.
TEST_F(HostileClientTest, ASlowHeaderFloodCannotShutOutOthers) {
  http::HttpServerOptions o;
  o.max_connections = 40;
  o.max_connections_per_client = 10;
  StartWith(o);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> flood;
  for (int a = 2; a < 6; ++a) {
    flood.emplace_back([&, src = "127.0.0." + std::to_string(a)] {
      std::vector<int> fds;
      while (!stop.load()) {
        // Keep ten half-sent requests open; reopen what the server closed.
        for (auto it = fds.begin(); it != fds.end();) {
          char b;
          if (::recv(*it, &b, 1, MSG_DONTWAIT) == 0) {
            ::close(*it);
            it = fds.erase(it);
          } else {
            ++it;
          }
        }
        while (fds.size() < 10 && !stop.load()) {
          int fd = ConnectFrom(src.c_str(), port_);
          if (fd < 0) break;
          const std::string part = "GET /health HTTP/1.1\r\nHost: x\r\n";
          (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
          fds.push_back(fd);
        }
        std::this_thread::sleep_for(5ms);
      }
      for (int fd : fds) ::close(fd);
    });
  }
  std::this_thread::sleep_for(300ms);  // the flood fills the cap
  int answered = 0;
  constexpr int kProbes = 10;
  for (int i = 0; i < kProbes; ++i) {
    answered += Health() == 200;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  flood.clear();
  EXPECT_EQ(answered, kProbes);
  EXPECT_GT(server_->Stats().evicted_connections, 0u);
}

TEST_F(HostileClientTest, ClientErrorsCloseAndFullQueuesAnswer503) {
  http::HttpServerOptions o;
  o.handler_threads = 1;
  o.max_queued_requests = 1;
  o.max_body_bytes = 4096;
  o.inline_paths = {"/health"};
  StartWith(o);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not found", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"oversized body", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    TcpClient cl("127.0.0.1", port_);
    cl.Send(c.request);
    bool closed = false;
    std::string r = cl.ReadAll(3s, &closed);
    EXPECT_EQ(StatusOf(r), c.status) << c.name;
    EXPECT_TRUE(closed) << c.name << ": the connection stays open after a client error";
  }
  // One handler busy, one request waiting: the next is turned away at once, while the
  // inline health check is answered.
  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto third = RoundTrip("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusOf(third), 503);
  EXPECT_NE(third.find("Retry-After: 1"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Health(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(server_->Stats().rejected_requests, 1u);
  EXPECT_EQ(LogLines("HTTP request rejected"), 1);
}

// A client that asks for a big streamed body and never reads it holds one piece in
// flight, not the body, and is cut at the write deadline; health checks meanwhile go on.
TEST_F(HostileClientTest, SlowReaderOfAStreamedBodyIsCut) {
  std::atomic<int> pieces{0};
  routes_.Handle("/big", [&](const http::HttpRequest&, http::HttpResponse& r) {
    r.body_stream = [&](std::string& piece, bool& last) {
      piece.assign(64 * 1024, 'x');
      last = ++pieces == 4096;  // 256 MiB if it were all made
      return Error();
    };
  });
  routes_.Handle("/quick", [](const http::HttpRequest&, http::HttpResponse& r) { r.body = "quick"; });
  http::HttpServerOptions o;
  o.handler_threads = 1;
  o.write_timeout = 1s;
  o.inline_paths = {"/health"};
  StartWith(o);
  int fd = ConnectFrom("127.0.0.3", port_);
  ASSERT_GE(fd, 0);
  TcpClient reader(fd);
  reader.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Health(), 200);
  std::this_thread::sleep_for(1500ms);  // past the write deadline
  // What was made is what the socket buffers took, a few MiB at most.
  EXPECT_LT(pieces.load(), 200);
  const int made = pieces.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pieces.load(), made) << "the source is still asked for pieces after the cut";
  bool closed = false;
  std::string got = reader.ReadAll(2s, &closed);
  EXPECT_TRUE(closed) << got.size() << " bytes, " << made << " pieces";
  // The handler thread is free again.
  EXPECT_EQ(StatusOf(RoundTrip(Get("/quick"))), 200);
}

// Clients that ask for streamed bodies and never read hold no handler thread while
// their sockets are full: other requests are answered long before those streams reach
// their write deadline.
TEST_F(HostileClientTest, NonReadingStreamsHoldNoHandler) {
  routes_.Handle("/big", [](const http::HttpRequest&, http::HttpResponse& r) {
    r.body_stream = [n = 0](std::string& piece, bool& last) mutable {
      piece.assign(64 * 1024, 'x');
      last = ++n == 4096;
      return Error();
    };
  });
  routes_.Handle("/quick", [](const http::HttpRequest&, http::HttpResponse& r) { r.body = "quick"; });
  http::HttpServerOptions o;
  o.handler_threads = 2;
  o.write_timeout = 20s;
  StartWith(o);
  std::vector<std::unique_ptr<TcpClient>> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(std::make_unique<TcpClient>(ConnectFrom("127.0.0.4", port_)));
    stuck.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);  // every stream has filled its socket
  for (int i = 0; i < 3; ++i) {
    TcpClient c(ConnectFrom("127.0.0.5", port_));
    c.Send(Get("/quick"));
    std::string r = c.ReadResponse(5s);  // a handler held by a stream would wait 20 s
    EXPECT_EQ(StatusOf(r), 200) << i;
    EXPECT_EQ(BodyOf(r), "quick");
  }
}

// Request bodies are small by default; a path given its own limit takes more (the
// query does not change the path), and beyond either limit the answer is 413 and the
// connection closes.
TEST_F(HostileClientTest, BodyLimitsByPath) {
  routes_.Handle("/big",
                 [](const http::HttpRequest& req, http::HttpResponse& r) { r.body = std::to_string(req.body.size()); },
                 {"POST"});
  http::HttpServerOptions o;
  o.body_limits = {{"/big", 100000}};
  StartWith(o);
  struct Case {
    const char* path;
    size_t bytes;
    int status;
  } cases[] = {
      {"/health", 100, 200}, {"/health", 4096, 200},   {"/health", 5000, 413},
      {"/big", 50000, 200},  {"/big?x=1", 50000, 200}, {"/big", 200000, 413},
  };
  for (const auto& c : cases) {
    TcpClient cl("127.0.0.1", port_);
    cl.Send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.bytes) +
            "\r\n\r\n" + std::string(c.bytes, 'b'));
    bool closed = false;
    std::string r = cl.ReadAll(c.status == 200 ? 500ms : 3s, &closed);
    EXPECT_EQ(StatusOf(r), c.status) << c.path << " " << c.bytes;
    if (c.status == 200 && std::string_view(c.path).rfind("/big", 0) == 0) {
      EXPECT_EQ(BodyOf(r), std::to_string(c.bytes));
    }
    if (c.status == 413) {
      EXPECT_TRUE(closed) << c.path << " " << c.bytes;
    }
  }
  // A chunked body is counted as it arrives, against its path's limit too.
  for (auto [path, status] : {std::pair{"/health", 413}, std::pair{"/big", 200}}) {
    TcpClient cl("127.0.0.1", port_);
    cl.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + "1770\r\n" +
            std::string(6000, 'c') + "\r\n0\r\n\r\n");
    EXPECT_EQ(StatusOf(cl.ReadAll(500ms)), status) << path;
  }
}

// Every malformed or oversized part of a request is a 4xx and a closed connection,
// whatever the path and before any handler: the server lives on and serves others.
TEST_F(HostileClientTest, MalformedAndOversizedRequestsAreRefused) {
  StartWith(http::HttpServerOptions{});  // the daemon's limits: 64 KiB of header
  const std::string chunked = "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto trailer_lines = [](size_t total) {
    std::string t;
    for (int i = 0; t.size() < total; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    return t;
  };
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> status;  // what may come back (0: reset before the answer)
  } cases[] = {
      {"request line too long", "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", {431}},
      {"header field too long", "GET /health HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", {431}},
      {"header name too long", "GET /health HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", {431}},
      {"bad request line", "GET\r\n\r\n", {400}},
      {"bad version", "GET /health HTTP/9.9\r\nHost: t\r\n\r\n", {400}},
      {"bad content length", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", {400}},
      {"two content lengths",
       "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {400}},
      {"bad chunk size", chunked + "zz\r\nabc\r\n0\r\n\r\n", {400}},
      {"chunk size overflow", chunked + "fffffffffffffffffff\r\n", {400, 413}},
      {"chunk over the body limit", chunked + "100000\r\n", {413}},
      {"trailer field of 65,534 bytes", chunked + "3\r\nabc\r\n0\r\nX: " + std::string(65534, 'v') + "\r\n\r\n", {431}},
      {"trailer field of 65,533 bytes", chunked + "3\r\nabc\r\n0\r\nX: " + std::string(65533, 'v') + "\r\n\r\n", {431}},
      {"trailer name of 70,000 bytes", chunked + "3\r\nabc\r\n0\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", {431}},
      {"trailers over 64 KiB in total", chunked + "3\r\nabc\r\n0\r\n" + trailer_lines(70000) + "\r\n", {431}},
      {"trailers of 2 MiB", chunked + "3\r\nabc\r\n0\r\n" + trailer_lines(2 << 20) + "\r\n", {431, 0}},
  };
  for (const auto& c : cases) {
    TcpClient cl("127.0.0.1", port_);
    cl.Send(c.request);
    bool closed = false;
    std::string r = cl.ReadAll(3s, &closed);
    EXPECT_THAT(c.status, ::testing::Contains(StatusOf(r))) << c.name << ": " << r.substr(0, 80);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(Health(), 200) << c.name;
  }
  // Small trailers are part of HTTP/1.1: such a request is served.
  TcpClient cl("127.0.0.1", port_);
  cl.Send(chunked + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_EQ(StatusOf(cl.ReadResponse(3s)), 200);
}

// A queued request whose client has gone is not run: a scrape for nobody.
TEST_F(HostileClientTest, RequestsOfGoneClientsAreNotRun) {
  std::atomic<int> runs{0};
  routes_.Handle("/count", [&](const http::HttpRequest&, http::HttpResponse& r) {
    ++runs;
    r.body = "counted";
  });
  http::HttpServerOptions o;
  o.handler_threads = 1;
  StartWith(o);
  TcpClient busy("127.0.0.1", port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    TcpClient gone("127.0.0.1", port_);
    gone.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }  // each closes before its turn
  EXPECT_EQ(StatusOf(busy.ReadResponse(3s)), 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 0);
}

// The access check runs before a request is queued: refused clients are answered at
// once, even with every handler busy, and take no place in the queue.
TEST_F(HostileClientTest, RefusedClientsNeverReachTheQueue) {
  http::HttpServerOptions o;
  o.handler_threads = 1;
  o.max_queued_requests = 1;
  o.access_check = [](const http::HttpRequest& req, http::HttpResponse& resp) {
    if (req.Header("X-Key") == "k") return true;
    http::WriteHttpError(resp, 401, "Unauthorized");
    return false;
  };
  StartWith(o);
  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Key: k\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    TcpClient c("127.0.0.1", port_);
    c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(StatusOf(c.ReadAll(3s, &closed)), 401);
    EXPECT_TRUE(closed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(server_->Stats().rejected_requests, 0u);
  for (auto& c : slow) EXPECT_EQ(StatusOf(c->ReadResponse(5s)), 200);
}

TEST(HttpServerLifecycleTest, ShutdownBeforeServeEndsServeAtOnce) {
  core::Logger logger([](std::string_view) {}, false);
  http::HttpServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(FreePort());
  http::HttpServer s(
      o, [](const http::HttpRequest&, http::HttpResponse&) {}, &logger);
  EXPECT_TRUE(s.Shutdown(core::Context::Background()).ok());
  EXPECT_TRUE(s.ListenAndServe().Is(http::ErrServerClosed()));
}

class HttpsServerTest : public HttpServerTest {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/pw_tls_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir_ +
                      "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    HttpServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string Curl(const std::string& extra) {
    std::string cmd = "curl -sk --max-time 5 " + extra +
                      " -w ' %{http_code}' https://127.0.0.1:" + std::to_string(port_) + "/echo 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string dir_;
};

TEST_F(HttpsServerTest, ServesTLS12And13Only) {
  Start("", true, dir_ + "/cert.pem", dir_ + "/key.pem");
  ASSERT_NE(server_->port(), 0);
  EXPECT_NE(Curl("--tlsv1.3").find(" 200"), std::string::npos);
  EXPECT_NE(Curl("--tlsv1.2 --tls-max 1.2").find(" 200"), std::string::npos);
  EXPECT_EQ(Curl("--tlsv1.1 --tls-max 1.1").find(" 200"), std::string::npos);
  // Plain HTTP on the TLS port gets no answer.
  TcpClient c("127.0.0.1", port_);
  c.Send(Get("/echo"));
  EXPECT_EQ(StatusOf(c.ReadAll(2s)), 0);
}

// Bare connects to a TLS port (no handshake ever sent) fill the connection cap: they
// are the ones that go for a client that does its handshake, and each is cut at the
// header deadline anyway.
TEST_F(HttpsServerTest, BareConnectsCannotShutOutTLSClients) {
  port_ = FreePort();
  http::HttpServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(port_);
  o.tls = true;
  o.cert_file = dir_ + "/cert.pem";
  o.key_file = dir_ + "/key.pem";
  o.max_connections = 8;
  o.header_timeout = 2s;
  routes_.Handle("/echo", [](const http::HttpRequest&, http::HttpResponse& r) { r.body = "echo"; });
  server_ = std::make_unique<http::HttpServer>(
      o, [this](const http::HttpRequest& rq, http::HttpResponse& rs) { routes_.Serve(rq, rs); }, &logger_);
  serve_ = std::jthread([this] { result_ = server_->ListenAndServe(); });
  portwarden::testing::WaitUntil([&] { return server_->port() != 0; }, 200 * 10ms, 10ms);
  std::vector<std::unique_ptr<TcpClient>> bare;
  for (int i = 0; i < 8; ++i) bare.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(Curl("").find(" 200"), std::string::npos);
  EXPECT_GE(server_->Stats().evicted_connections, 1u);
  // The rest are cut at the header deadline.
  bool closed = false;
  bare.back()->ReadAll(4s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpsServerTest, MissingCertificateFailsToStart) {
  http::HttpServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(FreePort());
  o.tls = true;
  o.cert_file = dir_ + "/absent.pem";
  o.key_file = dir_ + "/key.pem";
  http::HttpServer s(
      o, [](const http::HttpRequest&, http::HttpResponse&) {}, &logger_);
  Error err = s.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("absent.pem"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace portwarden::http
