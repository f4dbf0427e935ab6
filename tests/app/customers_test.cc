// The /customers routes over a real statistics manager (conntrack mode) and over the
// metric set's latest window (vpp-det44 mode).
#include "app/customers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/registry.h"
#include "support/events.h"

namespace portwarden::app {
namespace {

using core::IPAddr;
using nlohmann::json;

stats::Event New(IPAddr src, uint16_t port) { return testing::FlowEvent(stats::EventType::kNew, src, port); }

// The status and parsed body of one response. The body is a discarded JSON value if the text did
// not parse.
struct Answer {
  int status;
  json body;
};

// Puts the routes over a manager holding three customers with known figures. Requests go straight
// to the router, with no socket involved, and each test gets its own manager, so events added by
// one test do not reach another.
class CustomerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats::ManagerConfig mc;
    mc.num_shards = 4;
    mc.max_customers = 100;
    m_ = stats::NewManager(mc);
    auto cfg = config::LoadFromString(
        "gateway: gw\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 4}}\n"
        "vlan_customers: {biz: {pattern: '^custs', pba_limit: 10}}\n");
    // A fatal failure here also keeps the test body from running, so nothing goes on without a
    // configuration.
    ASSERT_TRUE(cfg.ok());
    cfg_ = *cfg;
    // The limits are handed over before the first event, so the flows below are processed with the
    // pool's limit of 4 already in place.
    m_->UpdateConfig(cfg_);
    // 10.0.0.1 holds 3 of 4 ports, 10.0.0.2 all 4 (5 connections), 172.16.0.1 2 ports without a limit.
    for (uint16_t p : {1000, 1001, 1002}) m_->ProcessEvent(New(IPAddr::V4(10, 0, 0, 1), p));
    for (uint16_t p : {2000, 2001, 2002, 2003, 2003}) m_->ProcessEvent(New(IPAddr::V4(10, 0, 0, 2), p));
    for (uint16_t p : {3000, 3001}) m_->ProcessEvent(New(IPAddr::V4(172, 16, 0, 1), p));
    // The query gets a function rather than a copy of the configuration; each call returns what
    // cfg_ holds at that moment.
    query_ = NewManagerQuery(m_.get(), [this] { return cfg_; });
    RegisterCustomerRoutes(routes_, query_.get(), "gw");
  }
  Answer Get(const std::string& target) {
    http::HttpRequest req;
    req.method = "GET";
    req.target = target;
    // Splits at the first question mark: "/customers?sort=ports" gives the path "/customers" and
    // the query "sort=ports". Nothing is decoded here, so percent escapes reach the routes as
    // written.
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    http::HttpResponse resp;
    routes_.Serve(req, resp);
    // Checked on every request made through this helper, so error answers must carry headers too.
    EXPECT_EQ(resp.headers.empty(), false);
    // With exceptions turned off, a malformed body becomes a discarded value instead of throwing.
    return {resp.status, json::parse(resp.body, nullptr, false)};
  }
  // Keeps the order of the answer, which is what the sorting tests compare.
  std::vector<std::string> Keys(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list["customers"]) out.push_back(c["customer_ip"]);
    return out;
  }

  // Members are destroyed in reverse order: the routes go before the query they point to, and the
  // query before the manager it reads. Keep the declarations in this order.
  std::unique_ptr<stats::Manager> m_;
  config::ConfigPtr cfg_;
  std::unique_ptr<CustomerQuery> query_;
  http::Router routes_;
};

TEST_F(CustomerRoutesTest, OneCustomerUnderTheSeriesNames) {
  Answer a = Get("/customers/10.0.0.2");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["customer_ip"], "10.0.0.2");
  EXPECT_EQ(a.body["gateway"], "gw");
  EXPECT_EQ(a.body["address_family"], "ipv4");
  EXPECT_EQ(a.body["cgnat_customer_active_connections_total"], 5);  // two flows share port 2003
  EXPECT_EQ(a.body["cgnat_customer_unique_ports_in_use_total"], 4);
  EXPECT_EQ(a.body["cgnat_customer_port_allowance_total"], 4);
  // 4 ports in use of 4 allowed.
  EXPECT_EQ(a.body["cgnat_customer_port_utilization_ratio"], 1.0);
  // Reaching the limit counts once. The fifth flow lands on port 2003, which is already held, and
  // must not count as another exhaustion.
  EXPECT_EQ(a.body["cgnat_customer_port_exhaustions_overall_total"], 1);
  EXPECT_EQ(a.body["limit_source"], "customers.pool");
  EXPECT_TRUE(a.body.contains("cgnat_customer_connections_per_second"));
  EXPECT_EQ(Get("/customers/172.16.0.1").body["limit_source"], "none");

  // Asking does not restart the scrape-interval marks.
  EXPECT_EQ(Get("/customers/10.0.0.2").body["cgnat_customer_unique_ports_hwm_scrape_interval_total"], 4);
}

TEST_F(CustomerRoutesTest, ListsTheLargestFirst) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/customers", {"10.0.0.2", "10.0.0.1", "172.16.0.1"}},
      {"/customers?sort=utilization&limit=2", {"10.0.0.2", "10.0.0.1"}},
      {"/customers?sort=ports", {"10.0.0.2", "10.0.0.1", "172.16.0.1"}},
      {"/customers?limit=1&sort=connections", {"10.0.0.2"}},
      {"/customers?limit=1000", {"10.0.0.2", "10.0.0.1", "172.16.0.1"}},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.target);
    // Keys indexes a const JSON value, which requires the member to exist, so any other status
    // must stop the test before that.
    ASSERT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(Keys(a.body), c.want) << c.target;
  }
  // Ties by key.
  m_->ProcessEvent(New(IPAddr::V4(10, 0, 0, 0), 1));
  m_->ProcessEvent(New(IPAddr::V4(10, 0, 0, 3), 1));
  EXPECT_EQ(Keys(Get("/customers?sort=ports").body),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "172.16.0.1", "10.0.0.0", "10.0.0.3"}));
}

TEST_F(CustomerRoutesTest, BadRequestsNameTheirFault) {
  struct Case {
    std::string target;
    int status;
    std::string error_part;
  };
  // The limits 0 and 1001 sit just outside the accepted range of 1 to 1000. The row with x=1 names
  // a tracked customer, so its 400 can only come from the parameter. The escapes fail in two ways:
  // one is cut short, the other has digits that are not hexadecimal.
  const Case cases[] = {
      {"/customers/10.9.9.9", 404, "customer \"10.9.9.9\" is not tracked"},
      // Without the drill-down (off by default) its route does not exist.
      {"/customers/10.0.0.1/flows", 404, "is not tracked"},
      {"/customers/", 404, "no customer key"},
      {"/customers/10.0.0.%", 400, "percent-encoding"},
      {"/customers/10.0.0.1?x=1", 400, "unknown parameter \"x\""},
      {"/customers?sort=rate", 400, "parameter \"sort\""},
      {"/customers?limit=0", 400, "parameter \"limit\""},
      {"/customers?limit=1001", 400, "parameter \"limit\""},
      {"/customers?limit=-1", 400, "parameter \"limit\""},
      {"/customers?limit=5x", 400, "parameter \"limit\""},
      {"/customers?limit=", 400, "parameter \"limit\""},
      {"/customers?order=ports", 400, "unknown parameter \"order\""},
      {"/customers?sort=%zz", 400, "percent-encoding"},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    // Stops on a body that did not parse, since looking up "error" in it would throw.
    ASSERT_TRUE(a.body.is_object()) << c.target;
    EXPECT_NE(a.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.target << ": " << a.body.dump();
  }
  // A percent-encoded key is decoded (an IPv6 address's colons, say).
  EXPECT_EQ(Get("/customers/10.0.0.%31").status, 200);
}

// An address key in any of its spellings finds the customer, answered under the
// canonical form; an interface customer's id is taken as given.
TEST_F(CustomerRoutesTest, AddressKeysInAnySpellingFindTheCustomer) {
  // SetUp adds only IPv4 customers, so the IPv6 one is created here.
  m_->ProcessEvent(New(*IPAddr::Parse("2001:db8::5"), 4000));
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/customers/2001:db8::5", "2001:db8::5"},       {"/customers/2001:DB8::5", "2001:db8::5"},
      {"/customers/2001:db8:0:0::5", "2001:db8::5"},   {"/customers/2001:0db8::0005", "2001:db8::5"},
      {"/customers/2001%3Adb8%3A%3A5", "2001:db8::5"}, {"/customers/::ffff:10.0.0.1", "10.0.0.1"},
      {"/customers/::FFFF:10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.path);
    EXPECT_EQ(a.status, 200) << c.path << ": " << a.body.dump();
    EXPECT_EQ(a.body["customer_ip"], c.key) << c.path;
  }
  // An interface id is not an address, so it must come back unchanged.
  EXPECT_EQ(CanonicalCustomerKey("custs.7"), "custs.7");
  EXPECT_EQ(Get("/customers/2001:db8::6").body["error"], "customer \"2001:db8::6\" is not tracked");
}

// vpp-det44 mode: the latest poll window as the metric set holds it.
TEST(WindowQueryTest, AnswersFromTheLatestWindow) {
  metrics::Registry reg;
  metrics::Collector c("gw");
  ASSERT_TRUE(c.Register(reg).ok());
  core::CustomerMetrics a, b;
  a.customer_ip = "100.64.0.1";
  a.address_family = "ipv4";
  a.unique_ports_in_use = 10;
  a.port_allowance = 100;
  a.port_utilization = 0.1;
  // The second customer shares the family and the allowance of 100; only key, ports and
  // utilization differ. The ratios are set by hand to agree with the ports: 10/100 and 90/100.
  b = a;
  b.customer_ip = "100.64.0.2";
  b.unique_ports_in_use = 90;
  b.port_utilization = 0.9;
  c.UpdateCustomerMetrics({a, b});
  // The query works on the collector through a pointer, so the collector has to outlive it.
  auto q = NewWindowQuery(&c);
  auto found = q->Find("100.64.0.2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->figures.unique_ports_in_use, 90u);
  // Here the source is a fixed word and not a configuration entry such as "customers.pool" in the
  // manager's answers.
  EXPECT_EQ(found->limit_source, "port_policy");
  EXPECT_FALSE(q->Find("100.64.0.3"));
  // The customer with 90 ports was passed in second, so returning it as the single result shows
  // that the list is sorted before it is cut.
  auto top = q->Top(1, CustomerOrder::kPorts);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].figures.customer_ip, "100.64.0.2");
}

}  // namespace
}  // namespace portwarden::app
