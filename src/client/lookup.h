#pragma once
// portwarden lookup ADDR [PORT] TIME [-proto tcp|udp] [-tolerance 2s] [-tz ZONE] [-json]
//                   [-config file] [-addr host:port]
// Asks the running daemon's journal who held public address ADDR, port PORT at TIME
// (RFC 3339; a time without an offset only with -tz naming a zone of the system's
// time-zone database, such as Europe/Stockholm). Prints the verdict, the holds and the
// gaps as a table, or the daemon's JSON answer with -json. Without PORT: how many
// customers held any port of ADDR then.

#include <string>
#include <vector>

namespace portwarden::client {

// `args` start with "lookup". The process's exit status: 0 answered, 1 failed, 2 a bad
// command line.
int RunLookup(const std::vector<std::string>& args);

// TIME as RFC 3339 in UTC: as given when it has an offset, otherwise read as local time
// in `zone` (empty: refused). Errors say what is wrong.
bool LookupTime(const std::string& text, const std::string& zone, std::string& utc, std::string& err);

}  // namespace portwarden::client
