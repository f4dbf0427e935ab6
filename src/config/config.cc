#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "core/duration.h"
#include "core/quote.h"

namespace portwarden::config {
namespace {

using core::Quote;
using core::Result;

// A failure while reading a typed value from the YAML tree; carries the node's place.
struct TypeError {
  std::string message;
};

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

[[noreturn]] void Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
  throw TypeError{Where(n) + key + ": " + what};
}

void RequireScalar(const YAML::Node& n, const std::string& key, const char* kind) {
  if (!n.IsScalar()) Fail(n, key, std::string("expected ") + kind);
}

void ReadText(const YAML::Node& n, const std::string& key, std::string& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "text");
  out = n.Scalar();
}

void ReadBool(const YAML::Node& n, const std::string& key, bool& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "true or false");
  try {
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    Fail(n, key, "cannot read " + Quote(n.Scalar()) + " as true or false");
  }
}

void ReadInt(const YAML::Node& n, const std::string& key, int64_t& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "an integer");
  try {
    out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    Fail(n, key, "cannot read " + Quote(n.Scalar()) + " as an integer");
  }
}

void ReadU32(const YAML::Node& n, const std::string& key, uint32_t& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "an integer from 0 to 4294967295");
  try {
    out = n.as<uint32_t>();
  } catch (const YAML::Exception&) {
    Fail(n, key, "cannot read " + Quote(n.Scalar()) + " as an integer from 0 to 4294967295");
  }
}

void ReadDuration(const YAML::Node& n, const std::string& key, Duration& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "a duration such as 30s");
  const std::string& text = n.Scalar();
  if (n.Tag() == "?") {  // a plain (unquoted) scalar: a bare number is not a duration
    bool number = false;
    try {
      (void)n.as<double>();
      number = true;
    } catch (const YAML::Exception&) {
    }
    if (number) {
      Fail(n, key, "cannot read the number " + text + " as a duration (give a unit, such as 30s)");
    }
  }
  auto d = core::ParseDuration(text);
  if (!d.ok()) Fail(n, key, d.error().message());
  out = *d;
}

void ReadTextList(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Fail(n, key, "expected a list of text");
  for (size_t i = 0; i < n.size(); ++i) {
    std::string v;
    ReadText(n[i], key + "[" + std::to_string(i) + "]", v);
    out.push_back(std::move(v));
  }
}

// A section node: absent and null are an empty section; anything else must be a mapping.
YAML::Node Section(const YAML::Node& root, const std::string& key) {
  YAML::Node n = root[key];
  if (n && !n.IsNull() && !n.IsMap()) Fail(n, key, "expected a mapping");
  return n ? n : YAML::Node();
}

YAML::Node Child(const YAML::Node& section, const char* key) {
  if (!section || section.IsNull()) return YAML::Node();
  return section[key];
}

template <class Entry, class Fill>
void ReadMap(const YAML::Node& root, const std::string& key, std::map<std::string, Entry>& out,
             Fill fill) {
  YAML::Node n = Section(root, key);
  if (!n || n.IsNull()) return;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out a proxy whose nodes die with the statement.
    const YAML::Node name_node = it->first;
    const YAML::Node v = it->second;
    if (!name_node.IsScalar()) Fail(name_node, key, "expected entry names as keys");
    std::string name = name_node.Scalar();
    if (out.count(name)) continue;  // a repeated key: the first one stands
    Entry e;
    if (v && !v.IsNull() && !v.IsMap()) Fail(v, key + "." + name, "expected a mapping");
    fill(v, key + "." + name, e);
    out.emplace(std::move(name), std::move(e));
  }
}

void Parse(const YAML::Node& root, Config& c) {
  if (root && !root.IsNull() && !root.IsMap()) Fail(root, "document", "expected a mapping");
  if (!root || root.IsNull()) return;

  ReadText(root["source"], "source", c.Source);
  YAML::Node vpp = Section(root, "vpp");
  ReadText(Child(vpp, "api_socket"), "vpp.api_socket", c.VPP.APISocket);
  ReadDuration(Child(vpp, "poll_interval"), "vpp.poll_interval", c.VPP.PollInterval);
  ReadText(Child(vpp, "portplan_url"), "vpp.portplan_url", c.VPP.PortplanURL);
  ReadText(Child(vpp, "portplan_token"), "vpp.portplan_token", c.VPP.PortplanToken);
  ReadText(Child(vpp, "node_name"), "vpp.node_name", c.VPP.NodeName);
  ReadText(root["gateway"], "gateway", c.Gateway);

  YAML::Node prom = Section(root, "prometheus");
  ReadText(Child(prom, "listen_address"), "prometheus.listen_address", c.Prometheus.ListenAddress);
  ReadDuration(Child(prom, "scrape_interval"), "prometheus.scrape_interval",
               c.Prometheus.ScrapeInterval);

  YAML::Node perf = Section(root, "performance");
  ReadInt(Child(perf, "num_shards"), "performance.num_shards", c.Performance.NumShards);
  ReadInt(Child(perf, "event_buffer_size"), "performance.event_buffer_size",
          c.Performance.EventBufferSize);
  ReadInt(Child(perf, "max_customers"), "performance.max_customers", c.Performance.MaxCustomers);
  ReadDuration(Child(perf, "customer_ttl"), "performance.customer_ttl", c.Performance.CustomerTTL);
  ReadDuration(Child(perf, "rate_window_size"), "performance.rate_window_size",
               c.Performance.RateWindowSize);
  ReadDuration(Child(perf, "resync_interval"), "performance.resync_interval",
               c.Performance.ResyncInterval);

  YAML::Node dbg = Section(root, "debug");
  ReadBool(Child(dbg, "enable_pprof"), "debug.enable_pprof", c.Debug.EnablePprof);
  ReadBool(Child(dbg, "pprof_local_only"), "debug.pprof_local_only", c.Debug.PprofLocalOnly);
  ReadText(Child(dbg, "pprof_auth_user"), "debug.pprof_auth_user", c.Debug.PprofAuthUser);
  ReadText(Child(dbg, "pprof_auth_pass"), "debug.pprof_auth_pass", c.Debug.PprofAuthPass);

  YAML::Node st = Section(root, "storage");
  ReadBool(Child(st, "enabled"), "storage.enabled", c.Storage.Enabled);
  ReadText(Child(st, "path"), "storage.path", c.Storage.Path);
  ReadText(Child(st, "sync_interval"), "storage.sync_interval", c.Storage.SyncInterval);
  ReadText(Child(st, "gc_interval"), "storage.gc_interval", c.Storage.GCInterval);
  ReadBool(Child(st, "compact_on_close"), "storage.compact_on_close", c.Storage.CompactOnClose);

  YAML::Node auth = Section(root, "http_auth");
  ReadBool(Child(auth, "enabled"), "http_auth.enabled", c.HTTPAuth.Enabled);
  ReadText(Child(auth, "username"), "http_auth.username", c.HTTPAuth.Username);
  ReadText(Child(auth, "password"), "http_auth.password", c.HTTPAuth.Password);
  ReadTextList(Child(auth, "allowed_cidrs"), "http_auth.allowed_cidrs", c.HTTPAuth.AllowedCIDRs);

  YAML::Node tls = Section(root, "tls");
  ReadBool(Child(tls, "enabled"), "tls.enabled", c.TLS.Enabled);
  ReadText(Child(tls, "cert_file"), "tls.cert_file", c.TLS.CertFile);
  ReadText(Child(tls, "key_file"), "tls.key_file", c.TLS.KeyFile);

  ReadMap(root, "customers", c.Customers,
          [](const YAML::Node& v, const std::string& key, CustomerConfig& e) {
            ReadText(Child(v, "ip_range"), key + ".ip_range", e.IPRange);
            ReadU32(Child(v, "pba_limit"), key + ".pba_limit", e.PBALimit);
          });

  YAML::Node ident = Section(root, "customer_identification");
  ReadText(Child(ident, "method"), "customer_identification.method",
           c.CustomerIdentification.Method);
  ReadText(Child(ident, "interface_pattern"), "customer_identification.interface_pattern",
           c.CustomerIdentification.InterfacePattern);

  ReadMap(root, "vlan_customers", c.VLANCustomers,
          [](const YAML::Node& v, const std::string& key, VLANCustomerConfig& e) {
            ReadText(Child(v, "pattern"), key + ".pattern", e.Pattern);
            ReadU32(Child(v, "pba_limit"), key + ".pba_limit", e.PBALimit);
          });
}

// strconv.Atoi-like: optional sign, decimal digits, no overflow.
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

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  return true;
}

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
  if (!SplitHostPort(address, host, port_text)) {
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
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '.';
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
      problems.push_back(std::string(name) + " must be " + std::to_string(lo) + "-" +
                         std::to_string(hi) + " (got " + std::to_string(v) + ")");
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
    problems.push_back("customer_ttl must be " + core::FormatDuration(kMinTTL) + "-" +
                       core::FormatDuration(kMaxTTL) + " (got " +
                       core::FormatDuration(Performance.CustomerTTL) + ")");
  }
  const Duration kMinResync = std::chrono::seconds(10), kMaxResync = std::chrono::hours(24);
  if (Performance.ResyncInterval.count() != 0 &&
      (Performance.ResyncInterval < kMinResync || Performance.ResyncInterval > kMaxResync)) {
    problems.push_back("resync_interval must be 0 (off) or " + core::FormatDuration(kMinResync) + "-" +
                       core::FormatDuration(kMaxResync) + " (got " +
                       core::FormatDuration(Performance.ResyncInterval) + ")");
  }
  for (const auto& [name, c] : Customers) {
    if (c.PBALimit > 65535) {
      problems.push_back("customers." + name + ".pba_limit must be 1-65535 (got " +
                         std::to_string(c.PBALimit) + ")");
    }
  }
  if (TLS.Enabled) {
    if (TLS.CertFile.empty()) problems.push_back("tls.cert_file is required when TLS is enabled");
    if (TLS.KeyFile.empty()) problems.push_back("tls.key_file is required when TLS is enabled");
  }
  const std::string& m = CustomerIdentification.Method;
  if (m != "ip" && m != "vlan" && m != "auto") {
    problems.push_back("customer_identification.method must be 'ip', 'vlan', or 'auto' (got " +
                       Quote(m) + ")");
  }
  for (const auto& [name, v] : VLANCustomers) {
    if (v.PBALimit > 65535) {
      problems.push_back("vlan_customers." + name + ".pba_limit must be 1-65535 (got " +
                         std::to_string(v.PBALimit) + ")");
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

Result<ConfigPtr> LoadFromString(const std::string& yaml) {
  auto c = std::make_shared<Config>();
  try {
    Parse(YAML::Load(yaml), *c);
  } catch (const TypeError& e) {
    return Error::Wrap("parsing config", Error::New(e.message));
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.line >= 0 ? "line " + std::to_string(e.mark.line + 1) + ", column " +
                                               std::to_string(e.mark.column + 1) + ": "
                                         : "";
    return Error::Wrap("parsing config", Error::New(where + e.msg));
  }

  if (c->Source.empty()) c->Source = kSourceConntrack;
  if (c->Source != kSourceConntrack && c->Source != kSourceVPPDet44) {
    return Error::New("source must be " + Quote(kSourceConntrack) + " or " +
                      Quote(kSourceVPPDet44) + " (got " + Quote(c->Source) + ")");
  }
  if (c->Source == kSourceVPPDet44) {
    if (c->VPP.APISocket.empty()) c->VPP.APISocket = "/run/vpp/api.sock";
    if (c->VPP.PollInterval.count() == 0) c->VPP.PollInterval = std::chrono::seconds(30);
    if (c->VPP.PortplanURL.empty()) return Error::New("source vpp-det44 requires vpp.portplan_url");
    if (c->VPP.PortplanToken.empty()) {
      return Error::New("source vpp-det44 requires vpp.portplan_token");
    }
    // The poller needs a positive period; a negative one would spin or never fire.
    if (c->VPP.PollInterval.count() < 0) {
      return Error::New("vpp.poll_interval must be positive (got " +
                        core::FormatDuration(c->VPP.PollInterval) + ")");
    }
  }

  auto& p = c->Performance;
  if (p.NumShards == 0) p.NumShards = 16;
  if (p.EventBufferSize == 0) p.EventBufferSize = 10000;
  if (p.MaxCustomers == 0) p.MaxCustomers = 100000;
  if (p.CustomerTTL.count() == 0) p.CustomerTTL = std::chrono::hours(24);
  if (p.RateWindowSize.count() == 0) p.RateWindowSize = std::chrono::minutes(1);

  if (c->Prometheus.ListenAddress.empty()) c->Prometheus.ListenAddress = ":9100";
  if (Error e = validateListenAddress(c->Prometheus.ListenAddress)) {
    return Error::Wrap("invalid prometheus.listen_address", e);
  }

  if (c->Debug.EnablePprof) c->Debug.PprofLocalOnly = true;

  for (auto& [name, cust] : c->Customers) {
    auto net = core::ParseCIDR(cust.IPRange);
    if (!net.ok()) return Error::Wrap("parsing IP range for customer " + name, net.error());
    cust.parsedRange = *net;
  }

  if (c->CustomerIdentification.Method.empty()) c->CustomerIdentification.Method = "ip";

  if (Error e = c->parseVLANPatterns()) return e;
  if (Error e = c->Validate()) return e;
  return c;
}

Result<ConfigPtr> Load(const std::string& path) {
  auto fail = [&](const char* op) {
    return Error::Wrap("reading config file",
                       Error::New(std::string(op) + " " + path + ": " + std::strerror(errno)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = fail("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return LoadFromString(text);
}

}  // namespace portwarden::config
