#pragma once
// portwarden top [-config file] [-addr host:port]
// A live view of the customers nearest their limit, asked for every 2 s; keys u, p, c
// sort by utilisation, ports, connections; arrows (or j, k) select; Enter shows the
// selected customer's flows (with debug.enable_drilldown); q or Ctrl-C quits and gives
// the terminal back as it was. Drawn with curses: only what changed is sent, and the
// screen follows the terminal's size.

#include "client/daemon_client.h"

namespace portwarden::client {

// The process's exit status: 0 after q or a signal, 1 without a terminal.
int RunTop(const Target& t);

}  // namespace portwarden::client
