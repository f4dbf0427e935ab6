#pragma once
// The process logger: one object, created at start and passed to every component,
// safe to use from any thread. Off a terminal a line reads
//   time="2026-12-15T03:53:25Z" level=info msg="HTTP server listening on :9100" a=1 b=x
// with fields in byte order of their keys and values bare when they consist only of
// letters, digits and - . / @ ^ _ +, otherwise quoted. On a terminal lines take a
// coloured short form. After a fatal line (written when the level allows) the process
// exits with status 1.
//
// A logger on a descriptor (standard error) never blocks its callers on the reader
// for long: lines go to a bounded queue that a thread of its own writes out, so a
// journal that stalls or a pipe nobody reads cannot freeze the signal, I/O or event
// threads. A full queue is waited on briefly (a reader slower than a burst loses
// nothing); when that wait fails, lines are dropped and counted until output moves
// again, and once the queue drains a warning says how many ("Log lines dropped").
// A fatal line is never dropped, and waits a few seconds for the queue to drain;
// code that ends the process otherwise calls Flush first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/mutex.h"

namespace portwarden::core {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);
// Names compared without regard to case; "warn" and "warning" both name kWarning.
Result<Level> ParseLevel(std::string_view name);

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, Duration v);
  Field(std::string_view k, const IPAddr& v) : key(k), value(v.String()) {}
  Field(std::string_view k, const Error& v) : key(k), value(v.message()) {}
  std::string key;
  std::string value;
};

// The attached-error field.
inline Field ErrorField(const Error& err) { return Field("error", err); }

class LogWriter;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using ExitFunc = std::function<void(int status)>;

  // Standard error; the short coloured form when it is a terminal.
  Logger();
  // Descriptor `fd` (not closed here), through the writer thread and its queue.
  explicit Logger(int fd);
  // Lines go to `sink`, called at once under a lock; `terminal` selects the coloured
  // short form.
  Logger(Sink sink, bool terminal);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }
  // Tests replace the process exit of Fatal.
  void SetExitFunc(ExitFunc f) { exit_ = std::move(f); }

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields);
  void Trace(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::kTrace, msg, f); }
  void Debug(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::kDebug, msg, f); }
  void Info(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::kInfo, msg, f); }
  void Warn(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::kWarning, msg, f); }
  void Error(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::kError, msg, f); }
  // Writes the line (when the level allows, as for any line), then ends the process
  // with status 1.
  void Fatal(std::string_view msg, std::initializer_list<Field> f = {});

  // The line for an entry, as it would be written (newline included).
  std::string FormatLine(Level level, std::string_view msg, std::vector<Field> fields) const;
  // Lines dropped so far because the writer's queue was full.
  uint64_t Dropped() const;
  // Waits up to `timeout` until every queued line is written; false if some are not.
  bool Flush(Duration timeout) const;

  // Queue bounds of a descriptor logger (a start that warns of thousands of keys
  // fits).
  static constexpr size_t kQueueLines = 65536;
  static constexpr size_t kQueueBytes = 32 << 20;
  // How long a line that ends the process waits for the queue to be written.
  static constexpr Duration kExitFlush = std::chrono::seconds(5);

 private:
  void Write(std::string_view line);

  Sink sink_;
  bool terminal_;
  std::shared_ptr<LogWriter> writer_;  // descriptor loggers
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  SteadyClock::time_point start_ = SteadyClock::now();
  core::Mutex write_mu_;
  ExitFunc exit_;
};

// Appends a field value bare or quoted by the rule above.
void AppendLogValue(std::string& out, std::string_view value);

}  // namespace portwarden::core
