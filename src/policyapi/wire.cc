/*
 * Converts between the policy service's JSON and the program's records. Decoding parses the body
 * into a document tree, checks the types from the outside in and collects the targets, so an error
 * returns no partial list. Encoding skips the tree and writes fields straight to a JSON writer, so
 * the order of the calls is the order of the keys.
 */
#include "policyapi/wire.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>

#include "core/json.h"
#include "core/strings.h"

namespace portwarden::policyapi {

using core::Error;
using nlohmann::ordered_json;

namespace {

// The value of the last member whose key matches `key` without regard to case.
const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  // The scan goes on after a match, so "targets" followed by "Targets" yields the second. This
  // relies on ordered_json keeping insertion order; a sorted object would put "Targets" first. The
  // result points into obj and is null when nothing matches.
  const ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (core::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string TypeName(const ordered_json& v) { return v.type_name(); }

core::Result<uint32_t> PortsPerHost(const ordered_json& v) {
  if (v.is_null()) return uint32_t{0};
  // Negative numbers and those written with a fraction or exponent are not unsigned here, so -1
  // and 1000.0 both reach the last error, as does 4294967296.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (!v.is_number()) {
    return Error::New("targets: ports_per_host is a " + TypeName(v) + ", not a number");
  }
  return Error::New("targets: ports_per_host " + v.dump() + " is not a whole number from 0 to 4294967295");
}

}  // namespace

core::Result<std::vector<core::Target>> DecodeTargets(std::string_view body) {
  ordered_json doc;
  try {
    // One JSON value is read; whatever follows it is left unread, not an error.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const ordered_json::exception& e) {
    // An empty body also ends here, as it holds no JSON value.
    return Error::New(std::string("targets: malformed JSON: ") + e.what());
  }
  std::vector<core::Target> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error::New("targets: the response is a " + TypeName(doc) + ", not an object");
  const ordered_json* list = Member(doc, "targets");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Error::New("targets: \"targets\" is a " + TypeName(*list) + ", not an array");
  out.reserve(list->size());
  for (const auto& entry : *list) {
    if (entry.is_null()) continue;  // an empty entry has no address
    if (!entry.is_object()) return Error::New("targets: an entry is a " + TypeName(entry) + ", not an object");
    std::string addr;
    if (const ordered_json* a = Member(entry, "inside_addr"); a != nullptr && !a->is_null()) {
      if (!a->is_string()) return Error::New("targets: inside_addr is a " + TypeName(*a) + ", not a string");
      addr = a->get<std::string>();
    }
    uint32_t pph = 0;
    if (const ordered_json* p = Member(entry, "ports_per_host")) {
      // Checked before the address is parsed, so a bad ports_per_host fails the response even in
      // an entry whose address would have been dropped.
      auto n = PortsPerHost(*p);
      if (!n.ok()) return n.error();
      pph = *n;
    }
    auto ip = core::IPAddr::Parse(addr);
    if (!ip) continue;  // not an address: dropped, the rest still counts
    out.push_back(core::Target{*ip, pph});
  }
  return out;
}

std::string EncodeBatch(const core::Batch& b) {
  core::JsonWriter w;
  w.BeginObject();
  w.Key("bng").String(b.bng);
  w.Key("window_start").TimeValue(b.window_start);
  w.Key("window_end").TimeValue(b.window_end);
  // Written even when there are no observations, so the key is present in every batch.
  w.Key("observations").BeginArray();
  for (const auto& o : b.observations) {
    w.BeginObject();
    w.Key("inside_addr").String(o.inside_addr);
    w.Key("ports_used_peak").Uint(o.ports_used_peak);
    w.Key("sessions_used_peak").Uint(o.sessions_used_peak);
    w.Key("ports_per_host").Uint(o.ports_per_host);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace portwarden::policyapi
