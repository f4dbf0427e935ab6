// Connections of the two kinds the server accepts, plain and TLS.
#include <ctime>

#include "http/body_stream.h"
#include "http/connection.h"

namespace portwarden::http {

// Always in UTC, whatever zone the host is in. The text comes to 29 characters, as in "Sun, 06 Nov
// 1994 08:49:37 GMT".
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// No owner is kept here: Start's pending callbacks hold the shared pointer, so the connection
// lives as long as some operation on it is outstanding.
void StartConnection(HttpServer::Impl* srv, tcp::socket sock, std::string peer, std::string client) {
  if (srv->ssl) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    std::make_shared<Connection<TlsStream>>(srv, TlsStream(beast::tcp_stream(std::move(sock)), *srv->ssl),
                                            std::move(peer), std::move(client))
        ->Start();
  } else {
    std::make_shared<Connection<beast::tcp_stream>>(srv, beast::tcp_stream(std::move(sock)), std::move(peer),
                                                    std::move(client))
        ->Start();
  }
}

}  // namespace portwarden::http
