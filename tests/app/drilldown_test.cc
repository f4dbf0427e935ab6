// The drill-down's answer (groups, the rest, totals) and its bounds: one at a time, a
// time limit.
#include "app/drilldown.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "health/pprof.h"

#include <condition_variable>
#include <thread>

namespace portwarden::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

DrillFlow Flow(std::string dst, uint16_t dport, uint16_t port, std::string protocol = "udp") {
  DrillFlow f;
  f.protocol = std::move(protocol);
  f.destination = std::move(dst);
  f.destination_port = dport;
  f.translated_port = port;
  return f;
}

// 60 destinations: destination i holds 60 - i flows; the first 50 are listed, the
// other 10 summed; ports shared between groups count once in the totals.
TEST(DrillDownJSONTest, TopGroupsThenTheRestSummed) {
  FlowSource::Listing l;
  l.source = "conntrack";
  l.filter = "kernel";
  l.addresses = {"10.0.0.1"};
  uint16_t port = 1024;
  for (int i = 0; i < 60; ++i) {
    for (int n = 0; n < 60 - i; ++n) l.flows.push_back(Flow("198.51.100." + std::to_string(i), 443, port++));
  }
  l.flows.push_back(Flow("198.51.100.0", 443, 1024));  // a second flow on a held port
  l.flows.push_back(Flow("192.0.2.9", 0, 0, "icmp"));  // holds no port
  const json j = json::parse(DrillDownJSON("10.0.0.1", "gw", l, 0.25));
  EXPECT_EQ(j["flows"], l.flows.size());
  EXPECT_EQ(j["ports"], port - 1024);
  ASSERT_EQ(j["groups"].size(), kDrillGroups);
  EXPECT_EQ(j["groups"][0]["destination"], "198.51.100.0");
  EXPECT_EQ(j["groups"][0]["flows"], 61);
  EXPECT_EQ(j["groups"][0]["ports"], 60);
  EXPECT_EQ(j["groups"][49]["flows"], 11);
  // The rest: destinations 50-59 (10..1 flows) and the ICMP flow.
  EXPECT_EQ(j["other"], json::parse(R"({"groups":11,"flows":56,"ports":55})"));
  EXPECT_EQ(j["filter"], "kernel");
  EXPECT_EQ(j["seconds"], 0.25);
}

// A source that holds its caller until released, or until its stop token ends it.
class HeldSource : public FlowSource {
 public:
  core::Result<Listing> Flows(const std::string&, const core::Context& ctx) override {
    const std::stop_token stop = ctx.token();
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return released_; });
    if (!released_) return core::Error::New("stopped");
    Listing l;
    l.source = "conntrack";
    l.filter = "kernel";
    l.addresses = {"10.0.0.1"};
    return l;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ = false, released_ = false;
};

http::HttpResponse Ask(const http::HttpHandler& h, const std::string& path) {
  http::HttpRequest req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  http::HttpResponse resp;
  h(req, resp);
  return resp;
}

TEST(DrillDownHandlerTest, OneAtATime) {
  HeldSource source;
  auto h = DrillDownHandler(&source, "gw", 30s);
  http::HttpResponse first;
  std::jthread t([&] { first = Ask(h, "/customers/10.0.0.1/flows"); });
  source.WaitEntered();
  EXPECT_EQ(Ask(h, "/customers/10.0.0.2/flows").status, 409);
  source.Release();
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Ask(h, "/customers/10.0.0.1/flows").status, 200);  // free again
  EXPECT_EQ(Ask(h, "/customers/10.0.0.%/flows").status, 400);
}

// The drill-down takes an address key in any spelling and answers under its
// canonical form, as /customers/<key> does.
TEST(DrillDownHandlerTest, AddressKeysAreCanonical) {
  struct Asked : FlowSource {
    core::Result<Listing> Flows(const std::string& key, const core::Context&) override {
      keys.push_back(key);
      Listing l;
      l.source = "conntrack";
      l.filter = "kernel";
      l.addresses = {key};
      return l;
    }
    std::vector<std::string> keys;
  } source;
  auto h = DrillDownHandler(&source, "gw", 30s);
  for (const char* spelling : {"2001:DB8::5", "2001:db8:0:0::5", "2001:0db8::0005"}) {
    http::HttpResponse r = Ask(h, std::string("/customers/") + spelling + "/flows");
    ASSERT_EQ(r.status, 200) << spelling << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["customer_ip"], "2001:db8::5") << spelling;
  }
  EXPECT_EQ(Ask(h, "/customers/::ffff:10.0.0.5/flows").status, 200);
  EXPECT_EQ(source.keys, (std::vector<std::string>{"2001:db8::5", "2001:db8::5", "2001:db8::5", "10.0.0.5"}));
}

// A drill-down of a quarter of a million flows: once answered, the memory of its
// listing is back with the system, not left in the allocator's free pages.
TEST(DrillDownHandlerTest, ALargeListingsMemoryIsGivenBack) {
  struct Many : FlowSource {
    core::Result<Listing> Flows(const std::string& key, const core::Context&) override {
      Listing l;
      l.source = "conntrack";
      l.filter = "kernel";
      l.addresses = {key};
      for (int i = 0; i < 250000; ++i) {
        l.flows.push_back(Flow("198.51.100." + std::to_string(i % 200), 443, static_cast<uint16_t>(i)));
      }
      return l;
    }
  } source;
  auto h = DrillDownHandler(&source, "gw", 30s);
  EXPECT_EQ(Ask(h, "/customers/10.0.0.1/flows").status, 200);
  // What the allocator still holds free now (a second release finds it).
  EXPECT_LT(health::ReleaseFreeMemory().free_before, 8u << 20);
}

TEST(DrillDownHandlerTest, TimeLimit) {
  HeldSource source;
  auto h = DrillDownHandler(&source, "gw", 100ms);
  http::HttpResponse r = Ask(h, "/customers/10.0.0.1/flows");
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_NE(r.body.find("longer than its limit"), std::string::npos);
}

}  // namespace
}  // namespace portwarden::app
