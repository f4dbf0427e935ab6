#pragma once
// portwarden customer KEY [-config file] [-addr host:port] [-json]
// One customer's figures and, when the daemon has the drill-down enabled, its flows,
// as a table or (with -json) as one JSON object {"customer": ..., "flows": ...}.

#include <string>

#include "client/daemon_client.h"

namespace portwarden::client {

// The process's exit status: 0 shown, 1 the daemon could not answer.
int RunCustomer(const std::string& key, bool as_json, const Target& t);

}  // namespace portwarden::client
