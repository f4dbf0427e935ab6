#include "core/logger.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace portwarden::core {
namespace {

using namespace std::chrono_literals;

struct Capture {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The part of a text line after the time stamp.
std::string AfterTime(const std::string& line) {
  static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
  return m.suffix();
}

TEST(LoggerTest, TextLineLayout) {
  Capture cap;
  Logger log(cap.sink(), false);
  log.Info("Customer reached PBA limit", {{"customer", "10.0.0.5"}, {"active_ports", 2000}, {"allowance", 2000u}});
  log.Warn("", {{"b", "x"}, {"a", "y"}});
  log.Error("Failed", {ErrorField(Error::New("dial: no route"))});
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(AfterTime(cap.lines[0]),
            "level=info msg=\"Customer reached PBA limit\" active_ports=2000 allowance=2000 "
            "customer=10.0.0.5\n");
  EXPECT_EQ(AfterTime(cap.lines[1]), "level=warning a=y b=x\n");  // empty msg left out
  EXPECT_EQ(AfterTime(cap.lines[2]), "level=error msg=Failed error=\"dial: no route\"\n");
}

TEST(LoggerTest, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    const char* want;
  } cases[] = {
      {"", ""},
      {"abc-1.2/3@x^y_z+w", "abc-1.2/3@x^y_z+w"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"10.0.0.1:80", "\"10.0.0.1:80\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(LoggerTest, LevelFiltering) {
  Capture cap;
  Logger log(cap.sink(), false);
  log.Debug("hidden");
  log.Info("shown");
  log.SetLevel(Level::kWarning);
  log.Info("hidden");
  log.Warn("shown");
  log.SetLevel(Level::kTrace);
  log.Trace("shown");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[2].find("level=trace"), std::string::npos);
}

TEST(LoggerTest, ParseLevelNames) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"panic", Level::kPanic},     {"FATAL", Level::kFatal}, {"Error", Level::kError}, {"warn", Level::kWarning},
      {"WARNING", Level::kWarning}, {"info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& c : cases) {
    auto l = ParseLevel(c.name);
    ASSERT_TRUE(l.ok()) << c.name;
    EXPECT_EQ(*l, c.want);
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("\"verbose\""), std::string::npos);
}

TEST(LoggerTest, TerminalShortForm) {
  Capture cap;
  Logger log(cap.sink(), true);
  log.Warn("Event buffer overflow", {{"dropped_count", 3}});
  ASSERT_EQ(cap.lines.size(), 1u);
  std::string want = "\x1b[33mWARN\x1b[0m[0000] Event buffer overflow" + std::string(44 - 21, ' ') +
                     " \x1b[33mdropped_count\x1b[0m=3\n";
  EXPECT_EQ(cap.lines[0], want);
}

// A fatal line follows the level rule like any other (written when the configured
// level is fatal or more verbose); the exit status is 1 either way.
TEST(LoggerTest, FatalWritesThenExits) {
  for (Level level : {Level::kFatal, Level::kInfo, Level::kPanic}) {
    Capture cap;
    Logger log(cap.sink(), false);
    log.SetLevel(level);
    int status = -1;
    log.SetExitFunc([&](int s) { status = s; });
    log.Fatal("Invalid config path: x");
    EXPECT_EQ(status, 1);
    if (level == Level::kPanic) {
      EXPECT_TRUE(cap.lines.empty());
    } else {
      ASSERT_EQ(cap.lines.size(), 1u);
      EXPECT_NE(cap.lines[0].find("level=fatal msg=\"Invalid config path: x\""), std::string::npos);
    }
  }
}

TEST(LoggerTest, FieldFormats) {
  EXPECT_EQ(Field("d", Duration(90s)).value, "1m30s");
  EXPECT_EQ(Field("f", 0.25).value, "0.25");
  EXPECT_EQ(Field("f", 50.0).value, "50");
  EXPECT_EQ(Field("b", true).value, "true");
  EXPECT_EQ(Field("ip", IPAddr::V4(10, 0, 0, 1)).value, "10.0.0.1");
}

}  // namespace
}  // namespace portwarden::core

namespace portwarden::core {
namespace {

// A descriptor logger whose reader is stuck: callers never wait, what does not fit in
// the queue is dropped and counted, and once the reader comes back the log says how
// many lines were lost.
TEST(LoggerTest, StuckReaderDropsLinesInsteadOfBlocking) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    Logger log(p[1]);
    constexpr int kLines = 3 * static_cast<int>(Logger::kQueueLines);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) log.Info("event", {{"n", i}});
      done = true;
    });
    portwarden::testing::WaitUntil([&] { return done.load(); }, 1000 * 10ms, 10ms);
    ASSERT_TRUE(done.load()) << "logging blocked on a reader that does not read";
    writer.join();
    const uint64_t dropped = log.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(kLines));

    // The reader comes back, and reads until the line logged after it did.
    std::string text;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while (text.find("msg=after\n") == std::string::npos && (n = ::read(p[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    });
    EXPECT_TRUE(log.Flush(10s));
    log.Info("after");
    EXPECT_TRUE(log.Flush(10s));
    reader.join();
    const size_t written = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(written + dropped, static_cast<size_t>(kLines) + 2);  // + the drop warning and "after"
    EXPECT_TRUE(std::regex_search(
        text, std::regex("level=warning msg=\"Log lines dropped\" dropped=" + std::to_string(dropped) +
                         " longest_write=\\S+ reason=\"the log queue was full: "
                         "output slower than logging\"\n")))
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_NE(text.find("msg=after"), std::string::npos);
  }
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace portwarden::core

namespace portwarden::core {
namespace {

// Reads `fd` on a thread of its own, starting after `delay`, until `until` is in
// what it read.
struct LateReader {
  LateReader(int fd, Duration delay, std::string until)
      : t([this, fd, delay, until] {
          std::this_thread::sleep_for(delay);
          char buf[65536];
          ssize_t n;
          while (text.find(until) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
          }
        }) {}
  std::string text;
  std::thread t;
};

// A start that logs tens of thousands of lines at once, read a second late: every line
// arrives, none is dropped.
TEST(LoggerTest, AReaderSlowerThanABurstLosesNothing) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    Logger log(p[1]);
    LateReader reader(p[0], 1s, "msg=last\n");
    constexpr int kLines = 50000;
    for (int i = 0; i < kLines; ++i) log.Warn("Configuration: unknown key", {{"n", i}});
    log.Info("last");
    EXPECT_TRUE(log.Flush(20s));
    reader.t.join();
    EXPECT_EQ(log.Dropped(), 0u);
    EXPECT_EQ(std::count(reader.text.begin(), reader.text.end(), '\n'), kLines + 1);
    EXPECT_EQ(reader.text.find("Log lines dropped"), std::string::npos);
  }
  ::close(p[0]);
  ::close(p[1]);
}

// A fatal line behind a queue that overflowed (the reader stalled, then came back):
// the fatal line is written, last, after the warning of what was dropped.
TEST(LoggerTest, AFatalLineIsWrittenBehindAFullQueue) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    Logger log(p[1]);
    int status = -1;
    log.SetExitFunc([&](int s) { status = s; });
    // More than the queue and the batch the writer holds while its write is blocked.
    for (size_t i = 0; i < 3 * Logger::kQueueLines; ++i) log.Warn("Configuration: unknown key");
    ASSERT_GT(log.Dropped(), 0u);
    LateReader reader(p[0], 500ms, "level=fatal");
    log.Fatal("Failed to start: listen tcp 127.0.0.1:9100: address already in use");
    EXPECT_EQ(status, 1);
    reader.t.join();
    const std::string& text = reader.text;
    const size_t fatal = text.find("level=fatal msg=\"Failed to start: listen tcp 127.0.0.1:9100");
    ASSERT_NE(fatal, std::string::npos) << "the fatal line was lost";
    const size_t warning = text.find("msg=\"Log lines dropped\"");
    ASSERT_NE(warning, std::string::npos);
    EXPECT_LT(warning, fatal);
  }
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace portwarden::core
