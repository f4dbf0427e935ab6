#include "core/timefmt.h"

#include <ctime>
#include <limits>

#include "core/quote.h"

namespace portwarden::core {
namespace {

constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string Format(Time t, bool nanos, bool utc) {
  if (IsZero(t)) return kZeroText;
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out;
  out.reserve(36);
  int year = tm.tm_year + 1900;
  out += std::to_string(year / 1000) + std::to_string(year / 100 % 10) + std::to_string(year / 10 % 10) +
         std::to_string(year % 10);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  if (nanos && frac != 0) {
    char digits[10];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Append2(out, static_cast<int>(off / 3600));
    out.push_back(':');
    Append2(out, static_cast<int>(off / 60 % 60));
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(Time t) { return Format(t, false, false); }
std::string FormatRFC3339Nano(Time t) { return Format(t, true, false); }
std::string FormatRFC3339NanoUTC(Time t) { return Format(t, true, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + ": not RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, mday, h, m, sec;
  if (s.size() < 20 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, mday) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  if (month < 1 || month > 12 || mday < 1 || mday > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (year == 1 && month == 1 && mday == 1 && h == 0 && m == 0 && sec == 0 && frac == 0 && offset == 0) {
    return Time{};
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(mday));
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kMaxSecs = std::numeric_limits<Time::rep>::max() / 1'000'000'000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) {
    return Error::New("parsing time " + Quote(s) + ": outside the range the clock can hold");
  }
  return Time{std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac))};
}

}  // namespace portwarden::core
