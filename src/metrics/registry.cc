/*
 * Gathers the registered metrics into one immutable collection and serves it as text in pieces.
 * Scrape either makes a collection through MakeCollection or waits for the one under way, and
 * FinishCollection hands the result to those waiting. An Exposition then reads that shared result
 * without a registry lock. Unregistering takes the life mutex, collect_mu_ and mu_ in that order;
 * scrape_mu_ covers the hand-over between scrapes.
 */
#include "metrics/registry.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

#include "core/mutex.h"
#include "metrics/collector.h"

namespace portwarden::metrics {

const core::Error& ErrAlreadyRegistered() {
  static const core::Error kE = core::Error::New("duplicate metrics collector registration attempted");
  return kE;
}

Registry::Registry() : prom_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {}

// Waits for an unregistration in progress; a handle reset later finds alive false and leaves the
// registry alone.
Registry::~Registry() {
  core::LockGuard lock(life_->mu);
  life_->alive = false;
}

Registry::ExcludeCollections::ExcludeCollections(Registry* reg) : r(reg) { r->collect_mu_.lock(); }
Registry::ExcludeCollections::~ExcludeCollections() { r->collect_mu_.unlock(); }

bool Registry::ClaimName(std::string_view name) {
  core::LockGuard lock(mu_);
  return names_.emplace(name).second;
}

void Registry::ReleaseName(std::string_view name) {
  core::LockGuard lock(mu_);
  if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

void Registry::SetCustomerSeriesWriter(const Collector* c) {
  core::LockGuard lock(mu_);
  customers_ = c;
}

// The comparison keeps a late undo by a replaced writer from clearing the one set after it.
void Registry::ClearCustomerSeriesWriter(const Collector* c) {
  core::LockGuard lock(mu_);
  if (customers_ == c) customers_ = nullptr;
}

core::Error Registry::RegisterScrapeCollector(std::shared_ptr<ScrapeCollector> c, Registration* handle) {
  {
    core::LockGuard lock(mu_);
    if (std::find(scrapers_.begin(), scrapers_.end(), c) != scrapers_.end()) return ErrAlreadyRegistered();
    scrapers_.push_back(c);
  }
  // Done after mu_ is released: assigning over a live registration runs its undo, which may take
  // mu_ itself.
  if (handle) {
    *handle = MakeRegistration([raw = c.get()](Registry& r) {
      core::LockGuard lock(r.mu_);
      auto& v = r.scrapers_;
      v.erase(std::remove_if(v.begin(), v.end(), [raw](const auto& s) { return s.get() == raw; }), v.end());
    });
  }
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
// Defaulted here, where Cursor is complete, because unique_ptr needs the whole type to delete it.
Exposition::~Exposition() = default;
Exposition::Exposition(Exposition&&) noexcept = default;
Exposition& Exposition::operator=(Exposition&&) noexcept = default;

bool Exposition::Next(std::string& out, size_t budget) {
  if (!plain_done_) {
    out += collection_->plain;  // a few kilobytes: the catalogue without the customers
    plain_done_ = true;
    if (!collection_->customers) return false;
    // The plain text counts towards this piece: with a budget of 65536 and 5000 bytes of it, 60536
    // remain for the customers.
    budget = collection_->plain.size() >= budget ? 0 : budget - collection_->plain.size();
  }
  if (!collection_->customers) return false;
  return WriteCustomerSeries(*collection_->customers, cursor_->at, out, budget);
}

std::shared_ptr<const Collection> Registry::MakeCollection() {
  // Whatever is registered stays until this collection is made.
  core::SharedLock registered(collect_mu_);
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers;
  const Collector* customers;
  {
    core::LockGuard lock(mu_);
    scrapers = scrapers_;
    customers = customers_;
  }
  // Runs without mu_ and before serialising, so the text and the snapshot show refreshed figures.
  // A Collect that unregistered something from this registry would deadlock on collect_mu_.
  for (auto& s : scrapers) s->Collect();
  auto c = std::make_shared<Collection>();
  std::ostringstream plain;
  prometheus::TextSerializer().Serialize(plain, prom_->Collect());
  c->plain = plain.str();
  if (customers) c->customers = customers->SnapshotCustomerSeries();
  return c;
}

Exposition Registry::Scrape() {
  {
    core::LockGuard lock(scrape_mu_);
    while (collecting_) {
      ++waiting_;
      // Waits for the count to move rather than for collecting_ to clear, since another scrape may
      // start a new collection before this one wakes.
      const uint64_t seen = collections_;
      while (collections_ == seen) scrape_cv_.Wait(scrape_mu_);
      std::shared_ptr<const Collection> c = handed_;
      if (--waiting_ == 0) handed_.reset();  // the last waiter lets go of it
      if (c) return Exposition(std::move(c));
      // That collection failed: make one (or join the next).
    }
    collecting_ = true;
  }
  std::shared_ptr<const Collection> c;
  // Runs on an exception too: c is then null, which sends the waiters round the loop instead of
  // leaving them asleep.
  struct Done {
    Registry* r;
    std::shared_ptr<const Collection>* c;
    ~Done() { r->FinishCollection(*c); }
  } done{this, &c};
  c = MakeCollection();
  // Copied, not moved: Done reads c after the return value is built, and a moved c would hand the
  // waiters null.
  return Exposition(c);
}

void Registry::FinishCollection(const std::shared_ptr<const Collection>& c) {
  core::LockGuard lock(scrape_mu_);
  collecting_ = false;
  ++collections_;
  // Kept only when someone waits, as it is the last waiter that resets it.
  if (waiting_ > 0) handed_ = c;
  scrape_cv_.NotifyAll();
}

std::string Registry::ExpositionText() {
  Exposition e = Scrape();
  std::string out;
  while (e.Next(out, SIZE_MAX)) {
  }
  return out;
}

}  // namespace portwarden::metrics
