#include "journal/hold_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace portwarden::journal {
namespace {

using core::IPAddr;

// Pieces as a write's record holds them: one per key, all of day 20000.
std::string Record(std::vector<std::string> keys) {
  std::vector<Piece> pieces;
  for (const std::string& k : keys) {
    Piece p;
    EXPECT_TRUE(Piece::Make(20000, k, "v", p));
    pieces.push_back(p);
  }
  return PendingPieces::Encode(pieces);
}

Interval Open(uint16_t port, uint8_t flags = 0) {
  return Interval{PortKey{IPAddr::V4(198, 51, 100, 7).To16(), 6, port},
                  IPAddr::V4(10, 0, 0, 5),
                  FromMillis(1'800'000'000'000 + port),
                  {},
                  flags};
}

class HoldLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = portwarden::testing::TestDir("pw_holdlog_"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<HoldLog> OpenLog(HoldLog::Recovered& r) {
    r = HoldLog::Recovered{};
    auto log = HoldLog::Open(dir_, &r);
    EXPECT_TRUE(log.ok()) << log.error().message();
    return log.ok() ? std::move(*log) : nullptr;
  }
  // What came back: "seq:key,key" per write, and the open holds' ports.
  static std::vector<std::string> Pieces(const HoldLog::Recovered& r) {
    std::vector<std::string> out;
    for (const auto& [seq, pieces] : r.pieces) {
      std::string s = std::to_string(seq) + ":";
      for (const Piece& p : pieces) s += std::string(p.Key()) + (&p == &pieces.back() ? "" : ",");
      out.push_back(s);
    }
    return out;
  }
  static std::vector<int> Ports(const HoldLog::Recovered& r) {
    std::vector<int> out;
    for (const Interval& iv : r.opens) {
      EXPECT_EQ(iv.customer, IPAddr::V4(10, 0, 0, 5));
      EXPECT_EQ(ToMillis(iv.start), 1'800'000'000'000 + iv.where.port);
      out.push_back(iv.where.port * 10 + iv.flags);
    }
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// Writes come back after a restart until their pieces are in the days; a new file
// with every open hold and the pieces still pending replaces the older ones.
TEST_F(HoldLogTest, WhatIsNotInTheDaysComesBack) {
  HoldLog::Recovered r;
  {
    auto log = OpenLog(r);
    ASSERT_TRUE(log);
    EXPECT_TRUE(r.pieces.empty() && r.opens.empty());
    ASSERT_FALSE(log->Append(1, Record({"a", "b"}), {Open(1000), Open(1001)}));
    ASSERT_FALSE(log->Append(2, Record({"c"}), {}));
    log->Ingested(1);
    ASSERT_FALSE(log->Append(3, {}, {Open(1002, 4)}));
  }
  {
    auto log = OpenLog(r);
    ASSERT_TRUE(log);
    EXPECT_EQ(Pieces(r), (std::vector<std::string>{"2:c"}));
    EXPECT_EQ(Ports(r), (std::vector<int>{10000, 10010, 10024}));
    EXPECT_EQ(r.next_seq, 3u);
    EXPECT_EQ(r.bad_records, 0u);
    // Pending then: write 2; every hold open now: 1001.
    auto run = std::make_shared<PendingPieces::Run>();
    run->seq = 2;
    ASSERT_TRUE(PendingPieces::Decode(Record({"c"}), run->pieces));
    ASSERT_FALSE(log->Rotate(4, Record({"d"}), {Open(1001, 4)}, {run}));
    ASSERT_FALSE(log->Append(5, {}, {Open(1003)}));
    EXPECT_GT(log->Bytes(), 0u);
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"holds-2.log"}));
  auto log = OpenLog(r);
  ASSERT_TRUE(log);
  EXPECT_EQ(Pieces(r), (std::vector<std::string>{"2:c", "4:d"}));
  EXPECT_EQ(Ports(r), (std::vector<int>{10014, 10030}));
  EXPECT_EQ(r.next_seq, 5u);
}

// A write the machine did not finish (its record cut short or not as written) is cut
// off at the next start; what came before it is read, and so are the writes after.
TEST_F(HoldLogTest, AnUnfinishedWriteIsCutOffAndTheNextOnesAreRead) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path);
  };
  const Case cases[] = {
      {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 3); }},
      {"a byte changed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-2, std::ios::end);
         f.put('\x5a');
       }},
      {"a header and no more",
       [](const std::string& p) {
         std::ofstream f(p, std::ios::app | std::ios::binary);
         f.write("\xff\xff\xff\x7f\0\0\0\0", 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    HoldLog::Recovered r;
    {
      auto log = OpenLog(r);
      ASSERT_TRUE(log);
      ASSERT_FALSE(log->Append(1, Record({"a"}), {Open(1000)}));
      ASSERT_FALSE(log->Append(2, Record({"b"}), {Open(1001)}));
    }
    c.damage(dir_ + "/holds-1.log");
    {
      auto log = OpenLog(r);
      ASSERT_TRUE(log);
      EXPECT_EQ(r.bad_records, 1u);
      // The second write's 'o' record (the file's last) or more is gone, never the first write.
      ASSERT_FALSE(Pieces(r).empty());
      EXPECT_EQ(Pieces(r)[0], "1:a");
      ASSERT_FALSE(Ports(r).empty());
      EXPECT_EQ(Ports(r)[0], 10000);
      ASSERT_FALSE(log->Append(3, Record({"c"}), {Open(1002)}));
    }
    auto log = OpenLog(r);
    ASSERT_TRUE(log);
    EXPECT_EQ(r.bad_records, 0u);
    ASSERT_FALSE(Pieces(r).empty());
    EXPECT_EQ(Pieces(r).back(), "3:c");
    EXPECT_EQ(Ports(r).back(), 10020);
  }
}

// A new file that never came into place (the machine stopped while it was written)
// is not read, and the older one still is.
TEST_F(HoldLogTest, ANewFileNotInPlaceIsIgnored) {
  HoldLog::Recovered r;
  {
    auto log = OpenLog(r);
    ASSERT_TRUE(log);
    ASSERT_FALSE(log->Append(1, Record({"a"}), {Open(1000)}));
  }
  std::ofstream(dir_ + "/holds-2.log.tmp") << "half of a file";
  auto log = OpenLog(r);
  ASSERT_TRUE(log);
  EXPECT_EQ(Pieces(r), (std::vector<std::string>{"1:a"}));
  EXPECT_EQ(Ports(r), (std::vector<int>{10000}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"holds-1.log"}));
}

}  // namespace
}  // namespace portwarden::journal
