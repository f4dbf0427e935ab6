#pragma once
// The operator's commands beside the daemon, both clients of its HTTP routes:
//   portwarden top [-config file] [-addr host:port]
//     a live view of the customers nearest their limit, redrawn every 2 s; keys u, p,
//     c sort by utilisation, ports, connections; arrows (or j, k) select; Enter shows
//     the selected customer's flows (with debug.enable_drilldown); q or Ctrl-C quits
//     and gives the terminal back as it was.
//   portwarden customer KEY [-config file] [-addr host:port] [-json]
//     one customer's figures and, when enabled, its flows, as a table or as JSON.
//   portwarden lookup ADDR PORT TIME [...]
//     who held a public address and port at a time (lookup_command.h).
// The daemon's address, TLS and credentials come from the configuration file; -addr
// overrides the address.

#include <string>
#include <vector>

namespace portwarden::app {

// True when `args` (the program name left out) name one of these commands.
bool IsConsoleCommand(const std::vector<std::string>& args);

// Runs the command; returns the process's exit status (0, 1 on failure, 2 for a bad
// command line).
int RunConsoleCommand(const std::vector<std::string>& args);

}  // namespace portwarden::app
