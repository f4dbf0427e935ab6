#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// A scalar read as T; `kind` names what it must be ("an integer", "a number").
template <class T>
void ReadAs(const YAML::Node& n, const std::string& key, T& out, const std::string& kind) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, kind.c_str());
  try {
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    Fail(n, key, "cannot read " + Quote(n.Scalar()) + " as " + kind);
  }
}

void ReadBool(const YAML::Node& n, const std::string& key, bool& out) { ReadAs(n, key, out, "true or false"); }
void ReadInt(const YAML::Node& n, const std::string& key, int64_t& out) { ReadAs(n, key, out, "an integer"); }
void ReadU32(const YAML::Node& n, const std::string& key, uint32_t& out) {
  ReadAs(n, key, out, "an integer from 0 to 4294967295");
}
void ReadDouble(const YAML::Node& n, const std::string& key, double& out) { ReadAs(n, key, out, "a number"); }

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
void ReadMap(const YAML::Node& root, const std::string& key, std::map<std::string, Entry>& out, Fill fill) {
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

  ReadText(root["source"], "source", c.source);
  YAML::Node vpp = Section(root, "vpp");
  ReadText(Child(vpp, "api_socket"), "vpp.api_socket", c.vpp.api_socket);
  ReadDuration(Child(vpp, "poll_interval"), "vpp.poll_interval", c.vpp.poll_interval);
  ReadText(Child(vpp, "portplan_url"), "vpp.portplan_url", c.vpp.portplan_url);
  ReadText(Child(vpp, "portplan_token"), "vpp.portplan_token", c.vpp.portplan_token);
  ReadText(Child(vpp, "node_name"), "vpp.node_name", c.vpp.node_name);
  ReadText(root["gateway"], "gateway", c.gateway);

  YAML::Node prom = Section(root, "prometheus");
  ReadText(Child(prom, "listen_address"), "prometheus.listen_address", c.prometheus.listen_address);
  ReadDuration(Child(prom, "scrape_interval"), "prometheus.scrape_interval", c.prometheus.scrape_interval);
  ReadDuration(Child(prom, "header_timeout"), "prometheus.header_timeout", c.prometheus.header_timeout);
  YAML::Node series = Child(prom, "customer_series");
  if (series && !series.IsNull() && !series.IsMap()) Fail(series, "prometheus.customer_series", "expected a mapping");
  ReadInt(Child(series, "max_customers"), "prometheus.customer_series.max_customers",
          c.prometheus.customer_series.max_customers);
  ReadDouble(Child(series, "min_utilization"), "prometheus.customer_series.min_utilization",
             c.prometheus.customer_series.min_utilization);
  ReadInt(Child(series, "top"), "prometheus.customer_series.top", c.prometheus.customer_series.top);
  ReadDuration(Child(series, "exhaustion_hold"), "prometheus.customer_series.exhaustion_hold",
               c.prometheus.customer_series.exhaustion_hold);

  YAML::Node perf = Section(root, "performance");
  ReadInt(Child(perf, "num_shards"), "performance.num_shards", c.performance.num_shards);
  ReadInt(Child(perf, "event_buffer_size"), "performance.event_buffer_size", c.performance.event_buffer_size);
  ReadInt(Child(perf, "max_customers"), "performance.max_customers", c.performance.max_customers);
  ReadDuration(Child(perf, "customer_ttl"), "performance.customer_ttl", c.performance.customer_ttl);
  ReadDuration(Child(perf, "rate_window_size"), "performance.rate_window_size", c.performance.rate_window_size);
  ReadDuration(Child(perf, "resync_interval"), "performance.resync_interval", c.performance.resync_interval);

  YAML::Node ct = Section(root, "conntrack");
  ReadBool(Child(ct, "subscribe_updates"), "conntrack.subscribe_updates", c.conntrack.subscribe_updates);

  YAML::Node dbg = Section(root, "debug");
  ReadBool(Child(dbg, "enable_pprof"), "debug.enable_pprof", c.debug.enable_pprof);
  ReadBool(Child(dbg, "enable_drilldown"), "debug.enable_drilldown", c.debug.enable_drilldown);
  ReadBool(Child(dbg, "pprof_local_only"), "debug.pprof_local_only", c.debug.pprof_local_only);
  ReadText(Child(dbg, "pprof_auth_user"), "debug.pprof_auth_user", c.debug.pprof_auth_user);
  ReadText(Child(dbg, "pprof_auth_pass"), "debug.pprof_auth_pass", c.debug.pprof_auth_pass);

  YAML::Node st = Section(root, "storage");
  ReadBool(Child(st, "enabled"), "storage.enabled", c.storage.enabled);
  ReadText(Child(st, "path"), "storage.path", c.storage.path);
  ReadText(Child(st, "sync_interval"), "storage.sync_interval", c.storage.sync_interval);
  ReadText(Child(st, "gc_interval"), "storage.gc_interval", c.storage.gc_interval);
  ReadBool(Child(st, "compact_on_close"), "storage.compact_on_close", c.storage.compact_on_close);

  YAML::Node jr = Section(root, "journal");
  ReadBool(Child(jr, "enabled"), "journal.enabled", c.journal.enabled);
  ReadText(Child(jr, "path"), "journal.path", c.journal.path);
  ReadInt(Child(jr, "retention_days"), "journal.retention_days", c.journal.retention_days);
  ReadInt(Child(jr, "max_bytes"), "journal.max_bytes", c.journal.max_bytes);
  ReadDuration(Child(jr, "sync_interval"), "journal.sync_interval", c.journal.sync_interval);
  YAML::Node ipfix = Child(jr, "ipfix");
  if (ipfix && !ipfix.IsNull() && !ipfix.IsMap()) Fail(ipfix, "journal.ipfix", "expected a mapping");
  ReadText(Child(ipfix, "collector"), "journal.ipfix.collector", c.journal.ipfix_collector);

  YAML::Node auth = Section(root, "http_auth");
  ReadBool(Child(auth, "enabled"), "http_auth.enabled", c.http_auth.enabled);
  ReadText(Child(auth, "username"), "http_auth.username", c.http_auth.username);
  ReadText(Child(auth, "password"), "http_auth.password", c.http_auth.password);
  ReadTextList(Child(auth, "allowed_cidrs"), "http_auth.allowed_cidrs", c.http_auth.allowed_cid_rs);

  YAML::Node tls = Section(root, "tls");
  ReadBool(Child(tls, "enabled"), "tls.enabled", c.tls.enabled);
  ReadText(Child(tls, "cert_file"), "tls.cert_file", c.tls.cert_file);
  ReadText(Child(tls, "key_file"), "tls.key_file", c.tls.key_file);

  ReadMap(root, "customers", c.customers, [](const YAML::Node& v, const std::string& key, CustomerConfig& e) {
    ReadText(Child(v, "ip_range"), key + ".ip_range", e.ip_range);
    ReadU32(Child(v, "pba_limit"), key + ".pba_limit", e.pba_limit);
  });

  YAML::Node ident = Section(root, "customer_identification");
  ReadText(Child(ident, "method"), "customer_identification.method", c.customer_identification.method);
  ReadText(Child(ident, "interface_pattern"), "customer_identification.interface_pattern",
           c.customer_identification.interface_pattern);

  ReadMap(root, "vlan_customers", c.vlan_customers,
          [](const YAML::Node& v, const std::string& key, VLANCustomerConfig& e) {
            ReadText(Child(v, "pattern"), key + ".pattern", e.pattern);
            ReadU32(Child(v, "pba_limit"), key + ".pba_limit", e.pba_limit);
          });
}

}  // namespace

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

  if (c->source.empty()) c->source = kSourceConntrack;
  if (c->source != kSourceConntrack && c->source != kSourceVPPDet44) {
    return Error::New("source must be " + Quote(kSourceConntrack) + " or " + Quote(kSourceVPPDet44) + " (got " +
                      Quote(c->source) + ")");
  }
  if (c->source == kSourceVPPDet44) {
    if (c->vpp.api_socket.empty()) c->vpp.api_socket = "/run/vpp/api.sock";
    if (c->vpp.poll_interval.count() == 0) c->vpp.poll_interval = std::chrono::seconds(30);
    if (c->vpp.portplan_url.empty()) return Error::New("source vpp-det44 requires vpp.portplan_url");
    if (c->vpp.portplan_token.empty()) {
      return Error::New("source vpp-det44 requires vpp.portplan_token");
    }
    // The poller needs a positive period; a negative one would spin or never fire.
    if (c->vpp.poll_interval.count() < 0) {
      return Error::New("vpp.poll_interval must be positive (got " + core::FormatDuration(c->vpp.poll_interval) + ")");
    }
  }

  auto& p = c->performance;
  if (p.num_shards == 0) p.num_shards = 16;
  if (p.event_buffer_size == 0) p.event_buffer_size = 10000;
  if (p.max_customers == 0) p.max_customers = 100000;
  if (p.customer_ttl.count() == 0) p.customer_ttl = std::chrono::hours(24);
  if (p.rate_window_size.count() == 0) p.rate_window_size = std::chrono::minutes(1);

  if (c->prometheus.listen_address.empty()) c->prometheus.listen_address = ":9100";
  if (Error e = ValidateListenAddress(c->prometheus.listen_address)) {
    return Error::Wrap("invalid prometheus.listen_address", e);
  }

  if (c->debug.enable_pprof) c->debug.pprof_local_only = true;

  for (auto& [name, cust] : c->customers) {
    auto net = core::ParseCIDR(cust.ip_range);
    if (!net.ok()) return Error::Wrap("parsing IP range for customer " + name, net.error());
    cust.parsed_range = *net;
  }

  if (c->customer_identification.method.empty()) c->customer_identification.method = "ip";

  if (Error e = c->ParseVlanPatterns()) return e;
  if (Error e = c->Validate()) return e;
  return c;
}

Result<ConfigPtr> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return LoadFromString(*text);
}

Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](const char* op) {
    return Error::Wrap("reading config file", Error::New(std::string(op) + " " + path + ": " + std::strerror(errno)));
  };
  auto refuse = [&](const std::string& why) {
    return Error::Wrap("reading config file", Error::New(path + ": " + why));
  };
  // Non-blocking, so that a FIFO put in the file's place cannot hold the caller (the
  // signal thread at a reload) until someone writes to it; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = fail("stat");
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return refuse("larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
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
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {  // grew while being read
      ::close(fd);
      return refuse("larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace portwarden::config
