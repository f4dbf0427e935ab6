#include "stats/port_holders.h"

namespace portwarden::stats {

size_t PortHolders::Probe(uint16_t port) const {
  size_t i = Home(port);
  while (slots_[i].port != 0 && slots_[i].port != port) i = (i + 1) & mask_;
  return i;
}

PortHolders::~PortHolders() {
  if (slots_ != inline_) delete[] slots_;
}

void PortHolders::Grow() {
  if (!slots_) {
    slots_ = inline_;
    mask_ = kInline - 1;
    return;
  }
  const size_t old_cap = capacity();
  const size_t cap = old_cap * 2;
  Slot* grown = new Slot[cap];
  std::unique_ptr<Slot[]> old(slots_ == inline_ ? nullptr : slots_);  // freed on return
  Slot* from = slots_;
  slots_ = grown;
  mask_ = static_cast<uint32_t>(cap - 1);
  for (size_t i = 0; i < old_cap; ++i) {
    if (from[i].port != 0) slots_[Probe(from[i].port)] = from[i];
  }
}

uint32_t PortHolders::Add(uint16_t port) {
  // Checked before the lookup, so with 8 slots and six ports held, even another holder of a held
  // port doubles the table.
  if ((size_t{size_} + 1) * 4 > capacity() * 3) Grow();
  Slot& s = slots_[Probe(port)];
  if (s.port == 0) {
    s.port = port;
    ++size_;
  }
  return ++s.holders;
}

int64_t PortHolders::Remove(uint16_t port) {
  if (!slots_ || port == 0) return -1;
  size_t i = Probe(port);
  if (slots_[i].port == 0) return -1;
  if (--slots_[i].holders != 0) return slots_[i].holders;
  // Backward-shift deletion: pull each following entry of the run back into the
  // hole unless its home lies cyclically after the hole, so no tombstones build up.
  for (size_t j = (i + 1) & mask_; slots_[j].port != 0; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].port);
    // With 8 slots, a hole at 7 and an entry in slot 0, home 7 moves back and home 0 stays.
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!between) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
  return 0;
}

uint32_t PortHolders::Count(uint16_t port) const {
  if (!slots_ || port == 0) return 0;
  const Slot& s = slots_[Probe(port)];
  return s.port == port ? s.holders : 0;
}

}  // namespace portwarden::stats
