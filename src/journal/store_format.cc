#include "journal/store_format.h"

#include <rocksdb/convenience.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace portwarden::journal::store_internal {

core::Error FromStatus(const rocksdb::Status& s, std::string_view doing) {
  return s.ok() ? core::Error() : core::Error::New(std::string(doing) + ": " + s.ToString());
}

// The writers below put into a buffer and append it once: the writer task encodes an
// entry or a record for every hold, and a string grown byte by byte cost it more than
// the rest of the entry.
namespace {

char* PutAddrAt(char* p, const core::IPAddr& a) {
  // IPv4 in 4 bytes, mapped or not. Copies of a fixed length: a few moves in place,
  // where a copy of the address's own length was a library call (four for each hold).
  if (a.Is4()) {
    *p = '4';
    std::memcpy(p + 1, a.data(), 4);
    return p + 5;
  }
  if (a.Is4In6()) {
    *p = '4';
    std::memcpy(p + 1, a.data() + 12, 4);
    return p + 5;
  }
  if (a.Is6()) {
    *p = '6';
    std::memcpy(p + 1, a.data(), 16);
    return p + 17;
  }
  *p = '0';
  return p + 1;
}

char* PutBEAt(char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}

}  // namespace

void PutBE(std::string& out, uint64_t v, int bytes) {
  char buf[8];
  out.append(buf, static_cast<size_t>(PutBEAt(buf, v, bytes) - buf));
}

void PutAddr(std::string& out, const core::IPAddr& a) {
  char buf[17];
  out.append(buf, static_cast<size_t>(PutAddrAt(buf, a) - buf));
}

size_t GetAddr(const char* p, size_t n, core::IPAddr& out) {
  if (n >= 5 && p[0] == '4') {
    out = core::IPAddr::FromV4(reinterpret_cast<const uint8_t*>(p + 1));
    return 5;
  }
  if (n >= 17 && p[0] == '6') {
    out = core::IPAddr::FromV6(reinterpret_cast<const uint8_t*>(p + 1));
    return 17;
  }
  if (n >= 1 && p[0] == '0') {
    out = core::IPAddr();
    return 1;
  }
  return 0;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool GetVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void PutPort(std::string& s, const PortKey& k) {
  PutAddr(s, k.addr);
  s.push_back(static_cast<char>(k.proto));
  PutBE(s, k.port, 2);
}

std::string PortPrefix(const PortKey& k) {
  std::string s;
  PutPort(s, k);
  return s;
}

size_t GetPort(const rocksdb::Slice& key, PortKey& out) {
  const size_t a = GetAddr(key.data(), key.size(), out.addr);
  if (a == 0 || key.size() < a + 3) return 0;
  out.addr = out.addr.To16();
  out.proto = static_cast<uint8_t>(key[a]);
  out.port = static_cast<uint16_t>(GetBE(key.data() + a + 1, 2));
  return a + 3;
}

bool GetEnd(const rocksdb::Slice& key, size_t plen, int64_t& end, core::IPAddr& customer) {
  if (key.size() < plen + kEndBytes + 1) return false;
  end = static_cast<int64_t>(GetBE(key.data() + plen, kEndBytes));
  const size_t rest = key.size() - plen - kEndBytes;
  return GetAddr(key.data() + plen + kEndBytes, rest, customer) == rest;
}

std::string RunKey(core::Time start) {
  std::string k = "s";
  PutBE(k, static_cast<uint64_t>(ToMillis(start)), 8);
  return k;
}

std::string GapKey(const Gap& g) {
  std::string k = "g";
  PutBE(k, static_cast<uint64_t>(ToMillis(g.start)), 8);
  k += g.reason;
  return k;
}

std::string MapKey(const MapSpan& m) {
  std::string k = "m";
  PutBE(k, m.map.out_addr, 4);
  PutBE(k, static_cast<uint64_t>(ToMillis(m.start)), 8);
  PutBE(k, m.map.in_addr, 4);
  k.push_back(static_cast<char>(m.map.in_plen));
  k.push_back(static_cast<char>(m.map.out_plen));
  PutBE(k, m.map.sharing_ratio, 4);
  PutBE(k, m.map.ports_per_host, 2);
  return k;
}

std::string MapValue(const MapSpan& m) {
  std::string v;
  PutBE(v, core::IsZero(m.end) ? 0 : static_cast<uint64_t>(ToMillis(m.end)), 8);
  v.push_back(static_cast<char>(m.flags));
  return v;
}

bool ParseMap(const rocksdb::Slice& key, const rocksdb::Slice& value, MapSpan& m) {
  if (key.size() != kMapKeyBytes || key[0] != 'm' || value.size() != 9) return false;
  const char* p = key.data() + 1;
  m.map.out_addr = static_cast<uint32_t>(GetBE(p, 4));
  m.start = FromMillis(static_cast<int64_t>(GetBE(p + 4, 8)));
  m.map.in_addr = static_cast<uint32_t>(GetBE(p + 12, 4));
  m.map.in_plen = static_cast<uint8_t>(p[16]);
  m.map.out_plen = static_cast<uint8_t>(p[17]);
  m.map.sharing_ratio = static_cast<uint32_t>(GetBE(p + 18, 4));
  m.map.ports_per_host = static_cast<uint16_t>(GetBE(p + 22, 2));
  const int64_t end = static_cast<int64_t>(GetBE(value.data(), 8));
  m.end = end == 0 ? core::Time{} : FromMillis(end);
  m.flags = static_cast<uint8_t>(value[8]);
  return true;
}

std::string SeqKey(uint64_t seq) {
  std::string k;
  PutBE(k, seq, 8);
  return k;
}

void PutOpen(std::string& out, const Interval& iv) {
  char buf[kOpenBytes];
  out.append(buf, static_cast<size_t>(PutOpenAt(buf, iv) - buf));
}

char* PutOpenAt(char* p, const Interval& iv) {
  p = PutAddrAt(p, iv.where.addr);
  *p++ = static_cast<char>(iv.where.proto);
  p = PutBEAt(p, iv.where.port, 2);
  p = PutAddrAt(p, iv.customer);
  p = PutBEAt(p, static_cast<uint64_t>(ToMillis(iv.start)), 8);
  *p++ = static_cast<char>(iv.flags);
  return p;
}

bool GetOpens(const rocksdb::Slice& v, std::vector<Interval>& out) {
  for (size_t at = 0; at < v.size();) {
    Interval iv;
    const rocksdb::Slice rest(v.data() + at, v.size() - at);
    const size_t plen = GetPort(rest, iv.where);
    if (plen == 0) return false;
    const size_t clen = GetAddr(rest.data() + plen, rest.size() - plen, iv.customer);
    if (clen == 0 || rest.size() < plen + clen + 9) return false;
    iv.start = FromMillis(static_cast<int64_t>(GetBE(rest.data() + plen + clen, 8)));
    iv.flags = static_cast<uint8_t>(rest[plen + clen + 8]);
    out.push_back(iv);
    at += plen + clen + 9;
  }
  return true;
}

std::string Millis(core::Time t) {
  std::string v;
  PutBE(v, static_cast<uint64_t>(ToMillis(t)), 8);
  return v;
}

core::Time DayStart(int64_t day) { return FromMillis(day * kDayMs); }

std::optional<int64_t> ParseDayName(const std::string& name) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (name.rfind(kDayPrefix, 0) != 0 ||
      std::sscanf(name.c_str() + sizeof kDayPrefix - 1, "%d-%u-%u%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

rocksdb::ColumnFamilyOptions DayOptions() {
  rocksdb::ColumnFamilyOptions o;
  // Intervals are written once and read rarely: a memory table that appends (and
  // sorts once, when it is flushed) instead of a skip list searched at every insert,
  // which cost as much as all the rest of the daemon; small memory tables; and the
  // strongest compression the library offers.
  o.memtable_factory = std::make_shared<rocksdb::VectorRepFactory>();
  o.write_buffer_size = 16 << 20;
  const auto supported = rocksdb::GetSupportedCompressions();
  for (auto c : {rocksdb::kZSTD, rocksdb::kLZ4Compression, rocksdb::kSnappyCompression}) {
    if (std::find(supported.begin(), supported.end(), c) != supported.end()) {
      o.compression = c;
      o.bottommost_compression = c;
      break;
    }
  }
  // Most of the journal sits in the last level (where a finished day's compaction
  // puts it) and is read a block at a time, rarely: larger blocks, a key written whole only
  // every 128 keys (the others share their port with the one before), and a stronger
  // level there. Measured on a realistic churn: level 5 with 128 keys between restarts
  // takes 0.8 % fewer bytes a hold than level 9 with 16, for 40 % fewer instructions
  // per hold compacted; level 3 takes 3 % more bytes than level 5.
  if (o.bottommost_compression == rocksdb::kZSTD) {
    o.bottommost_compression_opts.level = 5;
    o.bottommost_compression_opts.enabled = true;
  }
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 64 << 10;
  table.block_restart_interval = 128;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // Today's files stay as the writer hands them over: every file handed over spans
  // all the ports, so the library's own compactions would merge each into all of the
  // day so far, and their cost grows with the day (measured: more CPU than the whole
  // writer at 20 million holds, and rising). A finished day is compacted once, into
  // the last level in files of 1 GB (CompactFinishedDays), and from then on the few
  // pieces that still arrive for it (holds that began before midnight) are left to
  // the library, which merges them among themselves well above the day's bulk.
  o.disable_auto_compactions = true;
  o.level_compaction_dynamic_level_bytes = true;
  o.target_file_size_base = uint64_t{1} << 30;
  return o;
}

rocksdb::ColumnFamilyOptions WrittenFileOptions() {
  rocksdb::ColumnFamilyOptions o = DayOptions();
  // Today's files are compacted again once the day is over: until then LZ4 rather
  // than ZSTD, for 9 % fewer instructions per hold written and faster lookups in
  // today, at some 43 % more bytes for the day in progress (16.7 a hold instead of
  // 11.7 on a realistic churn).
  const auto supported = rocksdb::GetSupportedCompressions();
  if (std::find(supported.begin(), supported.end(), rocksdb::kLZ4Compression) != supported.end()) {
    o.bottommost_compression = rocksdb::kLZ4Compression;
  }
  return o;
}

rocksdb::ColumnFamilyOptions OpenFamilyOptions() {
  rocksdb::ColumnFamilyOptions o = DayOptions();
  o.disable_auto_compactions = false;
  o.level_compaction_dynamic_level_bytes = false;
  o.target_file_size_base = 64 << 20;
  o.compression = o.bottommost_compression = rocksdb::kNoCompression;
  o.bottommost_compression_opts.enabled = false;
  return o;
}

void MakeHoldPiece(int64_t day, const PortKey& where, int64_t end_ms, const core::IPAddr& customer,
                   uint64_t duration_ms, uint8_t flags, Piece& out) {
  // At most 17 + 1 + 2 + 6 + 17 key bytes and 6 + 1 value bytes: a piece holds them.
  // A piece lies within its day (4 varint bytes); the bound only keeps any duration
  // within the value.
  static_assert(sizeof out.key >= 43 && sizeof out.value >= 7);
  duration_ms = std::min(duration_ms, (uint64_t{1} << 42) - 1);
  char* p = PutAddrAt(out.key, where.addr);
  *p++ = static_cast<char>(where.proto);
  p = PutBEAt(p, where.port, 2);
  p = PutBEAt(p, static_cast<uint64_t>(end_ms), kEndBytes);
  p = PutAddrAt(p, customer);
  out.key_len = static_cast<uint8_t>(p - out.key);
  char* v = out.value;
  while (duration_ms >= 0x80) {
    *v++ = static_cast<char>(duration_ms | 0x80);
    duration_ms >>= 7;
  }
  *v++ = static_cast<char>(duration_ms);
  *v++ = static_cast<char>(flags);
  out.value_len = static_cast<uint8_t>(v - out.value);
  out.day = static_cast<int32_t>(day);
  out.head = GetBE(out.key, 8);  // a key is 10 bytes at least
}

size_t DecodeHolds(const rocksdb::Slice& k, const rocksdb::Slice& v, size_t plen, EntryHold (&out)[kMaxEntryHolds]) {
  const char* p = v.data();
  const char* const stop = v.data() + v.size();
  uint64_t dur = 0;
  if (!GetVarint(p, stop, dur) || p >= stop) return 0;
  const auto flags = static_cast<uint8_t>(*p++);
  const size_t tag = (flags & kMoreHolds) ? kEntryTagBytes : 0;
  int64_t end = 0;
  core::IPAddr customer;
  if (k.size() < tag || !GetEnd(rocksdb::Slice(k.data(), k.size() - tag), plen, end, customer)) return 0;
  size_t n = 0;
  if (flags & kMoreHolds) {
    while (p < stop) {
      if (n + 1 >= kMaxEntryHolds) return 0;
      uint64_t before = 0, d = 0;
      if (!GetVarint(p, stop, before) || !GetVarint(p, stop, d) || p >= stop) return 0;
      const auto f = static_cast<uint8_t>(*p++);
      EntryHold& h = out[n++];
      h.customer = customer;
      if (f & kOtherCustomer) {
        const size_t used = GetAddr(p, static_cast<size_t>(stop - p), h.customer);
        if (used == 0) return 0;
        p += used;
      }
      h.end = end - static_cast<int64_t>(before);
      h.start = h.end - static_cast<int64_t>(d);
      h.flags = f & kHoldFlags;
    }
  }
  EntryHold& last = out[n++];
  last.customer = customer;
  last.end = end;
  last.start = end - static_cast<int64_t>(dur);
  last.flags = flags & kHoldFlags;
  return n;
}

size_t AddrLen(const char* p, size_t n) {
  if (n == 0) return 0;
  const size_t len = p[0] == '4' ? 5 : p[0] == '6' ? 17 : p[0] == '0' ? 1 : 0;
  return len <= n ? len : 0;
}

bool JoinsEntry(const Piece& first, const Piece& p, size_t plen) {
  if (p.key_len != first.key_len || p.key_len < plen + kEndBytes + 1) return false;
  const size_t customer = plen + kEndBytes;
  return std::memcmp(p.key, first.key, plen) == 0 &&
         std::memcmp(p.key + customer, first.key + customer, p.key_len - customer) == 0 &&
         GetBE(p.key + plen, kEndBytes) - GetBE(first.key + plen, kEndBytes) <= uint64_t{kEntrySpanMs};
}

bool MakeEntry(const Piece* const* pieces, size_t n, size_t plen, std::string& key, std::string& value) {
  // Straight from the pieces' bytes: the end at its place after the prefix, the
  // customer in the key as an entry keeps it.
  const Piece& last = *pieces[n - 1];
  auto parts = [plen](const Piece& p, uint64_t& end, std::string_view& customer) {
    if (p.key_len < plen + kEndBytes + 1 || p.value_len < 2) return false;
    end = GetBE(p.key + plen, kEndBytes);
    customer = std::string_view(p.key + plen + kEndBytes, p.key_len - plen - kEndBytes);
    return AddrLen(customer.data(), customer.size()) == customer.size();
  };
  uint64_t key_end = 0;
  std::string_view key_customer;
  if (!parts(last, key_end, key_customer)) return false;
  key.assign(last.key, last.key_len);
  value.assign(last.value, last.value_len);
  if (n == 1) return true;
  value.back() = static_cast<char>(static_cast<uint8_t>(value.back()) | kMoreHolds);
  for (size_t i = 0; i + 1 < n; ++i) {
    const Piece& p = *pieces[i];
    uint64_t end = 0;
    std::string_view customer;
    if (!parts(p, end, customer) || end > key_end) return false;
    PutVarint(value, key_end - end);
    value.append(p.value, p.value_len - 1);  // its duration; its flags byte follows
    const bool other = customer != key_customer;
    value.push_back(static_cast<char>((static_cast<uint8_t>(p.value[p.value_len - 1]) & kHoldFlags) |
                                      (other ? kOtherCustomer : 0)));
    if (other) value.append(customer);
  }
  // The tag: FNV-1a of the value, which holds every hold of the entry but the key's.
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : value) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  PutBE(key, h, kEntryTagBytes);
  return true;
}

std::string BlockPrefix(const core::IPAddr& addr, uint8_t proto, uint16_t block) {
  std::string s(1, kBlockRegion);
  PutAddr(s, addr);
  s.push_back(static_cast<char>(proto));
  PutBE(s, block, 2);
  return s;
}

bool BlockPiece(const Piece& p, size_t plen) {
  if (p.key_len < plen + kEndBytes + 1 || p.value_len < 2) return false;
  const char* v = p.value;
  const char* const stop = p.value + p.value_len;
  uint64_t dur = 0;
  if (!GetVarint(v, stop, dur) || v + 1 != stop || dur > uint64_t{kBlockHoldMs}) return false;
  const int64_t end = static_cast<int64_t>(GetBE(p.key + plen, kEndBytes));
  const int64_t start = end - static_cast<int64_t>(dur);
  // Within its day: a piece that a midnight cut is found by its neighbour's edge.
  return start > p.day * kDayMs && end < (p.day + 1) * kDayMs;
}

bool MakeBlockEntry(const Piece* const* pieces, size_t n, size_t plen, std::string& key, std::string& value) {
  if (n == 0 || n > kMaxEntryHolds || plen < 3 || plen > 17 + 3) return false;
  const Piece& last = *pieces[n - 1];
  const uint64_t key_end = GetBE(last.key + plen, kEndBytes);
  const size_t addr_len = plen - 3;
  // Built in place, a hold at most its place, two varints, its flags and a customer:
  // appended byte by byte, the value's checks of its room cost a third of the entry.
  char buf[kMaxEntryHolds * (1 + 10 + sizeof(Piece::value) + 17)];
  char* out = buf;
  std::string_view previous;
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = *pieces[i];
    if (p.key_len < plen + kEndBytes + 1 || p.value_len < 2 || std::memcmp(p.key, last.key, addr_len + 1) != 0) {
      return false;
    }
    const uint64_t end = GetBE(p.key + plen, kEndBytes);
    const std::string_view customer(p.key + plen + kEndBytes, p.key_len - plen - kEndBytes);
    if (end > key_end || AddrLen(customer.data(), customer.size()) != customer.size()) return false;
    *out++ = static_cast<char>(GetBE(p.key + addr_len + 1, 2) % kBlockPorts);
    for (uint64_t before = key_end - end;; before >>= 7) {
      if (before < 0x80) {
        *out++ = static_cast<char>(before);
        break;
      }
      *out++ = static_cast<char>(before | 0x80);
    }
    std::memcpy(out, p.value, p.value_len - 1u);  // its duration; its flags follow
    out += p.value_len - 1u;
    const bool other = i == 0 || customer != previous;
    *out++ =
        static_cast<char>((static_cast<uint8_t>(p.value[p.value_len - 1]) & kHoldFlags) | (other ? kOtherCustomer : 0));
    if (other) {
      std::memcpy(out, customer.data(), customer.size());
      out += customer.size();
    }
    previous = customer;
  }
  value.assign(buf, static_cast<size_t>(out - buf));
  uint64_t h = 0xcbf29ce484222325ull;  // the tag, as a port's entry has it
  for (const char c : value) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  char k[1 + 17 + 1 + 2 + kEndBytes + kEntryTagBytes];
  char* at = k;
  *at++ = kBlockRegion;
  std::memcpy(at, last.key, addr_len + 1);  // address and protocol
  at += addr_len + 1;
  at = PutBEAt(at, GetBE(last.key + addr_len + 1, 2) / kBlockPorts, 2);
  at = PutBEAt(at, key_end, kEndBytes);
  at = PutBEAt(at, h, kEntryTagBytes);
  key.assign(k, static_cast<size_t>(at - k));
  return true;
}

size_t DecodeBlockHolds(const rocksdb::Slice& k, const rocksdb::Slice& v, size_t blen, int64_t& key_end,
                        EntryHold (&out)[kMaxEntryHolds]) {
  if (k.size() != blen + kEndBytes + kEntryTagBytes || blen < 2) return 0;
  key_end = static_cast<int64_t>(GetBE(k.data() + blen, kEndBytes));
  const uint16_t base = static_cast<uint16_t>(GetBE(k.data() + blen - 2, 2) * kBlockPorts);
  const char* p = v.data();
  const char* const stop = v.data() + v.size();
  size_t n = 0;
  core::IPAddr customer;
  while (p < stop) {
    if (n == kMaxEntryHolds) return 0;
    const auto place = static_cast<uint8_t>(*p++);
    uint64_t before = 0, dur = 0;
    if (place >= kBlockPorts || !GetVarint(p, stop, before) || !GetVarint(p, stop, dur) || p >= stop) return 0;
    const auto f = static_cast<uint8_t>(*p++);
    if (f & kOtherCustomer) {
      const size_t used = GetAddr(p, static_cast<size_t>(stop - p), customer);
      if (used == 0) return 0;
      p += used;
    } else if (n == 0) {
      return 0;
    }
    EntryHold& h = out[n++];
    h.customer = customer;
    h.end = key_end - static_cast<int64_t>(before);
    h.start = h.end - static_cast<int64_t>(dur);
    h.flags = f & kHoldFlags;
    h.port = static_cast<uint16_t>(base + place);
  }
  return n;
}

}  // namespace portwarden::journal::store_internal
