// The profiling routes: CPU profiles from gperftools' sampling profiler (readable by
// google-pprof), the tcmalloc heap sample, and thread reports (thread_stacks.h).
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef PORTWARDEN_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/hostport.h"
#include "core/mutex.h"
#include "health/pprof.h"
#include "health/thread_stacks.h"
#include "http/basic_auth.h"

namespace portwarden::health {
namespace {

using http::HttpRequest;
using http::HttpResponse;

// ---------------------------------------------------------------------------
// Helpers

int SecondsParam(const http::HttpRequest& req, int def) {
  // The first "seconds=" pair wins, and `def` is used when there is none. A malformed value gives
  // -1, which CheckSeconds turns into a 400. With "debug=1&seconds=5" the first round reads
  // "debug=1" and moves pos to 8, and the second reads "seconds=5" and returns 5.
  std::string q = req.query;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    std::string kv = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind("seconds=", 0) == 0) {
      std::string v = kv.substr(8);
      // At most six digits keep the value (up to 999999) within int, since atoi reports no
      // overflow. A sign or a space is refused too, so "-5" and "+5" both give -1.
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
      return std::atoi(v.c_str());
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return def;
}

// Sleeps until `d` passes or the server asks handlers to stop.
void SleepUnlessStopped(const http::HttpRequest& req, std::chrono::milliseconds d) {
  core::Mutex mu;
  std::condition_variable_any cv;
  core::LockGuard lock(mu);
  // Nothing notifies `cv` and the predicate stays false, so a spurious wakeup goes back to
  // waiting. Only the timeout or a stop request ends the wait.
  cv.wait_for(mu, req.stop, d, [] { return false; });
}

void Text(http::HttpResponse& resp, std::string body) {
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Bodies can carry thread names and the command line, so browsers are told to keep to the
  // declared plain text type.
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

void Binary(http::HttpResponse& resp, std::string body, const std::string& name) {
  resp.SetHeader("Content-Type", "application/octet-stream");
  resp.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  resp.body = std::move(body);
}

// Two flags, so that a CPU profile and a trace may run side by side, but not two of the same kind.
std::atomic<bool> g_cpu_profiling{false};
std::atomic<bool> g_tracing{false};

// Longest profile or trace: each holds a handler thread for its whole length.
constexpr int kMaxSeconds = 300;

// Holds `flag` for one profile or trace; held() is false when another one has it.
class OneAtATime {
 public:
  explicit OneAtATime(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    // Test and set in one step: of two requests arriving together, one finds false and takes the
    // flag, and the other ends with held_ false.
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~OneAtATime() {
    // A request that did not get the flag must leave it alone, or its 409 would let a third
    // request in while the first still runs.
    if (held_) flag_ = false;
  }
  // A copy would clear the flag when destroyed, while the original still counts on holding it.
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// Writes the 400 and returns false when `secs` is not a usable duration.
bool CheckSeconds(int secs, http::HttpResponse& resp) {
  // Takes in the -1 of a malformed parameter as well as a literal 0.
  if (secs <= 0) {
    http::WriteHttpError(resp, 400, "Bad Request: seconds must be a positive integer");
    return false;
  }
  if (secs > kMaxSeconds) {
    http::WriteHttpError(resp, 400, "Bad Request: seconds must be at most " + std::to_string(kMaxSeconds));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Routes

// Runs `fn` with standard error pointed at a file of its own, and returns what was
// written there. For library calls that print bare lines to standard error (the
// profiler's "PROFILE: interrupts/evictions/bytes = ..."), which would break the log
// stream; the daemon's log writes to a descriptor of its own, unaffected.
std::string CaptureStderr(const std::function<void()>& fn) {
  // Text already buffered belongs to the real standard error and has to leave before the
  // descriptor is switched.
  std::fflush(stderr);
  int tmp = ::memfd_create("portwarden-stderr", MFD_CLOEXEC);
  // The lowest number allowed is 3, so the saved copy cannot land on a standard descriptor that
  // happens to be closed.
  int saved = tmp >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  // Without a capture file `fn` still runs, since callers depend on its effect (stopping the
  // profiler); only the text is lost to them.
  if (saved < 0 || ::dup2(tmp, STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    if (tmp >= 0) ::close(tmp);
    fn();
    return "";
  }
  fn();
  // Pushes what `fn` left in the stdio buffer into the capture file; after the switch back it
  // would go to the real standard error.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Standard error shared its file offset with `tmp`, which now stands at the end of the text, so
  // a plain read would return nothing. pread reads from its own offset, starting at 0.
  for (off_t at = 0; (n = ::pread(tmp, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void CpuProfile(const http::HttpRequest& req, http::HttpResponse& resp, core::Logger* logger) {
  int secs = SecondsParam(req, 30);
  if (!CheckSeconds(secs, resp)) return;
  // Taken only after the duration is accepted, and held until the function returns, so the next
  // profile cannot start while this one's file is still being read.
  OneAtATime run(g_cpu_profiling);
  if (!run.held()) {
    return http::WriteHttpError(resp, 409, "Could not enable CPU profiling: a CPU profile is already in progress");
  }
  // Nothing is sent until the profile is over, so the deadline has to move by its whole length.
  req.ExtendWriteDeadline(std::chrono::seconds(secs));
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/portwarden-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return http::WriteHttpError(resp, 500, "Could not create the profile file");
  // Only the unique name is needed: the profiler opens the path itself.
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return http::WriteHttpError(resp, 500, "Could not enable CPU profiling");
  }
  // A stop request cuts the wait short; the steps below still run, so the profiler is stopped and
  // the file removed.
  SleepUnlessStopped(req, std::chrono::seconds(secs));
  const std::string said = CaptureStderr([] { ProfilerStop(); });
  // `seconds` is the length asked for, which a stop request may have shortened.
  if (logger && !said.empty()) logger->Info("CPU profile taken", {{"profiler", said}, {"seconds", secs}});
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    data = ss.str();
  }
  unlink(path);
  Binary(resp, std::move(data), "profile");
}

void Heap(const http::HttpRequest& req, http::HttpResponse& resp) {
#ifndef PORTWARDEN_NO_TCMALLOC
  if (req.query.find("debug=1") != std::string::npos) {
    // The buffer is filled with zeros and its size passed along; the text is then cut at its first
    // zero byte, so no padding reaches the client.
    std::string stats(64 * 1024, '\0');
    MallocExtension::instance()->GetStats(stats.data(), static_cast<int>(stats.size()));
    stats.resize(std::strlen(stats.c_str()));
    return Text(resp, std::move(stats));
  }
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  Binary(resp, std::move(sample), "heap");
#else
  (void)req;
  // mallinfo2 has size_t fields, where those of the older mallinfo are int and wrap on heaps of 2
  // GiB and more.
  struct mallinfo2 mi = mallinfo2();
  Text(resp, "heap statistics (glibc malloc)\narena " + std::to_string(mi.arena) + "\nin_use " +
                 std::to_string(mi.uordblks) + "\nfree " + std::to_string(mi.fordblks) + "\nmmap " +
                 std::to_string(mi.hblkhd) + "\n");
#endif
}

}  // namespace

Released ReleaseFreeMemory() {
  Released r;
#ifndef PORTWARDEN_NO_TCMALLOC
  MallocExtension* m = MallocExtension::instance();
  // Read on both sides of the release, so the difference is roughly what went back; other threads
  // may allocate or free in between. Without tcmalloc both fields stay 0.
  m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &r.free_before);
  m->ReleaseFreeMemory();
  m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &r.free_after);
#endif
  return r;
}

namespace {

void Cmdline(const http::HttpRequest&, http::HttpResponse& resp) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // The kernel ends each argument with a zero byte. Only the last one is dropped: "a\0b\0" becomes
  // "a\0b", and the separators stay in the reply.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  Text(resp, s);
}

// The symbol lookup protocol google-pprof speaks: GET tells that symbols are
// available; POST a list of addresses joined by '+', get "address name" lines.
void Symbol(const http::HttpRequest& req, http::HttpResponse& resp) {
  if (req.method != "POST") return Text(resp, "num_symbols: 1\n");
  std::string out;
  // A POST with an empty body may carry its addresses in the query instead.
  std::string body = req.body.empty() ? req.query : req.body;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t plus = body.find('+', pos);
    std::string tok = body.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    if (!tok.empty()) {
      // Base 0 goes by the prefix: "0x10" is read as 16, and "10" as decimal ten.
      void* addr = reinterpret_cast<void*>(std::strtoull(tok.c_str(), nullptr, 0));
      Dl_info info{};
      // dladdr knows only dynamic symbols; an address without a name gets no line, so the reply
      // can be shorter than the request.
      if (dladdr(addr, &info) && info.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // The address is echoed exactly as it was sent, so the client can match lines to its
        // request. A name that does not demangle, such as that of a C function, is given raw.
        out += tok + "\t" + (status == 0 && dem ? dem : info.dli_sname) + "\n";
        std::free(dem);
      }
    }
    if (plus == std::string::npos) break;
    pos = plus + 1;
  }
  Text(resp, out);
}

// A title line with the number of threads shown, then each thread's header and stack.
void ThreadReport(http::HttpResponse& resp, const std::string& title, bool blocked_only) {
  // Built before the title, which needs the final count of threads that passed the filter.
  std::string body;
  int n = 0;
  for (const auto& t : SnapshotThreads()) {
    // 'S' is an interruptible sleep and 'D' an uninterruptible one, as /proc reports them.
    if (blocked_only && t.state != 'S' && t.state != 'D') continue;
    ++n;
    body += ThreadHeader(t);
    AppendStack(body, t);
    body.push_back('\n');
  }
  Text(resp, title + std::to_string(n) + "\n\n" + body);
}

void Threads(const http::HttpRequest&, http::HttpResponse& resp) { ThreadReport(resp, "threads: ", false); }

// The creation stack of a thread is not recorded anywhere; what is known is each
// operating-system thread with its name and where it stands now.
void ThreadCreate(const http::HttpRequest&, http::HttpResponse& resp) {
  ThreadReport(resp, "threadcreate profile: total ", false);
}

// Threads sleeping in the kernel (waiting on a lock, a condition or I/O), each with
// the kernel wait channel and the stack it is blocked in.
void Block(const http::HttpRequest&, http::HttpResponse& resp) { ThreadReport(resp, "blocked threads: ", true); }

// A wall-clock sample of every thread's stack, 100 times a second.
void Trace(const http::HttpRequest& req, http::HttpResponse& resp) {
  int secs = SecondsParam(req, 1);
  if (!CheckSeconds(secs, resp)) return;
  OneAtATime run(g_tracing);
  if (!run.held()) return http::WriteHttpError(resp, 409, "Could not start a trace: a trace is already in progress");
  req.ExtendWriteDeadline(std::chrono::seconds(secs));
  std::map<std::string, int> counts;  // thread name + stack -> samples
  int samples = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < end && !req.stop.stop_requested()) {
    for (const auto& t : SnapshotThreads()) {
      // Threads with the same name and stack share one key, so a count can exceed the number of
      // samples: four such workers seen in 90 samples count 360.
      std::string key = "[" + t.name + "]\n";
      AppendStack(key, t);
      ++counts[key];
    }
    ++samples;
    // The pause comes on top of the time the snapshot takes, so 100 samples a second is the upper
    // limit.
    SleepUnlessStopped(req, std::chrono::milliseconds(10));
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (auto& [k, v] : counts) sorted.emplace_back(v, k);
  // Most frequent stacks first; the order among equal counts is not fixed.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out = "trace: " + std::to_string(samples) + " samples over " + std::to_string(secs) + "s\n\n";
  for (const auto& [n, stack] : sorted) out += std::to_string(n) + " samples of thread " + stack + "\n";
  Text(resp, out);
}

struct Profile {
  const char* name;
  const char* description;
};

// Feeds the index page only: a new route needs its own Handle call in RegisterDebugEndpoints, and
// an entry here to be listed.
constexpr Profile kProfiles[] = {
    {"block", "Threads blocked in the kernel, with the stacks they wait in"},
    {"cmdline", "The command line of the process"},
    {"heap", "A sample of live heap allocations (tcmalloc; ?debug=1 for statistics)"},
    {"profile", "CPU profile over ?seconds= (default 30), for google-pprof"},
    {"symbol", "Symbol names of program addresses (google-pprof protocol)"},
    {"threadcreate", "Every operating-system thread with its current stack"},
    {"threads", "Stack traces of all threads of the process"},
    {"trace", "Wall-clock samples of every thread's stack over ?seconds= (default 1)"},
};

void Index(const http::HttpRequest&, http::HttpResponse& resp) {
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n";
  for (const auto& p : kProfiles) {
    // The links are relative and resolve only because the page's path ends in a slash. Names and
    // descriptions go in unescaped, so they must stay plain constants without HTML characters.
    html +=
        std::string("<tr><td><a href=\"") + p.name + "\">" + p.name + "</a></td><td>" + p.description + "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.body = std::move(html);
}

}  // namespace

void RegisterDebugEndpoints(http::Router& routes, const PprofConfig& config) {
  // Shared ownership: the handler given to `routes` holds the pointer, so the inner router
  // outlives this function.
  auto inner = std::make_shared<http::Router>();
  inner->Handle("/debug/pprof/", Index);
  inner->Handle("/debug/pprof/cmdline", Cmdline);
  // Only the pointer is copied, so the logger must outlive the routes.
  inner->Handle("/debug/pprof/profile", [logger = config.logger](const http::HttpRequest& q, http::HttpResponse& r) {
    CpuProfile(q, r, logger);
  });
  inner->Handle(kSymbolPath, Symbol, {"GET", "HEAD", "POST"});  // google-pprof posts addresses
  inner->Handle("/debug/pprof/trace", Trace);
  inner->Handle("/debug/pprof/heap", Heap);
  inner->Handle("/debug/pprof/threads", Threads);
  inner->Handle("/debug/pprof/threadcreate", ThreadCreate);
  inner->Handle("/debug/pprof/block", Block);
  // Sits behind the access check like the rest, so a refused client gets 401 or 403 for an unknown
  // name, not this 404.
  inner->HandlePrefix("/debug/pprof/", [](const http::HttpRequest&, http::HttpResponse& r) {
    http::WriteHttpError(r, 404, "Unknown profile");
  });
  // The inner routes hold each path to its methods.
  routes.HandlePrefix(
      "/debug/pprof/",
      PprofAuthMiddleware(config, [inner](const http::HttpRequest& q, http::HttpResponse& r) { inner->Serve(q, r); }),
      {"GET", "HEAD", "POST"});
}

http::HttpHandler PprofAuthMiddleware(const PprofConfig& config, http::HttpHandler inner) {
  // The settings are copied into the handler, so changing `config` later has no effect on routes
  // already registered.
  return [config, inner = std::move(inner)](const http::HttpRequest& req, http::HttpResponse& resp) {
    if (config.local_only) {
      std::string host, port;
      // An address that cannot be split is refused, not taken as local.
      if (!core::SplitHostPort(req.remote_addr, host, port)) {
        return http::WriteHttpError(resp, 403, "Forbidden");
      }
      if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
        return http::WriteHttpError(resp, 403, "Forbidden: pprof access restricted to localhost");
      }
    }
    // An empty auth_user turns the password check off. On failure CheckBasicAuth has already
    // written the 401, so returning is enough.
    if (!config.auth_user.empty() && !http::CheckBasicAuth(req, resp, config.auth_user, config.auth_pass, "pprof")) {
      return;
    }
    inner(req, resp);
  };
}

}  // namespace portwarden::health
