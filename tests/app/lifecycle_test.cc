// Runs the real binary: command-line exit statuses, start-up, serving, reload and
// graceful shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/daemon.h"
#include "support/net.h"
#include "support/shell.h"

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FreePort;
using testing::TcpClient;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("pw_life_");
    path_ = dir_ + "/config.yaml";
    port_ = FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& extra, bool with_gateway = true) {
    std::ofstream(path_, std::ios::trunc)
        << (with_gateway ? "gateway: 192.0.2.1\n" : "") << "prometheus:\n  listen_address: \"127.0.0.1:"
        << port_ << "\"\n"
        << extra;
  }
  std::string Get(const std::string& path) {
    TcpClient c("127.0.0.1", port_);
    if (c.fd() < 0) return "";
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(3s));
  }

  std::string dir_, path_;
  uint16_t port_ = 0;
};

TEST_F(LifecycleTest, ExitStatuses) {
  std::ofstream(dir_ + "/bad.yaml") << "performance: {max_customers: 50}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  } cases[] = {
      {{"-version", "-config", "/nonexistent.yaml"}, 0, ""},
      {{"-h"}, 0, "Usage of portwarden"},
      {{"-foo"}, 2, "flag provided but not defined: -foo"},
      {{"-config"}, 2, "flag needs an argument"},
      {{"-log-level", "verbose", "-config", "/nonexistent.yaml"}, 1,
       "level=fatal msg=\"Invalid log level: not a valid log level: \\\"verbose\\\"\""},
      {{"-config", "/nonexistent.yaml"}, 1,
       "msg=\"Failed to load configuration: reading config file: open /nonexistent.yaml: No such "
       "file or directory\""},
      {{"-config", dir_ + "/bad.yaml"}, 1,
       "msg=\"Failed to load configuration: config validation failed:\\n  gateway is "
       "required\\n  max_customers must be 100-10000000 (got 50)\""},
      // A relative path is made absolute against the working directory.
      {{"-config", "missing.yaml"}, 1, "open " + dir_ + "/missing.yaml"},
  };
  for (const auto& c : cases) {
    Daemon d(PORTWARDEN_BINARY, c.args, dir_);
    EXPECT_EQ(d.Wait(10s), c.status) << c.args[0];
    EXPECT_NE(d.Stderr().find(c.stderr_part), std::string::npos) << c.args[0] << "\n" << d.Stderr();
  }
  Daemon v(PORTWARDEN_BINARY, {"--version"});
  EXPECT_EQ(v.Wait(10s), 0);
  EXPECT_TRUE(std::regex_match(
      v.Stdout(), std::regex(R"(portwarden version 0\.6\.1 \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << v.Stdout();
  EXPECT_EQ(v.Stderr(), "");
}

// -check-config reports what start-up and a reload would refuse, and nothing else:
// the shipped example passes, every problem of a bad file is listed, no log line and
// no listener.
TEST_F(LifecycleTest, CheckConfig) {
  std::ofstream(dir_ + "/bad.yaml") << "performance: {max_customers: 50, resync_interval: 1s}\n";
  std::ofstream(dir_ + "/vpp.yaml") << "gateway: g\nsource: vpp-det44\nvpp: {portplan_url: u, portplan_token: t}\n";
  struct Case {
    std::string config;
    int status;
    std::string out, err;
  } cases[] = {
      {PORTWARDEN_SOURCE_DIR "/deploy/portwarden.yaml", 0, "configuration OK\n", ""},
      {dir_ + "/bad.yaml", 1, "",
       dir_ + "/bad.yaml: config validation failed:\n  gateway is required\n  max_customers must be "
              "100-10000000 (got 50)\n  resync_interval must be 0 (off) or 10s-24h0m0s (got 1s)\n"},
      {dir_ + "/vpp.yaml", 0, "configuration OK\n", ""},
      {"/nonexistent.yaml", 1, "",
       "/nonexistent.yaml: reading config file: open /nonexistent.yaml: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Daemon d(PORTWARDEN_BINARY, {"-check-config", "-config", c.config}, dir_);
    EXPECT_EQ(d.Wait(10s), c.status) << c.config;
    EXPECT_EQ(d.Stdout(), c.out) << c.config;
    EXPECT_EQ(d.Stderr(), c.err) << c.config;
  }
}

TEST_F(LifecycleTest, ServesReloadsAndShutsDownGracefully) {
  WriteConfig("customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}}\n");
  Daemon d(PORTWARDEN_BINARY, {"-config", path_});
  ASSERT_GE(d.WaitForLine("HTTP server listening on 127.0.0.1:" + std::to_string(port_), 10s), 0)
      << d.Stderr();

  std::string resp;
  for (int i = 0; i < 100 && resp.empty(); ++i) {
    resp = Get("/metrics");
    if (resp.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  // The catalogue is there from the start.
  EXPECT_NE(resp.find("\nportwarden_tracked_customers_total 0\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\ncgnat_cleanup_cycles_total 0\n"), std::string::npos);
  EXPECT_EQ(Get("/nothing-here").rfind("HTTP/1.1 404", 0), 0u);

  // A valid reload.
  WriteConfig("customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 200}}\n");
  d.Signal(SIGHUP);
  int hup = d.WaitForLine("Received SIGHUP, reloading configuration...", 5s);
  ASSERT_GE(hup, 0);
  ASSERT_GE(d.WaitForLine("msg=\"Configuration reloaded\"", 5s, hup), 0) << d.Stderr();

  // An invalid one is refused and the daemon keeps serving.
  WriteConfig("", false);
  d.Signal(SIGHUP);
  int failed = d.WaitForLine("Configuration reload failed", 5s, hup + 1);
  ASSERT_GE(failed, 0) << d.Stderr();
  EXPECT_NE(d.Lines()[failed].find(
                "level=error msg=\"Configuration reload failed: config validation failed:\\n  "
                "gateway is required\""),
            std::string::npos)
      << d.Lines()[failed];
  EXPECT_EQ(Get("/metrics").rfind("HTTP/1.1 200", 0), 0u);

  // Two SIGTERMs make one shutdown.
  d.Signal(SIGTERM);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  EXPECT_EQ(d.CountLines("Shutdown complete"), 1);
  EXPECT_EQ(d.CountLines("Shutting down gracefully..."), 2);  // signal task and shutdown
  // Only the refused reload, and the event source's end at shutdown.
  EXPECT_EQ(d.CountLines("level=error") - d.CountLines("Error listening for events: context canceled") -
                d.CountLines("Failed to connect to netlink"),
            1);
}

TEST_F(LifecycleTest, AddressInUseLeavesDaemonRunning) {
  WriteConfig("");
  Daemon first(PORTWARDEN_BINARY, {"-config", path_});
  ASSERT_GE(first.WaitForLine("HTTP server listening", 10s), 0);
  for (int i = 0; i < 100 && Get("/metrics").empty(); ++i) std::this_thread::sleep_for(20ms);

  Daemon second(PORTWARDEN_BINARY, {"-config", path_});
  int err = second.WaitForLine("HTTP server error", 10s);
  ASSERT_GE(err, 0) << second.Stderr();
  EXPECT_NE(second.Lines()[err].find("Address already in use"), std::string::npos)
      << second.Lines()[err];
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(second.Wait(0ms), -1);  // still running
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(35s), 0) << second.Stderr();
  EXPECT_EQ(second.CountLines("HTTP server error"), 1);
  EXPECT_EQ(second.CountLines("Shutdown complete"), 1);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(35s), 0);
}

TEST_F(LifecycleTest, MissingCertificateRunsWithoutHTTP) {
  WriteConfig("tls: {enabled: true, cert_file: " + dir_ + "/absent.crt, key_file: " + dir_ +
              "/absent.key}\n");
  Daemon d(PORTWARDEN_BINARY, {"-config", path_});
  int err = d.WaitForLine("HTTP server error", 10s);
  ASSERT_GE(err, 0) << d.Stderr();
  EXPECT_NE(d.Lines()[err].find("absent.crt"), std::string::npos);
  EXPECT_EQ(Get("/metrics"), "");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0);
}

}  // namespace
}  // namespace portwarden
