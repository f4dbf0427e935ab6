/*
 * Pins the exact text of the JSON writer, its string and number formatting, and RFC 3339 times in
 * both directions. Expected output is compared byte for byte, so a change in key order, escaping
 * or digits fails here. The time test changes the process-wide TZ variable and puts it back to UTC
 * before it parses anything.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace portwarden::core {
namespace {

TEST(JsonTest, WritesCompactInOrder) {
  JsonWriter w;
  w.BeginObject()
      .Key("status")
      .String("healthy")
      .Key("checks")
      .BeginObject()
      .Key("a")
      .BeginObject()
      .Key("usage_percent")
      .Float(50.0)
      .EndObject()
      .Key("b")
      .BeginArray()
      .Int(-1)
      .Uint(2)
      .Bool(false)
      .Null()
      .EndArray()
      .EndObject()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"status":"healthy","checks":{"a":{"usage_percent":50},"b":[-1,2,false,null]},"empty":{}})");
}

TEST(JsonTest, EscapesStrings) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&", R"("\u003ca href=\"x\"\u003e\u0026")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // The function appends to its output, so each case starts with an empty string.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, ShortestFloats) {
  struct Case {
    // Plain decimals are used from 1e-6 up to 1e20; 1e-7 and 1e21 switch to an exponent.
    double v;
    const char* want;
  } cases[] = {
      {50.0, "50"},    {0.25, "0.25"},     {0.1, "0.1"},   {-3.5, "-3.5"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {0.0, "0"},     {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(JsonTest, TimesInRFC3339) {
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; needed after each setenv for the new zone to take effect.
  tzset();
  // The 120000000 ns print as .12 because trailing zeros are dropped.
  Time t{std::chrono::seconds(1765770805) + std::chrono::nanoseconds(120000000)};
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-15T03:53:25.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-15T03:53:25Z");
  // A default Time stands for "not set": it prints as year 1, and that text parses back to it
  // below although year 1 is outside the clock's range.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-15T04:53:25.12+01:00");
  setenv("TZ", "UTC", 1);
  tzset();

  // Both texts name the same instant, since 04:53 at +01:00 is 03:53 UTC.
  for (const char* text : {"2025-12-15T03:53:25.12Z", "2025-12-15T04:53:25.12+01:00"}) {
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, t) << text;
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(IsZero(*zero));
  EXPECT_FALSE(ParseRFC3339("2025-12-15 03:53:25Z").ok());
  EXPECT_FALSE(ParseRFC3339("2025-13-15T03:53:25Z").ok());
  // Beyond what 64-bit nanoseconds hold (about 1678-2261): an error, not a wrapped time.
  for (const char* far : {"4052-12-15T10:00:00.5Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(far);
    ASSERT_FALSE(r.ok()) << far;
    EXPECT_NE(r.error().message().find("outside the range the clock can hold"), std::string::npos);
  }
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z").ok());
}

}  // namespace
}  // namespace portwarden::core
