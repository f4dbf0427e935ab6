/*
 * Answers requests for one customer or a ranked list of customers as JSON. RegisterCustomerRoutes
 * ties two paths to ServeOne and ServeList, which check the request, ask a CustomerQuery and hand
 * each result to WriteCustomer. ManagerQuery ranks records by a few counters and fills in the
 * winners afterwards, while WindowQuery works on a snapshot of finished figures and sorts it with
 * KeepTop. Both rank by larger figure, then smaller key, so Figure and RecordFigure have to agree
 * on what each order means. Keys are matched as text, which is why ServeOne puts them into
 * canonical form before the lookup.
 */
#include "app/customers.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "http/query.h"
#include "metrics/collector.h"
#include "metrics/customer_series.h"

namespace portwarden::app {
namespace {

// The figure a customer is ranked by.
double Figure(const core::CustomerMetrics& m, CustomerOrder order) {
  switch (order) {
    case CustomerOrder::kPorts:
      return m.unique_ports_in_use;
    case CustomerOrder::kConnections:
      return m.active_connections;
    // Utilization is the fallback for any value without its own case, and RecordFigure does the
    // same, so a new order needs a case in both functions.
    default:
      return m.port_utilization;
  }
}

// The same from a record's own counters (what FillMetrics would give).
double RecordFigure(const stats::CustomerPBAStats& r, CustomerOrder order) {
  switch (order) {
    case CustomerOrder::kPorts:
      return r.GetUniquePortCount();
    case CustomerOrder::kConnections:
      return r.GetConnectionCount();
    default: {
      const uint32_t limit = r.GetPBALimit();
      // A limit of 0 ranks as 0.0 instead of dividing by zero. With a limit, 512 ports out of 1024
      // give 0.5.
      return limit == 0 ? 0.0 : static_cast<double>(r.GetUniquePortCount()) / static_cast<double>(limit);
    }
  }
}

using http::WriteJSON;
using http::WriteJSONError;

// One customer under the per-customer series' names, in catalogue order.
void WriteCustomer(core::JsonWriter& w, const CustomerView& v, std::string_view gateway) {
  const core::CustomerMetrics& m = v.figures;
  w.BeginObject();
  w.Key("customer_ip").String(m.customer_ip);
  w.Key("gateway").String(gateway);
  w.Key("address_family").String(m.address_family.empty() ? "ipv4" : m.address_family);
  // Names come from the catalogue by position, values from the lines below, so the pairing rests
  // on the index alone: inserting or moving a family shifts the names onto the wrong figures
  // unless these lines change too.
  const auto& f = metrics::kCustomerFamilies;
  w.Key(f[0].name).Uint(m.active_connections);
  w.Key(f[1].name).Uint(m.connections_hwm_overall);
  w.Key(f[2].name).Uint(m.connections_hwm_scrape_interval);
  w.Key(f[3].name).Uint(m.unique_ports_in_use);
  w.Key(f[4].name).Uint(m.unique_ports_hwm_overall);
  w.Key(f[5].name).Uint(m.unique_ports_hwm_scrape_interval);
  w.Key(f[6].name).Uint(m.port_allowance);
  w.Key(f[7].name).Float(m.port_utilization);
  w.Key(f[8].name).Uint(m.port_exhaustions_total);
  w.Key(f[9].name).Float(m.connections_per_second);
  w.Key("limit_source").String(v.limit_source);
  w.EndObject();
}

// Matches are exact and case-sensitive. On false, `out` keeps the value it had.
bool ParseOrder(std::string_view s, CustomerOrder& out) {
  if (s == "utilization") {
    out = CustomerOrder::kUtilization;
  } else if (s == "ports") {
    out = CustomerOrder::kPorts;
  } else if (s == "connections") {
    out = CustomerOrder::kConnections;
  } else {
    return false;
  }
  return true;
}

void ServeList(const CustomerQuery* query, const std::string& gateway, const http::HttpRequest& req,
               http::HttpResponse& resp) {
  auto params = http::ParseQuery(req.query);
  if (!params) return WriteJSONError(resp, 400, "query is not valid percent-encoding");
  CustomerOrder order = CustomerOrder::kUtilization;
  // The text is kept beside the enum so that the answer can echo the order used, including when
  // the request names none.
  std::string sort = "utilization";
  size_t limit = kDefaultCustomersLimit;
  // A parameter given twice is not an error: the later value wins. The first bad one ends the
  // request before any customer is read.
  for (const auto& [name, value] : *params) {
    if (name == "sort") {
      if (!ParseOrder(value, order)) {
        return WriteJSONError(resp, 400, "invalid parameter \"sort\": must be utilization, ports or connections");
      }
      sort = value;
    } else if (name == "limit") {
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that is no digit, so the end pointer must be
      // checked as well: "20x" parses as 20 but is refused here. A value too large for 64 bits
      // fails through r.ec.
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 1 ||
          n > kMaxCustomersLimit) {
        return WriteJSONError(
            resp, 400,
            "invalid parameter \"limit\": must be an integer from 1 to " + std::to_string(kMaxCustomersLimit));
      }
      limit = n;
    } else {
      return WriteJSONError(resp, 400, "unknown parameter \"" + name + "\": use sort and limit");
    }
  }
  std::vector<CustomerView> top = query->Top(limit, order);
  core::JsonWriter w;
  w.BeginObject();
  w.Key("gateway").String(gateway);
  w.Key("sort").String(sort);
  w.Key("limit").Uint(limit);
  w.Key("customers").BeginArray();
  for (const auto& v : top) WriteCustomer(w, v, gateway);
  w.EndArray();
  w.EndObject();
  WriteJSON(resp, 200, w.Take());
}

}  // namespace

std::string CanonicalCustomerKey(std::string_view key) {
  if (auto ip = core::IPAddr::Parse(key)) return ip->Unmap().String();
  return std::string(key);
}

namespace {

void ServeOne(const CustomerQuery* query, const std::string& gateway, const http::HttpRequest& req,
              http::HttpResponse& resp) {
  constexpr std::string_view kPrefix = "/customers/";
  // The prefix is cut off unchecked. This relies on the route being registered for that prefix, as
  // substr throws on a path shorter than it.
  auto key = http::PercentDecode(std::string_view(req.path).substr(kPrefix.size()));
  if (!key) return WriteJSONError(resp, 400, "customer key is not valid percent-encoding");
  if (key->empty()) return WriteJSONError(resp, 404, "no customer key in the path");
  *key = CanonicalCustomerKey(*key);
  auto params = http::ParseQuery(req.query);
  if (!params) return WriteJSONError(resp, 400, "query is not valid percent-encoding");
  if (!params->empty()) {
    return WriteJSONError(resp, 400, "unknown parameter \"" + params->front().first + "\": this route takes none");
  }
  std::optional<CustomerView> v = query->Find(*key);
  if (!v) return WriteJSONError(resp, 404, "customer \"" + *key + "\" is not tracked");
  core::JsonWriter w;
  WriteCustomer(w, *v, gateway);
  WriteJSON(resp, 200, w.Take());
}

// Conntrack mode: the manager's records, read without restarting their marks.
class ManagerQuery : public CustomerQuery {
 public:
  ManagerQuery(stats::Manager* m, std::function<config::ConfigPtr()> config) : m_(m), config_(std::move(config)) {}

  std::optional<CustomerView> Find(std::string_view key) const override {
    stats::Manager::RecordPtr rec = m_->Find(key);
    if (!rec) return std::nullopt;
    CustomerView v;
    rec->FillMetrics(v.figures, key, false);
    // The limit source is not part of the record's figures; it is looked up in the configuration
    // for each answer.
    v.limit_source = LimitSource(key);
    return v;
  }

  // One pass over the records' own counters with a heap of the `n` best so far; only
  // those are read in full.
  std::vector<CustomerView> Top(size_t n, CustomerOrder order) const override {
    struct Entry {
      double figure;
      std::string key;
      stats::Manager::RecordPtr record;
    };
    // The heap's top is the entry that ranks last.
    auto before = [](const Entry& a, const Entry& b) {
      return a.figure != b.figure ? a.figure > b.figure : a.key < b.key;
    };
    // Without this, the full-heap test below would hold at once for an empty heap and front()
    // would read an element that isn't there.
    if (n == 0) return {};
    std::vector<Entry> heap;
    heap.reserve(n);
    m_->VisitCustomers([&](std::string_view key, const stats::Manager::RecordPtr& rec) {
      const double figure = RecordFigure(*rec, order);
      if (heap.size() == n) {
        const Entry& last = heap.front();
        // A newcomer that doesn't rank ahead of the weakest entry is dropped before its key is
        // copied. With n = 2 and 0.9 and 0.5 held, 0.7 replaces 0.5, and 0.4 is skipped. On equal
        // figures only a smaller key gets in.
        if (figure < last.figure || (figure == last.figure && key >= last.key)) return;
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.pop_back();
      }
      heap.push_back(Entry{figure, std::string(key), rec});
      std::push_heap(heap.begin(), heap.end(), before);
    });
    // Sorting by "ranks ahead" puts the best entry first, so the example above ends as 0.9, 0.7.
    std::sort_heap(heap.begin(), heap.end(), before);
    std::vector<CustomerView> out(heap.size());
    for (size_t i = 0; i < heap.size(); ++i) {
      // Figures are read again here, after the ranking, so a counter that moves in between shows
      // its newer value at the old rank.
      heap[i].record->FillMetrics(out[i].figures, heap[i].key, false);
      out[i].limit_source = LimitSource(heap[i].key);
    }
    return out;
  }

 private:
  std::string LimitSource(std::string_view key) const {
    // The configuration is asked for on each call, and the local pointer is used for the whole
    // lookup, so both the test and the call below see the same one.
    config::ConfigPtr cfg = config_();
    if (!cfg) return "none";
    // An interface customer's key is its interface id, limited by its pattern.
    auto ip = core::IPAddr::Parse(key);
    std::string source = ip ? cfg->PBALimitSource(*ip) : cfg->VLANPBALimitSource(key);
    return source.empty() ? "none" : source;
  }

  stats::Manager* m_;
  std::function<config::ConfigPtr()> config_;
};

// vpp-det44 mode: the latest poll window as the metric set holds it; every limit is
// the port-policy service's.
class WindowQuery : public CustomerQuery {
 public:
  explicit WindowQuery(const metrics::Collector* c) : c_(c) {}

  std::optional<CustomerView> Find(std::string_view key) const override {
    auto series = c_->SnapshotCustomerSeries();
    if (!series->customers) return std::nullopt;
    for (const auto& m : *series->customers) {
      // The first entry with exactly this text wins, whatever its address family.
      if (m.customer_ip == key) return CustomerView{m, "port_policy"};
    }
    return std::nullopt;
  }

  std::vector<CustomerView> Top(size_t n, CustomerOrder order) const override {
    auto series = c_->SnapshotCustomerSeries();
    if (!series->customers) return {};
    // KeepTop reorders and cuts its list in place, so it gets a copy and the snapshot stays as it
    // was.
    std::vector<core::CustomerMetrics> list = *series->customers;
    KeepTop(list, n, order);
    std::vector<CustomerView> out;
    out.reserve(list.size());
    for (auto& m : list) out.push_back(CustomerView{std::move(m), "port_policy"});
    return out;
  }

 private:
  const metrics::Collector* c_;
};

}  // namespace

std::unique_ptr<CustomerQuery> NewManagerQuery(stats::Manager* m, std::function<config::ConfigPtr()> config) {
  return std::make_unique<ManagerQuery>(m, std::move(config));
}

std::unique_ptr<CustomerQuery> NewWindowQuery(const metrics::Collector* c) { return std::make_unique<WindowQuery>(c); }

void KeepTop(std::vector<core::CustomerMetrics>& list, size_t n, CustomerOrder order) {
  auto before = [order](const core::CustomerMetrics& a, const core::CustomerMetrics& b) {
    const double fa = Figure(a, order), fb = Figure(b, order);
    if (fa != fb) return fa > fb;
    if (a.customer_ip != b.customer_ip) return a.customer_ip < b.customer_ip;
    // An address listed under two families would otherwise tie; this last step gives such entries
    // a fixed order, so the cut at `n` doesn't vary.
    return a.address_family < b.address_family;
  };
  // partial_sort needs its middle within the list, so asking for 20 of 3 customers becomes 3. Only
  // the first `n` places are sorted; what lies behind them is in no order and is dropped by the
  // resize.
  n = std::min(n, list.size());
  std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(n), list.end(), before);
  list.resize(n);
}

void RegisterCustomerRoutes(http::Router& routes, const CustomerQuery* query, std::string gateway,
                            http::HttpHandler flows) {
  routes.Handle("/customers", [query, gateway](const http::HttpRequest& req, http::HttpResponse& resp) {
    ServeList(query, gateway, req, resp);
  });
  routes.HandlePrefix("/customers/", [query, gateway, flows](const http::HttpRequest& req, http::HttpResponse& resp) {
    constexpr std::string_view kFlows = "/flows";
    // The suffix is tested before the key is decoded, so a key written with an encoded slash,
    // ending in "%2Fflows", still goes to ServeOne. Without a `flows` handler the suffix has no
    // special meaning and counts as part of the key.
    if (flows && req.path.size() > kFlows.size() &&
        std::string_view(req.path).substr(req.path.size() - kFlows.size()) == kFlows) {
      return flows(req, resp);
    }
    ServeOne(query, gateway, req, resp);
  });
}

}  // namespace portwarden::app
