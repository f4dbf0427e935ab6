#pragma once
// The operator's commands as clients of the running daemon: where it listens and with
// which credentials (from its configuration file, or -addr), one GET, and text from
// its answers made safe for a terminal.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace portwarden::client {

// Where and how to reach the daemon.
struct Target {
  std::string base;  // "http://127.0.0.1:9100"
  std::string ca_file;
  std::string user, password;              // http_auth
  std::string debug_user, debug_password;  // the profiling credentials, for the flows
};

// The largest answer taken: the daemon's are a few KiB (a drill-down's groups are
// capped); anything beyond this is not the daemon.
constexpr size_t kMaxAnswer = 8 << 20;

// What a request collects, and whether its answer outgrew kMaxAnswer.
struct Answer {
  std::string body;
  bool too_large = false;
};

// Reads the configuration at `config_path` for the daemon's address, TLS and
// credentials; `addr` (host:port), when given, replaces the address and lets the
// file be missing. False with `err` set otherwise.
bool ResolveTarget(const std::string& config_path, const std::string& addr, Target& t, std::string& err);

// A request handle for `path` writing into `answer`, within `timeout_ms`; null when
// libcurl cannot make one. `debug`: with the profiling credentials when they are set.
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
Easy NewRequest(const Target& t, const std::string& path, Answer& answer, char* errbuf, long timeout_ms, bool debug);

// The status of a finished request (0 when the daemon could not be reached or its
// answer was refused; `err` says why).
long Finish(CURL* c, const Target& t, CURLcode rc, const Answer& answer, const char* errbuf, std::string& err);

// GET `path`; the status (0 when the daemon could not be reached, `err` says why).
long Get(const Target& t, const std::string& path, std::string& body, std::string& err, bool debug = false);

// An option argument ("-name", "--name", "-name=value") split: its name, and its
// value when written with '='; true when it had one.
bool SplitOption(const std::string& arg, std::string& name, std::string& value);

// Text from the daemon's answer (or about it) as it may be shown on a terminal:
// controls, DEL and bytes that are not UTF-8 as \xNN.
std::string Safe(std::string_view s);

// The error an answer of status `status` carries ({"error": ...}), or "HTTP <status>".
std::string ErrorText(const std::string& body, long status);

}  // namespace portwarden::client
