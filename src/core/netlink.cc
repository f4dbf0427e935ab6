#include "core/netlink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace portwarden::core {
namespace {

Error Sys(std::string_view what, const char* op, int err) {
  std::string m(what);
  if (op[0] != '\0') m.append(m.empty() ? "" : " ").append(op);
  m.append(": ").append(std::strerror(err));
  return Error::New(std::move(m));
}

// Every attribute in [p, end), into `t`.
void CollectAll(const uint8_t* p, const uint8_t* end, NetlinkAttrs& t) {
  while (end - p >= static_cast<std::ptrdiff_t>(sizeof(nlattr))) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    const size_t len = a->nla_len;
    if (len < sizeof(nlattr) || len > static_cast<size_t>(end - p)) return;
    const int type = a->nla_type & NLA_TYPE_MASK;
    if (type <= t.max) t.tb[type] = a;
    const size_t step = (len + NLA_ALIGNTO - 1) & ~size_t{NLA_ALIGNTO - 1};
    if (step >= static_cast<size_t>(end - p)) return;
    p += step;
  }
}

}  // namespace

bool NetlinkAttrs::Parse(const nlmsghdr* m, size_t offset) {
  // As libmnl: from the family header (padded) to the message's padded end.
  const size_t from = NLMSG_HDRLEN + ((offset + NLA_ALIGNTO - 1) & ~size_t{NLA_ALIGNTO - 1});
  const size_t to = (size_t{m->nlmsg_len} + NLA_ALIGNTO - 1) & ~size_t{NLA_ALIGNTO - 1};
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  if (to > from) CollectAll(base + from, base + to, *this);
  return true;
}

bool NetlinkAttrs::ParseNested(const nlattr* parent) {
  // The parent lies whole within its own level (it came from a walk).
  const auto* base = reinterpret_cast<const uint8_t*>(parent);
  CollectAll(base + NLA_HDRLEN, base + parent->nla_len, *this);
  return true;
}

Result<NetlinkSocket> NetlinkSocket::Open(int protocol, std::string_view what, uint32_t groups, bool nonblocking,
                                          int receive_buffer) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
  if (fd < 0) return Sys(what, "socket", errno);
  NetlinkSocket s(fd, 0);
  if (receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Sys(what, "bind", errno);
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) s.portid_ = sa.nl_pid;
  return s;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Wakeup> Wakeup::Open() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Sys("eventfd", "", errno);
  return Wakeup(fd);
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Signal() const {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

Result<bool> PollReadable(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Sys("poll", "", errno);
    }
    // Readable, or a pending socket error (ENOBUFS) that the next receive reports.
    return fds[1].revents == 0;
  }
}

const Error& ErrNetlinkRequestStopped() {
  static const Error kE = Error::New("netlink request stopped");
  return kE;
}

Error NetlinkRequest(int protocol, nlmsghdr* req, std::string_view what, const std::function<void(const nlmsghdr*)>& fn,
                     size_t buffer_size, std::stop_token stop) {
  auto sock = NetlinkSocket::Open(protocol, what);
  if (!sock.ok()) return sock.error();
  const int fd = sock->fd();
  req->nlmsg_seq = static_cast<uint32_t>(::time(nullptr));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Sys(what, "request", errno);
  }
  const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::vector<char> buf(buffer_size);
  for (;;) {
    if (stop.stop_requested()) return ErrNetlinkRequestStopped();
    if (stop.stop_possible()) {
      pollfd pfd{fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, 100);
      if (ready < 0 && errno != EINTR) return Sys(what, "poll", errno);
      if (ready <= 0) continue;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys(what, "receive", errno);
    }
    NetlinkMessages msgs(buf.data(), static_cast<size_t>(n));
    while (const nlmsghdr* m = msgs.Next()) {
      if (m->nlmsg_seq != req->nlmsg_seq || (m->nlmsg_pid != 0 && m->nlmsg_pid != sock->portid())) continue;
      if (m->nlmsg_type == NLMSG_DONE) return Error();
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Sys(what, "", EBADMSG);
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        if (e->error == 0) return Error();  // the acknowledgement
        return Sys(what, "", -e->error);
      }
      if (m->nlmsg_type < NLMSG_MIN_TYPE) continue;  // no-op, overrun: control only
      fn(m);
    }
    if (!dump && !(req->nlmsg_flags & NLM_F_ACK)) return Error();
  }
}

}  // namespace portwarden::core
