/*
 * Runs BinapiDumper against FakeVPP over a Unix socket and checks what a caller sees: sessions and
 * mappings, error texts, and whether the connection survives. The fixture supplies the socket path
 * and a logger whose lines it keeps; a test starts the fake, loads it with data or a fault, and
 * then dumps. Reuse and reconnection are judged by the fake's handshake count and by the logged
 * connect lines, so a dump that works over a needless second connection still fails the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/fake_vpp.h"
#include "vppdet44/dumper.h"
#include "support/wait.h"

namespace portwarden::vppdet44 {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::FakeVPP;

constexpr uint32_t kHost = 0x64400102;  // 100.64.1.2
// The same host as kHost in the form the dumper takes: the fake is loaded under the number and
// queried by this address, so the two must change together.
const core::IPAddr kHostIP = core::IPAddr::V4(100, 64, 1, 2);

// Gives a test its own socket path and captured log. Dumpers and fakes are locals of the test
// body, so they are gone before TearDown removes the directory and before the logger is destroyed.
class DumperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs off each other's socket. The whole path must fit
    // a Unix socket address (108 bytes on Linux), so a long test name or temporary directory uses
    // up that room.
    dir_ = std::filesystem::temp_directory_path() / ("pw-vpp-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "api.sock").string();
    logger_ = std::make_unique<core::Logger>(
        [this](std::string_view l) {
          // Lines are stored on whichever thread logs, so this sink and ConnectLines share mu_.
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        },
        false);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts successful connects by their log line. The path is matched as a prefix, so a dumper on
  // path_ + ".old" would be counted too.
  int ConnectLines() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      n += l.find("msg=\"vppdet44: connected to VPP API\" socket=" + path_) != std::string::npos;
    return n;
  }
  // Does not connect yet; the first dump does. The dumper gets a plain pointer to logger_, so it
  // must not outlive the fixture.
  std::unique_ptr<BinapiDumper> NewDumper(core::Duration dump_timeout = 2s) {
    DumperOptions o;
    o.dump_timeout = dump_timeout;
    return std::make_unique<BinapiDumper>(path_, logger_.get(), o);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<core::Logger> logger_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Context ctx_ = core::Context::Background();
};

// Makes n sessions with distinct ports on both sides: session i has inside port 5000 + i and
// outside port first_port + i, so the outside ports also show the order. Sessions(3) gives 1024,
// 1025 and 1026.
std::vector<FakeSession> Sessions(int n, uint16_t first_port = 1024) {
  std::vector<FakeSession> s;
  for (int i = 0; i < n; ++i)
    s.push_back({static_cast<uint16_t>(5000 + i), 0x08080808, 443, static_cast<uint16_t>(first_port + i)});
  return s;
}

TEST_F(DumperTest, ConnectsLazilyAndOnlyOnceVPPIsThere) {
  auto d = NewDumper();
  EXPECT_FALSE(d->IsConnected());
  EXPECT_EQ(d->GetBufferUsage(), 0.0);

  // VPP down: each call is one failed attempt and nothing is logged.
  for (int i = 0; i < 2; ++i) {
    auto r = d->DumpSessions(ctx_, kHostIP);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("dial unix " + path_), std::string::npos) << r.error().message();
    EXPECT_FALSE(d->IsConnected());
  }
  EXPECT_EQ(ConnectLines(), 0);

  FakeVPP vpp(path_);
  ASSERT_TRUE(vpp.ok());
  // A listening VPP alone triggers nothing; the dumper connects inside the next dump.
  EXPECT_EQ(vpp.Handshakes(), 0);
  vpp.SetSessions(kHost, Sessions(3));
  for (int i = 0; i < 3; ++i) {
    auto r = d->DumpSessions(ctx_, kHostIP);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), 3u);
  }
  EXPECT_TRUE(d->IsConnected());
  // Three dumps, one handshake: the connection made by the first is reused.
  EXPECT_EQ(vpp.Handshakes(), 1);
  EXPECT_EQ(ConnectLines(), 1);
  EXPECT_EQ(vpp.BadClientIndex(), 0);

  d->Close();
  d->Close();  // nothing more to do
  EXPECT_FALSE(d->IsConnected());
  // The fake notices the disconnect on its own time, so wait up to 100 * 10ms = 1 s. The result is
  // not checked here because the expectations below report a timeout.
  portwarden::testing::WaitUntil([&] { return vpp.Connected() == 0; }, 100 * 10ms, 10ms);
  // One delete message although Close ran twice.
  EXPECT_EQ(vpp.Deletes(), 1);
  EXPECT_EQ(vpp.Connected(), 0);
}

TEST_F(DumperTest, ReturnsSessionsInOrder) {
  FakeVPP vpp(path_);
  auto d = NewDumper();
  // No sessions: an empty list, no error.
  auto none = d->DumpSessions(ctx_, core::IPAddr::V4(10, 9, 9, 9));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Two sessions on one outside port stay two entries.
  vpp.SetSessions(kHost, {{1111, 1, 80, 40000}, {2222, 2, 80, 40000}, {3333, 3, 80, 40001}});
  auto r = d->DumpSessions(ctx_, kHostIP);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].in_port, 1111);
  EXPECT_EQ((*r)[0].out_port, 40000);
  EXPECT_EQ((*r)[1].in_port, 2222);
  EXPECT_EQ((*r)[1].out_port, 40000);
  EXPECT_EQ((*r)[2].out_port, 40001);

  // A full user (1000 sessions) written in pieces of 1-7 bytes.
  vpp.SetTinyWrites(true);
  vpp.SetSessions(kHost, Sessions(1000));
  r = d->DumpSessions(ctx_, kHostIP);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1000u);
  // Sessions start at port 1024, so the last of 1000 has 2023; a lost or reordered tail would show
  // here.
  EXPECT_EQ(r->back().out_port, 1024 + 999);
  EXPECT_EQ(vpp.Handshakes(), 1);
}

TEST_F(DumperTest, RefusesIPv6TargetsAndKeepsTheConnection) {
  FakeVPP vpp(path_);
  vpp.SetSessions(kHost, Sessions(2));
  auto d = NewDumper();
  // The second address is kHost written as an IPv4-mapped IPv6 address. It is refused as well,
  // even though the fake has sessions for the IPv4 address inside it.
  for (const char* text : {"2001:db8::1", "::ffff:100.64.1.2"}) {
    auto r = d->DumpSessions(ctx_, *core::IPAddr::Parse(text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "det44 targets must be IPv4");
    // The connection was made first and stays.
    EXPECT_TRUE(d->IsConnected());
  }
  auto r = d->DumpSessions(ctx_, kHostIP);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(vpp.Handshakes(), 1);
  // Only the IPv4 call reached VPP as a dump; the two refusals were decided before sending one.
  EXPECT_EQ(vpp.Dumps(), 1);
}

// Every failed dump drops the connection; the next call connects again and works.
TEST_F(DumperTest, FaultsTearDownAndTheNextCallReconnects) {
  struct Case {
    FakeVPP::Fault fault;
    std::string error;  // part of the message
  } cases[] = {
      {FakeVPP::Fault::kCloseMidDump, "VPP API: connection closed"},
      {FakeVPP::Fault::kTruncatedFrame, "det44_session_details: body of 6 bytes, 15 needed"},
      {FakeVPP::Fault::kUnexpectedMessage, "unexpected message: det44_interface_details_e60cc5be {6-byte body}"},
      {FakeVPP::Fault::kStall, "VPP API: no reply within the time limit"},
      {FakeVPP::Fault::kOversizedLen, "frame announces 2147483647 bytes"},
  };
  FakeVPP vpp(path_);
  vpp.SetSessions(kHost, Sessions(10));
  // The stall case lasts as long as the dump limit, so a short one keeps the test quick.
  auto d = NewDumper(300ms);
  int handshakes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A good dump first, so that a connection exists and the fault hits the dump instead of the
    // handshake. The handshake count is read after it, as in the first round this dump is the one
    // that connects.
    ASSERT_TRUE(d->DumpSessions(ctx_, kHostIP).ok());
    handshakes = vpp.Handshakes();
    vpp.SetFault(c.fault);
    auto r = d->DumpSessions(ctx_, kHostIP);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << "got: " << r.error().message();
    EXPECT_FALSE(d->IsConnected());
    // The fault is not cleared by hand: it spoils one dump, and this call must recover with
    // exactly one new handshake.
    auto again = d->DumpSessions(ctx_, kHostIP);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->size(), 10u);
    EXPECT_EQ(vpp.Handshakes(), handshakes + 1);
    EXPECT_TRUE(d->IsConnected());
  }
  // One connect at the start and one after each of the five faults, so six lines; the good dumps
  // in between add none.
  EXPECT_EQ(ConnectLines(), 1 + static_cast<int>(std::size(cases)));
}

TEST_F(DumperTest, AMessageTableWithoutDet44IsAClearConnectError) {
  FakeVPP vpp(path_);
  vpp.SetFault(FakeVPP::Fault::kNoDet44);
  auto d = NewDumper();
  auto r = d->DumpSessions(ctx_, kHostIP);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "VPP does not know message det44_session_dump_e45a3af7 (plugin not loaded, or a different API version)");
  EXPECT_FALSE(d->IsConnected());
  // Reaching the socket is not enough: without the session dump message the connect counts as
  // failed and is not logged as a success.
  EXPECT_EQ(ConnectLines(), 0);
  // The same dumper recovers once the table has the message again, so the failed lookup is not
  // remembered.
  EXPECT_TRUE(d->DumpSessions(ctx_, kHostIP).ok());
}

// The mappings come back as VPP sent them, beside session dumps on one connection; a
// dump cut short drops the connection like a session dump; a VPP without the map
// messages answers session dumps still.
TEST_F(DumperTest, DumpsMapsBesideSessions) {
  FakeVPP vpp(path_);
  vpp.SetSessions(kHost, Sessions(3));
  // Prefixes and ratios agree: a /24 over a /30 is 256 hosts on 4 addresses, so 64 per address,
  // and a /16 over a /24 is 65536 / 256 = 256. Both give 64512 ports per address (64 * 1008 and
  // 256 * 252).
  vpp.SetMaps({{0x0A000000, 24, 0xCB007100, 30, 64, 1008, 17}, {0x0A010000, 16, 0xCB007200, 24, 256, 252, 0}});
  auto d = NewDumper(300ms);
  auto maps = d->DumpMaps(ctx_);
  ASSERT_TRUE(maps.ok()) << maps.error().message();
  ASSERT_EQ(maps->size(), 2u);
  EXPECT_EQ((*maps)[0].String(),
            "{InAddr:10.0.0.0/24 OutAddr:203.0.113.0/30 SharingRatio:64 PortsPerHost:1008 SesNum:17}");
  EXPECT_EQ((*maps)[1].in_addr.String(), "10.1.0.0");
  EXPECT_EQ((*maps)[1].ports_per_host, 252);
  ASSERT_TRUE(d->DumpSessions(ctx_, kHostIP).ok());
  // Map and session dumps went over the same connection.
  EXPECT_EQ(vpp.Handshakes(), 1);

  vpp.SetFault(FakeVPP::Fault::kCloseMidDump);
  auto cut = d->DumpMaps(ctx_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "VPP API: connection closed");
  EXPECT_FALSE(d->IsConnected());
  ASSERT_TRUE(d->DumpMaps(ctx_).ok());

  vpp.SetMaps({});
  auto none = d->DumpMaps(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  FakeVPP older(path_ + ".old");
  older.SetMapMessages(false);
  older.SetSessions(kHost, Sessions(2));
  BinapiDumper od(older.path(), logger_.get());
  auto refused = od.DumpMaps(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "VPP does not know message det44_map_dump_51077d14 (plugin not loaded, or a different API version)");
  // Unlike a missing session dump message, a missing map message fails just this call and leaves
  // the connection up, which the session dump below then uses.
  EXPECT_TRUE(od.IsConnected());
  auto sessions = od.DumpSessions(ctx_, kHostIP);
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ(sessions->size(), 2u);
  EXPECT_EQ(older.Handshakes(), 1);
}

// A stalled VPP is left by cancelling the context or by Close from another thread,
// well before the dump's own limit.
TEST_F(DumperTest, CancelAndCloseEndAStalledDump) {
  FakeVPP vpp(path_);
  vpp.SetSessions(kHost, Sessions(4));
  // Far above the 10 s and 20 s bounds below, so a dump that merely ran into its own limit would
  // fail the test.
  auto d = NewDumper(30s);
  ASSERT_TRUE(d->DumpSessions(ctx_, kHostIP).ok());

  vpp.SetFault(FakeVPP::Fault::kStall);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&, c = cancel] {
    // Gives the dump time to reach the stall, so that the cancel interrupts a waiting read.
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = d->DumpSessions(ctx, kHostIP);
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  vpp.SetFault(FakeVPP::Fault::kStall);
  std::thread closer([&] {
    // Same delay, so that Close arrives while the other thread waits inside the dump.
    std::this_thread::sleep_for(200ms);
    d->Close();
  });
  r = d->DumpSessions(ctx_, kHostIP);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(d->IsConnected());
  // start was taken before the cancelled dump, so this bound covers both halves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace portwarden::vppdet44
