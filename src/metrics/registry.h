#pragma once
// The metric registry: the client library's registry for the catalogue's plain
// metrics, plus the two things it cannot hold — collectors that refresh figures at
// scrape time, and the per-customer series written straight to text. One process-wide
// instance serves /metrics; tests make their own.
//
// A scrape is a collection (scrape collectors run, the plain metrics written, the
// per-customer series snapshot taken) and its text, produced in pieces by an
// Exposition. Scrapes that arrive while a collection is being made share it instead
// of queueing a collection each, so the scrape-interval marks restart once per
// collection and every scrape of it shows the same figures.

#include <functional>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace prometheus {
class Registry;
}

namespace portwarden::metrics {

class Collector;
struct CustomerSeries;
struct Collection;

// One scrape's text, in pieces: a 100 MB exposition is never held whole.
class Exposition {
 public:
  explicit Exposition(std::shared_ptr<const Collection> collection);
  ~Exposition();
  Exposition(Exposition&&) noexcept;
  Exposition& operator=(Exposition&&) noexcept;

  // Appends the next piece (about `budget` bytes, whole lines) to `out`; false once
  // the text is complete (that call may still have appended the end of it).
  bool Next(std::string& out, size_t budget = 64 * 1024);

 private:
  std::shared_ptr<const Collection> collection_;
  bool plain_done_ = false;
  struct Cursor;
  std::unique_ptr<Cursor> cursor_;
};

// Refreshes figures at the start of every scrape (an interface of one method).
class ScrapeCollector {
 public:
  virtual ~ScrapeCollector() = default;
  virtual void Collect() = 0;
};

// Returned when the same scrape collector is registered twice.
const core::Error& ErrAlreadyRegistered();

// What one registration put into a registry, taken out again when the handle goes
// (or at Reset). Unregistering waits for a collection in progress, so a registered
// object may be destroyed right after its handle. A handle that outlives its registry
// does nothing.
class Registration {
 public:
  Registration() = default;
  ~Registration() { Reset(); }
  Registration(Registration&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  void Reset() {
    if (undo_) std::exchange(undo_, nullptr)();
  }

 private:
  friend class Registry;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  std::function<void()> undo_;
};

class Registry {
 public:
  Registry();
  ~Registry();

  prometheus::Registry& prom() { return *prom_; }
  // Reserves a metric name; false when it is taken.
  bool ClaimName(std::string_view name);
  // Gives the names back and removes the families from prom() (by the undo of the
  // registration that claimed and registered them).
  template <class Fn>
  Registration MakeRegistration(Fn&& undo) {
    return Registration([this, life = life_, undo = std::forward<Fn>(undo)]() mutable {
      core::LockGuard alive(life->mu);
      if (!life->alive) return;
      ExcludeCollections hold(this);
      undo(*this);
    });
  }
  void ReleaseName(std::string_view name);
  void SetCustomerSeriesWriter(const Collector* c);
  void ClearCustomerSeriesWriter(const Collector* c);
  // Fails with ErrAlreadyRegistered for a collector already registered. `handle`, when
  // given, receives the registration (otherwise the collector stays until the
  // registry goes).
  core::Error RegisterScrapeCollector(std::shared_ptr<ScrapeCollector> c, Registration* handle = nullptr);

  // Makes a collection, or joins the one being made by a concurrent scrape.
  Exposition Scrape();
  // A scrape's text whole (tests, tools).
  std::string ExpositionText();

 private:
  // Whether the registry still exists, for handles that outlive it; held while one
  // unregisters, so the registry cannot go meanwhile.
  struct Life {
    core::Mutex mu;
    bool alive PW_GUARDED_BY(mu) = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::shared_ptr<prometheus::Registry> prom_;
  core::Mutex mu_;
  std::set<std::string, std::less<>> names_ PW_GUARDED_BY(mu_);
  const Collector* customers_ PW_GUARDED_BY(mu_) = nullptr;
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers_ PW_GUARDED_BY(mu_);

  // Held shared while a collection reads the registered parts, exclusively while one
  // is taken out.
  struct ExcludeCollections {
    explicit ExcludeCollections(Registry* r);
    ~ExcludeCollections();
    Registry* r;
  };
  core::SharedMutex collect_mu_;

  std::shared_ptr<const Collection> MakeCollection() PW_EXCLUDES(mu_);
  void FinishCollection(const std::shared_ptr<const Collection>& c) PW_EXCLUDES(scrape_mu_);
  core::Mutex scrape_mu_;  // never held with mu_
  core::CondVar scrape_cv_;
  bool collecting_ PW_GUARDED_BY(scrape_mu_) = false;
  uint64_t collections_ PW_GUARDED_BY(scrape_mu_) = 0;  // made so far
  int waiting_ PW_GUARDED_BY(scrape_mu_) = 0;           // scrapes waiting for the one being made
  // The one just made, until they have it.
  std::shared_ptr<const Collection> handed_ PW_GUARDED_BY(scrape_mu_);
};

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace portwarden::metrics
