/*
 * Turns YAML text into a checked Config, or into one error that names the place and key at fault.
 * LoadFromString parses the text, and Parse walks the schema's key table, where each row leads to
 * a field whose type selects the reader. The readers report a bad value by throwing TypeError,
 * which LoadFromString turns into an ordinary Error, so it does not leave this code. Zero defaults
 * are filled next and the cross-field checks run last, since they rely on the filled values. Load
 * does the same for a file, after ReadFile has checked its kind and size.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>
#include <variant>

#include "config/schema.h"
#include "core/duration.h"
#include "core/quote.h"

namespace portwarden::config {
namespace {

using core::Quote;
using core::Result;

// A failure while reading a typed value from the YAML tree; carries the node's place.
struct TypeError {
  std::string message;
};

std::string Where(const YAML::Node& n) {
  // yaml-cpp counts lines and columns from 0 and marks a node without a place with a negative
  // line; people count from 1, hence the additions.
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

[[noreturn]] void Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
  throw TypeError{Where(n) + key + ": " + what};
}

void RequireScalar(const YAML::Node& n, const std::string& key, const char* kind) {
  if (!n.IsScalar()) Fail(n, key, std::string("expected ") + kind);
}

void ReadText(const YAML::Node& n, const std::string& key, std::string& out) {
  // A missing or null value leaves `out` alone, so the field keeps the initialiser it has in
  // Config. The other readers follow the same rule.
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "text");
  // Takes the scalar's text as written, so an unquoted 007 or true stays that text in a text
  // field.
  out = n.Scalar();
}

// A scalar read as T; `kind` names what it must be ("an integer", "a number").
template <class T>
void ReadAs(const YAML::Node& n, const std::string& key, T& out, const std::string& kind) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, kind.c_str());
  try {
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    Fail(n, key, "cannot read " + Quote(n.Scalar()) + " as " + kind);
  }
}

void ReadBool(const YAML::Node& n, const std::string& key, bool& out) { ReadAs(n, key, out, "true or false"); }
void ReadInt(const YAML::Node& n, const std::string& key, int64_t& out) { ReadAs(n, key, out, "an integer"); }
void ReadU32(const YAML::Node& n, const std::string& key, uint32_t& out) {
  ReadAs(n, key, out, "an integer from 0 to 4294967295");
}
void ReadDouble(const YAML::Node& n, const std::string& key, double& out) { ReadAs(n, key, out, "a number"); }

void ReadDuration(const YAML::Node& n, const std::string& key, Duration& out) {
  if (!n || n.IsNull()) return;
  RequireScalar(n, key, "a duration such as 30s");
  const std::string& text = n.Scalar();
  // `poll_interval: 30` converts to a double and is refused with a hint about the unit, while
  // `30s` fails that conversion and goes on to ParseDuration. A quoted "30" skips this test and is
  // left to ParseDuration.
  if (n.Tag() == "?") {  // a plain (unquoted) scalar: a bare number is not a duration
    bool number = false;
    try {
      (void)n.as<double>();
      number = true;
    } catch (const YAML::Exception&) {
    }
    if (number) {
      Fail(n, key, "cannot read the number " + text + " as a duration (give a unit, such as 30s)");
    }
  }
  auto d = core::ParseDuration(text);
  if (!d.ok()) Fail(n, key, d.error().message());
  out = *d;
}

// Appends to `out` without clearing it, so the list has to start empty. A null item becomes an
// empty text, and a bad one is reported with its index, counted from 0, as in
// http_auth.allowed_cidrs[1].
void ReadTextList(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Fail(n, key, "expected a list of text");
  for (size_t i = 0; i < n.size(); ++i) {
    std::string v;
    ReadText(n[i], key + "[" + std::to_string(i) + "]", v);
    out.push_back(std::move(v));
  }
}

// One overload for each field type a schema row can point at. ReadInto relies on overload
// resolution alone, so a field of a new type needs a reader here.
void ReadValue(const YAML::Node& n, const std::string& key, std::string& out) { ReadText(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, bool& out) { ReadBool(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, int64_t& out) { ReadInt(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, uint32_t& out) { ReadU32(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, double& out) { ReadDouble(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, Duration& out) { ReadDuration(n, key, out); }
void ReadValue(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  ReadTextList(n, key, out);
}

// The variant holds an accessor; calling it on the record gives a reference to the field, and that
// reference's type picks the ReadValue overload.
template <class R>
void ReadInto(const YAML::Node& n, const std::string& key, const Target<R>& target, R& record) {
  std::visit([&](auto slot) { ReadValue(n, key, slot(record)); }, target);
}

// The node at a dotted path below `node` (`done` of it already walked, for
// messages); undefined when a section on the way is absent or null. A section that
// is there must be a mapping.
YAML::Node NodeAt(const YAML::Node& node, std::string_view path, size_t done = 0) {
  // For prometheus.customer_series.top the dots are at 10 and 26, so the calls start at 0, 11 and
  // 27 and look up one name each. With no dot left, substr cuts the oversized length to the end of
  // the path.
  const size_t dot = path.find('.', done);
  const YAML::Node child = node[std::string(path.substr(done, dot - done))];
  if (dot == std::string_view::npos) return child;
  // The readers take this empty node as a missing value, so every key below an absent section
  // keeps its default.
  if (!child || child.IsNull()) return YAML::Node();
  if (!child.IsMap()) Fail(child, std::string(path.substr(0, dot)), "expected a mapping");
  return NodeAt(child, path, dot + 1);
}

// Entry names are free text and may contain dots, so they are looked up directly and not through
// NodeAt. An entry with no body, such as `acme:`, is still added, with its fields at their
// defaults.
template <class Entry>
void ReadEntries(const YAML::Node& root, std::string_view section, const std::vector<EntryKey<Entry>>& keys,
                 std::map<std::string, Entry>& out) {
  const std::string key(section);
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Fail(n, key, "expected a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out a proxy whose nodes die with the statement.
    const YAML::Node name_node = it->first;
    const YAML::Node v = it->second;
    if (!name_node.IsScalar()) Fail(name_node, key, "expected entry names as keys");
    std::string name = name_node.Scalar();
    if (out.count(name)) continue;  // a repeated key: the first one stands
    Entry e;
    const std::string where = key + "." + name;
    if (v && !v.IsNull() && !v.IsMap()) Fail(v, where, "expected a mapping");
    for (const auto& k : keys) {
      ReadInto(v && !v.IsNull() ? v[std::string(k.name)] : YAML::Node(), where + "." + std::string(k.name), k.target,
               e);
    }
    out.emplace(std::move(name), std::move(e));
  }
}

// An empty document is accepted and leaves the Config at its defaults; a list or a plain value at
// the top is refused.
void Parse(const YAML::Node& root, Config& c) {
  if (root && !root.IsNull() && !root.IsMap()) Fail(root, "document", "expected a mapping");
  if (!root || root.IsNull()) return;
  for (const Key& k : Keys()) ReadInto(NodeAt(root, k.path), std::string(k.path), k.target, c);
  ReadEntries(root, kCustomersSection, CustomerKeys(), c.customers);
  ReadEntries(root, kVLANCustomersSection, VLANCustomerKeys(), c.vlan_customers);
}

// Keys left at zero take their declared defaults.
void FillZeroDefaults(Config& c) {
  for (const Key& k : Keys()) {
    std::visit(
        [&](auto slot) {
          auto& field = slot(c);
          using T = std::remove_reference_t<decltype(field)>;
          // The default must have exactly the field's type, otherwise get_if gives null and the
          // field stays as it is. A zero written in the file is replaced too: num_shards: 0
          // becomes 16. Booleans, doubles and lists are not touched.
          if constexpr (std::is_same_v<T, std::string>) {
            const auto* d = std::get_if<std::string_view>(&k.zero_default);
            if (d && field.empty()) field = std::string(*d);
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, Duration>) {
            const auto* d = std::get_if<T>(&k.zero_default);
            if (d && field == T{}) field = *d;
          }
        },
        k.target);
  }
}

}  // namespace

Result<ConfigPtr> LoadFromString(const std::string& yaml) {
  auto c = std::make_shared<Config>();
  try {
    Parse(YAML::Load(yaml), *c);
  } catch (const TypeError& e) {
    return Error::Wrap("parsing config", Error::New(e.message));
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.line >= 0 ? "line " + std::to_string(e.mark.line + 1) + ", column " +
                                               std::to_string(e.mark.column + 1) + ": "
                                         : "";
    // Built from msg and mark, because what() already carries the library's own prefix and
    // position.
    return Error::Wrap("parsing config", Error::New(where + e.msg));
  }

  // Has to come before the checks below: an absent source is empty until here and would be
  // refused, and an empty listen address becomes ":9100".
  FillZeroDefaults(*c);
  if (c->source != kSourceConntrack && c->source != kSourceVPPDet44) {
    return Error::New("source must be " + Quote(kSourceConntrack) + " or " + Quote(kSourceVPPDet44) + " (got " +
                      Quote(c->source) + ")");
  }
  if (c->source == kSourceVPPDet44) {
    if (c->vpp.api_socket.empty()) c->vpp.api_socket = "/run/vpp/api.sock";
    // Zero counts as unset, even when written as 0s, which leaves only negative periods for the
    // check below.
    if (c->vpp.poll_interval.count() == 0) c->vpp.poll_interval = std::chrono::seconds(30);
    if (c->vpp.portplan_url.empty()) return Error::New("source vpp-det44 requires vpp.portplan_url");
    if (c->vpp.portplan_token.empty()) {
      return Error::New("source vpp-det44 requires vpp.portplan_token");
    }
    // The poller needs a positive period; a negative one would spin or never fire.
    if (c->vpp.poll_interval.count() < 0) {
      return Error::New("vpp.poll_interval must be positive (got " + core::FormatDuration(c->vpp.poll_interval) + ")");
    }
  }

  if (Error e = ValidateListenAddress(c->prometheus.listen_address)) {
    return Error::Wrap("invalid prometheus.listen_address", e);
  }

  // Enabling pprof forces local-only access, whatever the file says for pprof_local_only.
  if (c->debug.enable_pprof) c->debug.pprof_local_only = true;

  // No other thread can see this Config yet, so the ranges are written without its lock. Entries
  // come in name order, and the first bad range ends the load.
  for (auto& [name, cust] : c->customers) {
    auto net = core::ParseCIDR(cust.ip_range);
    if (!net.ok()) return Error::Wrap("parsing IP range for customer " + name, net.error());
    cust.parsed_range = *net;
  }

  if (Error e = c->ParseVlanPatterns()) return e;
  if (Error e = c->Validate()) return e;
  return c;
}

Result<ConfigPtr> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return LoadFromString(*text);
}

Result<std::string> ReadFile(const std::string& path) {
  // Reads errno when called, so it must run before close(), which may overwrite it.
  auto fail = [&](const char* op) {
    return Error::Wrap("reading config file", Error::New(std::string(op) + " " + path + ": " + std::strerror(errno)));
  };
  auto refuse = [&](const std::string& why) {
    return Error::Wrap("reading config file", Error::New(path + ": " + why));
  };
  // Non-blocking, so that a FIFO put in the file's place cannot hold the caller (the
  // signal thread at a reload) until someone writes to it; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open");
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = fail("stat");
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("not a regular file");
  }
  // Exactly 16 MiB still passes. The size is only a first test, as the read loop counts the bytes
  // again.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return refuse("larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arriving during the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      auto err = fail("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {  // grew while being read
      ::close(fd);
      return refuse("larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace portwarden::config
