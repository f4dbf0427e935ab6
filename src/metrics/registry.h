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

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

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

class Registry {
 public:
  Registry();
  ~Registry();

  prometheus::Registry& prom() { return *prom_; }
  // Reserves a metric name; false when it is taken.
  bool ClaimName(std::string_view name);
  void SetCustomerSeriesWriter(const Collector* c);
  core::Error RegisterScrapeCollector(std::shared_ptr<ScrapeCollector> c);

  // Makes a collection, or joins the one being made by a concurrent scrape.
  Exposition Scrape();
  // A scrape's text whole (tests, tools).
  std::string ExpositionText();

 private:
  std::shared_ptr<prometheus::Registry> prom_;
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
  const Collector* customers_ = nullptr;
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers_;

  std::shared_ptr<const Collection> MakeCollection();
  std::mutex scrape_mu_;  // guards the four fields after the condition; never held with mu_
  std::condition_variable scrape_cv_;
  bool collecting_ = false;
  uint64_t collections_ = 0;                 // made so far
  int waiting_ = 0;                          // scrapes waiting for the one being made
  std::shared_ptr<const Collection> handed_; // the one just made, until they have it
};

// The process-wide registry served on /metrics.
Registry& ProcessRegistry();

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace portwarden::metrics
