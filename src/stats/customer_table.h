#pragma once
// One directory shard's customers by key: the record of each, found by the key's
// FNV-1a hash (the one that chose the shard, so a key is hashed once per lookup) and
// the key itself. The entries (key, record) lie in one dense array; an open-addressing
// index over it (linear probing, backward-shift deletion, at most 3/4 full) holds 8
// bytes a slot: the hash and the entry's place. A lookup that misses reads one cache
// line of the index, a hit one more for the entry, where a node-based map walked a
// chain of nodes with a miss on each; growing rebuilds only the index, and the
// entries sit in fixed chunks, so a growing table never moves them; a scrape walks
// the entries in order. Erasing moves the last entry into the hole. Not synchronised:
// the shard's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portwarden::stats {

class CustomerPBAStats;

class CustomerTable {
 public:
  using RecordPtr = std::shared_ptr<CustomerPBAStats>;

  CustomerTable() = default;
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
    for (size_t i = 0; i < size_; ++i) fn(std::string_view(At(i).key), At(i).rec);
  }
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (size_t i = 0; i < size_; ++i) fn(std::string_view(At(i).key), At(i).rec);
  }

 private:
  struct Entry {
    std::string key;
    RecordPtr rec;
    uint32_t hash = 0;
  };
  static constexpr size_t kChunkBits = 7;  // 128 entries, 7 KiB, a chunk
  static constexpr size_t kChunk = size_t{1} << kChunkBits;
  Entry& At(size_t place) { return chunks_[place >> kChunkBits][place & (kChunk - 1)]; }
  const Entry& At(size_t place) const { return chunks_[place >> kChunkBits][place & (kChunk - 1)]; }
  // A slot: 0 when free, else the hash in the high half and the entry's place + 1 in
  // the low half.
  static uint64_t SlotOf(uint32_t hash, size_t place) { return uint64_t{hash} << 32 | (place + 1); }
  static size_t PlaceOf(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu) - 1; }
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // Fibonacci hashing of the FNV value: every key of a shard has the same FNV value
  // modulo the shard count, so its low bits cannot pick the slot.
  size_t Home(uint32_t hash) const {
    return static_cast<size_t>((uint64_t{hash} * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
  }
  // The slot holding `key`, or the free slot where it would go.
  size_t Probe(std::string_view key, uint32_t hash) const;
  void Grow();

  std::vector<std::unique_ptr<Entry[]>> chunks_;  // entry i in chunk i / kChunk
  size_t size_ = 0;
  std::unique_ptr<uint64_t[]> slots_;
  size_t mask_ = 0;
};

}  // namespace portwarden::stats
