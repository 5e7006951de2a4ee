#include "common/log.hpp"

#include <unistd.h>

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
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 3600,
             (offset / 60) % 60);
  }
  return buf;
}

void WriteLine(const std::string& line) {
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

void LogWrite(LogLevel level, const SourceLocation& where,
              std::string_view message) {
  WriteLine(RenderLogLine(level, where, message, g_report_caller));
}

void LogWriteFatal(const SourceLocation& where,
                   std::string_view message) {
  LogWrite(LogLevel::kFatal, where, message);
  // No static destructors: other threads are still running and may use
  // what they would tear down.
  std::_Exit(1);
}

}  // namespace hallorn
