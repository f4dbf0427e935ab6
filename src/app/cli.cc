/*
 * Turns the arguments into a CommandLine in one left-to-right pass. Each option is split into a
 * name and an optional value, then stored directly in the caller's struct, so fields without an
 * option keep their defaults and a repeated option keeps its last value. Help and errors return at
 * once with their text in diag, leaving whatever was stored before them in place.
 */
#include "app/cli.h"

#include "core/quote.h"

namespace portwarden::app {
namespace {

// Accepts these exact spellings only, so "yes" or "tRUE" returns false and leaves out untouched.
bool ParseBoolText(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Usage() {
  return std::string("Usage of portwarden:\n") +
         "  -check-config\n"
         "    \tCheck the configuration file as start-up and reload do, and exit\n"
         "  -config string\n"
         "    \tConfiguration file path (default \"" +
         config::kDefaultConfigPath +
         "\")\n"
         "  -log-level string\n"
         "    \tLog level (debug, info, warn, error) (default \"info\")\n"
         "  -version\n"
         "    \tShow version and exit\n"
         "Commands for a running daemon (see portwarden(8)):\n"
         "  portwarden top [-config file] [-addr host:port]\n"
         "    \tThe customers nearest their limit, live\n"
         "  portwarden customer KEY [-config file] [-addr host:port] [-json]\n"
         "    \tOne customer's figures and flows\n";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& diag) {
  auto error = [&](const std::string& complaint) {
    diag = complaint + "\n" + Usage();
    return ParseOutcome::kError;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test makes a lone "-" count as a non-option, and it also guards the read of arg[1]
    // below.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Rejects what is left after one or two dashes when it has no usable name: "---x" leaves "-x"
    // and "-=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty value that still counts as present.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      diag = Usage();
      return ParseOutcome::kHelp;
    }
    if (name == "version" || name == "check-config") {
      // A boolean option never takes the next argument as its value; switching it off needs the
      // "=" form, as in "-version=false".
      bool v = true;
      if (has_value && !ParseBoolText(value, v)) {
        return error("invalid boolean value " + core::Quote(value) + " for -" + name + ": parse error");
      }
      (name == "version" ? out.version : out.check_config) = v;
      continue;
    }
    if (name != "config" && name != "log-level") {
      return error("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
      // The next argument is consumed whatever it looks like, even with a leading dash, and the
      // loop's own increment then steps past it.
      value = args[++i];
    }
    (name == "config" ? out.config : out.log_level) = value;
  }
  return ParseOutcome::kRun;
}

}  // namespace portwarden::app
