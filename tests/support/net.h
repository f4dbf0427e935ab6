#pragma once
// Small loopback helpers for tests: a free port, a bound UDP socket and a raw TCP
// client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cctype>
#include <string>

namespace portwarden::testing {

// A port that was free a moment ago on 127.0.0.1 (bound with port 0, then released).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A UDP socket bound to a free port on 127.0.0.1, closed with the object (or by
// Close, to leave a port nobody listens on); fd() < 0 on failure.
class LoopbackUdp {
 public:
  LoopbackUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackUdp() { Close(); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class TcpClient {
 public:
  // Connects to host (IPv4 or IPv6 literal) and port; fd() < 0 on failure.
  TcpClient(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    }
  }
  // Takes over a connected socket.
  explicit TcpClient(int fd) : fd_(fd) {}
  ~TcpClient() { Close(); }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads one response with a Content-Length body.
  std::string ReadResponse(std::chrono::milliseconds timeout) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      size_t hdr = out.find("\r\n\r\n");
      if (hdr != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t want = hdr + 4;
        if (cl != std::string::npos && cl < hdr) want += std::stoul(out.substr(cl + 16));
        if (out.size() >= want) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The body of a chunked message: the chunks' data in order; `complete` tells whether
// the last chunk (size 0) and its blank line were there.
inline std::string Dechunk(const std::string& body, bool* complete = nullptr) {
  std::string out;
  size_t at = 0;
  if (complete) *complete = false;
  for (;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos || eol == at) return out;
    size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) {
      if (complete) *complete = body.compare(at, 2, "\r\n") == 0;
      return out;
    }
    if (body.size() < at + n + 2) return out;
    out.append(body, at, n);
    at += n + 2;
  }
}

// A whole HTTP response as read from the socket, with a chunked body turned into the
// plain one (the head is kept as sent).
inline std::string Unchunked(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return response;
  std::string head = response.substr(0, end + 4);
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("transfer-encoding: chunked") == std::string::npos) return response;
  return head + Dechunk(response.substr(end + 4));
}

}  // namespace portwarden::testing
