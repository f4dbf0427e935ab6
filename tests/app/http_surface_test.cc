// The daemon's HTTP surface over loopback: access control on a dual-stack listener,
// health over TLS, the profiling routes, and a scrape while many slow clients hang on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/daemon.h"
#include "support/net.h"
#include "support/shell.h"

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FreePort;
using testing::Shell;
using testing::TcpClient;

class HttpSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("pw_http_");
    port_ = FreePort();
  }
  void TearDown() override {
    if (d_) {
      d_->Signal(SIGTERM);
      EXPECT_EQ(d_->Wait(40s), 0) << d_->Stderr();
    }
    std::filesystem::remove_all(dir_);
  }
  void Start(const std::string& listen, const std::string& extra) {
    std::ofstream(dir_ + "/c.yaml") << "gateway: 192.0.2.1\nprometheus: {listen_address: \"" << listen << port_
                                    << "\"}\n"
                                    << extra;
    d_ = std::make_unique<Daemon>(PORTWARDEN_BINARY, std::vector<std::string>{"-config", dir_ + "/c.yaml"});
    ASSERT_GE(d_->WaitForLine("HTTP server listening", 10s), 0) << d_->Stderr();
    for (int i = 0; i < 200; ++i) {
      TcpClient c("127.0.0.1", port_);
      if (c.fd() >= 0) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string Curl(const std::string& args) {
    return Shell("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + args);
  }
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Daemon> d_;
};

TEST_F(HttpSurfaceTest, AccessControlOnDualStackListener) {
  Start(":", "http_auth: {enabled: true, username: u, password: 'p:w', allowed_cidrs: [127.0.0.0/8, 10.0.0.0/33]}\n");
  EXPECT_GE(d_->WaitForLine("Invalid CIDR in http_auth.allowed_cidrs: 10.0.0.0/33", 2s), 0);
  const std::string p = std::to_string(port_);
  // 127.0.0.1 arrives on the IPv6 socket as a mapped address and is judged as IPv4.
  EXPECT_EQ(Curl("http://127.0.0.1:" + p + "/metrics"), "200");
  EXPECT_EQ(Curl("http://[::1]:" + p + "/metrics"), "401");
  EXPECT_EQ(Curl("-u 'u:p:w' http://[::1]:" + p + "/metrics"), "200");
  EXPECT_EQ(Curl("-u 'u:nope' http://[::1]:" + p + "/health"), "401");
  std::string headers = Shell("curl -s -D - -o /dev/null http://[::1]:" + p + "/ready");
  EXPECT_NE(headers.find("WWW-Authenticate: Basic realm=\"portwarden\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Health answers behind the check (200 or 503 by the event source's state).
  std::string health = Curl("http://127.0.0.1:" + p + "/health");
  EXPECT_TRUE(health == "200" || health == "503") << health;
}

TEST_F(HttpSurfaceTest, HealthOverTLS) {
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir_ +
                         "/k.pem -out " + dir_ + "/c.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  Start("127.0.0.1:", "tls: {enabled: true, cert_file: " + dir_ + "/c.pem, key_file: " + dir_ + "/k.pem}\n");
  std::string body = Shell("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port_) + "/health");
  EXPECT_NE(body.find("\"api_version\":\"v1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"version\":\"0.6.1\""), std::string::npos);
  EXPECT_EQ(Curl("-k https://127.0.0.1:" + std::to_string(port_) + "/metrics"), "200");
}

TEST_F(HttpSurfaceTest, ProfilingRoutes) {
  Start("127.0.0.1:", "debug: {enable_pprof: true, pprof_local_only: false}\n");
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/debug/pprof/";
  EXPECT_NE(Shell("curl -s " + base).find("href=\"profile\""), std::string::npos);
  std::string threads = Shell("curl -s " + base + "threads");
  EXPECT_NE(threads.find("SignalTask::Loop"), std::string::npos) << threads;
  EXPECT_NE(Shell("curl -s " + base + "cmdline").find("-config"), std::string::npos);
  EXPECT_EQ(Curl(base + "nonsense"), "404");
  EXPECT_EQ(Curl(base + "profile?seconds=x"), "400");
  EXPECT_NE(Shell("curl -s " + base + "trace?seconds=1").find("samples of thread"), std::string::npos);

  // A CPU profile while the daemon is busy serving scrapes, read back by google-pprof;
  // a second profile at the same time is refused.
  std::jthread load([&](std::stop_token st) {
    while (!st.stop_requested()) {
      TcpClient c("127.0.0.1", port_);
      c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      c.ReadAll(2s);
    }
  });
  std::string second;
  std::jthread other([&] {
    std::this_thread::sleep_for(500ms);
    second = Curl(base + "profile?seconds=1");
  });
  std::string code =
      Shell("curl -s --max-time 20 -o " + dir_ + "/cpu.prof -w '%{http_code}' '" + base + "profile?seconds=2'");
  other.join();
  load.request_stop();
  EXPECT_EQ(code, "200");
  EXPECT_EQ(second, "409");
  std::string text = Shell("google-pprof --text " + std::string(PORTWARDEN_BINARY) + " " + dir_ + "/cpu.prof");
  EXPECT_NE(text.find("Total: "), std::string::npos) << text;
  // What the profiler library says at the end is a log line like any other, never a
  // bare line in the log stream.
  EXPECT_GE(d_->WaitForLine("msg=\"CPU profile taken\" profiler=\"PROFILE: interrupts/evictions/bytes = ", 5s), 0)
      << d_->Stderr();
  for (const auto& l : d_->Lines()) EXPECT_EQ(l.rfind("time=", 0), 0u) << l;
  EXPECT_EQ(Curl(base + "heap"), "200");
  EXPECT_NE(Shell("curl -s '" + base + "heap?debug=1'").find("MALLOC"), std::string::npos);
}

TEST_F(HttpSurfaceTest, ProfilingIsLocalOnlyByDefault) {
  // enable_pprof forces the local-only rule, whatever the file says.
  Start(":", "debug: {enable_pprof: true, pprof_local_only: false, pprof_auth_user: ops, pprof_auth_pass: pw}\n");
  const std::string p = std::to_string(port_);
  EXPECT_EQ(Curl("http://127.0.0.1:" + p + "/debug/pprof/"), "401");
  EXPECT_EQ(Curl("-u ops:pw http://127.0.0.1:" + p + "/debug/pprof/cmdline"), "200");
  EXPECT_EQ(Curl("-u ops:pw http://[::1]:" + p + "/debug/pprof/cmdline"), "200");
}

// 200 clients trickling header bytes once a second are cut at the 15 s read deadline;
// meanwhile scrapes are answered. The added scrape latency is printed for the record.
TEST_F(HttpSurfaceTest, SlowClientsDoNotHoldUpScrapes) {
  Start("127.0.0.1:", "");
  auto scrape_ms = [&] {
    auto t0 = std::chrono::steady_clock::now();
    TcpClient c("127.0.0.1", port_);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string r = c.ReadAll(10s);
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  double baseline = 0;
  for (int i = 0; i < 5; ++i) baseline = std::max(baseline, scrape_ms());

  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  auto start = std::chrono::steady_clock::now();
  double worst = 0;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < 17s) {
    if (sent < req.size()) {
      for (auto& c : slow) c->Send(std::string(1, req[sent]));
      ++sent;
    }
    worst = std::max(worst, scrape_ms());
    std::this_thread::sleep_for(1s);
  }
  int closed = 0;
  for (auto& c : slow) {
    bool was_closed = false;
    c->ReadAll(100ms, &was_closed);
    closed += was_closed;
  }
  EXPECT_EQ(closed, 200);
  std::printf("scrape latency: baseline %.1f ms, worst with 200 slow clients %.1f ms\n", baseline, worst);
  RecordProperty("scrape_ms_worst_with_slow_clients", std::to_string(worst));
}

// Prometheus asks for gzip: the compressed scrape is the same exposition (the same
// series; values move between two scrapes), both pass promtool, and it is far smaller.
// A HEAD of /metrics answers the headers a GET would, with or without gzip: the
// same framing, type and encoding, and no body.
TEST_F(HttpSurfaceTest, HeadOfMetricsHasTheHeadersOfAGet) {
  Start("127.0.0.1:", "");
  auto headers = [&](const std::string& method, const std::string& extra) {
    TcpClient c("127.0.0.1", port_);
    c.Send(method + " /metrics HTTP/1.1\r\nHost: t\r\n" + extra + "Connection: close\r\n\r\n");
    std::string r = c.ReadAll(5s);
    std::vector<std::string> out;
    std::istringstream in(r.substr(0, r.find("\r\n\r\n")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Date:", 0) != 0) out.push_back(line);
    }
    if (method == "HEAD") {
      EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "") << "a HEAD answer has no body";
    }
    return out;
  };
  for (const std::string extra : {"", "Accept-Encoding: gzip\r\n"}) {
    SCOPED_TRACE(extra);
    const auto head = headers("HEAD", extra);
    EXPECT_EQ(head, headers("GET", extra));
    EXPECT_NE(std::find(head.begin(), head.end(), "Transfer-Encoding: chunked"), head.end());
  }
}

TEST_F(HttpSurfaceTest, GzipScrapeIsTheSameExposition) {
  Start("127.0.0.1:", "customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}}\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
  std::string headers = Shell("curl -s --max-time 20 -D - -o " + dir_ + "/m.gz -H 'Accept-Encoding: gzip' " + url);
  EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
  Shell("curl -s --max-time 20 -o " + dir_ + "/m.txt " + url);
  Shell("gunzip -c < " + dir_ + "/m.gz > " + dir_ + "/m.unzipped");
  auto series = [](const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.rfind(' ')));
    return names;
  };
  auto plain = series(dir_ + "/m.txt"), unzipped = series(dir_ + "/m.unzipped");
  EXPECT_GT(plain.size(), 50u);
  EXPECT_EQ(plain, unzipped);
  for (const char* f : {"/m.txt", "/m.unzipped"}) {
    // 0: clean; 3: lint findings only (the catalogue's gauges named *_total).
    std::string rc = Shell("promtool check metrics < " + dir_ + f + " >/dev/null 2>&1; echo $?");
    EXPECT_TRUE(rc == "0\n" || rc == "3\n") << f << " " << rc;
  }
  EXPECT_LT(std::filesystem::file_size(dir_ + "/m.gz") * 3, std::filesystem::file_size(dir_ + "/m.txt"));
}

}  // namespace
}  // namespace portwarden
