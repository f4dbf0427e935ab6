// The journal's store on a file system that fills up (a tmpfs the test mounts):
// writes fail while there is no room and succeed again once there is.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "journal/store.h"
#include "support/shell.h"

namespace portwarden::journal {
namespace {

using namespace std::chrono_literals;

TEST(JournalDiskTest, WritesFailOnAFullDiskAndSucceedOnceThereIsRoomAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string dir = portwarden::testing::TestDir("pw_journal_disk_");
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() {
      ::umount2(dir.c_str(), MNT_DETACH);
      std::filesystem::remove_all(dir);
    }
  } unmount{dir};

  const core::Time t0 = core::Time{} + std::chrono::sys_days(std::chrono::year{2026} / 12 / 14).time_since_epoch();
  auto store = Store::Open(StoreOptions{dir + "/journal", 30, 0});
  ASSERT_TRUE(store.ok()) << store.error().message();
  ASSERT_FALSE((*store)->BeginRun(t0));
  // A second's worth of holds at a busy NAT.
  Store::Batch batch;
  for (uint32_t i = 0; i < 100000; ++i) {
    batch.closed.push_back(Interval{PortKey{core::IPAddr::V4(198, 51, 100, 7).To16(), 6, static_cast<uint16_t>(i)},
                                    core::IPAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
                                    t0 + std::chrono::milliseconds(i), t0 + 1min, 0});
  }
  batch.run_start = t0;
  batch.alive = t0 + 1min;

  // Fill what is left with a ballast file.
  {
    std::ofstream ballast(dir + "/ballast", std::ios::binary);
    const std::string mb(1 << 20, 'x');
    while (ballast.write(mb.data(), mb.size())) {
    }
  }
  // The library sets room aside for its log beforehand: writes fail once that is
  // used up too.
  core::Error full;
  for (int i = 0; i < 100 && !full; ++i) full = (*store)->Write(batch);
  ASSERT_TRUE(full) << "writes never failed on a full disk";

  // Room again: the writer's next rounds get through (the library may take a moment
  // to notice).
  std::filesystem::remove(dir + "/ballast");
  core::Error again = core::Error::New("not tried");
  for (int round = 0; round < 60 && again; ++round) {
    if (round) std::this_thread::sleep_for(500ms);
    again = (*store)->Write(batch);
  }
  EXPECT_FALSE(again) << again.message();
  auto found = (*store)->Find(batch.closed[4242].where, t0 + 30s, t0 + 30s, t0 + 2min);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->intervals.size(), 1u);
  EXPECT_EQ(found->intervals[0].customer, batch.closed[4242].customer);
}

}  // namespace
}  // namespace portwarden::journal
