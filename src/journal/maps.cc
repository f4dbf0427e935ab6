/*
 * Finds the inside address behind a public IPv4 address and port by arithmetic, and keeps the time
 * spans in which mappings were in force. Seen compares each poll with the open spans, ending those
 * that are missing and opening new ones; CloseAll ends the rest. Both mark the entries they touch,
 * and TakeChanged hands the marked ones over and clears the marks. At and AtAddress pick the spans
 * overlapping a time window and run InsideOf or InsideAll on each, so a window across a change of
 * mapping can name several customers.
 */
#include "journal/maps.h"

#include <algorithm>

namespace portwarden::journal {
namespace {

constexpr uint32_t kFirstPort = 1024;

// Length 0 needs its own case, since shifting a 32-bit value by 32 is undefined. A /30 gives
// 0xfffffffc.
uint32_t Mask(uint8_t plen) { return plen == 0 ? 0 : plen >= 32 ? ~0u : ~0u << (32 - plen); }
// 64 bits wide because a /0 holds 2^32 addresses, one more than 32 bits can count.
uint64_t Size(uint8_t plen) { return plen >= 32 ? 1 : uint64_t{1} << (32 - plen); }

// Must pass before any arithmetic on the mapping: ports_per_host is a divisor in InsideOf.
bool Valid(const DetMap& m) {
  return m.sharing_ratio > 0 && m.ports_per_host > 0 && m.in_plen <= 32 && m.out_plen <= 32;
}

// The offset of `out` in the outside prefix, nullopt when outside it.
std::optional<uint64_t> OutOffset(const DetMap& m, uint32_t out) {
  const uint32_t base = m.out_addr & Mask(m.out_plen);
  if ((out & Mask(m.out_plen)) != base) return std::nullopt;
  return uint64_t{out - base};
}

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

// Both ends are inclusive: a span that ended exactly at `from` still counts. A zero end means
// still in force, so it is tested before the comparison.
bool Overlaps(const MapSpan& s, core::Time from, core::Time to) {
  return s.start <= to && (core::IsZero(s.end) || s.end >= from);
}

core::IPAddr V4(uint32_t a) {
  return core::IPAddr::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                          static_cast<uint8_t>(a));
}

}  // namespace

std::string DetMap::String() const {
  return Dotted(in_addr) + "/" + std::to_string(in_plen) + " -> " + Dotted(out_addr) + "/" + std::to_string(out_plen) +
         " (" + std::to_string(sharing_ratio) + " per address, " + std::to_string(ports_per_host) + " ports each)";
}

std::optional<uint32_t> InsideOf(const DetMap& m, uint32_t out, uint16_t port) {
  if (!Valid(m) || port < kFirstPort) return std::nullopt;
  auto out_off = OutOffset(m, out);
  if (!out_off) return std::nullopt;
  const uint64_t block = (port - kFirstPort) / m.ports_per_host;
  if (block >= m.sharing_ratio) return std::nullopt;
  const uint64_t in_off = *out_off * m.sharing_ratio + block;
  // The outside prefix can have more blocks than the inside prefix has addresses; the surplus
  // blocks belong to nobody.
  if (in_off >= Size(m.in_plen)) return std::nullopt;
  return static_cast<uint32_t>((m.in_addr & Mask(m.in_plen)) + in_off);
}

std::vector<std::pair<uint32_t, uint16_t>> InsideAll(const DetMap& m, uint32_t out) {
  std::vector<std::pair<uint32_t, uint16_t>> all;
  if (!Valid(m)) return all;
  auto out_off = OutOffset(m, out);
  if (!out_off) return all;
  for (uint64_t block = 0; block < m.sharing_ratio; ++block) {
    const uint64_t first = kFirstPort + block * m.ports_per_host;
    const uint64_t in_off = *out_off * m.sharing_ratio + block;
    // Both values only grow with the block, so the first one out of range ends the search.
    if (first > 65535 || in_off >= Size(m.in_plen)) break;
    all.emplace_back(static_cast<uint32_t>((m.in_addr & Mask(m.in_plen)) + in_off), static_cast<uint16_t>(first));
  }
  return all;
}

void MapHistory::Load(std::vector<MapSpan> spans) {
  spans_.clear();
  for (MapSpan& s : spans) spans_.push_back(Entry{std::move(s), false});
}

void MapHistory::Seen(const std::vector<DetMap>& maps, core::Time previous, core::Time now) {
  for (Entry& e : spans_) {
    // An ended span is not reopened: a mapping that comes back gets a new span.
    if (!core::IsZero(e.span.end)) continue;
    if (std::find(maps.begin(), maps.end(), e.span.map) != maps.end()) continue;
    e.span.end = now;
    e.span.flags |= kEndEstimated;
    e.changed = true;
    e.ended = true;
  }
  for (const DetMap& m : maps) {
    // Looks at spans_ as it grows, so a mapping listed twice in one poll opens one span.
    const bool current = std::any_of(spans_.begin(), spans_.end(),
                                     [&](const Entry& e) { return core::IsZero(e.span.end) && e.span.map == m; });
    if (current) continue;
    // If the poll at 10:00 finds A and the one at 10:01 finds B instead, A ends at 10:01 and B
    // begins at 10:00. Both cover that minute, since the change may have come at any moment in it.
    spans_.push_back(Entry{MapSpan{m, previous, core::Time{}, kStartEstimated}, true, true, false});
  }
}

void MapHistory::CloseAll(core::Time now) {
  for (Entry& e : spans_) {
    if (!core::IsZero(e.span.end)) continue;
    // Keeps the span from ending before it began when `now` is earlier than its start.
    e.span.end = std::max(now, e.span.start);
    e.span.flags |= kEndEstimated;
    e.changed = true;
    e.ended = true;
  }
}

void MapHistory::Forget(core::Time t) {
  std::erase_if(spans_, [&](const Entry& e) { return !core::IsZero(e.span.end) && e.span.end < t; });
}

std::vector<MapSpan> MapHistory::TakeChanged(std::vector<MapSpan>* begun, std::vector<MapSpan>* ended) {
  std::vector<MapSpan> out;
  for (Entry& e : spans_) {
    if (!e.changed) continue;
    out.push_back(e.span);
    if (begun && e.begun) begun->push_back(e.span);
    if (ended && e.ended) ended->push_back(e.span);
    // Cleared even when `begun` and `ended` are null, so the caller must keep what it got: the
    // next call will not return it unless it changes again.
    e.changed = e.begun = e.ended = false;
  }
  return out;
}

std::vector<Interval> MapHistory::At(const PortKey& where, core::Time from, core::Time to) const {
  std::vector<Interval> out;
  // An IPv4 address in its IPv6-mapped form is looked up as plain IPv4; any other IPv6 address
  // matches nothing.
  const core::IPAddr a = where.addr.Unmap();
  if (!a.Is4()) return out;
  const uint8_t* b = a.data();
  const uint32_t addr = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  for (const Entry& e : spans_) {
    if (!Overlaps(e.span, from, to)) continue;
    auto inside = InsideOf(e.span.map, addr, where.port);
    if (!inside) continue;
    out.push_back(Interval{where, V4(*inside), e.span.start, e.span.end, e.span.flags});
  }
  return out;
}

std::vector<Interval> MapHistory::AtAddress(const core::IPAddr& addr, uint8_t proto, core::Time from,
                                            core::Time to) const {
  std::vector<Interval> out;
  const core::IPAddr a = addr.Unmap();
  if (!a.Is4()) return out;
  const uint8_t* b = a.data();
  const uint32_t out_addr = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  for (const Entry& e : spans_) {
    if (!Overlaps(e.span, from, to)) continue;
    for (auto [inside, port] : InsideAll(e.span.map, out_addr)) {
      // The port is the first of the block and stands for the whole block.
      out.push_back(Interval{PortKey{addr.To16(), proto, port}, V4(inside), e.span.start, e.span.end, e.span.flags});
    }
  }
  return out;
}

}  // namespace portwarden::journal
