// The real binary in VPP mode, against a fake VPP on a Unix socket and a fake policy
// service on loopback: metrics, health and readiness, pushed batches with carry-over,
// and a clean SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/clock.h"
#include "core/timefmt.h"
#include "support/daemon.h"
#include "support/fake_policy.h"
#include "support/fake_vpp.h"
#include "support/net.h"
#include "support/nfdump.h"
#include "support/shell.h"

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FakePolicy;
using testing::FakeVPP;

// Goes into the configuration, is expected back in the Authorization header, and is searched for
// in the log, where it must not appear.
constexpr char kToken[] = "vpp-mode-t0ken";

// Holds a directory and an HTTP port for one daemon. The tests create the fake services
// themselves, since whether VPP is there before the daemon starts is part of what they check.
class VPPModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("pw_vpp_");
    port_ = testing::FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The code is read at offset 9, right behind "HTTP/1.1 ", and a shorter answer counts as 0. When
  // the connection fails, status is left as it was, so a caller that reuses the variable may still
  // see the previous request's value.
  std::string Get(const std::string& path, int* status = nullptr) {
    testing::TcpClient c("127.0.0.1", port_);
    if (c.fd() < 0) return "";
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string r = testing::Unchunked(c.ReadAll(3s));
    if (status) *status = r.size() > 12 ? std::atoi(r.c_str() + 9) : 0;
    return r;
  }
  // Tries f every 50 ms until the limit and then once more, so f runs at least once and a success
  // during the last pause still counts.
  template <class F>
  bool Eventually(F f, std::chrono::seconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }

  std::string dir_;
  uint16_t port_ = 0;
};

TEST_F(VPPModeTest, PollsPublishesPushesAndStopsCleanly) {
  const std::string sock = dir_ + "/api.sock";
  FakePolicy policy;
  policy.SetTargets(R"({"targets":[{"inside_addr":"100.64.0.1","ports_per_host":1000},
                                   {"inside_addr":"100.64.0.2","ports_per_host":2000},
                                   {"inside_addr":"2001:db8::1","ports_per_host":50}]})");
  // Set before the daemon starts, so that even its first push is refused.
  policy.SetPushStatus(503);
  // No socket exists at sock yet; the daemon has to come up without it. The node name contains a
  // space so that its encoding in the request can be checked at the end.
  std::ofstream(dir_ + "/config.yaml") << "gateway: gw-1\nsource: vpp-det44\n"
                                       << "prometheus: {listen_address: \"127.0.0.1:" << port_ << "\"}\n"
                                       << "vpp:\n  api_socket: " << sock << "\n  poll_interval: 1s\n"
                                       << "  portplan_url: \"" << policy.URL() << "\"\n"
                                       << "  portplan_token: " << kToken << "\n  node_name: edge 1\n"
                                       << "debug: {enable_drilldown: true}\n";
  Daemon d(PORTWARDEN_BINARY, {"-config", dir_ + "/config.yaml"});
  ASSERT_GE(d.WaitForLine("HTTP server listening", 10s), 0) << d.Stderr();

  // VPP is not there yet: alive, not ready, every dump fails.
  ASSERT_GE(d.WaitForLine("vppdet44: session dump failed", 10s), 0) << d.Stderr();
  int status = 0;
  EXPECT_NE(Get("/health", &status).find("\"netlink\":{\"status\":\"unhealthy\""), std::string::npos);
  EXPECT_EQ(status, 503);
  Get("/ready", &status);
  EXPECT_EQ(status, 503);

  // Appears while the daemon is already polling, so the connection below comes from a later try.
  FakeVPP vpp(sock);
  ASSERT_TRUE(vpp.ok());
  // 0x64400001 is 100.64.0.1. The last two sessions share port 40003 towards different
  // destinations, which makes 5 sessions on 4 distinct ports and keeps the two figures apart in
  // the checks.
  vpp.SetSessions(0x64400001, {{1, 0x08080808, 443, 40000},
                               {2, 0x08080808, 443, 40001},
                               {3, 0x08080808, 443, 40002},
                               {4, 0x08080808, 443, 40003},
                               {5, 0x08080404, 53, 40003}});
  ASSERT_GE(d.WaitForLine("vppdet44: connected to VPP API", 10s), 0) << d.Stderr();
  EXPECT_TRUE(Eventually([&] {
    Get("/ready", &status);
    return status == 200;
  }));

  // The sink's figures, per customer, with the gateway label.
  std::string metrics;
  // Readiness may come before the figures of a finished poll are published, so the customer's own
  // line is awaited.
  ASSERT_TRUE(Eventually([&] {
    metrics = Get("/metrics");
    return metrics.find("cgnat_customer_active_connections_total{customer_ip=\"100.64.0.1\"") != std::string::npos;
  })) << metrics;
  for (const char* line : {
           "\ncgnat_customer_active_connections_total{customer_ip=\"100.64.0.1\",gateway=\"gw-1\",address_family="
           "\"ipv4\"} 5\n",
           "\ncgnat_customer_unique_ports_in_use_total{customer_ip=\"100.64.0.1\",gateway=\"gw-1\",address_family="
           "\"ipv4\"} 4\n",
           "\ncgnat_customer_port_allowance_total{customer_ip=\"100.64.0.2\",gateway=\"gw-1\",address_family=\"ipv4\"} "
           "1000\n",
           "\ncgnat_customer_port_utilization_ratio{customer_ip=\"100.64.0.1\",gateway=\"gw-1\",address_family="
           "\"ipv4\"} 0.005\n",
           "\nportwarden_tracked_customers_total 2\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics.substr(0, 4000);
  }
  EXPECT_EQ(metrics.find("2001:db8::1"), std::string::npos);
  // The gateway-wide figures from the same window, and any customer on demand.
  EXPECT_NE(metrics.find("\ncgnat_gateway_connections{gateway=\"gw-1\",address_family=\"ipv4\"} 5\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("\ncgnat_customers_port_utilization_count{gateway=\"gw-1\",address_family=\"ipv4\"} 2\n"),
            std::string::npos);
  std::string one = Get("/customers/100.64.0.1", &status);
  EXPECT_EQ(status, 200) << one;
  EXPECT_NE(one.find("\"cgnat_customer_unique_ports_in_use_total\":4,"), std::string::npos) << one;
  EXPECT_NE(one.find("\"limit_source\":\"port_policy\""), std::string::npos) << one;
  std::string top = Get("/customers?sort=connections&limit=1", &status);
  EXPECT_EQ(status, 200) << top;
  EXPECT_NE(top.find("\"customer_ip\":\"100.64.0.1\""), std::string::npos) << top;
  EXPECT_EQ(top.find("100.64.0.2"), std::string::npos) << top;
  Get("/customers/100.64.0.9", &status);
  EXPECT_EQ(status, 404);
  // What holds them: one session dump, grouped by the remote end and det44's state.
  std::string flows = Get("/customers/100.64.0.1/flows", &status);
  // Fatal on failure, because the body is parsed as JSON next.
  ASSERT_EQ(status, 200) << flows;
  auto j = nlohmann::json::parse(flows.substr(flows.find("\r\n\r\n") + 4));
  EXPECT_EQ(j["source"], "vpp-det44");
  EXPECT_EQ(j["flows"], 5);
  EXPECT_EQ(j["ports"], 4);
  // The ports of the groups add up to 5 while the total above is 4: port 40003 is counted once in
  // each group but once overall.
  EXPECT_EQ(j["groups"], nlohmann::json::parse(R"([
      {"protocol":"tcp","destination":"8.8.8.8","destination_port":443,"state":"tcp-established","replied":true,"flows":4,"ports":4},
      {"protocol":"tcp","destination":"8.8.4.4","destination_port":53,"state":"tcp-established","replied":true,"flows":1,"ports":1}])"))
      << flows;

  // Pushes are refused at first; once accepted, the batch reaches back to the first
  // refused window and holds the peaks of all of them.
  ASSERT_GE(d.WaitForLine("vppdet44: observation push failed, peaks carry over", 10s), 0) << d.Stderr();
  // With a poll interval of 1 s, the pause lets at least one more window be refused, so there is
  // something to carry over.
  std::this_thread::sleep_for(1500ms);
  policy.SetPushStatus(204);
  ASSERT_TRUE(policy.WaitForPushes(2, 15s));
  auto first = nlohmann::json::parse(policy.AcceptedPushes()[0]);
  auto second = nlohmann::json::parse(policy.AcceptedPushes()[1]);
  EXPECT_EQ(first["bng"], "gw-1");
  auto t = [](const nlohmann::json& v) { return *core::ParseRFC3339(v.get<std::string>()); };
  // A span of 2 s or more covers several 1 s windows, which shows that the refused ones were
  // merged into this batch.
  EXPECT_GE(t(first["window_end"]) - t(first["window_start"]), 2s) << first.dump();
  // The second batch starts exactly where the first ended: no time is lost or reported twice.
  EXPECT_EQ(t(second["window_start"]), t(first["window_end"])) << second.dump();
  EXPECT_EQ(first["observations"], nlohmann::json::parse(R"([
      {"inside_addr":"100.64.0.1","ports_used_peak":4,"sessions_used_peak":5,"ports_per_host":1000},
      {"inside_addr":"100.64.0.2","ports_used_peak":0,"sessions_used_peak":0,"ports_per_host":2000}])"));
  for (const auto& r : policy.Requests()) {
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
    if (r.method == "GET") {
      EXPECT_EQ(r.target, "/v0/port-observations/targets?node=edge+1");
    }
  }

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(15s), 0) << d.Stderr();
  EXPECT_NE(d.Stderr().find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(d.Stderr().find(kToken), std::string::npos) << "the token is a secret";
  // One delete request and no open connection: the daemon takes its leave of VPP at shutdown
  // instead of just dropping the socket.
  EXPECT_TRUE(Eventually([&] { return vpp.Deletes() == 1 && vpp.Connected() == 0; }, 5s));
}

// With the journal on, VPP's det44 mappings are its record: a public address and port
// name their customer by the mapping in force at the time, across a change of the
// mappings, VPP going away and a restart of the daemon.
TEST_F(VPPModeTest, TheJournalNamesACustomerFromTheMappingInForce) {
  const std::string sock = dir_ + "/api.sock";
  FakePolicy policy;
  // One customer is a target of the policy service, yet the journal is expected to cover all 256
  // addresses of the mapping, as the collector's records show at the end.
  policy.SetTargets(R"({"targets":[{"inside_addr":"10.0.0.67","ports_per_host":1008}]})");
  FakeVPP vpp(sock);
  ASSERT_TRUE(vpp.ok());
  // 10.0.0.0/24 over 203.0.113.0/30: 64 customers per address, 1008 ports each.
  vpp.SetMaps({{0x0A000000, 24, 0xCB007100, 30, 64, 1008}});
  // A real IPFIX collector on loopback: the blocks go there.
  const uint16_t ipfix_port = testing::FreePort();
  std::filesystem::create_directories(dir_ + "/nfc");
  // Started before the daemon, because blocks sent over UDP to a port without a listener would be
  // lost. Rotation after 3600 s keeps the records in one file for the length of the test.
  Daemon collector("/usr/bin/nfcapd",
                   {"-w", dir_ + "/nfc", "-b", "127.0.0.1", "-p", std::to_string(ipfix_port), "-t", "3600"});
  std::ofstream(dir_ + "/config.yaml") << "gateway: gw-1\nsource: vpp-det44\n"
                                       << "prometheus: {listen_address: \"127.0.0.1:" << port_ << "\"}\n"
                                       << "vpp:\n  api_socket: " << sock << "\n  poll_interval: 1s\n"
                                       << "  portplan_url: \"" << policy.URL() << "\"\n"
                                       << "  portplan_token: " << kToken << "\n"
                                       << "journal: {enabled: true, path: " << dir_ << "/journal, "
                                       << "ipfix: {collector: \"127.0.0.1:" << ipfix_port << "\"}}\n";
  // Held by pointer so that the restart further down can put a new process in its place.
  auto daemon = std::make_unique<Daemon>(PORTWARDEN_BINARY, std::vector<std::string>{"-config", dir_ + "/config.yaml"});
  const int changed = daemon->WaitForLine("Journal: det44 mappings changed", 10s);
  ASSERT_GE(changed, 0) << daemon->Stderr();
  ASSERT_GE(daemon->WaitForLine("HTTP server listening", 10s), 0) << daemon->Stderr();

  auto ask = [&](const std::string& query) {
    int status = 0;
    std::string r = Get("/journal?" + query, &status);
    EXPECT_EQ(status, 200) << r;
    return nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4));
  };
  auto at = [](core::Time t) { return core::FormatRFC3339NanoUTC(t); };
  // Taken after the mapping was seen, so this moment lies inside the first span. It is used again
  // after the restart.
  const core::Time first = core::SystemClock().Now();
  auto a = ask("addr=203.0.113.1&port=5000&proto=udp&time=" + at(first));
  EXPECT_EQ(a["verdict"], "unique") << a.dump();
  EXPECT_EQ(a["intervals"][0]["customer"], "10.0.0.67") << a.dump();
  // A null end means that the mapping is still in force.
  EXPECT_EQ(a["intervals"][0]["end"], nullptr) << a.dump();
  // Port 80 lies below 1024, where the first block begins, so it belongs to no customer.
  auto low = ask("addr=203.0.113.1&port=80&tolerance=0s&time=" + at(first));
  EXPECT_EQ(low["verdict"], "none") << low.dump();
  // Without a port, the answer covers the 64 customers who share the address.
  EXPECT_EQ(ask("addr=203.0.113.1&time=" + at(first))["customers"], 64);

  // The customers move to other public addresses.
  vpp.SetMaps({{0x0A000000, 24, 0xCB007108, 29, 32, 2016}});
  // The search starts behind the first such line, which would otherwise match again.
  ASSERT_GE(daemon->WaitForLine("Journal: det44 mappings changed", 10s, changed + 1), 0) << daemon->Stderr();
  // More than two poll intervals, so that the next question lies clearly after the old mapping's
  // end.
  std::this_thread::sleep_for(2500ms);
  const core::Time moved = core::SystemClock().Now();
  EXPECT_EQ(ask("addr=203.0.113.1&port=5000&time=" + at(moved))["verdict"], "none");
  auto b = ask("addr=203.0.113.9&port=1024&time=" + at(moved));
  EXPECT_EQ(b["verdict"], "unique") << b.dump();
  EXPECT_EQ(b["intervals"][0]["customer"], "10.0.0.32") << b.dump();

  // VPP goes away: the mappings are not read, and the time is a gap.
  vpp.Stop();
  ASSERT_GE(daemon->WaitForLine("Journal: det44 mappings not read", 10s), 0) << daemon->Stderr();
  std::this_thread::sleep_for(1500ms);
  auto c = ask("addr=203.0.113.9&port=1024&time=" + at(core::SystemClock().Now()));
  // Fatal when empty, because the first gap is read next.
  ASSERT_FALSE(c["gaps"].empty()) << c.dump();
  EXPECT_EQ(c["gaps"][0]["reason"], "mappings not read") << c.dump();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(15s), 0) << daemon->Stderr();
  // Uses the same configuration and so the same journal directory and port. The new process is
  // started before the old Daemon object is destroyed, so the old process must have ended by then,
  // which the Wait above sees to.
  daemon = std::make_unique<Daemon>(PORTWARDEN_BINARY, std::vector<std::string>{"-config", dir_ + "/config.yaml"});
  ASSERT_GE(daemon->WaitForLine("HTTP server listening", 10s), 0) << daemon->Stderr();
  // What the first run saw is kept; the span it left in force ended with it.
  auto kept = ask("addr=203.0.113.1&port=5000&time=" + at(first));
  EXPECT_EQ(kept["verdict"], "unique") << kept.dump();
  EXPECT_EQ(kept["intervals"][0]["customer"], "10.0.0.67");
  auto ended = ask("addr=203.0.113.9&port=1024&time=" + at(moved));
  EXPECT_EQ(ended["intervals"][0]["flags"], nlohmann::json::parse(R"(["start_estimated","end_estimated"])"))
      << ended.dump();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(15s), 0) << daemon->Stderr();

  // What the collector stored: each customer's block allocated when its mapping was
  // first seen and de-allocated when it was last, as the journal has it.
  collector.Signal(SIGINT);
  // The collector has to finish before its file is read, so that buffered records are on disk.
  ASSERT_EQ(collector.Wait(20s), 0) << collector.Stderr();
  auto ms = [](const nlohmann::json& t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              core::ParseRFC3339(t.get<std::string>())->time_since_epoch())
                              .count());
  };
  // A multiset, so that a record exported twice would make the comparison fail instead of being
  // merged.
  std::multiset<std::string> want;
  auto blocks = [&](const nlohmann::json& span, uint32_t out_base, int per_address) {
    for (int k = 0; k < 256; ++k) {
      const std::string head =
          "10.0.0." + std::to_string(k) + " 203.0.113." + std::to_string((out_base & 255) + k / per_address) + " ";
      want.insert(head + "16 " + ms(span["start"]));
      want.insert(head + "17 " + ms(span["end"]));
    }
  };
  blocks(kept["intervals"][0], 0xCB007100, 64);
  blocks(ended["intervals"][0], 0xCB007108, 32);
  auto got = testing::NfdumpRecords(dir_ + "/nfc", {"src addr", "src xlt ip", "nat event"});
  // 256 customers, two mappings and two events each make 1024. The number also rules out that the
  // restarted daemon sent the old blocks again.
  EXPECT_EQ(got.size(), 1024u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace portwarden
