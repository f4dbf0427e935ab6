// The client commands (customer, top) against servers that are not the daemon: one
// whose answers carry terminal control sequences, one that streams without end, one
// that accepts and never answers. Runs the real binary (top under tmux).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/net.h"
#include "support/shell.h"

namespace portwarden {
namespace {

using namespace std::chrono_literals;

// Terminal commands an answer can carry: a window title, a colour, a cursor move, and
// leaving the alternate screen.
const std::string kHostile =
    "\x1b]0;PWNED\x07\x1b[31mred\x1b[10;10Hmoved\x1b[?1049l\xc2\x9b"
    "2J";

// A loopback server that answers every request by `answer(path, fd)`, each connection
// on a thread of its own.
class FakeServer {
 public:
  using Answer = std::function<void(const std::string& path, int fd)>;
  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([this, c] {
          std::string req;
          char buf[4096];
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
          }
          const size_t sp = req.find(' ');
          const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
          if (!stop) answer_(path, c);
          ::close(c);
        });
      }
    });
  }
  ~FakeServer() {
    stop = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accept_.joinable()) accept_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  static bool Stopped(const std::atomic<bool>& s) { return s.load(); }
  std::atomic<bool> stop{false};

  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  static void Json(int fd, int status, const std::string& body) {
    Send(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

 private:
  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// The JSON text of a string holding `raw` (control characters as \u escapes, as a
// JSON encoder writes them; the C1 byte pair as is).
std::string JsonString(const std::string& raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool HasControl(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

// Every text of the answer (key, value, error) reaches the terminal with its control
// characters escaped, on both outputs and in both forms.
TEST(ConsoleTest, CustomerPrintsNoTerminalCommands) {
  FakeServer server([](const std::string& path, int fd) {
    if (path.find("/flows") != std::string::npos) {
      FakeServer::Json(fd, 500, "{\"error\":" + JsonString("flows " + kHostile) + "}");
    } else if (path.find("10.0.0.9") != std::string::npos) {
      FakeServer::Json(fd, 404, "{\"error\":" + JsonString("not tracked " + kHostile) + "}");
    } else {
      FakeServer::Json(fd, 200, "{" + JsonString("key " + kHostile) + ":" + JsonString("value " + kHostile) + "}");
    }
  });
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"figures", {"customer", "10.0.0.5"}, 0},
      {"figures as JSON", {"customer", "10.0.0.5", "-json"}, 0},
      {"not tracked", {"customer", "10.0.0.9"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-config", "/nonexistent/config.yaml", "-addr", server.addr()});
    testing::Daemon cmd(PORTWARDEN_BINARY, args);
    EXPECT_EQ(cmd.Wait(10s), c.status) << cmd.Stderr();
    const std::string all = cmd.Stdout() + cmd.Stderr();
    EXPECT_FALSE(HasControl(all)) << all;
    EXPECT_NE(all.find("PWNED"), std::string::npos) << all;  // shown, as text
  }
}

// The lookup against answers that are not the journal's: text with terminal
// commands is shown escaped; an answer of another shape ends with an error, never a
// crash; an error answer is reported.
TEST(ConsoleTest, LookupPrintsNoTerminalCommandsAndSurvivesOddAnswers) {
  FakeServer server([](const std::string& path, int fd) {
    if (path.find("port=1&") != std::string::npos) {
      FakeServer::Json(fd, 200,
                       "{\"verdict\":" + JsonString("unique " + kHostile) + ",\"intervals\":[{\"customer\":" +
                           JsonString(kHostile) + ",\"start\":\"s\",\"end\":null,\"flags\":[" + JsonString(kHostile) +
                           "]}],\"gaps\":[{\"reason\":" + JsonString(kHostile) + "}]}");
    } else if (path.find("port=2&") != std::string::npos) {
      FakeServer::Json(fd, 200, "{\"verdict\":\"unique\",\"intervals\":[1,\"x\"],\"gaps\":7}");
    } else {
      FakeServer::Json(fd, 400, "{\"error\":" + JsonString("bad " + kHostile) + "}");
    }
  });
  struct Case {
    const char* name;
    std::string port;
    int status;
  } cases[] = {{"hostile text", "1", 0}, {"another shape", "2", 1}, {"an error", "3", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Daemon cmd(PORTWARDEN_BINARY, {"lookup", "198.51.100.7", c.port, "2026-12-14T10:02:17Z", "-config",
                                            "/nonexistent/config.yaml", "-addr", server.addr()});
    EXPECT_EQ(cmd.Wait(10s), c.status) << cmd.Stderr();
    const std::string all = cmd.Stdout() + cmd.Stderr();
    EXPECT_FALSE(HasControl(all)) << all;
    EXPECT_EQ(all.find("terminate"), std::string::npos) << all;
  }
}

// A server that streams an endless body: the command stops at a few MiB with an error
// of its own, never a daemon's message or an allocation failure.
TEST(ConsoleTest, CustomerRefusesAnEndlessAnswer) {
  FakeServer server([&](const std::string&, int fd) {
    FakeServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"x\":\"");
    const std::string chunk(64 * 1024, 'a');
    for (int i = 0; i < 100000; ++i) {  // 6 GiB at most
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  testing::Daemon cmd(PORTWARDEN_BINARY,
                      {"customer", "10.0.0.5", "-config", "/nonexistent/config.yaml", "-addr", server.addr()});
  EXPECT_EQ(cmd.Wait(30s), 1);
  EXPECT_NE(cmd.Stderr().find("larger than 8 MiB"), std::string::npos) << cmd.Stderr();
  EXPECT_EQ(cmd.Stderr().find("level="), std::string::npos) << cmd.Stderr();
}

class TopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux not installed";
    tmux_ = "tmux -L pwcon" + std::to_string(::getpid()) + " ";
    testing::Shell(tmux_ + "new-session -d -s t -x 100 -y 24 'bash --norc --noprofile'");
  }
  void TearDown() override {
    if (!tmux_.empty()) testing::Shell(tmux_ + "kill-server");
  }
  std::string Screen() { return testing::Shell(tmux_ + "capture-pane -p -t t"); }
  std::string Pane(const std::string& format) { return testing::Shell(tmux_ + "display -p -t t '" + format + "'"); }
  void RunTop(const std::string& addr) {
    testing::Shell(tmux_ + "send-keys -t t '" PORTWARDEN_BINARY " top -config /nonexistent -addr " + addr +
                   "; echo EXIT=$?' Enter");
  }
  bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
  std::string tmux_;
};

// A server that accepts and never answers: q, and a SIGTERM, end top at once, not
// when the request gives up.
TEST_F(TopTest, QuitsAtOnceWhileARequestHangs) {
  std::atomic<bool> release{false};
  FakeServer server([&](const std::string&, int) {
    while (!release.load()) std::this_thread::sleep_for(10ms);
  });
  for (const char* how : {"q", "SIGTERM"}) {
    SCOPED_TRACE(how);
    testing::Shell(tmux_ + "send-keys -t t clear Enter");
    RunTop(server.addr());
    ASSERT_TRUE(Eventually([&] { return Screen().find("portwarden top") != std::string::npos; }, 10s)) << Screen();
    std::this_thread::sleep_for(500ms);  // the request is hanging now
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "q") {
      testing::Shell(tmux_ + "send-keys -t t q");
    } else {
      // Only this test's top: others may be running beside it.
      testing::Shell("pkill -TERM -f '" PORTWARDEN_BINARY " top -config /nonexistent -addr " + server.addr() + "$'");
    }
    ASSERT_TRUE(Eventually([&] { return Screen().find("EXIT=0") != std::string::npos; }, 10s)) << Screen();
    // The request's own limit is 5 s; a quit waits for nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
  release = true;
}

// A server whose answer carries terminal commands: while top shows it, the pane keeps
// its title and its alternate screen, and nothing is drawn outside top's rows.
TEST_F(TopTest, ShowsNoTerminalCommandsFromTheAnswer) {
  FakeServer server([](const std::string&, int fd) {
    FakeServer::Json(fd, 200,
                     "{\"gateway\":" + JsonString("gw " + kHostile) +
                         ",\"customers\":[{\"customer_ip\":" + JsonString("10.0.0.1" + kHostile) + "}]}");
  });
  const std::string title = Pane("#{pane_title}");
  RunTop(server.addr());
  ASSERT_TRUE(Eventually([&] { return Screen().find("PWNED") != std::string::npos; }, 10s)) << Screen();
  EXPECT_EQ(Pane("#{pane_title}"), title);
  EXPECT_EQ(Pane("#{alternate_on}"), "1\n");
  EXPECT_NE(Screen().find("\\x1b[10;10Hmoved"), std::string::npos) << Screen();  // as text, in its row
  testing::Shell(tmux_ + "send-keys -t t q");
  EXPECT_TRUE(Eventually([&] { return Screen().find("EXIT=0") != std::string::npos; }, 10s)) << Screen();
}

// Curses reads the arrows in the form the terminal sends them (here the application
// form, which it asks the terminal for), and a taller window lists more customers.
TEST_F(TopTest, ArrowsSelectAndATallerWindowListsMore) {
  FakeServer server([](const std::string& path, int fd) {
    if (path.find("/flows") != std::string::npos) {
      FakeServer::Json(fd, 200, R"({"flows":1,"ports":1,"source":"table","filter":"none","groups":[]})");
      return;
    }
    std::string list;
    for (int i = 1; i <= 60; ++i)
      list += (i > 1 ? ",{\"customer_ip\":\"10.0.0." : "{\"customer_ip\":\"10.0.0.") + std::to_string(i) + "\"}";
    FakeServer::Json(fd, 200, "{\"gateway\":\"gw\",\"customers\":[" + list + "]}");
  });
  auto listed = [&] {
    const std::string screen = Screen();
    size_t n = 0;
    for (size_t at = 0; (at = screen.find("10.0.0.", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  RunTop(server.addr());
  ASSERT_TRUE(Eventually([&] { return listed() > 10; }, 10s)) << Screen();
  const size_t before = listed();
  testing::Shell(tmux_ + "resize-window -t t -y 40");
  EXPECT_TRUE(Eventually([&] { return listed() >= before + 16; }, 10s)) << before << "\n" << Screen();
  testing::Shell(tmux_ + "send-keys -t t Down Down Enter");
  EXPECT_TRUE(Eventually([&] { return Screen().find("flows of 10.0.0.3\n") != std::string::npos; }, 10s)) << Screen();
  testing::Shell(tmux_ + "send-keys -t t q");
  EXPECT_TRUE(Eventually([&] { return Screen().find("EXIT=0") != std::string::npos; }, 10s)) << Screen();
}

}  // namespace
}  // namespace portwarden
