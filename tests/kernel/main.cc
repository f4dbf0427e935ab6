// Kernel tests run in a network namespace of their own: the process unshares its
// network namespace before any thread starts, so every socket, interface and
// conntrack entry the tests make (and every child process they run) lives there and
// disappears with the process.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace {
bool g_isolated = false;
}

namespace portwarden::testing {
bool InOwnNetworkNamespace() { return g_isolated; }
}  // namespace portwarden::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::unshare(CLONE_NEWNET) == 0) {
    // Every flow reports its end, including flows created before a listener exists
    // (the daemon's deployment sets the same).
    g_isolated = std::system("ip link set lo up && sysctl -q -w net.netfilter.nf_conntrack_events=1") == 0;
  } else {
    std::perror("unshare(CLONE_NEWNET) (kernel tests need root)");
  }
  return RUN_ALL_TESTS();
}
