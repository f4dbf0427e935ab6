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
  // The out parameter is written only when the whole text has been accepted, so a caller's initial
  // value survives a failure.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    // A sign on its own is no number.
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > uint64_t{1} << 63) return false;
  }
  // The magnitude 2^63 is allowed only with a minus sign, because int64_t reaches one further
  // below zero than above it.
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  // The negation is done unsigned because the lowest int64_t has no positive counterpart to
  // negate. For "-5", 0 - 5 wraps to 2^64 - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Lexical clean-up of a slash-separated path: repeated separators, "." and ".." resolved.
std::string CleanPath(const std::string& path) {
  // The result is never empty: nothing at all becomes ".", as does a relative path that cancels
  // itself out, such as "a/..".
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    // A leading or doubled slash shows up as an empty part. "/etc/./pw//../a.yaml" leaves the
    // parts etc and a.yaml, which gives "/etc/a.yaml".
    if (part.empty() || part == ".") continue;
    // ".." removes the last named part. With none left it is dropped under the root ("/../a"
    // becomes "/a") but kept in a relative path ("a/../../b" becomes "../b"). This works on the
    // text alone, so symbolic links are not followed.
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

// The form without a host is handled first and apart, so ":9090" never reaches SplitHostPort. Port
// 0 is refused in both forms, and the host is split off without being looked up.
Error ValidateListenAddress(std::string_view address) {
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
  // The range tests run only after Atoi has succeeded. Text that is no number and a number out of
  // range share one message here.
  if (!Atoi(port_text, port) || port < 1 || port > 65535) {
    return Error::New("invalid port: " + port_text);
  }
  return Error();
}

// Letters are compared as ASCII ranges, so the locale plays no part, and 253 is the longest name
// DNS can carry in text form. Since a dot may not stand at either end, a fully qualified name with
// its final dot is refused.
bool IsValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char ch : name) {
    bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  auto edge = [](char ch) { return ch == '-' || ch == '.'; };
  return !edge(name.front()) && !edge(name.back());
}

// Makes the path absolute without checking that the file exists. From /opt/pw, "../a.yaml" becomes
// "/opt/a.yaml", and an empty path becomes the working directory itself.
Result<std::string> ValidateConfigPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means only that the buffer was too small, so it is doubled and the call repeated.
    // Another error, such as a working directory that has been removed, would not go away and is
    // returned.
    if (errno != ERANGE) {
      return Error::Wrap("resolving config path", Error::New(std::strerror(errno)));
    }
    cwd.resize(cwd.size() * 2);
  }
  // The buffer must be cut at the terminator before anything is appended, or the path would end up
  // behind thousands of zero bytes.
  cwd.resize(std::strlen(cwd.c_str()));
  return CleanPath(cwd + "/" + path);
}

// Each check adds its text to the list and goes on, so the operator sees every problem in one run.
// The values are taken as they are: a zero that should have become a default is reported as out of
// range.
Error Config::Validate() const {
  std::vector<std::string> problems;
  // Both bounds are inclusive: 256 shards pass, while 257 gives "num_shards must be 1-256 (got
  // 257)".
  auto range = [&](const char* name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      problems.push_back(std::string(name) + " must be " + std::to_string(lo) + "-" + std::to_string(hi) + " (got " +
                         std::to_string(v) + ")");
    }
  };
  if (gateway.empty()) {
    // A missing gateway gets its own message and skips the format test. An address is tried before
    // a hostname because the colons of an IPv6 address are not hostname characters.
    problems.push_back("gateway is required");
  } else if (!core::IPAddr::Parse(gateway) && !IsValidHostname(gateway)) {
    problems.push_back("gateway " + Quote(gateway) + " is not a valid IP address or hostname");
  }
  range("num_shards", performance.num_shards, 1, 256);
  range("event_buffer_size", performance.event_buffer_size, 100, 1000000);
  range("max_customers", performance.max_customers, 100, 10000000);
  const Duration kMinTTL = std::chrono::minutes(1), kMaxTTL = std::chrono::hours(168);
  if (performance.customer_ttl < kMinTTL || performance.customer_ttl > kMaxTTL) {
    problems.push_back("customer_ttl must be " + core::FormatDuration(kMinTTL) + "-" + core::FormatDuration(kMaxTTL) +
                       " (got " + core::FormatDuration(performance.customer_ttl) + ")");
  }
  const Duration kMinResync = std::chrono::seconds(10), kMaxResync = std::chrono::hours(24);
  // Zero switches resync off and so is exempt from the minimum. A negative interval is not zero
  // and is caught by the lower bound.
  if (performance.resync_interval.count() != 0 &&
      (performance.resync_interval < kMinResync || performance.resync_interval > kMaxResync)) {
    problems.push_back("resync_interval must be 0 (off) or " + core::FormatDuration(kMinResync) + "-" +
                       core::FormatDuration(kMaxResync) + " (got " + core::FormatDuration(performance.resync_interval) +
                       ")");
  }
  if (prometheus.header_timeout < std::chrono::seconds(1) || prometheus.header_timeout > std::chrono::minutes(5)) {
    problems.push_back("prometheus.header_timeout must be 1s-5m (got " +
                       core::FormatDuration(prometheus.header_timeout) + ")");
  }
  const CustomerSeriesConfig& series = prometheus.customer_series;
  if (series.exhaustion_hold.count() < 0 || series.exhaustion_hold > std::chrono::hours(24)) {
    problems.push_back("prometheus.customer_series.exhaustion_hold must be 0s-24h (got " +
                       core::FormatDuration(series.exhaustion_hold) + ")");
  }
  range("prometheus.customer_series.max_customers", series.max_customers, 0, 10000000);
  // A top above max_customers is no error here; Warnings reports that combination instead.
  range("prometheus.customer_series.top", series.top, 0, 10000000);
  // Written as a negated "in range" because every comparison with NaN is false: this form reports
  // NaN, whereas "below 0 or above 1" would let it pass.
  if (!(series.min_utilization >= 0 && series.min_utilization <= 1)) {
    // The stream prints 1.5 as "1.5", where std::to_string would give "1.500000".
    std::ostringstream got;
    got << series.min_utilization;
    problems.push_back("prometheus.customer_series.min_utilization must be 0-1 (got " + got.str() + ")");
  }
  for (const auto& [name, c] : customers) {
    if (c.pba_limit > 65535) {
      problems.push_back("customers." + name + ".pba_limit must be 1-65535 (got " + std::to_string(c.pba_limit) + ")");
    }
  }
  // Journal settings count only while the journal is on, so leftovers in a disabled section do not
  // stop the daemon from loading.
  if (journal.enabled) {
    if (journal.path.empty() || journal.path[0] != '/') {
      problems.push_back("journal.path must be an absolute path (got " + Quote(journal.path) + ")");
    }
    range("journal.retention_days", journal.retention_days, 1, 3660);
    std::string host, port;
    // The collector is optional, but once set it needs both halves: ":4739" is refused here,
    // although ValidateListenAddress accepts that form.
    if (!journal.ipfix_collector.empty() &&
        (!core::SplitHostPort(journal.ipfix_collector, host, port) || host.empty() || port.empty())) {
      problems.push_back("journal.ipfix.collector must be host:port (got " + Quote(journal.ipfix_collector) + ")");
    }
    // The upper bound is 2^50 bytes, 1 PiB. The shifted 1 has to be 64 bits wide, as shifting a
    // 32-bit int that far is undefined.
    range("journal.max_bytes", journal.max_bytes, 0, int64_t{1} << 50);
    if (journal.sync_interval < std::chrono::milliseconds(100) || journal.sync_interval > std::chrono::minutes(1)) {
      problems.push_back("journal.sync_interval must be 100ms-1m (got " + core::FormatDuration(journal.sync_interval) +
                         ")");
    }
  }
  // Access control with nothing to check would let every request through while the
  // operator believes the endpoints are protected.
  if (http_auth.enabled && http_auth.username.empty() && http_auth.allowed_cid_rs.empty()) {
    problems.push_back("http_auth is enabled but sets neither username nor allowed_cidrs");
  }
  // Only the presence of the two names is checked; the files are not opened.
  if (tls.enabled) {
    if (tls.cert_file.empty()) problems.push_back("tls.cert_file is required when TLS is enabled");
    if (tls.key_file.empty()) problems.push_back("tls.key_file is required when TLS is enabled");
  }
  const std::string& m = customer_identification.method;
  if (m != "ip" && m != "vlan" && m != "auto") {
    problems.push_back("customer_identification.method must be 'ip', 'vlan', or 'auto' (got " + Quote(m) + ")");
  }
  for (const auto& [name, v] : vlan_customers) {
    if (v.pba_limit > 65535) {
      problems.push_back("vlan_customers." + name + ".pba_limit must be 1-65535 (got " + std::to_string(v.pba_limit) +
                         ")");
    }
  }
  if (problems.empty()) return Error();
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    // The first problem takes its line break and indent from the heading below, so the separator
    // starts with the second.
    if (i) joined += "\n  ";
    joined += problems[i];
  }
  return Error::New("config validation failed:\n  " + joined);
}

}  // namespace portwarden::config
