#pragma once
// A hash map from non-zero 64-bit keys to values, open addressing with linear probing
// and backward-shift deletion, at most 3/4 full: no allocation per insert once grown,
// and one cache line touched for most lookups. For the journal's per-flow and
// per-port tables, which see an insert and an erase for every flow. Not synchronised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace portwarden::journal {

template <class V>
class OpenMap {
 public:
  size_t size() const { return size_; }

  V* Find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  const V* Find(uint64_t key) const { return const_cast<OpenMap*>(this)->Find(key); }

  // Asks the processor for the cache line where `key` begins its probe, so that a
  // Find or Insert of it a little later does not wait for memory.
  // The line after it too when the next slots are there: a probe that runs on reads
  // them, and an Erase reads those that follow (to pull them back). Only then: the
  // processor has only so many fetches in flight, and a line not needed takes the
  // place of one that is.
  void Prefetch(uint64_t key) const {
    if (!slots_) return;
    const char* at = reinterpret_cast<const char*>(&slots_[Home(key)]);
    __builtin_prefetch(at);
    if ((reinterpret_cast<uintptr_t>(at) & 63) + 3 * sizeof(Slot) > 64) __builtin_prefetch(at + 64);
  }

  // The value of `key` (not 0), default-made when absent; `fresh` says which. The
  // pointer stays valid until the next Insert or Erase.
  V* Insert(uint64_t key, bool* fresh = nullptr) {
    if ((size_ + 1) * 4 > capacity() * 3) Grow();
    size_t i = Home(key);
    for (; slots_[i].key != 0; i = (i + 1) & mask_) {
      if (slots_[i].key == key) {
        if (fresh) *fresh = false;
        return &slots_[i].value;
      }
    }
    slots_[i].key = key;  // an empty slot's value is a default one already (EraseSlot)
    ++size_;
    if (fresh) *fresh = true;
    return &slots_[i].value;
  }

  bool Erase(uint64_t key) {
    if (size_ == 0) return false;
    size_t i = Home(key);
    for (; slots_[i].key != key; i = (i + 1) & mask_) {
      if (slots_[i].key == 0) return false;
    }
    EraseSlot(i);
    return true;
  }
  // Erases the member whose value Find or Insert returned (no second probe).
  void Erase(V* value) {
    // The value is a Slot's member: the slot's index from the distance to the first.
    const auto at = reinterpret_cast<const char*>(value) - reinterpret_cast<const char*>(&slots_[0].value);
    EraseSlot(static_cast<size_t>(at) / sizeof(Slot));
  }

  void Clear() {
    slots_.reset();
    mask_ = 0;
    size_ = 0;
  }

  template <class Fn>
  void ForEach(Fn&& fn) {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].key != 0) fn(slots_[i].key, slots_[i].value);
    }
  }

 private:
  void EraseSlot(size_t i) {
    // Backward shift: pull later members of the probe run into the hole.
    for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].key);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].key = 0;
    // Made again in place: a default value built aside and assigned is written twice
    // and read back in wide pieces before the narrow stores are done.
    std::destroy_at(&slots_[i].value);
    std::construct_at(&slots_[i].value);
    --size_;
  }

  // A slot that fills a cache line exactly is aligned to one: one line per probe.
  static constexpr size_t kSlotAlign = (sizeof(uint64_t) + sizeof(V)) % 64 == 0 ? 64 : alignof(uint64_t);
  struct alignas(kSlotAlign) Slot {
    uint64_t key = 0;  // 0: empty
    V value{};
  };
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 20) & mask_; }
  void Grow() {
    const size_t old_cap = capacity();
    const size_t cap = old_cap ? old_cap * 2 : 64;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_ = std::make_unique<Slot[]>(cap);
    mask_ = cap - 1;
    for (size_t i = 0; i < old_cap; ++i) {
      if (old[i].key == 0) continue;
      size_t j = Home(old[i].key);
      while (slots_[j].key != 0) j = (j + 1) & mask_;
      slots_[j] = std::move(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace portwarden::journal
