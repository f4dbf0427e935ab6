#include "stats/customer_table.h"

#include <utility>

namespace portwarden::stats {

CustomerTable::~CustomerTable() {
  for (size_t i = 0; i < capacity(); ++i) {
    if (slots_[i].used) slots_[i].entry.~Entry();
  }
}

void CustomerTable::Relocate(Slot& from, Slot& to) {
  new (&to.entry) Entry(std::move(from.entry));
  to.hash = from.hash;
  to.used = true;
  from.entry.~Entry();
  from.used = false;
}

size_t CustomerTable::Probe(std::string_view key, uint32_t hash) const {
  size_t i = Home(hash);
  while (slots_[i].used && !(slots_[i].hash == hash && slots_[i].entry.key == key)) i = (i + 1) & mask_;
  return i;
}

CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) {
  if (size_ == 0) return nullptr;
  Slot& s = slots_[Probe(key, hash)];
  return s.used ? &s.entry.rec : nullptr;
}

const CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) const {
  return const_cast<CustomerTable*>(this)->Find(key, hash);
}

CustomerTable::RecordPtr* CustomerTable::Insert(std::string_view key, uint32_t hash, bool* fresh) {
  if ((size_ + 1) * 4 > capacity() * 3) Grow();
  Slot& s = slots_[Probe(key, hash)];
  *fresh = !s.used;
  if (!s.used) {
    new (&s.entry) Entry{std::string(key), nullptr};
    s.hash = hash;
    s.used = true;
    ++size_;
  }
  return &s.entry.rec;
}

bool CustomerTable::Erase(std::string_view key, uint32_t hash) {
  if (size_ == 0) return false;
  size_t i = Probe(key, hash);
  if (!slots_[i].used) return false;
  // Backward shift: pull later entries of the probe run into the hole unless their
  // home lies cyclically after it, so no tombstones build up.
  for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].hash);
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      if (slots_[i].used) {
        slots_[i].entry.~Entry();
        slots_[i].used = false;
      }
      Relocate(slots_[j], slots_[i]);
      i = j;
    }
  }
  if (slots_[i].used) {
    slots_[i].entry.~Entry();
    slots_[i].used = false;
  }
  --size_;
  return true;
}

void CustomerTable::Grow() {
  const size_t old_cap = capacity();
  const size_t cap = old_cap ? old_cap * 2 : 16;
  std::unique_ptr<Slot[]> old = std::move(slots_);
  slots_ = std::make_unique<Slot[]>(cap);
  mask_ = cap - 1;
  for (size_t i = 0; i < old_cap; ++i) {
    if (!old[i].used) continue;
    size_t j = Home(old[i].hash);
    while (slots_[j].used) j = (j + 1) & mask_;
    Relocate(old[i], slots_[j]);
  }
}

}  // namespace portwarden::stats
