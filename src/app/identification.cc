/*
 * Builds the chosen identifier with the parts it leans on, hands it to the manager and keeps
 * ownership of them all. A failing monitor ends Start before the manager is touched.
 */
#include "app/identification.h"

namespace portwarden::app {

core::Result<std::unique_ptr<Identification>> Identification::Start(const core::Context& ctx, stats::Manager* manager,
                                                                    const std::string& method_in,
                                                                    const std::string& pattern, core::Logger* logger) {
  auto id = std::unique_ptr<Identification>(new Identification());
  const std::string method = method_in.empty() ? "ip" : method_in;
  if (method == "vlan" || method == "auto") {
    auto mon = addrmon::Monitor::New(pattern, logger);
    if (!mon.ok()) return mon.error();
    if (core::Error err = (*mon)->Start(ctx)) return err;
    id->monitor_ = std::move(*mon);
    id->fallback_ = std::make_unique<identify::IPIdentifier>(manager);
    id->identifier_ = std::make_unique<identify::VLANIdentifier>(id->monitor_.get(), manager, id->fallback_.get());
    if (logger)
      logger->Info("Initialized VLAN-based customer identification", {{"method", method}, {"pattern", pattern}});
  } else {
    // Any method other than "vlan" or "auto" ends up here, unknown names included.
    id->identifier_ = std::make_unique<identify::IPIdentifier>(manager);
    if (logger) logger->Info("Using IP-based customer identification");
  }
  // The manager gets a plain pointer, so this object must live as long as the manager may use the
  // identifier.
  manager->SetIdentifier(id->identifier_.get());
  return id;
}

Identification::~Identification() { Stop(); }

void Identification::Stop() {
  // The destructor calls this too, so the monitor can be stopped twice.
  if (monitor_) monitor_->Stop();
}

std::vector<std::string> Identification::AddressesOf(const std::string& id) const {
  return monitor_ ? monitor_->GetCustomerIPs(id) : std::vector<std::string>{};
}

}  // namespace portwarden::app
