/*
 * Lays out the daemon's JSON as text lines whose widths are counted in bytes. Num, U and D test a
 * field's type before reading it, so a missing counter becomes "-" or 0 and does not throw.
 * FlowLines builds each row from Pad columns and cuts the finished line with Fit.
 */
#include "client/tables.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "http/query.h"

namespace portwarden::client {

using nlohmann::json;

std::string PathKey(const std::string& key) { return http::PercentEncode(key); }

std::string Fit(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  return s;
}

std::string Pad(const std::string& s, size_t width, bool right) {
  std::string f = Fit(s, width);
  // Fit has already cut the text, so this subtraction cannot wrap below zero.
  std::string pad(width - f.size(), ' ');
  return right ? pad + f : f + pad;
}

std::string Num(const json& v) {
  // Integers go first because is_number is true for them too, and 12 would come out as "12.0".
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v.get<double>());
    return buf;
  }
  return "-";
}

uint64_t U(const json& o, const char* name) {
  return o.contains(name) && o[name].is_number() ? o[name].get<uint64_t>() : 0;
}

double D(const json& o, const char* name) {
  return o.contains(name) && o[name].is_number() ? o[name].get<double>() : 0;
}

std::vector<std::string> FlowLines(const json& f, size_t width) {
  std::vector<std::string> out;
  out.push_back(Fit("flows " + std::to_string(U(f, "flows")) + ", ports " + std::to_string(U(f, "ports")) + " (from " +
                        f.value("source", "") + ", filtered by " + f.value("filter", "") + ")",
                    width));
  // The columns add up to 78 bytes and must match the group rows below; a narrower width loses
  // PORTS first.
  out.push_back(
      Fit(Pad("PROTO", 6) + Pad("DESTINATION", 40) + Pad("STATE", 16) + Pad("FLOWS", 8, true) + Pad("PORTS", 8, true),
          width));
  for (const auto& g : f.value("groups", json::array())) {
    std::string state = g.value("state", "");
    // The short form keeps both words within the 16-byte column: "SYN_SENT unrepl" is 15. A group
    // without the field counts as unreplied.
    if (!g.value("replied", false)) state += state.empty() ? "unreplied" : " unrepl";
    std::string dst = g.value("destination", "");
    // A colon means IPv6; without brackets the port would read as part of the address.
    if (dst.find(':') != std::string::npos) dst = "[" + dst + "]";
    out.push_back(Fit(Pad(g.value("protocol", ""), 6) + Pad(dst + ":" + std::to_string(U(g, "destination_port")), 40) +
                          Pad(state, 16) + Pad(std::to_string(U(g, "flows")), 8, true) +
                          Pad(std::to_string(U(g, "ports")), 8, true),
                      width));
  }
  // Totals for the groups not listed one by one; without the field the count is 0 and no line is
  // added.
  const json other = f.value("other", json::object());
  if (U(other, "groups") > 0) {
    out.push_back(Fit("... " + std::to_string(U(other, "groups")) + " more groups: " +
                          std::to_string(U(other, "flows")) + " flows, " + std::to_string(U(other, "ports")) + " ports",
                      width));
  }
  return out;
}

}  // namespace portwarden::client
