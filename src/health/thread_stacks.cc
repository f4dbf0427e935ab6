// Thread stacks taken by signalling each thread of the process in turn; names and
// states from /proc.
#include "health/thread_stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/mutex.h"

namespace portwarden::health {
namespace {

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
uint64_t g_generation PW_GUARDED_BY(g_stack_mu) = 0;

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
std::vector<void*> CaptureStack(pid_t pid, pid_t tid) PW_REQUIRES(g_stack_mu) {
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

}  // namespace

std::vector<ThreadInfo> SnapshotThreads(bool with_stacks) {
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

namespace {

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

}  // namespace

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

}  // namespace portwarden::health
