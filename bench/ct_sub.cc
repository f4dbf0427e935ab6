// The least a conntrack event subscriber can do: join the new, update and destroy
// groups with the daemon's receive buffer, receive every datagram with one blocking
// call and decode every event in it (the daemon's own decoder), counting them. The
// reference for the daemon's cost per event: what it spends beyond this is its
// queueing, wake-ups and accounting.
//
//   ct_sub [SECONDS] [--no-updates]
//     runs until SIGTERM/SIGINT (or SECONDS), then prints events=N new=N update=N
//     destroy=N lost=N; --no-updates joins only the new and destroy groups, as the
//     daemon does with conntrack.subscribe_updates off; --print writes a line per
//     event (kind, conntrack id, original source, translated port) to trace them.
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_compat.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  bool updates = true;
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--print") {
      print = true;
    } else if (std::string(argv[i]) == "--no-updates") {
      updates = false;
    } else {
      alarm(static_cast<unsigned>(std::atoi(argv[i])));
    }
  }
  sigaction(SIGALRM, &sa, nullptr);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::perror("socket"), 1;
  int bytes = conntrack::kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_DESTROY | (updates ? NF_NETLINK_CONNTRACK_UPDATE : 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::perror("bind"), 1;

  std::vector<char> buf(65536);
  unsigned long long events = 0, lost = 0, by_kind[3] = {0, 0, 0};
  while (!g_stop) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == ENOBUFS) ++lost;
      continue;
    }
    conntrack::DecodeEventDatagram(
        buf.data(), static_cast<size_t>(n), [&](conntrack::KernelEventKind kind, const conntrack::KernelFlow* flow) {
          if (!flow) return;
          ++events;
          if (print) {
            std::printf("%c %u %s:%u %u\n", "NUD"[static_cast<int>(kind) % 3], flow -> id,
                        flow -> orig.src.String().c_str(), flow->orig.sport, flow->reply.dport);
          }
          if (kind <= conntrack::KernelEventKind::kDestroy) ++by_kind[static_cast<int>(kind)];
        });
  }
  std::printf("events=%llu new=%llu update=%llu destroy=%llu lost=%llu\n", events, by_kind[0], by_kind[1], by_kind[2],
              lost);
  return 0;
}
