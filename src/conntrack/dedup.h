#pragma once
// Recognises events already seen: a Bloom filter over the SHA-256 digest of each
// event's identifying fields (addresses, destination port, translated port, protocol,
// type; not the translated address or the time). The filter is sized for `max_events`
// at a 1 % false-positive rate and emptied whenever 90 % of that is filled.

#include <array>
#include <cstdint>
#include <vector>

#include "conntrack/event.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

using EventDigest = std::array<uint8_t, 32>;
EventDigest HashEvent(const Event& e);

class BloomFilter {
 public:
  // Sized by the standard estimates for `n` items at false-positive rate `p`.
  BloomFilter(uint64_t n, double p);
  bool Test(const EventDigest& key) const;
  void Add(const EventDigest& key);
  void Clear();
  uint64_t bits() const { return bits_; }
  uint32_t hashes() const { return k_; }

 private:
  uint64_t bits_;
  uint32_t k_;
  std::vector<uint64_t> words_;
};

class EventDeduplicator {
 public:
  // `max_events` of 0 or less means 100000.
  explicit EventDeduplicator(int64_t max_events);
  bool IsDuplicate(const Event& event);
  void Reset();

 private:
  core::Mutex mu_;
  int64_t max_events_;
  BloomFilter filter_ PW_GUARDED_BY(mu_);
  int64_t event_count_ PW_GUARDED_BY(mu_) = 0;
};

}  // namespace portwarden::conntrack
