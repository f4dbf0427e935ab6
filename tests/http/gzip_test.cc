/*
 * Tests gzip negotiation and compression by inflating the results with zlib and comparing them
 * with the input. One generated text of 50,000 metric lines goes through a direct Gzip call, a
 * whole response body and a streamed body. The streamed case also runs without Accept-Encoding,
 * where the bytes must pass through unchanged.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "http/gzip.h"

namespace portwarden::http {
namespace {

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept only a gzip wrapper, so a bare zlib
  // or raw deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // Doubling keeps avail_out above zero. The resize may move the buffer, so next_out is derived
    // again from total_out on each round.
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
  }
  // Truncated input ends the loop with Z_BUF_ERROR and corrupt input with Z_DATA_ERROR; both fail
  // here.
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(GzipTest, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},      {"gzip, deflate", true},        {"deflate, GZIP;q=0.5", true}, {"*", true},
      {"gzip;q=0", false}, {"gzip; q=0.000", false},       {"deflate, br", false},        {"", false},
      {"x-gzip", false},   {"identity, gzip;q=1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

// An exposition-like text comes back byte for byte, at a small fraction of its size.
TEST(GzipTest, RoundTripAndRatio) {
  std::string text;
  // A fixed seed gives the same text, and so a stable ratio, on every run.
  std::mt19937 rng(1);
  for (int i = 0; i < 50000; ++i) {
    text += "cgnat_customer_active_connections_total{customer_ip=\"100.64." + std::to_string(i / 256) + "." +
            std::to_string(i % 256) + "\",gateway=\"gw-1\",address_family=\"ipv4\"} " + std::to_string(rng() % 1000) +
            "\n";
  }
  auto gz = Gzip(text);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(Gunzip(*gz), text);
  EXPECT_LT(gz->size() * 10, text.size());
  EXPECT_EQ(Gunzip(*Gzip("")), "");

  HttpRequest req;
  req.headers = {{"Accept-Encoding", "gzip"}};
  HttpResponse small;
  small.body = "tiny";
  CompressIfAccepted(req, small);
  EXPECT_EQ(small.body, "tiny");  // not worth it
  HttpResponse big;
  big.body = text;
  CompressIfAccepted(req, big);
  EXPECT_EQ(Gunzip(big.body), text);
  bool encoding = false;
  for (const auto& [k, v] : big.headers) encoding = encoding || (k == "Content-Encoding" && v == "gzip");
  EXPECT_TRUE(encoding);

  // A streamed body is compressed piece by piece into one gzip stream; without
  // Accept-Encoding it is left alone.
  for (bool accepts : {true, false}) {
    HttpRequest r;
    if (accepts) r.headers = {{"Accept-Encoding", "gzip"}};
    HttpResponse streamed;
    // The offset lives in the mutable closure: each call appends up to 777 bytes, and the call
    // that reaches the end sets last.
    streamed.body_stream = [&text, at = size_t{0}](std::string& piece, bool& last) mutable {
      size_t n = std::min<size_t>(777, text.size() - at);
      piece.append(text, at, n);
      at += n;
      last = at == text.size();
      return core::Error();
    };
    CompressIfAccepted(r, streamed);
    std::string sent;
    // Pieces are appended to sent, so it ends up holding the whole body.
    for (bool last = false; !last;) ASSERT_TRUE(streamed.body_stream(sent, last).ok());
    EXPECT_EQ(accepts ? Gunzip(sent) : sent, text);
    EXPECT_EQ(accepts, !streamed.headers.empty() && streamed.headers.back().first == "Content-Encoding");
  }
}

}  // namespace
}  // namespace portwarden::http
