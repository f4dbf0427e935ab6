// Hot-path and scrape benchmarks for the accounting side.
//   build/bench/portwarden_bench --benchmark_filter=ProcessEvent
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/adapters.h"
#include "http/gzip.h"
#include "metrics/collector.h"
#include "metrics/registry.h"
#include "stats/manager.h"

namespace portwarden {
namespace {

using core::IPAddr;

stats::Event Ev(stats::EventType t, uint32_t customer, uint16_t port) {
  stats::Event e;
  e.type = t;
  e.flow.original_source_ip = IPAddr::V4(10, static_cast<uint8_t>(customer >> 16), static_cast<uint8_t>(customer >> 8),
                                         static_cast<uint8_t>(customer));
  e.flow.original_dest_ip = IPAddr::V4(192, 0, 2, 1);
  e.flow.original_dest_port = 443;
  e.flow.translated_source_ip = IPAddr::V4(100, 64, 0, 1);
  e.flow.translated_source_port = port;
  e.flow.protocol = 6;
  return e;
}

// The same with the kernel's flow identity, as the listener delivers it.
stats::Event Fl(stats::EventType t, uint32_t customer, uint16_t port, uint32_t instance = 0) {
  stats::Event e = Ev(t, customer, port);
  uint64_t x = (uint64_t{customer} << 32 | uint64_t{port} << 16) + instance + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  e.flow_id = (x ^ (x >> 31)) | 1;
  return e;
}

std::unique_ptr<stats::Manager> NewBenchManager(int64_t max = 10000000) {
  static core::Logger quiet([](std::string_view) {}, false);
  stats::ManagerConfig c;
  c.num_shards = 16;
  c.max_customers = max;
  c.logger = &quiet;
  auto m = stats::NewManager(c);
  auto cfg = config::LoadFromString("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 65535}}\n");
  m->UpdateConfig(*cfg);
  return m;
}

// An existing customer opens a connection on a port it did not hold, and closes it.
void BM_ProcessEvent_NewPortThenDelete(benchmark::State& state) {
  auto m = NewBenchManager();
  for (uint32_t c = 0; c < 1000; ++c) m->ProcessEvent(Fl(stats::EventType::kNew, c, 1));
  uint32_t c = 0;
  uint16_t port = 2;
  for (auto _ : state) {
    m->ProcessEvent(Fl(stats::EventType::kNew, c, port));
    m->ProcessEvent(Fl(stats::EventType::kDelete, c, port));
    if (++c == 1000) {
      c = 0;
      port = static_cast<uint16_t>(port == 60000 ? 2 : port + 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ProcessEvent_NewPortThenDelete);

// A new connection on a port the customer already holds, then its delete.
void BM_ProcessEvent_HeldPort(benchmark::State& state) {
  auto m = NewBenchManager();
  for (uint32_t c = 0; c < 1000; ++c) m->ProcessEvent(Fl(stats::EventType::kNew, c, 1));
  uint32_t c = 0, instance = 1;
  for (auto _ : state) {
    m->ProcessEvent(Fl(stats::EventType::kNew, c, 1, instance));
    m->ProcessEvent(Fl(stats::EventType::kDelete, c, 1, instance));
    if (++c == 1000) {
      c = 0;
      ++instance;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ProcessEvent_HeldPort);

// What the two loops above spend on making their events, without the manager: the
// share of their time that is the benchmark's own.
void BM_EventConstruction(benchmark::State& state) {
  uint32_t c = 0, instance = 1;
  for (auto _ : state) {
    stats::Event a = Fl(stats::EventType::kNew, c, 1, instance);
    benchmark::DoNotOptimize(a);
    stats::Event b = Fl(stats::EventType::kDelete, c, 1, instance);
    benchmark::DoNotOptimize(b);
    if (++c == 1000) {
      c = 0;
      ++instance;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EventConstruction);

// The first event of a customer never seen (record creation), in a table that grows
// to 100,000 customers (the default ceiling) and then starts again.
void BM_ProcessEvent_NewCustomer(benchmark::State& state) {
  auto m = NewBenchManager();
  uint32_t c = 0;
  for (auto _ : state) {
    m->ProcessEvent(Fl(stats::EventType::kNew, c++, 1));
    if (c == 100000) {
      state.PauseTiming();
      m = NewBenchManager();
      c = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessEvent_NewCustomer);

long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long CurrentRSSKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A whole /metrics scrape for 100,000 customers with 10 open connections each:
// collect with reset, then the text exposition in pieces (and gzip-compressed).
void BM_Scrape100k(benchmark::State& state) {
  long before = CurrentRSSKiB();
  auto m = NewBenchManager();
  for (uint32_t c = 0; c < 100000; ++c) {
    for (uint16_t p = 1; p <= 10; ++p) m->ProcessEvent(Ev(stats::EventType::kNew, c, p));
  }
  long table = CurrentRSSKiB() - before;
  metrics::Registry reg;
  metrics::Collector col("gw-01");
  (void)col.Register(reg);
  app::CustomerSource source(m.get());
  (void)reg.RegisterScrapeCollector(metrics::NewCGNATCollector(&source, &col));
  const bool gzip = state.range(0) != 0;
  size_t bytes = 0, gz_bytes = 0;
  long peak_delta = 0;
  for (auto _ : state) {
    long rss0 = CurrentRSSKiB();
    long max0 = MaxRSSKiB();
    // As /metrics sends it: the text made a piece at a time, each piece compressed
    // and let go before the next.
    metrics::Exposition text = reg.Scrape();
    http::GzipWriter gz;
    std::string piece, out;
    bytes = gz_bytes = 0;
    for (bool more = true; more;) {
      piece.clear();
      more = text.Next(piece);
      bytes += piece.size();
      if (gzip) {
        out.clear();
        (void)gz.Write(piece, out);
        if (!more) (void)gz.Finish(out);
        gz_bytes += out.size();
      }
      benchmark::DoNotOptimize(out);
    }
    long grew = MaxRSSKiB() - std::max(max0, rss0);
    peak_delta = std::max(peak_delta, grew);
  }
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  if (gzip) state.counters["gzip_MB"] = static_cast<double>(gz_bytes) / 1e6;
  state.counters["table_KiB_per_customer"] = static_cast<double>(table) / 100000.0;
  state.counters["table_MiB"] = static_cast<double>(table) / 1024.0;
  state.counters["peak_growth_MB"] = static_cast<double>(peak_delta) * 1024 / 1e6;
}
// Arg 1: the text is also gzip-compressed, as for Prometheus.
BENCHMARK(BM_Scrape100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000,000 open flows (100,000 customers x 10) in the flow table: its memory per
// flow, and one reconciliation with a dump that lists all of them (the in-process
// share of a resync; the kernel's own dump time comes on top).
void BM_FlowTable1M(benchmark::State& state) {
  auto m = NewBenchManager();
  long before = CurrentRSSKiB();
  for (uint32_t c = 0; c < 100000; ++c) {
    for (uint16_t p = 1; p <= 10; ++p) m->ProcessEvent(Fl(stats::EventType::kNew, c, p));
  }
  long grew = CurrentRSSKiB() - before;
  double reconcile_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    m->BeginReconcile();
    for (uint32_t c = 0; c < 100000; ++c) {
      for (uint16_t p = 1; p <= 10; ++p) m->ReconcileFlow(Fl(stats::EventType::kNew, c, p));
    }
    auto r = m->EndReconcile();
    reconcile_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r.added + r.released != 0) state.SkipWithError("reconciliation changed a steady table");
  }
  const double flows = static_cast<double>(m->TrackedFlows());
  state.counters["flows"] = flows;
  state.counters["flow_table_bytes_per_flow"] = static_cast<double>(m->FlowTableBytes()) / flows;
  state.counters["rss_bytes_per_flow_all_in"] = static_cast<double>(grew) * 1024 / flows;
  state.counters["reconcile_1M_ms"] = reconcile_ms;
}
BENCHMARK(BM_FlowTable1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace portwarden

#include <filesystem>

#include "storage/persistence.h"

namespace portwarden {
namespace {

// Saving 100,000 customers (collect + batched writes + sync) and restoring them into
// an empty manager, on a RocksDB store in a temporary directory.
void BM_PersistSaveAndRestore100k(benchmark::State& state) {
  static core::Logger quiet([](std::string_view) {}, false);
  const std::string dir = std::filesystem::temp_directory_path() / ("pw_bench_store_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto m = NewBenchManager();
  for (uint32_t c = 0; c < 100000; ++c) {
    for (uint16_t p = 1; p <= 3; ++p) m->ProcessEvent(Ev(stats::EventType::kNew, c, p));
  }
  storage::Config cfg;
  cfg.path = dir + "/db";
  double save_s = 0, restore_s = 0;
  int64_t size = 0;
  for (auto _ : state) {
    {
      storage::PersistenceManager pm(std::make_unique<storage::KVStorage>(cfg, &quiet), cfg, &quiet);
      (void)pm.Start();
      auto t0 = std::chrono::steady_clock::now();
      (void)app::PersistState(core::Context::Background(), *m, &pm);
      (void)pm.Sync();
      save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (void)pm.Stop();
    }
    {
      storage::PersistenceManager pm(std::make_unique<storage::KVStorage>(cfg, &quiet), cfg, &quiet);
      (void)pm.Start();
      auto fresh = NewBenchManager();
      auto t0 = std::chrono::steady_clock::now();
      (void)app::RestoreState(core::Context::Background(), *fresh, &pm);
      restore_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (fresh->TotalCustomers() != 100000) state.SkipWithError("restore lost customers");
      (void)pm.Stop();
    }
    size = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) size += static_cast<int64_t>(e.file_size());
    }
  }
  state.counters["save_s"] = save_s;
  state.counters["restore_s"] = restore_s;
  state.counters["disk_MB"] = static_cast<double>(size) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersistSaveAndRestore100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace portwarden
