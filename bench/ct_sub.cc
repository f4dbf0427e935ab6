// The least a conntrack event subscriber can do: join the new, update and destroy
// groups with the daemon's receive buffer, receive every datagram with one blocking
// call and decode every event in it (the daemon's own decoder), counting them. The
// reference for the daemon's cost per event: what it spends beyond this is its
// queueing, wake-ups and accounting.
//
//   ct_sub [SECONDS]     runs until SIGTERM/SIGINT (or SECONDS), then prints events=N
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_compat.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "conntrack/listener.h"
#include "conntrack/nfct.h"

using namespace portwarden;

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the blocking receive returns EINTR
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (argc > 1) alarm(static_cast<unsigned>(std::atoi(argv[1])));
  sigaction(SIGALRM, &sa, nullptr);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::perror("socket"), 1;
  int bytes = conntrack::kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::perror("bind"), 1;

  std::vector<char> buf(65536);
  unsigned long long events = 0, lost = 0;
  while (!g_stop) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == ENOBUFS) ++lost;
      continue;
    }
    conntrack::DecodeEventDatagram(buf.data(), static_cast<size_t>(n),
                                   [&events](conntrack::KernelEventKind, const conntrack::KernelFlow* flow) {
                                     if (flow) ++events;
                                   });
  }
  std::printf("events=%llu lost=%llu\n", events, lost);
  return 0;
}
