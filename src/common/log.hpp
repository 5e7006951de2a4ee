// The logger of every program: one line per message on standard error, as
// key=value pairs (time, level, msg; func and file when callers are
// reported). Thread-safe. LogFatal ends the process with status 1.
#pragma once

#include <string>
#include <string_view>

#include "common/format.hpp"

namespace hallorn {

enum class LogLevel { kFatal = 1, kError, kWarning, kInfo, kDebug };

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// Adds func=… and file=…:line to every line (debug mode, `inival`).
void SetLogReportCaller(bool on);

// Where a log call was written. (SourceLocation is not available to
// every compiler the project builds with; the builtins are.)
struct SourceLocation {
  static constexpr SourceLocation Current(
      const char* file = __builtin_FILE(), int line = __builtin_LINE(),
      const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
  const char* file_name() const { return file; }
  int line_number() const { return line; }
  const char* function_name() const { return function; }

  const char* file;
  int line;
  const char* function;
};

// A format text together with the place it was written.
struct LogFormat {
  // NOLINTNEXTLINE(google-explicit-constructor): lets callers pass literals.
  LogFormat(const char* text,
            SourceLocation where = SourceLocation::Current())
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

inline bool LogEnabled(LogLevel level) { return level <= GetLogLevel(); }
void LogWrite(LogLevel level, const SourceLocation& where,
              std::string_view message);
[[noreturn]] void LogWriteFatal(const SourceLocation& where,
                                std::string_view message);

template <class... A>
void LogError(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kError)) {
    LogWrite(LogLevel::kError, f.where, Sprintf(f.text, args...));
  }
}
template <class... A>
void LogWarning(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kWarning)) {
    LogWrite(LogLevel::kWarning, f.where, Sprintf(f.text, args...));
  }
}
template <class... A>
void LogInfo(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kInfo)) {
    LogWrite(LogLevel::kInfo, f.where, Sprintf(f.text, args...));
  }
}
template <class... A>
void LogDebug(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kDebug)) {
    LogWrite(LogLevel::kDebug, f.where, Sprintf(f.text, args...));
  }
}
template <class... A>
[[noreturn]] void LogFatal(LogFormat f, const A&... args) {
  LogWriteFatal(f.where, Sprintf(f.text, args...));
}

// Renders one log line (without writing it); exposed for tests.
std::string RenderLogLine(LogLevel level, const SourceLocation& where,
                          std::string_view message, bool report_caller);

}  // namespace hallorn
