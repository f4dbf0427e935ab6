#pragma once
// The daemon's configuration: one YAML file loaded whole into a Config record,
// defaulted and validated, or refused with one error; nothing is half-applied.
// A Config is shared by reference (std::shared_ptr) once loaded; the run-time
// lookups (limits, identification settings) take its lock for reading, and only
// UpdateCustomers ever changes a loaded Config.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/mutex.h"

namespace re2 {
class RE2;
}

namespace portwarden::config {

using core::Duration;
using core::Error;

inline constexpr char kDefaultConfigPath[] = "/etc/portwarden/config.yaml";
inline constexpr char kSourceConntrack[] = "conntrack";
inline constexpr char kSourceVPPDet44[] = "vpp-det44";

struct VPPConfig {
  std::string api_socket;
  Duration poll_interval{0};
  std::string portplan_url;
  std::string portplan_token;
  std::string node_name;
};

// Which customers a scrape exports per-customer series for. With max_customers 0
// every customer is exported; otherwise the customers at or above min_utilization, the
// Top most utilised others and those whose exhaustion count rose, at most
// max_customers of them.
struct CustomerSeriesConfig {
  int64_t max_customers = 0;
  double min_utilization = 0.8;
  int64_t top = 100;
  // How long a customer whose exhaustion count rose stays in the budget, so every
  // scraper sees the rise, not only the first to scrape after it.
  Duration exhaustion_hold = std::chrono::minutes(5);
};

struct PrometheusConfig {
  std::string listen_address;
  Duration scrape_interval{0};
  // How long a client has from connecting (TLS handshake included), or from a
  // request's first byte, to send the whole request header.
  Duration header_timeout = std::chrono::seconds(5);
  CustomerSeriesConfig customer_series;
};

struct PerformanceConfig {
  int64_t num_shards = 0;
  int64_t event_buffer_size = 0;
  int64_t max_customers = 0;
  Duration customer_ttl{0};
  Duration rate_window_size{0};
  // How often the conntrack table is dumped and reconciled on a live connection;
  // 0 (the default): only after events were lost.
  Duration resync_interval{0};
};

// The conntrack event source.
struct ConntrackConfig {
  // Join the kernel's update group too (true, the default). False follows new and
  // destroy events only: every figure stays exact (a customer with an open flow is
  // active anyway), the gateway builds and sends no update messages for the daemon,
  // and the update count by type stays at zero.
  bool subscribe_updates = true;
};

struct DebugConfig {
  bool enable_pprof = false;
  // GET /customers/<key>/flows: a customer's open flows, destinations included.
  bool enable_drilldown = false;
  bool pprof_local_only = false;
  std::string pprof_auth_user;
  std::string pprof_auth_pass;
};

struct StorageConfig {
  bool enabled = false;
  std::string path;
  std::string sync_interval;  // duration text, parsed by its consumer
  std::string gc_interval;    // duration text, parsed by its consumer
  bool compact_on_close = false;
};

// The port-holding journal (off unless enabled): who held which public address and
// port when, for abuse and legal requests.
struct JournalConfig {
  bool enabled = false;
  std::string path = "/var/lib/portwarden/journal";
  int64_t retention_days = 180;                      // a UTC day is kept until it is this many days old
  int64_t max_bytes = 0;                             // 0: no limit; over it the oldest days go first
  Duration sync_interval = std::chrono::seconds(1);  // at most this much is lost in a crash
  std::string ipfix_collector;                       // "host:port" (UDP): holds also as IPFIX NAT events
};

struct HTTPAuthConfig {
  bool enabled = false;
  std::string username;
  std::string password;
  std::vector<std::string> allowed_cid_rs;
};

struct TLSConfig {
  bool enabled = false;
  std::string cert_file;
  std::string key_file;
};

struct CustomerConfig {
  std::string ip_range;
  uint32_t pba_limit = 0;
  std::optional<core::IPNet> parsed_range;  // set by Load / UpdateCustomers
};

struct CustomerIdentificationConfig {
  std::string method;
  std::string interface_pattern;
};

struct VLANCustomerConfig {
  std::string pattern;
  uint32_t pba_limit = 0;
  std::shared_ptr<const re2::RE2> compiled;  // set by ParseVlanPatterns
};

using CustomerMap = std::map<std::string, CustomerConfig>;
using VLANCustomerMap = std::map<std::string, VLANCustomerConfig>;

class Config {
 public:
  std::string source;
  VPPConfig vpp;
  std::string gateway;
  PrometheusConfig prometheus;
  PerformanceConfig performance;
  ConntrackConfig conntrack;
  DebugConfig debug;
  StorageConfig storage;
  JournalConfig journal;
  HTTPAuthConfig http_auth;
  TLSConfig tls;
  CustomerMap customers;  // read it through the lookups once the Config is shared
  CustomerIdentificationConfig customer_identification;
  VLANCustomerMap vlan_customers;

  // Bound checks; every problem is reported in one "config validation failed" error.
  Error Validate() const;

  // Limit of the customers range containing `addr` (0 when none, or no limit).
  uint32_t GetPBALimit(const core::IPAddr& addr) const;
  // Every customers range with its limit, in the order GetPBALimit tries them: a
  // snapshot for callers that look limits up without the Config's lock.
  struct RangeLimit {
    core::IPNet range;
    uint32_t limit = 0;
  };
  std::vector<RangeLimit> RangeLimits() const;
  // Limit of the first VLAN pattern found anywhere in `id` (0 when none).
  uint32_t GetVLANPBALimit(std::string_view id) const;
  // Where those two limits come from: "customers.<name>" or "vlan_customers.<name>",
  // "" when no entry matches.
  std::string PBALimitSource(const core::IPAddr& addr) const;
  std::string VLANPBALimitSource(std::string_view id) const;
  std::string GetIdentificationMethod() const;
  std::string GetInterfacePattern() const;

  // Compiles the VLAN patterns (part of Load).
  Error ParseVlanPatterns();

 private:
  friend class ConfigTestPeer;  // replaces the customer table of a shared Config
  // Replaces the customer table after parsing every range; unchanged on error.
  Error UpdateCustomers(CustomerMap updated);

  struct VLANPatternEntry {
    std::shared_ptr<const re2::RE2> pattern;
    uint32_t limit;
    std::string name;
  };
  mutable core::SharedMutex mu_;
  std::vector<VLANPatternEntry> vlan_patterns_ PW_GUARDED_BY(mu_);
};

using ConfigPtr = std::shared_ptr<Config>;

// Reads, parses, defaults and validates the file.
// The file must be a regular file (after symlinks) of at most kMaxConfigBytes.
constexpr uint64_t kMaxConfigBytes = 16ull << 20;
core::Result<ConfigPtr> Load(const std::string& path);
// What loads but probably not as meant, one sentence each: unknown keys (with the
// nearest known one), allow-list entries that are no CIDR, storage intervals that fall
// back to their defaults. Empty for text that does not parse (Load reports that).
std::vector<std::string> Warnings(const std::string& yaml);
// The file's text, checked as Load checks it (a regular file of at most
// kMaxConfigBytes).
core::Result<std::string> ReadFile(const std::string& path);
// The same from YAML text already in memory (Load's steps after reading the file).
core::Result<ConfigPtr> LoadFromString(const std::string& yaml);
// Cleans `path` lexically and makes it absolute against the working directory.
core::Result<std::string> ValidateConfigPath(const std::string& path);
Error ValidateListenAddress(std::string_view address);
bool IsValidHostname(std::string_view name);

}  // namespace portwarden::config
