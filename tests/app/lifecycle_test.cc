// Runs the real binary: command-line exit statuses, start-up, serving, reload and
// graceful shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "support/daemon.h"
#include "support/net.h"
#include "support/shell.h"
#include "support/wait.h"

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FreePort;
using testing::TcpClient;

// Gives each test its own directory, configuration path and port. The tests start the daemon
// themselves, because the configuration has to be on disk first and several of them run more than
// one process against the same file.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir("pw_life_");
    path_ = dir_ + "/config.yaml";
    // Chosen before a daemon runs, so that the same number can go into the configuration, the
    // requests and the expected log lines.
    port_ = FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the whole file. The extra text lands at the top level of the YAML, so it must be
  // complete top-level keys ending in a newline. Leaving the gateway out makes a file that
  // validation refuses. The stream is a temporary, closed at the end of the statement, so a SIGHUP
  // sent afterwards finds the full text on disk.
  void WriteConfig(const std::string& extra, bool with_gateway = true) {
    std::ofstream(path_, std::ios::trunc) << (with_gateway ? "gateway: 192.0.2.1\n" : "")
                                          << "prometheus:\n  listen_address: \"127.0.0.1:" << port_ << "\"\n"
                                          << extra;
  }
  // Returns status line, headers and body together, which is why callers test the start of the
  // string for the status. A failed connection gives an empty string, and the polling loops rely
  // on that to try again. Connection: close lets the read end with the response instead of at the
  // 3 s limit.
  std::string Get(const std::string& path) {
    TcpClient c("127.0.0.1", port_);
    if (c.fd() < 0) return "";
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(3s));
  }

  std::string dir_, path_;
  uint16_t port_ = 0;
};

TEST_F(LifecycleTest, ExitStatuses) {
  // Two faults in one file, a missing gateway and a value out of range, so that the expected
  // message can show both being reported at once.
  std::ofstream(dir_ + "/bad.yaml") << "performance: {max_customers: 50}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  } cases[] = {
      {{"-version", "-config", "/nonexistent.yaml"}, 0, ""},
      {{"-h"}, 0, "Usage of portwarden"},
      {{"-foo"}, 2, "flag provided but not defined: -foo"},
      {{"-config"}, 2, "flag needs an argument"},
      {{"-log-level", "verbose", "-config", "/nonexistent.yaml"},
       1,
       "level=fatal msg=\"Invalid log level: not a valid log level: \\\"verbose\\\"\""},
      {{"-config", "/nonexistent.yaml"},
       1,
       "msg=\"Failed to load configuration: reading config file: open /nonexistent.yaml: No such "
       "file or directory\""},
      {{"-config", dir_ + "/bad.yaml"},
       1,
       "msg=\"Failed to load configuration: config validation failed:\\n  gateway is "
       "required\\n  max_customers must be 100-10000000 (got 50)\""},
      // A relative path is made absolute against the working directory.
      {{"-config", "missing.yaml"}, 1, "open " + dir_ + "/missing.yaml"},
  };
  // An empty stderr_part is found in whatever was written, so the -version case checks just the
  // exit status here. The working directory is dir_, which the relative path in the last case
  // depends on.
  for (const auto& c : cases) {
    Daemon d(PORTWARDEN_BINARY, c.args, dir_);
    EXPECT_EQ(d.Wait(10s), c.status) << c.args[0];
    EXPECT_NE(d.Stderr().find(c.stderr_part), std::string::npos) << c.args[0] << "\n" << d.Stderr();
  }
  Daemon v(PORTWARDEN_BINARY, {"--version"});
  EXPECT_EQ(v.Wait(10s), 0);
  // The pattern must match the entire output, so extra text fails it too. The version number is
  // spelled out in it and has to change together with the program's.
  EXPECT_TRUE(std::regex_match(v.Stdout(),
                               std::regex(R"(portwarden version 0\.6\.1 \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << v.Stdout();
  EXPECT_EQ(v.Stderr(), "");
}

// -check-config reports what start-up and a reload would refuse, and nothing else:
// the shipped example passes, every problem of a bad file is listed, no log line and
// no listener.
TEST_F(LifecycleTest, CheckConfig) {
  std::ofstream(dir_ + "/bad.yaml") << "performance: {max_customers: 50, resync_interval: 1s}\n";
  std::ofstream(dir_ + "/vpp.yaml") << "gateway: g\nsource: vpp-det44\nvpp: {portplan_url: u, portplan_token: t}\n";
  std::ofstream(dir_ + "/typo.yaml") << "gateway: g\nprometheus: {listen_addres: \":9100\"}\n";
  std::ofstream(dir_ + "/auth.yaml") << "gateway: g\nhttp_auth: {enabled: true}\n";
  struct Case {
    std::string config;
    int status;
    std::string out, err;
  } cases[] = {
      {PORTWARDEN_SOURCE_DIR "/deploy/portwarden.yaml", 0, "configuration OK\n", ""},
      {dir_ + "/bad.yaml", 1, "",
       dir_ + "/bad.yaml: config validation failed:\n  gateway is required\n  max_customers must be "
              "100-10000000 (got 50)\n  resync_interval must be 0 (off) or 10s-24h0m0s (got 1s)\n"},
      {dir_ + "/vpp.yaml", 0, "configuration OK\n", ""},
      // Warnings do not fail the check.
      {dir_ + "/typo.yaml", 0, "configuration OK\n",
       dir_ + "/typo.yaml: warning: unknown key \"prometheus.listen_addres\" is ignored (did you mean "
              "\"prometheus.listen_address\"?)\n"},
      {dir_ + "/auth.yaml", 1, "",
       dir_ + "/auth.yaml: config validation failed:\n  http_auth is enabled but sets neither username nor "
              "allowed_cidrs\n"},
      {"/nonexistent.yaml", 1, "",
       "/nonexistent.yaml: reading config file: open /nonexistent.yaml: No such file or directory\n"},
  };
  // Both streams are compared for equality, not searched as in ExitStatuses, so a single stray log
  // line or a changed order of the problems fails the case.
  for (const auto& c : cases) {
    Daemon d(PORTWARDEN_BINARY, {"-check-config", "-config", c.config}, dir_);
    EXPECT_EQ(d.Wait(10s), c.status) << c.config;
    EXPECT_EQ(d.Stdout(), c.out) << c.config;
    EXPECT_EQ(d.Stderr(), c.err) << c.config;
  }
}

TEST_F(LifecycleTest, ServesReloadsAndShutsDownGracefully) {
  WriteConfig("customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}}\n");
  Daemon d(PORTWARDEN_BINARY, {"-config", path_});
  // WaitForLine gives the index of the matching line, or a negative number when the time runs out.
  // The index can be passed back as the place to start the next search.
  ASSERT_GE(d.WaitForLine("HTTP server listening on 127.0.0.1:" + std::to_string(port_), 10s), 0) << d.Stderr();

  std::string resp;
  // Up to 100 tries with 20 ms between them, since the log line alone does not prove that a
  // request is answered yet.
  for (int i = 0; i < 100 && resp.empty(); ++i) {
    resp = Get("/metrics");
    if (resp.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  // The catalogue is there from the start.
  EXPECT_NE(resp.find("\nportwarden_tracked_customers_total 0\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\ncgnat_cleanup_cycles_total 0\n"), std::string::npos);
  EXPECT_EQ(Get("/nothing-here").rfind("HTTP/1.1 404", 0), 0u);

  // A valid reload.
  WriteConfig("customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 200}}\n");
  d.Signal(SIGHUP);
  int hup = d.WaitForLine("Received SIGHUP, reloading configuration...", 5s);
  ASSERT_GE(hup, 0);
  // Searching from the SIGHUP line ties this message to the reload just asked for.
  ASSERT_GE(d.WaitForLine("msg=\"Configuration reloaded\"", 5s, hup), 0) << d.Stderr();

  // An invalid one is refused and the daemon keeps serving.
  WriteConfig("", false);
  d.Signal(SIGHUP);
  // Starts behind the first SIGHUP line, which leaves the successful reload in the searched range;
  // the different wording tells the two results apart.
  int failed = d.WaitForLine("Configuration reload failed", 5s, hup + 1);
  ASSERT_GE(failed, 0) << d.Stderr();
  // The log escapes the line break inside the message, so the text to find holds a backslash and
  // an n, not a real newline.
  EXPECT_NE(d.Lines()[failed].find("level=error msg=\"Configuration reload failed: config validation failed:\\n  "
                                   "gateway is required\""),
            std::string::npos)
      << d.Lines()[failed];
  EXPECT_EQ(Get("/metrics").rfind("HTTP/1.1 200", 0), 0u);

  // Two SIGTERMs make one shutdown.
  d.Signal(SIGTERM);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  // The second signal arrives while the first is being handled; a second run of the shutdown would
  // write this line twice.
  EXPECT_EQ(d.CountLines("Shutdown complete"), 1);
  EXPECT_EQ(d.CountLines("Shutting down gracefully..."), 2);  // signal task and shutdown
  // Only the refused reload, and the event source's end at shutdown.
  EXPECT_EQ(d.CountLines("level=error") - d.CountLines("Error listening for events: context canceled") -
                d.CountLines("Failed to connect to netlink"),
            1);
  // A shutdown is no fault of the event source's.
  EXPECT_EQ(d.CountLines("context canceled"), 0) << d.Stderr();
}

// The HTTP side is the daemon's whole output: when it cannot serve (address in use,
// certificate or key missing or wrong) the start ends with a fatal line and status 1,
// and -check-config finds the TLS problems too.
TEST_F(LifecycleTest, StartFailsWhenHTTPCannotServe) {
  WriteConfig("");
  // This daemon holds the port that the second one, started with the same file, will ask for.
  Daemon first(PORTWARDEN_BINARY, {"-config", path_});
  ASSERT_GE(first.WaitForLine("HTTP server listening", 10s), 0);
  // Waits for a real answer, so that the port is certainly taken before the second process tries
  // it.
  portwarden::testing::WaitUntil([&] { return !Get("/metrics").empty(); }, 100 * 20ms, 20ms);

  Daemon second(PORTWARDEN_BINARY, {"-config", path_});
  EXPECT_EQ(second.Wait(10s), 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("level=fatal msg=\"Run: HTTP server error: listen tcp 127.0.0.1:" +
                                 std::to_string(port_) + ": bind: Address already in use\""),
            std::string::npos)
      << second.Stderr();
  // The listening line may appear only after the bind has succeeded, since other tests take it as
  // the sign that the daemon is up.
  EXPECT_EQ(second.CountLines("HTTP server listening"), 0);
  // Frees the port, so that the certificate cases below end because of their files and not because
  // the address is in use.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(35s), 0);

  // Certificates: a self-signed pair, and another key that does not belong to it.
  testing::Shell("cd " + dir_ +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 -subj /CN=t "
                 "&& openssl genrsa -out other.pem 2048");
  // Creating and at once destroying the stream leaves a file of zero bytes, which exists and can
  // be read but holds no certificate.
  std::ofstream(dir_ + "/empty.pem");
  struct Case {
    const char* name;
    std::string cert, key, error;
  } cases[] = {
      {"missing certificate", dir_ + "/absent.crt", dir_ + "/k.pem",
       "loading TLS certificate " + dir_ + "/absent.crt: "},
      {"missing key", dir_ + "/c.pem", dir_ + "/absent.key", "loading TLS key " + dir_ + "/absent.key: "},
      {"empty certificate", dir_ + "/empty.pem", dir_ + "/k.pem", "loading TLS certificate " + dir_ + "/empty.pem: "},
      {"key of another certificate", dir_ + "/c.pem", dir_ + "/other.pem",
       "loading TLS key " + dir_ + "/other.pem: key values mismatch"},
  };
  // Every case runs twice with the same file: the real start puts the error behind "Run: HTTP
  // server error:" in a fatal line, while the check puts it behind the configuration's path. The
  // shared part is c.error.
  for (const auto& c : cases) {
    WriteConfig("tls: {enabled: true, cert_file: " + c.cert + ", key_file: " + c.key + "}\n");
    Daemon d(PORTWARDEN_BINARY, {"-config", path_});
    EXPECT_EQ(d.Wait(10s), 1) << c.name << "\n" << d.Stderr();
    EXPECT_NE(d.Stderr().find("level=fatal msg=\"Run: HTTP server error: " + c.error), std::string::npos)
        << c.name << "\n"
        << d.Stderr();
    Daemon check(PORTWARDEN_BINARY, {"-check-config", "-config", path_});
    EXPECT_EQ(check.Wait(10s), 1) << c.name;
    EXPECT_NE(check.Stderr().find(path_ + ": " + c.error), std::string::npos) << c.name << "\n" << check.Stderr();
    EXPECT_EQ(check.Stdout(), "") << c.name;
  }
  // The matching pair passes with the same TLS keys in the YAML, which shows that the refusals
  // above came from the certificate and key files.
  WriteConfig("tls: {enabled: true, cert_file: " + dir_ + "/c.pem, key_file: " + dir_ + "/k.pem}\n");
  Daemon check(PORTWARDEN_BINARY, {"-check-config", "-config", path_});
  EXPECT_EQ(check.Wait(10s), 0) << check.Stderr();
  EXPECT_EQ(check.Stdout(), "configuration OK\n");
}

// The configuration is read only from a regular file of at most 16 MiB: at start
// (fatal), in -check-config, and at a reload (refused, old settings kept), where a
// FIFO in its place must not hold the signal thread.
TEST_F(LifecycleTest, ConfigurationMustBeASmallRegularFile) {
  WriteConfig("");
  // The cases replace path_ itself, so a usable copy is kept for the last reload.
  const std::string good = dir_ + "/good.yaml";
  std::filesystem::copy_file(path_, good);
  Daemon d(PORTWARDEN_BINARY, {"-config", path_});
  ASSERT_GE(d.WaitForLine("HTTP server listening", 10s), 0) << d.Stderr();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ::mkfifo(path_.c_str(), 0600); }, path_ + ": not a regular file"},
      {"symlink to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path_); },
       path_ + ": not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(path_); }, path_ + ": not a regular file"},
      {"20 MiB file",
       [&] {
         // The stream is closed when the lambda returns, so the file has its full size before the
         // signal is sent.
         std::ofstream f(path_);
         // 20 << 20 is 20,971,520 bytes, above the limit of 16,777,216. The bulk is a YAML comment
         // behind a gateway line, which leaves the size as the reason for the refusal.
         f << "gateway: g\n# " << std::string(20 << 20, 'x') << "\n";
       },
       path_ + ": larger than 16 MiB"},
  };
  // The same message comes back in each round, so the search has to move past the line already
  // seen; otherwise the first refusal would satisfy the later cases.
  int from = 0;
  for (const auto& c : cases) {
    // remove_all takes away a symlink itself and does not follow it, so the link to /dev/zero can
    // be cleared like the other entries. It also copes with the directory case.
    std::filesystem::remove_all(path_);
    c.make();
    d.Signal(SIGHUP);
    // A plain open of a FIFO without a writer would block, and then this line would not come
    // within the 10 s.
    int line = d.WaitForLine("Configuration reload failed", 10s, from);
    ASSERT_GE(line, 0) << c.name << "\n" << d.Stderr();
    EXPECT_NE(d.Lines()[line].find("reading config file: " + c.error), std::string::npos) << d.Lines()[line];
    from = line + 1;
    Daemon check(PORTWARDEN_BINARY, {"-check-config", "-config", path_});
    EXPECT_EQ(check.Wait(10s), 1) << c.name;
    EXPECT_NE(check.Stderr().find(c.error), std::string::npos) << check.Stderr();
    Daemon start(PORTWARDEN_BINARY, {"-config", path_});
    EXPECT_EQ(start.Wait(10s), 1) << c.name;
    EXPECT_NE(start.Stderr().find("level=fatal msg=\"Failed to load configuration: reading config file: " + c.error),
              std::string::npos)
        << start.Stderr();
  }
  // The daemon started from the good file is still the one answering after four refused reloads.
  EXPECT_EQ(Get("/health").rfind("HTTP/1.1 200", 0), 0u);
  // A valid file again is taken; SIGTERM ends the daemon as usual.
  std::filesystem::remove_all(path_);
  std::filesystem::copy_file(good, path_);
  d.Signal(SIGHUP);
  EXPECT_GE(d.WaitForLine("Configuration reloaded", 10s, from), 0) << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
}

// Standard error that nobody reads (a full pipe) or whose reader is gone: the daemon
// serves, and ends at SIGTERM within its budget.
TEST_F(LifecycleTest, StuckOrGoneLogReaderCostsOnlyTheLog) {
  WriteConfig("");
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "reader gone" : "pipe full");
    int p[2];
    // Close-on-exec keeps both pipe ends out of the new program except for the copy that dup2 puts
    // on standard error. A read end inherited by the daemon would mean that the reader is not
    // really gone.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    if (gone) {
      ::close(p[0]);
      // Marks the end as closed, so that the cleanup at the bottom of the loop does not close the
      // descriptor number again.
      p[0] = -1;
    } else {
      ::fcntl(p[1], F_SETFL, O_NONBLOCK);
      // The pipe is filled in non-blocking mode, because the write that finds no room must fail
      // instead of hanging the test. A usual 64 KiB pipe takes 16 of these blocks. The flag
      // belongs to the open pipe and is shared with the child, so it is cleared again afterwards
      // to let the daemon meet a write that blocks.
      std::string block(4096, 'x');
      while (::write(p[1], block.data(), block.size()) > 0) {
      }
      ::fcntl(p[1], F_SETFL, 0);
    }
    // Forked by hand, since the test has to choose what standard error is connected to. If exec
    // fails, the child leaves through _exit(127) and does not run on as a second copy of the test
    // program.
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(p[1], STDERR_FILENO);
      ::execl(PORTWARDEN_BINARY, PORTWARDEN_BINARY, "-config", path_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    std::string health;
    for (int i = 0; i < 100 && health.rfind("HTTP/1.1 200", 0) != 0; ++i) {
      health = Get("/health");
      if (health.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
    EXPECT_EQ(Get("/metrics").rfind("HTTP/1.1 200", 0), 0u);
    ::kill(pid, SIGTERM);
    // -1 stands for "not ended yet". waitpid with WNOHANG returns 0 while the child runs, and the
    // status counts only once the call has returned the pid.
    int status = -1;
    // 350 rounds of 100 ms make the 35 s that the shutdown may take.
    for (int i = 0; i < 350; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      status = -1;
      std::this_thread::sleep_for(100ms);
    }
    // Killed and reaped here, so that a stuck daemon does not stay behind holding the port for the
    // next round.
    if (status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "SIGTERM did not end the daemon within 35 s";
    } else {
      // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process;
      // that would show here as an end by signal.
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The read end stays open until the daemon has ended. Closing it sooner would turn the
    // full-pipe case into the reader-gone case.
    if (p[0] >= 0) ::close(p[0]);
  }
}

// Under a descriptor limit of 64, idle connections cannot take the descriptors a
// reload needs, and a health check still gets in.
TEST_F(LifecycleTest, SmallDescriptorLimitKeepsAReserve) {
  WriteConfig("");
  // prlimit replaces itself with the command, so the signals below reach the daemon. Soft and hard
  // limit are both 64, which keeps an unprivileged process from raising its own limit.
  Daemon d("/usr/bin/prlimit", {"--nofile=64:64", PORTWARDEN_BINARY, "-config", path_});
  ASSERT_GE(d.WaitForLine("HTTP server listening", 10s), 0) << d.Stderr();
  EXPECT_GE(d.WaitForLine("Descriptor limit is too small to serve many HTTP clients", 5s), 0) << d.Stderr();
  std::vector<std::unique_ptr<TcpClient>> idle;
  // Sixty held connections plus the daemon's own descriptors would use up the 64 if the server
  // accepted them without a cap.
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
  // Gives the server time to take in what it will of the connections before the reload needs
  // descriptors of its own.
  std::this_thread::sleep_for(300ms);
  d.Signal(SIGHUP);
  int hup = d.WaitForLine("Received SIGHUP", 5s);
  ASSERT_GE(hup, 0);
  EXPECT_GE(d.WaitForLine("msg=\"Configuration reloaded\"", 5s, hup), 0) << d.Stderr();
  // Timed while the idle clients are still connected, because the point is how soon a health check
  // gets past them.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/health").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // 7-13 s when the cap kept no reserve
  idle.clear();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
}

// Under tight address-space limits the daemon either starts or ends with a fatal
// line and status 1: never an abort.
TEST_F(LifecycleTest, ResourceFailuresAtStartAreFatalLines) {
  WriteConfig("");
  // Which of the limits is enough depends on the machine, so either outcome is accepted for each.
  // 70 MB is passed as 70 << 20, or 73,400,320 bytes.
  for (int mb : {70, 100, 150, 200}) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    Daemon d("/usr/bin/prlimit", {"--as=" + std::to_string(mb << 20), PORTWARDEN_BINARY, "-config", path_});
    // Wait returns -1 when the process is still running after the 5 s, which is taken to mean that
    // the start succeeded.
    int status = d.Wait(5s);
    if (status == -1) {  // it started: it must also stop as usual
      d.Signal(SIGTERM);
      status = d.Wait(35s);
      EXPECT_EQ(status, 0) << d.Stderr();
      continue;
    }
    EXPECT_EQ(status, 1) << d.Stderr();
    EXPECT_NE(d.Stderr().find("level=fatal"), std::string::npos) << d.Stderr();
  }
}

// A store that cannot be opened costs the persisted figures, not the monitoring.
TEST_F(LifecycleTest, UnusableStoreDoesNotStopTheDaemon) {
  // A regular file where the store's parent directory should be, so the path below it cannot be
  // created, not even by root.
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> damage;
    std::string line;
  } cases[] = {
      {"parent is a file", dir_ + "/file/db", [] {}, "Storage unavailable; running without persistence"},
      {"garbage MANIFEST", dir_ + "/state/db",
       [&] {
         for (const auto& e : std::filesystem::directory_iterator(dir_ + "/state/db")) {
           // Opening for output truncates, so the file's old content is replaced by the four
           // bytes.
           if (e.path().filename().string().rfind("MANIFEST", 0) == 0) std::ofstream(e.path()) << "junk";
         }
       },
       "Failed to open database; repairing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("storage: {enabled: true, path: " + c.path + "}\n");
    // The second case needs a real store first. That daemon is run to its end before the damage,
    // so that it cannot write the files again afterwards.
    if (c.path == dir_ + "/state/db") {  // a store to damage
      Daemon first(PORTWARDEN_BINARY, {"-config", path_});
      ASSERT_GE(first.WaitForLine("Storage opened", 10s), 0) << first.Stderr();
      first.Signal(SIGTERM);
      ASSERT_EQ(first.Wait(35s), 0);
    }
    c.damage();
    Daemon d(PORTWARDEN_BINARY, {"-config", path_});
    ASSERT_GE(d.WaitForLine("HTTP server listening", 10s), 0) << d.Stderr();
    int line = d.WaitForLine(c.line, 5s);
    ASSERT_GE(line, 0) << d.Stderr();
    // The message must have error level and name the configured path, so that an operator can tell
    // which store is meant.
    EXPECT_NE(d.Lines()[line].find("level=error"), std::string::npos);
    EXPECT_NE(d.Lines()[line].find(c.path), std::string::npos) << d.Lines()[line];
    std::string r;
    for (int i = 0; i < 100 && r.empty(); ++i) {
      r = Get("/metrics");
      if (r.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  }
}

// A daemon started while the store's volume is full runs without persistence, tries
// the store again at each sync interval, and persists once space is back.
TEST_F(LifecycleTest, AStoreOnAFullVolumeIsTriedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mnt = dir_ + "/vol";
  std::filesystem::create_directories(mnt);
  // The shell prints ok only if the mount succeeded; without it the test would go on to fill the
  // directory's own file system.
  ASSERT_EQ(testing::Shell("mount -t tmpfs -o size=1m tmpfs " + mnt + " && echo ok"), "ok\n");
  // The destructor also runs when an ASSERT leaves the test early. It is declared before the
  // daemon and therefore destroyed after it, yet still before TearDown removes the directory
  // around the mount point.
  struct Unmount {
    std::string m;
    ~Unmount() { testing::Shell("umount " + m); }
  } unmount{mnt};
  // cat writes until the 1 MiB volume has no space left; its error message is expected and
  // dropped.
  testing::Shell("cat /dev/zero > " + mnt + "/filler 2>/dev/null");
  // A sync interval of 1 s lets the retries happen within the test.
  WriteConfig("storage: {enabled: true, path: " + mnt + "/db, sync_interval: 1s}\n");
  Daemon d(PORTWARDEN_BINARY, {"-config", path_});
  ASSERT_GE(d.WaitForLine("HTTP server listening", 10s), 0) << d.Stderr();
  ASSERT_GE(d.WaitForLine("Storage unavailable; running without persistence", 5s), 0) << d.Stderr();
  std::this_thread::sleep_for(2500ms);  // tries that fail change nothing
  EXPECT_EQ(d.CountLines("persistence resumed"), 0);
  std::filesystem::remove(mnt + "/filler");
  const int resumed = d.WaitForLine("Storage available again; persistence resumed", 10s);
  ASSERT_GE(resumed, 0) << d.Stderr();
  EXPECT_NE(d.Lines()[resumed].find("level=info"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  EXPECT_EQ(d.CountLines("Failed to persist state"), 0) << d.Stderr();
  // The store's file on the volume shows that the database was really created there and not just
  // announced in the log.
  EXPECT_TRUE(std::filesystem::exists(mnt + "/db/CURRENT"));
}

}  // namespace
}  // namespace portwarden
