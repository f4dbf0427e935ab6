/*
 * Ties each dotted YAML path to the Config field it fills, in tables that the loader walks both to
 * read values and to replace zeros. Small accessor templates turn a field's member pointers into a
 * plain function, so a row can reach into nested sections. The lists of known key and section
 * names are derived from the same tables, so a new row is read and recognised without a second
 * edit. Customer and VLAN entries have tables of their own, because their names come from the
 * file.
 */
#include "config/schema.h"

#include <algorithm>

namespace portwarden::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Where a value goes: a field of the record, of one of its sections, or deeper.
template <class R, auto F>
auto& Member(R& r) {
  // F is a template argument, not a captured value, so each instantiation is an ordinary function
  // whose address can sit in the table. The deduced return type tells the loader what kind of
  // value to read.
  return r.*F;
}
template <auto S, auto F>
auto& In(Config& c) {
  return (c.*S).*F;
}
// Reaches one section deeper, as for prometheus.customer_series.top; a path of four parts whose
// fields nest as deeply would need another overload.
template <auto S, auto T, auto F>
auto& In(Config& c) {
  return ((c.*S).*T).*F;
}

using C = Config;
using P = PrometheusConfig;
using S = CustomerSeriesConfig;

}  // namespace

// Built once, at the first call, and shared by reference. The loader reads in row order, so with
// several bad values the one in the earliest row is reported. The path is what users write and may
// differ from the field: journal.ipfix.collector fills ipfix_collector inside JournalConfig. The
// third value replaces a zero and needs the field's exact type, hence int64_t{16} and not 16. Rows
// without one keep the field's initialiser, such as 5 s for header_timeout.
const std::vector<Key>& Keys() {
  static const std::vector<Key> kKeys = {
      {"source", &Member<C, &C::source>, std::string_view(kSourceConntrack)},
      // Filled only for a VPP source (the loader's own rule).
      {"vpp.api_socket", &In<&C::vpp, &VPPConfig::api_socket>},
      {"vpp.poll_interval", &In<&C::vpp, &VPPConfig::poll_interval>},
      {"vpp.portplan_url", &In<&C::vpp, &VPPConfig::portplan_url>},
      {"vpp.portplan_token", &In<&C::vpp, &VPPConfig::portplan_token>},
      {"vpp.node_name", &In<&C::vpp, &VPPConfig::node_name>},
      {"gateway", &Member<C, &C::gateway>},
      {"prometheus.listen_address", &In<&C::prometheus, &P::listen_address>, std::string_view(":9100")},
      {"prometheus.scrape_interval",
       &In<&C::prometheus, &P::scrape_interval>,
       {},
       "the scrape interval is the scraper's; nothing here reads it"},
      {"prometheus.header_timeout", &In<&C::prometheus, &P::header_timeout>},
      {"prometheus.customer_series.max_customers", &In<&C::prometheus, &P::customer_series, &S::max_customers>},
      {"prometheus.customer_series.min_utilization", &In<&C::prometheus, &P::customer_series, &S::min_utilization>},
      {"prometheus.customer_series.top", &In<&C::prometheus, &P::customer_series, &S::top>},
      {"prometheus.customer_series.exhaustion_hold", &In<&C::prometheus, &P::customer_series, &S::exhaustion_hold>},
      {"performance.num_shards", &In<&C::performance, &PerformanceConfig::num_shards>, int64_t{16}},
      {"performance.event_buffer_size", &In<&C::performance, &PerformanceConfig::event_buffer_size>, int64_t{10000}},
      {"performance.max_customers", &In<&C::performance, &PerformanceConfig::max_customers>, int64_t{100000}},
      {"performance.customer_ttl", &In<&C::performance, &PerformanceConfig::customer_ttl>, Duration(hours(24))},
      {"performance.rate_window_size", &In<&C::performance, &PerformanceConfig::rate_window_size>, Duration(minutes(1)),
       "the connection rate's window is fixed at 60 seconds"},
      {"performance.resync_interval", &In<&C::performance, &PerformanceConfig::resync_interval>},
      {"conntrack.subscribe_updates", &In<&C::conntrack, &ConntrackConfig::subscribe_updates>},
      {"debug.enable_pprof", &In<&C::debug, &DebugConfig::enable_pprof>},
      {"debug.enable_drilldown", &In<&C::debug, &DebugConfig::enable_drilldown>},
      {"debug.pprof_local_only", &In<&C::debug, &DebugConfig::pprof_local_only>},
      {"debug.pprof_auth_user", &In<&C::debug, &DebugConfig::pprof_auth_user>},
      {"debug.pprof_auth_pass", &In<&C::debug, &DebugConfig::pprof_auth_pass>},
      {"storage.enabled", &In<&C::storage, &StorageConfig::enabled>},
      {"storage.path", &In<&C::storage, &StorageConfig::path>},
      {"storage.sync_interval", &In<&C::storage, &StorageConfig::sync_interval>},
      {"storage.gc_interval", &In<&C::storage, &StorageConfig::gc_interval>},
      {"storage.compact_on_close", &In<&C::storage, &StorageConfig::compact_on_close>},
      {"journal.enabled", &In<&C::journal, &JournalConfig::enabled>},
      {"journal.path", &In<&C::journal, &JournalConfig::path>},
      {"journal.retention_days", &In<&C::journal, &JournalConfig::retention_days>},
      {"journal.max_bytes", &In<&C::journal, &JournalConfig::max_bytes>},
      {"journal.sync_interval", &In<&C::journal, &JournalConfig::sync_interval>},
      {"journal.ipfix.collector", &In<&C::journal, &JournalConfig::ipfix_collector>},
      {"http_auth.enabled", &In<&C::http_auth, &HTTPAuthConfig::enabled>},
      {"http_auth.username", &In<&C::http_auth, &HTTPAuthConfig::username>},
      {"http_auth.password", &In<&C::http_auth, &HTTPAuthConfig::password>},
      {"http_auth.allowed_cidrs", &In<&C::http_auth, &HTTPAuthConfig::allowed_cid_rs>},
      {"tls.enabled", &In<&C::tls, &TLSConfig::enabled>},
      {"tls.cert_file", &In<&C::tls, &TLSConfig::cert_file>},
      {"tls.key_file", &In<&C::tls, &TLSConfig::key_file>},
      {"customer_identification.method", &In<&C::customer_identification, &CustomerIdentificationConfig::method>,
       std::string_view("ip")},
      {"customer_identification.interface_pattern",
       &In<&C::customer_identification, &CustomerIdentificationConfig::interface_pattern>},
  };
  return kKeys;
}

// parsed_range has no row, because it is computed from ip_range after reading and cannot be set in
// the file.
const std::vector<EntryKey<CustomerConfig>>& CustomerKeys() {
  static const std::vector<EntryKey<CustomerConfig>> kKeys = {
      {"ip_range", &Member<CustomerConfig, &CustomerConfig::ip_range>},
      {"pba_limit", &Member<CustomerConfig, &CustomerConfig::pba_limit>},
  };
  return kKeys;
}

// The compiled expression is likewise left out; ParseVlanPatterns derives it from the pattern.
const std::vector<EntryKey<VLANCustomerConfig>>& VLANCustomerKeys() {
  static const std::vector<EntryKey<VLANCustomerConfig>> kKeys = {
      {"pattern", &Member<VLANCustomerConfig, &VLANCustomerConfig::pattern>},
      {"pba_limit", &Member<VLANCustomerConfig, &VLANCustomerConfig::pba_limit>},
  };
  return kKeys;
}

namespace {

template <class E>
std::vector<std::string> EntryNames(const std::vector<EntryKey<E>>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.name);
  return out;
}

// Keeps the order of first appearance. Sibling keys share their leading parts, so the same name is
// offered many times; the linear search is enough for lists this short.
void AddOnce(std::vector<std::string>& v, std::string_view s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

}  // namespace

// Gives the names allowed directly below a section. "prometheus" yields listen_address,
// scrape_interval, header_timeout and customer_series, the last one once although four rows lie
// under it. A ".*" suffix on an entry section asks for the fields of any one entry, and a section
// without known keys gives an empty list.
std::vector<std::string> KnownKeys(std::string_view section) {
  if (section == std::string(kCustomersSection) + ".*") return EntryNames(CustomerKeys());
  if (section == std::string(kVLANCustomersSection) + ".*") return EntryNames(VLANCustomerKeys());
  std::vector<std::string> out;
  // The trailing dot makes the comparison stop at a whole name, so "http" does not match
  // http_auth.enabled. At the top level the prefix is empty and every row passes.
  const std::string prefix = section.empty() ? "" : std::string(section) + ".";
  for (const Key& k : Keys()) {
    if (k.path.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = k.path.substr(prefix.size());
    AddOnce(out, rest.substr(0, rest.find('.')));
  }
  // These two sections have no rows in Keys(), so the loop above cannot find them.
  if (section.empty()) {
    AddOnce(out, kCustomersSection);
    AddOnce(out, kVLANCustomersSection);
  }
  return out;
}

// Each dot in a path ends one section name: prometheus.customer_series.top yields "prometheus" and
// then "prometheus.customer_series", so a parent comes before its children. A key without a dot,
// such as source, adds nothing, and the two entry sections are not included.
std::vector<std::string> Sections() {
  std::vector<std::string> out;
  for (const Key& k : Keys()) {
    for (size_t dot = k.path.find('.'); dot != std::string_view::npos; dot = k.path.find('.', dot + 1)) {
      AddOnce(out, k.path.substr(0, dot));
    }
  }
  return out;
}

}  // namespace portwarden::config
