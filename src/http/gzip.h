#pragma once
// Response compression: a body is sent gzip-compressed when the client accepts gzip
// (Accept-Encoding, honouring q=0) and the body is big enough to gain from it.
// Prometheus asks for gzip on every scrape; a 100 MB exposition shrinks about tenfold.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"

namespace portwarden::http {

// Whether an Accept-Encoding value admits gzip.
bool AcceptsGzip(std::string_view accept_encoding);
// A gzip stream (RFC 1952) made as its input arrives: Write appends whatever output
// the input completes, Finish the rest and the trailer. Level 1: a tenth of the
// exposition's size at a fraction of the default level's time.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  core::Error Write(std::string_view in, std::string& out);
  core::Error Finish(std::string& out);

 private:
  core::Error Deflate(std::string_view in, int flush, std::string& out);
  struct State;
  std::unique_ptr<State> z_;
};

// The gzip stream of `data`.
core::Result<std::string> Gzip(std::string_view data);
// Compresses the response when `req` accepts gzip, and sets Vary either way. A body
// held whole is compressed in place when it has at least `min_bytes` (left as it is on
// a failure); a streamed body is compressed piece by piece as it is produced. Sets
// Content-Encoding when it compresses.
void CompressIfAccepted(const HttpRequest& req, HttpResponse& resp, size_t min_bytes = 1024);

}  // namespace portwarden::http
