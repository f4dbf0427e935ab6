#pragma once
// Response compression: a body is sent gzip-compressed when the client accepts gzip
// (Accept-Encoding, honouring q=0) and the body is big enough to gain from it.
// Prometheus asks for gzip on every scrape; a 100 MB exposition shrinks about tenfold.

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"

namespace portwarden::http {

// Whether an Accept-Encoding value admits gzip.
bool AcceptsGzip(std::string_view acceptEncoding);
// The gzip stream (RFC 1952) of `data`.
core::Result<std::string> Gzip(std::string_view data);
// Compresses `resp.body` in place when `req` accepts gzip and the body has at least
// `minBytes`; sets Content-Encoding and Vary. On a compression failure the body is
// left as it is.
void CompressIfAccepted(const HttpRequest& req, HttpResponse& resp, size_t minBytes = 1024);

}  // namespace portwarden::http
