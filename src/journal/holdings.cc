#include "journal/holdings.h"

#include <algorithm>

namespace portwarden::journal {

uint64_t Holdings::PortIndex(const PortKey& where, bool add) {
  auto key = [&](uint32_t index) { return (uint64_t{index} + 1) << 24 | uint64_t{where.proto} << 16 | where.port; };
  uint32_t& recent = recent_addr_[where.addr.data()[15]];
  if (recent != 0 && addrs_[recent - 1] == where.addr) return key(recent - 1);
  auto it = addr_index_.find(where.addr);
  uint32_t index = 0;
  if (it != addr_index_.end()) {
    index = it->second;
  } else {
    if (!add) return 0;
    index = static_cast<uint32_t>(addrs_.size());
    addrs_.push_back(where.addr);
    addr_index_.emplace(where.addr, index);
  }
  recent = index + 1;
  return key(index);
}

// Needs a key made by PortIndex: 0 would wrap the index round.
PortKey Holdings::PortOf(uint64_t key) const {
  return PortKey{addrs_[(key >> 24) - 1], static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key)};
}

void Holdings::Open(uint64_t flow, uint32_t tag, const PortKey& where, const core::IPAddr& customer, core::Time now,
                    bool seen_late) {
  OpenAt(0, flow, tag, where, customer, now, seen_late);
}

uint32_t Holdings::NewHolder() {
  if (free_holder_ != kNone) {
    const uint32_t h = free_holder_;
    free_holder_ = holders_[h].next;
    holders_[h].next = kNone;
    return h;
  }
  holders_.emplace_back();
  return static_cast<uint32_t>(holders_.size() - 1);
}

void Holdings::OpenAt(uint64_t key, uint64_t flow, uint32_t tag, const PortKey& where, const core::IPAddr& customer,
                      core::Time now, bool seen_late) {
  // The records below are filled field by field where they live: built aside and
  // copied whole, they cost a stalled load for every flow (the copy reads, in wide
  // pieces, what the narrow stores that built it have not yet written back).
  FlowRef* f = nullptr;
  if (tag != 0) {
    // Tags are handed out from 1 up, so the array grows by a little at a time.
    if (tag >= tagged_.size()) tagged_.resize(std::max<size_t>(tag + 1, tagged_.size() * 2));
    f = &tagged_[tag];
    if (f->port != 0) return;
    f->flow_low = static_cast<uint32_t>(flow);
    ++tagged_open_;
  } else {
    bool fresh = false;
    f = flows_.Insert(flow, &fresh);
    if (!fresh) return;
  }
  if (key == 0) key = PortIndex(where, true);
  f->port = key;
  bool fresh_port = false;
  uint32_t* first = ports_.Insert(key, &fresh_port);
  uint32_t last = kNone;  // the port's last holder
  if (!fresh_port) {
    for (uint32_t i = *first; i != kNone; i = holders_[i].next) {
      if (holders_[i].customer == customer) {
        ++holders_[i].flows;
        f->holder = i;
        return;
      }
      last = i;
    }
  }
  const uint8_t flags = static_cast<uint8_t>(seen_late ? kStartEstimated : 0);
  ++holds_;
  const uint32_t h = NewHolder();
  f->holder = h;
  if (fresh_port) {
    *first = h;
    Fill(holders_[h], customer, now, flags);
    AddOpened(where, customer, now, flags);
    return;
  }
  // Another customer holds it too: every hold of the port is shared from now on (and
  // remembered so, should the daemon stop before they end).
  for (uint32_t i = *first; i != kNone; i = holders_[i].next) {
    Holder& other = holders_[i];
    if (other.flags & kShared) continue;
    other.flags |= kShared;
    other.reshared_take = take_;
    other.reshared_at = static_cast<uint32_t>(changes_.reshared.size());
    changes_.reshared.push_back(Interval{where, other.customer, other.start, core::Time{}, other.flags});
  }
  holders_[last].next = h;
  Fill(holders_[h], customer, now, static_cast<uint8_t>(flags | kShared));
  AddOpened(where, customer, now, holders_[h].flags);
}

void Holdings::Fill(Holder& h, const core::IPAddr& customer, core::Time now, uint8_t flags) {
  h.customer = customer;
  h.flags = flags;
  h.flows = 1;
  h.start = now;
  h.next = kNone;
  h.take = take_;
  h.opened_at = static_cast<uint32_t>(changes_.opened.size());
  h.reshared_take = 0;
  h.reshared_at = kNone;
}

void Holdings::AddOpened(const PortKey& where, const core::IPAddr& customer, core::Time now, uint8_t flags) {
  Interval& iv = changes_.opened.emplace_back();
  iv.where = where;
  iv.customer = customer;
  iv.start = now;
  iv.flags = flags;
}

void Holdings::End(uint64_t key, uint32_t index, core::Time now, uint8_t extra, bool unlink) {
  Holder& h = holders_[index];
  if (h.take == take_) changes_.opened_ended.push_back(h.opened_at);  // not handed out yet
  if (h.reshared_at != kNone && h.reshared_take == take_) changes_.reshared_ended.push_back(h.reshared_at);
  Interval& iv = changes_.closed.emplace_back();  // filled in place, as in OpenAt
  iv.where.addr = addrs_[(key >> 24) - 1];
  iv.where.proto = static_cast<uint8_t>(key >> 16);
  iv.where.port = static_cast<uint16_t>(key);
  iv.customer = h.customer;
  iv.start = h.start;
  iv.end = now;
  iv.flags = static_cast<uint8_t>(h.flags | extra);
  --holds_;
  if (!unlink) return;
  if (uint32_t* first = ports_.Find(key)) {
    if (*first == index) {
      if (h.next == kNone) {
        ports_.Erase(first);
      } else {
        *first = h.next;
      }
    } else {
      uint32_t prev = *first;
      while (holders_[prev].next != index) prev = holders_[prev].next;
      holders_[prev].next = h.next;
    }
  }
  h.flows = 0;
  h.next = free_holder_;
  free_holder_ = index;
}

void Holdings::Close(uint64_t flow, uint32_t tag, core::Time now, bool seen_late) {
  FlowRef* f = FlowOf(flow, tag);
  if (!f) return;
  const uint64_t port = f->port;
  const uint32_t index = f->holder;
  if (tag != 0) {
    f->port = 0;
    --tagged_open_;
  } else {
    flows_.Erase(f);
  }
  Holder& h = holders_[index];
  if (seen_late) h.flags |= kEndEstimated;  // any flow of the hold may have outlived what was seen
  if (--h.flows > 0) return;
  End(port, index, now, 0, true);
}

void Holdings::Apply(std::span<const FlowNote> notes) {
  // Each note's memory is fetched ahead: its flow slot kAhead notes before it is
  // applied and, for an end (whose hold and port are in that slot), its holder and
  // its port's slot kAhead / 2 notes before. A beginning's port is known from the
  // note itself; its index, found for the prefetch, is kept for its Open.
  constexpr size_t kAhead = 32;
  uint64_t keys[kAhead] = {};
  const size_t n = notes.size();
  for (size_t i = 0; i < std::min(kAhead, n); ++i) {
    if (!notes[i].end) keys[i] = PortIndex(notes[i].where, false);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = keys[i % kAhead];
    if (i + kAhead < n) {
      const FlowNote& far = notes[i + kAhead];
      if (far.tag == 0) {
        flows_.Prefetch(far.flow);
      } else if (far.tag < tagged_.size()) {
        __builtin_prefetch(&tagged_[far.tag]);
      }
      uint64_t& far_key = keys[i % kAhead];
      far_key = far.end ? 0 : PortIndex(far.where, false);
      if (far_key) ports_.Prefetch(far_key);
    }
    if (i + kAhead / 2 < n && notes[i + kAhead / 2].end) {
      const FlowNote& near = notes[i + kAhead / 2];
      if (const FlowRef* f = FlowOf(near.flow, near.tag)) {
        __builtin_prefetch(&holders_[f->holder]);
        ports_.Prefetch(f->port);
      }
    }
    const FlowNote& note = notes[i];
    if (note.end) {
      Close(note.flow, note.tag, note.at, note.seen_late);
    } else {
      OpenAt(key, note.flow, note.tag, note.where, note.customer, note.at, note.seen_late);
    }
  }
}

void Holdings::CloseAll(core::Time now) {
  ports_.ForEach([&](uint64_t key, uint32_t& first) {
    for (uint32_t i = first; i != kNone; i = holders_[i].next) End(key, i, now, kEndEstimated, false);
  });
  ports_.Clear();
  flows_.Clear();
  tagged_.clear();
  tagged_open_ = 0;
  holders_.clear();
  free_holder_ = kNone;
}

Holdings::Changes Holdings::TakeRaw() {
  Changes out;
  std::swap(out, changes_);
  // The next lists start as large as these were: no regrowth in the event path.
  changes_.closed.reserve(out.closed.size());
  changes_.opened.reserve(out.opened.size());
  changes_.opened_ended.reserve(out.opened_ended.size());
  // Indices kept by older holders now refer to lists already handed out; the new number makes End
  // ignore them.
  ++take_;
  return out;
}

void Holdings::Settle(Changes& c) {
  // Marks first and then compacts in place, since the indices come in the order the holds ended.
  // {A, B, C} with index 1 ended becomes {A, C}.
  auto drop = [](std::vector<Interval>& list, const std::vector<uint32_t>& ended) {
    if (ended.empty()) return;
    std::vector<bool> gone(list.size());
    for (uint32_t i : ended) gone[i] = true;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!gone[i]) list[kept++] = std::move(list[i]);
    }
    list.resize(kept);
  };
  drop(c.opened, c.opened_ended);
  drop(c.reshared, c.reshared_ended);
  c.opened_ended.clear();
  c.reshared_ended.clear();
}

std::vector<Interval> Holdings::At(const PortKey& where) const {
  std::vector<Interval> out;
  for (const Interval& iv : changes_.closed) {
    if (iv.where == where) out.push_back(iv);
  }
  const uint64_t key = const_cast<Holdings*>(this)->PortIndex(where, false);
  const uint32_t* first = key ? ports_.Find(key) : nullptr;
  if (!first) return out;
  ForEachOf(*first, [&](const Holder& h) {
    out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags});
  });
  return out;
}

}  // namespace portwarden::journal

namespace portwarden::journal {

std::vector<Interval> Holdings::OpenNow() const {
  std::vector<Interval> out;
  out.reserve(holds_);
  const_cast<OpenMap<uint32_t>&>(ports_).ForEach([&](uint64_t key, uint32_t first) {
    const PortKey where = PortOf(key);
    ForEachOf(first, [&](const Holder& h) {
      out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags});
    });
  });
  return out;
}

std::vector<Interval> Holdings::AtAddress(const core::IPAddr& addr, uint8_t proto) const {
  std::vector<Interval> out;
  for (const Interval& iv : changes_.closed) {
    if (iv.where.addr == addr && iv.where.proto == proto) out.push_back(iv);
  }
  auto it = addr_index_.find(addr);
  if (it == addr_index_.end()) return out;
  const uint64_t base = (uint64_t{it->second} + 1) << 24 | uint64_t{proto} << 16;
  const_cast<OpenMap<uint32_t>&>(ports_).ForEach([&](uint64_t key, uint32_t first) {
    if ((key & ~uint64_t{0xffff}) != base) return;
    const PortKey where = PortOf(key);
    ForEachOf(first, [&](const Holder& h) {
      out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags});
    });
  });
  return out;
}

}  // namespace portwarden::journal
