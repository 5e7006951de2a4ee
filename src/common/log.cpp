/*
 * Turns log calls into single key=value lines on standard error and holds back repeats from one
 * call site. Plain calls run from LogWrite through RenderLogLine to WriteLine. Limited calls first
 * pass through one process-wide LogLimiter, which collects the lines due in a vector, so that they
 * are laid out and written after its mutex is released. The limiter's table and the output have
 * separate mutexes, which are not held together. The level, caller reporting and debug mode are
 * atomics read without a lock.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/mode.hpp"

namespace hallorn {

namespace {

std::atomic<LogLevel> g_level{LogLevel::kInfo};
std::atomic<bool> g_report_caller{false};
std::atomic<bool> g_debug_mode{false};
std::mutex g_write_mutex;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "unknown";
}

// Values are written bare when they consist of plain characters only, and
// quoted with escapes otherwise.
void AppendLogValue(std::string& out, std::string_view value) {
  // An empty value counts as not plain, so it goes to AppendQuoted instead of leaving nothing
  // after the "=".
  bool plain = !value.empty();
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
              c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

std::string TimeText() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is taken off before dividing, so that hours and minutes both come out positive:
    // -12600 seconds becomes '-', 12600 / 3600 = 3 and 210 % 60 = 30, giving "-03:30".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 3600,
             (offset / 60) % 60);
  }
  return buf;
}

LogLimiter& Limiter() {
  static LogLimiter* limiter = new LogLimiter();  // used until the very end
  return *limiter;
}

void WriteLine(const std::string& line) {
  // Held for the whole loop: write may take only part of the line, and another thread's text could
  // otherwise land in the middle.
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool DebugMode() { return g_debug_mode.load(std::memory_order_relaxed); }
void SetDebugMode(bool on) { g_debug_mode = on; }

void SetLogLevel(LogLevel level) { g_level = level; }
LogLevel GetLogLevel() { return g_level.load(std::memory_order_relaxed); }
void SetLogReportCaller(bool on) { g_report_caller = on; }

std::string RenderLogLine(LogLevel level, const SourceLocation& where,
                          std::string_view message, bool report_caller) {
  std::string line;
  line.reserve(message.size() + 64);
  line += "time=";
  // A local time holds colons, which are not plain characters, so the value comes out quoted; so
  // does file:line below.
  AppendLogValue(line, TimeText());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogValue(line, message);
  if (report_caller) {
    line += " func=";
    AppendLogValue(line, where.function_name());
    line += " file=";
    AppendLogValue(line, Sprintf("%s:%d", where.file_name(), where.line_number()));
  }
  line += '\n';
  return line;
}

void WriteLines(const std::vector<LogLimiter::Line>& lines) {
  for (const LogLimiter::Line& line : lines) {
    WriteLine(
        RenderLogLine(line.level, line.where, line.message, g_report_caller));
  }
}

void LogWrite(LogLevel level, const SourceLocation& where,
              std::string_view message) {
  // Counts of left-out lines come out with the next line written.
  if (Limiter().SummaryDue(LogLimiter::Clock::now())) FlushLogSummaries();
  WriteLine(RenderLogLine(level, where, message, g_report_caller));
}

void LogWriteLimited(LogLevel level, const SourceLocation& where,
                     const LogMessage& message) {
  LogLimiter::Clock::time_point now = LogLimiter::Clock::now();
  std::vector<LogLimiter::Line> lines;
  // Ended windows are closed before the new line is offered, so their summaries come first in
  // `lines`.
  if (Limiter().SummaryDue(now)) Limiter().TakeSummaries(now, false, lines);
  Limiter().Offer(level, where, now, message, lines);
  WriteLines(lines);
}

void FlushLogSummaries(bool all) {
  std::vector<LogLimiter::Line> lines;
  Limiter().TakeSummaries(LogLimiter::Clock::now(), all, lines);
  WriteLines(lines);
}

void LogLimiter::Offer(LogLevel level, const SourceLocation& where,
                       Clock::time_point now, const LogMessage& message,
                       std::vector<Line>& out) {
  std::lock_guard lock(mutex_);
  // The key views the file name without copying it, so the name must outlive the limiter, as the
  // text from __builtin_FILE does. Limited calls on the same source line share one Kind.
  Kind& kind = kinds_[Key(where.file_name(), where.line_number())];
  // A window starts with the first line written in it, not at fixed times. One that left nothing
  // out is closed here without a summary, since TakeSummaries passes over it.
  if (kind.written > 0 && now - kind.start >= window_) {
    bool had_left_out = kind.left_out > 0;
    CloseWindow(kind, out);
    // Only kinds with lines left out count towards next_due_, so the scan of the table is skipped
    // for others. The flag is read beforehand because CloseWindow resets the count.
    if (had_left_out) UpdateDue();
  }
  if (kind.written == 0) {
    kind.level = level;
    kind.where = where;
    kind.start = now;
  }
  if (kind.written < burst_) {
    ++kind.written;
    out.push_back({level, where, message()});
    return;
  }
  if (kind.left_out++ == 0) {
    kind.first_left_out = message();
    UpdateDue();
  }
}

void LogLimiter::CloseWindow(Kind& kind, std::vector<Line>& out) {
  if (kind.left_out > 0) {
    out.push_back({kind.level, kind.where,
                   Sprintf("%d similar lines suppressed, the first: %s",
                           kind.left_out, kind.first_left_out)});
  }
  // Zero marks the window as closed; the next Offer then records a new level, place and start.
  kind.written = 0;
  kind.left_out = 0;
  kind.first_left_out.clear();
  kind.first_left_out.shrink_to_fit();
}

void LogLimiter::TakeSummaries(Clock::time_point now, bool all,
                               std::vector<Line>& out) {
  std::lock_guard lock(mutex_);
  for (auto& [key, kind] : kinds_) {
    if (kind.left_out > 0 && (all || now - kind.start >= window_)) {
      CloseWindow(kind, out);
    }
  }
  UpdateDue();
}

// Expects mutex_ to be held. INT64_MAX stands for no summary owed. Relaxed order is enough,
// because the value is only a hint and TakeSummaries checks the windows again under the mutex.
void LogLimiter::UpdateDue() {
  int64_t due = INT64_MAX;
  for (const auto& [key, kind] : kinds_) {
    if (kind.left_out > 0) {
      due = std::min(due, (kind.start + window_).time_since_epoch().count());
    }
  }
  next_due_.store(due, std::memory_order_relaxed);
}

void LogWriteFatal(const SourceLocation& where, std::string_view message) {
  LogWrite(LogLevel::kFatal, where, message);
  // No static destructors: other threads are still running and may use
  // what they would tear down.
  std::_Exit(1);
}

}  // namespace hallorn
