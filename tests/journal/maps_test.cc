#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/logger.h"
#include "journal/journal.h"
#include "journal/maps.h"
#include "journal/store.h"

namespace portwarden::journal {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

constexpr uint32_t Ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}
std::string Text(uint32_t a) { return IPAddr::V4(a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255).String(); }

// As a det44 map is set up: 256 customers over 4 public addresses, 64 per address,
// (65535 - 1023) / 64 = 1008 ports each.
const DetMap kMap{Ip(10, 0, 0, 0), 24, Ip(203, 0, 113, 0), 30, 64, 1008};
// The same customers after a renumbering onto other public addresses.
const DetMap kMoved{Ip(10, 0, 0, 0), 24, Ip(203, 0, 113, 8), 29, 32, 2016};

TEST(DetMapTest, APublicPortNamesItsCustomer) {
  struct Case {
    const char* name;
    DetMap map;
    uint32_t out;
    uint16_t port;
    const char* want;  // nullptr: nobody
  } cases[] = {
      {"first port of the first block", kMap, Ip(203, 0, 113, 0), 1024, "10.0.0.0"},
      {"last port of the first block", kMap, Ip(203, 0, 113, 0), 1024 + 1007, "10.0.0.0"},
      {"first port of the second block", kMap, Ip(203, 0, 113, 0), 1024 + 1008, "10.0.0.1"},
      {"second public address", kMap, Ip(203, 0, 113, 1), 1024, "10.0.0.64"},
      {"last block of the last address", kMap, Ip(203, 0, 113, 3), 1024 + 63 * 1008, "10.0.0.255"},
      {"port 65535 in the last block", kMap, Ip(203, 0, 113, 3), 65535, "10.0.0.255"},
      {"below 1024", kMap, Ip(203, 0, 113, 0), 1023, nullptr},
      {"outside the public prefix", kMap, Ip(203, 0, 113, 4), 2000, nullptr},
      {"beyond the last block", DetMap{Ip(10, 0, 0, 0), 24, Ip(203, 0, 113, 0), 30, 64, 100}, Ip(203, 0, 113, 0),
       1024 + 64 * 100, nullptr},
      {"more public room than customers", DetMap{Ip(10, 0, 0, 0), 30, Ip(203, 0, 113, 0), 30, 1, 64512},
       Ip(203, 0, 113, 3), 5000, "10.0.0.3"},
      {"a malformed mapping gives nobody", DetMap{Ip(10, 0, 0, 0), 24, Ip(203, 0, 113, 0), 30, 0, 1008},
       Ip(203, 0, 113, 0), 2000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InsideOf(c.map, c.out, c.port);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << Text(*got);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Text(*got), c.want);
    }
  }
  // Every customer's whole block leads back to it, and nobody else's does.
  for (const DetMap& m : {kMap, kMoved}) {
    std::set<uint32_t> seen;
    for (uint32_t out = m.out_addr; out < m.out_addr + (1u << (32 - m.out_plen)); ++out) {
      for (auto [inside, first] : InsideAll(m, out)) {
        EXPECT_TRUE(seen.insert(inside).second) << Text(inside);
        for (uint32_t p = first; p < first + m.ports_per_host; ++p) {
          ASSERT_EQ(InsideOf(m, out, static_cast<uint16_t>(p)), inside) << Text(out) << ":" << p;
        }
      }
    }
    EXPECT_EQ(seen.size(), 256u);
  }
}

// A second clock for the journal, and a journal over a scratch directory.
class JournalMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("pw-maps-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Journal> OpenJournal(int retention_days = 30, std::string ipfix = "") {
    Options o;
    o.ipfix_collector = std::move(ipfix);
    o.store = StoreOptions{dir_, retention_days, 0};
    o.clock = &clock_;
    auto j = Journal::Open(o);
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? std::move(*j) : nullptr;
  }
  // The verdict and customers for a public address and port at `t` (2 s tolerance).
  static std::pair<std::string, std::set<std::string>> Ask(Journal& j, uint32_t out, uint16_t port, core::Time t) {
    auto a = j.Lookup(PortKey{IPAddr::V4(out >> 24, out >> 16 & 255, out >> 8 & 255, out & 255), 17, port}, t, 2s);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) return {};
    std::set<std::string> who;
    for (const auto& iv : a->intervals) who.insert(iv.customer.String());
    return {a->verdict, who};
  }
  // A poll every 30 s from now until `polls` polls were made, each finding `maps`.
  void Poll(Journal& j, const std::vector<DetMap>& maps, int polls) {
    for (int i = 0; i < polls; ++i) {
      clock_.Advance(30s);
      j.MapsSeen(maps, clock_.Now());
      j.Tick();
    }
  }

  std::string dir_;
  const core::Time t0_ =
      core::Time{} + std::chrono::sys_days(std::chrono::year{2026} / 12 / 14).time_since_epoch() + 8h;
  core::FakeClock clock_{t0_};
};

TEST_F(JournalMapsTest, TheCustomerComesFromTheMappingInForceThen) {
  auto j = OpenJournal();
  ASSERT_TRUE(j);
  const uint32_t pub = Ip(203, 0, 113, 1);
  Poll(*j, {kMap}, 10);  // 08:00:30 to 08:05:00
  const core::Time before_move = clock_.Now();
  Poll(*j, {kMoved}, 10);  // moved between 08:05:00 and 08:05:30

  using Want = std::pair<std::string, std::set<std::string>>;
  EXPECT_EQ(Ask(*j, pub, 1024, t0_ + 2min), (Want{"unique", {"10.0.0.64"}}));
  EXPECT_EQ(Ask(*j, pub, 5000, t0_ + 2min), (Want{"unique", {"10.0.0.67"}}));
  // Between the last poll that saw the old mapping and the first that saw the new one,
  // either may have been in force.
  EXPECT_EQ(Ask(*j, pub, 1024, before_move + 15s), (Want{"unique", {"10.0.0.64"}}));
  EXPECT_EQ(Ask(*j, Ip(203, 0, 113, 9), 1024, before_move + 15s), (Want{"unique", {"10.0.0.32"}}));
  EXPECT_EQ(Ask(*j, Ip(203, 0, 113, 9), 1024, t0_ + 8min), (Want{"unique", {"10.0.0.32"}}));
  // The old public address is nobody's once the move was seen; a port below 1024 never.
  EXPECT_EQ(Ask(*j, pub, 1024, t0_ + 8min).first, "none");
  EXPECT_EQ(Ask(*j, Ip(203, 0, 113, 9), 80, t0_ + 8min).first, "none");
  // Before the journal ran: not watched.
  EXPECT_EQ(Ask(*j, pub, 1024, t0_ - 1h).first, "gap");

  // Two mappings covering one public address at once (a misconfiguration, or a
  // change between polls): ambiguous.
  const DetMap other{Ip(10, 1, 0, 0), 24, Ip(203, 0, 113, 8), 29, 32, 2016};
  Poll(*j, {kMoved, other}, 1);
  EXPECT_EQ(Ask(*j, Ip(203, 0, 113, 9), 1024, clock_.Now()), (Want{"ambiguous", {"10.0.0.32", "10.1.0.32"}}));

  // How many customers an address had: every block of the mappings on it.
  auto all = j->LookupAddress(IPAddr::V4(203, 0, 113, 1), 6, t0_ + 2min, 2s);
  ASSERT_TRUE(all.ok());
  std::set<std::string> customers;
  for (const auto& iv : all->intervals) customers.insert(iv.customer.String());
  EXPECT_EQ(customers.size(), 64u);
  EXPECT_TRUE(customers.count("10.0.0.64") && customers.count("10.0.0.127"));
}

TEST_F(JournalMapsTest, UnreadMappingsAreAGapAndARestartEndsSpansEstimated) {
  const uint32_t pub = Ip(203, 0, 113, 0);
  core::Time unread_from, unread_to, closed_at;
  {
    auto j = OpenJournal();
    ASSERT_TRUE(j);
    Poll(*j, {kMap}, 2);  // 08:01:00
    unread_from = clock_.Now();
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(30s);
      j->MapsUnread(clock_.Now());
      j->Tick();
    }
    // Asked while VPP is still unreachable: the customer, and that the time is a gap.
    auto during = j->Lookup(PortKey{IPAddr::V4(203, 0, 113, 0), 6, 2040}, unread_from + 45s, 2s);
    ASSERT_TRUE(during.ok());
    EXPECT_EQ(during->verdict, "unique");
    ASSERT_EQ(during->gaps.size(), 1u);
    EXPECT_EQ(during->gaps[0].reason, "mappings not read");
    Poll(*j, {kMap}, 2);
    unread_to = clock_.Now() - 30s;  // the first poll that read them again
    closed_at = clock_.Now();
    ASSERT_FALSE(j->Close());
  }
  clock_.Advance(10min);
  auto j = OpenJournal();
  ASSERT_TRUE(j);
  auto kept = j->Lookup(PortKey{IPAddr::V4(203, 0, 113, 0), 6, 2040}, unread_from + 45s, 2s);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->verdict, "unique");
  ASSERT_EQ(kept->intervals.size(), 1u);
  EXPECT_EQ(kept->intervals[0].customer.String(), "10.0.0.1");
  EXPECT_EQ(kept->intervals[0].end, closed_at);
  EXPECT_EQ(kept->intervals[0].flags, kStartEstimated | kEndEstimated);
  ASSERT_EQ(kept->gaps.size(), 1u);
  EXPECT_EQ(kept->gaps[0].start, unread_from);
  EXPECT_EQ(kept->gaps[0].end, unread_to);
  // While the daemon was down nobody is known.
  EXPECT_EQ(Ask(*j, pub, 2040, closed_at + 5min).first, "gap");
}

TEST_F(JournalMapsTest, SpansInForceAtACrashEndAtItsLastSignOfLifeAndOldOnesExpire) {
  {
    auto s = Store::Open(StoreOptions{dir_, 2, 0});
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->BeginRun(t0_));
    Store::Batch b;
    b.maps = {MapSpan{kMap, t0_, {}, kStartEstimated}, MapSpan{kMoved, t0_ - 5 * 24h, t0_ - 4 * 24h, 3}};
    b.run_start = t0_;
    b.alive = t0_ + 1min;
    ASSERT_FALSE((*s)->Write(b));
  }  // no shutdown: as a crash leaves it
  auto s = Store::Open(StoreOptions{dir_, 2, 0});
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->BeginRun(t0_ + 1h));
  auto maps = (*s)->LoadMaps();
  ASSERT_TRUE(maps.ok());
  ASSERT_EQ(maps->size(), 2u);
  const MapSpan& crashed = (*maps)[0].map == kMap ? (*maps)[0] : (*maps)[1];
  EXPECT_EQ(crashed.end, t0_ + 1min);
  EXPECT_EQ(crashed.flags, kStartEstimated | kEndEstimated);
  // Retention: the span that ended four days ago goes; the other stays.
  ASSERT_TRUE((*s)->Expire(t0_ + 1h).ok());
  maps = (*s)->LoadMaps();
  ASSERT_TRUE(maps.ok());
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ((*maps)[0].map, kMap);
}

// With a collector set, each customer's block goes out as a port block allocation
// when its mapping is first seen and a de-allocation when it is gone.
TEST_F(JournalMapsTest, BlocksGoToTheCollectorAsTheyAreAllocatedAndFreed) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int buf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{0, 200'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Every block record received: "event inside outside first-last".
  auto receive = [&] {
    std::multiset<std::string> got;
    char m[2048];
    for (ssize_t n; (n = ::recv(fd, m, sizeof m, 0)) > 0;) {
      auto be = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(m[at + i]);
        return v;
      };
      size_t at = 16;
      while (at + 4 <= static_cast<size_t>(n)) {
        const uint64_t set = be(at, 2), set_len = be(at + 2, 2);
        if (set == 257) {
          for (size_t r = at + 4; r + 21 <= at + set_len; r += 21) {
            got.insert(std::to_string(be(r + 12, 1)) + " " + Text(static_cast<uint32_t>(be(r, 4))) + " " +
                       Text(static_cast<uint32_t>(be(r + 4, 4))) + " " + std::to_string(be(r + 8, 2)) + "-" +
                       std::to_string(be(r + 10, 2)));
          }
        }
        at += set_len;
      }
    }
    return got;
  };
  Options o;
  o.ipfix_collector = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  o.store = StoreOptions{dir_, 30, 0};
  o.clock = &clock_;
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view line) { lines.emplace_back(line); }, false);
  o.logger = &logger;
  auto opened = Journal::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& j = *opened;
  // A mapping of the whole address space is answered by lookups but not exported:
  // that would be one record per IPv4 address.
  const DetMap everything{0, 0, Ip(198, 51, 100, 0), 24, 1u << 24, 1};
  Poll(*j, {kMap, everything}, 1);
  auto first = receive();
  EXPECT_EQ(first.size(), 256u);
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("too large to export") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Ask(*j, Ip(198, 51, 100, 1), 1024, clock_.Now()).second, std::set<std::string>{"1.0.0.0"});
  EXPECT_EQ(first.count("16 10.0.0.67 203.0.113.1 4048-5055"), 1u);
  EXPECT_EQ(first.count("16 10.0.0.255 203.0.113.3 64528-65535"), 1u);
  Poll(*j, {kMap, everything}, 3);
  EXPECT_TRUE(receive().empty());
  Poll(*j, {kMoved}, 1);
  auto moved = receive();
  EXPECT_EQ(moved.size(), 512u);
  EXPECT_EQ(moved.count("17 10.0.0.67 203.0.113.1 4048-5055"), 1u);
  EXPECT_EQ(moved.count("16 10.0.0.32 203.0.113.9 1024-3039"), 1u);
  ASSERT_FALSE(j->Close());
  EXPECT_EQ(receive().size(), 256u);  // the mappings' end with the daemon's
  ::close(fd);
}

}  // namespace
}  // namespace portwarden::journal
