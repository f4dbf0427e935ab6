#pragma once
// The command line: -config, -log-level, -version and -check-config, each with one or two leading
// dashes, values as "-name value" or "-name=value". Parsing stops at the first
// argument that is not an option, or after "--".

#include <string>
#include <vector>

#include "config/config.h"

namespace portwarden::app {

struct CommandLine {
  std::string config = config::kDefaultConfigPath;
  std::string log_level = "info";
  bool version = false;
  bool check_config = false;  // load and validate the file, report, exit
};

enum class ParseOutcome {
  kRun,    // options parsed
  kHelp,   // -h or -help: usage printed, exit 0
  kError,  // bad command line: complaint and usage printed, exit 2
};

// `args` excludes the program name. Complaints and the usage listing go to `diag`.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& diag);
std::string Usage();

}  // namespace portwarden::app
