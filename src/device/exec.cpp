#include "device/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/mode.hpp"
#include "common/text.hpp"

extern char** environ;

namespace hallorn {

namespace {

// Output and outcome of one running program, shared between the caller and
// the task that waits for the program.
struct RunState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::string out;
  std::string err;
  Error error;
  bool done = false;
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  Error start_error;
};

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
      std::lock_guard lock(state.mutex);
      (state.*sink).append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Collects the program's output until it exits, then reaps it. Output that
// descendants keep writing after the program's end is not waited for: a
// script that leaves a daemon behind holding the pipes still completes.
Error Collect(Child& child, RunState& state) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  fcntl(child.out_fd, F_SETFL, O_NONBLOCK);
  fcntl(child.err_fd, F_SETFL, O_NONBLOCK);
  int fds[2] = {child.out_fd, child.err_fd};
  std::string RunState::*sinks[2] = {&RunState::out, &RunState::err};
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd pfds[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      which[n++] = 2;
    }
    int timeout = pidfd >= 0 ? -1 : 20;
    int rc = poll(pfds, n, timeout);
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t k = 0; rc > 0 && k < n; ++k) {
      if (!pfds[k].revents) continue;
      if (which[k] == 2) continue;  // handled below by waitpid
      int i = which[k];
      if (!Drain(fds[i], state, sinks[i])) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid || (r < 0 && errno != EINTR)) exited = true;
  }
  if (!exited) waitpid(child.pid, &status, 0);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) {
      Drain(fds[i], state, sinks[i]);
      close(fds[i]);
    }
  }
  if (pidfd >= 0) close(pidfd);
  std::string text = ExitText(status);
  return text.empty() ? Error() : Error(text);
}

}  // namespace

namespace {

CmdResult RunSync(const std::string& program,
                  const std::vector<std::string>& args, bool combined) {
  Child child = Spawn(program, args, combined);
  RunState state;
  Error error = child.start_error;
  if (!error) error = Collect(child, state);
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
  auto deadline = std::chrono::steady_clock::now() + kExecCmdBound;
  auto state = std::make_shared<RunState>();
  auto child = std::make_shared<Child>(Spawn(program, args));

  auto wait_task = [state, child, program] {
    Error error = child->start_error;
    if (!error) error = Collect(*child, *state);
    if (error) {
      LogError("cmd.Wait(%s) %s\n", program, error);
    } else {
      LogInfo("cmd.Wait(%s)\n", program);
    }
    std::lock_guard lock(state->mutex);
    state->error = std::move(error);
    state->done = true;
    state->done_cv.notify_all();
  };
  if (child->start_error) {
    wait_task();
  } else {
    std::thread(wait_task).detach();
  }

  CmdResult result;
  {
    std::unique_lock lock(state->mutex);
    state->done_cv.wait_until(lock, deadline, [&] { return state->done; });
    result.out = state->out;
    result.err = state->err;
    if (state->done) result.error = state->error;
  }
  if (!result.out.empty()) LogInfo("cmd.Start(%s) %s", program, result.out);
  if (!result.err.empty()) LogError("cmd.Start(%s)%s", program, result.err);
  return result;
}

}  // namespace hallorn
