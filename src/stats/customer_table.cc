#include "stats/customer_table.h"

#include <utility>

namespace portwarden::stats {

size_t CustomerTable::Probe(std::string_view key, uint32_t hash) const {
  for (size_t i = Home(hash);; i = (i + 1) & mask_) {
    const uint64_t s = slots_[i];
    if (s == 0 || (s >> 32 == hash && entries_[PlaceOf(s)].key == key)) return i;
  }
}

CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) {
  if (entries_.empty()) return nullptr;
  const uint64_t s = slots_[Probe(key, hash)];
  return s == 0 ? nullptr : &entries_[PlaceOf(s)].rec;
}

const CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) const {
  return const_cast<CustomerTable*>(this)->Find(key, hash);
}

CustomerTable::RecordPtr* CustomerTable::Insert(std::string_view key, uint32_t hash, bool* fresh) {
  if ((entries_.size() + 1) * 4 > capacity() * 3) Grow();
  const size_t i = Probe(key, hash);
  *fresh = slots_[i] == 0;
  if (!*fresh) return &entries_[PlaceOf(slots_[i])].rec;
  entries_.push_back(Entry{std::string(key), nullptr, hash});
  slots_[i] = SlotOf(hash, entries_.size() - 1);
  return &entries_.back().rec;
}

bool CustomerTable::Erase(std::string_view key, uint32_t hash) {
  if (entries_.empty()) return false;
  size_t i = Probe(key, hash);
  if (slots_[i] == 0) return false;
  const size_t place = PlaceOf(slots_[i]);
  // Backward shift: pull later slots of the probe run into the hole unless their home
  // lies cyclically after it, so no tombstones build up.
  for (size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    const size_t home = Home(static_cast<uint32_t>(slots_[j] >> 32));
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
  // The last entry fills the hole; its slot is told its new place.
  const size_t last = entries_.size() - 1;
  if (place != last) {
    const uint32_t last_hash = entries_[last].hash;
    size_t j = Home(last_hash);
    while (slots_[j] != SlotOf(last_hash, last)) j = (j + 1) & mask_;
    slots_[j] = SlotOf(last_hash, place);
    entries_[place] = std::move(entries_[last]);
  }
  entries_.pop_back();
  return true;
}

void CustomerTable::Grow() {
  const size_t cap = capacity() ? capacity() * 2 : 16;
  auto slots = std::make_unique<uint64_t[]>(cap);  // zeroed: all free
  const size_t mask = cap - 1;
  slots_ = std::move(slots);
  mask_ = mask;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t j = Home(entries_[k].hash);
    while (slots_[j] != 0) j = (j + 1) & mask_;
    slots_[j] = SlotOf(entries_[k].hash, k);
  }
}

}  // namespace portwarden::stats
