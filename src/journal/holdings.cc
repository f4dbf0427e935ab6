#include "journal/holdings.h"

#include <algorithm>

namespace portwarden::journal {

Holdings::Holder* Holdings::Entry::Find(const core::IPAddr& customer) {
  if (first.flows && first.customer == customer) return &first;
  for (Holder& h : more) {
    if (h.customer == customer) return &h;
  }
  return nullptr;
}

uint64_t Holdings::PortIndex(const PortKey& where, bool add) {
  // A NAT has a few public addresses and runs of flows on each: the last one found
  // answers most questions without hashing the address.
  if (last_addr_ != kNone && addrs_[last_addr_] == where.addr) {
    return (uint64_t{last_addr_} + 1) << 24 | uint64_t{where.proto} << 16 | where.port;
  }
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
  last_addr_ = index;
  return (uint64_t{index} + 1) << 24 | uint64_t{where.proto} << 16 | where.port;
}

PortKey Holdings::PortOf(uint64_t key) const {
  return PortKey{addrs_[(key >> 24) - 1], static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key)};
}

void Holdings::Open(uint64_t flow, uint32_t tag, const PortKey& where, const core::IPAddr& customer, core::Time now,
                    bool seen_late) {
  OpenAt(0, flow, tag, where, customer, now, seen_late);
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
  f->customer = customer;
  Entry& e = *ports_.Insert(key);
  if (Holder* h = e.Find(customer)) {
    ++h->flows;
    return;
  }
  const uint8_t flags = static_cast<uint8_t>(seen_late ? kStartEstimated : 0);
  ++holds_;
  if (!e.first.flows && e.more.empty()) {
    Fill(e.first, customer, now, flags);
    AddOpened(where, customer, now, flags);
    return;
  }
  // Another customer holds it too: every hold of the port is shared from now on (and
  // remembered so, should the daemon stop before they end).
  e.ForEach([&](Holder& other) {
    if (other.flags & kShared) return;
    other.flags |= kShared;
    other.reshared_take = take_;
    other.reshared_at = static_cast<uint32_t>(changes_.reshared.size());
    changes_.reshared.push_back(Interval{where, other.customer, other.start, core::Time{}, other.flags});
  });
  Holder* h = &e.first;
  if (e.first.flows) {
    e.more.push_back(Holder{});
    h = &e.more.back();
  }
  Fill(*h, customer, now, static_cast<uint8_t>(flags | kShared));
  AddOpened(where, customer, now, h->flags);
}

void Holdings::Fill(Holder& h, const core::IPAddr& customer, core::Time now, uint8_t flags) {
  h.customer = customer;
  h.flags = flags;
  h.flows = 1;
  h.start = now;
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

void Holdings::End(uint64_t key, Entry& e, Holder& h, core::Time now, uint8_t extra) {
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
  if (&h == &e.first) {
    e.first = Holder{};
  } else {
    e.more.erase(&h);
  }
}

void Holdings::Close(uint64_t flow, uint32_t tag, core::Time now, bool seen_late) {
  FlowRef* f = FlowOf(flow, tag);
  if (!f) return;
  const uint64_t port = f->port;
  Entry* e = ports_.Find(port);
  Holder* h = e ? e->Find(f->customer) : nullptr;
  if (tag != 0) {
    f->port = 0;
    --tagged_open_;
  } else {
    flows_.Erase(f);
  }
  if (!h) return;
  if (seen_late) h->flags |= kEndEstimated;  // any flow of the hold may have outlived what was seen
  if (--h->flows > 0) return;
  End(port, *e, *h, now, 0);
  if (!e->first.flows && e->more.empty()) ports_.Erase(e);
}

void Holdings::Apply(std::span<const FlowNote> notes) {
  // Each note's tables are fetched two steps ahead: its flow slot kAhead notes before
  // it is applied, and (for an end, whose port is in that slot) its port slot
  // kAhead / 2 notes before. A beginning's port is known from the note itself.
  // A beginning's port index, found for the prefetch, is kept for its Open.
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
      if (const FlowRef* f = FlowOf(near.flow, near.tag)) ports_.Prefetch(f->port);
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
  ports_.ForEach([&](uint64_t key, Entry& e) {
    if (e.first.flows) End(key, e, e.first, now, kEndEstimated);
    while (!e.more.empty()) End(key, e, e.more.back(), now, kEndEstimated);
  });
  ports_.Clear();
  flows_.Clear();
  tagged_.clear();
  tagged_open_ = 0;
}

Holdings::Changes Holdings::TakeRaw() {
  Changes out;
  std::swap(out, changes_);
  // The next lists start as large as these were: no regrowth in the event path.
  changes_.closed.reserve(out.closed.size());
  changes_.opened.reserve(out.opened.size());
  changes_.opened_ended.reserve(out.opened_ended.size());
  ++take_;
  return out;
}

void Holdings::Settle(Changes& c) {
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
  const Entry* e = key ? ports_.Find(key) : nullptr;
  if (!e) return out;
  auto add = [&](const Holder& h) {
    if (h.flows) out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags});
  };
  add(e->first);
  for (const Holder& h : e->more) add(h);
  return out;
}

}  // namespace portwarden::journal

namespace portwarden::journal {

std::vector<Interval> Holdings::OpenNow() const {
  std::vector<Interval> out;
  out.reserve(holds_);
  const_cast<OpenMap<Entry>&>(ports_).ForEach([&](uint64_t key, Entry& e) {
    const PortKey where = PortOf(key);
    e.ForEach([&](Holder& h) { out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags}); });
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
  const_cast<OpenMap<Entry>&>(ports_).ForEach([&](uint64_t key, Entry& e) {
    if ((key & ~uint64_t{0xffff}) != base) return;
    const PortKey where = PortOf(key);
    e.ForEach([&](Holder& h) { out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags}); });
  });
  return out;
}

}  // namespace portwarden::journal
