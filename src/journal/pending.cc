#include "journal/pending.h"

#include <cstring>

namespace portwarden::journal {

bool Piece::Make(int64_t day, std::string_view k, std::string_view v, Piece& out) {
  if (k.size() > sizeof out.key || v.size() > sizeof out.value) return false;
  out.day = day;
  out.key_len = static_cast<uint8_t>(k.size());
  out.value_len = static_cast<uint8_t>(v.size());
  if (!k.empty()) std::memcpy(out.key, k.data(), k.size());
  if (!v.empty()) std::memcpy(out.value, v.data(), v.size());
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
  out.head = head;
  return true;
}

void PendingPieces::Add(uint64_t seq, std::vector<Piece> pieces) {
  if (pieces.empty()) return;
  Run run;
  run.seq = seq;
  run.order.reserve(pieces.size());
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    run.order.push_back(Entry{pieces[i].head, static_cast<int32_t>(pieces[i].day), i});
  }
  run.pieces = std::move(pieces);
  const std::vector<Piece>& p = run.pieces;
  std::sort(run.order.begin(), run.order.end(), [&](const Entry& a, const Entry& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.head != b.head) return a.head < b.head;
    return p[a.index].Key() < p[b.index].Key();
  });
  size_ += p.size();
  runs_.push_back(std::move(run));
}

void PendingPieces::DropThrough(uint64_t seq) {
  size_t n = 0;
  while (n < runs_.size() && runs_[n].seq <= seq) size_ -= runs_[n++].pieces.size();
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string PendingPieces::Encode(const std::vector<Piece>& pieces) {
  std::string out;
  out.reserve(pieces.size() * 32);
  for (const Piece& p : pieces) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(static_cast<uint32_t>(p.day) >> s));
    out.push_back(static_cast<char>(p.key_len));
    out.append(p.key, p.key_len);
    out.push_back(static_cast<char>(p.value_len));
    out.append(p.value, p.value_len);
  }
  return out;
}

bool PendingPieces::Decode(std::string_view r, std::vector<Piece>& out) {
  for (size_t at = 0; at < r.size();) {
    if (r.size() - at < 5) return false;
    uint32_t day = 0;
    for (int i = 0; i < 4; ++i) day = day << 8 | static_cast<uint8_t>(r[at + i]);
    const size_t klen = static_cast<uint8_t>(r[at + 4]);
    if (r.size() - at < 5 + klen + 1) return false;
    const size_t vlen = static_cast<uint8_t>(r[at + 5 + klen]);
    if (r.size() - at < 6 + klen + vlen) return false;
    Piece p;
    if (!Piece::Make(static_cast<int32_t>(day), r.substr(at + 5, klen), r.substr(at + 6 + klen, vlen), p)) return false;
    out.push_back(p);
    at += 6 + klen + vlen;
  }
  return true;
}

}  // namespace portwarden::journal
