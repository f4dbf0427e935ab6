#pragma once
// The set of open flows the accounting has counted, keyed by the kernel's flow
// identity (a 64-bit hash of the conntrack id and the original tuple), each with what
// it was counted under: the customer record, the translated port and the class.
// Because every counted flow is remembered, counting is idempotent: a flow reported
// twice (dump and subscription, or a re-delivery) is counted once, and the end of a
// flow never counted changes nothing.
//
// An open-addressing table with linear probing and backward-shift deletion: 24 bytes
// a slot, at most 3/4 full, so 32 to 64 bytes per open flow and no allocation per
// insert once grown. The keys are already well-mixed hashes and are used as they
// are. Not thread-safe: its owner serialises access.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace portwarden::stats {

class CustomerPBAStats;

struct FlowRecord {
  CustomerPBAStats* customer = nullptr;  // pinned while the flow is in the table
  uint16_t port = 0;                     // translated source port; 0 = none
  uint16_t mark = 0;                     // the reconciliation in which it was last seen
  uint8_t cls = 0;                       // interned class; 0 = none
  // The flow observer's number for the flow (24 bits, in the record's spare bytes):
  // handed back at its end, so the observer needs no table of its own to find it.
  uint8_t observer_tag_hi = 0;
  uint16_t observer_tag_lo = 0;
  uint32_t observer_tag() const { return uint32_t{observer_tag_hi} << 16 | observer_tag_lo; }
  void set_observer_tag(uint32_t tag) {
    observer_tag_hi = static_cast<uint8_t>(tag >> 16);
    observer_tag_lo = static_cast<uint16_t>(tag);
  }
};
static_assert(sizeof(FlowRecord) == 16, "a flow's slot stays 24 bytes");

class FlowTable {
 public:
  FlowTable() = default;
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return mask_ ? mask_ + 1 : 0; }
  size_t MemoryBytes() const { return capacity() * sizeof(Slot); }

  // The flow's record, or null. The pointer stays valid until the next Insert or
  // Erase. Inline: every event looks its flow up.
  FlowRecord* Find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = key & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return &s.rec;
      if (s.key == 0) return nullptr;
    }
  }
  // Adds `key` (which must not be 0 and must not be present) and returns its record.
  FlowRecord* Insert(uint64_t key, const FlowRecord& rec);
  // Removes `key`; false when absent.
  bool Erase(uint64_t key);

  // Calls fn(key, record) for every flow; fn must not change the table.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].key != 0) fn(slots_[i].key, slots_[i].rec);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty
    FlowRecord rec;
  };
  static_assert(sizeof(Slot) == 24);
  void Grow();

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Keys of flows whose end was seen while a table dump ran: a dumped copy of such a
// flow arriving after its end must not bring it back. A plain open-addressing set,
// emptied when the dump window closes.
class KeySet {
 public:
  bool Contains(uint64_t key) const;
  void Insert(uint64_t key);
  void Clear();
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint64_t[]> keys_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace portwarden::stats
