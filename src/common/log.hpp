// The logger of every program: one line per message on standard error, as
// key=value pairs (time, level, msg; func and file when callers are
// reported). Thread-safe. LogFatal ends the process with status 1.
//
// Lines that a client can cause with every request (a refused token, a
// failed login) go through the limited calls (LogErrorLimited, …): per call
// site, the first LogLimiter::kBurst lines of each second are written as
// usual and the rest are only counted; once that second has passed, one
// line at the same level says how many were left out, so that no client
// can fill the disk through the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  LogFormat(const char* text, SourceLocation where = SourceLocation::Current())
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

// A message rendered only when it is needed: a limited line that is left
// out costs no formatting. Refers to the callable, which must outlive it.
class LogMessage {
 public:
  template <class F>
  explicit LogMessage(const F& render)
      : render_(&render), call_([](const void* render) {
          return (*static_cast<const F*>(render))();
        }) {}
  std::string operator()() const { return call_(render_); }

 private:
  const void* render_;
  std::string (*call_)(const void*);
};

// The rate limit of the limited calls, per call site. Thread-safe; the
// clock is the caller's, so that tests can set it.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  struct Line {
    LogLevel level;
    SourceLocation where;
    std::string message;
  };

  explicit LogLimiter(int burst = kBurst, Clock::duration window = kWindow)
      : burst_(burst), window_(window) {}

  // One line of the kind written at `where`, at `now`: appends to `out`
  // what is to be written, in order: the summary of the kind's window if
  // it has ended, then the line itself unless it is left out.
  void Offer(LogLevel level, const SourceLocation& where, Clock::time_point now,
             const LogMessage& message, std::vector<Line>& out);
  // Appends the summaries of the windows that have ended by `now`, or of
  // every window with lines left out when `all`.
  void TakeSummaries(Clock::time_point now, bool all, std::vector<Line>& out);
  // Whether TakeSummaries(now, false) would find anything; cheap.
  bool SummaryDue(Clock::time_point now) const {
    return now.time_since_epoch().count() >=
           next_due_.load(std::memory_order_relaxed);
  }

 private:
  struct Kind {
    LogLevel level = LogLevel::kError;
    SourceLocation where{};
    Clock::time_point start;
    int written = 0;
    int64_t left_out = 0;
    std::string first_left_out;
  };
  using Key = std::pair<std::string_view, int>;

  // Appends the summary of `kind`'s window and closes it.
  void CloseWindow(Kind& kind, std::vector<Line>& out);
  void UpdateDue();

  const int burst_;
  const Clock::duration window_;
  std::mutex mutex_;
  std::map<Key, Kind> kinds_;
  // The earliest end of a window with lines left out (clock ticks).
  std::atomic<int64_t> next_due_{INT64_MAX};
};

void LogWriteLimited(LogLevel level, const SourceLocation& where,
                     const LogMessage& message);

template <class... A>
void LogErrorLimited(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kError)) {
    auto render = [&] { return Sprintf(f.text, args...); };
    LogWriteLimited(LogLevel::kError, f.where, LogMessage(render));
  }
}
template <class... A>
void LogWarningLimited(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kWarning)) {
    auto render = [&] { return Sprintf(f.text, args...); };
    LogWriteLimited(LogLevel::kWarning, f.where, LogMessage(render));
  }
}
template <class... A>
void LogInfoLimited(LogFormat f, const A&... args) {
  if (LogEnabled(LogLevel::kInfo)) {
    auto render = [&] { return Sprintf(f.text, args...); };
    LogWriteLimited(LogLevel::kInfo, f.where, LogMessage(render));
  }
}

// Writes the summaries of the limited lines' windows that have ended (any
// log line does this too), or all of them with `all` (at a stop).
void FlushLogSummaries(bool all = false);

// Renders one log line (without writing it); exposed for tests.
std::string RenderLogLine(LogLevel level, const SourceLocation& where,
                          std::string_view message, bool report_caller);

}  // namespace hallorn
