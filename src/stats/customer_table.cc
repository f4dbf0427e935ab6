#include "stats/customer_table.h"

#include <utility>

namespace portwarden::stats {

size_t CustomerTable::Probe(std::string_view key, uint32_t hash) const {
  for (size_t i = Home(hash);; i = (i + 1) & mask_) {
    const uint64_t s = slots_[i];
    if (s == 0 || (s >> 32 == hash && At(PlaceOf(s)).key == key)) return i;
  }
}

CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) {
  if (size_ == 0) return nullptr;
  const uint64_t s = slots_[Probe(key, hash)];
  return s == 0 ? nullptr : &At(PlaceOf(s)).rec;
}

const CustomerTable::RecordPtr* CustomerTable::Find(std::string_view key, uint32_t hash) const {
  return const_cast<CustomerTable*>(this)->Find(key, hash);
}

CustomerTable::RecordPtr* CustomerTable::Insert(std::string_view key, uint32_t hash, bool* fresh) {
  if ((size_ + 1) * 4 > capacity() * 3) Grow();
  const size_t i = Probe(key, hash);
  *fresh = slots_[i] == 0;
  if (!*fresh) return &At(PlaceOf(slots_[i])).rec;
  if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
  Entry& e = At(size_);
  e.key.assign(key);
  e.hash = hash;
  slots_[i] = SlotOf(hash, size_);
  ++size_;
  return &e.rec;
}

bool CustomerTable::Erase(std::string_view key, uint32_t hash) {
  if (size_ == 0) return false;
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
  const size_t last = size_ - 1;
  if (place != last) {
    const uint32_t last_hash = At(last).hash;
    size_t j = Home(last_hash);
    while (slots_[j] != SlotOf(last_hash, last)) j = (j + 1) & mask_;
    slots_[j] = SlotOf(last_hash, place);
    At(place) = std::move(At(last));
  }
  {
    Entry gone = std::move(At(last));  // the record and a long key's memory go with it
  }
  size_ = last;
  // One empty chunk is kept at the end, so a table at a chunk's edge does not
  // allocate and free a chunk at every insert and erase.
  if (chunks_.size() >= 2 && size_ <= (chunks_.size() - 2) * kChunk) chunks_.pop_back();
  return true;
}

void CustomerTable::Grow() {
  const size_t cap = capacity() ? capacity() * 2 : 16;
  auto slots = std::make_unique<uint64_t[]>(cap);  // zeroed: all free
  const size_t mask = cap - 1;
  slots_ = std::move(slots);
  mask_ = mask;
  for (size_t k = 0; k < size_; ++k) {
    const uint32_t h = At(k).hash;
    size_t j = Home(h);
    while (slots_[j] != 0) j = (j + 1) & mask_;
    slots_[j] = SlotOf(h, k);
  }
}

}  // namespace portwarden::stats
