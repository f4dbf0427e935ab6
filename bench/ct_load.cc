// Conntrack load generator: inside the current network namespace, opens and closes
// NAT'd UDP flows for a number of customers, batching 32 requests per sendto, at a
// fixed rate of creates per second or as fast as it can, and writes the per-customer
// truth it leaves behind (open connections and distinct NAT ports).
//
//   ct_load --customers 1000 --ports 32 --rounds 10 --rate 100000 --truth /tmp/truth.txt
//   ct_load --customers 1000 --ports 1000 --rounds 1 --keep --rate 0   (a big static table)
// --first N numbers the customers from N (several loads side by side in one table).
// --no-ack sends without waiting for the kernel's answers (fastest; refusals unseen).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/ct_batch.h"

using portwarden::testing::CtBatch;
using portwarden::testing::CtEntry;
using portwarden::testing::V4;

int main(int argc, char** argv) {
  int customers = 1000, ports = 32, rounds = 10, first = 0;
  double rate = 0;
  bool keep = false;
  bool ack = true;
  std::string truth_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? argv[++i] : (std::fprintf(stderr, "missing value\n"), std::exit(2), ""); };
    if (a == "--customers")
      customers = std::atoi(next());
    else if (a == "--ports")
      ports = std::atoi(next());
    else if (a == "--rounds")
      rounds = std::atoi(next());
    else if (a == "--first")
      first = std::atoi(next());
    else if (a == "--rate")
      rate = std::atof(next());
    else if (a == "--keep")
      keep = true;
    else if (a == "--no-ack")
      ack = false;
    else if (a == "--truth")
      truth_path = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Customer c is 10.(c>>16).(c>>8).(c&255) (up to 16,777,216; customer 0 is
  // 10.0.0.0), its flows go to distinct remotes,
  // each with its own NAT port: 1024 + c*ports + p (mod 64512, on one of 64 NAT addresses).
  auto entry = [&](int c, int p) {
    c += first;
    uint32_t slot = static_cast<uint32_t>(c) * static_cast<uint32_t>(ports) + static_cast<uint32_t>(p);
    CtEntry e{};
    e.inside = V4(10, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
    e.remote = V4(198, 18, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p & 255));
    e.inside_port = static_cast<uint16_t>(10000 + p % 50000);
    e.remote_port = 443;
    e.nat_ip = V4(100, 64, 0, static_cast<uint8_t>(1 + slot / 64512));
    e.nat_port = static_cast<uint16_t>(1024 + slot % 64512);
    return e;
  };
  CtBatch batch(ack);
  long long creates = 0, destroys = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  auto pace = [&] {
    if (rate <= 0) return;
    auto due = start + std::chrono::duration<double>(static_cast<double>(creates) / rate);
    std::this_thread::sleep_until(due);
  };
  for (int r = 0; r < rounds; ++r) {
    for (int c = 0; c < customers; ++c) {
      for (int p = 0; p < ports; ++p) {
        batch.Create(entry(c, p));
        ++creates;
        if (creates % 32 == 0) pace();
      }
    }
    refused += batch.Flush();
    bool last = r == rounds - 1;
    if (last && keep) break;
    for (int c = 0; c < customers; ++c) {
      // On the last round each customer keeps c % ports + 1 flows open.
      int keep_open = last ? (c % ports) + 1 : 0;
      for (int p = keep_open; p < ports; ++p) {
        batch.Destroy(entry(c, p));
        ++destroys;
      }
    }
    refused += batch.Flush();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("creates=%lld destroys=%lld events=%lld refused=%lld seconds=%.3f creates_per_s=%.0f events_per_s=%.0f\n",
              creates, destroys, creates + destroys, refused, secs, creates / secs, (creates + destroys) / secs);
  if (!truth_path.empty()) {
    std::ofstream t(truth_path);
    for (int c = 0; c < customers; ++c) {
      int open = keep ? ports : (c % ports) + 1;
      const int n = c + first;
      t << "10." << ((n >> 16) & 255) << "." << ((n >> 8) & 255) << "." << (n & 255) << " " << open << " " << open
        << "\n";
    }
  }
  return refused == 0 ? 0 : 1;
}
