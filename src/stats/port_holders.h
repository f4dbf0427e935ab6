#pragma once
// The translated ports one customer holds, and how many of its open flows hold each.
// An open-addressing table (linear probing, backward-shift deletion, at most three
// quarters full) whose first four slots are its own, so a customer holding up to
// three ports allocates nothing, and which otherwise allocates only when it grows:
// once it has reached a customer's working size, opening and closing flows allocates
// nothing. 8 bytes per slot, where a node-based map spends about 40 per port. Port 0
// is never stored. Not synchronised: its owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace portwarden::stats {

class PortHolders {
 public:
  PortHolders() = default;
  ~PortHolders();
  // The slots may be the table's own: not copied or moved.
  PortHolders(const PortHolders&) = delete;
  PortHolders& operator=(const PortHolders&) = delete;

  // Adds a holder of `port` (not 0); returns how many hold it now.
  uint32_t Add(uint16_t port);
  // Removes a holder of `port`; returns how many still hold it, or -1 when it was
  // not held.
  int64_t Remove(uint16_t port);
  // Holders of `port` (0 when not held).
  uint32_t Count(uint16_t port) const;
  // Distinct ports held.
  size_t size() const { return size_; }
  // Slots in use by the table: 0 until the first port.
  size_t capacity() const { return slots_ ? size_t{mask_} + 1 : 0; }

 private:
  struct Slot {
    uint16_t port = 0;  // 0: empty
    uint32_t holders = 0;
  };
  static constexpr size_t kInline = 4;
  size_t Home(uint16_t port) const { return (uint32_t{port} * 2654435761u >> 16) & mask_; }
  // The slot of `port`, or of the empty slot where it would go.
  size_t Probe(uint16_t port) const;
  void Grow();

  Slot* slots_ = nullptr;  // null, inline_ or an array of our own
  Slot inline_[kInline];
  uint32_t mask_ = 0;  // capacity - 1 once there are slots
  uint32_t size_ = 0;
};

}  // namespace portwarden::stats
