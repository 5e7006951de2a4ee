// The one way the service starts device programs: directly from an argument
// vector (never through a shell, so "&" is a literal argument), with empty
// standard input and standard output and error collected apart.
// Thread-safe: every call has its own buffers; a program that outlives
// ExecCmd's wait is watched by the one CommandRunner, not by a thread of its
// own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hallorn {

struct CmdResult {
  std::string out;
  std::string err;
  Error error;  // none when the program ran and exited with status 0
};

// Runs the program and waits for its end however long it takes.
CmdResult ExecCmdSync(const std::string& program,
                      const std::vector<std::string>& args = {});

// ExecCmdSync with standard error and standard output in one pipe: `out`
// holds both, in the order written; `err` stays empty.
CmdResult ExecCmdSyncCombined(const std::string& program,
                              const std::vector<std::string>& args = {});

// Runs the program and waits at most 5 seconds; a program still running then
// goes on, watched by the installed CommandRunner (which logs its end), and
// the result holds what it wrote so far and no error. Runs nothing in debug
// mode.
CmdResult ExecCmd(const std::string& program,
                  const std::vector<std::string>& args = {});

inline constexpr std::chrono::seconds kExecCmdBound{5};

// Runs the program and waits at most `limit`: one still running then is
// killed and reaped, and the error says it ran out of time. Runs in debug
// mode too (the caller's own helpers, not device scripts).
CmdResult ExecCmdWithin(const std::string& program,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit);

class Executor;

// Watches the programs that outlive ExecCmd's wait: one reaper task on the
// executor reads and drops what they still write, reaps each at its end and
// logs that end. At most `max_watched` programs have their output read; past
// that a program's pipes are closed and it is only reaped.
//
// When the executor stops (or the runner is destroyed) the reaper lets go:
// programs still running are neither killed nor waited for; they run on and
// whoever inherits them reaps them. Thread-safe.
class CommandRunner {
 public:
  explicit CommandRunner(Executor* executor, size_t max_watched = 128);
  // Returns once the reaper task has let go of every program.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Programs past their wait that have not ended yet.
  size_t watched() const;
  // Returns once no program is watched.
  void WaitUntilNoneWatched();

 private:
  friend CmdResult ExecCmd(const std::string&, const std::vector<std::string>&);
  struct Watched {
    std::string program;
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int pidfd = -1;
  };

  // Takes over a program still running and its descriptors.
  void Adopt(const std::string& program, pid_t pid, int out_fd, int err_fd,
             int pidfd);
  void Reap(std::stop_token stop);
  void Wake();
  static void CloseWatched(Watched& w);

  Executor* const executor_;
  const size_t max_watched_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable reaper_ended_;  // reaper gone or a program ended
  std::vector<Watched> incoming_;         // guarded by mutex_
  size_t watched_count_ = 0;              // guarded by mutex_
  bool reaping_ = false;                  // guarded by mutex_
  bool closing_ = false;                  // guarded by mutex_
};

// The runner ExecCmd hands long-running programs to: set once at start-up,
// and back to null before the runner goes. Without one such a program is
// not reaped until the process ends (tools and tests only).
void SetCommandRunner(CommandRunner* runner);

}  // namespace hallorn
