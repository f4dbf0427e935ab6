/*
 * Feeds YAML text and a few real files to the config loader and checks the loaded values, the
 * error texts and the warnings. Text cases go through two helpers, one for input that must load
 * and one for input that must fail, so a table row needs just its YAML and the expected outcome.
 * Errors stop a load, while warnings come from a separate call on the same text and describe
 * settings that are ignored or replaced. The address, hostname and path checks are also called
 * directly, which allows more edge cases than whole configs would.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace portwarden::config {
namespace {

using namespace std::chrono_literals;

// Returns null when the load fails, after recording the failure with the loader's message. It uses
// EXPECT because a gtest ASSERT can't be used in a function that returns a value, so callers must
// assert the pointer themselves before reading through it.
ConfigPtr MustLoad(const std::string& yaml) {
  auto c = LoadFromString(yaml);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

// The reverse of MustLoad: text that loads by mistake is recorded as a failure and gives an empty
// message, which then also fails the caller's comparison with the wanted text.
std::string LoadError(const std::string& yaml) {
  auto c = LoadFromString(yaml);
  EXPECT_FALSE(c.ok()) << yaml;
  return c.ok() ? "" : c.error().message();
}

// The gateway is the one key given, so every value checked here comes from the loader. A changed
// default must be changed here too.
TEST(ConfigLoadTest, DefaultsFromGatewayOnly) {
  auto c = MustLoad("gateway: 10.0.0.1\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, "conntrack");
  EXPECT_EQ(c->performance.num_shards, 16);
  EXPECT_EQ(c->performance.event_buffer_size, 10000);
  EXPECT_EQ(c->performance.max_customers, 100000);
  EXPECT_EQ(c->performance.customer_ttl, 24h);
  EXPECT_EQ(c->performance.rate_window_size, 1min);
  EXPECT_EQ(c->prometheus.listen_address, ":9100");
  EXPECT_EQ(c->customer_identification.method, "ip");
  // Updates are on when the key is absent, so a missing key must stay distinct from an explicit
  // false, which ReadsEveryKey checks.
  EXPECT_TRUE(c->conntrack.subscribe_updates);
  EXPECT_FALSE(c->journal.enabled);
  EXPECT_EQ(c->journal.retention_days, 180);
  EXPECT_EQ(c->journal.max_bytes, 0);
  EXPECT_EQ(c->journal.sync_interval, 1s);
  // The vpp section takes no defaults in conntrack mode.
  EXPECT_EQ(c->vpp.api_socket, "");
  // The same field becomes 30s in VPPDefaults, where the source is vpp-det44.
  EXPECT_EQ(c->vpp.poll_interval.count(), 0);
}

// Several values sit exactly on a limit to show that the limits are inclusive: 256 shards, an
// event buffer of 100, 10000000 customers, a 168h TTL and a pba_limit of 65535. FailureMessages
// goes just past these. The two unknown keys at the end must not stop the load; they are a matter
// for Warnings.
TEST(ConfigLoadTest, ReadsEveryKey) {
  auto c = MustLoad(R"(
source: vpp-det44
vpp: {api_socket: /tmp/api.sock, poll_interval: 5s, portplan_url: "http://127.0.0.1:1", portplan_token: t, node_name: n1}
gateway: gw-01.site-a
prometheus: {listen_address: "[::1]:9100", scrape_interval: 15s, customer_series: {max_customers: 2000, min_utilization: 0.75, top: 50}}
performance: {num_shards: 256, event_buffer_size: 100, max_customers: 10000000, customer_ttl: 168h, rate_window_size: 2m}
conntrack: {subscribe_updates: false}
debug: {enable_pprof: true, enable_drilldown: true, pprof_local_only: false, pprof_auth_user: u, pprof_auth_pass: p}
storage: {enabled: true, path: /var/lib/pw, sync_interval: soon, gc_interval: 5m, compact_on_close: true}
http_auth: {enabled: true, username: admin, password: "a:b", allowed_cidrs: [10.0.0.0/8, "2001:db8::/32"]}
tls: {enabled: true, cert_file: /c.pem, key_file: /k.pem}
customers:
  a: {ip_range: 10.1.2.3/8, pba_limit: 2000}
customer_identification: {method: auto, interface_pattern: '^x(\d+)$'}
vlan_customers:
  v: {pattern: '^10$', pba_limit: 65535}
unknown_key: 1
performance_typo: {num_shard: 3}
)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vpp.poll_interval, 5s);
  EXPECT_EQ(c->vpp.node_name, "n1");
  EXPECT_EQ(c->prometheus.scrape_interval, 15s);
  EXPECT_EQ(c->prometheus.customer_series.max_customers, 2000);
  // An exact comparison works because 0.75 has an exact binary form; a value such as 0.1 would
  // depend on how it was rounded.
  EXPECT_EQ(c->prometheus.customer_series.min_utilization, 0.75);
  EXPECT_EQ(c->prometheus.customer_series.top, 50);
  EXPECT_EQ(c->performance.num_shards, 256);
  EXPECT_FALSE(c->conntrack.subscribe_updates);
  EXPECT_TRUE(c->debug.pprof_local_only);  // forced on while profiling is enabled
  EXPECT_TRUE(c->debug.enable_drilldown);
  // The storage intervals are kept as text, so a word that is no duration still loads. Warnings is
  // what reports that the default is used instead.
  EXPECT_EQ(c->storage.sync_interval, "soon");
  // The colon must survive as part of the password; the YAML quotes keep the value a plain string.
  EXPECT_EQ(c->http_auth.password, "a:b");
  ASSERT_EQ(c->http_auth.allowed_cid_rs.size(), 2u);
  EXPECT_EQ(c->customers.at("a").parsed_range->String(), "10.0.0.0/8");
  EXPECT_EQ(c->customers.at("a").pba_limit, 2000u);
  // Neither the raw C++ string nor the single-quoted YAML treats the backslash as an escape, so
  // the pattern arrives with one backslash, written as two in this ordinary literal.
  EXPECT_EQ(c->GetInterfacePattern(), "^x(\\d+)$");
  EXPECT_EQ(c->GetIdentificationMethod(), "auto");
}

// The URL and token are required for this source, so they are set, while the socket and the
// interval are left out to be filled in. The value u passes as a URL, so loading doesn't check its
// form.
TEST(ConfigLoadTest, VPPDefaults) {
  auto c = MustLoad("source: vpp-det44\ngateway: 10.0.0.1\nvpp: {portplan_url: u, portplan_token: t}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vpp.api_socket, "/run/vpp/api.sock");
  EXPECT_EQ(c->vpp.poll_interval, 30s);
}

// The messages come in two styles. Errors about the source and its vpp keys stand alone and end
// the load at the first one: vpp-det44 with neither URL nor gateway reports just the URL. The
// range and presence checks are gathered instead, one indented line each under a common heading,
// so the journal row yields four lines from one load. Bad listen addresses and customer ranges
// have prefixes of their own.
TEST(ConfigLoadTest, FailureMessages) {
  // An explicit zero isn't treated alike everywhere: journal.retention_days of 0 is refused,
  // whereas num_shards of 0 takes its default, as ZeroPerformanceValuesTakeDefaults shows. Names
  // such as the source and the identification method are matched by case, so Conntrack and IP
  // fail.
  struct Case {
    const char* yaml;
    // The whole message, compared exactly, including the order of the gathered lines and the way
    // durations are printed: 169h comes back as 169h0m0s. The NaN row matters because NaN compares
    // false with both bounds, so a check written as below 0 or above 1 would let it through.
    const char* want;
  } cases[] = {
      {"", "config validation failed:\n  gateway is required"},
      {"gateway: 10.0.0.1\nsource: kernel\n", "source must be \"conntrack\" or \"vpp-det44\" (got \"kernel\")"},
      {"gateway: 10.0.0.1\nsource: Conntrack\n", "source must be \"conntrack\" or \"vpp-det44\" (got \"Conntrack\")"},
      {"source: vpp-det44\n", "source vpp-det44 requires vpp.portplan_url"},
      {"source: vpp-det44\nvpp: {portplan_url: u}\n", "source vpp-det44 requires vpp.portplan_token"},
      {"source: vpp-det44\ngateway: g\nvpp: {portplan_url: u, portplan_token: t, poll_interval: -5s}\n",
       "vpp.poll_interval must be positive (got -5s)"},
      {"gateway: 10.0.0.1\nperformance: {num_shards: -1}\n",
       "config validation failed:\n  num_shards must be 1-256 (got -1)"},
      {"gateway: 10.0.0.1\nhttp_auth: {enabled: true}\n",
       "config validation failed:\n  http_auth is enabled but sets neither username nor allowed_cidrs"},
      {"gateway: 10.0.0.1\nhttp_auth: {enabled: true, password: p, allowed_cidrs: []}\n",
       "config validation failed:\n  http_auth is enabled but sets neither username nor allowed_cidrs"},
      {"gateway: 10.0.0.1\nperformance: {num_shards: 257}\n",
       "config validation failed:\n  num_shards must be 1-256 (got 257)"},
      {"gateway: 10.0.0.1\nperformance: {event_buffer_size: 99}\n",
       "config validation failed:\n  event_buffer_size must be 100-1000000 (got 99)"},
      {"gateway: 10.0.0.1\nperformance: {max_customers: 10000001}\n",
       "config validation failed:\n  max_customers must be 100-10000000 (got 10000001)"},
      {"gateway: 10.0.0.1\nperformance: {customer_ttl: 30s}\n",
       "config validation failed:\n  customer_ttl must be 1m0s-168h0m0s (got 30s)"},
      {"gateway: 10.0.0.1\nperformance: {customer_ttl: 169h}\n",
       "config validation failed:\n  customer_ttl must be 1m0s-168h0m0s (got 169h0m0s)"},
      {"gateway: 10.0.0.1\nperformance: {resync_interval: 5s}\n",
       "config validation failed:\n  resync_interval must be 0 (off) or 10s-24h0m0s (got 5s)"},
      {"gateway: 10.0.0.1\nperformance: {resync_interval: -1m}\n",
       "config validation failed:\n  resync_interval must be 0 (off) or 10s-24h0m0s (got -1m0s)"},
      {"gateway: 10.0.0.1\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 65536}}\n",
       "config validation failed:\n  customers.a.pba_limit must be 1-65535 (got 65536)"},
      {"gateway: 10.0.0.1\nvlan_customers: {v: {pattern: x, pba_limit: 70000}}\n",
       "config validation failed:\n  vlan_customers.v.pba_limit must be 1-65535 (got 70000)"},
      {"gateway: 10.0.0.1\njournal: {enabled: true, path: rel, retention_days: 0, max_bytes: -1, sync_interval: 2m}\n",
       "config validation failed:\n  journal.path must be an absolute path (got \"rel\")\n  "
       "journal.retention_days must be 1-3660 (got 0)\n  journal.max_bytes must be 0-1125899906842624 (got -1)\n  "
       "journal.sync_interval must be 100ms-1m (got 2m0s)"},
      {"gateway: 10.0.0.1\njournal: {enabled: true, ipfix: {collector: nfcapd}}\n",
       "config validation failed:\n  journal.ipfix.collector must be host:port (got \"nfcapd\")"},
      {"gateway: 10.0.0.1\ntls: {enabled: true}\n",
       "config validation failed:\n  tls.cert_file is required when TLS is enabled\n  "
       "tls.key_file is required when TLS is enabled"},
      {"gateway: 10.0.0.1\ncustomer_identification: {method: IP}\n",
       "config validation failed:\n  customer_identification.method must be 'ip', 'vlan', or "
       "'auto' (got \"IP\")"},
      {"performance: {max_customers: 50}\n",
       "config validation failed:\n  gateway is required\n  max_customers must be 100-10000000 "
       "(got 50)"},
      {"gateway: -gw\n", "config validation failed:\n  gateway \"-gw\" is not a valid IP address or hostname"},
      {"gateway: 10.0.0.1\nprometheus: {listen_address: \"9100\"}\n",
       "invalid prometheus.listen_address: invalid format (expected host:port or :port): 9100"},
      {"gateway: 10.0.0.1\nprometheus: {listen_address: \":0\"}\n",
       "invalid prometheus.listen_address: port must be between 1 and 65535, got 0"},
      {"gateway: 10.0.0.1\ncustomers: {a: {ip_range: 10.0.0.0}}\n",
       "parsing IP range for customer a: invalid CIDR address: 10.0.0.0"},
      {"gateway: 10.0.0.1\ncustomers: {a: {pba_limit: 5}}\n",
       "parsing IP range for customer a: invalid CIDR address: "},
      {"gateway: 10.0.0.1\nprometheus: {customer_series: {max_customers: -1}}\n",
       "config validation failed:\n  prometheus.customer_series.max_customers must be 0-10000000 (got -1)"},
      {"gateway: 10.0.0.1\nprometheus: {customer_series: {top: -5}}\n",
       "config validation failed:\n  prometheus.customer_series.top must be 0-10000000 (got -5)"},
      {"gateway: 10.0.0.1\nprometheus: {customer_series: {min_utilization: 1.5}}\n",
       "config validation failed:\n  prometheus.customer_series.min_utilization must be 0-1 (got 1.5)"},
      {"gateway: 10.0.0.1\nprometheus: {customer_series: {min_utilization: .nan}}\n",
       "config validation failed:\n  prometheus.customer_series.min_utilization must be 0-1 (got nan)"},
  };
  // The YAML is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.yaml), c.want) << c.yaml;
}

// These values can't be read as their key's type, so they fail before any range check. Lines and
// columns count from 1 and point at the value, not the key: in the first row two spaces,
// num_shards with its colon and one more space fill 14 columns, so the value starts at 15. A bare
// 3600 fails as a duration because it has no unit.
TEST(ConfigLoadTest, TypeErrorsNameTheLine) {
  struct Case {
    const char* yaml;
    // A fragment of the message, enough to show which key or position is blamed. The pba_limit of
    // 4294967296 is one more than 32 unsigned bits can hold, so it fails here, while 65536 can be
    // read and gets the range message in FailureMessages.
    const char* want_part;
  } cases[] = {
      {"gateway: g\nperformance:\n  num_shards: many\n", "line 3, column 15: performance.num_shards"},
      {"gateway: g\nperformance:\n  customer_ttl: 3600\n", "line 3, column 17: performance.customer_ttl"},
      {"gateway: g\nperformance:\n  customer_ttl: 10x\n", "unknown unit"},
      {"gateway: g\ncustomers:\n  a: {ip_range: 10.0.0.0/8, pba_limit: -1}\n", "customers.a.pba_limit"},
      {"gateway: g\ncustomers:\n  a: {ip_range: 10.0.0.0/8, pba_limit: 4294967296}\n", "customers.a.pba_limit"},
      {"gateway: g\nperformance:\n  num_shards: 99999999999999999999\n", "performance.num_shards"},
      {"gateway: [a, b]\n", "gateway: expected text"},
      {"gateway: g\nstorage:\n  enabled: maybe\n", "storage.enabled"},
      {"gateway: g\nconntrack:\n  subscribe_updates: sometimes\n", "conntrack.subscribe_updates"},
      {"gateway: g\nperformance: 5\n", "performance: expected a mapping"},
      {"gateway: g\nprometheus: {customer_series: 5}\n", "prometheus.customer_series: expected a mapping"},
      {"gateway: g\nprometheus:\n  customer_series: {min_utilization: most}\n",
       "line 3, column 38: prometheus.customer_series.min_utilization: cannot read \"most\" as a number"},
      {"gateway: g\n  bad: [\n", "parsing config: "},
      {"- a\n- b\n", "expected a mapping"},
  };
  for (const auto& c : cases) {
    std::string err = LoadError(c.yaml);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("parsing config: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.want_part), std::string::npos) << err;
  }
}

// In the performance section an explicit zero counts as not set: 0 shards becomes 16 and a 0s TTL
// becomes 24h.
TEST(ConfigLoadTest, ZeroPerformanceValuesTakeDefaults) {
  auto c = MustLoad("gateway: g\nperformance: {num_shards: 0, customer_ttl: 0s}\ndebug: {pprof_local_only: false}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->performance.num_shards, 16);
  EXPECT_EQ(c->performance.customer_ttl, 24h);
  EXPECT_FALSE(c->debug.pprof_local_only);  // only forced while profiling is enabled
  // Both values are the highest allowed, and neither may be rejected.
  auto max = MustLoad("gateway: g\nperformance: {num_shards: 256, customer_ttl: 168h}\n");
  ASSERT_TRUE(max);
}

// What loads, but probably not as meant: each case's warnings, in order.
TEST(ConfigWarningsTest, UnknownKeysInvalidCIDRsAndFallbacks) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"gateway: g\nprometheus: {listen_address: \":9100\"}\nhttp_auth: {enabled: true, username: u}\n", {}},
      {"gateway: g\nprometheus: {listen_addres: \":9100\"}\n",
       {"unknown key \"prometheus.listen_addres\" is ignored (did you mean \"prometheus.listen_address\"?)"}},
      {"gatway: g\nstorrage: {}\n",
       {"unknown key \"gatway\" is ignored (did you mean \"gateway\"?)",
        "unknown key \"storrage\" is ignored (did you mean \"storage\"?)"}},
      {"gateway: g\nsomething_else: 1\n", {"unknown key \"something_else\" is ignored"}},
      {"gateway: g\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limt: 5}}\n",
       {"unknown key \"customers.pool.pba_limt\" is ignored (did you mean \"customers.pool.pba_limit\"?)"}},
      {"gateway: g\nhttp_auth: {allowed_cidrs: [10.0.0.0/8, 10.0.0.300/8, office]}\n",
       {"http_auth.allowed_cidrs[1] \"10.0.0.300/8\" is not a CIDR and matches no client",
        "http_auth.allowed_cidrs[2] \"office\" is not a CIDR and matches no client"}},
      {"gateway: g\nstorage: {sync_interval: 30, gc_interval: 2h}\n",
       {"storage.sync_interval \"30\" is not a positive duration: the default (60s) is used"}},
      {"gateway: g\nstorage: {sync_interval: 10s, gc_interval: soon}\n",
       {"storage.gc_interval \"soon\" is not a positive duration: the default (1h) is used"}},
      {"gateway: [unclosed\n", {}},  // the loader's error, not a warning
      {"gateway: g\nprometheus: {scrape_interval: 15s}\nperformance: {rate_window_size: 2m, num_shards: 8}\n",
       {"prometheus.scrape_interval has no effect: the scrape interval is the scraper's; nothing here reads it",
        "performance.rate_window_size has no effect: the connection rate's window is fixed at 60 seconds"}},
      {"gateway: g\nprometheus: {customer_series: {max_customer: 5, top: 1}}\n",
       {"unknown key \"prometheus.customer_series.max_customer\" is ignored (did you mean "
        "\"prometheus.customer_series.max_customers\"?)"}},
      {"gateway: g\nprometheus: {customer_series: {max_customers: 50, top: 100}}\n",
       {"prometheus.customer_series.top (100) exceeds max_customers (50): at most max_customers customers are "
        "exported"}},
  };
  // Whole lists are compared, so a surplus warning or a changed order fails as well as a missing
  // one.
  for (const auto& c : cases) EXPECT_EQ(Warnings(c.yaml), c.want) << c.yaml;
  // The shipped example warns of nothing.
  auto text = ReadFile(PORTWARDEN_SOURCE_DIR "/deploy/portwarden.yaml");
  ASSERT_TRUE(text.ok());
  // A misspelt or ineffective setting added to that file fails here.
  EXPECT_EQ(Warnings(*text), std::vector<std::string>{});
}

TEST(ListenAddressTest, Syntax) {
  struct Case {
    const char* addr;
    const char* want;  // empty: valid
  } cases[] = {
      {":9100", ""},
      {"localhost:9100", ""},
      {"[::1]:9100", ""},
      {"myhost:80", ""},
      {"0.0.0.0:65535", ""},
      {":9100", ""},
      {"", "listen address is required"},
      {":", "invalid port: "},
      {":abc", "invalid port: abc"},
      {":0", "port must be between 1 and 65535, got 0"},
      {":70000", "port must be between 1 and 65535, got 70000"},
      {"0.0.0.0:70000", "invalid port: 70000"},
      {"9100", "invalid format (expected host:port or :port): 9100"},
      {"::1:9100", "invalid port: :1:9100"},
      {"a:b:9100", "invalid format (expected host:port or :port): a:b:9100"},
      {"[::1:9100", "invalid format (expected host:port or :port): [::1:9100"},
      {"[::1]9100", "invalid format (expected host:port or :port): [::1]9100"},
      {"host:", "invalid port: "},
  };
  for (const auto& c : cases) {
    // Success is an error value with an empty message, so one comparison serves valid and invalid
    // addresses.
    Error e = ValidateListenAddress(c.addr);
    EXPECT_EQ(e.message(), c.want) << c.addr;
  }
}

// Letters of either case, digits, dots and hyphens pass, but a dot or hyphen may not come first or
// last. The check isn't made label by label: a..b passes with an empty label in the middle.
TEST(HostnameTest, Rules) {
  for (const char* ok : {"gw-01.site-a", "a", "a..b", "123", "GW.example.COM"}) {
    EXPECT_TRUE(IsValidHostname(ok)) << ok;
  }
  for (const char* bad : {"", "-gw", "gw.", "gw_01", "fe80::1%eth0", "gw-", ".gw", "g w"}) {
    EXPECT_FALSE(IsValidHostname(bad)) << bad;
  }
  // The limit of 253 is on the whole name; a single label may fill all of it.
  EXPECT_TRUE(IsValidHostname(std::string(253, 'a')));
  EXPECT_FALSE(IsValidHostname(std::string(254, 'a')));
  // The gateway may be an IP address as well as a hostname. An IPv6 address with a zone, such as
  // %eth0, is accepted as neither.
  EXPECT_TRUE(MustLoad("gateway: \"2001:db8::1\"\n"));
  EXPECT_NE(LoadError("gateway: fe80::1%eth0\n").find("is not a valid IP address or hostname"), std::string::npos);
}

// Dots and doubled slashes are resolved from the text of the path: x/.. disappears without x
// having to exist, and .. at the root stays at the root.
TEST(ConfigPathTest, MadeAbsoluteAndClean) {
  // Relative paths are taken from the working directory, which depends on where the test is
  // started, so the wanted paths are built from it at run time.
  auto cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/etc/portwarden/config.yaml", "/etc/portwarden/config.yaml"},
      {"/etc//portwarden/./x/../config.yaml", "/etc/portwarden/config.yaml"},
      {"/../x", "/x"},
      {"config.yaml", cwd + "/config.yaml"},
      {"./a/../b.yaml", cwd + "/b.yaml"},
  };
  for (const auto& c : cases) {
    auto got = ValidateConfigPath(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ConfigFileTest, ReadErrors) {
  auto missing = Load("/nonexistent/portwarden.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "reading config file: open /nonexistent/portwarden.yaml: No such file or directory");
  // A path that exists but is a directory must fail as a read error too. Just the prefix is
  // checked, which leaves the system's wording open.
  auto dir = Load("/tmp");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("reading config file: ", 0), 0u);

  std::string path = testing::TempDir() + "/pw_config_test.yaml";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before Load opens it. Opening it also truncates a file left by an earlier run.
  std::ofstream(path) << "gateway: 192.0.2.1\n";
  auto ok = Load(path);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->gateway, "192.0.2.1");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace portwarden::config
