/*
 * Pins down the text form of durations from both sides: ParseDuration turning text into a
 * nanosecond count, and FormatDuration turning a count back into text. Tables of cases cover
 * accepted spellings, exact error messages and canonical output, and a last test feeds formatted
 * text back through the parser. The tests share no state and can run in any order.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace portwarden::core {
namespace {

using namespace std::chrono_literals;

// Both ends of the int64 range must parse. The minimum has a magnitude one above INT64_MAX, so the
// sign has to count in the overflow check.
TEST(DurationTest, ParsesNotation) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"30s", 30s},
      {"1m30s", 90s},
      {"168h", 168h},
      {"1.5ms", 1500us},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"10ns", 10ns},
      {"-1m30s", -90s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test on a parse error, before got-> reads a value that is not there.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Overflow is reported as an invalid duration: 3000000h is 1.08e19 ns, above the int64 limit of
// about 9.22e18. In "1.5.5s" the number ends at the second dot, where a unit was due.
TEST(DurationTest, RejectsBadText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"3600", "missing unit in duration \"3600\""},
      {"10x", "unknown unit \"x\" in duration \"10x\""},
      {"1.5.5s", "missing unit in duration \"1.5.5s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"soon", "invalid duration \"soon\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Once a larger unit appears, the smaller ones down to seconds are kept even when zero, so 60s
// gives "1m0s".
TEST(DurationTest, FormatsNotation) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {168h, "168h0m0s"},
      {3661001ms, "1h1m1.001s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, RoundTrips) {
  // The values take different output forms: 1234 becomes microseconds with a fraction, and the
  // negative one is -24h0m0s.
  for (int64_t ns : {int64_t{1}, int64_t{1234}, int64_t{5'000'000'123}, int64_t{-86'400'000'000'000}}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace portwarden::core
