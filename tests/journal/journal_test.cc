#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/logger.h"
#include "journal/holdings.h"
#include "journal/ipfix.h"
#include "journal/journal.h"
#include "journal/store.h"
#include "journal/store_format.h"
#include "support/net.h"
#include "support/shell.h"
#include "support/wait.h"

namespace portwarden::journal {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

const IPAddr kPublic = IPAddr::V4(198, 51, 100, 7);
const IPAddr kA = IPAddr::V4(10, 0, 0, 5), kB = IPAddr::V4(10, 0, 0, 6), kC = IPAddr::V4(10, 0, 0, 8);
constexpr uint8_t kTCP = 6;
// 2026-12-14 00:00:00 UTC.
const core::Time kDay = core::Time{} + std::chrono::sys_days(std::chrono::year{2026} / 12 / 14).time_since_epoch();

PortKey Port(uint16_t p, const IPAddr& addr = kPublic) { return PortKey{addr.To16(), kTCP, p}; }
core::Time At(core::Duration d) { return kDay + 10h + d; }

// What a hold looks like in an answer: customer, start and end in seconds after
// 10:00 (end -1: still held), flags.
struct Hold {
  IPAddr customer;
  int start, end;
  uint8_t flags;
  friend bool operator==(const Hold&, const Hold&) = default;
};
std::ostream& operator<<(std::ostream& o, const Hold& h) {
  return o << h.customer.String() << " [" << h.start << ", " << h.end << "] flags " << int{h.flags};
}
int Secs(core::Time t) {
  return core::IsZero(t) ? -1 : static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - At(0s)).count());
}
std::vector<Hold> Holds(const std::vector<Interval>& ivs) {
  std::vector<Hold> out;
  for (const auto& iv : ivs) out.push_back({iv.customer, Secs(iv.start), Secs(iv.end), iv.flags});
  return out;
}

// Scripted event streams on one port and what the holds become, with the flows found
// by their identities and by their tags alike.
TEST(HoldingsTest, IntervalsAndFlagsFromEvents) {
  enum Op { kOpen, kOpenLate, kClose, kCloseLate, kShutdown };
  struct Step {
    Op op;
    uint64_t flow;
    IPAddr customer;
    int at;  // seconds after 10:00
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Hold> closed;
    std::vector<Hold> open;
  };
  const std::vector<Case> cases = {
      {"one flow", {{kOpen, 1, kA, 0}, {kClose, 1, kA, 5}}, {{kA, 0, 5, 0}}, {}},
      {"overlapping flows of one customer are one hold",
       {{kOpen, 1, kA, 0}, {kOpen, 2, kA, 3}, {kClose, 1, kA, 4}, {kClose, 2, kA, 9}},
       {{kA, 0, 9, 0}},
       {}},
      {"a freed port taken by another customer",
       {{kOpen, 1, kA, 0}, {kClose, 1, kA, 2}, {kOpen, 2, kB, 3}, {kClose, 2, kB, 4}},
       {{kA, 0, 2, 0}, {kB, 3, 4, 0}},
       {}},
      {"two customers at once: both shared",
       {{kOpen, 1, kA, 0}, {kOpen, 2, kB, 1}, {kClose, 1, kA, 2}, {kClose, 2, kB, 3}},
       {{kA, 0, 2, kShared}, {kB, 1, 3, kShared}},
       {}},
      {"the second customer still holds it",
       {{kOpen, 1, kA, 0}, {kOpen, 2, kB, 1}, {kClose, 1, kA, 2}},
       {{kA, 0, 2, kShared}},
       {{kB, 1, -1, kShared}}},
      {"three customers, the middle one leaves first, then the first, and it comes back",
       {{kOpen, 1, kA, 0},
        {kOpen, 2, kB, 1},
        {kOpen, 3, kC, 2},
        {kClose, 2, kB, 3},
        {kClose, 1, kA, 4},
        {kOpen, 4, kA, 5},
        {kClose, 3, kC, 6}},
       {{kA, 0, 4, kShared}, {kB, 1, 3, kShared}, {kC, 2, 6, kShared}},
       {{kA, 5, -1, kShared}}},
      {"found by a dump: start estimated",
       {{kOpenLate, 1, kA, 0}, {kClose, 1, kA, 5}},
       {{kA, 0, 5, kStartEstimated}},
       {}},
      {"a later flow found by a dump does not make the start estimated",
       {{kOpen, 1, kA, 0}, {kOpenLate, 2, kA, 1}, {kClose, 1, kA, 2}, {kClose, 2, kA, 3}},
       {{kA, 0, 3, 0}},
       {}},
      {"found gone by a reconciliation: end estimated",
       {{kOpen, 1, kA, 0}, {kOpen, 2, kA, 1}, {kCloseLate, 1, kA, 2}, {kClose, 2, kA, 3}},
       {{kA, 0, 3, kEndEstimated}},
       {}},
      {"shutdown with flows open",
       {{kOpen, 1, kA, 0}, {kOpen, 2, kB, 1}, {kShutdown, 0, {}, 7}},
       {{kA, 0, 7, kShared | kEndEstimated}, {kB, 1, 7, kShared | kEndEstimated}},
       {}},
      {"a flow reported twice, and the end of one never seen",
       {{kOpen, 1, kA, 0}, {kOpen, 1, kA, 1}, {kClose, 9, kA, 2}, {kClose, 1, kA, 3}, {kClose, 1, kA, 4}},
       {{kA, 0, 3, 0}},
       {}},
  };
  for (const bool tagged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tagged ? ", tagged" : ""));
      Holdings h;
      for (const Step& s : c.steps) {
        const uint32_t tag = tagged ? static_cast<uint32_t>(s.flow) : 0;
        switch (s.op) {
          case kOpen:
          case kOpenLate:
            h.Open(s.flow, tag, Port(40123), s.customer, At(std::chrono::seconds(s.at)), s.op == kOpenLate);
            break;
          case kClose:
          case kCloseLate:
            h.Close(s.flow, tag, At(std::chrono::seconds(s.at)), s.op == kCloseLate);
            break;
          case kShutdown:
            h.CloseAll(At(std::chrono::seconds(s.at)));
            break;
        }
      }
      Holdings::Changes ch = h.Take();
      std::vector<Hold> closed = Holds(ch.closed);
      std::sort(closed.begin(), closed.end(), [](const Hold& a, const Hold& b) { return a.start < b.start; });
      EXPECT_EQ(closed, c.closed);
      EXPECT_EQ(Holds(h.At(Port(40123))), c.open);
      EXPECT_EQ(h.open_holds(), c.open.size());
      // Nothing ended yet is handed out as open; what is open now is.
      EXPECT_EQ(Holds(ch.opened), c.open);
    }
  }
}

// Flows with a tag and flows without one (the journal hands out no more tags past
// 2^24 - 1 open flows) hold ports side by side, and a tag freed and handed to another
// flow finds that flow, not the one before.
TEST(HoldingsTest, FlowsWithAndWithoutTagsShareHolds) {
  Holdings h;
  h.Open(1, 7, Port(1000), kA, At(0s), false);
  h.Open(2, 0, Port(1000), kA, At(1s), false);  // the same hold, no tag
  h.Close(1, 7, At(2s), false);
  h.Open(3, 7, Port(1001), kB, At(3s), false);  // tag 7 again, another port
  h.Close(1, 7, At(4s), false);                 // flow 1's end re-delivered: flow 3 is not it
  EXPECT_EQ(h.open_flows(), 2u);
  h.Close(3, 7, At(4s), false);
  h.Close(2, 0, At(5s), false);
  EXPECT_EQ(h.open_flows(), 0u);
  std::vector<Hold> closed = Holds(h.Take().closed);
  EXPECT_EQ(closed, (std::vector<Hold>{{kB, 3, 4, 0}, {kA, 0, 5, 0}}));
}

// Holds are handed out as open once, and not at all when they ended before a Take;
// every hold open is there to be listed.
TEST(HoldingsTest, OpenHoldsAreHandedOutOnce) {
  Holdings h;
  h.Open(1, 0, Port(1000), kA, At(0s), false);
  h.Open(2, 0, Port(1001), kA, At(0s), false);
  h.Open(3, 0, Port(1002), kA, At(0s), false);
  h.Open(4, 0, Port(1002), kB, At(0s), false);  // shared as it began
  h.Close(2, 0, At(1s), false);                 // begun and ended between two takes
  h.Close(4, 0, At(1s), false);
  auto first = h.Take();
  EXPECT_EQ(Holds(first.opened), (std::vector<Hold>{{kA, 0, -1, 0}, {kA, 0, -1, 0}}));
  EXPECT_EQ(first.reshared.size(), 1u);  // port 1002's first holder, shared now
  EXPECT_EQ(first.closed.size(), 2u);
  EXPECT_TRUE(h.Take().opened.empty());
  EXPECT_EQ(h.OpenNow().size(), 2u);
  h.Close(1, 0, At(5s), false);
  auto last = h.Take();
  EXPECT_TRUE(last.opened.empty());
  ASSERT_EQ(last.closed.size(), 1u);
  EXPECT_EQ(last.closed[0].where, Port(1000));
  EXPECT_EQ(Holds(h.OpenNow()), (std::vector<Hold>{{kA, 0, -1, kShared}}));
}

class JournalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = portwarden::testing::TestDir("pw_journal_"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<Store> OpenStore(int retention_days = 30, uint64_t max_bytes = 0) {
    auto s = Store::Open(StoreOptions{dir_, retention_days, max_bytes});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // One write of holds that ended, by a run begun at kDay and alive at `alive`.
  static core::Error WriteClosed(Store& s, std::vector<Interval> closed, core::Time alive) {
    Store::Batch b;
    b.closed = std::move(closed);
    b.run_start = kDay;
    b.alive = alive;
    return s.Write(b);
  }
  static Interval Iv(const IPAddr& who, uint16_t port, core::Time start, core::Time end, uint8_t flags = 0) {
    return Interval{Port(port), who, start, end, flags};
  }
  std::string dir_;
};

// Written pieces wait in memory before they go into their days' files: a hold is
// found whole while they wait, once they are in the files, and when one of its pieces
// is in a file and the other still waits.
TEST_F(JournalStoreTest, AHoldAcrossMidnightIsFoundWholeFromEitherDay) {
  enum Where { kPending, kInFiles, kSplit };
  for (Where where : {kPending, kInFiles, kSplit}) {
    SCOPED_TRACE(where);
    std::filesystem::remove_all(dir_);
    auto s = OpenStore();
    ASSERT_TRUE(s);
    const core::Time start = kDay + 23h + 59min, end = kDay + 24h + 2min;
    auto write = [&](std::vector<Interval> closed) { ASSERT_FALSE(WriteClosed(*s, std::move(closed), kDay + 25h)); };
    if (where == kSplit) {
      // The hold's first piece in its file and again pending, as a crash between
      // moving pieces and forgetting them leaves it: found once.
      write({Iv(kA, 40123, start, kDay + 24h, kStartEstimated)});
      ASSERT_FALSE(s->Ingest());
      write({Iv(kA, 40123, start, end, kStartEstimated | kEndEstimated), Iv(kB, 40124, kDay + 1h, kDay + 2h)});
    } else {
      write({Iv(kA, 40123, start, end, kStartEstimated | kEndEstimated), Iv(kB, 40124, kDay + 1h, kDay + 2h)});
      if (where == kInFiles) {
        ASSERT_FALSE(s->Ingest());
      }
    }
    EXPECT_EQ(s->Days(), (std::vector<std::string>{"2026-12-14", "2026-12-15"}));
    for (core::Time t : {start + 30s, end - 30s}) {
      auto f = s->Find(Port(40123), t - 2s, t + 2s, kDay + 25h);
      ASSERT_TRUE(f.ok());
      ASSERT_EQ(f->intervals.size(), 1u);
      EXPECT_EQ(f->intervals[0].customer, kA);
      EXPECT_EQ(f->intervals[0].start, start);
      EXPECT_EQ(f->intervals[0].end, end);
      EXPECT_EQ(f->intervals[0].flags, kStartEstimated | kEndEstimated);
      EXPECT_TRUE(f->gaps.empty());
    }
    // Next to it, before and after: nothing; another port: only its own.
    for (core::Time t : {start - 1min, end + 1min}) {
      auto f = s->Find(Port(40123), t - 2s, t + 2s, kDay + 25h);
      ASSERT_TRUE(f.ok());
      EXPECT_TRUE(f->intervals.empty());
    }
    auto other = s->Find(Port(40124), kDay + 90min, kDay + 90min, kDay + 25h);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other->intervals.size(), 1u);
    EXPECT_EQ(other->intervals[0].customer, kB);
    auto address = s->FindAddress(kPublic.To16(), kTCP, kDay, kDay + 25h, kDay + 25h);
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(address->intervals.size(), 3u);  // both pieces of the one, and the other
  }
}

// A crash before written pieces reached their days' files loses none of them.
TEST_F(JournalStoreTest, PiecesNotYetInTheirDaysSurviveACrash) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Store::Open(StoreOptions{dir_, 30, 0});
    if (!s.ok() || (*s)->BeginRun(At(0s))) ::_exit(1);
    Store::Batch b;
    b.closed = {Iv(kA, 5000, At(1s), At(2s)), Iv(kB, 5001, At(1s), At(3s))};
    b.run_start = At(0s);
    b.alive = At(4s);
    ::_exit((*s)->Write(b) ? 1 : 0);  // gone without closing anything
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (bool moved : {false, true}) {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    if (moved) {
      ASSERT_FALSE(s->Ingest());
    }
    auto f = s->Find(Port(5001), At(2s), At(2s), At(10s));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(Holds(f->intervals), (std::vector<Hold>{{kB, 1, 3, 0}}));
  }
}

// A first start makes the directory (and its parents) and says nothing; neither does
// the next.
TEST_F(JournalStoreTest, AFirstStartIsQuiet) {
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view line) { lines.emplace_back(line); }, false);
  const std::string path = dir_ + "/not/yet";
  for (int start = 0; start < 2; ++start) {
    auto s = Store::Open(StoreOptions{path, 30, 0, &logger});
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->BeginRun(At(0s)));
  }
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST_F(JournalStoreTest, HoldsOpenAtACrashComeBackEndEstimated) {
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->BeginRun(At(0s)));
    Store::Batch b;
    b.opened = {Iv(kA, 5000, At(1s), {}), Iv(kB, 5001, At(2s), {})};
    b.run_start = At(0s);
    b.alive = At(10s);
    ASSERT_FALSE(s->Write(b));
    Store::Batch later;
    later.closed = {Iv(kB, 5001, At(2s), At(11s))};
    later.run_start = At(0s);
    later.alive = At(12s);
    ASSERT_FALSE(s->Write(later));
  }  // no shutdown: the run ends as a crash would end it
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->BeginRun(At(60s)));
  auto a = s->Find(Port(5000), At(5s), At(5s), At(61s));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Holds(a->intervals), (std::vector<Hold>{{kA, 1, 12, kEndEstimated}}));
  auto b = s->Find(Port(5001), At(5s), At(5s), At(61s));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Holds(b->intervals), (std::vector<Hold>{{kB, 2, 11, 0}}));
  // Between the crash's last sign of life and the new run: not watched.
  auto dark = s->Find(Port(5000), At(30s), At(31s), At(61s));
  ASSERT_TRUE(dark.ok());
  ASSERT_EQ(dark->gaps.size(), 1u);
  EXPECT_EQ(dark->gaps[0].reason, "not running");
  // A second start finds nothing left open.
  ASSERT_FALSE(s->BeginRun(At(70s)));
  auto again = s->Find(Port(5000), At(5s), At(5s), At(71s));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->intervals.size(), 1u);
}

// Every snapshot of the open holds replaces the records before it; the room they took
// comes back (the records' family is compacted), so that the journal's size does not
// grow with every restart and every snapshot.
TEST_F(JournalStoreTest, ReplacedRecordsOfOpenHoldsGiveTheirRoomBack) {
  std::vector<Interval> open;
  for (uint16_t p = 1; p <= 20000; ++p) open.push_back(Iv(p % 2 ? kA : kB, p, At(1s), {}));
  uint64_t one = 0;                     // one snapshot's file
  for (int run = 0; run < 16; ++run) {  // each close leaves the records in a file of their own
    auto s = OpenStore();
    ASSERT_TRUE(s);
    if (run == 1) one = s->Bytes();
    Store::Batch b;
    b.open_now = open;
    b.run_start = At(0s);
    b.alive = At(2s);
    ASSERT_FALSE(s->Write(b));
  }
  ASSERT_GT(one, 20000u);
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_TRUE(portwarden::testing::WaitUntil([&] { return s->Bytes() < 6 * one; }, 30s))
      << s->Bytes() << " bytes, one snapshot " << one;
}

// Holds are remembered as open in records of many holds, replaced now and then by one
// of every hold open then; after a crash only those without an end come back ended.
TEST_F(JournalStoreTest, OnlyRememberedHoldsWithoutAnEndComeBackAfterACrash) {
  const IPAddr kC = IPAddr::V4(10, 0, 0, 7), kD = IPAddr::V4(10, 0, 0, 8);
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->BeginRun(At(0s)));
    auto write = [&](Store::Batch b, core::Duration alive) {
      b.run_start = At(0s);
      b.alive = At(alive);
      ASSERT_FALSE(s->Write(b));
    };
    write({.opened = {Iv(kA, 5000, At(1s), {}), Iv(kB, 5001, At(2s), {})}}, 3s);
    write({.closed = {Iv(kB, 5001, At(2s), At(4s))}}, 5s);
    write({.open_now = std::vector<Interval>{Iv(kA, 5000, At(1s), {}), Iv(kC, 5002, At(6s), {})}}, 7s);
    // Shared after it was remembered: the later record's flags count.
    write({.opened = {Iv(kD, 5003, At(8s), {}), Iv(kD, 5003, At(8s), {}, kShared)}}, 9s);
    write({.closed = {Iv(kC, 5002, At(6s), At(9500ms))}}, 10s);
  }  // a crash
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->BeginRun(At(60s)));
  auto holds = [&](uint16_t port) {
    auto f = s->Find(Port(port), At(0s), At(20s), At(61s));
    EXPECT_TRUE(f.ok());
    return f.ok() ? Holds(f->intervals) : std::vector<Hold>{};
  };
  EXPECT_EQ(holds(5000), (std::vector<Hold>{{kA, 1, 10, kEndEstimated}}));
  EXPECT_EQ(holds(5001), (std::vector<Hold>{{kB, 2, 4, 0}}));
  EXPECT_EQ(holds(5002), (std::vector<Hold>{{kC, 6, 9, 0}}));  // 9.5 s, shown in whole seconds
  EXPECT_EQ(holds(5003), (std::vector<Hold>{{kD, 8, 10, kShared | kEndEstimated}}));
  // Nothing is remembered any more: a second start adds nothing.
  ASSERT_FALSE(s->BeginRun(At(70s)));
  EXPECT_EQ(holds(5000).size(), 1u);
  EXPECT_EQ(holds(5003).size(), 1u);
}

// A journal an earlier version kept its pending pieces and open holds for in the
// library's own families: read at the start as before, and forgotten once the first
// write has them in the log, so that a second start adds nothing.
TEST_F(JournalStoreTest, RecordsAnEarlierVersionLeftAreReadOnce) {
  using namespace store_internal;
  {
    rocksdb::DBOptions db;
    db.create_if_missing = true;
    db.create_missing_column_families = true;
    std::vector<rocksdb::ColumnFamilyDescriptor> families = {
        {rocksdb::kDefaultColumnFamilyName, {}}, {kOpenFamily, {}}, {kPendingFamily, {}}};
    std::vector<rocksdb::ColumnFamilyHandle*> h;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(db, dir_, families, &h, &raw).ok());
    std::unique_ptr<rocksdb::DB> d(raw);
    std::vector<Piece> pieces(1);
    MakeHoldPiece(DayOf(At(0s)), Port(5001), ToMillis(At(3s)), kB, 2000, 0, pieces[0]);
    std::string opens;
    PutOpen(opens, Iv(kA, 5000, At(1s), {}));
    ASSERT_TRUE(d->Put({}, h[2], SeqKey(7), PendingPieces::Encode(pieces)).ok());
    ASSERT_TRUE(d->Put({}, h[1], SeqKey(0), opens).ok());
    ASSERT_TRUE(d->Put({}, RunKey(At(0s)), Millis(At(10s))).ok());
    for (auto* f : h) ASSERT_TRUE(d->DestroyColumnFamilyHandle(f).ok());
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->BeginRun(At(60s + start * 10s)));
    for (bool moved : {false, true}) {
      if (moved) {
        ASSERT_FALSE(s->Ingest());
      }
      auto a = s->Find(Port(5000), At(5s), At(5s), At(90s));
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(Holds(a->intervals), (std::vector<Hold>{{kA, 1, 10, kEndEstimated}}));
      auto b = s->Find(Port(5001), At(2s), At(2s), At(90s));
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(Holds(b->intervals), (std::vector<Hold>{{kB, 1, 3, 0}}));
    }
  }
}

TEST_F(JournalStoreTest, DaysPastRetentionAreDroppedWholeAndSaySo) {
  auto s = OpenStore(/*retention_days=*/2);
  ASSERT_TRUE(s);
  Store::Batch b;
  for (int d = 0; d < 4; ++d) b.closed.push_back(Iv(kA, 7000, kDay + d * 24h + 1h, kDay + d * 24h + 2h));
  b.run_start = kDay;
  b.alive = kDay + 3 * 24h + 3h;
  ASSERT_FALSE(s->Write(b));
  // Just before midnight of day 3 every day is within retention; just after it, the
  // first day is past it.
  auto none = s->Expire(kDay + 3 * 24h - 1s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  auto one = s->Expire(kDay + 3 * 24h + 1s);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(s->Days(), (std::vector<std::string>{"2026-12-15", "2026-12-16", "2026-12-17"}));
  auto gone = s->Find(Port(7000), kDay + 90min, kDay + 90min, kDay + 3 * 24h + 1s);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->intervals.empty());
  EXPECT_TRUE(gone->outside_retention);
  auto kept = s->Find(Port(7000), kDay + 24h + 90min, kDay + 24h + 90min, kDay + 3 * 24h + 1s);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->intervals.size(), 1u);
  EXPECT_FALSE(kept->outside_retention);
  // A late write into a dropped day is not kept, and the drop survives a restart.
  Store::Batch late;
  late.closed = {Iv(kB, 7001, kDay + 5h, kDay + 6h)};
  ASSERT_FALSE(s->Write(late));
  s.reset();
  s = OpenStore(2);
  EXPECT_EQ(s->Days(), (std::vector<std::string>{"2026-12-15", "2026-12-16", "2026-12-17"}));
  auto still = s->Find(Port(7000), kDay + 90min, kDay + 90min, kDay + 3 * 24h + 1s);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->outside_retention);
}

TEST_F(JournalStoreTest, OverMaxBytesTheOldestDaysGoButNeverToday) {
  auto s = OpenStore(/*retention_days=*/365, /*max_bytes=*/1);
  ASSERT_TRUE(s);
  Store::Batch b;
  for (int d = 0; d < 3; ++d) {
    for (uint16_t p = 1; p <= 100; ++p) b.closed.push_back(Iv(kA, p, kDay + d * 24h + 1h, kDay + d * 24h + 2h));
  }
  ASSERT_FALSE(s->Write(b));
  auto dropped = s->Expire(kDay + 2 * 24h + 3h);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 2);
  EXPECT_EQ(s->Days(), (std::vector<std::string>{"2026-12-16"}));
}

// Today's files stay as they were handed over; a finished day is compacted once into
// one run, keeps its answers, and is not rewritten again for the pieces that still
// arrive for it, nor after a restart.
TEST_F(JournalStoreTest, AFinishedDayIsCompactedOnceAndKeepsItsAnswers) {
  const int64_t day = DayOf(kDay);
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto write = [&](std::vector<Interval> closed) {
    ASSERT_FALSE(WriteClosed(*s, std::move(closed), kDay + 23h));
    ASSERT_FALSE(s->Ingest());
  };
  for (int i = 0; i < 5; ++i) {
    std::vector<Interval> closed;
    for (uint16_t p = 1000; p < 1100; ++p)
      closed.push_back(Iv(p % 2 ? kA : kB, p, kDay + i * 1h, kDay + i * 1h + 5min));
    write(std::move(closed));
  }
  // A file apart from the others' keys (the first, of holds from midnight, which
  // stay in their ports' entries) may share a level with the next.
  const size_t runs = s->SortedRuns(day);
  EXPECT_GE(runs, 4u);
  auto during = s->CompactFinishedDays(kDay + 12h);  // the day is not over
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(*during, 0);
  EXPECT_EQ(s->SortedRuns(day), runs);
  auto after = s->CompactFinishedDays(kDay + 25h);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, 1);
  EXPECT_EQ(s->SortedRuns(day), 1u);
  auto answers = [&] {
    for (int i = 0; i < 5; ++i) {
      for (uint16_t p : {1000, 1033, 1099}) {
        auto f = s->Find(Port(p), kDay + i * 1h + 1min, kDay + i * 1h + 1min, kDay + 25h);
        ASSERT_TRUE(f.ok());
        ASSERT_EQ(f->intervals.size(), 1u) << i << " " << p;
        EXPECT_EQ(f->intervals[0].customer, p % 2 ? kA : kB);
      }
    }
  };
  answers();
  // Holds begun before midnight and ended after it still bring pieces into the day.
  for (int i = 0; i < 2; ++i) {
    write({Iv(kA, 1000, kDay + 23h + i * 1min, kDay + 24h + i * 1min), Iv(kA, 1099, kDay + 23h, kDay + 24h + 1min)});
  }
  EXPECT_EQ(s->SortedRuns(day), 3u);
  auto again = s->CompactFinishedDays(kDay + 26h);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  // A day still in the writer's files when the process stopped is compacted by the
  // next; a compacted one is not compacted again.
  for (int i = 0; i < 3; ++i) {
    write({Iv(kB, 1000, kDay + 24h + i * 1h, kDay + 24h + i * 1h + 1min),
           Iv(kB, 1099, kDay + 24h + i * 1h, kDay + 24h + i * 1h + 1min)});
  }
  s.reset();
  s = OpenStore();
  ASSERT_TRUE(s);
  auto restarted = s->CompactFinishedDays(kDay + 49h);
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ(*restarted, 1);
  EXPECT_EQ(s->SortedRuns(day + 1), 1u);
  answers();
}

// Retention drops the day being compacted, while the compaction runs.
TEST_F(JournalStoreTest, ADayDroppedWhileItIsCompacted) {
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove_all(dir_);
    auto s = OpenStore(/*retention_days=*/1);
    ASSERT_TRUE(s);
    for (int d = 0; d < 3; ++d) {
      for (int i = 0; i < 4; ++i) {
        Store::Batch b;
        for (uint16_t p = 1024; p < 6024; ++p) {
          b.closed.push_back(Iv(p % 3 ? kA : kB, p, kDay + d * 24h + i * 1h, kDay + d * 24h + i * 1h + 1s));
        }
        b.run_start = kDay;
        b.alive = kDay + d * 24h + 5h;
        ASSERT_FALSE(s->Write(b));
        ASSERT_FALSE(s->Ingest());
      }
    }
    const core::Time now = kDay + 2 * 24h + 6h;
    std::thread compactor([&] {
      auto done = s->CompactFinishedDays(now);
      EXPECT_TRUE(done.ok()) << done.error().message();
    });
    auto dropped = s->Expire(now);
    compactor.join();
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(*dropped, 1);
    EXPECT_EQ(s->Days(), (std::vector<std::string>{"2026-12-15", "2026-12-16"}));
    auto f = s->Find(Port(1025), kDay + 24h + 3h, kDay + 24h + 3h, now);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->intervals.size(), 1u);
    EXPECT_EQ(f->intervals[0].customer, kA);
  }
}

// A lookup holds the store's lock only while it takes what it reads: the writer may
// write, move pieces into their days and drop the very day the lookup reads while
// it reads (a lookup in today reads thousands of files on a busy day). The lookup
// still answers from what it took: every hold once, none lost to a move.
TEST_F(JournalStoreTest, WritesMovesAndDropsGoOnWhileALookupReads) {
  enum Meanwhile { kWriteAndMove, kDropTheDay };
  for (Meanwhile meanwhile : {kWriteAndMove, kDropTheDay}) {
    SCOPED_TRACE(meanwhile);
    std::filesystem::remove_all(dir_);
    Store* store = nullptr;
    int views = 0;
    const core::Time later = kDay + 3 * 24h;
    StoreOptions o{dir_, /*retention_days=*/1, 0};
    o.on_view = [&] {
      ++views;
      if (meanwhile == kWriteAndMove) {
        ASSERT_FALSE(WriteClosed(*store, {Iv(kB, 7000, kDay + 5h, kDay + 6h)}, kDay + 7h));
        ASSERT_FALSE(store->Ingest());
      } else {
        auto dropped = store->Expire(later);
        ASSERT_TRUE(dropped.ok());
        EXPECT_EQ(*dropped, 1);
      }
    };
    auto opened = Store::Open(o);
    ASSERT_TRUE(opened.ok());
    std::unique_ptr<Store> s = std::move(*opened);
    store = s.get();
    // One hold in its day's file, one still pending.
    ASSERT_FALSE(WriteClosed(*s, {Iv(kA, 7000, kDay + 1h, kDay + 2h)}, kDay + 2h));
    ASSERT_FALSE(s->Ingest());
    ASSERT_FALSE(WriteClosed(*s, {Iv(kA, 7000, kDay + 3h, kDay + 4h)}, kDay + 4h));
    auto f = s->Find(Port(7000), kDay, kDay + 4h, kDay + 4h);
    ASSERT_TRUE(f.ok()) << f.error().message();
    std::vector<core::Time> starts;
    for (const Interval& iv : f->intervals) {
      if (iv.customer == kA) starts.push_back(iv.start);
    }
    EXPECT_EQ(starts, (std::vector<core::Time>{kDay + 1h, kDay + 3h}));
    if (meanwhile == kDropTheDay) {
      EXPECT_TRUE(s->Days().empty());
    } else {
      auto address = s->FindAddress(kPublic.To16(), kTCP, kDay, kDay + 4h, kDay + 4h);
      ASSERT_TRUE(address.ok());
      size_t of_a = 0;
      for (const Interval& iv : address->intervals) of_a += iv.customer == kA;
      EXPECT_EQ(of_a, 2u);
    }
    EXPECT_EQ(views, meanwhile == kDropTheDay ? 1 : 2);
  }
}

// A customer's holds of a port that come together in a file share one entry, keyed
// by the last of them. Entries then follow each other by their last hold's end, so a
// later file's hold can come before an entry with holds that ended earlier: a lookup
// may not stop at the first hold past its window. An entry made again with the same
// last hold must not hide the first; and a hold remembered open whose end lies in an
// entry, or in a file after that of a hold that ended as it began, is not ended again
// at a restart (after which the library has merged the files).
TEST_F(JournalStoreTest, AnEntryOfSeveralHoldsAnswersForEachOfThem) {
  struct Case {
    int from, to;
    std::vector<Hold> want;
  };
  const Hold a0{kA, 0, 5, 0}, a10{kA, 10, 15, 0}, b16{kB, 16, 18, 0}, a20{kA, 20, 25, 0}, a26{kA, 26, 28, 0};
  const std::vector<Case> cases = {
      {3, 3, {a0}},
      {12, 12, {a10}},
      {7, 8, {}},
      {17, 17, {b16}},
      {14, 21, {a10, b16, a20}},
      {27, 27, {a26}},
      {0, 30, {a0, a10, b16, a20, a26}},
  };
  auto check = [&](Store& s, const char* when) {
    for (const Case& c : cases) {
      auto f = s.Find(Port(6000), At(std::chrono::seconds(c.from)), At(std::chrono::seconds(c.to)), kDay + 25h);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(Holds(f->intervals), c.want) << when << " [" << c.from << ", " << c.to << "]";
    }
    auto all = s.FindAddress(kPublic.To16(), kTCP, At(0s), At(30s), kDay + 25h);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->intervals.size(), 6u) << when;  // and kA's on port 6001 from 30 s
    // A hold that begins as the one before it ends, in a file of its own.
    auto touching = s.Find(Port(6001), At(0s), At(200s), kDay + 25h);
    ASSERT_TRUE(touching.ok());
    EXPECT_EQ(Holds(touching->intervals), (std::vector<Hold>{{kA, 30, 40, 0}, {kA, 40, 100, 0}})) << when;
  };
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->BeginRun(At(0s)));
    ASSERT_FALSE(s->Write(
        {.opened = {Iv(kA, 6000, At(10s), {}), Iv(kA, 6001, At(40s), {})}, .run_start = At(0s), .alive = At(11s)}));
    auto file = [&](std::vector<Interval> closed, core::Duration alive) {
      ASSERT_FALSE(s->Write({.closed = std::move(closed), .run_start = At(0s), .alive = At(alive)}));
      ASSERT_FALSE(s->Ingest());
    };
    file({Iv(kA, 6000, At(0s), At(5s)), Iv(kA, 6000, At(10s), At(15s)), Iv(kA, 6000, At(20s), At(25s))}, 26s);
    file({Iv(kB, 6000, At(16s), At(18s))}, 27s);  // sorts before the entry of kA's three
    file({Iv(kA, 6000, At(20s), At(25s))}, 28s);  // its last hold alone, again
    file({Iv(kA, 6001, At(30s), At(40s))}, 41s);
    file({Iv(kA, 6001, At(40s), At(100s))}, 101s);
    ASSERT_FALSE(WriteClosed(*s, {Iv(kA, 6000, At(26s), At(28s))}, At(102s)));  // pending
    check(*s, "as written");
  }  // a crash, with kA's holds from 10 s and 40 s still remembered as open
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->BeginRun(At(200s)));
  check(*s, "after a restart");
}

// The same with IPv6 on both sides: a customer's holds of a port of a public IPv6
// address share an entry and are each found.
TEST_F(JournalStoreTest, AnEntryOfSeveralIPv6HoldsAnswersForEachOfThem) {
  const IPAddr pub =
      IPAddr::FromV6(std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}.data());
  const IPAddr who = IPAddr::FromV6(std::array<uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}.data());
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto at = [&](uint16_t p, core::Duration a, core::Duration b) {
    return Interval{Port(p, pub), who, At(a), At(b), 0};
  };
  ASSERT_FALSE(WriteClosed(*s, {at(6000, 0s, 5s), at(6000, 10s, 15s), at(6000, 20s, 25s), at(6001, 1s, 2s)}, At(26s)));
  ASSERT_FALSE(s->Ingest());
  for (const auto& [t, want] : std::vector<std::pair<int, std::vector<Hold>>>{
           {3, {{who, 0, 5, 0}}}, {12, {{who, 10, 15, 0}}}, {17, {}}, {22, {{who, 20, 25, 0}}}}) {
    auto f = s->Find(Port(6000, pub), At(std::chrono::seconds(t)), At(std::chrono::seconds(t)), kDay + 25h);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(Holds(f->intervals), want) << t;
  }
  auto all = s->FindAddress(pub.To16(), kTCP, At(0s), At(30s), kDay + 25h);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->intervals.size(), 4u);
}

// An entry's holds come back as they went in, whoever held them and whatever the
// address family; and no cut of its value is read past its end (each cut is copied
// to a buffer of its own size, for the address sanitizer) or taken for holds.
TEST(JournalEntryTest, HoldsOfAnEntryComeBackAndACutValueIsRefused) {
  using namespace store_internal;
  const IPAddr v6 =
      IPAddr::FromV6(std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}.data());
  for (const IPAddr& pub : {kPublic, v6}) {
    const PortKey where{pub.To16(), kTCP, 7000};
    const int64_t base = 1'800'000'000'000;
    struct In {
      IPAddr customer;
      int64_t start, end;
      uint8_t flags;
    };
    const std::vector<In> holds = {{kA, base, base + 900, kStartEstimated},
                                   {v6, base + 1000, base + 4000, kShared},
                                   {kA, base + 5000, base + 5000, 0},
                                   {kA, base + 6000, base + 29000, kEndEstimated | kShared}};
    std::vector<Piece> pieces(holds.size());
    std::vector<const Piece*> in;
    for (size_t i = 0; i < holds.size(); ++i) {
      const In& h = holds[i];
      MakeHoldPiece(DayOf(kDay), where, h.end, h.customer, static_cast<uint64_t>(h.end - h.start), h.flags, pieces[i]);
      in.push_back(&pieces[i]);
    }
    const size_t plen = PortPrefix(where).size();
    std::string key, value;
    // `decode(value, out)` gives the holds back as they went in (with `ports`, if
    // given), and no cut of the value more of them.
    auto check = [&](auto decode, const std::vector<uint16_t>& ports) {
      EntryHold out[kMaxEntryHolds];
      ASSERT_EQ(decode(rocksdb::Slice(value), out), holds.size());
      for (size_t i = 0; i < holds.size(); ++i) {
        SCOPED_TRACE(i);
        if (!ports.empty()) {
          EXPECT_EQ(out[i].port, ports[i]);
        }
        EXPECT_EQ(out[i].customer, holds[i].customer.Unmap());
        EXPECT_EQ(out[i].start, holds[i].start);
        EXPECT_EQ(out[i].end, holds[i].end);
        EXPECT_EQ(out[i].flags, holds[i].flags);
      }
      for (size_t cut = 0; cut < value.size(); ++cut) {
        const std::unique_ptr<char[]> v(new char[cut]);
        std::memcpy(v.get(), value.data(), cut);
        // A cut after a whole earlier hold still parses, as fewer holds; never as more.
        EXPECT_LT(decode(rocksdb::Slice(v.get(), cut), out), holds.size()) << cut;
      }
    };
    ASSERT_TRUE(MakeEntry(in.data(), in.size(), plen, key, value));
    check([&](const rocksdb::Slice& v, EntryHold(&out)[kMaxEntryHolds]) { return DecodeHolds(key, v, plen, out); }, {});
    // The same holds on ports of one block (its first and last among them), in a
    // block's entry: each comes back with its port.
    const std::vector<uint16_t> ports = {7040, 7103, 7041, 7040};
    std::vector<Piece> spread(holds.size());
    for (size_t i = 0; i < holds.size(); ++i) {
      const In& h = holds[i];
      MakeHoldPiece(DayOf(kDay), PortKey{pub.To16(), kTCP, ports[i]}, h.end, h.customer,
                    static_cast<uint64_t>(h.end - h.start), h.flags, spread[i]);
      in[i] = &spread[i];
    }
    ASSERT_TRUE(MakeBlockEntry(in.data(), in.size(), plen, key, value));
    const std::string block = BlockPrefix(pub, kTCP, 7040 / kBlockPorts);
    ASSERT_TRUE(rocksdb::Slice(key).starts_with(block));
    int64_t key_end = 0;
    check([&](const rocksdb::Slice& v,
              EntryHold(&out)[kMaxEntryHolds]) { return DecodeBlockHolds(key, v, block.size(), key_end, out); },
          ports);
    EXPECT_EQ(key_end, holds.back().end);
  }
}

// The largest hold a piece can be asked to keep (IPv6 address and customer, a
// duration no day allows) stays within the piece, as the longest a value may say;
// entries refuse more holds than they take and a prefix longer than an IPv6 port's.
TEST(JournalEntryTest, OversizedInputsStayWithinAPieceOrAreRefused) {
  using namespace store_internal;
  const IPAddr v6 = IPAddr::FromV6(std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff}
                                       .data());
  const PortKey where{v6, uint8_t{17}, 65535};
  const int64_t end = 1'800'000'000'000;
  Piece p;
  MakeHoldPiece(DayOf(kDay), where, end, v6, ~uint64_t{0}, kShared | kEndEstimated, p);
  EXPECT_EQ(p.key_len, sizeof p.key);
  EXPECT_LE(p.value_len, sizeof p.value);
  const size_t plen = PortPrefix(where).size();
  const Piece* one = &p;
  std::string key, value;
  ASSERT_TRUE(MakeEntry(&one, 1, plen, key, value));
  EntryHold out[kMaxEntryHolds];
  ASSERT_EQ(DecodeHolds(key, value, plen, out), 1u);
  EXPECT_EQ(out[0].end, end);
  EXPECT_EQ(out[0].end - out[0].start, (int64_t{1} << 42) - 1);
  EXPECT_EQ(out[0].flags, kShared | kEndEstimated);

  std::vector<const Piece*> many(kMaxEntryHolds + 1, &p);
  EXPECT_FALSE(MakeBlockEntry(many.data(), many.size(), plen, key, value));
  EXPECT_FALSE(MakeBlockEntry(many.data(), 1, plen + 1, key, value));
}

// Short holds of one block's ports share its entries once in a day's file: a lookup
// of a port answers its own holds only, whatever else the entries hold; long holds
// and holds cut by midnight stay in their ports' entries; all of them are found by
// port and by address, before and after the day is compacted; and a hold remembered
// as open whose end is in a block's entry is not ended again by a restart.
TEST_F(JournalStoreTest, ShortHoldsOfABlockAnswerForTheirOwnPortsOnly) {
  const core::Time t0 = kDay + 10h;
  struct H {
    const IPAddr* who;
    uint16_t port;
    core::Duration start, end;  // after t0
  };
  const std::vector<H> holds = {
      {&kA, 7040, 0s, 20s},
      {&kB, 7041, 5s, 25s},
      {&kA, 7041, 30s, 40s},
      {&kC, 7103, 1s, 2s},
      {&kB, 7040, 21s, 50s},
      {&kA, 7104, 3s, 9s},                  // the next block
      {&kC, 7042, 60s, 20min},              // long: in its port's entry
      {&kA, 7043, -10h - 10s, -10h + 10s},  // across midnight
  };
  std::vector<Interval> closed;
  for (const H& h : holds) closed.push_back(Iv(*h.who, h.port, t0 + h.start, t0 + h.end));
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    std::filesystem::remove_all(dir_);
    {
      auto s = OpenStore();
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->BeginRun(kDay - 1h));
      Store::Batch opened;
      opened.opened = {Iv(kB, 7041, t0 + 5s, {})};
      opened.run_start = kDay - 1h;
      opened.alive = t0 + 6s;
      ASSERT_FALSE(s->Write(opened));
      Store::Batch b;
      b.closed = closed;
      b.run_start = kDay - 1h;
      b.alive = t0 + 21min;
      ASSERT_FALSE(s->Write(b));
      ASSERT_FALSE(s->Ingest());
    }  // gone without a word, as a crash
    auto s = OpenStore();
    ASSERT_TRUE(s);
    if (restart) {
      ASSERT_FALSE(s->BeginRun(t0 + 30min));  // kB's hold of 7041 has its end: not ended again
    }
    for (bool compacted : {false, true}) {
      SCOPED_TRACE(compacted);
      if (compacted) {
        auto c = s->CompactFinishedDays(kDay + 25h);
        ASSERT_TRUE(c.ok()) << c.error().message();
      }
      for (const H& h : holds) {
        SCOPED_TRACE(h.port);
        std::vector<Hold> want;
        for (const H& o : holds) {
          if (o.port == h.port) {
            want.push_back({*o.who, Secs(t0 + o.start), Secs(t0 + o.end), 0});
          }
        }
        auto f = s->Find(Port(h.port), t0 - 11h, t0 + 30min, kDay + 26h);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(Holds(f->intervals), want);
        // At a moment within the hold: only it.
        auto at = s->Find(Port(h.port), t0 + h.start + 500ms, t0 + h.start + 500ms, kDay + 26h);
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(Holds(at->intervals), (std::vector<Hold>{{*h.who, Secs(t0 + h.start), Secs(t0 + h.end), 0}}));
      }
      auto all = s->FindAddress(kPublic.To16(), kTCP, kDay - 1h, kDay + 24h, kDay + 26h);
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->intervals.size(), holds.size() + 1);  // the hold across midnight in two pieces
    }
  }
}

// Each file handed to today stays open for lookups unless bounded: the daemon bounds
// them within its descriptor limit. Past the bound, files are opened again when a
// lookup reads them, and every hold is still found.
TEST_F(JournalStoreTest, OpenFilesStayWithinTheirBound) {
  StoreOptions o{dir_, 30, 0};
  o.max_open_files = 100;
  auto opened = Store::Open(o);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<Store> s = std::move(*opened);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    const core::Time start = kDay + i * 1min;
    ASSERT_FALSE(WriteClosed(*s, {Iv(kA, static_cast<uint16_t>(7000 + i), start, start + 30s)}, start + 30s));
    ASSERT_FALSE(s->Ingest());
  }
  auto files_in_dir = [&](bool open_only) {
    size_t n = 0;
    const std::string dir = std::filesystem::canonical(dir_).string();
    if (!open_only) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".sst";
      return n;
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      n += !ec && target.starts_with(dir + "/") && target.ends_with(".sst");
    }
    return n;
  };
  for (int i = 0; i < kFiles; ++i) {
    const core::Time t = kDay + i * 1min + 10s;
    auto f = s->Find(Port(static_cast<uint16_t>(7000 + i)), t, t, kDay + 4h);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->intervals.size(), 1u) << i;
    EXPECT_EQ(f->intervals[0].customer, kA);
  }
  EXPECT_GE(files_in_dir(false), static_cast<size_t>(kFiles));
  EXPECT_LE(files_in_dir(true), 100u);
}

// The journal as the daemon runs it, on a scripted clock: answers and verdicts.
class JournalTest : public JournalStoreTest {
 protected:
  std::unique_ptr<Journal> OpenJournal() {
    Options o;
    o.store = StoreOptions{dir_, 30, 0};
    o.clock = &clock_;
    auto j = Journal::Open(o);
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? std::move(*j) : nullptr;
  }
  Answer Ask(Journal& j, uint16_t port, core::Time t, core::Duration tol = 2s) {
    auto a = j.Lookup(Port(port), t, tol);
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : Answer{};
  }
  core::FakeClock clock_{At(0s)};
};

TEST_F(JournalTest, Verdicts) {
  auto j = OpenJournal();
  ASSERT_TRUE(j);
  auto tick = [&](core::Duration d) {
    clock_.Advance(d);
    j->Tick();
  };
  const uint32_t t1 = j->FlowBegan(1, Port(40123), kA, At(1s), false);
  tick(2s);
  j->FlowEnded(1, t1, At(3s), false);
  const uint32_t t2 = j->FlowBegan(2, Port(40124), kA, At(3s), false);
  const uint32_t t3 = j->FlowBegan(3, Port(40124), kB, At(4s), false);
  tick(2s);  // 10:00:04
  j->FlowEnded(2, t2, At(5s), false);
  j->FlowEnded(3, t3, At(6s), false);
  j->FlowBegan(4, Port(40125), kB, At(7s), false);  // held while asked
  tick(4s);                                         // 10:00:08

  Answer unique = Ask(*j, 40123, At(2s));
  EXPECT_EQ(unique.verdict, "unique");
  EXPECT_EQ(Holds(unique.intervals), (std::vector<Hold>{{kA, 1, 3, 0}}));
  EXPECT_EQ(Ask(*j, 40124, At(4s)).verdict, "ambiguous");
  Answer held = Ask(*j, 40125, At(8s));
  EXPECT_EQ(held.verdict, "unique");
  EXPECT_EQ(Holds(held.intervals), (std::vector<Hold>{{kB, 7, -1, 0}}));
  // Within the tolerance of the end, and outside it.
  EXPECT_EQ(Ask(*j, 40123, At(4s), 1s).verdict, "unique");
  EXPECT_EQ(Ask(*j, 40123, At(6s), 1s).verdict, "none");
  // Before the journal started watching, and a day it never kept.
  EXPECT_EQ(Ask(*j, 40123, At(-1h)).verdict, "gap");
  EXPECT_EQ(Ask(*j, 40123, At(0s) - 40 * 24h).verdict, "outside retention");

  // The wall clock jumps an hour: that hour is a gap, not an hour of nobody.
  clock_.Set(clock_.Now() + 1h);
  j->Tick();
  EXPECT_EQ(Ask(*j, 40126, At(30min)).verdict, "gap");
  ASSERT_FALSE(j->Close());

  // After a restart the held port's hold ended with the shutdown, its end estimated.
  clock_.Advance(1min);
  j.reset();
  j = OpenJournal();
  Answer after = Ask(*j, 40125, At(8s));
  EXPECT_EQ(after.verdict, "unique");
  ASSERT_EQ(after.intervals.size(), 1u);
  EXPECT_EQ(after.intervals[0].flags, kEndEstimated);
  EXPECT_EQ(Ask(*j, 40125, clock_.Now() - 30s).verdict, "gap");
}

// IPv6 public addresses and customers, beside IPv4 ones on the same port number.
TEST_F(JournalTest, IPv6HoldsAreKeptApartFromIPv4Ones) {
  auto j = OpenJournal();
  ASSERT_TRUE(j);
  const IPAddr pub6 = IPAddr::Parse("2001:db8::7").value(), cust6 = IPAddr::Parse("2001:db8:1::5").value();
  const uint32_t t1 = j->FlowBegan(1, PortKey{pub6, kTCP, 40123}, cust6, At(0s), false);
  j->FlowBegan(2, Port(40123), kA, At(0s), false);
  clock_.Advance(5s);
  j->FlowEnded(1, t1, At(4s), false);
  j->Tick();
  auto six = j->Lookup(PortKey{pub6, kTCP, 40123}, At(2s), 0s);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(Holds(six->intervals), (std::vector<Hold>{{cust6, 0, 4, 0}}));
  auto four = j->Lookup(Port(40123), At(2s), 0s);
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(Holds(four->intervals), (std::vector<Hold>{{kA, 0, -1, 0}}));
  auto whole = j->LookupAddress(pub6, kTCP, At(2s), 0s);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->intervals.size(), 1u);
}

// The event path, the writer and lookups at once (run under the thread sanitizer in
// CI): the lock hands lists over whole, so every hold is answered exactly once, from
// memory, the batch being written, the pieces waiting for their day's file or the
// day's files; also when pieces move into files all the time.
class JournalConcurrencyTest : public JournalTest, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(IngestThresholds, JournalConcurrencyTest, ::testing::Values(size_t{256 * 1024}, size_t{16}),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return i.param < 1000 ? std::string("FilesAllTheTime") : std::string("AsConfigured");
                         });

TEST_P(JournalConcurrencyTest, EventsWritesAndLookupsAtOnce) {
  Options o;
  o.store = StoreOptions{dir_, 30, 0};
  o.store.ingest_pieces = GetParam();
  o.sync_interval = std::chrono::milliseconds(1);
  // Holds go to a collector too (on loopback, never read), as a fleet's do: the
  // export is part of every write.
  portwarden::testing::LoopbackUdp collector;
  ASSERT_GE(collector.fd(), 0);
  o.ipfix_collector = "127.0.0.1:" + std::to_string(collector.port());
  auto opened = Journal::Open(o);
  ASSERT_TRUE(opened.ok());
  Journal& j = **opened;
  j.Start();
  constexpr int kFlows = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, lost{0};
  // Two readers, as an abuse desk's batch and an operator at once ask.
  auto read = [&] {
    size_t seen = 0;  // holds only come: an answer never has fewer than one before it
    while (!done) {
      auto a = j.Lookup(Port(7), std::chrono::system_clock::now(), 1h);
      if (!a.ok()) ++bad;
      if (a.ok()) {
        if (a->intervals.size() < seen) ++lost;
        seen = std::max(seen, a->intervals.size());
      }
      // Port 7 is held by one customer at a time, one flow after another: never two
      // copies of one hold.
      for (size_t i = 0; a.ok() && i + 1 < a->intervals.size(); ++i) {
        for (size_t k = i + 1; k < a->intervals.size(); ++k) {
          if (ToMillis(a->intervals[i].start) == ToMillis(a->intervals[k].start) &&
              a->intervals[i].customer == a->intervals[k].customer) {
            ++bad;
          }
        }
      }
    }
  };
  std::thread reader(read), second(read);
  const core::Time t0 = std::chrono::system_clock::now() - 10min;
  for (int f = 1; f <= kFlows; ++f) {
    const core::Time at = t0 + std::chrono::milliseconds(f * 10);
    const uint32_t tag = j.FlowBegan(static_cast<uint64_t>(f), Port(7), f % 2 ? kA : kB, at, false);
    j.FlowEnded(static_cast<uint64_t>(f), tag, at + 5ms, false);
  }
  std::this_thread::sleep_for(50ms);
  done = true;
  reader.join();
  second.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(lost, 0);
  auto all = j.Lookup(Port(7), t0 + std::chrono::milliseconds(kFlows * 5), std::chrono::milliseconds(kFlows * 6));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->intervals.size(), static_cast<size_t>(kFlows));
  if (GetParam() < 1000) {
    EXPECT_GT(j.Bytes(), 0u);  // files were made while lookups ran
  }
  ASSERT_FALSE(j.Close());
}

// A collector that is down (its port closed: each message the kernel refuses is a
// message not sent) is reported when messages start to go missing and then once a
// minute, with the running count, not at every write.
TEST_F(JournalTest, ACollectorThatIsDownIsReportedOnceAMinute) {
  portwarden::testing::LoopbackUdp closed;
  ASSERT_GE(closed.fd(), 0);
  closed.Close();  // nobody listens there now
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view line) { lines.emplace_back(line); }, false);
  Options o;
  o.store = StoreOptions{dir_, 30, 0};
  o.clock = &clock_;
  o.logger = &logger;
  o.ipfix_collector = "127.0.0.1:" + std::to_string(closed.port());
  auto opened = Journal::Open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Journal& j = **opened;
  // Three minutes of writes, each with a hold that ended.
  for (int s = 1; s <= 180; ++s) {
    const uint32_t tag = j.FlowBegan(static_cast<uint64_t>(s), Port(static_cast<uint16_t>(s)), kA, At(1s * s), false);
    j.FlowEnded(static_cast<uint64_t>(s), tag, At(1s * s) + 10ms, false);
    clock_.Advance(1s);
    j.Tick();
  }
  ASSERT_FALSE(j.Close());
  std::vector<std::string> reports;
  for (const std::string& l : lines) {
    if (l.find("IPFIX messages not sent") != std::string::npos) reports.push_back(l);
  }
  ASSERT_FALSE(reports.empty()) << "the kernel refused nothing";
  EXPECT_LE(reports.size(), 4u);
  EXPECT_NE(reports.back().find("dropped_messages="), std::string::npos) << reports.back();
}

// Retention on a scripted clock: a day past it is gone within a minute of the
// midnight that ends it, however the writer's rounds fall.
TEST_F(JournalTest, ADayPastRetentionGoesWithinAMinuteOfMidnight) {
  Options o;
  o.store = StoreOptions{dir_, /*retention_days=*/1, 0};
  o.clock = &clock_;
  auto j = Journal::Open(o);
  ASSERT_TRUE(j.ok());
  const uint32_t tag = (*j)->FlowBegan(1, Port(5000), kA, At(0s), false);
  clock_.Advance(1min);
  (*j)->FlowEnded(1, tag, At(1min), false);
  (*j)->Tick();
  // Every 10 s from the last minute of the day after: kept until that day ends.
  clock_.Set(kDay + 48h - 1min);
  core::Time gone_at{};
  for (int i = 0; i < 18 && core::IsZero(gone_at); ++i) {
    (*j)->Tick();
    auto a = (*j)->Lookup(Port(5000), At(30s), 0s);
    ASSERT_TRUE(a.ok());
    if (a->verdict == "outside retention") {
      gone_at = clock_.Now();
    } else {
      EXPECT_EQ(a->verdict, "unique") << core::FormatRFC3339NanoUTC(clock_.Now());
    }
    clock_.Advance(10s);
  }
  ASSERT_FALSE(core::IsZero(gone_at)) << "still kept at " << core::FormatRFC3339NanoUTC(clock_.Now());
  EXPECT_GE(gone_at, kDay + 48h);
  EXPECT_LE(gone_at, kDay + 48h + 1min);
  ASSERT_FALSE((*j)->Close());
}

// IPFIX messages: each carries the template and at most 1,400 bytes; the sequence
// number counts the data records sent before it; IPv6 holds are not encoded.
TEST(IpfixTest, MessagesCarryTheTemplateAndCountRecords) {
  IpfixEncoder enc(7);
  for (uint16_t p = 0; p < 150; ++p) ASSERT_TRUE(enc.Add(Interval{Port(p), kA, At(0s), At(1s), 0}, 8, At(0s)));
  EXPECT_FALSE(enc.Add(Interval{Port(1, IPAddr::Parse("2001:db8::1").value()), kA, At(0s), At(1s), 0}, 8, At(0s)));
  auto be = [](const std::string& m, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(m[at + i]);
    return v;
  };
  const auto first = enc.Take(At(5s));
  ASSERT_EQ(first.size(), 3u);  // 67 records a message
  uint64_t records = 0;
  for (const std::string& m : first) {
    EXPECT_LE(m.size(), 1400u);
    EXPECT_EQ(be(m, 0, 2), 10u);       // IPFIX
    EXPECT_EQ(be(m, 2, 2), m.size());  // length
    EXPECT_EQ(be(m, 8, 4), records);   // sequence: records before this message
    EXPECT_EQ(be(m, 12, 4), 7u);       // observation domain
    EXPECT_EQ(be(m, 16, 2), 2u);       // a template set first
    const size_t data = 16 + be(m, 18, 2);
    EXPECT_EQ(be(m, data, 2), 256u);  // then the data set of that template
    records += (be(m, data + 2, 2) - 4) / 20;
  }
  EXPECT_EQ(records, 150u);
  enc.Add(Interval{Port(9), kB, At(0s), At(1s), 0}, 9, At(1s));
  const auto next = enc.Take(At(6s));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(be(next[0], 8, 4), 150u);
  // The record: customer, public address, protocol, port, event, time.
  const size_t rec = 16 + be(next[0], 18, 2) + 4;
  EXPECT_EQ(be(next[0], rec, 4), 0x0a000006u);
  EXPECT_EQ(be(next[0], rec + 4, 4), 0xc6336407u);
  EXPECT_EQ(be(next[0], rec + 8, 1), 6u);
  EXPECT_EQ(be(next[0], rec + 9, 2), 9u);
  EXPECT_EQ(be(next[0], rec + 11, 1), 9u);
  EXPECT_EQ(be(next[0], rec + 12, 8), static_cast<uint64_t>(ToMillis(At(1s))));
}

}  // namespace
}  // namespace portwarden::journal
