#pragma once
// A client of VPP's binary API over its Unix socket: framing, the sockclnt_create
// handshake, the message table, request contexts and disconnect.
//
// On the socket every message is a 16-byte frame header (q, then data_len big-endian,
// then a timestamp) followed by data_len bytes of body. A request body starts with
// msg_id u16, client_index u32, context u32; a reply body with msg_id u16, context u32.
// Every multi-byte integer is big-endian. VPP reads and writes in pieces, so a frame
// may be split at any byte and several frames may arrive in one read.
//
// VPP never answers a bad request with an error message: it logs and stays silent.
// Every read therefore carries a deadline, and the context passed in cancels it.
//
// Thread safety: one thread reads and sends at a time (the dumper's); Disconnect may
// be called from any other thread at any moment and makes a read in progress fail
// promptly. The descriptor is closed when the last owner lets go of the Connection.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace portwarden::vppdet44::binapi {

inline constexpr size_t kFrameHeaderSize = 16;
// The largest real message is the handshake reply: 20 bytes and 66 per table entry.
inline constexpr uint32_t kMaxDataLen = 20 + 65535u * 66u;

// The memory-client messages, whose ids are fixed.
inline constexpr uint16_t kSockclntCreateID = 15;
inline constexpr uint16_t kSockclntCreateReplyID = 16;
inline constexpr uint16_t kSockclntDeleteID = 17;
inline constexpr uint16_t kSockclntDeleteReplyID = 18;
inline constexpr uint16_t kMemclntKeepaliveID = 21;
inline constexpr uint16_t kMemclntKeepaliveReplyID = 22;
inline constexpr size_t kSockclntCreateSize = 70;
inline constexpr size_t kTableEntrySize = 66;
inline constexpr size_t kNameSize = 64;

// Big-endian field access on packed bodies.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The frame header for a body of `len` bytes, followed by the body.
std::vector<uint8_t> Frame(std::span<const uint8_t> body);
// Appends the same to `out`.
void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> body);

// Reassembles frames from a byte stream read in arbitrary pieces.
//
//   auto space = reader.Space(65536);  n = read(fd, space.data(), space.size());
//   reader.Commit(n);
//   while (auto body = reader.Next(); body.ok() && !body->empty()) ...
class FrameReader {
 public:
  explicit FrameReader(uint32_t max_data_len = kMaxDataLen) : max_(max_data_len) {}
  // Room for at least `min` more bytes at the end of the buffered data.
  std::span<uint8_t> Space(size_t min);
  void Commit(size_t n) { end_ += n; }
  // The next complete body (from msg_id on), empty when more bytes are needed, or an
  // error when the header announces a body under 2 bytes or above the cap. The view
  // is valid until the next call of Space or Next.
  core::Result<std::span<const uint8_t>> Next();
  size_t Buffered() const { return end_ - start_; }

 private:
  uint32_t max_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The message table of the handshake reply: "name_crc" to message id. Also decodes
// the reply itself (Parse), so the same code serves the client and its fuzz target.
struct MessageTable {
  uint32_t client_handle = 0;
  std::unordered_map<std::string, uint16_t> i_ds;

  // Reads a sockclnt_create_reply body (msg_id included).
  static core::Result<MessageTable> Parse(std::span<const uint8_t> body);
  // The id of "name_crc", or an error naming the message.
  core::Result<uint16_t> Lookup(std::string_view name_crc) const;
  // The "name_crc" text of an id, or "" when the table has none.
  std::string NameOf(uint16_t id) const;
};

// One received message: its id and body from msg_id on, valid until the next Read.
struct Message {
  uint16_t id = 0;
  std::span<const uint8_t> body;
};

struct DialOptions {
  std::string client_name = "portwarden";
  // Limit on connect plus handshake; VPP answers a handshake within microseconds.
  core::Duration timeout = std::chrono::seconds(2);
};

class Connection {
 public:
  // Connects to the socket at `path` and registers; returns once the message table is
  // known. Fails on a refused connection, a closed socket, a malformed or negative
  // reply, or after the time limit (or when `ctx` ends).
  static core::Result<std::shared_ptr<Connection>> Dial(const core::Context& ctx, const std::string& path,
                                                        const DialOptions& opts = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const MessageTable& Table() const { return table_; }
  uint32_t ClientIndex() const { return table_.client_handle; }
  // A fresh non-zero context for a request.
  uint32_t NextContext();

  // Frames and sends one request body (msg_id, client_index and context already in
  // place). Fails when disconnected or when the socket does not take the bytes by
  // `deadline`.
  core::Error Send(std::span<const uint8_t> body, const core::Context& ctx, core::SteadyClock::time_point deadline);
  // Several requests in one write (a dump and its control ping).
  core::Error Send(std::initializer_list<std::span<const uint8_t>> bodies, const core::Context& ctx,
                   core::SteadyClock::time_point deadline);
  // The next message; memclnt keep-alives are answered and skipped. Fails on a closed
  // socket, a protocol error, `deadline` or the end of `ctx`.
  core::Result<Message> Read(const core::Context& ctx, core::SteadyClock::time_point deadline);

  // Says goodbye (best effort, no reply awaited) and shuts the socket down. Safe from
  // any thread and more than once.
  void Disconnect();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  core::Error handshake(const core::Context& ctx, const DialOptions& opts);
  core::Error SendLocked(std::span<const uint8_t> frame, const core::Context& ctx,
                         core::SteadyClock::time_point deadline) PW_REQUIRES(write_mu_);
  core::Error WaitReadable(const core::Context& ctx, core::SteadyClock::time_point deadline);

  const int fd_;
  core::Mutex write_mu_;  // serialises writes and Disconnect
  bool disconnected_ PW_GUARDED_BY(write_mu_) = false;
  MessageTable table_;
  std::atomic<uint32_t> next_context_{0};
  FrameReader reader_;
};

}  // namespace portwarden::vppdet44::binapi
