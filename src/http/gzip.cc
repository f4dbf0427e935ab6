/*
 * Compresses response bodies with zlib when the request's Accept-Encoding allows it.
 * CompressIfAccepted either replaces a whole body or wraps the body's source, so that successive
 * pieces pass through one GzipWriter and form a single gzip stream. Both ways end in
 * GzipWriter::Deflate, which appends to the caller's string. A writer takes any number of Writes
 * and then one Finish, after which further calls return an error.
 */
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

// Goes through the comma-separated items until one names gzip or "*" without a zero weight. An
// empty value has no items and so gives false.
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
      // "0.000" holds nothing but zeros and dots and is refused; in "0.5" the 5 is found, so it
      // counts as accepted.
      std::string_view q = Trim(param.substr(2));
      // q=0, q=0.0, q=0.000: refused.
      bool zero = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
      if (zero) continue;
    }
    return true;
  }
  return false;
}

struct GzipWriter::State {
  z_stream z{};
  bool ok = false;
  bool finished = false;
};

// A failed initialisation is only noted here; the first Write or Finish reports it.
GzipWriter::GzipWriter() : z_(std::make_unique<State>()) {
  // 15 window bits + 16: a gzip header and trailer.
  z_->ok = deflateInit2(&z_->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (z_->ok) deflateEnd(&z_->z);
}

core::Error GzipWriter::Deflate(std::string_view in, int flush, std::string& out) {
  if (!z_->ok) return core::Error::New("gzip: cannot initialise");
  if (z_->finished) return core::Error::New("gzip: stream already finished");
  z_stream& z = z_->z;
  // avail_in and avail_out are 32-bit: feed and drain in pieces of at most 1 GiB.
  constexpr size_t kPiece = size_t{1} << 30;
  for (;;) {
    if (z.avail_in == 0 && !in.empty()) {
      size_t n = std::min(kPiece, in.size());
      // zlib keeps this pointer between calls. Success is returned only once the input is used up,
      // so the caller's buffer need not outlive the call.
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
    }
    // The caller's flush mode waits until the last piece is handed over; Z_FINISH any earlier
    // would end the stream with input still to come.
    const int mode = in.empty() ? flush : Z_NO_FLUSH;
    size_t room = std::min<size_t>(kPiece, std::max<size_t>(deflateBound(&z, z.avail_in), 4096));
    size_t had = out.size();
    out.resize(had + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, mode);
    // Cuts off the unused room: with 100 bytes before, 4096 added and 4000 left over, 196 remain.
    out.resize(had + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      z_->finished = true;
      return core::Error();
    }
    // Z_BUF_ERROR only means that no progress was possible this time, so it is not a failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return core::Error::New("gzip: compression failed");
    // Done with this input once it is all taken and zlib had room to spare.
    if (z.avail_in == 0 && in.empty() && z.avail_out != 0 && mode != Z_FINISH) return core::Error();
  }
}

core::Error GzipWriter::Write(std::string_view in, std::string& out) { return Deflate(in, Z_NO_FLUSH, out); }

core::Error GzipWriter::Finish(std::string& out) { return Deflate({}, Z_FINISH, out); }

core::Result<std::string> Gzip(std::string_view data) {
  GzipWriter w;
  std::string out;
  if (core::Error e = w.Write(data, out)) return e;
  if (core::Error e = w.Finish(out)) return e;
  return out;
}

void CompressIfAccepted(const HttpRequest& req, HttpResponse& resp, size_t min_bytes) {
  resp.SetHeader("Vary", "Accept-Encoding");
  if (!AcceptsGzip(req.Header("Accept-Encoding"))) return;
  if (resp.body_stream) {
    resp.SetHeader("Content-Encoding", "gzip");
    // The writer sits behind a shared pointer because it cannot be copied, while the lambda must
    // keep one stream across calls. A piece may come out empty while zlib holds input back, so
    // only `last` marks the end.
    resp.body_stream = [source = std::move(resp.body_stream), gz = std::make_shared<GzipWriter>(),
                        text = std::string()](std::string& piece, bool& last) mutable -> core::Error {
      text.clear();
      if (core::Error e = source(text, last)) return e;
      if (core::Error e = gz->Write(text, piece)) return e;
      return last ? gz->Finish(piece) : core::Error();
    };
    return;
  }
  if (resp.body.size() < min_bytes) return;
  auto gz = Gzip(resp.body);
  // The header is set only after success, so a body left plain is not labelled as gzip.
  if (!gz.ok()) return;
  resp.body = std::move(*gz);
  resp.SetHeader("Content-Encoding", "gzip");
}

}  // namespace portwarden::http
