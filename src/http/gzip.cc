#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>

#include "core/strings.h"

namespace portwarden::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    if (!core::EqualFold(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = Trim(item.substr(semi + 1));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string_view q = Trim(param.substr(2));
      // q=0, q=0.0, q=0.000: refused.
      bool zero = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
      if (zero) continue;
    }
    return true;
  }
  return false;
}

core::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer; level 1 is a tenth of the text for
  // the exposition at a fraction of the default level's time.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Error::New("gzip: cannot initialise");
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  // avail_in and avail_out are 32-bit: feed and drain in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t in = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && in < data.size()) {
      size_t n = std::min(kPiece, data.size() - in);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in));
      z.avail_in = static_cast<uInt>(n);
      in += n;
    }
    if (z.avail_out == 0) {
      size_t done = z.total_out;
      if (done == out.size()) out.resize(out.size() + kPiece / 16);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
      z.avail_out = static_cast<uInt>(std::min(kPiece, out.size() - done));
    }
    rc = deflate(&z, in == data.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return core::Error::New("gzip: compression failed");
  return out;
}

void CompressIfAccepted(const HttpRequest& req, HttpResponse& resp, size_t minBytes) {
  resp.SetHeader("Vary", "Accept-Encoding");
  if (resp.body.size() < minBytes || !AcceptsGzip(req.Header("Accept-Encoding"))) return;
  auto gz = Gzip(resp.body);
  if (!gz.ok()) return;
  resp.body = std::move(*gz);
  resp.SetHeader("Content-Encoding", "gzip");
}

}  // namespace portwarden::http
