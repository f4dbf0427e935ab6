#include "core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/duration.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/timefmt.h"

namespace portwarden::core {
namespace {

bool Bare(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

int Color(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

std::string_view ShortName(Level l) {
  switch (l) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    default: return "TRAC";
  }
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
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

Logger::Logger() : Logger(WriteStderr, ::isatty(STDERR_FILENO) == 1) {}

Logger::Logger(Sink sink, bool terminal) : sink_(std::move(sink)), terminal_(terminal) {}

std::string Logger::FormatLine(Level level, std::string_view msg, std::vector<Field> fields) const {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string line;
  line.reserve(96 + msg.size());
  if (terminal_) {
    int color = Color(level);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start_).count();
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[%dm%.*s\x1b[0m[%04lld] ", color,
                  static_cast<int>(ShortName(level).size()), ShortName(level).data(),
                  static_cast<long long>(secs));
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

void Logger::Write(std::string_view line) {
  std::lock_guard lock(write_mu_);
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
  if (Enabled(Level::kFatal)) Write(FormatLine(Level::kFatal, msg, std::vector<Field>(f)));
  if (exit_) {
    exit_(1);
    return;
  }
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace portwarden::core
