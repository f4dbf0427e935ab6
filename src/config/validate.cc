// Validation of a loaded configuration and of the values it names (listen address,
// hostnames, the configuration path).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/duration.h"
#include "core/hostport.h"
#include "core/quote.h"

namespace portwarden::config {
namespace {

using core::Quote;
using core::Result;

// A decimal integer: optional sign, digits only, no overflow.
bool Atoi(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > uint64_t{1} << 63) return false;
  }
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Lexical clean-up of a slash-separated path: repeated separators, "." and ".." resolved.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

Error validateListenAddress(std::string_view address) {
  if (address.empty()) return Error::New("listen address is required");
  int64_t port = 0;
  if (address[0] == ':') {
    std::string_view rest = address.substr(1);
    if (!Atoi(rest, port)) return Error::New("invalid port: " + std::string(rest));
    if (port < 1 || port > 65535) {
      return Error::New("port must be between 1 and 65535, got " + std::to_string(port));
    }
    return Error();
  }
  std::string host, port_text;
  if (!core::SplitHostPort(address, host, port_text)) {
    return Error::New("invalid format (expected host:port or :port): " + std::string(address));
  }
  if (!Atoi(port_text, port) || port < 1 || port > 65535) {
    return Error::New("invalid port: " + port_text);
  }
  return Error();
}

bool isValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char ch : name) {
    bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  auto edge = [](char ch) { return ch == '-' || ch == '.'; };
  return !edge(name.front()) && !edge(name.back());
}

Result<std::string> ValidateConfigPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return Error::Wrap("resolving config path", Error::New(std::strerror(errno)));
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return CleanPath(cwd + "/" + path);
}

Error Config::Validate() const {
  std::vector<std::string> problems;
  auto range = [&](const char* name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      problems.push_back(std::string(name) + " must be " + std::to_string(lo) + "-" + std::to_string(hi) + " (got " +
                         std::to_string(v) + ")");
    }
  };
  if (Gateway.empty()) {
    problems.push_back("gateway is required");
  } else if (!core::IPAddr::Parse(Gateway) && !isValidHostname(Gateway)) {
    problems.push_back("gateway " + Quote(Gateway) + " is not a valid IP address or hostname");
  }
  range("num_shards", Performance.NumShards, 1, 256);
  range("event_buffer_size", Performance.EventBufferSize, 100, 1000000);
  range("max_customers", Performance.MaxCustomers, 100, 10000000);
  const Duration kMinTTL = std::chrono::minutes(1), kMaxTTL = std::chrono::hours(168);
  if (Performance.CustomerTTL < kMinTTL || Performance.CustomerTTL > kMaxTTL) {
    problems.push_back("customer_ttl must be " + core::FormatDuration(kMinTTL) + "-" + core::FormatDuration(kMaxTTL) +
                       " (got " + core::FormatDuration(Performance.CustomerTTL) + ")");
  }
  const Duration kMinResync = std::chrono::seconds(10), kMaxResync = std::chrono::hours(24);
  if (Performance.ResyncInterval.count() != 0 &&
      (Performance.ResyncInterval < kMinResync || Performance.ResyncInterval > kMaxResync)) {
    problems.push_back("resync_interval must be 0 (off) or " + core::FormatDuration(kMinResync) + "-" +
                       core::FormatDuration(kMaxResync) + " (got " + core::FormatDuration(Performance.ResyncInterval) +
                       ")");
  }
  if (Prometheus.HeaderTimeout < std::chrono::seconds(1) || Prometheus.HeaderTimeout > std::chrono::minutes(5)) {
    problems.push_back("prometheus.header_timeout must be 1s-5m (got " +
                       core::FormatDuration(Prometheus.HeaderTimeout) + ")");
  }
  const CustomerSeriesConfig& series = Prometheus.CustomerSeries;
  if (series.ExhaustionHold.count() < 0 || series.ExhaustionHold > std::chrono::hours(24)) {
    problems.push_back("prometheus.customer_series.exhaustion_hold must be 0s-24h (got " +
                       core::FormatDuration(series.ExhaustionHold) + ")");
  }
  range("prometheus.customer_series.max_customers", series.MaxCustomers, 0, 10000000);
  range("prometheus.customer_series.top", series.Top, 0, 10000000);
  if (!(series.MinUtilization >= 0 && series.MinUtilization <= 1)) {
    std::ostringstream got;
    got << series.MinUtilization;
    problems.push_back("prometheus.customer_series.min_utilization must be 0-1 (got " + got.str() + ")");
  }
  for (const auto& [name, c] : Customers) {
    if (c.PBALimit > 65535) {
      problems.push_back("customers." + name + ".pba_limit must be 1-65535 (got " + std::to_string(c.PBALimit) + ")");
    }
  }
  if (Journal.Enabled) {
    if (Journal.Path.empty() || Journal.Path[0] != '/') {
      problems.push_back("journal.path must be an absolute path (got " + Quote(Journal.Path) + ")");
    }
    range("journal.retention_days", Journal.RetentionDays, 1, 3660);
    std::string host, port;
    if (!Journal.IPFIXCollector.empty() &&
        (!core::SplitHostPort(Journal.IPFIXCollector, host, port) || host.empty() || port.empty())) {
      problems.push_back("journal.ipfix.collector must be host:port (got " + Quote(Journal.IPFIXCollector) + ")");
    }
    range("journal.max_bytes", Journal.MaxBytes, 0, int64_t{1} << 50);
    if (Journal.SyncInterval < std::chrono::milliseconds(100) || Journal.SyncInterval > std::chrono::minutes(1)) {
      problems.push_back("journal.sync_interval must be 100ms-1m (got " + core::FormatDuration(Journal.SyncInterval) +
                         ")");
    }
  }
  // Access control with nothing to check would let every request through while the
  // operator believes the endpoints are protected.
  if (HTTPAuth.Enabled && HTTPAuth.Username.empty() && HTTPAuth.AllowedCIDRs.empty()) {
    problems.push_back("http_auth is enabled but sets neither username nor allowed_cidrs");
  }
  if (TLS.Enabled) {
    if (TLS.CertFile.empty()) problems.push_back("tls.cert_file is required when TLS is enabled");
    if (TLS.KeyFile.empty()) problems.push_back("tls.key_file is required when TLS is enabled");
  }
  const std::string& m = CustomerIdentification.Method;
  if (m != "ip" && m != "vlan" && m != "auto") {
    problems.push_back("customer_identification.method must be 'ip', 'vlan', or 'auto' (got " + Quote(m) + ")");
  }
  for (const auto& [name, v] : VLANCustomers) {
    if (v.PBALimit > 65535) {
      problems.push_back("vlan_customers." + name + ".pba_limit must be 1-65535 (got " + std::to_string(v.PBALimit) +
                         ")");
    }
  }
  if (problems.empty()) return Error();
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) joined += "\n  ";
    joined += problems[i];
  }
  return Error::New("config validation failed:\n  " + joined);
}

}  // namespace portwarden::config
