// The profiling routes: CPU profiles from gperftools' sampling profiler (readable by
// google-pprof), the tcmalloc heap sample, and thread stacks taken by signalling each
// thread of the process in turn.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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
#include <mutex>
#include <sstream>
#include <thread>

#include "core/hostport.h"
#include "core/mutex.h"
#include "health/pprof.h"
#include "http/basic_auth.h"

namespace portwarden::health {
namespace {

using http::HttpRequest;
using http::HttpResponse;

constexpr int kMaxFrames = 64;

// ---------------------------------------------------------------------------
// Thread stacks

// One capture at a time uses the one slot, which lives as long as the process, so a
// handler can never write into memory that is not the slot. Each capture has a
// generation, sent with the signal; the slot's state is the generation and a phase:
// open (the capturer waits), writing (a handler claimed it), done, or closed (the
// capturer gave up). A handler writes only after claiming its own generation while it
// is open; a signal delivered late finds another generation or a closed slot and does
// nothing. The capturer reuses the slot only once no handler is writing.
enum Phase : uint64_t { kOpen = 0, kWriting = 1, kDone = 2, kClosed = 3 };

struct StackSlot {
  std::atomic<uint64_t> state{kClosed};  // generation << 2 | phase
  void* frames[kMaxFrames];
  int depth = 0;
};

StackSlot g_slot;
uint64_t g_generation = 0;  // under g_stack_mu

void OnStackSignal(int, siginfo_t* info, void*) {
  const auto gen = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
  uint64_t open = gen << 2 | kOpen;
  if (!g_slot.state.compare_exchange_strong(open, gen << 2 | kWriting, std::memory_order_acq_rel)) return;
  g_slot.depth = backtrace(g_slot.frames, kMaxFrames);
  g_slot.state.store(gen << 2 | kDone, std::memory_order_release);
}

int StackSignal() { return SIGRTMIN + 3; }

std::once_flag g_stack_setup;
core::Mutex g_stack_mu;  // one capture at a time

void SetupStackSignal() {
  std::call_once(g_stack_setup, [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, outside any signal handler
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

// The stack of thread `tid`, by signalling it; empty when it does not answer within
// 100 ms (it blocks the signal, or is stopped). Called under g_stack_mu.
std::vector<void*> CaptureStack(pid_t pid, pid_t tid) {
  const uint64_t gen = ++g_generation;
  g_slot.state.store(gen << 2 | kOpen, std::memory_order_release);
  siginfo_t info{};
  info.si_signo = StackSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = pid;
  info.si_uid = getuid();
  info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(gen));
  if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, StackSignal(), &info) == 0) {
    for (int i = 0; i < 200 && (g_slot.state.load(std::memory_order_acquire) & 3) != kDone; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  // Close the slot; a handler already writing is let finish first.
  uint64_t open = gen << 2 | kOpen;
  if (!g_slot.state.compare_exchange_strong(open, gen << 2 | kClosed, std::memory_order_acq_rel)) {
    while ((g_slot.state.load(std::memory_order_acquire) & 3) == kWriting) std::this_thread::yield();
  }
  std::vector<void*> frames;
  if (g_slot.state.load(std::memory_order_acquire) == (gen << 2 | kDone)) {
    frames.assign(g_slot.frames, g_slot.frames + g_slot.depth);
  }
  g_slot.state.store(gen << 2 | kClosed, std::memory_order_release);
  return frames;
}

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';
  std::string wchan;
  std::vector<void*> frames;
  bool via_signal = false;  // the first frames are the handler and the signal trampoline
};

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Every thread's current stack; `with_stacks` false reads only names and states.
std::vector<ThreadInfo> SnapshotThreads(bool with_stacks = true) {
  SetupStackSignal();
  core::LockGuard lock(g_stack_mu);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t pid = getpid();
  std::vector<ThreadInfo> out;
  for (pid_t tid : ThreadIds()) {
    ThreadInfo t;
    t.tid = tid;
    std::string base = "/proc/self/task/" + std::to_string(tid);
    t.name = ReadSmallFile(base + "/comm");
    std::string stat = ReadSmallFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) t.state = stat[close + 2];
    t.wchan = ReadSmallFile(base + "/wchan");
    if (with_stacks) {
      if (tid == self) {
        void* frames[kMaxFrames];
        t.frames.assign(frames, frames + backtrace(frames, kMaxFrames));
      } else {
        t.frames = CaptureStack(pid, tid);
        t.via_signal = true;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string Symbolize(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) && info.dli_sname) {
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && dem ? dem : info.dli_sname;
    std::free(dem);
    char off[32];
    std::snprintf(off, sizeof off, "+0x%lx",
                  static_cast<unsigned long>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)));
    return name + off;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", addr);
  std::string s = buf;
  if (info.dli_fname) s += std::string(" in ") + info.dli_fname;
  return s;
}

void AppendStack(std::string& out, const ThreadInfo& t) {
  const std::vector<void*>& frames = t.frames;
  size_t start = t.via_signal ? 2 : 1;  // the capturing frames themselves
  for (size_t i = std::min(start, frames.size()); i < frames.size(); ++i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "#\t%p\t", frames[i]);
    out += addr;
    out += Symbolize(frames[i]);
    out.push_back('\n');
  }
}

std::string ThreadHeader(const ThreadInfo& t) {
  std::string s = "thread " + std::to_string(t.tid) + " [" + t.name + "] state=" + std::string(1, t.state);
  if (!t.wchan.empty() && t.wchan != "0") s += " wchan=" + t.wchan;
  return s + "\n";
}

// ---------------------------------------------------------------------------
// Helpers

int SecondsParam(const http::HttpRequest& req, int def) {
  std::string q = req.query;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    std::string kv = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind("seconds=", 0) == 0) {
      std::string v = kv.substr(8);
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
  cv.wait_for(mu, req.stop, d, [] { return false; });
}

void Text(http::HttpResponse& resp, std::string body) {
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

void Binary(http::HttpResponse& resp, std::string body, const std::string& name) {
  resp.SetHeader("Content-Type", "application/octet-stream");
  resp.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  resp.body = std::move(body);
}

std::atomic<bool> g_cpu_profiling{false};
std::atomic<bool> g_tracing{false};

// Longest profile or trace: each holds a handler thread for its whole length.
constexpr int kMaxSeconds = 300;

// Holds `flag` for one profile or trace; held() is false when another one has it.
class OneAtATime {
 public:
  explicit OneAtATime(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~OneAtATime() {
    if (held_) flag_ = false;
  }
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// Writes the 400 and returns false when `secs` is not a usable duration.
bool CheckSeconds(int secs, http::HttpResponse& resp) {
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
  std::fflush(stderr);
  int tmp = ::memfd_create("portwarden-stderr", MFD_CLOEXEC);
  int saved = tmp >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (saved < 0 || ::dup2(tmp, STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    if (tmp >= 0) ::close(tmp);
    fn();
    return "";
  }
  fn();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(tmp, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void CpuProfile(const http::HttpRequest& req, http::HttpResponse& resp, core::Logger* logger) {
  int secs = SecondsParam(req, 30);
  if (!CheckSeconds(secs, resp)) return;
  OneAtATime run(g_cpu_profiling);
  if (!run.held()) {
    return http::WriteHttpError(resp, 409, "Could not enable CPU profiling: a CPU profile is already in progress");
  }
  req.ExtendWriteDeadline(std::chrono::seconds(secs));
  char path[] = "/tmp/portwarden-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return http::WriteHttpError(resp, 500, "Could not create the profile file");
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return http::WriteHttpError(resp, 500, "Could not enable CPU profiling");
  }
  SleepUnlessStopped(req, std::chrono::seconds(secs));
  const std::string said = CaptureStderr([] { ProfilerStop(); });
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
  struct mallinfo2 mi = mallinfo2();
  Text(resp, "heap statistics (glibc malloc)\narena " + std::to_string(mi.arena) + "\nin_use " +
                 std::to_string(mi.uordblks) + "\nfree " + std::to_string(mi.fordblks) + "\nmmap " +
                 std::to_string(mi.hblkhd) + "\n");
#endif
}

void Cmdline(const http::HttpRequest&, http::HttpResponse& resp) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\0') s.pop_back();
  Text(resp, s);
}

// The symbol lookup protocol google-pprof speaks: GET tells that symbols are
// available; POST a list of addresses joined by '+', get "address name" lines.
void Symbol(const http::HttpRequest& req, http::HttpResponse& resp) {
  if (req.method != "POST") return Text(resp, "num_symbols: 1\n");
  std::string out;
  std::string body = req.body.empty() ? req.query : req.body;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t plus = body.find('+', pos);
    std::string tok = body.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    if (!tok.empty()) {
      void* addr = reinterpret_cast<void*>(std::strtoull(tok.c_str(), nullptr, 0));
      Dl_info info{};
      if (dladdr(addr, &info) && info.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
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
  std::string body;
  int n = 0;
  for (const auto& t : SnapshotThreads()) {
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
      std::string key = "[" + t.name + "]\n";
      AppendStack(key, t);
      ++counts[key];
    }
    ++samples;
    SleepUnlessStopped(req, std::chrono::milliseconds(10));
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (auto& [k, v] : counts) sorted.emplace_back(v, k);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out = "trace: " + std::to_string(samples) + " samples over " + std::to_string(secs) + "s\n\n";
  for (const auto& [n, stack] : sorted) out += std::to_string(n) + " samples of thread " + stack + "\n";
  Text(resp, out);
}

struct Profile {
  const char* name;
  const char* description;
};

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
    html += std::string("<tr><td><a href=\"") + p.name + "\">" + p.name + "</a></td><td>" +
            p.description + "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.body = std::move(html);
}

}  // namespace

void RegisterDebugEndpoints(http::Router& routes, const PprofConfig& config) {
  auto inner = std::make_shared<http::Router>();
  inner->Handle("/debug/pprof/", Index);
  inner->Handle("/debug/pprof/cmdline", Cmdline);
  inner->Handle("/debug/pprof/profile", [logger = config.Logger](const http::HttpRequest& q, http::HttpResponse& r) {
    CpuProfile(q, r, logger);
  });
  inner->Handle(kSymbolPath, Symbol, {"GET", "HEAD", "POST"});  // google-pprof posts addresses
  inner->Handle("/debug/pprof/trace", Trace);
  inner->Handle("/debug/pprof/heap", Heap);
  inner->Handle("/debug/pprof/threads", Threads);
  inner->Handle("/debug/pprof/threadcreate", ThreadCreate);
  inner->Handle("/debug/pprof/block", Block);
  inner->HandlePrefix("/debug/pprof/", [](const http::HttpRequest&, http::HttpResponse& r) {
    http::WriteHttpError(r, 404, "Unknown profile");
  });
  // The inner routes hold each path to its methods.
  routes.HandlePrefix("/debug/pprof/", pprofAuthMiddleware(config, [inner](const http::HttpRequest& q, http::HttpResponse& r) {
                        inner->Serve(q, r);
                      }), {"GET", "HEAD", "POST"});
}

http::HttpHandler pprofAuthMiddleware(const PprofConfig& config, http::HttpHandler inner) {
  return [config, inner = std::move(inner)](const http::HttpRequest& req, http::HttpResponse& resp) {
    if (config.LocalOnly) {
      std::string host, port;
      if (!core::SplitHostPort(req.remote_addr, host, port)) {
        return http::WriteHttpError(resp, 403, "Forbidden");
      }
      if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
        return http::WriteHttpError(resp, 403, "Forbidden: pprof access restricted to localhost");
      }
    }
    if (!config.AuthUser.empty() && !http::CheckBasicAuth(req, resp, config.AuthUser, config.AuthPass, "pprof")) {
      return;
    }
    inner(req, resp);
  };
}

}  // namespace portwarden::health
