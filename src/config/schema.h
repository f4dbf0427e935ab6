#pragma once
// Every configuration key, declared once: its dotted path, the type it holds (by
// where it goes in Config), the default the loader fills in when it is left at zero,
// and, for a key nothing uses, why. The loader reads by it, its messages name keys by
// its paths, and the configuration check finds unknown keys and keys without effect
// by it. Bounds and rules between keys are the validation's (validate.cc).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace portwarden::config {

// Where a value of type T goes in a record R.
template <class R, class T>
using Slot = T& (*)(R&);
template <class R>
using Target = std::variant<Slot<R, std::string>, Slot<R, bool>, Slot<R, int64_t>, Slot<R, uint32_t>, Slot<R, double>,
                            Slot<R, Duration>, Slot<R, std::vector<std::string>>>;

// What a key left at zero (empty text, 0) becomes once loaded; monostate: stays.
using ZeroDefault = std::variant<std::monostate, std::string_view, int64_t, Duration>;

struct Key {
  std::string_view path;  // "performance.num_shards"; its sections are the prefixes
  Target<Config> target;
  ZeroDefault zero_default{};
  std::string_view no_effect{};  // empty: the daemon uses it; otherwise why it does not
};

// A key of each entry of a section of named entries ("customers.<name>.ip_range").
template <class E>
struct EntryKey {
  std::string_view name;
  Target<E> target;
};

// The keys in the order the loader reads them.
const std::vector<Key>& Keys();
// The sections of named entries and their entries' keys.
inline constexpr std::string_view kCustomersSection = "customers";
inline constexpr std::string_view kVLANCustomersSection = "vlan_customers";
const std::vector<EntryKey<CustomerConfig>>& CustomerKeys();
const std::vector<EntryKey<VLANCustomerConfig>>& VLANCustomerKeys();

// The names a mapping at `section` ("" for the top; "customers.*" for any entry) may
// hold, in declaration order.
std::vector<std::string> KnownKeys(std::string_view section);
// The sections that hold keys (not the entry sections), parents before children.
std::vector<std::string> Sections();

}  // namespace portwarden::config
