#include "journal/pending.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace portwarden::journal {

bool Piece::Make(int64_t day, std::string_view k, std::string_view v, Piece& out) {
  if (k.size() > sizeof out.key || v.size() > sizeof out.value) return false;
  out.day = static_cast<int32_t>(day);
  out.key_len = static_cast<uint8_t>(k.size());
  out.value_len = static_cast<uint8_t>(v.size());
  if (!k.empty()) std::memcpy(out.key, k.data(), k.size());
  if (!v.empty()) std::memcpy(out.value, v.data(), v.size());
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
  out.head = head;
  return true;
}

void PendingPieces::SortRun(std::vector<Entry>& order, const std::vector<Piece>& pieces) {
  auto less = [&](const Entry& a, const Entry& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.head != b.head) return a.head < b.head;
    return pieces[a.index].Key() < pieces[b.index].Key();
  };
  const size_t n = order.size();
  if (n < 256) {
    std::sort(order.begin(), order.end(), less);
    return;
  }
  // By the heads, a radix sort: a write's pieces are thousands, and comparing them
  // cost the writer some 1,000 instructions a piece; the digits all pieces share (the
  // address family, mostly the address) cost one counting pass each.
  constexpr int kBits = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  // Every digit's counts in one pass over the heads.
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  std::vector<Entry> spare(n);
  std::vector<uint32_t> counts(kDigits * (kMask + 1));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = order[i].head;
    for (int d = 0; d < kDigits; ++d) ++counts[d * (kMask + 1) + ((h >> (d * kBits)) & kMask)];
  }
  Entry* from = order.data();
  Entry* to = spare.data();
  for (int d = 0; d < kDigits; ++d) {
    const int shift = d * kBits;
    uint32_t* count = counts.data() + d * (kMask + 1);
    if (count[(from[0].head >> shift) & kMask] == n) continue;  // one digit for all
    uint32_t at = 0;
    for (size_t c = 0; c <= kMask; ++c) at += std::exchange(count[c], at);
    for (size_t i = 0; i < n; ++i) to[count[(from[i].head >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
  if (from != order.data()) std::copy(from, from + n, order.data());
  // Then by day (stable, so heads stay in order within one; a write holds pieces of
  // more than one day only around midnight), and pieces with equal heads by key.
  const bool one_day = std::all_of(order.begin(), order.end(), [&](const Entry& e) { return e.day == order[0].day; });
  if (!one_day) {
    std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.day < b.day; });
  }
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && order[j].head == order[i].head && order[j].day == order[i].day) ++j;
    if (j - i > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j), less);
    i = j;
  }
}

void PendingPieces::Add(uint64_t seq, std::vector<Piece> pieces) {
  if (pieces.empty()) return;
  std::vector<Entry> order;
  order.reserve(pieces.size());
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    order.push_back(Entry{pieces[i].head, static_cast<int32_t>(pieces[i].day), i});
  }
  SortRun(order, pieces);
  // Laid out sorted while the write's pieces are still in the cache.
  auto run = std::make_shared<Run>();
  run->seq = seq;
  run->pieces.reserve(pieces.size());
  for (const Entry& e : order) run->pieces.push_back(pieces[e.index]);
  size_ += run->pieces.size();
  runs_.push_back(std::move(run));
}

void PendingPieces::DropThrough(uint64_t seq) {
  size_t n = 0;
  while (n < runs_.size() && runs_[n]->seq <= seq) size_ -= runs_[n++]->pieces.size();
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string PendingPieces::Encode(const std::vector<Piece>& pieces) {
  size_t n = 0;
  for (const Piece& p : pieces) n += 6 + p.key_len + p.value_len;
  // Each key and value is copied whole, its array's full size, and the next written
  // over what lies past its length: copies of a fixed length are a few moves in
  // place, where copies of each one's own length were two library calls a piece.
  constexpr size_t kSlack = sizeof(Piece::key) + sizeof(Piece::value);
  std::string out(n + kSlack, '\0');
  char* at = out.data();
  for (const Piece& p : pieces) {
    for (int s = 24; s >= 0; s -= 8) *at++ = static_cast<char>(static_cast<uint32_t>(p.day) >> s);
    *at++ = static_cast<char>(p.key_len);
    std::memcpy(at, p.key, sizeof p.key);
    at += p.key_len;
    *at++ = static_cast<char>(p.value_len);
    std::memcpy(at, p.value, sizeof p.value);
    at += p.value_len;
  }
  out.resize(n);
  return out;
}

// An empty record is valid and adds nothing. On failure, pieces decoded before the bad one remain
// in `out`.
bool PendingPieces::Decode(std::string_view r, std::vector<Piece>& out) {
  for (size_t at = 0; at < r.size();) {
    if (r.size() - at < 5) return false;
    uint32_t day = 0;
    for (int i = 0; i < 4; ++i) day = day << 8 | static_cast<uint8_t>(r[at + i]);
    const size_t klen = static_cast<uint8_t>(r[at + 4]);
    // Each length is checked against what is left before the bytes behind it are read; the 1 is
    // the value's length byte.
    if (r.size() - at < 5 + klen + 1) return false;
    const size_t vlen = static_cast<uint8_t>(r[at + 5 + klen]);
    if (r.size() - at < 6 + klen + vlen) return false;
    Piece p;
    // Make rebuilds the head, which the record does not hold, and refuses lengths beyond a piece's
    // buffers. The cast through int32_t restores a negative day.
    if (!Piece::Make(static_cast<int32_t>(day), r.substr(at + 5, klen), r.substr(at + 6 + klen, vlen), p)) return false;
    out.push_back(p);
    at += 6 + klen + vlen;
  }
  return true;
}

}  // namespace portwarden::journal
