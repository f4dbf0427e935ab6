#pragma once
// The metric registry: the client library's registry for the catalogue's plain
// metrics, plus the two things it cannot hold — collectors that refresh figures at
// scrape time, and the per-customer series written straight to text. One process-wide
// instance serves /metrics; tests make their own.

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

  // Runs the scrape collectors, then writes every metric in the text exposition
  // format. Scrapes are serialised, so each one exports its own refresh.
  std::string ExpositionText();

 private:
  std::shared_ptr<prometheus::Registry> prom_;
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
  const Collector* customers_ = nullptr;
  std::vector<std::shared_ptr<ScrapeCollector>> scrapers_;
  std::mutex scrape_mu_;
};

// The process-wide registry served on /metrics.
Registry& ProcessRegistry();

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace portwarden::metrics
