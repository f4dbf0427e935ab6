#pragma once
// The pieces of holds written to the journal but not yet in its days' files. A day's
// entries come in no useful order (every port of every address, as holds end), and
// putting each into the database's memory table, which sorts them all again when it
// writes them out, cost the journal more than everything else it does. So each write's
// pieces are kept here as one sorted run (and, for a crash, as one record beside
// them); now and then the store sorts all runs together and hands the database one
// finished file per day.
//
// Not synchronised: the store's lock guards it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portwarden::journal {

// One day's entry: its key and value as the day keeps them. One cache line: a run is
// copied, merged and read piece by piece, and some 250,000 of them wait at a time.
struct alignas(64) Piece {
  uint64_t head = 0;  // the key's first 8 bytes, big-endian: most comparisons end there
  int32_t day = 0;
  uint8_t key_len = 0, value_len = 0;
  char key[43];   // a hold's key at most: IPv6 address, protocol, port, end, IPv6 customer
  char value[7];  // a hold's duration (a varint) and flags

  // False when the key or value is too long to keep.
  static bool Make(int64_t day, std::string_view key, std::string_view value, Piece& out);
  std::string_view Key() const { return std::string_view(key, key_len); }
  std::string_view Value() const { return std::string_view(value, value_len); }
  // By day, then key.
  friend bool operator<(const Piece& a, const Piece& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.head != b.head) return a.head < b.head;
    return a.Key() < b.Key();
  }
};
static_assert(sizeof(Piece) == 64, "a piece fills one cache line");

class PendingPieces {
 public:
  // Adds one write's pieces as record `seq`.
  void Add(uint64_t seq, std::vector<Piece> pieces);
  // A run: one write's pieces, sorted, and laid out in that order (the merge then
  // reads each run front to back, where an order over pieces as written sent it to
  // memory for nearly every piece: runs are megabytes). Never changed once added, so
  // that a lookup can keep reading the runs it took after the store let go of them.
  struct Run {
    uint64_t seq = 0;
    std::vector<Piece> pieces;
  };
  using Runs = std::vector<std::shared_ptr<const Run>>;
  // The runs held now, to be read without the store's lock.
  Runs Snapshot() const { return runs_; }

  // Every piece of `day` in `runs` whose key begins with `prefix` and is not less
  // than `from`, run by run, each in key order; `fn(key, value)` returns false to
  // leave that run.
  template <class Fn>
  static void Scan(const Runs& runs, int64_t day, std::string_view prefix, std::string_view from, Fn&& fn) {
    Piece probe;
    if (!Piece::Make(day, from, {}, probe)) return;
    for (const auto& run : runs) {
      const auto& ps = run->pieces;
      for (auto it = std::lower_bound(ps.begin(), ps.end(), probe); it != ps.end(); ++it) {
        if (it->day != day || !it->Key().starts_with(prefix)) break;
        if (!fn(it->Key(), it->Value())) break;
      }
    }
  }

  // Every piece in (day, key) order, once per key (of a key written more than once,
  // the latest).
  template <class Fn>
  void ForEachMerged(Fn&& fn) const;

  size_t size() const { return size_; }
  bool empty() const { return runs_.empty(); }
  // The record numbers held.
  uint64_t first_seq() const { return runs_.empty() ? 0 : runs_.front()->seq; }
  uint64_t last_seq() const { return runs_.empty() ? 0 : runs_.back()->seq; }
  // Forgets the runs up to record `seq`.
  void DropThrough(uint64_t seq);

  // A run as its record keeps it, and back; false when the record is malformed.
  static std::string Encode(const std::vector<Piece>& pieces);
  static bool Decode(std::string_view record, std::vector<Piece>& out);

 private:
  // A run's order while it is sorted: sorting these small entries, not the pieces,
  // keeps the sort from moving 64-byte pieces about; their day and first key bytes
  // settle most comparisons without looking at the piece.
  struct Entry {
    uint64_t head;
    int32_t day;
    uint32_t index;
  };
  // Sorts a run's order by day, then key.
  static void SortRun(std::vector<Entry>& order, const std::vector<Piece>& pieces);
  Runs runs_;
  size_t size_ = 0;
};

template <class Fn>
void PendingPieces::ForEachMerged(Fn&& fn) const {
  // A merge of the sorted runs through a tree of losers: each node keeps the run that
  // lost there, the root's winner comes out next, and its run's next piece plays its
  // way back up, one comparison a level (a heap took twice as many, and moved its
  // cursors about). Among equal keys the older run comes out first, so that a later
  // run's piece replaces it. Each cursor carries its piece's day and head, which
  // settle most comparisons without a look at the piece; a port that comes back in
  // many runs gives equal heads, and the next 8 key bytes (the end's) settle those.
  struct Cursor {
    int64_t day;
    uint64_t head, next;
    const Run* run;
    size_t at;
    bool done;
    const Piece& piece() const { return run->pieces[at]; }
    void Load() {
      done = at >= run->pieces.size();
      if (done) return;
      const Piece& p = piece();
      day = p.day;
      head = p.head;
      next = 0;
      for (size_t i = 8; i < 16; ++i) next = next << 8 | (i < p.key_len ? static_cast<uint8_t>(p.key[i]) : 0);
    }
  };
  std::vector<Cursor> cur;
  for (const auto& r : runs_) {
    if (r->pieces.empty()) continue;
    cur.push_back(Cursor{0, 0, 0, r.get(), 0, false});
    cur.back().Load();
  }
  const size_t k = cur.size();
  if (k == 0) return;
  auto first = [&](size_t a, size_t b) {  // run a's piece comes out before run b's
    const Cursor &x = cur[a], &y = cur[b];
    if (x.done || y.done) return !x.done;
    if (x.day != y.day) return x.day < y.day;
    if (x.head != y.head) return x.head < y.head;
    if (x.next != y.next) return x.next < y.next;
    const int c = x.piece().Key().compare(y.piece().Key());
    return c != 0 ? c < 0 : a < b;
  };
  // Runs k..2k-1 are the leaves, nodes 1..k-1 keep losers, tree[0] the winner. Built
  // by letting each run in from its leaf: the first to reach a node waits there, the
  // second plays it.
  constexpr size_t kEmpty = ~size_t{0};
  std::vector<size_t> tree(k, kEmpty);
  for (size_t i = 0; i < k; ++i) {
    size_t w = i;
    for (size_t node = (i + k) / 2; node > 0 && w != kEmpty; node /= 2) {
      if (tree[node] == kEmpty) {
        tree[node] = std::exchange(w, kEmpty);
      } else if (first(tree[node], w)) {
        std::swap(tree[node], w);
      }
    }
    if (w != kEmpty) tree[0] = w;
  }
  const Piece* held = nullptr;
  for (;;) {
    size_t w = tree[0];
    Cursor& c = cur[w];
    if (c.done) break;
    const Piece& p = c.piece();
    if (held && *held < p) fn(*held);
    held = &p;
    ++c.at;
    c.Load();
    for (size_t node = (w + k) / 2; node > 0; node /= 2) {
      if (first(tree[node], w)) std::swap(tree[node], w);
    }
    tree[0] = w;
  }
  if (held) fn(*held);
}

}  // namespace portwarden::journal
