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

void Holdings::Open(uint64_t flow, const PortKey& where, const core::IPAddr& customer, core::Time now,
                    bool seen_late) {
  auto [f, fresh] = flows_.try_emplace(flow, FlowRef{where, customer});
  if (!fresh) return;
  Entry& e = ports_[where];
  if (Holder* h = e.Find(customer)) {
    ++h->flows;
    return;
  }
  Holder h{customer, now, 1, static_cast<uint8_t>(seen_late ? kStartEstimated : 0)};
  ++holds_;
  begun_.emplace_back(where, customer);
  if (!e.first.flows && e.more.empty()) {
    e.first = h;
    return;
  }
  // Another customer holds it too: every hold of the port is shared from now on.
  h.flags |= kShared;
  e.ForEach([](Holder& other) { other.flags |= kShared; });
  if (!e.first.flows) {
    e.first = h;
  } else {
    e.more.push_back(h);
  }
}

void Holdings::End(const PortKey& where, Entry& e, Holder& h, core::Time now, uint8_t extra) {
  Interval iv{where, h.customer, h.start, now, static_cast<uint8_t>(h.flags | extra)};
  if (h.handed_out) changes_.forgotten.push_back(iv);
  changes_.closed.push_back(iv);
  --holds_;
  if (&h == &e.first) {
    e.first = Holder{};
  } else {
    e.more.erase(e.more.begin() + (&h - e.more.data()));
  }
}

void Holdings::Close(uint64_t flow, core::Time now, bool seen_late) {
  auto f = flows_.find(flow);
  if (f == flows_.end()) return;
  const FlowRef ref = f->second;
  flows_.erase(f);
  auto p = ports_.find(ref.where);
  if (p == ports_.end()) return;
  Entry& e = p->second;
  Holder* h = e.Find(ref.customer);
  if (!h) return;
  if (seen_late) h->flags |= kEndEstimated;  // any flow of the hold may have outlived what was seen
  if (--h->flows > 0) return;
  End(ref.where, e, *h, now, 0);
  if (!e.first.flows && e.more.empty()) ports_.erase(p);
}

void Holdings::CloseAll(core::Time now) {
  for (auto& [where, e] : ports_) {
    if (e.first.flows) End(where, e, e.first, now, kEndEstimated);
    while (!e.more.empty()) End(where, e, e.more.back(), now, kEndEstimated);
  }
  ports_.clear();
  flows_.clear();
}

Holdings::Changes Holdings::Take() {
  Changes out = std::move(changes_);
  changes_ = Changes{};
  for (const auto& [where, customer] : begun_) {
    auto p = ports_.find(where);
    if (p == ports_.end()) continue;
    Holder* h = p->second.Find(customer);
    if (!h || h->handed_out) continue;
    h->handed_out = true;
    out.opened.push_back(Interval{where, h->customer, h->start, core::Time{}, h->flags});
  }
  begun_.clear();
  return out;
}

std::vector<Interval> Holdings::At(const PortKey& where) const {
  std::vector<Interval> out;
  for (const Interval& iv : changes_.closed) {
    if (iv.where == where) out.push_back(iv);
  }
  auto p = ports_.find(where);
  if (p == ports_.end()) return out;
  auto add = [&](const Holder& h) {
    if (h.flows) out.push_back(Interval{where, h.customer, h.start, core::Time{}, h.flags});
  };
  add(p->second.first);
  for (const Holder& h : p->second.more) add(h);
  return out;
}

}  // namespace portwarden::journal
