#pragma once
// The journal store's keys, values and family options, shared by the files that make
// up the store (store.cc: opening, writing, moving pieces into days; store_find.cc:
// lookups; store_upkeep.cc: retention and compaction; hold_log.cc: the log of what
// is pending). Nothing else includes it.

#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "journal/maps.h"
#include "journal/pending.h"
#include "journal/record.h"

namespace portwarden::journal::store_internal {

inline constexpr int64_t kDayMs = 86'400'000;
inline constexpr char kDayPrefix[] = "day-";
inline constexpr char kOpenFamily[] = "open";
// Written pieces not yet in their days, large records that live for seconds: apart
// from the small records every lookup reads.
inline constexpr char kPendingFamily[] = "pending";

core::Error FromStatus(const rocksdb::Status& s, std::string_view doing);

void PutBE(std::string& out, uint64_t v, int bytes);
// Inline: block entries and the merge read a key's end and port for every piece.
inline uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}
// An address as a family byte ('4', '6'; '0' for none) and its 4 or 16 bytes.
void PutAddr(std::string& out, const core::IPAddr& a);
// The address at `p` (of `n` bytes); the bytes it took, 0 when malformed.
size_t GetAddr(const char* p, size_t n, core::IPAddr& out);
void PutVarint(std::string& out, uint64_t v);
bool GetVarint(const char*& p, const char* end, uint64_t& v);
// A port's prefix: public address, protocol, port. In a day, the prefix, the end
// (milliseconds, 6 bytes) and the customer make the key: 18 bytes for IPv4.
void PutPort(std::string& s, const PortKey& k);
std::string PortPrefix(const PortKey& k);
inline constexpr int kEndBytes = 6;
// The prefix at the start of `key`; its length, 0 when malformed.
size_t GetPort(const rocksdb::Slice& key, PortKey& out);
// A day's key after its prefix (of `plen` bytes): the end and the customer.
bool GetEnd(const rocksdb::Slice& key, size_t plen, int64_t& end, core::IPAddr& customer);
// Keys of the default family.
std::string RunKey(core::Time start);
std::string GapKey(const Gap& g);
// A mapping's span: "m", outside address, start, and the rest of the mapping; its
// value the end (0 while in force) and the flags.
std::string MapKey(const MapSpan& m);
inline constexpr size_t kMapKeyBytes = 1 + 4 + 8 + 4 + 1 + 1 + 4 + 2;
std::string MapValue(const MapSpan& m);
bool ParseMap(const rocksdb::Slice& key, const rocksdb::Slice& value, MapSpan& m);
// The records of the family "open": a sequence number as the key, and as the value
// holds one after another (port, customer, start in ms, flags).
std::string SeqKey(uint64_t seq);
void PutOpen(std::string& out, const Interval& iv);
// The same written at `p` (room for kOpenBytes); returns the end.
char* PutOpenAt(char* p, const Interval& iv);
constexpr size_t kOpenBytes = 17 + 1 + 2 + 17 + 8 + 1;  // the most PutOpen appends
// The holds of one record; false when it is malformed.
bool GetOpens(const rocksdb::Slice& v, std::vector<Interval>& out);
inline constexpr char kDroppedKey[] = "r";

std::string Millis(core::Time t);

core::Time DayStart(int64_t day);

std::optional<int64_t> ParseDayName(const std::string& name);
// A day's family: appended memory tables, ZSTD, and no compactions of the library's
// own until the day is over (store_format.cc says why).
rocksdb::ColumnFamilyOptions DayOptions();
// The options of the files the writer hands to a day: a day's own, with a lighter
// compression (see there).
rocksdb::ColumnFamilyOptions WrittenFileOptions();
// The family "open": the library's compactions on (each snapshot of the open holds
// deletes every record before it, and only a compaction gives their room back), and
// no compression: it keeps about a minute of records, soon replaced, and compressing
// them took the writer 4 % more instructions per flow.
rocksdb::ColumnFamilyOptions OpenFamilyOptions();

// A day's entry for a hold, written straight into `out` (the writer makes one for
// each hold that ends, and strings built piece by piece cost it more than the rest of
// the entry): the key as PutPort, the end (ms) and the customer make it; the value
// the duration (ms, varint) and the flags.
void MakeHoldPiece(int64_t day, const PortKey& where, int64_t end_ms, const core::IPAddr& customer,
                   uint64_t duration_ms, uint8_t flags, Piece& out);

// An entry of a day's file may carry several holds of its port: the writer puts one
// customer's holds of a port that come together in a file into one entry (the
// library's cost is mostly per entry, and with blocks of ports a busy customer takes
// the same port again and again within seconds). The key is that of the hold that
// ends last, so one seek still finds every hold that can reach a window, followed by
// kEntryTagBytes of a hash of the value: an entry written later with the same last
// hold (the same pieces moved again after a crash, or that hold alone) must not hide
// this one, as a later entry of equal key would. Its value is that hold's (duration,
// flags) with kMoreHolds in the flags, then each earlier hold in the order of their
// ends: how long before the key's end it ended (varint), its duration (varint) and
// flags, with kOtherCustomer and its customer (family byte and address) when that is
// not the key's. An entry without kMoreHolds is a single hold with the key a single
// hold has, as every entry was before.
inline constexpr uint8_t kMoreHolds = 0x80;
inline constexpr uint8_t kOtherCustomer = 0x40;
inline constexpr uint8_t kHoldFlags = 0x3f;  // the hold's own flags (record.h)
inline constexpr size_t kMaxEntryHolds = 16;
inline constexpr size_t kEntryTagBytes = 2;
// The holds of one entry end within this span of each other. Entries follow each
// other by the end of their last hold, so an entry may bring holds that end before
// those of the entries before it, but by no more than this: a scan that can stop at
// a hold can stop only once its entries end this much later.
inline constexpr int64_t kEntrySpanMs = 30'000;
struct EntryHold {
  core::IPAddr customer;
  int64_t start = 0, end = 0;  // milliseconds
  uint8_t flags = 0;
  uint16_t port = 0;  // in a block's entry (below); 0 in a port's
};
// The holds of a day's entry (or of a pending piece) in the order of their ends; 0
// when the entry is malformed.
size_t DecodeHolds(const rocksdb::Slice& k, const rocksdb::Slice& v, size_t plen, EntryHold (&out)[kMaxEntryHolds]);
// The bytes of the address (family byte included) at `p` (of `n` bytes); 0 when
// malformed. GetAddr without making the address.
size_t AddrLen(const char* p, size_t n);
// Whether piece `p`, of the same day, goes into the entry that begins with piece
// `first` (of a port prefix of `plen` bytes): the same port and customer, and an end
// within kEntrySpanMs of the first's. The entry's size is the caller's to bound.
bool JoinsEntry(const Piece& first, const Piece& p, size_t plen);
// The key and value of the entry for `n` pieces of one port and day (1 to
// kMaxEntryHolds, in key order: the last is the key's hold), each with a port prefix
// of `plen` bytes. False when a piece is malformed.
bool MakeEntry(const Piece* const* pieces, size_t n, size_t plen, std::string& key, std::string& value);

// Block entries: on real traffic nearly every flow takes a port of its own, so a
// port's entries each hold one hold, and the library's cost per entry was most of
// what moving holds into a day's file cost. Short holds that would have an entry of
// their own (no other hold of their port and customer within kEntrySpanMs) of the
// ports of one block (kBlockPorts ports in a row of one address and protocol)
// therefore go into entries of the block, apart from the ports' own entries, at most
// kMaxEntryHolds to an entry
// and, as there, within kEntrySpanMs of each other. Only holds of at most
// kBlockHoldMs that lie within their day (not cut by a midnight): a lookup then reads
// a block's entries only from its window's start to kBlockHoldMs + kEntrySpanMs past
// its end.
// Key: kBlockRegion, the address, the protocol, the block (port / kBlockPorts, 2
// bytes), the end of the entry's last hold (6 bytes) and kEntryTagBytes of a hash of
// the value. Value: each hold in the order of their ends: its port's place in the
// block (1 byte), how long before the key's end it ended (varint), its duration
// (varint), its flags with kOtherCustomer when its customer (family byte and
// address) follows, which the first always has and the next only when it differs
// from the one before.
inline constexpr char kBlockRegion = 'b';  // after every address family's byte
inline constexpr uint16_t kBlockPorts = 64;
inline constexpr int64_t kBlockHoldMs = 300'000;
// A block's prefix: kBlockRegion, address, protocol, block.
std::string BlockPrefix(const core::IPAddr& addr, uint8_t proto, uint16_t block);
// Whether piece `p` (of a port prefix of `plen` bytes) may go into a block's entry.
bool BlockPiece(const Piece& p, size_t plen);
// The entry for `n` block pieces of one block and day (1 to kMaxEntryHolds, in the
// order of their ends, within kEntrySpanMs), each of a port prefix of `plen` bytes.
// False when a piece is malformed.
bool MakeBlockEntry(const Piece* const* pieces, size_t n, size_t plen, std::string& key, std::string& value);
// The holds of a block's entry (`blen`: its prefix's length), with their ports, in
// the order of their ends; 0 when malformed. `key_end` gets the key's end.
size_t DecodeBlockHolds(const rocksdb::Slice& k, const rocksdb::Slice& v, size_t blen, int64_t& key_end,
                        EntryHold (&out)[kMaxEntryHolds]);

}  // namespace portwarden::journal::store_internal
