#pragma once
// One directory shard's customers by key: the record of each, found by the key's
// FNV-1a hash (the one that chose the shard, so a key is hashed once per lookup) and
// the key itself. Open addressing with linear probing and backward-shift deletion, at
// most 3/4 full, the hash and the key (inline for every address's text) in the slot:
// a lookup, hit or miss, reads one or two cache lines, where a node-based map walked a
// chain of nodes with a miss on each, and a new customer allocates nothing here once
// the table has grown. Iteration order is the slots'. Not synchronised: the shard's
// lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace portwarden::stats {

class CustomerPBAStats;

class CustomerTable {
 public:
  using RecordPtr = std::shared_ptr<CustomerPBAStats>;

  CustomerTable() = default;
  ~CustomerTable();
  CustomerTable(const CustomerTable&) = delete;
  CustomerTable& operator=(const CustomerTable&) = delete;

  // Every call takes the key with its FNV-1a hash.
  // The record filed under `key`, or null. The pointer stays valid until the next
  // Insert or Erase.
  RecordPtr* Find(std::string_view key, uint32_t hash);
  const RecordPtr* Find(std::string_view key, uint32_t hash) const;
  // The record filed under `key`, an empty one just filed when absent (`fresh`): the
  // caller fills it or erases it again. Valid until the next Insert or Erase.
  RecordPtr* Insert(std::string_view key, uint32_t hash, bool* fresh);
  // Removes `key`; false when absent.
  bool Erase(std::string_view key, uint32_t hash);

  size_t size() const { return size_; }

  // Calls fn(key, record) for every customer; fn must not change the table.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].used) fn(std::string_view(slots_[i].entry.key), slots_[i].entry.rec);
    }
  }
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].used) fn(std::string_view(slots_[i].entry.key), slots_[i].entry.rec);
    }
  }

 private:
  struct Entry {
    std::string key;
    RecordPtr rec;
  };
  // The entry lives only in used slots: a grown table's free slots are not built,
  // moved or destroyed.
  struct Slot {
    Slot() {}
    ~Slot() {}
    uint32_t hash;
    bool used = false;
    union {
      Entry entry;
    };
  };
  // Moves the entry of used slot `from` into free slot `to`; `from` becomes free.
  static void Relocate(Slot& from, Slot& to);
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // Fibonacci hashing of the FNV value: every key of a shard has the same FNV value
  // modulo the shard count, so its low bits cannot pick the slot.
  size_t Home(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
  }
  // The slot holding `key`, or the free slot where it would go.
  size_t Probe(std::string_view key, uint32_t hash) const;
  void Grow();

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace portwarden::stats
