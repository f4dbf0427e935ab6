/*
 * Reduces an event to a digest of its identifying fields and looks that up in a Bloom filter.
 * IsDuplicate tests and adds under one lock, so of two threads bringing the same event only one
 * sees it as new. A Bloom filter can take a new event for a known one, but does not miss one added
 * since the last clearing.
 */
#include "conntrack/dedup.h"
#include "core/mutex.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstring>

namespace portwarden::conntrack {

EventDigest HashEvent(const Event& e) {
  uint8_t buf[16 + 16 + 2 + 2 + 1 + 1];
  size_t n = 0;
  std::memcpy(buf + n, e.flow.original_source_ip.data(), e.flow.original_source_ip.size());
  n += e.flow.original_source_ip.size();
  std::memcpy(buf + n, e.flow.original_dest_ip.data(), e.flow.original_dest_ip.size());
  n += e.flow.original_dest_ip.size();
  // Ports go in high byte first, whatever the machine's byte order: 443 becomes 1, 187.
  buf[n++] = static_cast<uint8_t>(e.flow.original_dest_port >> 8);
  buf[n++] = static_cast<uint8_t>(e.flow.original_dest_port);
  buf[n++] = static_cast<uint8_t>(e.flow.translated_source_port >> 8);
  buf[n++] = static_cast<uint8_t>(e.flow.translated_source_port);
  buf[n++] = e.flow.protocol;
  buf[n++] = static_cast<uint8_t>(static_cast<int>(e.type));
  EventDigest d{};
  unsigned int len = 0;
  // Only the n bytes written are hashed, so an unfilled tail of the buffer never affects the
  // digest.
  EVP_Digest(buf, n, d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

BloomFilter::BloomFilter(uint64_t n, double p) {
  if (n == 0) n = 1;
  const double ln2 = std::log(2.0);
  // For 100000 items at 0.01 this gives 958506 bits, 7 positions per key and 14977 words.
  bits_ = static_cast<uint64_t>(std::ceil(-static_cast<double>(n) * std::log(p) / (ln2 * ln2)));
  k_ = static_cast<uint32_t>(std::ceil(ln2 * static_cast<double>(bits_) / static_cast<double>(n)));
  words_.assign((bits_ + 63) / 64, 0);
}

namespace {
// Two independent 64-bit values from the digest drive the k positions (double hashing).
void Seeds(const EventDigest& key, uint64_t& h1, uint64_t& h2) {
  std::memcpy(&h1, key.data(), 8);
  std::memcpy(&h2, key.data() + 8, 8);
  // An odd step is never zero; a zero step would put all k positions on the same bit.
  h2 |= 1;
}
}  // namespace

bool BloomFilter::Test(const EventDigest& key) const {
  uint64_t h1, h2;
  Seeds(key, h1, h2);
  for (uint32_t i = 0; i < k_; ++i) {
    uint64_t bit = (h1 + i * h2) % bits_;
    if (!(words_[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

void BloomFilter::Add(const EventDigest& key) {
  uint64_t h1, h2;
  Seeds(key, h1, h2);
  for (uint32_t i = 0; i < k_; ++i) {
    // Must match the formula in Test, or added keys would not be found.
    uint64_t bit = (h1 + i * h2) % bits_;
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

void BloomFilter::Clear() { std::fill(words_.begin(), words_.end(), 0); }

EventDeduplicator::EventDeduplicator(int64_t max_events)
    : max_events_(max_events > 0 ? max_events : 100000), filter_(static_cast<uint64_t>(max_events_), 0.01) {}

bool EventDeduplicator::IsDuplicate(const Event& event) {
  const EventDigest d = HashEvent(event);
  core::LockGuard lock(mu_);
  if (filter_.Test(d)) return true;
  filter_.Add(d);
  // With 100000 events the filter is emptied at the 90000th. The current event is then added
  // again, so its immediate repeat is still recognised; earlier ones count as new.
  if (++event_count_ >= max_events_ * 9 / 10) {
    filter_.Clear();
    event_count_ = 0;
    filter_.Add(d);
  }
  return false;
}

void EventDeduplicator::Reset() {
  core::LockGuard lock(mu_);
  filter_.Clear();
  event_count_ = 0;
}

}  // namespace portwarden::conntrack
