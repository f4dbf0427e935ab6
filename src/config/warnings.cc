// What a configuration check reports beyond errors: what loads, but not as the
// operator probably meant (a misspelt key is ignored, an invalid allow-list entry
// matches nobody, an unparsable storage interval falls back to its default).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <vector>

#include "config/config.h"
#include "config/schema.h"
#include "core/duration.h"
#include "core/ip.h"
#include "core/quote.h"

namespace portwarden::config {
namespace {

using core::Quote;

// Counts the single-character insertions, deletions and replacements that turn one text into the
// other: "gatway" to "gateway" is 1. Only two rows of the table are kept, the one for the previous
// prefix of a and the one being filled.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    // After the swap the finished row is in prev, which is why the result is read there. It also
    // holds for an empty a, where the loop never runs and the answer is b's length.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Checks one level only and does not go down into nested mappings; Collect calls it for each
// section with that section's own names.
void CheckKeys(const YAML::Node& node, const std::string& path, const std::vector<std::string>& known,
               std::vector<std::string>& out) {
  if (!node || !node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node k = it->first;
    if (!k.IsScalar()) continue;
    const std::string key = k.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string nearest;
    // One more than the largest distance still worth suggesting, since the test below is strict. A
    // key of 6 letters allows 2 edits, one of 12 allows 4. On a tie the name declared first wins.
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

// Declared ahead because Warnings calls it before its definition; the unnamed namespace reopened
// below is the same one.
void Collect(const YAML::Node& root, std::vector<std::string>& out);

// The node at a dotted path ("prometheus.customer_series"); undefined when absent.
YAML::Node Descend(const YAML::Node& node, std::string_view path) {
  const size_t dot = path.find('.');
  // Without a dot the substring is the whole path. The node is const, so looking up a missing key
  // does not add it to the document.
  const YAML::Node child = node[std::string(path.substr(0, dot))];
  if (dot == std::string_view::npos) return child;
  // A parent that is absent or no mapping ends the walk, as subscripting a scalar would throw. The
  // Null node returned counts as absent to Collect, which tests for a mapping or a non-null value.
  if (!child || !child.IsMap()) return YAML::Node();
  return Descend(child, path.substr(dot + 1));
}

}  // namespace

std::vector<std::string> Warnings(const std::string& yaml) {
  std::vector<std::string> out;
  // Meant for text the loader accepted; anything else (where yaml-cpp would throw on
  // a section that is no mapping) is the loader's to report.
  try {
    // Because the list is filled by reference, warnings found before an exception are still
    // returned.
    Collect(YAML::Load(yaml), out);
  } catch (const YAML::Exception&) {
  }
  return out;
}

namespace {

void Collect(const YAML::Node& root, std::vector<std::string>& out) {
  if (!root || !root.IsMap()) return;
  CheckKeys(root, "", KnownKeys(""), out);
  for (const std::string& section : Sections()) {
    const YAML::Node node = Descend(root, section);
    if (node && node.IsMap()) CheckKeys(node, section, KnownKeys(section), out);
  }
  for (const std::string_view name : {kCustomersSection, kVLANCustomersSection}) {
    const YAML::Node entries = root[std::string(name)];
    if (!entries || !entries.IsMap()) continue;
    // Entry names are the operator's own choice, so they are not checked; only the keys inside
    // each entry are, against one shared list.
    const std::vector<std::string> known = KnownKeys(std::string(name) + ".*");
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first.IsScalar()) CheckKeys(it->second, std::string(name) + "." + it->first.Scalar(), known, out);
    }
  }
  for (const Key& k : Keys()) {
    if (k.no_effect.empty()) continue;
    const YAML::Node n = Descend(root, k.path);
    // A key written with no value is null and counts as not set.
    if (n && !n.IsNull()) out.push_back(std::string(k.path) + " has no effect: " + std::string(k.no_effect));
  }
  const YAML::Node series =
      root["prometheus"] && root["prometheus"].IsMap() ? root["prometheus"]["customer_series"] : YAML::Node();
  if (series && series.IsMap() && series["max_customers"] && series["top"] && series["max_customers"].IsScalar() &&
      series["top"].IsScalar()) {
    // Text that is no integer makes the conversion throw. Catching it here keeps the checks below
    // running. A max of 0 is not compared; max 100 with top 500 gives the warning.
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
      // The index in the message counts from 0, so the third entry is shown as [2].
      if (!cidrs[i].IsScalar() || core::ParseCIDR(cidrs[i].Scalar()).ok()) continue;
      out.push_back("http_auth.allowed_cidrs[" + std::to_string(i) + "] " + Quote(cidrs[i].Scalar()) +
                    " is not a CIDR and matches no client");
    }
  }
  const YAML::Node st = root["storage"];
  // The fallback texts serve only the message, and nothing here ties them to the defaults really
  // applied; change both together.
  for (const auto& [key, fallback] :
       {std::pair<const char*, const char*>{"sync_interval", "60s"}, {"gc_interval", "1h"}}) {
    if (!st || !st.IsMap() || !st[key] || !st[key].IsScalar() || st[key].Scalar().empty()) continue;
    auto d = core::ParseDuration(st[key].Scalar());
    // A zero or negative duration may parse, yet is reported like unreadable text.
    if (d.ok() && d->count() > 0) continue;
    out.push_back(std::string("storage.") + key + " " + Quote(st[key].Scalar()) +
                  " is not a positive duration: the default (" + fallback + ") is used");
  }
}

}  // namespace
}  // namespace portwarden::config
