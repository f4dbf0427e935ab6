#pragma once
// The policy service's JSON records: the target list it serves and the observation
// batch pushed to it.
//
// Target response: {"targets": [{"inside_addr": "100.64.1.2", "ports_per_host": 1000}]},
// the first JSON value of the body (anything after it is not read).
// Keys are matched without regard to letter case (the last matching key wins),
// unknown keys are ignored, a missing or null "targets" is an empty list and a missing
// "ports_per_host" is 0; a wrong JSON type or a "ports_per_host" that is not a whole
// number within 0..4294967295 fails the whole response. Entries whose "inside_addr"
// is not an IP address are dropped.
//
// Batch: {"bng","window_start","window_end","observations":[{"inside_addr",
// "ports_used_peak","sessions_used_peak","ports_per_host"}]} in exactly that key order,
// times as RFC 3339 with up to nine fraction digits in local time.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace portwarden::policyapi {

core::Result<std::vector<core::Target>> DecodeTargets(std::string_view body);
std::string EncodeBatch(const core::Batch& batch);

}  // namespace portwarden::policyapi
