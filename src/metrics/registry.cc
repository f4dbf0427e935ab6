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

// What one collection produced: the plain metrics' text and the per-customer series.
struct Collection {
  std::string plain;
  std::shared_ptr<const CustomerSeries> customers;  // null without a series writer
};

struct Exposition::Cursor {
  SeriesCursor at;
};

Exposition::Exposition(std::shared_ptr<const Collection> collection)
    : collection_(std::move(collection)), cursor_(std::make_unique<Cursor>()) {}
Exposition::~Exposition() = default;
Exposition::Exposition(Exposition&&) noexcept = default;
Exposition& Exposition::operator=(Exposition&&) noexcept = default;

bool Exposition::Next(std::string& out, size_t budget) {
  if (!plain_done_) {
    out += collection_->plain;  // a few kilobytes: the catalogue without the customers
    plain_done_ = true;
    if (!collection_->customers) return false;
    budget = collection_->plain.size() >= budget ? 0 : budget - collection_->plain.size();
  }
  if (!collection_->customers) return false;
  return WriteCustomerSeries(*collection_->customers, cursor_->at, out, budget);
}

std::shared_ptr<const Collection> Registry::MakeCollection() {
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers;
  const Collector* customers;
  {
    std::lock_guard lock(mu_);
    scrapers = scrapers_;
    customers = customers_;
  }
  for (auto& s : scrapers) s->Collect();
  auto c = std::make_shared<Collection>();
  std::ostringstream plain;
  prometheus::TextSerializer().Serialize(plain, prom_->Collect());
  c->plain = plain.str();
  if (customers) c->customers = customers->SnapshotCustomerSeries();
  return c;
}

Exposition Registry::Scrape() {
  std::unique_lock lock(scrape_mu_);
  while (collecting_) {
    ++waiting_;
    const uint64_t seen = collections_;
    scrape_cv_.wait(lock, [&] { return collections_ != seen; });
    std::shared_ptr<const Collection> c = handed_;
    if (--waiting_ == 0) handed_.reset();  // the last waiter lets go of it
    if (c) return Exposition(std::move(c));
    // That collection failed: make one (or join the next).
  }
  collecting_ = true;
  lock.unlock();
  std::shared_ptr<const Collection> c;
  struct Done {
    Registry* r;
    std::shared_ptr<const Collection>* c;
    ~Done() {
      std::lock_guard lock(r->scrape_mu_);
      r->collecting_ = false;
      ++r->collections_;
      if (r->waiting_ > 0) r->handed_ = *c;
      r->scrape_cv_.notify_all();
    }
  } done{this, &c};
  c = MakeCollection();
  return Exposition(c);
}

std::string Registry::ExpositionText() {
  Exposition e = Scrape();
  std::string out;
  while (e.Next(out, SIZE_MAX)) {
  }
  return out;
}

Registry& ProcessRegistry() {
  static Registry* registry = new Registry();  // never destroyed: scrapes may outlive main
  return *registry;
}

}  // namespace portwarden::metrics
