#pragma once
// A fake VPP for tests: it listens on a Unix socket path of the test's choosing and
// speaks VPP's binary-API socket protocol (16-byte frame header, sockclnt_create with
// its message table, det44_session_dump and det44_map_dump answered by details and the
// control ping's reply, sockclnt_delete). Its session and map tables are set by the
// test. Replies are written
// in pieces of at most 4096 bytes, as VPP writes them, or in tiny random pieces.
//
// Fault modes, each for the next N dumps (or handshakes): close mid-dump, a truncated
// details frame, an unexpected message mid-dump, no reply at all, a frame announcing
// an oversized body, a message table without the det44 messages.
//
// Written apart from the daemon's client on purpose (its own framing code), so that a
// fault shared by both cannot hide.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace portwarden::testing {

struct FakeSession {
  uint16_t in_port = 0;
  uint32_t ext_addr = 0;  // host order
  uint16_t ext_port = 0;
  uint16_t out_port = 0;
  uint8_t state = 3;
  uint32_t expire = 60;
};

struct FakeMap {
  uint32_t in_addr = 0;  // host order
  uint8_t in_plen = 24;
  uint32_t out_addr = 0;  // host order
  uint8_t out_plen = 30;
  uint32_t sharing_ratio = 64;
  uint16_t ports_per_host = 1008;
  uint32_t ses_num = 0;
};

class FakeVPP {
 public:
  enum class Fault { kNone, kCloseMidDump, kTruncatedFrame, kUnexpectedMessage, kStall, kOversizedLen, kNoDet44 };

  static constexpr uint16_t kDumpID = 100, kDetailsID = 101, kOtherID = 102, kMapDumpID = 103, kMapDetailsID = 104;

  explicit FakeVPP(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_, 64) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeVPP() { Stop(); }

  bool ok() const { return listen_ >= 0; }
  const std::string& path() const { return path_; }

  // Stops listening and drops every client (VPP going away).
  void Stop() {
    if (stopping_.exchange(true)) return;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    handlers_.clear();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    ::unlink(path_.c_str());
  }

  // The sessions of an inside address (host-order IPv4).
  void SetSessions(uint32_t addr, std::vector<FakeSession> sessions) {
    std::lock_guard lock(mu_);
    sessions_[addr] = std::move(sessions);
  }
  // The det44 mappings, in the order to send them.
  void SetMaps(std::vector<FakeMap> maps) {
    std::lock_guard lock(mu_);
    maps_ = std::move(maps);
  }
  // Whether the message table offers the map dump (an older VPP may not).
  void SetMapMessages(bool on) { map_messages_ = on; }
  void SetFault(Fault f, int times = 1) {
    std::lock_guard lock(mu_);
    fault_ = f;
    fault_times_ = times;
  }
  // Replies written in random pieces of 1-7 bytes instead of 4096.
  void SetTinyWrites(bool on) { tiny_ = on; }

  int Handshakes() const { return handshakes_.load(); }
  int Dumps() const { return dumps_.load(); }
  int MapDumps() const { return map_dumps_.load(); }
  int Deletes() const { return deletes_.load(); }
  // Requests with a client_index other than the one handed out.
  int BadClientIndex() const { return bad_index_.load(); }
  // Clients connected right now.
  int Connected() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(clients_.size());
  }

 private:
  static void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  static uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
  static uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  // Appends one frame: header (q 0, data_len, timestamp 0) and body.
  static void AppendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& body, uint32_t announce = 0) {
    for (int i = 0; i < 8; ++i) out.push_back(0);
    Put32(out, announce ? announce : static_cast<uint32_t>(body.size()));
    Put32(out, 0);
    out.insert(out.end(), body.begin(), body.end());
  }

  Fault TakeFault(bool handshake) {
    std::lock_guard lock(mu_);
    if (fault_ == Fault::kNone || fault_times_ <= 0) return Fault::kNone;
    if ((fault_ == Fault::kNoDet44) != handshake) return Fault::kNone;
    Fault f = fault_;
    if (--fault_times_ == 0) fault_ = Fault::kNone;
    return f;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clients_.push_back(fd);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  bool Write(int fd, const std::vector<uint8_t>& out) {
    size_t off = 0;
    while (off < out.size()) {
      thread_local std::mt19937 rng(42);
      size_t piece = tiny_ ? 1 + rng() % 7 : 4096;
      piece = std::min(piece, out.size() - off);
      ssize_t w = ::send(fd, out.data() + off, piece, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }

  std::vector<uint8_t> Table(uint32_t context, bool det44) {
    std::vector<std::pair<uint16_t, std::string>> entries = {
        {15, "sockclnt_create_455fb9c4"},
        {16, "sockclnt_create_reply_35166268"},
        {17, "sockclnt_delete_8ac76db6"},
        {18, "sockclnt_delete_reply_8f38b1ee"},
        {21, "memclnt_keepalive_51077d14"},
        {22, "memclnt_keepalive_reply_e8d4e804"},
        {23, "control_ping_51077d14"},
        {24, "control_ping_reply_f6b0b8ca"},
        {kOtherID, "det44_interface_details_e60cc5be"},
    };
    if (det44) {
      entries.push_back({kDumpID, "det44_session_dump_e45a3af7"});
      entries.push_back({kDetailsID, "det44_session_details_27f3c171"});
      if (map_messages_) {
        entries.push_back({kMapDumpID, "det44_map_dump_51077d14"});
        entries.push_back({kMapDetailsID, "det44_map_details_ad91dc83"});
      }
    }
    std::vector<uint8_t> b;
    Put16(b, 16);
    Put32(b, 0);
    Put32(b, context);
    Put32(b, 0);  // response: ok
    Put32(b, kClientHandle);
    Put16(b, static_cast<uint16_t>(entries.size()));
    for (const auto& [id, name] : entries) {
      Put16(b, id);
      std::string n = name;
      n.resize(64, '\0');
      b.insert(b.end(), n.begin(), n.end());
    }
    return b;
  }

  void Serve(int fd) {
    std::vector<uint8_t> out;
    for (;;) {
      uint8_t header[16];
      if (!ReadFull(fd, header, 16)) break;
      uint32_t len = Get32(header + 8);
      if (len < 2 || len > (1u << 20)) break;
      std::vector<uint8_t> body(len);
      if (!ReadFull(fd, body.data(), len)) break;
      uint16_t id = Get16(body.data());
      out.clear();
      if (id == 15 && len >= 6) {  // sockclnt_create: context at 2
        ++handshakes_;
        AppendFrame(out, Table(Get32(body.data() + 2), TakeFault(true) != Fault::kNoDet44));
      } else if (id == 17 && len >= 14) {  // sockclnt_delete
        ++deletes_;
        std::vector<uint8_t> r;
        Put16(r, 18);
        Put32(r, Get32(body.data() + 6));
        Put32(r, 1);
        AppendFrame(out, r);
        Write(fd, out);
        break;  // VPP closes after deleting the client
      } else if (len >= 10 && Get32(body.data() + 2) != kClientHandle) {
        ++bad_index_;  // VPP logs and answers nothing
        continue;
      } else if (id == kDumpID && len >= 14) {
        ++dumps_;
        if (!Dump(fd, Get32(body.data() + 6), Get32(body.data() + 10))) break;
        continue;
      } else if (id == kMapDumpID && len >= 10) {
        ++map_dumps_;
        if (!DumpMaps(fd, Get32(body.data() + 6))) break;
        continue;
      } else if (id == 23 && len >= 10) {  // control_ping
        if (stalled_) continue;
        std::vector<uint8_t> r;
        Put16(r, 24);
        Put32(r, Get32(body.data() + 6));
        Put32(r, 0);
        Put32(r, kClientHandle);
        Put32(r, 4242);
        AppendFrame(out, r);
      } else {
        continue;  // unknown: VPP stays silent
      }
      if (!Write(fd, out)) break;
    }
    std::lock_guard lock(mu_);
    std::erase(clients_, fd);
    ::close(fd);
  }

  // Details for the address; false when the connection is to be dropped.
  bool Dump(int fd, uint32_t context, uint32_t addr) {
    Fault f = TakeFault(false);
    stalled_ = f == Fault::kStall;
    if (stalled_) return true;
    std::vector<FakeSession> sessions;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(addr);
      if (it != sessions_.end()) sessions = it->second;
    }
    std::vector<uint8_t> out;
    out.reserve(sessions.size() * 37 + 64);
    std::vector<uint8_t> d;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (i == sessions.size() / 2) {
        if (f == Fault::kCloseMidDump) {
          Write(fd, out);
          return false;
        }
        if (f == Fault::kUnexpectedMessage) {
          std::vector<uint8_t> o;
          Put16(o, kOtherID);
          Put32(o, context);
          Put32(o, 7);  // sw_if_index
          o.push_back(1);
          o.push_back(0);
          AppendFrame(out, o);
        }
        if (f == Fault::kOversizedLen) {
          std::vector<uint8_t> o = {0, kDetailsID};
          AppendFrame(out, o, 0x7fffffff);
          Write(fd, out);
          return true;
        }
      }
      const FakeSession& s = sessions[i];
      d.clear();
      Put16(d, kDetailsID);
      Put32(d, context);
      Put16(d, s.in_port);
      Put32(d, s.ext_addr);
      Put16(d, s.ext_port);
      Put16(d, s.out_port);
      d.push_back(s.state);
      Put32(d, s.expire);
      if (f == Fault::kTruncatedFrame && i == sessions.size() / 2) d.resize(12);
      AppendFrame(out, d);
    }
    return Write(fd, out);
  }

  // Map details; false when the connection is to be dropped. Faults as for sessions:
  // a stall, or the connection closed halfway.
  bool DumpMaps(int fd, uint32_t context) {
    Fault f = TakeFault(false);
    stalled_ = f == Fault::kStall;
    if (stalled_) return true;
    std::vector<FakeMap> maps;
    {
      std::lock_guard lock(mu_);
      maps = maps_;
    }
    std::vector<uint8_t> out, d;
    for (size_t i = 0; i < maps.size(); ++i) {
      if (i == maps.size() / 2 && f == Fault::kCloseMidDump) {
        Write(fd, out);
        return false;
      }
      const FakeMap& m = maps[i];
      d.clear();
      Put16(d, kMapDetailsID);
      Put32(d, context);
      Put32(d, m.in_addr);
      d.push_back(m.in_plen);
      Put32(d, m.out_addr);
      d.push_back(m.out_plen);
      Put32(d, m.sharing_ratio);
      Put16(d, m.ports_per_host);
      Put32(d, m.ses_num);
      AppendFrame(out, d);
    }
    return Write(fd, out);
  }

  static constexpr uint32_t kClientHandle = 0x80000001;

  std::string path_;
  int listen_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<int> clients_;
  std::map<uint32_t, std::vector<FakeSession>> sessions_;
  std::vector<FakeMap> maps_;
  std::atomic<bool> map_messages_{true};
  Fault fault_ = Fault::kNone;
  int fault_times_ = 0;
  std::atomic<bool> tiny_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> handshakes_{0}, dumps_{0}, map_dumps_{0}, deletes_{0}, bad_index_{0};
};

}  // namespace portwarden::testing
