#pragma once
// The customer identification the configuration asks for, built and owned by the
// application: by inside address ("ip"), or by customer interface ("vlan", "auto")
// through the rtnetlink address monitor (started here), with the address as
// fallback. The statistics manager only uses the identifier it is given.

#include <memory>
#include <string>
#include <vector>
#include <string>

#include "addrmon/monitor.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "identify/identifier.h"
#include "stats/manager.h"

namespace portwarden::app {

class Identification {
 public:
  // Builds the identifier for `method` (empty: "ip") and installs it in `manager`.
  static core::Result<std::unique_ptr<Identification>> Start(const core::Context& ctx, stats::Manager* manager,
                                                             const std::string& method,
                                                             const std::string& interface_pattern,
                                                             core::Logger* logger);
  ~Identification();
  // Stops the address monitor, if any.
  void Stop();
  // The addresses the address monitor maps to interface customer `id` now (none
  // without a monitor).
  std::vector<std::string> AddressesOf(const std::string& id) const;

 private:
  std::unique_ptr<addrmon::Monitor> monitor_;
  std::unique_ptr<identify::Identifier> fallback_;
  std::unique_ptr<identify::Identifier> identifier_;
};

}  // namespace portwarden::app
