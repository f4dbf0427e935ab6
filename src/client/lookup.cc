/*
 * Turns a lookup command line into one GET of the daemon's /journal and prints what comes back.
 * RunLookup sorts the arguments into options and positionals, checks them and has LookupTime bring
 * the time to UTC, all before the configuration is read or a connection made, so a bad command
 * line ends with status 2 and no request. After that point each failure goes to standard error
 * with status 1. The answer must be a JSON object with a string verdict before either form of
 * output is printed.
 */
#include "client/lookup.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "client/daemon_client.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/timefmt.h"
#include "http/query.h"

namespace portwarden::client {
namespace {

using nlohmann::json;

constexpr char kUsage[] =
    "usage: portwarden lookup ADDR [PORT] TIME [-proto tcp|udp] [-tolerance 2s] [-tz ZONE] [-json]\n"
    "                         [-config file] [-addr host:port]\n";

// A zone name as the time-zone database spells them ("UTC", "Europe/Stockholm"), and
// present in it. The name becomes a path: no "..", no leading slash.
bool KnownZone(const std::string& zone) {
  if (zone.empty() || zone.size() > 64 || zone.front() == '/' || zone.back() == '/' ||
      zone.find("..") != std::string::npos) {
    return false;
  }
  for (char c : zone) {
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // bytes of 0x80 and up.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
  }
  // S_ISREG turns down directories: "Europe" passes the character check and exists, but it is a
  // folder of zones.
  struct stat st {};
  return ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool LookupTime(const std::string& text, const std::string& zone, std::string& utc, std::string& err) {
  // With an offset in the text the zone plays no part; it is not even checked.
  if (auto t = core::ParseRFC3339(text); t.ok()) {
    utc = core::FormatRFC3339NanoUTC(*t);
    return true;
  }
  // Without an offset: a local time, which needs its zone.
  std::tm tm{};
  // Set by %n to the number of characters read. Neither %n nor the skipped "T" or space counts in
  // sscanf's result, so a full match is 6.
  int n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &n) != 6) {
    err = "TIME \"" + Safe(text) + "\" is not an RFC 3339 time such as 2026-12-14T10:02:17Z";
    return false;
  }
  // For "2026-12-14T10:02:17.25" n is 19, which leaves ".25". What is left must be a dot and at
  // least one digit; other trailing text is refused, not dropped.
  std::string fraction = text.substr(n);
  if (!fraction.empty() &&
      (fraction[0] != '.' || fraction.size() < 2 || fraction.find_first_not_of("0123456789", 1) != std::string::npos)) {
    err = "TIME \"" + Safe(text) + "\" is not an RFC 3339 time such as 2026-12-14T10:02:17Z";
    return false;
  }
  if (zone.empty()) {
    err = "TIME \"" + Safe(text) + "\" has no offset: add one (Z for UTC) or name its zone with -tz";
    return false;
  }
  if (!KnownZone(zone)) {
    err = "-tz \"" + Safe(zone) + "\" is not a zone of the time-zone database (such as Europe/Stockholm)";
    return false;
  }
  // This process does nothing else meanwhile: its own zone may be set for the one
  // conversion.
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Negative lets mktime find out from the zone whether summer time applies; 0 would put summer
  // times off by the daylight shift.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) {
    err = "TIME \"" + Safe(text) + "\" does not exist in " + zone;
    return false;
  }
  std::tm out{};
  ::gmtime_r(&secs, &out);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &out);
  // The fraction never goes through time_t, which holds whole seconds; it is put back as typed.
  // 10:02:17.25 on 2026-12-14 in Europe/Stockholm, an hour ahead of UTC in winter, gives
  // 2026-12-14T09:02:17.25Z.
  utc = std::string(buf) + fraction + "Z";
  return true;
}

int RunLookup(const std::vector<std::string>& args) {
  std::string config = config::kDefaultConfigPath, addr_opt, proto = "tcp", tolerance = "2s", zone;
  bool as_json = false;
  std::vector<std::string> positional;
  auto usage = [](const std::string& err) {
    std::fprintf(stderr, "portwarden: %s\n%s", err.c_str(), kUsage);
    return 2;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name, value;
    const bool has = SplitOption(a, name, value);
    // Handled before the value is fetched, so "-json ADDR" leaves ADDR as a positional.
    if (name == "json") {
      as_json = true;
      continue;
    }
    std::string* dest = name == "config"      ? &config
                        : name == "addr"      ? &addr_opt
                        : name == "proto"     ? &proto
                        : name == "tolerance" ? &tolerance
                        : name == "tz"        ? &zone
                                              : nullptr;
    if (!dest) return usage("unknown option -" + Safe(name));
    if (!has) {
      if (i + 1 >= args.size()) return usage("option -" + name + " needs a value");
      // The next argument is taken even when it starts with a dash, and the loop then steps past
      // it.
      value = args[++i];
    }
    *dest = value;
  }
  // "ADDR TIME" becomes ADDR, "", TIME, so the time is at index 2 in both forms and an empty port
  // stands for any port.
  if (positional.size() == 2) positional.insert(positional.begin() + 1, "");  // the whole address
  if (positional.size() != 3) return usage("lookup needs ADDR [PORT] TIME");
  if (proto != "tcp" && proto != "udp") return usage("-proto must be tcp or udp");
  // Parsed only to check it; the daemon gets the text as typed.
  if (auto d = core::ParseDuration(tolerance); !d.ok() || d->count() < 0) {
    return usage("-tolerance \"" + Safe(tolerance) + "\" is not a duration such as 2s");
  }
  std::string time, err;
  if (!LookupTime(positional[2], zone, time, err)) return usage(err);

  Target t;
  if (!ResolveTarget(config, addr_opt, t, err)) {
    std::fprintf(stderr, "portwarden: %s\n", err.c_str());
    return 1;
  }
  // An empty port leaves the parameter out altogether. proto goes in unencoded because it can only
  // be tcp or udp here.
  const std::string path = "/journal?addr=" + http::PercentEncode(positional[0], true) +
                           (positional[1].empty() ? "" : "&port=" + http::PercentEncode(positional[1], true)) +
                           "&proto=" + proto + "&time=" + http::PercentEncode(time, true) +
                           "&tolerance=" + http::PercentEncode(tolerance, true);
  std::string body;
  // debug sends the profiling credentials when they are configured, otherwise those of http_auth.
  const long status = Get(t, path, body, err, /*debug=*/true);
  if (status == 0) {
    std::fprintf(stderr, "portwarden: %s\n", Safe(err).c_str());
    return 1;
  }
  if (status == 404) {
    std::fprintf(stderr, "portwarden: the daemon keeps no journal (set journal.enabled)\n");
    return 1;
  }
  if (status != 200) {
    std::fprintf(stderr, "portwarden: %s\n", ErrorText(body, status).c_str());
    return 1;
  }
  // With exceptions off, a body that is not JSON gives a discarded value, which fails the
  // is_object test below.
  const json a = json::parse(body, nullptr, false);
  if (!a.is_object() || !a.contains("verdict") || !a["verdict"].is_string()) {
    std::fprintf(stderr, "portwarden: unexpected answer from %s: not a journal answer\n", t.base.c_str());
    return 1;
  }
  if (as_json) {
    std::printf("%s\n", a.dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    return 0;
  }
  // An interval whose end is null or missing shows as "(held)"; values that are not strings, such
  // as a count of customers, are shown as their JSON text.
  auto text = [](const json& v) {
    return v.is_string() ? Safe(v.get<std::string>()) : v.is_null() ? std::string("(held)") : Safe(v.dump());
  };
  std::printf("%s:%s/%s at %s (+/- %s): %s\n", Safe(positional[0]).c_str(),
              positional[1].empty() ? "*" : Safe(positional[1]).c_str(), proto.c_str(), time.c_str(),
              Safe(tolerance).c_str(), text(a["verdict"]).c_str());
  if (a.contains("customers")) std::printf("customers: %s\n", text(a["customers"]).c_str());
  // Named so that the references below can bind to it without a copy. The contains tests are
  // needed because a is const, and [] on a const object must not be given a missing key.
  const json none = json::array();
  const json& intervals = a.contains("intervals") ? a["intervals"] : none;
  if (!intervals.empty()) {
    std::printf("%-40s %-32s %-32s %s\n", "CUSTOMER", "START", "END", "FLAGS");
    for (const auto& iv : intervals) {
      std::string flags;
      for (const auto& f : iv.value("flags", json::array())) flags += (flags.empty() ? "" : ",") + text(f);
      std::printf("%-40s %-32s %-32s %s\n", text(iv.value("customer", json())).c_str(),
                  text(iv.value("start", json())).c_str(), text(iv.value("end", json())).c_str(), flags.c_str());
    }
  }
  // Gaps are printed even when no interval was found, so the operator can see that part of the
  // time was not watched.
  for (const auto& g : a.contains("gaps") ? a["gaps"] : none) {
    std::printf("not watched %s to %s: %s\n", text(g.value("start", json())).c_str(),
                text(g.value("end", json())).c_str(), text(g.value("reason", json())).c_str());
  }
  return 0;
}

}  // namespace portwarden::client
