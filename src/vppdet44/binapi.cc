/*
 * Speaks VPP's binary API over a non-blocking Unix socket. Dial connects and runs the handshake,
 * which fills the message table used to turn names into ids. Outgoing bodies are framed and
 * written under write_mu_, while incoming bytes collect in a FrameReader until a whole body can be
 * handed out as a view into its buffer. Both directions call WaitFor when the socket is not ready,
 * so they share one way of honouring deadlines and cancellation. Disconnect shuts the socket down,
 * and the destructor closes it.
 */
#include "vppdet44/binapi.h"
#include "core/mutex.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace portwarden::vppdet44::binapi {

using core::Error;
using core::Result;
using core::SteadyClock;

namespace {

// How often a wait looks at its context: cancellation is seen within this.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 64 * 1024;

Error Errno(std::string_view what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

const Error& ErrTimeout() {
  static const Error kE = Error::New("VPP API: no reply within the time limit");
  return kE;
}

const Error& ErrClosed() {
  static const Error kE = Error::New("VPP API: connection closed");
  return kE;
}

// Waits for `events` on fd until the deadline or the end of ctx.
Error WaitFor(int fd, short events, const core::Context& ctx, SteadyClock::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto now = SteadyClock::now();
    if (now >= deadline) return ErrTimeout();
    auto slice = std::min<SteadyClock::duration>(deadline - now, kWaitSlice);
    // Rounding up keeps a remainder of 0.3 ms from becoming a zero timeout, which would spin until
    // the deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("VPP API: poll", errno);
    }
    // A hang-up or socket error also counts as ready; the caller's next send or recv brings out
    // the actual cause.
    if (n > 0) return Error();
  }
}

// A field with no zero byte is taken whole, and the search stays within its n bytes.
std::string CString(const uint8_t* p, size_t n) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, n));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : n);
}

}  // namespace

// Positions are computed from `at` after the resize because it may move the buffer; for the same
// reason body must not point into out. A 14-byte body adds 30 bytes, with the value 14 stored at
// offset 8 and the rest of the header zero.
void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> body) {
  size_t at = out.size();
  out.resize(at + kFrameHeaderSize + body.size());
  std::memset(out.data() + at, 0, kFrameHeaderSize);
  Put32(out.data() + at + 8, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(out.data() + at + kFrameHeaderSize, body.data(), body.size());
}

std::vector<uint8_t> Frame(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  AppendFrame(out, body);
  return out;
}

// Keeps start_ <= end_ <= buf_.size(). With 5000 unread bytes at the end of a full 65536-byte
// buffer and min 65536, they move to the front and the buffer grows to 70536. Either step can
// spoil a view that Next returned.
std::span<uint8_t> FrameReader::Space(size_t min) {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < min) {
    // Move what is left to the front before growing.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

Result<std::span<const uint8_t>> FrameReader::Next() {
  size_t have = end_ - start_;
  if (have < kFrameHeaderSize) return std::span<const uint8_t>();
  const uint8_t* h = buf_.data() + start_;
  uint32_t len = Get32(h + 8);
  // The length is judged before the body arrives, so a bad header fails at once instead of making
  // Read collect more bytes. The lower bound also leaves an empty span free to mean that more is
  // needed.
  if (len < 2 || len > max_) {
    return Error::New("VPP API: frame announces " + std::to_string(len) + " bytes (allowed 2-" + std::to_string(max_) +
                      ")");
  }
  if (have - kFrameHeaderSize < len) return std::span<const uint8_t>();
  start_ += kFrameHeaderSize + len;
  return std::span<const uint8_t>(h + kFrameHeaderSize, len);
}

Result<MessageTable> MessageTable::Parse(std::span<const uint8_t> b) {
  if (b.size() < 20 || Get16(b.data()) != kSockclntCreateReplyID) {
    return Error::New("VPP API: malformed handshake reply (" + std::to_string(b.size()) + " bytes)");
  }
  int32_t response = static_cast<int32_t>(Get32(b.data() + 10));
  if (response != 0) return Error::New("VPP API: registration refused (" + std::to_string(response) + ")");
  MessageTable t;
  t.client_handle = Get32(b.data() + 14);
  size_t count = Get16(b.data() + 18);
  // The loop's reads rely on this check. count is at most 65535, so the product cannot overflow;
  // two entries need 20 + 2 * 66 = 152 bytes.
  if (b.size() < 20 + count * kTableEntrySize) {
    return Error::New("VPP API: handshake reply holds " + std::to_string(b.size()) + " bytes for " +
                      std::to_string(count) + " table entries");
  }
  t.i_ds.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = b.data() + 20 + i * kTableEntrySize;
    t.i_ds.emplace(CString(e + 2, kNameSize), Get16(e));
  }
  return t;
}

Result<uint16_t> MessageTable::Lookup(std::string_view name_crc) const {
  auto it = i_ds.find(std::string(name_crc));
  if (it == i_ds.end()) {
    return Error::New("VPP does not know message " + std::string(name_crc) +
                      " (plugin not loaded, or a different API version)");
  }
  return it->second;
}

std::string MessageTable::NameOf(uint16_t id) const {
  for (const auto& [name, i] : i_ds) {
    if (i == id) return name;
  }
  return "";
}

Result<std::shared_ptr<Connection>> Connection::Dial(const core::Context& ctx, const std::string& path,
                                                     const DialOptions& opts) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than the array so that the zeroed sa leaves a terminator after it.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return Error::New("VPP API socket path " + path + ": empty or too long");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("VPP API: socket", errno);
  // A Unix socket connects at once or fails (EAGAIN: the listener's backlog is full).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    ::close(fd);
    return Errno("dial unix " + path, e);
  }
  // From here the Connection owns fd, so a failed handshake closes it through the destructor.
  std::shared_ptr<Connection> c(new Connection(fd));
  if (Error err = c->handshake(ctx, opts)) return Error::Wrap("VPP API handshake on " + path, err);
  return c;
}

Connection::~Connection() { ::close(fd_); }

uint32_t Connection::NextContext() {
  uint32_t c = next_context_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Zero is skipped on wrap-around: after 4294967295 the sum is 0, and the second step gives 1.
  return c != 0 ? c : next_context_.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error Connection::handshake(const core::Context& ctx, const DialOptions& opts) {
  auto deadline = SteadyClock::now() + opts.timeout;
  uint8_t req[kSockclntCreateSize] = {};
  Put16(req, kSockclntCreateID);
  uint32_t context = NextContext();
  Put32(req + 2, context);
  std::memcpy(req + 6, opts.client_name.data(), std::min(opts.client_name.size(), kNameSize - 1));
  {
    // Released before the loop below, since Read may answer a keep-alive through Send, which takes
    // this lock itself.
    core::LockGuard lock(write_mu_);
    if (Error err = SendLocked(Frame(req), ctx, deadline)) return err;
  }
  for (;;) {
    auto msg = Read(ctx, deadline);
    if (!msg.ok()) return msg.error();
    if (msg->id != kSockclntCreateReplyID) continue;  // nothing else is expected yet
    auto table = MessageTable::Parse(msg->body);
    if (!table.ok()) return table.error();
    // This reply carries its context at offset 6, not 2 as other replies do, and Parse has already
    // proved the body long enough to read it.
    if (Get32(msg->body.data() + 6) != context) return Error::New("VPP API: handshake reply for another context");
    table_ = std::move(*table);
    return Error();
  }
}

Error Connection::SendLocked(std::span<const uint8_t> frame, const core::Context& ctx,
                             SteadyClock::time_point deadline) {
  size_t off = 0;
  while (off < frame.size()) {
    if (disconnected_) return ErrClosed();
    // A short write just advances off. MSG_NOSIGNAL turns a vanished peer into an error return
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = WaitFor(fd_, POLLOUT, ctx, deadline)) return err;
      continue;
    }
    return Errno("VPP API: send", errno);
  }
  return Error();
}

Error Connection::Send(std::span<const uint8_t> body, const core::Context& ctx, SteadyClock::time_point deadline) {
  core::LockGuard lock(write_mu_);
  return SendLocked(Frame(body), ctx, deadline);
}

Error Connection::Send(std::initializer_list<std::span<const uint8_t>> bodies, const core::Context& ctx,
                       SteadyClock::time_point deadline) {
  std::vector<uint8_t> frames;
  // Framing into one buffer, sent under one lock, keeps any other sender's bytes from landing
  // between the requests.
  for (auto b : bodies) AppendFrame(frames, b);
  core::LockGuard lock(write_mu_);
  return SendLocked(frames, ctx, deadline);
}

Result<Message> Connection::Read(const core::Context& ctx, SteadyClock::time_point deadline) {
  for (;;) {
    // Frames left from an earlier recv are used up before the socket is read again, so a buffered
    // message is returned even if the deadline has passed.
    auto body = reader_.Next();
    if (!body.ok()) return body.error();
    if (!body->empty()) {
      uint16_t id = Get16(body->data());
      if (id == kMemclntKeepaliveID && body->size() >= 6) {
        // VPP does not ping socket clients, but an answer is harmless.
        uint8_t reply[10] = {};
        Put16(reply, kMemclntKeepaliveReplyID);
        std::memcpy(reply + 2, body->data() + 2, 4);
        if (Error err = Send(reply, ctx, deadline)) return err;
        continue;
      }
      return Message{id, *body};
    }
    auto space = reader_.Space(kReadChunk);
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      reader_.Commit(static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) return ErrClosed();  // reset: VPP closed with our ping unread
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("VPP API: recv", errno);
    if (Error err = WaitFor(fd_, POLLIN, ctx, deadline)) return err;
  }
}

// The shutdown wakes a Read waiting in poll, whose recv then ends in ErrClosed. The descriptor
// stays open because that thread may still be using it, and closing it here would let its number
// be reused.
void Connection::Disconnect() {
  core::LockGuard lock(write_mu_);
  if (disconnected_) return;
  uint8_t req[14] = {};
  Put16(req, kSockclntDeleteID);
  Put32(req + 2, table_.client_handle);
  Put32(req + 6, NextContext());
  Put32(req + 10, table_.client_handle);
  auto frame = Frame(req);
  // Best effort: a full socket or a gone peer is no reason to wait.
  (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd_, SHUT_RDWR);
  disconnected_ = true;
}

}  // namespace portwarden::vppdet44::binapi
