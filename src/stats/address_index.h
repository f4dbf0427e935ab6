#pragma once
// Customer records by inside address, for the directory's address shards: the hot
// path finds an existing customer here without formatting its key. Open addressing
// with linear probing and backward-shift deletion, at most 3/4 full, 32 bytes a slot
// with the address inline and a tag of its hash beside it: a lookup, hit or miss,
// reads one cache line most of the time and a new entry allocates nothing once the
// table has grown (a node-based map spent two dependent cache misses on a miss and an
// allocation per entry, most of a new customer's time). Not synchronised: the address
// shard's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ip.h"

namespace portwarden::stats {

class CustomerPBAStats;

class AddressIndex {
 public:
  AddressIndex() = default;
  AddressIndex(const AddressIndex&) = delete;
  AddressIndex& operator=(const AddressIndex&) = delete;

  // Each call takes the address with its core::IPAddrHash, which the caller has
  // already made to pick the shard.
  // The record filed under `addr`, or null. Inline: every new flow looks its
  // customer up here.
  CustomerPBAStats* Find(const core::IPAddr& addr, size_t hash) const {
    if (size_ == 0) return nullptr;
    return slots_[Probe(addr, static_cast<uint32_t>(hash))].rec;
  }
  // Files `rec` (not null) under `addr`, replacing what was there.
  void Put(const core::IPAddr& addr, size_t hash, CustomerPBAStats* rec);
  // Removes `addr`; false when absent.
  bool Erase(const core::IPAddr& addr, size_t hash);

  size_t size() const { return size_; }
  size_t capacity() const { return slots_ ? size_t{mask_} + 1 : 0; }

 private:
  // Only `rec` is set when a table is allocated: a grown table's free slots are
  // written once, not cleared first.
  struct Slot {
    Slot() {}
    CustomerPBAStats* rec = nullptr;  // null: empty
    uint32_t tag;                     // the address's hash, low bits
    union {
      core::IPAddr addr;  // trivially copyable: set by assignment
    };
  };
  static_assert(sizeof(Slot) == 32);
  // The slot holding `addr`, or the empty slot where it would go.
  size_t Probe(const core::IPAddr& addr, uint32_t tag) const {
    size_t i = tag & mask_;
    while (slots_[i].rec && !(slots_[i].tag == tag && slots_[i].addr == addr)) i = (i + 1) & mask_;
    return i;
  }
  void Grow();

  std::unique_ptr<Slot[]> slots_;
  uint32_t mask_ = 0;
  uint32_t size_ = 0;
};

}  // namespace portwarden::stats
