/*
 * Turns command-line words into one client command and an exit status. The lookup command gets the
 * raw arguments, while top and customer go through ParseOptions and then ResolveTarget, which
 * settles the daemon's address before any request. JSON exceptions from the commands end here as
 * status 1. RunClientCommand reads args[0] unchecked, so IsClientCommand must have accepted the
 * arguments first.
 */
#include "client/commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/customer.h"
#include "client/daemon_client.h"
#include "client/lookup.h"
#include "client/top.h"
#include "config/config.h"

namespace portwarden::client {
namespace {

using nlohmann::json;

struct Options {
  std::string command;
  std::string config = config::kDefaultConfigPath;
  std::string addr;
  std::string key;
  bool json = false;
};

std::string Usage() {
  return "usage: portwarden top [-config file] [-addr host:port]\n"
         "       portwarden customer KEY [-config file] [-addr host:port] [-json]\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& err) {
  o.command = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is not an option: it is taken as the KEY for customer and refused for top.
    if (a.size() > 1 && a[0] == '-') {
      std::string name, value;
      const bool has = SplitOption(a, name, value);
      // Handled before the value logic because it takes no value. After top it falls through and
      // is refused as unknown.
      if (name == "json" && o.command == "customer") {
        o.json = true;
        continue;
      }
      if (name != "config" && name != "addr") {
        err = "unknown option -" + name;
        return false;
      }
      if (!has) {
        if (i + 1 >= args.size()) {
          err = "option -" + name + " needs a value";
          return false;
        }
        // The next word is consumed as the value whatever it looks like, even with a leading dash.
        // A repeated option overwrites the earlier value.
        value = args[++i];
      }
      (name == "config" ? o.config : o.addr) = value;
    } else if (o.command == "customer" && o.key.empty()) {
      o.key = a;
    } else {
      err = "unexpected argument " + a;
      return false;
    }
  }
  if (o.command == "customer" && o.key.empty()) {
    err = "customer needs a KEY (an inside address or interface customer id)";
    return false;
  }
  return true;
}

}  // namespace

bool IsClientCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "top" || args[0] == "customer" || args[0] == "lookup");
}

int RunClientCommand(const std::vector<std::string>& args) {
  if (args[0] == "lookup") {
    // An answer of another shape is reported, not thrown.
    try {
      return RunLookup(args);
    } catch (const json::exception& e) {
      std::fprintf(stderr, "portwarden: unexpected answer from the daemon: %s\n", Safe(e.what()).c_str());
      return 1;
    }
  }
  Options o;
  std::string err;
  if (!ParseOptions(args, o, err)) {
    std::fprintf(stderr, "portwarden: %s\n%s", err.c_str(), Usage().c_str());
    return 2;
  }
  Target t;
  // A target that cannot be resolved is a failure with status 1; status 2 is kept for a command
  // line that does not parse.
  if (!ResolveTarget(o.config, o.addr, t, err)) {
    std::fprintf(stderr, "portwarden: %s\n", err.c_str());
    return 1;
  }
  // An answer of another shape (another program on that port, another version) is
  // reported, not thrown; the terminal is given back on the way out.
  try {
    // Only top and customer can get here, as lookup has already returned.
    return o.command == "top" ? RunTop(t) : RunCustomer(o.key, o.json, t);
  } catch (const json::exception& e) {
    std::fprintf(stderr, "portwarden: unexpected answer from %s: %s\n", t.base.c_str(), Safe(e.what()).c_str());
    return 1;
  }
}

}  // namespace portwarden::client
