#include "stats/address_index.h"

namespace portwarden::stats {

void AddressIndex::Put(const core::IPAddr& addr, size_t hash, CustomerPBAStats* rec) {
  if ((size_t{size_} + 1) * 4 > capacity() * 3) Grow();
  const auto tag = static_cast<uint32_t>(hash);
  Slot& s = slots_[Probe(addr, tag)];
  if (!s.rec) {
    s.tag = tag;
    s.addr = addr;
    ++size_;
  }
  s.rec = rec;
}

bool AddressIndex::Erase(const core::IPAddr& addr, size_t hash) {
  if (size_ == 0) return false;
  size_t i = Probe(addr, static_cast<uint32_t>(hash));
  if (!slots_[i].rec) return false;
  // Backward shift: pull later entries of the probe run into the hole unless their
  // home lies cyclically after it, so no tombstones build up.
  for (size_t j = (i + 1) & mask_; slots_[j].rec; j = (j + 1) & mask_) {
    const size_t home = slots_[j].tag & mask_;
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i].rec = nullptr;
  --size_;
  return true;
}

void AddressIndex::Grow() {
  const size_t old_cap = capacity();
  const size_t cap = old_cap ? old_cap * 2 : 16;
  std::unique_ptr<Slot[]> old = std::move(slots_);
  slots_ = std::make_unique<Slot[]>(cap);
  mask_ = static_cast<uint32_t>(cap - 1);
  for (size_t i = 0; i < old_cap; ++i) {
    if (!old[i].rec) continue;
    size_t j = old[i].tag & mask_;
    while (slots_[j].rec) j = (j + 1) & mask_;
    slots_[j] = old[i];
  }
}

}  // namespace portwarden::stats
