#pragma once
// The operator's commands beside the daemon, all clients of its HTTP routes:
//   portwarden top [-config file] [-addr host:port]              (top.h)
//   portwarden customer KEY [-config file] [-addr host:port] [-json]   (customer.h)
//   portwarden lookup ADDR PORT TIME [...]                        (lookup.h)
// The daemon's address, TLS and credentials come from the configuration file; -addr
// overrides the address.

#include <string>
#include <vector>

namespace portwarden::client {

// True when `args` (the program name left out) name one of these commands.
bool IsClientCommand(const std::vector<std::string>& args);

// Runs the command; returns the process's exit status (0, 1 on failure, 2 for a bad
// command line).
int RunClientCommand(const std::vector<std::string>& args);

}  // namespace portwarden::client
