/*
 * Lists a customer's open flows on request and sums them up as JSON. DrillDownHandler checks the
 * path, claims a flag shared by all its calls and asks a FlowSource for a Listing under a time
 * limit; DrillDownJSON then groups the flows and counts their ports. One source reads the kernel's
 * conntrack table, the other det44 sessions, and both reduce what they find to DrillFlow, so the
 * grouping doesn't depend on the mode. A listing with no addresses, no flows and the filter "none"
 * is how a source says that the key leads to no address.
 */
#include "app/drilldown.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <map>
#include <tuple>

#include "app/customers.h"
#include "conntrack/drilldown.h"
#include "health/pprof.h"
#include "core/context.h"
#include "core/json.h"
#include "http/query.h"

namespace portwarden::app {
namespace {

std::string ProtocolName(uint8_t p) {
  switch (p) {
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_ICMPV6:
      return "icmpv6";
    case IPPROTO_SCTP:
      return "sctp";
    default:
      // Protocols without a name here keep their number as text, so 47 becomes "47".
      return std::to_string(p);
  }
}

using Ports = std::bitset<65536>;

// `first` points into the listing's flow vector, so a group is valid only while that vector stays
// alive and unchanged. `ports` collects one entry per flow, repeats included, until DrillDownJSON
// sorts it and removes them.
struct Group {
  const DrillFlow* first;  // its key fields
  uint64_t flows = 0;
  std::vector<uint16_t> ports;  // distinct, sorted at the end
};

using GroupKey = std::tuple<std::string_view, std::string_view, uint16_t, std::string_view, bool>;

using http::WriteJSON;
using http::WriteJSONError;

class ConntrackFlowSource : public FlowSource {
 public:
  ConntrackFlowSource(std::function<std::vector<std::string>(const std::string&)> addresses,
                      std::function<uint64_t(const std::string&)> connections)
      : addresses_(std::move(addresses)), connections_(std::move(connections)) {}

  core::Result<Listing> Flows(const std::string& key, const core::Context& ctx) override {
    Listing out;
    out.source = "conntrack";
    std::vector<core::IPAddr> sources;
    // An address is its own source. Any other key is resolved through `addresses_`, which may be
    // unset, and texts that don't parse are passed over, so `sources` can stay empty.
    if (auto ip = core::IPAddr::Parse(key)) {
      sources.push_back(ip->Unmap());
    } else {
      for (const auto& text : addresses_ ? addresses_(key) : std::vector<std::string>{}) {
        if (auto a = core::IPAddr::Parse(text)) sources.push_back(a->Unmap());
      }
    }
    for (const auto& s : sources) out.addresses.push_back(s.String());
    std::sort(out.addresses.begin(), out.addresses.end());
    if (sources.empty()) {
      out.filter = "none";
      return out;
    }
    // The callback appends to `out` while the dump runs. If the dump then fails, the flows
    // gathered so far are dropped with `out` and only the error is returned.
    auto how = conntrack::DumpFlowsFrom(
        sources,
        [&](const conntrack::FlowDetail& d) {
          const conntrack::KernelFlow& f = d.flow;
          if (!f.has_orig || f.orig.dst.empty()) return;  // the accounting skips these too
          DrillFlow x;
          x.protocol = ProtocolName(f.orig.proto);
          x.destination = f.orig.dst.String();
          x.destination_port = f.orig.dport;
          // A negative tcp_state means there is none to name, and the state stays empty, as it
          // does for other protocols.
          if (f.orig.proto == IPPROTO_TCP && d.tcp_state >= 0) x.state = conntrack::TCPStateName(d.tcp_state);
          // Bit 1 has the value 2: a status of 0b1010 counts as replied, 0b1000 does not.
          x.replied = (d.status & (1u << 1)) != 0;  // IPS_SEEN_REPLY
          // Replies are sent to the translated address, so the destination port of the reply
          // direction is the port the customer holds outside. Without a reply tuple it stays 0,
          // and the flow is counted but adds no port.
          if (f.has_reply && !f.reply.dst.empty()) x.translated_port = f.reply.dport;
          out.flows.push_back(std::move(x));
        },
        ctx.token(), connections_ ? connections_(key) : 0);
    if (!how.ok()) return how.error();
    out.filter = *how == conntrack::DumpFilter::kKernel ? "kernel" : "daemon";
    return out;
  }

 private:
  std::function<std::vector<std::string>(const std::string&)> addresses_;
  std::function<uint64_t(const std::string&)> connections_;
};

class VPPFlowSource : public FlowSource {
 public:
  explicit VPPFlowSource(vppdet44::SessionDumper* dumper) : dumper_(dumper) {}

  core::Result<Listing> Flows(const std::string& key, const core::Context& ctx) override {
    Listing out;
    out.source = "vpp-det44";
    out.filter = "vpp";
    auto ip = core::IPAddr::Parse(key);
    // An IPv4-mapped address passes, as it is unmapped first. Interface ids and real IPv6
    // addresses end here with no addresses, which the handler turns into a 404.
    if (!ip || !ip->Unmap().Is4()) {
      out.filter = "none";  // det44 users are IPv4 addresses
      return out;
    }
    const core::IPAddr addr = ip->Unmap();
    out.addresses.push_back(addr.String());
    auto sessions = dumper_->DumpSessions(ctx, addr);
    if (!sessions.ok()) return sessions.error();
    for (const auto& s : *sessions) {
      DrillFlow f;
      // det44 keeps no protocol number: its state names it.
      const std::string_view state = vppdet44::SessionStateName(s.state);
      // rfind with position 0 tests for a prefix only: "tcp-syn-sent" gives "tcp". A state with
      // none of the three prefixes is reported as "unknown".
      f.protocol = state.rfind("tcp-", 0) == 0    ? "tcp"
                   : state.rfind("udp-", 0) == 0  ? "udp"
                   : state.rfind("icmp-", 0) == 0 ? "icmp"
                                                  : "unknown";
      f.destination = core::IPAddr::FromV4(s.ext_addr.data()).String();
      f.destination_port = s.ext_port;
      // Unlike the conntrack source, this one gives a state for every protocol, so here UDP and
      // ICMP flows are also grouped by state.
      f.state = std::string(state);
      // Only TCP says whether the other end answered: past its SYN, it did.
      f.replied = f.protocol == "tcp" && state != "tcp-syn-sent";
      f.translated_port = s.out_port;
      out.flows.push_back(std::move(f));
    }
    return out;
  }

 private:
  vppdet44::SessionDumper* dumper_;
};

}  // namespace

std::unique_ptr<FlowSource> NewVPPFlowSource(vppdet44::SessionDumper* dumper) {
  return std::make_unique<VPPFlowSource>(dumper);
}

std::string DrillDownJSON(const std::string& key, const std::string& gateway, const FlowSource::Listing& listing,
                          double seconds) {
  std::map<GroupKey, Group> groups;
  // One bit per port counts a port once however many flows share it. The set takes 8 KiB, which is
  // kept off the stack.
  auto all = std::make_unique<Ports>();
  for (const auto& f : listing.flows) {
    // The key's string views borrow from the flow inside the listing, so `f` must stay a
    // reference: views into a copy would dangle after the loop step. For a key already present,
    // try_emplace changes nothing and `first` stays with the earliest flow.
    auto [it, inserted] = groups.try_emplace(
        GroupKey{f.protocol, f.destination, f.destination_port, f.state, f.replied}, Group{&f, 0, {}});
    ++it->second.flows;
    // Port 0 (ICMP and the like) holds no port, as in the accounting.
    if (f.translated_port != 0) {
      it->second.ports.push_back(f.translated_port);
      all->set(f.translated_port);
    }
  }
  std::vector<Group*> order;
  order.reserve(groups.size());
  for (auto& [k, g] : groups) {
    std::sort(g.ports.begin(), g.ports.end());
    // unique only removes neighbours, hence the sort before it: 4000, 4001, 4000 becomes 4000,
    // 4001 and counts as two ports.
    g.ports.erase(std::unique(g.ports.begin(), g.ports.end()), g.ports.end());
    // Map nodes don't move, so these pointers hold for the rest of the function.
    order.push_back(&g);
  }
  // Largest first; the map's order (by key) breaks ties.
  std::stable_sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
    // Of two groups with 10 flows each, the one with more distinct ports comes first.
    return a->flows != b->flows ? a->flows > b->flows : a->ports.size() > b->ports.size();
  });
  core::JsonWriter w;
  w.BeginObject();
  w.Key("customer_ip").String(key);
  w.Key("gateway").String(gateway);
  w.Key("source").String(listing.source);
  w.Key("filter").String(listing.filter);
  w.Key("addresses").BeginArray();
  for (const auto& a : listing.addresses) w.String(a);
  w.EndArray();
  w.Key("flows").Uint(listing.flows.size());
  w.Key("ports").Uint(all->count());
  w.Key("groups").BeginArray();
  auto rest = std::make_unique<Ports>();
  uint64_t rest_flows = 0, rest_groups = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Group& g = *order[i];
    if (i >= kDrillGroups) {
      ++rest_groups;
      rest_flows += g.flows;
      // Ports of the remaining groups are merged, not added up: with 52 groups, port 5000 used by
      // both of the last two counts once under "other". For the same reason the port counts of the
      // groups can add up to more than the total.
      for (uint16_t p : g.ports) rest->set(p);
      continue;
    }
    w.BeginObject();
    w.Key("protocol").String(g.first->protocol);
    w.Key("destination").String(g.first->destination);
    w.Key("destination_port").Uint(g.first->destination_port);
    w.Key("state").String(g.first->state);
    w.Key("replied").Bool(g.first->replied);
    w.Key("flows").Uint(g.flows);
    w.Key("ports").Uint(g.ports.size());
    w.EndObject();
  }
  w.EndArray();
  w.Key("other").BeginObject();
  w.Key("groups").Uint(rest_groups);
  w.Key("flows").Uint(rest_flows);
  w.Key("ports").Uint(rest->count());
  w.EndObject();
  w.Key("seconds").Float(seconds);
  w.EndObject();
  return w.Take();
}

std::unique_ptr<FlowSource> NewConntrackFlowSource(
    std::function<std::vector<std::string>(const std::string& key)> addresses,
    std::function<uint64_t(const std::string& key)> connections) {
  return std::make_unique<ConntrackFlowSource>(std::move(addresses), std::move(connections));
}

http::HttpHandler DrillDownHandler(FlowSource* source, std::string gateway, core::Duration limit) {
  // Copies of the handler share this flag through the pointer, so the limit of one at a time holds
  // across all of them.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [=](const http::HttpRequest& req, http::HttpResponse& resp) {
    constexpr std::string_view kPrefix = "/customers/", kSuffix = "/flows";
    const std::string_view path = req.path;
    // Prefix and suffix are 11 and 6 characters, so "/customers//flows", with 17, has an empty
    // key, and 18 is the shortest path that passes. The check also keeps the length subtraction
    // below from wrapping around.
    if (path.size() <= kPrefix.size() + kSuffix.size()) return WriteJSONError(resp, 404, "no customer key in the path");
    auto key = http::PercentDecode(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
    if (!key) return WriteJSONError(resp, 400, "customer key is not valid percent-encoding");
    *key = CanonicalCustomerKey(*key);
    if (!req.query.empty()) return WriteJSONError(resp, 400, "unknown parameters: this route takes none");
    // One at a time: each is a walk of the kernel's table.
    if (busy->exchange(true)) return WriteJSONError(resp, 409, "another drill-down is running; try again");
    // Clears the flag on every way out, errors included. It must come after the exchange: a
    // request refused with 409 would otherwise clear the flag of the one still running.
    struct Release {
      std::atomic<bool>& b;
      ~Release() { b.store(false); }
    } release{*busy};

    // Ends at the time limit, or when the server shuts down.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
    // If the stop was already requested, the callback runs right here and the dump starts with a
    // cancelled context.
    std::stop_callback on_shutdown(req.stop, cancel);
    const auto started = std::chrono::steady_clock::now();
    // Declared outside the block so that the count survives it. The block's end destroys the
    // listing, which has to happen before its memory can be given back.
    size_t listed = 0;
    {
      auto listing = source->Flows(*key, ctx);
      // Read before cancel(), while the context still shows what ended the dump. It matters only
      // when the listing failed: one that completes just at the limit is still answered with 200.
      const bool timed_out = ctx.Err().Is(core::ErrDeadlineExceeded());
      cancel();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (!listing.ok()) {
        if (timed_out) return WriteJSONError(resp, 504, "drill-down took longer than its limit");
        return WriteJSONError(resp, 503, "drill-down failed: " + listing.error().message());
      }
      // A customer that has an address but no open flows doesn't match and gets a normal answer
      // with zero totals.
      if (listing->addresses.empty() && listing->flows.empty() && listing->filter == "none") {
        return WriteJSONError(resp, 404, "customer \"" + *key + "\" has no address to look up");
      }
      WriteJSON(resp, 200, DrillDownJSON(*key, gateway, *listing, seconds));
      listed = listing->flows.size();
    }
    // A large listing is gone (the answer holds its groups only): its memory goes back
    // to the system instead of staying in the allocator's free lists for good.
    if (listed >= kReleaseAfterFlows) health::ReleaseFreeMemory();
  };
}

}  // namespace portwarden::app
