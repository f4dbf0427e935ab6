/*
 * Answers who held an address and port at a given time, and feeds the journal the det44 mappings.
 * JournalHandler reads its parameters in any order, requires an address and a time, runs one
 * lookup and logs who asked before it writes the verdict, intervals and gaps. WatchMaps is a
 * separate loop that reads the mappings from the dumper, reports every successful or failed read
 * to the journal and sleeps between rounds until its context ends. The two share nothing but the
 * journal they are given.
 */
#include "app/journal.h"

#include <charconv>
#include <set>

#include "core/duration.h"
#include "core/json.h"
#include "http/basic_auth.h"
#include "http/query.h"

namespace portwarden::app {
namespace {

constexpr core::Duration kDefaultTolerance = std::chrono::seconds(2);
constexpr core::Duration kMaxTolerance = std::chrono::hours(1);

void WriteTime(core::JsonWriter& w, core::Time t) {
  // A zero time stands for "not set" and becomes null, which is how a hold without an end appears
  // in the answer.
  if (core::IsZero(t)) {
    w.Null();
  } else {
    w.String(core::FormatRFC3339NanoUTC(t));
  }
}

// Seconds from `t` to the interval (0 within it).
double Distance(const journal::Interval& iv, core::Time t) {
  // Both bounds belong to the interval, and one without an end has no upper bound. For 10:00:00 to
  // 10:05:00, a query at 10:05:03 gives 3 and one at 09:59:58 gives 2.
  core::Duration d{0};
  if (t < iv.start) {
    d = iv.start - t;
  } else if (!core::IsZero(iv.end) && t > iv.end) {
    d = t - iv.end;
  }
  return std::chrono::duration<double>(d).count();
}

std::string ProtoName(uint8_t p) { return p == 17 ? "udp" : "tcp"; }

}  // namespace

http::HttpHandler JournalHandler(journal::Journal* j, core::Logger* logger) {
  return [j, logger](const http::HttpRequest& req, http::HttpResponse& resp) {
    auto params = http::ParseQuery(req.query);
    if (!params) return http::WriteJSONError(resp, 400, "query is not valid percent-encoding");
    std::optional<core::IPAddr> addr;
    // -1 marks a missing port. A given port must be at least 1, so the sign alone later chooses
    // between the two lookups.
    int port = -1;
    uint8_t proto = 6;
    std::optional<core::Time> time;
    core::Duration tolerance = kDefaultTolerance;
    auto bad = [&](std::string_view name, std::string_view why) {
      http::WriteJSONError(resp, 400, "invalid parameter \"" + std::string(name) + "\": " + std::string(why));
    };
    // Repeated parameters overwrite each other, the last one counting. Missing ones can only be
    // noticed after the loop.
    for (const auto& [name, value] : *params) {
      if (name == "addr") {
        addr = core::IPAddr::Parse(value);
        if (!addr) return bad(name, "not an IP address");
      } else if (name == "port") {
        auto r = std::from_chars(value.data(), value.data() + value.size(), port);
        // The end pointer must reach the end of the value, or "80abc" would pass as 80.
        if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || port < 1 || port > 65535) {
          return bad(name, "must be an integer from 1 to 65535");
        }
      } else if (name == "proto") {
        if (value == "tcp") {
          proto = 6;
        } else if (value == "udp") {
          proto = 17;
        } else {
          return bad(name, "must be tcp or udp");
        }
      } else if (name == "time") {
        auto t = core::ParseRFC3339(value);
        if (!t.ok()) return bad(name, "must be an RFC 3339 time with its offset, such as 2026-12-14T10:02:17Z");
        time = *t;
      } else if (name == "tolerance") {
        auto d = core::ParseDuration(value);
        // Both ends are allowed: "0s" asks for the exact time, and "3601s" is refused.
        if (!d.ok() || d->count() < 0 || *d > kMaxTolerance) return bad(name, "must be a duration from 0s to 1h");
        tolerance = *d;
      } else {
        return http::WriteJSONError(resp, 400,
                                    "unknown parameter \"" + name + "\": use addr, port, proto, time and tolerance");
      }
    }
    if (!addr) return http::WriteJSONError(resp, 400, "missing parameter \"addr\"");
    if (!time) return http::WriteJSONError(resp, 400, "missing parameter \"time\"");

    // Without a port: how many customers held any port of the address.
    auto answer = port < 0 ? j->LookupAddress(*addr, proto, *time, tolerance)
                           : j->Lookup(journal::PortKey{*addr, proto, static_cast<uint16_t>(port)}, *time, tolerance);
    // Names the client for the log lines only. The user is whatever the header carries; no
    // password is compared here.
    std::string who = req.remote_addr;
    if (auto creds = http::ParseBasicAuth(req.Header("Authorization"))) who += " user " + creds->user;
    if (!answer.ok()) {
      if (logger) logger->Error("Journal lookup failed", {{"client", who}, core::ErrorField(answer.error())});
      // The cause goes to the log, and the client gets a general message.
      return http::WriteJSONError(resp, 500, "the journal could not be read");
    }
    if (logger) {
      logger->Info("Journal lookup", {{"client", who},
                                      {"addr", addr->Unmap().String()},
                                      {"port", port < 0 ? std::string("any") : std::to_string(port)},
                                      {"proto", ProtoName(proto)},
                                      {"time", core::FormatRFC3339NanoUTC(*time)},
                                      {"verdict", answer->verdict}});
    }
    core::JsonWriter w;
    w.BeginObject();
    w.Key("verdict").String(answer->verdict);
    w.Key("addr").String(addr->Unmap().String());
    if (port >= 0) {
      w.Key("port").Int(port);
    } else {
      w.Key("port").Null();
    }
    w.Key("proto").String(ProtoName(proto));
    w.Key("time");
    WriteTime(w, *time);
    w.Key("tolerance").String(core::FormatDuration(tolerance));
    if (port < 0) {
      // An address's holds can be many: their count and the customers', not a list.
      std::set<std::string> customers;
      // The set counts each customer once: three holds by two customers give "customers" 2 and
      // "holds" 3.
      for (const journal::Interval& iv : answer->intervals) customers.insert(iv.customer.Unmap().String());
      w.Key("customers").Uint(customers.size());
      w.Key("holds").Uint(answer->intervals.size());
      // Emptying the list keeps "intervals" in the answer as an empty array, so both kinds of
      // lookup have that key.
      answer->intervals.clear();
    }
    w.Key("intervals").BeginArray();
    for (const journal::Interval& iv : answer->intervals) {
      w.BeginObject();
      w.Key("customer").String(iv.customer.Unmap().String());
      w.Key("start");
      WriteTime(w, iv.start);
      w.Key("end");
      WriteTime(w, iv.end);
      w.Key("flags").BeginArray();
      for (const auto& f : journal::FlagNames(iv.flags)) w.String(f);
      w.EndArray();
      w.Key("distance_seconds").Float(Distance(iv, *time));
      w.EndObject();
    }
    w.EndArray();
    w.Key("gaps").BeginArray();
    for (const journal::Gap& g : answer->gaps) {
      w.BeginObject();
      w.Key("start");
      WriteTime(w, g.start);
      w.Key("end");
      WriteTime(w, g.end);
      w.Key("reason").String(g.reason);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    http::WriteJSON(resp, 200, w.Take());
  };
}

}  // namespace portwarden::app

namespace portwarden::app {

// The first read happens at once, not after an interval. `failing` limits the log to one line when
// reads begin to fail and one when they work again, while the journal is told of each round.
void WatchMaps(const core::Context& ctx, vppdet44::BinapiDumper* dumper, journal::Journal* j, core::Duration interval,
               core::Logger* logger) {
  bool failing = false;
  std::vector<journal::DetMap> last;
  do {
    auto maps = dumper->DumpMaps(ctx);
    const core::Time now = core::SystemClock().Now();
    if (!maps.ok()) {
      // A read cut short by shutdown says nothing about the mappings, so it is not recorded as
      // unread.
      if (ctx.Done()) return;
      j->MapsUnread(now);
      if (!failing) logger->Warn("Journal: det44 mappings not read", {core::ErrorField(maps.error())});
      failing = true;
      // In a do-while loop this jumps to the condition, so a failed round also sleeps before the
      // next try.
      continue;
    }
    if (failing) logger->Info("Journal: det44 mappings read again");
    failing = false;
    std::vector<journal::DetMap> seen;
    for (const auto& m : *maps) {
      auto host = [](const vppdet44::IP4Address& a) {
        return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 | a.bytes[3];
      };
      seen.push_back(
          journal::DetMap{host(m.in_addr), m.in_plen, host(m.out_addr), m.out_plen, m.sharing_ratio, m.ports_per_host});
    }
    // Said once the journal has them, so that whoever reads the line can ask for them.
    const bool changed = seen != last;
    j->MapsSeen(seen, now);
    if (changed) logger->Info("Journal: det44 mappings changed", {{"mappings", static_cast<int>(seen.size())}});
    last = std::move(seen);
  } while (!core::SystemClock().Sleep(ctx, interval));
}

}  // namespace portwarden::app
