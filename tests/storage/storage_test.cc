#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/adapters.h"
#include "stats/manager.h"
#include "storage/kvstore.h"
#include "storage/persistence.h"
#include "support/shell.h"

namespace portwarden::storage {
namespace {

using namespace std::chrono_literals;

CustomerState State(std::string ip, uint32_t hwm = 5, uint32_t exh = 2) {
  CustomerState s;
  s.ip = std::move(ip);
  s.address_family = "ipv4";
  s.hwm_overall = hwm;
  s.exhaustion_count = exh;
  s.last_seen = core::Time{} + 1765770805s;
  s.pba_limit = 2000;
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = portwarden::testing::TestDir("pw_store_"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  int Lines(const std::string& part) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string dir_;
  std::vector<std::string> lines_;
  core::Logger logger_{[this](std::string_view l) { lines_.emplace_back(l); }, false};
  core::Context ctx_ = core::Context::Background();
};

TEST(StateFormatTest, KeysAndValues) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "customer:192.0.2.7"},
      {"::ffff:192.0.2.7", "customer:192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:1", "customer:2001:db8::1"},
      {"10.0.0.1/24", nullptr},
      {"010.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {"gw.example", nullptr},
      {"100.200", nullptr},
  };
  for (const auto& c : cases) {
    auto k = CustomerKey(c.ip);
    if (c.key) {
      ASSERT_TRUE(k) << c.ip;
      EXPECT_EQ(*k, c.key);
    } else {
      EXPECT_FALSE(k) << c.ip;
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  CustomerState s = State("192.0.2.7");
  EXPECT_EQ(EncodeCustomerState(s),
            R"({"ip":"192.0.2.7","address_family":"ipv4","hwm_overall":5,"exhaustion_count":2,)"
            R"("last_exhaustion":"0001-01-01T00:00:00Z","last_seen":"2025-12-15T03:53:25Z","pba_limit":2000})"
            "\n");
  auto back = DecodeCustomerState(
      R"({"IP":"192.0.2.7","HWM_Overall":9,"unknown":true,"last_exhaustion":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ip, "192.0.2.7");
  EXPECT_EQ(back->hwm_overall, 9u);
  EXPECT_TRUE(core::IsZero(back->last_exhaustion_timestamp));
  EXPECT_FALSE(DecodeCustomerState("{not json").ok());
  EXPECT_FALSE(DecodeCustomerState(R"({"hwm_overall":-1})").ok());
}

TEST_F(StoreTest, SaveLoadDeleteAndCounts) {
  KVStorage st(Config{}, &logger_);
  EXPECT_EQ(st.Sync().message(), "database not initialized");
  EXPECT_TRUE(st.SaveCustomerBatch(ctx_, {}).ok());
  EXPECT_EQ(st.Stats().size_bytes, 0);
  ASSERT_TRUE(st.Open(dir_ + "/db").ok());
  EXPECT_EQ(std::filesystem::status(dir_ + "/db").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  ASSERT_TRUE(st.SaveCustomer(ctx_, State("::ffff:192.0.2.7")).ok());
  for (const char* ip : {"192.0.2.7", "::ffff:192.0.2.7"}) {
    auto got = st.LoadCustomer(ctx_, ip);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value()) << ip;
    EXPECT_EQ((*got)->hwm_overall, 5u);
  }
  auto none = st.LoadCustomer(ctx_, "192.0.2.8");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(st.SaveCustomer(ctx_, State("gw example")).message(),
            "invalid customer IP: invalid IP address: gw example");
  EXPECT_EQ(st.LoadCustomer(ctx_, "x y").error().message(), "invalid IP address: invalid IP address: x y");

  // A batch skips the bad address and saves the rest.
  ASSERT_TRUE(st.SaveCustomerBatch(ctx_, {State("10.0.0.1"), State("100 200"), State("2001:db8::1")}).ok());
  EXPECT_EQ(Lines("Skipping invalid IP in batch: 100 200"), 1);
  std::vector<std::string> seen;
  ASSERT_TRUE(st.LoadAllCustomers(ctx_, [&](const CustomerState& s) {
                  seen.push_back(s.ip);
                  return core::Error();
                }).ok());
  // Key order; the record keeps the address text it was saved with.
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "::ffff:192.0.2.7", "2001:db8::1"}));
  ASSERT_TRUE(st.DeleteCustomer(ctx_, "10.0.0.1").ok());
  ASSERT_TRUE(st.DeleteCustomer(ctx_, "10.0.0.99").ok());
  ASSERT_TRUE(st.Sync().ok());
  auto stats = st.Stats();
  EXPECT_EQ(stats.customer_count, 0);  // counted at open only
  EXPECT_EQ(stats.sync_count, 1);
  EXPECT_FALSE(core::IsZero(stats.last_sync_time));
  EXPECT_EQ(st.GcInterval(), 1h);
  ASSERT_TRUE(st.Close().ok());
  EXPECT_TRUE(st.Close().ok());
  EXPECT_EQ(st.Sync().message(), "database is closed");

  KVStorage again(Config{}, &logger_);
  ASSERT_TRUE(again.Open(dir_ + "/db").ok());
  EXPECT_EQ(again.Stats().customer_count, 2);
  EXPECT_GT(again.Stats().size_bytes, 0);
  // The store's lock refuses a second opener of the same directory.
  KVStorage third(Config{}, &logger_);
  core::Error err = third.Open(dir_ + "/db");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("lock"), std::string::npos) << err.message();
}

// A store that fails to open is repaired, or moved aside for an empty one; either way
// the store opens and says what it did. What each kind of damage meets is in the table.
TEST_F(StoreTest, DamagedStoresAreRepairedOrMovedAside) {
  namespace fs = std::filesystem;
  auto files_like = [](const std::string& dir, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ext) out.push_back(e.path());
    }
    return out;
  };
  static constexpr const char* kRestored =
      "level=error msg=\"Database had no CURRENT file; it names the newest MANIFEST again\"";
  static constexpr const char* kRepairing = "level=error msg=\"Failed to open database; repairing it\" error=";
  // Whatever happens to the store, what it held is kept (hard links) under the aside name.
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> damage;
    bool kept;  // the records are there again rather than an empty store
    const char* line;
    bool empty = !kept;  // an empty store in its place (else repaired in place)
  } cases[] = {
      {"empty CURRENT", [](const std::string& db) { std::ofstream(db + "/CURRENT", std::ios::trunc); }, true,
       kRestored},
      {"missing CURRENT", [](const std::string& db) { fs::remove(db + "/CURRENT"); }, true, kRestored},
      {"truncated table file",
       [&](const std::string& db) {
         for (const auto& f : files_like(db, ".sst")) fs::resize_file(f, 10);
       },
       false, kRepairing, false},  // repaired without the table
      {"missing table file",
       [&](const std::string& db) {
         for (const auto& f : files_like(db, ".sst")) fs::remove(f);
       },
       false, kRepairing, false},
      {"garbage MANIFEST",
       [&](const std::string& db) {
         for (const auto& e : fs::directory_iterator(db)) {
           if (e.path().filename().string().rfind("MANIFEST", 0) == 0)
             std::ofstream(e.path(), std::ios::trunc) << "junk";
         }
       },
       false, kRepairing},  // RocksDB's repair loses the blob files' values: moved aside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ + "/" + std::to_string(&c - cases) + "/db";
    {
      Config cfg;
      cfg.compact_on_close = true;  // the records in table files, not only the log
      KVStorage st(cfg, &logger_);
      ASSERT_TRUE(st.Open(db).ok());
      ASSERT_TRUE(st.SaveCustomerBatch(ctx_, {State("10.0.0.1"), State("10.0.0.2")}).ok());
      ASSERT_TRUE(st.Close().ok());
    }
    ASSERT_FALSE(files_like(db, ".sst").empty());
    c.damage(db);
    lines_.clear();
    KVStorage st(Config{}, &logger_);
    core::Error err = st.Open(db);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Lines(c.line), 1);
    int records = 0;
    core::Error load = st.LoadAllCustomers(ctx_, [&](const CustomerState&) {
      ++records;
      return core::Error();
    });
    ASSERT_TRUE(load.ok()) << load.message();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(fs::path(db).parent_path())) {
      if (e.path().filename().string().rfind("db.damaged-", 0) == 0) aside.push_back(e.path());
    }
    EXPECT_EQ(records, c.kept ? 2 : 0);
    ASSERT_EQ(aside.size(), c.line == kRepairing ? 1u : 0u);
    EXPECT_EQ(Lines("msg=\"Database could not be repaired; moved aside, starting with an empty one\""),
              c.empty ? 1 : 0);
    if (!aside.empty()) {
      int blobs = 0;  // the values, as they were
      for (const auto& e : fs::recursive_directory_iterator(aside[0])) blobs += e.path().extension() == ".blob";
      EXPECT_GT(blobs, 0) << "nothing of the old store is deleted";
    }
    // And it takes writes.
    EXPECT_TRUE(st.SaveCustomer(ctx_, State("10.0.0.3")).ok());
  }
}

// Customers identified by interface are saved under a key space of their own and read
// back like the others; a version that knows only addresses reads past them.
TEST_F(StoreTest, InterfaceCustomersHaveTheirOwnKeys) {
  KVStorage st(Config{}, &logger_);
  ASSERT_TRUE(st.Open(dir_ + "/db").ok());
  ASSERT_TRUE(st.SaveCustomerBatch(ctx_, {State("10.0.0.1"), State("vlan100", 9, 3), State("eth0.200")}).ok());
  EXPECT_EQ(Lines("Skipping invalid IP"), 0);
  EXPECT_EQ(*RecordKey("vlan100"), "interface:vlan100");
  EXPECT_EQ(*RecordKey("10.0.0.1"), "customer:10.0.0.1");
  EXPECT_FALSE(RecordKey("with space"));
  EXPECT_FALSE(RecordKey(std::string(256, 'v')));
  std::vector<std::string> seen;
  ASSERT_TRUE(st.LoadAllCustomers(ctx_, [&](const CustomerState& s) {
                  seen.push_back(s.ip);
                  return core::Error();
                }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "eth0.200", "vlan100"}));
  auto one = st.LoadCustomer(ctx_, "vlan100");
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->exhaustion_count, 3u);
  ASSERT_TRUE(st.Close().ok());
  // What an address-only reader sees: the "customer:" keys alone.
  rocksdb::DB* raw = nullptr;
  rocksdb::Options o;
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(o, dir_ + "/db", &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  int address_keys = 0;
  for (it->Seek("customer:"); it->Valid() && it->key().starts_with("customer:"); it->Next()) ++address_keys;
  EXPECT_EQ(address_keys, 1);
}

// The store's lock is not a damage: a store held by another opener is refused, not
// repaired or moved aside; neither is one whose directory cannot be made.
TEST_F(StoreTest, InUseAndUnwritableStoresAreRefused) {
  KVStorage first(Config{}, &logger_);
  ASSERT_TRUE(first.Open(dir_ + "/db").ok());
  KVStorage second(Config{}, &logger_);
  core::Error err = second.Open(dir_ + "/db");
  EXPECT_TRUE(err.Is(ErrStoreInUse())) << err.message();
  EXPECT_EQ(Lines("repairing"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/db/CURRENT"));

  std::ofstream(dir_ + "/file") << "x";
  KVStorage third(Config{}, &logger_);
  err = third.Open(dir_ + "/file/db");  // its parent is a file
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrStoreInUse()));
}

// A full disk: saves and syncs fail with errors (never an abort), and once space is
// back the next save and sync succeed. Needs root for a small tmpfs of its own.
TEST_F(StoreTest, FullDiskFailsSavesUntilSpaceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mnt = dir_ + "/small";
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(portwarden::testing::Shell("mount -t tmpfs -o size=8m tmpfs " + mnt + " && echo ok"), "ok\n");
  struct Unmount {
    std::string m;
    ~Unmount() { portwarden::testing::Shell("umount " + m); }
  } unmount{mnt};
  // Leave about a megabyte free.
  portwarden::testing::Shell("head -c 7000000 /dev/zero > " + mnt + "/filler");
  KVStorage st(Config{}, &logger_);
  ASSERT_TRUE(st.Open(mnt + "/db").ok());
  int failures = 0;
  for (int round = 0; round < 40 && failures < 3; ++round) {
    std::vector<CustomerState> batch;
    for (int i = 0; i < 2000; ++i)
      batch.push_back(
          State("10." + std::to_string(round) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256), i));
    core::Error save = st.SaveCustomerBatch(ctx_, batch);
    core::Error sync = st.Sync();
    failures += save || sync;
  }
  ASSERT_EQ(failures, 3) << "the disk never filled";
  EXPECT_GE(st.Stats().error_count, 3);
  std::filesystem::remove(mnt + "/filler");
  EXPECT_TRUE(st.SaveCustomerBatch(ctx_, {State("10.200.0.1")}).ok());
  EXPECT_TRUE(st.Sync().ok());
  EXPECT_EQ(Lines("Storage recovered from an earlier write error"), 1);
  EXPECT_TRUE(st.Close().ok());
}

// Volumes of any size that fill while the store is open, saved and synced as the
// persistence manager does (every customer, in batches, then a sync) and closed:
// errors, never an abort, whatever RocksDB's own background work does meanwhile.
TEST_F(StoreTest, AFullVolumeOfAnySizeNeverAbortsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  for (const char* size : {"1m", "2m", "3m", "5m"}) {
    SCOPED_TRACE(size);
    const std::string mnt = dir_ + "/vol" + size;
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(
        portwarden::testing::Shell("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + mnt + " && echo ok"),
        "ok\n");
    struct Unmount {
      std::string m;
      ~Unmount() { portwarden::testing::Shell("umount " + m); }
    } unmount{mnt};
    for (int leftover : {4096, 100000, 300000, 700000})
      for (bool compact : {false, true}) {
        SCOPED_TRACE(leftover);
        Config cfg;
        cfg.compact_on_close = compact;
        const std::string db = mnt + "/db" + (compact ? "c" : "") + std::to_string(leftover);
        int failed = 0;
        {
          KVStorage st(cfg, &logger_);
          ASSERT_TRUE(st.Open(db).ok());
          // Filled by something else once the store is open, to a different point each time.
          portwarden::testing::Shell("head -c " + std::to_string(leftover) + " /dev/zero > " + mnt +
                                     "/keep; cat /dev/zero > " + mnt + "/filler 2>/dev/null; rm " + mnt + "/keep");
          for (int round = 0; round < 60 && failed < 4; ++round) {
            bool bad = false;
            for (int b = 0; b < 3; ++b) {
              std::vector<CustomerState> batch;
              for (int i = 0; i < 1000; ++i) {
                const int n = b * 1000 + i;
                batch.push_back(State("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256), round));
              }
              bad |= static_cast<bool>(st.SaveCustomerBatch(ctx_, batch));
            }
            bad |= static_cast<bool>(st.Sync());
            failed += bad;
          }
          (void)st.Close();
        }
        EXPECT_GT(failed, 0) << "the volume never filled";
        // Space back: the store opens and takes writes again.
        portwarden::testing::Shell("rm -rf " + mnt + "/*");
        KVStorage again(Config{}, &logger_);
        ASSERT_TRUE(again.Open(db).ok());
        EXPECT_TRUE(again.SaveCustomer(ctx_, State("10.2.0.1")).ok());
      }
  }
}

// Saves, syncs, deletes and loads from several threads while another file fills the
// volume and goes again: each failure is an error, the store is reopened under its
// callers' feet without a race (the thread sanitizer checks), and once space stays
// back every operation succeeds.
TEST_F(StoreTest, ReopeningAfterErrorsIsSafeUnderConcurrentUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mnt = dir_ + "/busy";
  std::filesystem::create_directories(mnt);
  // Large beside what the store writes here, so the space it needs comes back with
  // the other file.
  ASSERT_EQ(portwarden::testing::Shell("mount -t tmpfs -o size=16m tmpfs " + mnt + " && echo ok"), "ok\n");
  struct Unmount {
    std::string m;
    ~Unmount() { portwarden::testing::Shell("umount " + m); }
  } unmount{mnt};
  KVStorage st(Config{}, &logger_);
  ASSERT_TRUE(st.Open(mnt + "/db").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto customer = [](int n) { return "10.3." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); };
  std::vector<std::jthread> users;
  users.emplace_back([&] {  // the persistence loop
    for (int round = 0; !stop; ++round) {
      std::vector<CustomerState> batch;
      for (int i = 0; i < 100; ++i) batch.push_back(State(customer(i), round));
      failures += static_cast<bool>(st.SaveCustomerBatch(ctx_, batch));
      failures += static_cast<bool>(st.Sync());
      std::this_thread::sleep_for(20ms);
    }
  });
  users.emplace_back([&] {  // clean-up
    for (int i = 0; !stop; ++i) {
      failures += static_cast<bool>(st.DeleteCustomer(ctx_, customer(100 + i % 100)));
      std::this_thread::sleep_for(1ms);
    }
  });
  users.emplace_back([&] {  // the /customers route and restores
    for (int i = 0; !stop; ++i) (void)st.LoadCustomer(ctx_, customer(i % 100));
  });
  for (int cycle = 0; cycle < 8; ++cycle) {  // the volume fills, then space comes back
    portwarden::testing::Shell("cat /dev/zero > " + mnt + "/filler 2>/dev/null");
    std::this_thread::sleep_for(150ms);
    std::filesystem::remove(mnt + "/filler");
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  users.clear();
  EXPECT_GT(failures.load(), 0) << "the volume never filled";
  core::Error last = st.SaveCustomer(ctx_, State("10.4.0.1"));
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_TRUE(st.Sync().ok());
  auto back = st.LoadCustomer(ctx_, "10.4.0.1");
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_TRUE(st.Close().ok());
}

// Damage that still lets the store open: records that do not read back are said at
// error level, the store as it was is kept, what is readable is restored, and the
// store takes saves again (at once, and after the next start).
TEST_F(StoreTest, DamageFoundAfterTheOpenIsSaidKeptAndSalvaged) {
  namespace fs = std::filesystem;
  auto overwrite = [](const fs::path& f, uintmax_t at, size_t n) {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(at));
    io << std::string(n, 'Z');
  };
  auto file_with = [](const std::string& db, const std::string& ext) {
    for (const auto& e : fs::directory_iterator(db)) {
      if (e.path().extension() == ext) return e.path();
    }
    return fs::path();
  };
  struct Case {
    const char* name;
    bool compact;  // values in table and blob files; else only in the log
    std::function<void(const std::string& db)> damage;
    const char* line;
  } cases[] = {
      {"blob file overwritten in the middle", true,
       [&](const std::string& db) {
         const fs::path blob = file_with(db, ".blob");
         ASSERT_FALSE(blob.empty());
         overwrite(blob, fs::file_size(blob) / 2, 2000);
       },
       "level=error msg=\"Database had records that cannot be read; rebuilt from the readable ones\""},
      {"log overwritten near its start", false,
       [&](const std::string& db) {
         const fs::path log = file_with(db, ".log");
         ASSERT_FALSE(log.empty());
         ASSERT_GT(fs::file_size(log), 8000u);
         overwrite(log, 100, 4000);
       },
       "level=error msg=\"Database log damaged; records in its damaged part are lost\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ + "/" + std::to_string(&c - cases) + "/db";
    {
      Config cfg;
      cfg.compact_on_close = c.compact;
      KVStorage st(cfg, &logger_);
      ASSERT_TRUE(st.Open(db).ok());
      for (int b = 0; b < 3; ++b) {  // as the persistence manager writes: batches of 1000
        std::vector<CustomerState> batch;
        for (int i = 0; i < 1000; ++i) {
          const int n = b * 1000 + i;
          batch.push_back(State("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256)));
        }
        ASSERT_TRUE(st.SaveCustomerBatch(ctx_, batch).ok());
      }
      ASSERT_TRUE(st.Sync().ok());
      ASSERT_TRUE(st.Close().ok());
    }
    c.damage(db);
    lines_.clear();
    int restored = 0;
    {
      KVStorage st(Config{}, &logger_);
      core::Error err = st.Open(db);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Lines(c.line), 1);
      core::Error load = st.LoadAllCustomers(ctx_, [&](const CustomerState&) {
        ++restored;
        return core::Error();
      });
      ASSERT_TRUE(load.ok()) << load.message();
      EXPECT_GE(restored, 1000) << "the readable records are restored";
      EXPECT_LT(restored, 3000);
      EXPECT_TRUE(st.SaveCustomer(ctx_, State("10.9.0.1")).ok());
      EXPECT_TRUE(st.Sync().ok());
      ASSERT_TRUE(st.Close().ok());
    }
    int kept = 0;
    for (const auto& e : fs::directory_iterator(fs::path(db).parent_path())) {
      kept += e.path().filename().string().rfind("db.damaged-", 0) == 0;
    }
    EXPECT_EQ(kept, 1);
    // The next start finds a sound store with what was restored and saved since.
    lines_.clear();
    KVStorage again(Config{}, &logger_);
    ASSERT_TRUE(again.Open(db).ok());
    int now = 0;
    ASSERT_TRUE(again
                    .LoadAllCustomers(ctx_,
                                      [&](const CustomerState&) {
                                        ++now;
                                        return core::Error();
                                      })
                    .ok());
    EXPECT_EQ(now, restored + 1);
    EXPECT_EQ(Lines("level=error"), 0);
  }
}

// The shipped unit's sandbox: the store's own directory is writable, everything around
// it read-only. A damaged store is kept inside its directory and repaired; an intact
// store on a read-only volume is refused as not writable, not called damaged.
TEST_F(StoreTest, DamagedStoresAreKeptInsideWhenNothingBesideThemCanBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
  namespace fs = std::filesystem;
  const std::string base = dir_ + "/lib";
  fs::create_directories(base);
  ASSERT_EQ(portwarden::testing::Shell("mount -t tmpfs -o size=64m tmpfs " + base + " && echo ok"), "ok\n");
  struct Unmount {
    std::string m;
    ~Unmount() { portwarden::testing::Shell("umount -R " + m); }
  } unmount{base};
  const std::string db = base + "/state";
  {
    Config cfg;
    cfg.compact_on_close = true;
    KVStorage st(cfg, &logger_);
    ASSERT_TRUE(st.Open(db).ok());
    ASSERT_TRUE(st.SaveCustomerBatch(ctx_, {State("10.0.0.1"), State("10.0.0.2")}).ok());
    ASSERT_TRUE(st.Close().ok());
  }
  // Intact, on a volume mounted read-only.
  ASSERT_EQ(portwarden::testing::Shell("mount -o remount,ro " + base + " && echo ok"), "ok\n");
  {
    KVStorage st(Config{}, &logger_);
    core::Error err = st.Open(db);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("cannot be written"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("damaged"), std::string::npos) << err.message();
    EXPECT_EQ(Lines("repairing"), 0);
  }
  ASSERT_EQ(portwarden::testing::Shell("mount -o remount,rw " + base + " && echo ok"), "ok\n");
  // Damaged, with only its own directory writable.
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) std::ofstream(e.path(), std::ios::trunc) << "junk";
  }
  ASSERT_EQ(portwarden::testing::Shell("mount --bind " + db + " " + db + " && mount -o remount,bind,ro " + base +
                                       " && echo ok"),
            "ok\n");
  lines_.clear();
  KVStorage st(Config{}, &logger_);
  core::Error err = st.Open(db);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Lines("level=error msg=\"Failed to open database; repairing it\""), 1);
  std::vector<fs::path> inside;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().filename().string().rfind(".damaged-", 0) == 0) inside.push_back(e.path());
  }
  ASSERT_EQ(inside.size(), 1u);
  int blobs = 0;
  for (const auto& e : fs::recursive_directory_iterator(inside[0])) blobs += e.path().extension() == ".blob";
  EXPECT_GT(blobs, 0) << "the store as it was is kept";
  EXPECT_TRUE(st.SaveCustomer(ctx_, State("10.0.0.3")).ok());
  ASSERT_TRUE(st.Close().ok());
  // The kept copy inside does not disturb the next open.
  lines_.clear();
  KVStorage again(Config{}, &logger_);
  ASSERT_TRUE(again.Open(db).ok());
  EXPECT_EQ(Lines("level=error"), 0);
}

TEST_F(StoreTest, LoadAllSkipsBadValuesAndStopsOnCallbackError) {
  {
    rocksdb::DB* raw;
    rocksdb::Options o;
    o.create_if_missing = true;
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(rocksdb::DB::Open(o, dir_ + "/db", &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (int i = 1; i <= 5; ++i) {
      db->Put(rocksdb::WriteOptions(), "customer:10.0.0." + std::to_string(i),
              EncodeCustomerState(State("10.0.0." + std::to_string(i))));
    }
    db->Put(rocksdb::WriteOptions(), "customer:10.0.0.9", "{broken");
    // Records that decode but cannot be trusted: filed under another address, a limit
    // no configuration allows, a time the clock cannot hold.
    db->Put(rocksdb::WriteOptions(), "customer:10.0.0.10", EncodeCustomerState(State("10.0.0.11")));
    CustomerState big = State("10.0.0.12");
    big.pba_limit = 70000;
    db->Put(rocksdb::WriteOptions(), "customer:10.0.0.12", EncodeCustomerState(big));
    std::string far = EncodeCustomerState(State("10.0.0.13"));
    far.replace(far.find("\"last_seen\":\"") + 13, 4, "4052");
    db->Put(rocksdb::WriteOptions(), "customer:10.0.0.13", far);
  }
  KVStorage st(Config{}, &logger_);
  ASSERT_TRUE(st.Open(dir_ + "/db").ok());
  int calls = 0;
  ASSERT_TRUE(st.LoadAllCustomers(ctx_, [&](const CustomerState&) {
                  ++calls;
                  return core::Error();
                }).ok());
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(Lines("Failed to unmarshal customer state"), 4);
  calls = 0;
  core::Error stop = core::Error::New("enough");
  EXPECT_TRUE(
      st.LoadAllCustomers(ctx_, [&](const CustomerState&) { return ++calls == 3 ? stop : core::Error(); }).Is(stop));
  EXPECT_EQ(calls, 3);
}

struct Recorder : MetricsRecorder {
  std::vector<std::string> events;
  void RecordStorageError(std::string_view op, std::string_view type) override {
    events.push_back("error " + std::string(op) + " " + std::string(type));
  }
  void RecordStorageOperation(std::string_view op, std::string_view status, core::Duration) override {
    events.push_back("op " + std::string(op) + " " + std::string(status));
  }
};

// Counts batch writes, and fails the one whose number is `fail_at`.
struct CountingStore : KVStorage {
  using KVStorage::KVStorage;
  std::vector<size_t> batches;
  int fail_at = 0;
  core::Error SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& s) override {
    batches.push_back(s.size());
    if (static_cast<int>(batches.size()) == fail_at) return core::Error::New("disk full");
    return KVStorage::SaveCustomerBatch(ctx, s);
  }
};

TEST_F(StoreTest, PersistenceManagerBatchesAndCounts) {
  Config c;
  c.path = dir_ + "/db";
  auto store = std::make_unique<CountingStore>(c, &logger_);
  CountingStore* raw = store.get();
  PersistenceManager pm(std::move(store), c, &logger_);
  Recorder rec;
  pm.SetMetricsRecorder(&rec);
  EXPECT_EQ(pm.SyncInterval(), 60s);
  ASSERT_TRUE(pm.Start().ok());
  EXPECT_TRUE(core::IsZero(pm.Metrics().last_save_time));

  std::vector<CustomerState> many;
  for (int i = 0; i < 2500; ++i)
    many.push_back(State("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  ASSERT_TRUE(pm.SaveState(ctx_, [&] { return many; }).ok());
  EXPECT_EQ(raw->batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(pm.Metrics().saves_total, 1);
  EXPECT_EQ(pm.Metrics().customers_saved, 2500);
  EXPECT_FALSE(core::IsZero(pm.Metrics().last_save_time));

  ASSERT_TRUE(pm.SaveState(ctx_, [] { return std::vector<CustomerState>{}; }).ok());
  EXPECT_EQ(pm.Metrics().saves_total, 1);

  raw->batches.clear();
  raw->fail_at = 2;
  EXPECT_EQ(pm.SaveState(ctx_, [&] { return many; }).message(), "disk full");
  EXPECT_EQ(pm.Metrics().errors_total, 1);
  EXPECT_EQ(pm.Metrics().saves_total, 1);

  auto [cctx, cancel] = core::Context::WithCancel(ctx_);
  cancel();
  raw->batches.clear();
  EXPECT_TRUE(pm.SaveState(cctx, [&] { return many; }).Is(core::ErrCanceled()));
  EXPECT_TRUE(raw->batches.empty());
  EXPECT_EQ(pm.Metrics().errors_total, 1);

  int loaded = 0;
  ASSERT_TRUE(pm.LoadState(ctx_, [&](const CustomerState&) {
                  ++loaded;
                  return core::Error();
                }).ok());
  EXPECT_EQ(loaded, 2500);
  EXPECT_EQ(pm.Metrics().customers_loaded, 2500);
  EXPECT_TRUE(pm.LoadState(ctx_, [](const CustomerState&) { return core::Error::New("no"); }));
  EXPECT_EQ(pm.Metrics().errors_total, 2);
  EXPECT_EQ(pm.Metrics().loads_total, 1);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"op save success", "op save error", "error save save_batch", "op save cancelled",
                                      "op load success", "op load error", "error load load_all_customers"}));
  ASSERT_TRUE(pm.Stop().ok());

  PersistenceManager off(nullptr, Config{}, &logger_);
  EXPECT_FALSE(off.IsEnabled());
  EXPECT_TRUE(off.Start().ok());
  EXPECT_TRUE(off.SaveState(ctx_, [] { return std::vector<CustomerState>{State("10.0.0.1")}; }).ok());
  EXPECT_TRUE(off.Stop().ok());
}

TEST_F(StoreTest, ManagerSavesAndRestores) {
  Config c;
  c.path = dir_ + "/db";
  auto cfg = config::LoadFromString("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 3}}\n");
  ASSERT_TRUE(cfg.ok());
  auto flow = [](const char* ip, uint16_t port) {
    stats::Event e;
    e.flow.original_source_ip = *core::IPAddr::Parse(ip);
    e.flow.original_dest_ip = core::IPAddr::V4(192, 0, 2, 1);
    e.flow.translated_source_port = port;
    return e;
  };
  {
    PersistenceManager pm(std::make_unique<KVStorage>(c, &logger_), c, &logger_);
    ASSERT_TRUE(pm.Start().ok());
    stats::ManagerConfig mc;
    mc.logger = &logger_;
    stats::Manager m(mc);
    m.UpdateConfig(*cfg);
    for (uint16_t p = 1; p <= 4; ++p) m.ProcessEvent(flow("10.0.0.5", p));
    m.ProcessEvent(flow("2001:db8::1", 9));
    m.ProcessEvent(flow("192.0.2.7", 9));
    ASSERT_TRUE(app::PersistState(ctx_, m, &pm).ok());
    ASSERT_TRUE(pm.SaveCustomer(ctx_, State("100 200")).ok() == false);  // neither an address nor an interface id
    ASSERT_TRUE(pm.Stop().ok());
  }
  PersistenceManager pm(std::make_unique<KVStorage>(c, &logger_), c, &logger_);
  ASSERT_TRUE(pm.Start().ok());
  stats::ManagerConfig mc;
  mc.logger = &logger_;
  mc.max_customers = 2;
  stats::Manager m(mc);
  auto cfg2 = config::LoadFromString("gateway: g\ncustomers: {a: {ip_range: 192.0.2.0/24, pba_limit: 77}}\n");
  m.UpdateConfig(*cfg2);
  ASSERT_TRUE(app::RestoreState(ctx_, m, &pm).ok());
  auto r = m.Find("10.0.0.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHWMOverall(), 4u);
  EXPECT_EQ(r->GetExhaustionCount(), 2u);
  EXPECT_EQ(r->GetPBALimit(), 3u);  // the configuration gives none: the persisted one
  EXPECT_EQ(r->GetConnectionCount(), 0u);
  EXPECT_FALSE(core::IsZero(r->GetLastExhaustionTime()));
  ASSERT_TRUE(m.Find("192.0.2.7"));
  EXPECT_EQ(m.Find("192.0.2.7")->GetAddressFamily(), "ipv4");
  EXPECT_EQ(m.Find("192.0.2.7")->GetPBALimit(), 77u);  // the configuration's, over the persisted 0
  // The ceiling of two: the third stored customer (in key order) is skipped.
  EXPECT_FALSE(m.Find("2001:db8::1"));
  EXPECT_EQ(Lines("Maximum customers reached during restore, skipping 2001:db8::1"), 1);
  // A record without a key is skipped with its warning.
  m.RestoreOne(State(""));
  EXPECT_EQ(Lines("Invalid persisted IP: , skipping"), 1);
  // An existing key stays untouched.
  stats::Manager m2(stats::ManagerConfig{});
  m2.UpdateConfig(*cfg2);
  m2.RestoreOne(State("192.0.2.7", 10, 1));
  CustomerState zero_limit = State("192.0.2.7", 99, 9);
  m2.RestoreOne(zero_limit);
  EXPECT_EQ(m2.Find("192.0.2.7")->GetHWMOverall(), 10u);
  CustomerState no_limit = State("192.0.2.8");
  no_limit.pba_limit = 0;
  m2.RestoreOne(no_limit);
  EXPECT_EQ(m2.Find("192.0.2.8")->GetPBALimit(), 77u);
  m2.RestoreOne(State("2001:db8::1"));
  EXPECT_EQ(m2.Find("2001:db8::1")->GetAddressFamily(), "ipv6");
  EXPECT_EQ(m2.CollectPersistenceState().size(), 3u);
  // A store opened late: a customer counted meanwhile takes the stored high-water mark
  // and last exhaustion, and keeps the exhaustion count it has shown since.
  m2.RestoreOne(zero_limit, /*late=*/true);
  EXPECT_EQ(m2.Find("192.0.2.7")->GetHWMOverall(), 99u);
  EXPECT_EQ(m2.Find("192.0.2.7")->GetExhaustionCount(), 1u);
  ASSERT_TRUE(pm.Stop().ok());
}

}  // namespace
}  // namespace portwarden::storage
