// A customer's persisted state as the store keeps it: one JSON object a record, its
// keys read whatever their case.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/json.h"
#include "storage/kvstore.h"

namespace portwarden::storage {

// Keys are written in lower case, and last_exhaustion_timestamp goes under the shorter
// last_exhaustion. DecodeCustomerState matches these same spellings and skips names it does not
// know, so renaming a key here alone would drop the field on reading without an error.
std::string EncodeCustomerState(const CustomerState& s) {
  core::JsonWriter w;
  w.BeginObject()
      .Key("ip")
      .String(s.ip)
      .Key("address_family")
      .String(s.address_family)
      .Key("hwm_overall")
      .Uint(s.hwm_overall)
      .Key("exhaustion_count")
      .Uint(s.exhaustion_count)
      .Key("last_exhaustion")
      .TimeValue(s.last_exhaustion_timestamp)
      .Key("last_seen")
      .TimeValue(s.last_seen)
      .Key("pba_limit")
      .Uint(s.pba_limit)
      .EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// Fields start from the defaults of CustomerState, so an absent key is no error, but a known key
// holding null or the wrong type fails the whole decode.
core::Result<CustomerState> DecodeCustomerState(std::string_view value) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(value);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("decoding customer state: ") + e.what());
  }
  if (!j.is_object()) return core::Error::New("decoding customer state: not an object");
  CustomerState s;
  auto lower = [](std::string k) {
    // std::tolower is undefined for most negative values, hence the unsigned char parameter for
    // bytes above 127.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k;
  };
  auto u32 = [](const nlohmann::json& v, const std::string& k) -> core::Result<uint32_t> {
    // Negative numbers, fractions and quoted digits stop here; the range test below then turns
    // away 4294967296, which the cast would otherwise cut to 0.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      return core::Error::New("decoding customer state: " + k + " is not an unsigned number");
    }
    uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return core::Error::New("decoding customer state: " + k + " out of range");
    return static_cast<uint32_t>(n);
  };
  // Keys come in byte order, so when a record holds both "IP" and "ip" the lower-case one is
  // visited last and wins.
  for (const auto& [key, v] : j.items()) {
    const std::string k = lower(key);
    if (k == "ip" || k == "address_family") {
      if (!v.is_string()) return core::Error::New("decoding customer state: " + key + " is not a string");
      (k == "ip" ? s.ip : s.address_family) = v.get<std::string>();
    } else if (k == "hwm_overall" || k == "exhaustion_count" || k == "pba_limit") {
      auto n = u32(v, key);
      if (!n.ok()) return n.error();
      (k == "hwm_overall" ? s.hwm_overall : k == "exhaustion_count" ? s.exhaustion_count : s.pba_limit) = *n;
    } else if (k == "last_exhaustion" || k == "last_seen") {
      if (!v.is_string()) return core::Error::New("decoding customer state: " + key + " is not a time");
      auto t = core::ParseRFC3339(v.get<std::string>());
      if (!t.ok()) return t.error();
      (k == "last_exhaustion" ? s.last_exhaustion_timestamp : s.last_seen) = *t;
    }
  }
  return s;
}

}  // namespace portwarden::storage
