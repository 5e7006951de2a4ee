#include "shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace ipannounce {

namespace {

using Clock = std::chrono::steady_clock;

// A stopped group first gets SIGTERM, so that mpg123 can let go of the sound
// device, and SIGKILL after this long.
constexpr std::chrono::milliseconds kTermGrace{500};

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t stop_signal = 0;

void OnStopSignal(int signal) { stop_signal = signal; }

// The signals kept blocked and taken by the waits: a child's end and, with
// stop, the stop signals.
sigset_t WaitedSignals(bool stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (stop) {
    for (int signal : kStopSignals) sigaddset(&set, signal);
  }
  return set;
}

timespec ToTimespec(Clock::duration left) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec time{};
  time.tv_sec = secs.count();
  time.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
  return time;
}

// Waits for one of the signals until the deadline; a stop signal is kept.
void AwaitSignal(const sigset_t& signals, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  timespec wait = ToTimespec(left);
  int got = sigtimedwait(&signals, nullptr, &wait);
  if (got > 0 && got != SIGCHLD) stop_signal = got;
}

// Starts "/bin/sh -c command" as the leader of a new process group, with
// standard input from /dev/null and standard output to out_fd when that is
// not -1. The child gets only descriptors 0-2, default signal dispositions
// and an empty signal mask.
pid_t Start(const char* command, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  if (out_fd != -1) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  std::memset(&all, 0xff, sizeof all);  // sigfillset skips libc's own two
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "cannot run %s: %s\n", command, strerror(rc));
    return -1;
  }
  return pid;
}

// Reaps the child; false when it is still running at the deadline or, when
// stoppable, at a stop signal.
bool WaitUntil(pid_t pid, Clock::time_point deadline, bool stoppable) {
  const sigset_t waited = WaitedSignals(stoppable);
  while (true) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if ((stoppable && stop_signal) || Clock::now() >= deadline) return false;
    // The signals are blocked: one that came since waitpid is pending.
    AwaitSignal(waited, deadline);
  }
}

// Waits for the command's end until the deadline or, when stoppable, a stop
// signal, then stops its whole process group (the shell and whatever it
// started). A group whose output was still open at the deadline is stopped
// even if the shell has ended.
bool Finish(pid_t pid, const char* command, Clock::time_point deadline,
            std::chrono::milliseconds budget, bool stoppable, bool overdue) {
  if (WaitUntil(pid, deadline, stoppable) && !overdue) return true;
  if (stoppable && stop_signal) {
    fprintf(stderr, "stopped on signal %d: %s\n", static_cast<int>(stop_signal),
            command);
  } else {
    fprintf(stderr, "no end within %lld ms, stopped: %s\n",
            static_cast<long long>(budget.count()), command);
  }
  killpg(pid, SIGTERM);
  bool ended = WaitUntil(pid, Clock::now() + kTermGrace, false);
  // Also members of the group that outlived the shell.
  killpg(pid, SIGKILL);
  if (!ended) waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace

void PrepareChildWaits() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
  // Blocked except inside the waits that take them, so that none is lost
  // between a check and the wait.
  const sigset_t waited = WaitedSignals(true);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
}

int StopSignal() { return stop_signal; }

bool Pause(std::chrono::milliseconds time) {
  const Clock::time_point end = Clock::now() + time;
  sigset_t stop = WaitedSignals(true);
  sigdelset(&stop, SIGCHLD);
  while (!stop_signal && Clock::now() < end) AwaitSignal(stop, end);
  return !stop_signal;
}

int ExitStatus(int status) {
  const int signal = stop_signal;
  if (signal == 0) return status;
  fflush(stdout);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);  // pending until unblocked
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, signal);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  return status;
}

bool RunShell(const char* command, std::chrono::milliseconds deadline,
              bool even_when_stopped) {
  if (stop_signal && !even_when_stopped) return false;
  const Clock::time_point end = Clock::now() + deadline;
  pid_t pid = Start(command, -1);
  if (pid == -1) return false;
  // What runs after a stop signal runs to its end or deadline.
  return Finish(pid, command, end, deadline, !even_when_stopped, false);
}

std::optional<std::string> RunShellFirstLine(
    const char* command, size_t max_bytes, std::chrono::milliseconds deadline) {
  if (stop_signal) return std::nullopt;
  const Clock::time_point end = Clock::now() + deadline;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    fprintf(stderr, "cannot run %s: %s\n", command, strerror(errno));
    return std::nullopt;
  }
  pid_t pid = Start(command, out[1]);
  close(out[1]);
  if (pid == -1) {
    close(out[0]);
    return std::nullopt;
  }
  // Reads to the end of the output so that the pipeline is never blocked on
  // a full pipe; only the first line is kept. The stop signals get through
  // during the poll alone, to interrupt it.
  const sigset_t poll_mask = WaitedSignals(false);
  std::string line;
  bool line_done = max_bytes == 0;
  bool overdue = false;
  char chunk[512];
  while (true) {
    auto left = end - Clock::now();
    if (stop_signal || left <= Clock::duration::zero()) {
      overdue = true;
      break;
    }
    pollfd readable{out[0], POLLIN, 0};
    timespec wait = ToTimespec(left);
    int ready = ppoll(&readable, 1, &wait, &poll_mask);
    if (ready <= 0) continue;  // interrupted or timed out: check again
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !line_done; ++i) {
      line.push_back(chunk[i]);
      line_done = chunk[i] == '\n' || line.size() == max_bytes;
    }
  }
  close(out[0]);
  Finish(pid, command, end, deadline, true, overdue);
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace ipannounce
