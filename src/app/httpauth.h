#pragma once
// The access check in front of every route when http_auth is enabled: clients in the
// allow-list pass; others need the configured basic-authentication credentials (401
// with realm "portwarden" otherwise); with no user configured, a non-empty allow-list
// is the only way in (403). The client is the TCP peer; forwarding headers are ignored.

#include "http/server.h"
#include "config/config.h"
#include "core/logger.h"

namespace portwarden::app {

// The check, for the server to run before a request waits for a handler: true lets
// the request through; false leaves the 401 or 403 in the response.
http::AccessCheck HttpAuthCheck(const config::HTTPAuthConfig& config, core::Logger* logger);

}  // namespace portwarden::app
