/*
 * Calls the health, readiness and profiling handlers directly, with hand-built requests and no
 * socket. Fake checkers supply the connection state, buffer usage and customer counts, and most
 * bodies are compared whole once the time stamp is replaced. The pprof tests set remote_addr
 * themselves because access depends on it. The last two use a second thread, one to overlap two
 * traces and one to hold back a stack signal.
 */
#include "health/endpoints.h"
#include "health/pprof.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <regex>

namespace portwarden::health {
namespace {

// The handler keeps a pointer to this object, so a field changed between calls shows in the next
// response. Usage is a fraction: 0.5 is reported as 50 percent.
struct FakeSource : ConnectionChecker {
  bool connected = true;
  double usage = 0;
  double GetBufferUsage() const override { return usage; }
  bool IsConnected() const override { return connected; }
};

struct FakeStats : StatsChecker {
  std::optional<stats::ManagerStatus> GetStatus() const override { return stats::ManagerStatus{42, 16, 100000}; }
};

http::HttpResponse Call(const Handler& h, bool ready) {
  http::HttpRequest req;
  http::HttpResponse resp;
  ready ? h.Ready(req, resp) : h.Health(req, resp);
  return resp;
}

// The body with its time stamp replaced, for exact comparison.
std::string Stable(const std::string& body) {
  static const std::regex kTs(R"re("timestamp":"[^"]+")re");
  return std::regex_replace(body, kTs, "\"timestamp\":\"T\"");
}

TEST(HealthTest, Bodies) {
  FakeSource src;
  FakeStats st;
  Handler h(&src, &st);
  h.WithVersion("0.6.1");
  // Usage of 0.9 is still healthy and 0.95 is a warning. A warning keeps status 200; a lost
  // connection gives 503, and its "unhealthy" outranks the warning in the overall status.
  struct Case {
    bool connected;
    double usage;
    int code;
    std::string body;
  } cases[] = {
      {true, 0.5, 200,
       R"({"status":"healthy","version":"0.6.1","api_version":"v1","timestamp":"T","checks":{"event_buffer":{"status":"healthy","details":{"usage_percent":50}},"netlink":{"status":"healthy"}},"details":{"stats":{"TotalCustomers":42,"NumShards":16,"MaxCustomers":100000}}})"},
      {true, 0.9, 200,
       R"({"status":"healthy","version":"0.6.1","api_version":"v1","timestamp":"T","checks":{"event_buffer":{"status":"healthy","details":{"usage_percent":90}},"netlink":{"status":"healthy"}},"details":{"stats":{"TotalCustomers":42,"NumShards":16,"MaxCustomers":100000}}})"},
      {true, 0.95, 200,
       R"({"status":"warning","version":"0.6.1","api_version":"v1","timestamp":"T","checks":{"event_buffer":{"status":"warning","message":"Event buffer usage high","details":{"usage_percent":95}},"netlink":{"status":"healthy"}},"details":{"stats":{"TotalCustomers":42,"NumShards":16,"MaxCustomers":100000}}})"},
      {false, 0.95, 503,
       R"({"status":"unhealthy","version":"0.6.1","api_version":"v1","timestamp":"T","checks":{"event_buffer":{"status":"warning","message":"Event buffer usage high","details":{"usage_percent":95}},"netlink":{"status":"unhealthy","message":"Not connected to netlink"}},"details":{"stats":{"TotalCustomers":42,"NumShards":16,"MaxCustomers":100000}}})"},
  };
  for (const auto& c : cases) {
    src.connected = c.connected;
    src.usage = c.usage;
    auto r = Call(h, false);
    EXPECT_EQ(r.status, c.code) << c.usage;
    // The handler ends its body with a newline, which the raw strings in the table leave out.
    EXPECT_EQ(Stable(r.body), c.body + "\n");
  }
  // Checks the time stamp in the raw body, since Stable() hides it above. The fraction is
  // optional.
  auto r = Call(h, false);
  EXPECT_TRUE(std::regex_search(
      r.body, std::regex(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re")));
  // Expects the content type to be the first header set.
  EXPECT_EQ(r.headers[0].second, "application/json");
}

TEST(HealthTest, Ready) {
  FakeSource src;
  FakeStats st;
  Handler h(&src, &st);
  auto up = Call(h, true);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(Stable(up.body),
            R"({"ready":true,"stats":{"TotalCustomers":42,"NumShards":16,"MaxCustomers":100000},"timestamp":"T"})"
            "\n");
  src.connected = false;
  auto down = Call(h, true);
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("\"ready\":false"), std::string::npos);
  // No event source at all reads as not connected; the version defaults to "unknown".
  Handler bare(nullptr, nullptr);
  auto b = Call(bare, false);
  EXPECT_EQ(b.status, 503);
  EXPECT_NE(b.body.find("\"version\":\"unknown\""), std::string::npos);
  // Without a stats checker the details block is left out, not written empty.
  EXPECT_EQ(b.body.find("\"details\":{\"stats\""), std::string::npos);
}

TEST(PprofAuthTest, LocalOnlyThenCredentials) {
  // The wrapped handler answers "ok", so that body shows the request got past the checks.
  auto h = PprofAuthMiddleware(PprofConfig{true, "ops", "pw"},
                               [](const http::HttpRequest&, http::HttpResponse& r) { r.body = "ok"; });
  auto call = [&](std::string remote, std::string auth) {
    http::HttpRequest req;
    req.remote_addr = std::move(remote);
    // Empty auth means no Authorization header at all, not a header with an empty value.
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    http::HttpResponse resp;
    h(req, resp);
    return resp;
  };
  const std::string good = "Basic b3BzOnB3";  // ops:pw
  // The address is checked before the credentials: correct ones do not help a remote caller.
  auto far = call("192.0.2.10:4000", good);
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, "Forbidden: pprof access restricted to localhost\n");
  // A remote address without host and port is refused as well, with a shorter message.
  EXPECT_EQ(call("garbage", good).body, "Forbidden\n");
  auto noauth = call("127.0.0.1:4000", "");
  EXPECT_EQ(noauth.status, 401);
  bool realm = false;
  for (const auto& [k, v] : noauth.headers) realm = realm || (k == "WWW-Authenticate" && v == "Basic realm=\"pprof\"");
  EXPECT_TRUE(realm);
  EXPECT_EQ(call("127.0.0.1:4000", good).body, "ok");
  EXPECT_EQ(call("[::1]:4000", good).body, "ok");
}

// The profiling routes hold a handler thread for as long as they run: their length is
// capped, and one trace runs at a time, like the CPU profile.
TEST(PprofRoutesTest, LengthCapAndOneTraceAtATime) {
  http::Router routes;
  // With an empty user and password, local requests need no Authorization header; get() below
  // sends none.
  RegisterDebugEndpoints(routes, PprofConfig{true, "", ""});
  auto get = [&](const std::string& target) {
    http::HttpRequest req;
    req.method = "GET";
    req.path = target.substr(0, target.find('?'));
    // The case without a question mark needs its own branch: npos + 1 wraps to 0, and substr(0)
    // would return the whole target as the query.
    req.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    req.target = target;
    req.remote_addr = "127.0.0.1:5000";
    http::HttpResponse resp;
    routes.Serve(req, resp);
    return resp;
  };
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/debug/pprof/trace?seconds=301", 400, "Bad Request: seconds must be at most 300\n"},
      {"/debug/pprof/profile?seconds=999999", 400, "Bad Request: seconds must be at most 300\n"},
      {"/debug/pprof/trace?seconds=0", 400, "Bad Request: seconds must be a positive integer\n"},
  };
  // Each of these must be refused at once; a length that was accepted would hold this thread for
  // that many seconds.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  http::HttpResponse first;
  std::thread t([&] { first = get("/debug/pprof/trace?seconds=2"); });
  // Gives the other thread time to start its 2-second trace and leaves about 1.5 seconds in which
  // the second request must collide with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = get("/debug/pprof/trace?seconds=1");
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Could not start a trace: a trace is already in progress\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(get("/debug/pprof/trace?seconds=1").status, 200);  // free again
}

// A thread that does not take the stack signal in time yields no stack; the signal
// it takes later does nothing (the capture has moved on), and later captures of that
// thread and the others are whole.
TEST(PprofRoutesTest, LateStackSignalsAreHarmless) {
  http::Router routes;
  RegisterDebugEndpoints(routes, PprofConfig{true, "", ""});
  auto threads = [&] {
    http::HttpRequest req;
    req.method = "GET";
    req.path = req.target = "/debug/pprof/threads";
    req.remote_addr = "127.0.0.1:5000";
    http::HttpResponse resp;
    routes.Serve(req, resp);
    return resp.body;
  };
  // Cuts out one thread's part of the listing, from its bracketed name to the next blank line. For
  // the last part find() returns npos, and substr then stops at the end of the text. An unknown
  // name gives an empty string.
  auto section = [](const std::string& body, const std::string& name) {
    size_t at = body.find("[" + name + "]");
    if (at == std::string::npos) return std::string();
    return body.substr(at, body.find("\n\n", at) - at);
  };
  threads();  // installs the handler
  // Keeps the two threads in step: 1 means the signal is blocked, 2 lets the thread unblock it, 3
  // means it has been unblocked, and 4 lets the thread end.
  std::atomic<int> step{0};
  std::thread blocked([&] {
    // section() finds the thread by this name; Linux allows at most 15 characters.
    pthread_setname_np(pthread_self(), "pw-blocked");
    sigset_t set;
    sigemptyset(&set);
    // Must be the signal the capture sends; with another one blocked, the thread would deliver its
    // stack and the first check would fail.
    sigaddset(&set, SIGRTMIN + 3);
    // The mask belongs to this thread alone, so the other threads still answer the capture.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    step = 1;
    while (step < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the pending signal arrives now
    step = 3;
    while (step < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (step < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string first = threads();
  // Stack frames are listed on lines that start with "#" and a tab, so none may appear while the
  // signal is blocked.
  EXPECT_EQ(section(first, "pw-blocked").find("#\t"), std::string::npos) << section(first, "pw-blocked");
  // Set only after the first capture has returned, so the signal is late for certain. A pending
  // signal is delivered before pthread_sigmask returns, so by step 3 it has been handled.
  step = 2;
  while (step < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Repeated, because a late signal that upset the capture state might only show in a later round.
  for (int i = 0; i < 3; ++i) {
    std::string later = threads();
    EXPECT_NE(section(later, "pw-blocked").find("#\t"), std::string::npos) << later;
  }
  step = 4;
  blocked.join();
}

}  // namespace
}  // namespace portwarden::health
