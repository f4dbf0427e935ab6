// The library's log lines in the daemon's log: errors only, and a line the library
// repeats while a fault lasts at most once a minute, with the count left out.
#include "journal/library_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace portwarden::journal {
namespace {

using namespace std::chrono_literals;

// What the library's threads call: a format and its arguments at a level.
constexpr char kNoRoom[] = "free space [%d bytes] is less than required disk buffer [%d bytes]";
constexpr char kHardError[] = "Cannot clear hard error\n";

TEST(LibraryLogTest, RepeatedLinesGoOutOnceAMinuteWithTheCountLeftOut) {
  portwarden::testing::LogCapture out;
  core::FakeClock clock;
  auto log = std::make_shared<LibraryLog>(&out.logger(), clock);

  rocksdb::Log(rocksdb::InfoLogLevel::INFO_LEVEL, log, "flushing %d", 1);  // below errors: dropped
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kNoRoom, 4096, 67108864);
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kHardError);
  auto first = out.Take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("Journal store: [ERROR] free space [4096 bytes] is less than required disk buffer"),
            std::string::npos)
      << first[0];
  EXPECT_EQ(first[0].find("repeated"), std::string::npos) << first[0];
  EXPECT_NE(first[1].find("Cannot clear hard error\""), std::string::npos) << first[1];  // its newline gone

  // The library retries every 5 s: the same lines, other figures, for 55 s.
  for (int i = 0; i < 11; ++i) {
    clock.Advance(5s);
    rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kNoRoom, 0, 67108864);
    rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kHardError);
  }
  EXPECT_TRUE(out.Take().empty());

  // A minute after each went out, the next of each goes out with its count.
  clock.Advance(5s);
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kNoRoom, 0, 67108864);
  rocksdb::Log(rocksdb::InfoLogLevel::FATAL_LEVEL, log, kHardError);  // another level: another kind
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kHardError);
  auto later = out.Take();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_NE(later[0].find("free space [0 bytes]"), std::string::npos) << later[0];
  EXPECT_NE(later[0].find("repeated=11"), std::string::npos) << later[0];
  EXPECT_NE(later[1].find("[FATAL] Cannot clear hard error"), std::string::npos) << later[1];
  EXPECT_EQ(later[1].find("repeated"), std::string::npos) << later[1];
  EXPECT_NE(later[2].find("repeated=11"), std::string::npos) << later[2];
}

TEST(LibraryLogTest, NullLoggerDropsEverything) {
  core::FakeClock clock;
  auto log = std::make_shared<LibraryLog>(nullptr, clock);
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, kHardError);  // must not crash
}

TEST(LibraryLogTest, TheLibrarysThreadsLogAtOnce) {
  portwarden::testing::LogCapture out;
  core::FakeClock clock;
  auto log = std::make_shared<LibraryLog>(&out.logger(), clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, log, i % 2 ? kHardError : kNoRoom, t, i);
        if (t == 0 && i % 100 == 0) clock.Advance(20s);
      }
    });
  }
  threads.clear();
  // Each kind once at the start and at most once for each minute that passed (200 s).
  const auto lines = out.Take();
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 2u * 5);
}

}  // namespace
}  // namespace portwarden::journal
