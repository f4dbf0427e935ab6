#include "metrics/registry.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

#include "metrics/collector.h"

namespace portwarden::metrics {

const core::Error& ErrAlreadyRegistered() {
  static const core::Error e = core::Error::New("duplicate metrics collector registration attempted");
  return e;
}

Registry::Registry()
    : prom_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {}

Registry::~Registry() = default;

bool Registry::ClaimName(std::string_view name) {
  std::lock_guard lock(mu_);
  return names_.emplace(name).second;
}

void Registry::SetCustomerSeriesWriter(const Collector* c) {
  std::lock_guard lock(mu_);
  customers_ = c;
}

core::Error Registry::RegisterScrapeCollector(std::shared_ptr<ScrapeCollector> c) {
  std::lock_guard lock(mu_);
  if (std::find(scrapers_.begin(), scrapers_.end(), c) != scrapers_.end()) return ErrAlreadyRegistered();
  scrapers_.push_back(std::move(c));
  return core::Error();
}

std::string Registry::ExpositionText() {
  std::lock_guard scrape(scrape_mu_);
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers;
  const Collector* customers;
  {
    std::lock_guard lock(mu_);
    scrapers = scrapers_;
    customers = customers_;
  }
  for (auto& s : scrapers) s->Collect();
  std::ostringstream plain;
  prometheus::TextSerializer().Serialize(plain, prom_->Collect());
  std::string out = plain.str();
  if (customers) customers->WriteCustomerSeries(out);
  return out;
}

Registry& ProcessRegistry() {
  static Registry* registry = new Registry();  // never destroyed: scrapes may outlive main
  return *registry;
}

}  // namespace portwarden::metrics
