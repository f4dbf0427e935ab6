// The shipped dashboard: every query parses as PromQL, names only metrics the daemon
// exports (or the shipped recording rules define), and the per-gateway view has its
// selector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "metrics/collector.h"
#include "metrics/registry.h"
#include "support/shell.h"

namespace portwarden {
namespace {

// A file that cannot be opened gives an empty string rather than an error; for the dashboard, the
// JSON parse then throws and fails the test.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> DashboardQueries(const nlohmann::json& d) {
  std::vector<std::string> out;
  for (const auto& panel : d.at("panels")) {
    // Panels need not have targets, but a missing "panels" key makes at() throw.
    if (!panel.contains("targets")) continue;
    for (const auto& t : panel.at("targets")) {
      if (t.contains("expr")) out.push_back(t.at("expr").get<std::string>());
    }
  }
  return out;
}

// Every family the daemon can export: each recording operation used once, and the
// per-customer families with one customer.
std::set<std::string> ExportedFamilies() {
  metrics::Registry reg;
  metrics::Collector c("gw");
  EXPECT_TRUE(c.Register(reg).ok());
  c.RecordEventReceived("new");
  c.RecordEventProcessingTime(std::chrono::milliseconds(1));
  c.RecordNetlinkError("listen");
  c.RecordConfigReload();
  c.UpdateEventBufferUsage(0.5);
  c.UpdateTrackedCustomers(1);
  c.RecordEventDropped();
  c.RecordCustomerLimitReached();
  c.RecordPanic("event_handler");
  c.UpdateClassMetrics("10.0.0.1", "ipv4", {{"web", 1}}, {{"web", 1}});
  c.RecordClassification("port", "web");
  c.RecordStorageOperation("save", "success", std::chrono::milliseconds(1));
  c.RecordStorageError("save", "io");
  c.RecordCleanupCycle(std::chrono::milliseconds(1), 1);
  c.RecordEBPFError("attach");
  c.RecordDuplicateEvent();
  core::CustomerMetrics m;
  m.customer_ip = "10.0.0.1";
  m.address_family = "ipv4";
  m.port_exhaustions_total = 1;
  c.UpdateCustomerMetrics({m});
  std::set<std::string> names;
  std::istringstream in(reg.ExpositionText());
  std::string line;
  while (std::getline(in, line)) {
    // The prefix "# TYPE " is 7 characters long, so the name runs from index 7 to the next space:
    // "# TYPE foo counter" gives foo.
    if (line.rfind("# TYPE ", 0) == 0) names.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return names;
}

TEST(DashboardTest, QueriesParseAndNameExportedMetrics) {
  const auto dashboard = nlohmann::json::parse(ReadFile(PORTWARDEN_SOURCE_DIR "/deploy/dashboard.json"));
  const auto queries = DashboardQueries(dashboard);
  ASSERT_FALSE(queries.empty());

  std::set<std::string> known = ExportedFamilies();
  // Names the shipped recording rules define.
  const std::string recording = ReadFile(PORTWARDEN_SOURCE_DIR "/deploy/recording.yml");
  // Takes the name after each "record:" key with a plain text match, without a YAML parser. The
  // iterator below points into the recording string, which therefore has to outlive the loop.
  const std::regex record_re(R"(record:\s*([A-Za-z_:][A-Za-z0-9_:]*))");
  for (std::sregex_iterator it(recording.begin(), recording.end(), record_re), end; it != end; ++it) {
    known.insert((*it)[1]);
  }
  // Stops before the queries are checked if this name is in neither source.
  ASSERT_TRUE(known.count("cgnat_customer_port_utilization_ratio"));

  // Every metric name a query uses, recorded ones included (label names and functions are not followed by
  // a selector brace or range, and never start with these prefixes).
  const std::regex name_re(R"(\b((?:cgnat|portwarden|instance|gateway:)[A-Za-z0-9_:]*))");
  // Collects one recording rule per query, so that a single promtool run can parse them all.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int n = 0;
  // Taken by copy because the query is rewritten further down.
  for (std::string q : queries) {
    SCOPED_TRACE(q);
    for (std::sregex_iterator it(q.begin(), q.end(), name_re), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (name == "instance") continue;  // the label
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        // Histogram series carry a suffix that their TYPE line lacks: foo_bucket belongs to the
        // family foo. The suffix is cut only while the full name is unknown, so a family whose own
        // name ends in _count is left whole.
        if (!known.count(name) && name.size() > strlen(suffix) &&
            name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0) {
          name.resize(name.size() - strlen(suffix));
        }
      }
      EXPECT_TRUE(known.count(name)) << name << " is not exported by the daemon nor recorded";
    }
    // Has to come before the replacement below, which removes $gateway from the text.
    EXPECT_NE(q.find("gateway=~\"$gateway\""), std::string::npos) << "no gateway selector";
    // $gateway is a dashboard variable that gets filled in before a query runs. With .* in its
    // place the matcher becomes gateway=~".*", which promtool can parse.
    q = std::regex_replace(q, std::regex(R"(\$gateway)"), ".*");
    rules += "      - record: dashboard_query_" + std::to_string(n++) + "\n        expr: '" +
             std::regex_replace(q, std::regex("'"), "''") + "'\n";
  }

  bool has_gateway_variable = false;
  for (const auto& v : dashboard.at("templating").at("list")) {
    // One and the same variable must be named gateway and allow several values; a missing "multi"
    // counts as false.
    has_gateway_variable |= v.at("name") == "gateway" && v.value("multi", false);
  }
  EXPECT_TRUE(has_gateway_variable) << "no multi-value gateway variable for a fleet";

  // Only the promtool syntax check is skipped; failures recorded above still fail the test.
  if (testing::Shell("command -v promtool").empty()) GTEST_SKIP() << "promtool not installed";
  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "/pw_dashboard_rules_" + std::to_string(::getpid()) + ".yml";
  // The unnamed stream is closed at the end of this statement, so the rules are on disk before
  // promtool starts.
  std::ofstream(path) << rules;
  const std::string out = testing::Shell("promtool check rules " + path);
  std::remove(path.c_str());
  // The count must match too, so a query that promtool did not read as a rule is noticed.
  EXPECT_NE(out.find("SUCCESS: " + std::to_string(n) + " rules found"), std::string::npos) << out << rules;
}

}  // namespace
}  // namespace portwarden
