/*
 * Splits an address text into host and port by position checks alone; neither part is checked as a
 * name or number, and an empty port passes.
 */
#include "core/hostport.h"

namespace portwarden::core {

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // For "[::1]:80", j is 1 and k is 5, past the brackets already matched, so only stray ones fail.
  // By now host is overwritten, even when the result is false.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  return true;
}

}  // namespace portwarden::core
