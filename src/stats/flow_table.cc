/*
 * Stores flow records and bare keys in power-of-two arrays, probing linearly from the key's low
 * bits until the key or an empty slot turns up. Both containers start unallocated and grow before
 * they fill, so a probe always meets a gap and ends. Key 0 marks that gap.
 */
#include "stats/flow_table.h"

#include <utility>

namespace portwarden::stats {

FlowRecord* FlowTable::Insert(uint64_t key, const FlowRecord& rec) {
  // The first insert finds capacity 0 and allocates 1024 slots; the 769th doubles them, since 769
  // * 4 exceeds 1024 * 3.
  if ((size_ + 1) * 4 > capacity() * 3) Grow();
  size_t i = key & mask_;
  while (slots_[i].key != 0) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].rec = rec;
  ++size_;
  return &slots_[i].rec;
}

bool FlowTable::Erase(uint64_t key) {
  if (size_ == 0) return false;
  size_t i = key & mask_;
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].key == key) break;
    if (slots_[i].key == 0) return false;
  }
  // Backward shift: move later members of the probe run into the hole, so lookups
  // never need tombstones.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
    const size_t home = slots_[j].key & mask_;
    // Move j into the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    // With homes 5, 5 and 6 in slots 5 to 7, erasing slot 5 moves both later entries down one and
    // leaves slot 7 to clear.
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
  return true;
}

void FlowTable::Grow() {
  const size_t old_cap = capacity();
  const size_t cap = old_cap ? old_cap * 2 : 1024;
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(cap));
  mask_ = cap - 1;
  for (size_t k = 0; k < old_cap; ++k) {
    if (old[k].key == 0) continue;
    size_t i = old[k].key & mask_;
    while (slots_[i].key != 0) i = (i + 1) & mask_;
    slots_[i] = old[k];
  }
}

bool KeySet::Contains(uint64_t key) const {
  if (size_ == 0) return false;
  for (size_t i = key & mask_;; i = (i + 1) & mask_) {
    if (keys_[i] == key) return true;
    if (keys_[i] == 0) return false;
  }
}

void KeySet::Insert(uint64_t key) {
  if (key == 0) return;
  const size_t cap = keys_ ? mask_ + 1 : 0;
  if ((size_ + 1) * 2 > cap) {
    const size_t next = cap ? cap * 2 : 256;
    std::unique_ptr<uint64_t[]> old = std::exchange(keys_, std::make_unique<uint64_t[]>(next));
    mask_ = next - 1;
    // The recursive inserts count each key again; at the doubled size they cannot trigger another
    // growth.
    size_ = 0;
    for (size_t k = 0; k < cap; ++k) {
      if (old[k] != 0) Insert(old[k]);
    }
  }
  size_t i = key & mask_;
  for (; keys_[i] != 0; i = (i + 1) & mask_) {
    if (keys_[i] == key) return;
  }
  keys_[i] = key;
  ++size_;
}

void KeySet::Clear() {
  keys_.reset();
  mask_ = 0;
  size_ = 0;
}

}  // namespace portwarden::stats
