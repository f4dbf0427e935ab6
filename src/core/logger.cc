#include "core/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "core/duration.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/quote.h"
#include "core/thread_name.h"
#include "core/timefmt.h"

namespace portwarden::core {
namespace {

bool Bare(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

int Color(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

std::string_view ShortName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarning:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    default:
      return "TRAC";
  }
}

void WriteAll(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a reader that is gone (EPIPE) or a full disk: the line is lost
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string FormatEntry(bool terminal, SteadyClock::time_point start, Level level, std::string_view msg,
                        std::vector<Field> fields);

}  // namespace

// The writer thread of a descriptor logger and its bounded queue. Shared with the
// thread, so a logger destroyed while its reader is stuck can leave the thread behind.
class LogWriter {
 public:
  LogWriter(int fd, bool terminal, SteadyClock::time_point start, bool owns_fd)
      : fd_(fd), terminal_(terminal), start_(start), owns_fd_(owns_fd) {}
  ~LogWriter() {
    if (owns_fd_) ::close(fd_);
  }

  void Start(std::shared_ptr<LogWriter> self) {
    std::thread([self] {
      NameThisThread("pw-log");
      self->Run();
    }).detach();
  }

  // Queues a line. A full queue is waited on briefly (a reader slower than a burst
  // catches up); when that wait fails, the output counts as stalled and lines are
  // dropped at once until the writer gets one out. `must` lines (fatal) are never
  // dropped: they go past the bound, behind the warning of what was.
  void Push(std::string line, bool must = false) {
    core::LockGuard lock(mu_);
    if (!must && full()) {
      if (!stalled_) {
        const auto deadline = SteadyClock::now() + kFullWait;
        while (full() && !done_ && room_cv_.WaitUntil(mu_, deadline)) {
        }
        stalled_ = full();
      }
      if (full()) {
        ++dropped_;
        ++dropped_total_;
        return;
      }
    }
    if (must && dropped_ > 0) QueueDropWarning();
    bytes_ += line.size();
    queue_.push_back(std::move(line));
    cv_.NotifyAll();
  }

  void WriteDirect(std::string_view line) { WriteAll(fd_, line); }

  uint64_t Dropped() const {
    core::LockGuard lock(mu_);
    return dropped_total_;
  }

  bool Flush(Duration timeout) {
    core::LockGuard lock(mu_);
    const auto deadline = DeadlineAfter(timeout);
    while (!queue_.empty() || writing_) {
      if (!idle_cv_.WaitUntil(mu_, deadline)) return queue_.empty() && !writing_;
    }
    return true;
  }

  // Ends the thread once the queue is written, waiting up to `timeout` for it.
  void Stop(Duration timeout) {
    core::LockGuard lock(mu_);
    stop_ = true;
    cv_.NotifyAll();
    const auto deadline = DeadlineAfter(timeout);
    while (!done_ && idle_cv_.WaitUntil(mu_, deadline)) {
    }
  }

 private:
  void Run() {
    // Signals are for the threads that handle them: a logger made before they are
    // blocked must not take a SIGTERM meant for the signal thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<std::string> batch;
    core::UniqueLock lock(mu_);
    for (;;) {
      while (!stop_ && queue_.empty()) cv_.Wait(mu_);
      if (queue_.empty()) break;  // stopped, and everything written
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      bytes_ = 0;
      writing_ = true;
      room_cv_.NotifyAll();
      lock.Unlock();
      std::string out;
      for (const auto& l : batch) out += l;
      const auto began = SteadyClock::now();
      WriteAll(fd_, out);
      const Duration took = SteadyClock::now() - began;
      batch.clear();
      lock.Lock();
      writing_ = false;
      stalled_ = false;
      longest_write_ = std::max(longest_write_, took);
      if (dropped_ > 0 && queue_.empty()) {
        QueueDropWarning();
        continue;
      }
      if (dropped_ == 0) longest_write_ = Duration::zero();
      if (queue_.empty()) idle_cv_.NotifyAll();
    }
    done_ = true;
    idle_cv_.NotifyAll();
    room_cv_.NotifyAll();
  }

  bool full() const PW_REQUIRES(mu_) { return queue_.size() >= Logger::kQueueLines || bytes_ >= Logger::kQueueBytes; }

  // Says how many lines were dropped and why: the output was slower than the lines
  // logged, and the longest write while they were dropped says by how much.
  void QueueDropWarning() PW_REQUIRES(mu_) {
    const uint64_t n = std::exchange(dropped_, 0);
    std::string line = FormatEntry(terminal_, start_, Level::kWarning, "Log lines dropped",
                                   {{"dropped", static_cast<unsigned long long>(n)},
                                    {"reason", "the log queue was full: output slower than logging"},
                                    {"longest_write", std::exchange(longest_write_, Duration::zero())}});
    bytes_ += line.size();
    queue_.push_back(std::move(line));
  }

  // How long a caller waits for room in a full queue before lines are dropped.
  static constexpr Duration kFullWait = std::chrono::milliseconds(250);

  const int fd_;
  const bool terminal_;
  const SteadyClock::time_point start_;
  const bool owns_fd_;
  mutable core::Mutex mu_;
  core::CondVar cv_;                         // work or stop, for the thread
  core::CondVar idle_cv_;                    // drained or done, for Flush and Stop
  core::CondVar room_cv_;                    // a batch taken out, for callers waiting on a full queue
  bool stalled_ PW_GUARDED_BY(mu_) = false;  // a wait for room failed; no write since
  Duration longest_write_ PW_GUARDED_BY(mu_) = Duration::zero();  // while dropping
  std::deque<std::string> queue_ PW_GUARDED_BY(mu_);
  size_t bytes_ PW_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ PW_GUARDED_BY(mu_) = 0;  // since the last drop warning
  uint64_t dropped_total_ PW_GUARDED_BY(mu_) = 0;
  bool writing_ PW_GUARDED_BY(mu_) = false;
  bool stop_ PW_GUARDED_BY(mu_) = false;
  bool done_ PW_GUARDED_BY(mu_) = false;
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return Error::New("not a valid log level: " + Quote(name));
}

Field::Field(std::string_view k, double v) : key(k), value(FormatFloat(v)) {}
Field::Field(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}

void AppendLogValue(std::string& out, std::string_view value) {
  if (Bare(value)) {
    out.append(value);
  } else {
    AppendQuoted(out, value);
  }
}

Logger::Logger() : Logger(STDERR_FILENO) {}

Logger::Logger(int fd) : terminal_(::isatty(fd) == 1) {
  // A descriptor of its own: what else writes to `fd`, or points it elsewhere for a
  // moment (to capture a library's output), does not touch the log.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own >= 0) fd = own;
  auto w = std::make_shared<LogWriter>(fd, terminal_, start_, own >= 0);
  try {
    w->Start(w);
    writer_ = std::move(w);
  } catch (const std::system_error&) {
    // No thread to be had (a tight limit at start): write directly rather than not at all.
    sink_ = [w](std::string_view line) { w->WriteDirect(line); };
  }
}

Logger::Logger(Sink sink, bool terminal) : sink_(std::move(sink)), terminal_(terminal) {}

Logger::~Logger() {
  if (writer_) writer_->Stop(std::chrono::seconds(1));
}

uint64_t Logger::Dropped() const { return writer_ ? writer_->Dropped() : 0; }

bool Logger::Flush(Duration timeout) const { return writer_ ? writer_->Flush(timeout) : true; }

std::string Logger::FormatLine(Level level, std::string_view msg, std::vector<Field> fields) const {
  return FormatEntry(terminal_, start_, level, msg, std::move(fields));
}

namespace {

std::string FormatEntry(bool terminal, SteadyClock::time_point start, Level level, std::string_view msg,
                        std::vector<Field> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string line;
  line.reserve(96 + msg.size());
  if (terminal) {
    int color = Color(level);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[%dm%.*s\x1b[0m[%04lld] ", color, static_cast<int>(ShortName(level).size()),
                  ShortName(level).data(), static_cast<long long>(secs));
    line += head;
    line.append(msg);
    if (msg.size() < 44) line.append(44 - msg.size(), ' ');
    for (const auto& f : fields) {
      std::snprintf(head, sizeof head, " \x1b[%dm", color);
      line += head;
      line += f.key;
      line += "\x1b[0m=";
      AppendLogValue(line, f.value);
    }
  } else {
    line += "time=";
    AppendLogValue(line, FormatRFC3339(std::chrono::system_clock::now()));
    line += " level=";
    line += LevelName(level);
    if (!msg.empty()) {
      line += " msg=";
      AppendLogValue(line, msg);
    }
    for (const auto& f : fields) {
      line.push_back(' ');
      line += f.key;
      line.push_back('=');
      AppendLogValue(line, f.value);
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace

void Logger::Write(std::string_view line) {
  if (writer_) return writer_->Push(std::string(line));
  core::LockGuard lock(write_mu_);
  sink_(line);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  Write(FormatLine(level, msg, std::vector<Field>(fields)));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  if (!Enabled(level)) return;
  Write(FormatLine(level, msg, fields));
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> f) {
  if (Enabled(Level::kFatal)) {
    std::string line = FormatLine(Level::kFatal, msg, std::vector<Field>(f));
    if (writer_) {
      writer_->Push(std::move(line), /*must=*/true);
    } else {
      Write(line);
    }
  }
  // The fatal line (and what came before it) is worth a few seconds of a slow
  // reader, not a hang on one that never reads.
  Flush(kExitFlush);
  if (exit_) {
    exit_(1);
    return;
  }
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace portwarden::core
