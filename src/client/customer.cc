/*
 * Prints one customer's figures and then its flows, using two requests to the daemon. The first
 * must bring a JSON object or the command fails with status 1; trouble with the second is shown in
 * the output and the status stays 0.
 */
#include "client/customer.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/tables.h"

namespace portwarden::client {

using nlohmann::json;

int RunCustomer(const std::string& key, bool as_json, const Target& t) {
  std::string body, err;
  long status = Get(t, "/customers/" + PathKey(key), body, err);
  if (status == 0) {
    std::fprintf(stderr, "portwarden: %s\n", Safe(err).c_str());
    return 1;
  }
  if (status != 200) {
    std::fprintf(stderr, "portwarden: %s\n", ErrorText(body, status).c_str());
    return 1;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the same check.
  json figures = json::parse(body, nullptr, false);
  if (!figures.is_object()) {
    std::fprintf(stderr, "portwarden: unexpected answer from %s: not a customer's figures\n", t.base.c_str());
    return 1;
  }
  std::string flows_body;
  long flows_status = Get(t, "/customers/" + PathKey(key) + "/flows", flows_body, err, true);
  json flows = flows_status == 200 ? json::parse(flows_body, nullptr, false) : json();
  if (flows_status == 200 && !flows.is_object()) {
    // Lies outside the HTTP statuses, so the `<= 0` tests below take their text from err and not
    // from the body.
    flows_status = -1;  // answered, but not with a listing
    flows = json();
    err = "unexpected answer: not a listing of flows";
  }
  if (as_json) {
    json out = {{"customer", figures}, {"flows", flows}};
    // On failure "flows" is null and this field says why, so a script can tell that from a
    // customer with no flows.
    if (flows_status != 200) out["flows_error"] = flows_status <= 0 ? err : ErrorText(flows_body, flows_status);
    // ASCII only: every control and non-ASCII character as a JSON escape.
    std::printf("%s\n", out.dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    return 0;
  }
  for (auto it = figures.begin(); it != figures.end(); ++it) {
    // Strings are printed without their quotes, other values as JSON. Invalid UTF-8 is replaced,
    // because dump would otherwise throw on it.
    std::string v = it.value().is_string() ? it.value().get<std::string>()
                                           : it.value().dump(-1, ' ', false, json::error_handler_t::replace);
    std::printf("%-56s %s\n", Safe(it.key()).c_str(), Safe(v).c_str());
  }
  std::printf("\n");
  if (flows_status == 200) {
    for (const auto& line : FlowLines(flows, 200)) std::printf("%s\n", Safe(line).c_str());
  } else if (flows_status == 404) {
    std::printf("(no flows: the drill-down is not enabled; set debug.enable_drilldown)\n");
  } else {
    std::printf("(no flows: %s)\n", Safe(flows_status <= 0 ? err : ErrorText(flows_body, flows_status)).c_str());
  }
  return 0;
}

}  // namespace portwarden::client
