// What a configuration check reports beyond errors: what loads, but not as the
// operator probably meant (a misspelt key is ignored, an invalid allow-list entry
// matches nobody, an unparsable storage interval falls back to its default).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <vector>

#include "config/config.h"
#include "core/duration.h"
#include "core/ip.h"
#include "core/quote.h"

namespace portwarden::config {
namespace {

using core::Quote;

// The keys the loader reads, by section; "*" marks a section of named entries whose
// entries take the listed keys.
const std::map<std::string, std::vector<std::string>>& Schema() {
  static const std::map<std::string, std::vector<std::string>> kSchema = {
      {"",
       {"source", "gateway", "vpp", "prometheus", "performance", "conntrack", "debug", "storage", "journal",
        "http_auth", "tls", "customers", "customer_identification", "vlan_customers"}},
      {"vpp", {"api_socket", "poll_interval", "portplan_url", "portplan_token", "node_name"}},
      {"prometheus", {"listen_address", "scrape_interval", "header_timeout", "customer_series"}},
      {"prometheus.customer_series", {"max_customers", "min_utilization", "top", "exhaustion_hold"}},
      {"performance",
       {"num_shards", "event_buffer_size", "max_customers", "customer_ttl", "rate_window_size", "resync_interval"}},
      {"conntrack", {"subscribe_updates"}},
      {"debug", {"enable_pprof", "enable_drilldown", "pprof_local_only", "pprof_auth_user", "pprof_auth_pass"}},
      {"storage", {"enabled", "path", "sync_interval", "gc_interval", "compact_on_close"}},
      {"journal", {"enabled", "path", "retention_days", "max_bytes", "sync_interval", "ipfix"}},
      {"journal.ipfix", {"collector"}},
      {"http_auth", {"enabled", "username", "password", "allowed_cidrs"}},
      {"tls", {"enabled", "cert_file", "key_file"}},
      {"customer_identification", {"method", "interface_pattern"}},
      {"customers*", {"ip_range", "pba_limit"}},
      {"vlan_customers*", {"pattern", "pba_limit"}},
  };
  return kSchema;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

void CheckKeys(const YAML::Node& node, const std::string& path, const std::vector<std::string>& known,
               std::vector<std::string>& out) {
  if (!node || !node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node k = it->first;
    if (!k.IsScalar()) continue;
    const std::string key = k.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string nearest;
    size_t best = std::max<size_t>(2, key.size() / 3) + 1;
    for (const auto& cand : known) {
      const size_t d = EditDistance(key, cand);
      if (d < best) {
        best = d;
        nearest = cand;
      }
    }
    const std::string where = path.empty() ? key : path + "." + key;
    out.push_back(
        "unknown key " + Quote(where) + " is ignored" +
        (nearest.empty() ? "" : " (did you mean " + Quote(path.empty() ? nearest : path + "." + nearest) + "?)"));
  }
}

void Collect(const YAML::Node& root, std::vector<std::string>& out);

// The node at a dotted path ("prometheus.customer_series"); undefined when absent.
YAML::Node Descend(const YAML::Node& node, std::string_view path) {
  const size_t dot = path.find('.');
  const YAML::Node child = node[std::string(path.substr(0, dot))];
  if (dot == std::string_view::npos) return child;
  if (!child || !child.IsMap()) return YAML::Node();
  return Descend(child, path.substr(dot + 1));
}

}  // namespace

std::vector<std::string> Warnings(const std::string& yaml) {
  std::vector<std::string> out;
  // Meant for text the loader accepted; anything else (where yaml-cpp would throw on
  // a section that is no mapping) is the loader's to report.
  try {
    Collect(YAML::Load(yaml), out);
  } catch (const YAML::Exception&) {
  }
  return out;
}

namespace {

void Collect(const YAML::Node& root, std::vector<std::string>& out) {
  if (!root || !root.IsMap()) return;
  const auto& schema = Schema();
  CheckKeys(root, "", schema.at(""), out);
  for (const auto& [section, keys] : schema) {
    if (section.empty()) continue;
    if (section.back() == '*') {
      const std::string name = section.substr(0, section.size() - 1);
      const YAML::Node entries = root[name];
      if (!entries || !entries.IsMap()) continue;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first.IsScalar()) CheckKeys(it->second, name + "." + it->first.Scalar(), keys, out);
      }
      continue;
    }
    const YAML::Node node = Descend(root, section);
    if (node && node.IsMap()) CheckKeys(node, section, keys, out);
  }
  const YAML::Node series =
      root["prometheus"] && root["prometheus"].IsMap() ? root["prometheus"]["customer_series"] : YAML::Node();
  if (series && series.IsMap() && series["max_customers"] && series["top"] && series["max_customers"].IsScalar() &&
      series["top"].IsScalar()) {
    try {
      const int64_t max = series["max_customers"].as<int64_t>(), top = series["top"].as<int64_t>();
      if (max > 0 && top > max) {
        out.push_back("prometheus.customer_series.top (" + std::to_string(top) + ") exceeds max_customers (" +
                      std::to_string(max) + "): at most max_customers customers are exported");
      }
    } catch (const YAML::Exception&) {
    }
  }
  const YAML::Node cidrs = root["http_auth"] ? root["http_auth"]["allowed_cidrs"] : YAML::Node();
  if (cidrs && cidrs.IsSequence()) {
    for (size_t i = 0; i < cidrs.size(); ++i) {
      if (!cidrs[i].IsScalar() || core::ParseCIDR(cidrs[i].Scalar()).ok()) continue;
      out.push_back("http_auth.allowed_cidrs[" + std::to_string(i) + "] " + Quote(cidrs[i].Scalar()) +
                    " is not a CIDR and matches no client");
    }
  }
  const YAML::Node st = root["storage"];
  for (const auto& [key, fallback] :
       {std::pair<const char*, const char*>{"sync_interval", "60s"}, {"gc_interval", "1h"}}) {
    if (!st || !st.IsMap() || !st[key] || !st[key].IsScalar() || st[key].Scalar().empty()) continue;
    auto d = core::ParseDuration(st[key].Scalar());
    if (d.ok() && d->count() > 0) continue;
    out.push_back(std::string("storage.") + key + " " + Quote(st[key].Scalar()) +
                  " is not a positive duration: the default (" + fallback + ") is used");
  }
}

}  // namespace
}  // namespace portwarden::config
