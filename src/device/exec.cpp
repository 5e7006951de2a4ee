#include "device/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/executor.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/mode.hpp"
#include "common/text.hpp"

extern char** environ;

namespace hallorn {

namespace {

using Clock = std::chrono::steady_clock;

// What one running program wrote.
struct RunState {
  std::string out;
  std::string err;
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int pidfd = -1;  // readable once the program has ended; -1: poll waitpid
  Error start_error;
};

void CloseAll(Child& child) {
  for (int* fd : {&child.out_fd, &child.err_fd, &child.pidfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Resolves a program name without "/" through the search path.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error(
      Sprintf("exec: %q: executable file not found in $PATH", program));
}

// With `combined`, standard error goes into the standard output pipe.
Child Spawn(const std::string& program, const std::vector<std::string>& args,
            bool combined = false) {
  Child child;
  Result<std::string> path = LookPath(program);
  if (!path.ok()) {
    child.start_error = path.error();
    return child;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    child.start_error = Error("pipe: " + ErrnoText(errno));
    return child;
  }
  if (combined) {
    err_pipe[0] = -1;
    err_pipe[1] = out_pipe[1];
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    child.start_error = Error("pipe: " + ErrnoText(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    return child;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Only 0-2 reach the program: a listening socket or file held by a
  // long-running script would outlive the service (a restarted service could
  // not bind its ports).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The service ignores SIGPIPE and may block signals on its own threads;
  // ignored signals and the mask survive exec, so reset both.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit: sigfillset leaves out the C library's two internal real-time
  // signals, which posix_spawn would then hand to the program as ignored.
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&child.pid, path.value().c_str(), &actions, &attr,
                       argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  if (!combined) close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    if (!combined) close(err_pipe[0]);
    child.pid = -1;
    child.start_error =
        Error(Sprintf("fork/exec %s: %s", path.value(), ErrnoText(rc)));
    return child;
  }
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : Sprintf("exit status %d", code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

// Reads what is available on `fd` into `sink`; returns false at end of file
// or on an error.
bool Drain(int fd, RunState& state, std::string RunState::*sink) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (state.*sink).append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Collects the program's output until it exits, then reaps it and returns
// how it ended. With a deadline, returns nothing when the program still runs
// then: its descriptors stay open in `child` for whoever watches it next.
// Output that descendants keep writing after the program's end is not waited
// for: a script that leaves a daemon behind holding the pipes still
// completes.
std::optional<Error> Collect(Child& child, RunState& state,
                             std::optional<Clock::time_point> deadline = {}) {
  if (child.pidfd < 0) {
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  }
  for (int fd : {child.out_fd, child.err_fd}) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  int* fds[2] = {&child.out_fd, &child.err_fd};
  std::string RunState::*sinks[2] = {&RunState::out, &RunState::err};
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd pfds[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        pfds[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (child.pidfd >= 0) {
      pfds[n] = {child.pidfd, POLLIN, 0};
      which[n++] = 2;
    }
    int timeout = child.pidfd >= 0 ? -1 : 20;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               Clock::now());
      if (left.count() <= 0) return std::nullopt;
      int bound = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      timeout = timeout < 0 ? bound : std::min(timeout, bound);
    }
    int rc = poll(pfds, n, timeout);
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t k = 0; rc > 0 && k < n; ++k) {
      if (!pfds[k].revents) continue;
      if (which[k] == 2) continue;  // handled below by waitpid
      int i = which[k];
      if (!Drain(*fds[i], state, sinks[i])) {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid || (r < 0 && errno != EINTR)) exited = true;
  }
  if (!exited) waitpid(child.pid, &status, 0);
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] >= 0) Drain(*fds[i], state, sinks[i]);
  }
  CloseAll(child);
  std::string text = ExitText(status);
  return text.empty() ? Error() : Error(text);
}

void LogWaitEnd(const std::string& program, const Error& error) {
  if (error) {
    LogError("cmd.Wait(%s) %s\n", program, error);
  } else {
    LogInfo("cmd.Wait(%s)\n", program);
  }
}

std::atomic<CommandRunner*> g_runner{nullptr};

}  // namespace

namespace {

CmdResult RunSync(const std::string& program,
                  const std::vector<std::string>& args, bool combined) {
  Child child = Spawn(program, args, combined);
  RunState state;
  Error error = child.start_error;
  if (!error) error = *Collect(child, state);
  if (error) {
    LogError("cmd.Run(%s) failed with %s\n", program, error);
  }
  if (!state.out.empty()) LogInfo("cmd.Run(%s) %s", program, state.out);
  if (!state.err.empty()) LogError("cmd.Run(%s)%s", program, state.err);
  return {std::move(state.out), std::move(state.err), std::move(error)};
}

}  // namespace

CmdResult ExecCmdSync(const std::string& program,
                      const std::vector<std::string>& args) {
  return RunSync(program, args, false);
}

CmdResult ExecCmdSyncCombined(const std::string& program,
                              const std::vector<std::string>& args) {
  return RunSync(program, args, true);
}

CmdResult ExecCmd(const std::string& program,
                  const std::vector<std::string>& args) {
  if (DebugMode()) return {};
  auto deadline = Clock::now() + kExecCmdBound;
  Child child = Spawn(program, args);
  RunState state;
  CmdResult result;
  if (child.start_error) {
    result.error = child.start_error;
    LogWaitEnd(program, result.error);
  } else if (std::optional<Error> end = Collect(child, state, deadline)) {
    result.error = *end;
    LogWaitEnd(program, result.error);
  } else if (CommandRunner* runner = g_runner.load()) {
    runner->Adopt(program, child.pid, child.out_fd, child.err_fd, child.pidfd);
  } else {
    // Only outside the service (tools, tests of other modules): nobody
    // reaps the program; it ends as a zombie until this process exits.
    LogWarning("cmd.Wait(%s) not watched: no command runner", program);
    CloseAll(child);
  }
  result.out = std::move(state.out);
  result.err = std::move(state.err);
  if (!result.out.empty()) LogInfo("cmd.Start(%s) %s", program, result.out);
  if (!result.err.empty()) LogError("cmd.Start(%s)%s", program, result.err);
  return result;
}

CmdResult ExecCmdWithin(const std::string& program,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  Child child = Spawn(program, args);
  RunState state;
  CmdResult result;
  if (child.start_error) {
    result.error = child.start_error;
  } else if (std::optional<Error> end =
                 Collect(child, state, Clock::now() + limit)) {
    result.error = *end;
  } else {
    kill(child.pid, SIGKILL);
    Collect(child, state);
    result.error =
        Error(Sprintf("killed after %d ms", static_cast<int>(limit.count())));
  }
  result.out = std::move(state.out);
  result.err = std::move(state.err);
  return result;
}

void SetCommandRunner(CommandRunner* runner) { g_runner.store(runner); }

CommandRunner::CommandRunner(Executor* executor, size_t max_watched)
    : executor_(executor), max_watched_(max_watched) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CommandRunner::~CommandRunner() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    Wake();
    reaper_ended_.wait(lock, [this] { return !reaping_; });
  }
  // Programs the reaper never took over are left to run on.
  for (Watched& w : incoming_) {
    LogInfo("cmd.Wait(%s) still running at stop, no longer watched", w.program);
    CloseWatched(w);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void CommandRunner::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void CommandRunner::CloseWatched(Watched& w) {
  for (int* fd : {&w.out_fd, &w.err_fd, &w.pidfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

size_t CommandRunner::watched() const {
  std::lock_guard lock(mutex_);
  return watched_count_;
}

void CommandRunner::WaitUntilNoneWatched() {
  std::unique_lock lock(mutex_);
  reaper_ended_.wait(lock, [this] { return watched_count_ == 0; });
}

void CommandRunner::Adopt(const std::string& program, pid_t pid, int out_fd,
                          int err_fd, int pidfd) {
  Watched w{program, pid, out_fd, err_fd, pidfd};
  std::unique_lock lock(mutex_);
  if (watched_count_ >= max_watched_) {
    // The descriptors are the bound: past it the program is only reaped,
    // on the reaper's tick, and what it writes from now on is refused.
    LogError(
        "cmd.Wait(%s) output no longer read: %d programs already running "
        "past the wait",
        program, watched_count_);
    CloseWatched(w);
  }
  ++watched_count_;
  incoming_.push_back(std::move(w));
  if (reaping_) {
    Wake();
    return;
  }
  if (closing_ || executor_ == nullptr) return;  // left to the destructor
  reaping_ = true;
  lock.unlock();
  // Clears `reaping_` if the executor drops the task without running it.
  struct Ticket {
    explicit Ticket(CommandRunner* r) : runner(r) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    CommandRunner* runner;
    bool ran = false;
    ~Ticket() {
      if (ran) return;
      std::lock_guard lock(runner->mutex_);
      runner->reaping_ = false;
      runner->reaper_ended_.notify_all();
    }
  };
  auto ticket = std::make_shared<Ticket>(this);
  executor_->Post("reaper", [ticket](std::stop_token stop) {
    ticket->ran = true;
    ticket->runner->Reap(std::move(stop));
  });
}

void CommandRunner::Reap(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  std::vector<Watched> watched;
  char scratch[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (Watched& w : incoming_) watched.push_back(std::move(w));
      incoming_.clear();
      if (closing_ || stop.stop_requested() || watched.empty()) {
        // Killing them is not ours to do: a program still running at a
        // stop runs on, and whoever inherits it reaps it.
        for (Watched& w : watched) {
          LogInfo("cmd.Wait(%s) still running at stop, no longer watched",
                  w.program);
          CloseWatched(w);
        }
        watched_count_ = 0;
        reaping_ = false;
        reaper_ended_.notify_all();
        return;
      }
    }
    std::vector<pollfd> pfds;
    pfds.push_back({wake_fd_, POLLIN, 0});
    bool tick = wake_fd_ < 0;
    for (const Watched& w : watched) {
      for (int fd : {w.out_fd, w.err_fd, w.pidfd}) {
        if (fd >= 0) pfds.push_back({fd, POLLIN, 0});
      }
      if (w.pidfd < 0) tick = true;
    }
    int rc = poll(pfds.data(), pfds.size(), tick ? 1000 : -1);
    if (rc < 0 && errno != EINTR) tick = true;
    uint64_t count;
    if (wake_fd_ >= 0) {
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
    size_t ended = 0;
    for (auto it = watched.begin(); it != watched.end();) {
      // What the program writes after the wait is read and dropped, so that
      // it never blocks on a full pipe.
      for (int* fd : {&it->out_fd, &it->err_fd}) {
        while (*fd >= 0) {
          ssize_t n = read(*fd, scratch, sizeof scratch);
          if (n > 0) continue;
          if (n < 0 && (errno == EINTR)) continue;
          if (n < 0 && errno == EAGAIN) break;
          close(*fd);
          *fd = -1;
        }
      }
      int status = 0;
      pid_t r = waitpid(it->pid, &status, WNOHANG);
      if (r == it->pid || (r < 0 && errno != EINTR)) {
        std::string text = r == it->pid ? ExitText(status) : ErrnoText(errno);
        LogWaitEnd(it->program, text.empty() ? Error() : Error(text));
        CloseWatched(*it);
        it = watched.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
    if (ended > 0) {
      std::lock_guard lock(mutex_);
      watched_count_ -= ended;
      reaper_ended_.notify_all();
    }
  }
}

}  // namespace hallorn
