#pragma once
// The holds open now: for each public address, protocol and port, which customers
// hold it and through how many open flows. A hold begins with a customer's first flow
// on the port and ends with its last; an ended hold becomes an Interval for the store.
// Fed flow by flow with the accounting's own flow identities, so a flow is opened and
// closed at most once whatever the event source re-delivers. A flow may also come
// with a tag, a small number its feeder chose and hands over again with its end
// (reused once the end is handed over): the flow is then found by that number, in a
// plain array, instead of by its identity in a hash table.
//
// Not synchronised: its owner (the journal) locks it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "journal/open_map.h"
#include "journal/record.h"

namespace portwarden::journal {

// A flow's beginning or end as the event path hands it over, to be applied later.
struct FlowNote {
  uint64_t flow = 0;
  PortKey where;          // beginnings only
  core::IPAddr customer;  // beginnings only
  core::Time at{};
  bool end = false;
  bool seen_late = false;
  uint32_t tag = 0;  // 0: none
};
static_assert(sizeof(FlowNote) == 64, "a note fills one cache line");

class Holdings {
 public:
  // Flow `flow` (never 0) of `customer` holds `where` from `now`. `seen_late`: found
  // in a table dump, so it may have begun earlier (the hold's start is estimated when
  // this flow begins it).
  // `tag` (0: none) is the number it is closed by too; at most one flow holds a tag.
  void Open(uint64_t flow, uint32_t tag, const PortKey& where, const core::IPAddr& customer, core::Time now,
            bool seen_late);
  // Flow `flow` (with the tag it was opened with) ended at `now`; with `seen_late` it
  // was found gone, its end is estimated. A flow never opened is ignored.
  void Close(uint64_t flow, uint32_t tag, core::Time now, bool seen_late);
  // Open and Close for each note in order, the table memory of the next ones
  // fetched ahead while the current one is applied.
  void Apply(std::span<const FlowNote> notes);
  // Ends every hold at `now` with its end estimated (shutdown with flows open).
  void CloseAll(core::Time now);

  // What changed since the last Take: the holds that ended; the holds begun since
  // that are still open (worth remembering across a crash); and holds handed out
  // before that have become shared since (to be remembered so).
  struct Changes {
    std::vector<Interval> closed;
    std::vector<Interval> opened;
    std::vector<Interval> reshared;
    // Which of `opened` and `reshared` ended within the same Take (indices).
    std::vector<uint32_t> opened_ended;
    std::vector<uint32_t> reshared_ended;
  };
  Changes Take() {
    Changes c = TakeRaw();
    Settle(c);
    return c;
  }
  // Take in two steps, so that the owner's lock is held only for the first, which
  // swaps lists: TakeRaw's `opened` is every hold begun since the last Take, each
  // once, also those that have ended since; Settle (no state of the Holdings) drops
  // those from `opened` and `reshared`, by the indices the Holdings noted.
  Changes TakeRaw();
  static void Settle(Changes& c);

  // Every hold open now.
  std::vector<Interval> OpenNow() const;
  // The holds of `where` not yet taken: those open (`end` zero) and those ended
  // since the last Take.
  std::vector<Interval> At(const PortKey& where) const;
  // The same for every port of `addr` (16-byte form) and `proto`: a pass over every
  // open hold, for the rare question about a whole address.
  std::vector<Interval> AtAddress(const core::IPAddr& addr, uint8_t proto) const;
  size_t open_flows() const { return flows_.size() + tagged_open_; }
  size_t open_holds() const { return holds_; }

 private:
  static constexpr uint32_t kNone = ~0u;
  // One customer's hold of one port, in holders_ by its index. A port's entry in
  // ports_ is the index of its first holder, the others follow by `next`: nearly
  // every port has one, a second makes a shared port. Freed holders are reused last
  // freed first, so a fresh hold's line is most often still in the cache.
  struct alignas(64) Holder {
    core::Time start{};
    core::IPAddr customer;
    uint8_t flags = 0;
    uint32_t flows = 0;
    uint32_t next = kNone;       // the port's next holder; when free, the next free one
    uint32_t take = 0;           // the Take that will hand it out as open
    uint32_t opened_at = 0;      // its index in that Take's `opened`
    uint32_t reshared_take = 0;  // the Take whose `reshared` has it, if any
    uint32_t reshared_at = kNone;
  };
  static_assert(sizeof(Holder) == 64, "a holder fills one cache line");
  // An open flow: its port and its hold. The port's table is then touched only when
  // the hold begins or ends, not for every flow that ends.
  struct FlowRef {
    uint64_t port = 0;  // the port's key (PortIndex); 0 in a free tag's slot
    uint32_t holder = kNone;
    // In a tag's slot, the low half of its flow's identity: a stale end with a tag
    // since given to another flow does not end that one.
    uint32_t flow_low = 0;
  };
  static_assert(sizeof(FlowRef) == 16, "four flows to a cache line");
  // The open flow `flow` with tag `tag` (found by the tag when it has one), or null.
  FlowRef* FlowOf(uint64_t flow, uint32_t tag) {
    if (tag == 0) return flows_.Find(flow);
    if (tag >= tagged_.size()) return nullptr;
    FlowRef& f = tagged_[tag];
    return f.port && f.flow_low == static_cast<uint32_t>(flow) ? &f : nullptr;
  }
  // A port as one number: the public address's index among those seen (a NAT has a
  // few), protocol and port. 0 for none.
  uint64_t PortIndex(const PortKey& where, bool add);
  // Open with `where`'s PortIndex (0: not known yet).
  void OpenAt(uint64_t key, uint64_t flow, uint32_t tag, const PortKey& where, const core::IPAddr& customer,
              core::Time now, bool seen_late);
  PortKey PortOf(uint64_t key) const;
  // Holder `h` of port `key` ended at `now`: its interval into `closed`; with
  // `unlink`, it leaves its port's chain and is freed.
  void End(uint64_t key, uint32_t h, core::Time now, uint8_t extra, bool unlink);
  uint32_t NewHolder();
  // A fresh hold's fields, and its entry in the next Take's `opened`.
  void Fill(Holder& h, const core::IPAddr& customer, core::Time now, uint8_t flags);
  void AddOpened(const PortKey& where, const core::IPAddr& customer, core::Time now, uint8_t flags);
  // `fn(holder)` for each holder of the port whose first holder is `first`.
  template <class Fn>
  void ForEachOf(uint32_t first, Fn&& fn) const {
    for (uint32_t i = first; i != kNone; i = holders_[i].next) fn(holders_[i]);
  }

  std::vector<core::IPAddr> addrs_;
  std::unordered_map<core::IPAddr, uint32_t, core::IPAddrHash> addr_index_;
  // The index of an address PortIndex found, by the address's last byte: a NAT's
  // pool of a few addresses is found without hashing, flow after flow (index + 1;
  // 0: none).
  std::array<uint32_t, 256> recent_addr_{};
  OpenMap<uint32_t> ports_;  // a port's first holder, by PortIndex
  std::vector<Holder> holders_;
  uint32_t free_holder_ = kNone;
  OpenMap<FlowRef> flows_;       // flows without a tag
  std::vector<FlowRef> tagged_;  // flows with one, by tag
  size_t tagged_open_ = 0;
  Changes changes_;    // `opened`: every hold begun since the last Take
  uint32_t take_ = 0;  // Takes so far
  size_t holds_ = 0;
};

}  // namespace portwarden::journal
