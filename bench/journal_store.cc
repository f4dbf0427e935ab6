// The journal's store at scale: fills it with N port holds of a realistic churn
// (public addresses x ports, each port taken again a little after it is freed, hold
// times from a few seconds to a few minutes, customers at random), compacts it, and
// reports bytes per hold on disk, then the latency of lookups (warm, and with --cold
// on a store opened anew after the page cache was dropped, as root) and whether every answer
// equals the generator's own record of who held what when.
//
//   journal_store --dir /tmp/j --holds 100000000 [--rate 100000] [--addrs N] [--lookups 10000] [--cold 200]
//                 [--as-left 1] [--file-holds N] [--write-during 1] [--spread 1]
//
// --file-holds N hands the day a file every N holds (the writer's default: 262,144;
// writes then carry at most N holds), so that a day of as many files as late on a
// busy day takes fewer holds to make.
// --write-during 1 keeps a writer going (a write of 2,000 holds every 10 ms, on an
// address no lookup asks about) first alone, then while the warm lookups run, and
// reports how long its writes took in each phase: a write must not wait for lookups.
// Lookups ask about the first 2,000 ports of the first address, or with --spread 1
// about 2,000 ports spread over all addresses (each lookup then reads blocks of its
// own rather than those the lookup before left in the cache).
//
// --addrs sets the number of public addresses (default: enough for the rate). Bytes
// per hold depend on how many holds a port sees in a day (neighbours in the store are
// a port's holds in time order): a NAT at 20,000 flows a second on 22 addresses has
// each port taken some 1,300 times a day, as --addrs 2 --rate 2000 does in a timeline
// of 14 hours for 100 million holds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "journal/store.h"

using namespace portwarden;
using namespace portwarden::journal;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/pw_journal_bench";
  uint64_t holds = 10'000'000, lookups = 10'000, cold = 0;
  int addrs = 0;
  bool as_left = false;  // --as-left 1: no compaction before the lookups
  bool write_during = false;
  bool spread = false;
  size_t file_holds = StoreOptions{}.ingest_pieces;
  double rate = 100'000;  // holds a second of the generated timeline
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--holds")
      holds = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate")
      rate = std::atof(argv[i + 1]);
    else if (a == "--lookups")
      lookups = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--cold")
      cold = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--addrs")
      addrs = std::atoi(argv[i + 1]);
    else if (a == "--as-left")
      as_left = std::atoi(argv[i + 1]) != 0;
    else if (a == "--file-holds")
      file_holds = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--write-during")
      write_during = std::atoi(argv[i + 1]) != 0;
    else if (a == "--spread")
      spread = std::atoi(argv[i + 1]) != 0;
  }
  auto options = [&] {
    StoreOptions o{dir, 3650, 0};
    o.ingest_pieces = file_holds;
    return o;
  };
  std::filesystem::remove_all(dir);
  auto opened = Store::Open(options());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);

  // Enough public addresses for the rate (all their ports from 1024), customers from
  // 10.0.0.0/9. A port freed is taken again after 1-30 s; a hold lasts 2 s to 5 min
  // (exponential, mean 40 s).
  constexpr int kPorts = 64512;
  const int kAddrs = addrs > 0 ? addrs : static_cast<int>(rate * 70 / kPorts) + 1;
  std::mt19937_64 rng(7);
  std::exponential_distribution<double> hold_s(1.0 / 40);
  std::uniform_real_distribution<double> gap_s(1, 30);
  const core::Time t0 = core::Time{} + std::chrono::sys_days(std::chrono::year{2026} / 12 / 14).time_since_epoch();
  struct Port {
    core::Time free_at;
  };
  std::vector<Port> ports(kAddrs * kPorts, Port{t0});
  // The generator's record: every hold of the first 2,000 ports of address 0.
  constexpr int kRecorded = 2000;
  std::vector<std::vector<Interval>> record(kRecorded);
  // With --spread 1, ports spread over all addresses instead (every stride-th), so
  // that lookups meet blocks no other lookup read just before.
  const int stride = spread ? static_cast<int>(ports.size() / kRecorded) : 1;
  auto addr = [](int a) {
    return core::IPAddr::V4(198, static_cast<uint8_t>(18 + a / 256), static_cast<uint8_t>(a % 256), 1).To16();
  };
  uint64_t written = 0;

  Store::Batch batch;
  batch.run_start = t0;
  const auto fill_start = Clock::now();
  const double step_s = 1.0 / rate;
  core::Time now = t0;
  while (written < holds) {
    now += std::chrono::nanoseconds(static_cast<int64_t>(step_s * 1e9));
    // A port of one address free by now (holds end in time order, as the daemon
    // writes them: this one ends now).
    int idx = static_cast<int>(rng() % ports.size());
    for (int tries = 0; ports[idx].free_at > now && tries < 64; ++tries) idx = static_cast<int>(rng() % ports.size());
    if (ports[idx].free_at > now) continue;
    const double len = std::clamp(hold_s(rng), 2.0, 300.0);
    Interval iv;
    iv.where = PortKey{addr(idx / kPorts), 6, static_cast<uint16_t>(1024 + idx % kPorts)};
    iv.customer = core::IPAddr::V4(10, static_cast<uint8_t>(rng() % 80), static_cast<uint8_t>(rng() % 256),
                                   static_cast<uint8_t>(rng() % 256));
    // To the millisecond, as the journal keeps them (and so as the record must hold them).
    iv.end = FromMillis(ToMillis(now));
    iv.start = FromMillis(
        ToMillis(std::max(ports[idx].free_at, now - std::chrono::milliseconds(static_cast<int64_t>(len * 1000)))));
    if (iv.start >= iv.end) continue;
    ports[idx].free_at = iv.end + std::chrono::milliseconds(static_cast<int64_t>(gap_s(rng) * 1000));
    if (idx % stride == 0 && idx / stride < kRecorded) record[idx / stride].push_back(iv);
    batch.closed.push_back(iv);
    ++written;
    if (batch.closed.size() == std::min<size_t>(20000, file_holds)) {
      batch.alive = now;
      // Every 60th write says which holds are open (none here), as the journal's
      // writer does: the store's log of what is pending then starts afresh.
      static int writes = 0;
      if (++writes % 60 == 0) batch.open_now.emplace();
      if (auto err = store->Write(batch)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
      }
      batch.closed.clear();
      batch.open_now.reset();
    }
  }
  batch.alive = now;
  if (auto err = store->Write(batch)) return 1;
  const double fill_s = Ms(Clock::now() - fill_start) / 1000;
  // As the writer leaves the days, then compacted as the daemon does once a day is over.
  if (auto err = store->Ingest()) return 1;
  // Nothing pending nor open: the store's log of them starts afresh (it is not part of
  // the days' bytes).
  batch.closed.clear();
  batch.open_now.emplace();
  if (auto err = store->Write(batch)) return 1;
  batch.open_now.reset();
  std::printf("bytes_per_hold_before_compaction=%.2f sorted_runs_first_day=%zu\n", double(store->Bytes()) / written,
              store->SortedRuns(DayOf(t0)));
  const auto compact_start = Clock::now();
  if (as_left) {
    // Lookups on the day as the writer leaves it (today's, before it is compacted).
  } else if (auto done = store->CompactFinishedDays(now + std::chrono::hours(24 * 400)); !done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  const double compact_s = Ms(Clock::now() - compact_start) / 1000;
  store.reset();  // files closed: what is on disk is all there is
  const uint64_t bytes = DirBytes(dir);
  std::printf(
      "holds=%llu addresses=%d timeline_h=%.2f fill_s=%.1f (%.0f holds/s) compact_s=%.1f bytes=%llu "
      "bytes_per_hold=%.2f\n",
      static_cast<unsigned long long>(written), kAddrs, std::chrono::duration<double>(now - t0).count() / 3600, fill_s,
      written / fill_s, compact_s, static_cast<unsigned long long>(bytes), double(bytes) / written);

  opened = Store::Open(options());
  if (!opened.ok()) return 1;
  store = std::move(*opened);
  // Lookups at random times on recorded ports: the answer must be exactly the
  // recorded holds overlapping the time.
  auto ask = [&](int port, core::Time t, bool& right) {
    const auto s = Clock::now();
    const int idx = port * stride;
    auto f = store->Find(PortKey{addr(idx / kPorts), 6, static_cast<uint16_t>(1024 + idx % kPorts)}, t, t, now);
    const double ms = Ms(Clock::now() - s);
    std::vector<std::string> want, got;
    for (const auto& iv : record[port]) {
      if (iv.start <= t && iv.end >= t) want.push_back(iv.customer.String());
    }
    if (f.ok()) {
      for (const auto& iv : f->intervals) got.push_back(iv.customer.String());
    }
    right = f.ok() && got == want;
    return ms;
  };
  std::uniform_int_distribution<int> pick(0, kRecorded - 1);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
  // The writer of --write-during: holds of an address nobody asks about, going on
  // from where the timeline stopped; the time each write took, by phase.
  std::atomic<int> phase{0};  // 0: alone, 1: beside lookups, 2: stop
  std::vector<double> write_ms[2];
  std::jthread writer;
  if (write_during) {
    writer = std::jthread([&] {
      core::Time at = now;
      uint16_t port = 1024;
      Store::Batch b;
      b.run_start = t0;
      const auto alone_until = Clock::now() + std::chrono::seconds(5);
      for (int ph; (ph = phase.load()) < 2;) {
        if (ph == 0 && Clock::now() >= alone_until) phase.store(ph = 1);
        b.closed.clear();
        for (int i = 0; i < 2000; ++i) {
          at += std::chrono::microseconds(50);
          b.closed.push_back(Interval{PortKey{addr(kAddrs + 1), 17, port}, core::IPAddr::V4(10, 99, 0, 1),
                                      FromMillis(ToMillis(at) - 1000), FromMillis(ToMillis(at)), 0});
          port = port == 65535 ? 1024 : static_cast<uint16_t>(port + 1);
        }
        b.alive = at;
        const auto s = Clock::now();
        if (auto err = store->Write(b)) {
          std::fprintf(stderr, "%s\n", err.message().c_str());
          std::exit(1);
        }
        write_ms[ph].push_back(Ms(Clock::now() - s));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    while (phase.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> warm;
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < lookups; ++i) {
    bool right = false;
    warm.push_back(ask(pick(rng), t0 + std::chrono::milliseconds(static_cast<int64_t>(rng() % span)), right));
    wrong += !right;
  }
  std::printf("lookups=%llu wrong=%llu warm_p50_ms=%.3f warm_p99_ms=%.3f\n", static_cast<unsigned long long>(lookups),
              static_cast<unsigned long long>(wrong), Percentile(warm, 0.5), Percentile(warm, 0.99));
  if (write_during) {
    phase.store(2);
    writer.join();
    for (int ph = 0; ph < 2; ++ph) {
      std::printf("writes_%s=%zu write_p50_ms=%.3f write_p99_ms=%.3f write_max_ms=%.3f\n",
                  ph == 0 ? "alone" : "beside_lookups", write_ms[ph].size(), Percentile(write_ms[ph], 0.5),
                  Percentile(write_ms[ph], 0.99),
                  write_ms[ph].empty() ? 0.0 : *std::max_element(write_ms[ph].begin(), write_ms[ph].end()));
    }
  }
  if (cold > 0) {
    std::vector<double> cold_ms;
    uint64_t cold_wrong = 0;
    for (uint64_t i = 0; i < cold; ++i) {
      // A store opened anew (no block cache) on a dropped page cache: the first lookup
      // after months.
      store.reset();
      sync();
      std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
      auto reopened = Store::Open(options());
      if (!reopened.ok()) return 1;
      store = std::move(*reopened);
      bool right = false;
      cold_ms.push_back(ask(pick(rng), t0 + std::chrono::milliseconds(static_cast<int64_t>(rng() % span)), right));
      cold_wrong += !right;
    }
    std::printf("cold_lookups=%llu wrong=%llu cold_p50_ms=%.3f cold_p99_ms=%.3f\n",
                static_cast<unsigned long long>(cold), static_cast<unsigned long long>(cold_wrong),
                Percentile(cold_ms, 0.5), Percentile(cold_ms, 0.99));
  }
  store.reset();
  std::filesystem::remove_all(dir);
  return wrong == 0 ? 0 : 1;
}
