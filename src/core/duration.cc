/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parsing adds up number and
 * unit pairs as an unsigned magnitude and applies the sign last, so the most negative value can be
 * reached. Formatting works from the smallest unit leftwards, putting each new piece in front of
 * the text built so far.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/quote.h"

namespace portwarden::core {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) { return Error::New("invalid duration " + Quote(text)); }

// Unit length in nanoseconds, or 0 when unknown.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µ (micro sign or mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is stripped, so "-0" and "+0" pass too; "00" does not and fails for want
  // of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);
  constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of INT64_MIN
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return Invalid(text);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // The flag stays set because the multiplication below may wrap v back under the limit.
      if (v > kMax / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return Invalid(text);
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (frac < (uint64_t{1} << 59)) {  // further digits no longer change the result
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(text);
    // The unit runs to the next digit or dot, so "1h30m" splits into h and m, while a sign in the
    // middle becomes part of an unknown unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Error::New("missing unit in duration " + Quote(text));
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit_ns = UnitNanos(unit);
    if (unit_ns == 0) {
      return Error::New("unknown unit " + Quote(unit) + " in duration " + Quote(text));
    }
    // Dividing the limit avoids forming a product that could wrap.
    if (v > kMax / unit_ns) return Invalid(text);
    v *= unit_ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns. The cast drops
      // what is below a nanosecond, so "1.5ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit_ns) / scale));
      if (v > kMax) return Invalid(text);
    }
    total += v;
    if (total > kMax) return Invalid(text);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // A magnitude of 2^63 fits only as a negative value.
  if (total > kMax - 1) return Invalid(text);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped, into the front of out.
void AppendFrac(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come off from the right and are kept from the first non-zero one on. With v 1500000
    // and prec 6, ".5" is written and v is left as 1, which the caller prints.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // signed negation would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    AppendFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    AppendFrac(out, u, 9);
    // With u at 5400 seconds this writes 0s; the 90 minutes left then give 30m and 1h, making
    // "1h30m0s".
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace portwarden::core
