// Runs the fake VPP and the fake policy service as a process of their own, for load
// scripts that start the real daemon against them:
//   portwarden_fakes SOCKET TARGETS SESSIONS
// prints "policy_url=<url>" once both listen, and runs until its standard input
// closes; then prints "pushes=<accepted pushes>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_policy.h"
#include "support/fake_vpp.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET TARGETS SESSIONS\n", argv[0]);
    return 2;
  }
  const int targets = std::atoi(argv[2]), sessions = std::atoi(argv[3]);
  portwarden::testing::FakeVPP vpp(argv[1]);
  if (!vpp.ok()) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::string json = "{\"targets\":[";
  for (int t = 0; t < targets; ++t) {
    uint32_t addr = 0x64400000u + static_cast<uint32_t>(t);
    std::vector<portwarden::testing::FakeSession> s;
    for (int i = 0; i < sessions; ++i) {
      s.push_back({static_cast<uint16_t>(1024 + i), 0x08080808, 443, static_cast<uint16_t>(10000 + i)});
    }
    vpp.SetSessions(addr, std::move(s));
    if (t > 0) json += ",";
    json += "{\"inside_addr\":\"" + std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
            std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255) + "\",\"ports_per_host\":1000}";
  }
  json += "]}";
  portwarden::testing::FakePolicy policy;
  policy.SetTargets(json);
  std::printf("policy_url=%s\n", policy.URL().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
  std::printf("pushes=%zu dumps=%d\n", policy.AcceptedPushes().size(), vpp.Dumps());
  return 0;
}
