/*
 * Runs real programs, mostly small sh scripts, through ExecCmdSync and ExecCmd and checks the
 * captured output, the error text and the log lines on stderr. ExecCmd waits about five seconds at
 * most, then returns what it has read and leaves the program to a CommandRunner, which logs its
 * end later. Tests of that later phase install a runner of their own and call
 * WaitUntilNoneWatched, or stop the executor, before they read the log. The installed runner and
 * the debug mode are shared state, so each test that changes them puts them back.
 */
#include "device/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.hpp"
#include "common/format.hpp"
#include "common/mode.hpp"
#include "support/emulation.hpp"

namespace hallorn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ExecCmdSync, CapturesOutputsApartAndLogsThem) {
  testing::internal::CaptureStderr();
  CmdResult r = ExecCmdSync("sh", {"-c", "printf ok; printf warn >&2"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "warn");
  EXPECT_FALSE(r.error);
  EXPECT_NE(log.find("level=info msg=\"cmd.Run(sh) ok\""), std::string::npos)
      << log;
  // Text on stderr is logged at error level although the run succeeded; r.error depends on how the
  // program ended, not on what it printed.
  EXPECT_NE(log.find("level=error msg=\"cmd.Run(sh)warn\""), std::string::npos)
      << log;
}

TEST(ExecCmdSync, ArgumentsAreLiteralWords) {
  // No shell stands between the caller and the program, so the ampersand, the variable and the
  // redirections reach echo as plain text.
  CmdResult r = ExecCmdSync("/bin/echo", {"&", "$HOME", ">/dev/null", "2>&1"});
  EXPECT_EQ(r.out, "& $HOME >/dev/null 2>&1\n");
}

// The program's shell prints its own signal masks and descriptors. It reads
// its status with builtins before it starts anything: while a child it
// forked runs, sh blocks every signal in itself for a moment, so a program
// reading /proc/<shell>/status could catch that mask.
constexpr const char* kInheritanceProbe =
    "while read -r k v; do case $k in SigBlk:|SigIgn:) "
    "printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; done < /proc/$$/status; "
    "ls /proc/$$/fd";

TEST(ExecCmd, ProgramsInheritNoDescriptorsAndDefaultSignals) {
  // Descriptors without close-on-exec, as a library or a listening socket
  // might leave them, and the signal state of a service that ignores
  // SIGPIPE and blocks signals on its threads.
  int plain = open("/dev/null", O_RDONLY);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The probe expects 0, 1 and 2 in the child anyway, so a descriptor with one of those numbers
  // could not show a leak.
  ASSERT_GE(plain, 3);
  ASSERT_GE(sock, 3);
  // Ignored signals and the blocked mask both survive an exec, unlike handlers, so the child has
  // them cleared only if the spawn resets them.
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto old_usr2 = signal(SIGUSR2, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  CmdResult sync_run = ExecCmdSync("sh", {"-c", kInheritanceProbe});
  CmdResult bounded_run = ExecCmd("sh", {"-c", kInheritanceProbe});

  // Later tests run in the same process and would otherwise inherit this signal state.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  signal(SIGUSR2, old_usr2);
  for (int fd : {plain, sock, pipe_fds[0], pipe_fds[1]}) close(fd);

  // Both masks are empty, and the listing names the shell's own descriptors, not those of ls,
  // because the path holds the shell's pid.
  const std::string want =
      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n";
  EXPECT_EQ(sync_run.out, want);
  EXPECT_EQ(bounded_run.out, want);
}

TEST(ExecCmdSync, ReportsFailures) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"/no/such/program",
       {},
       "fork/exec /no/such/program: no such file or directory"},
      {"no-such-program-here",
       {},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"sh", {"-c", "exit 3"}, "exit status 3"},
      {"sh", {"-c", "kill -9 $$"}, "signal: killed"},
  };
  for (const Case& c : cases) {
    // Where the spawn does not report exec errors, the case with a full path is skipped; the bare
    // name fails with a different text and is still checked.
    if (c.error.starts_with("fork/exec") &&
        !testing_support::SpawnReportsExecErrors()) {
      continue;
    }
    testing::internal::CaptureStderr();
    CmdResult r = ExecCmdSync(c.program, c.args);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.error) << c.program;
    EXPECT_EQ(r.error.text(), c.error);
    // The log quotes its message, so the expected text goes through %q too: the quotes around the
    // missing program's name and the final newline must appear escaped.
    std::string quoted = Sprintf(
        "%q", "cmd.Run(" + c.program + ") failed with " + c.error + "\n");
    EXPECT_NE(log.find("msg=" + quoted), std::string::npos) << log;
  }
}

TEST(ExecCmdSync, RunsInDebugMode) {
  SetDebugMode(true);
  CmdResult r = ExecCmdSync("/bin/echo", {"hi"});
  SetDebugMode(false);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(ExecCmd, RunsNothingInDebugMode) {
  SetDebugMode(true);
  // The path does not exist, so an attempt to run it would set an error; an empty result shows
  // that nothing was started.
  CmdResult r = ExecCmd("/no/such/program");
  SetDebugMode(false);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.error);
}

TEST(ExecCmd, WaitsForAQuickProgram) {
  testing::internal::CaptureStderr();
  CmdResult r = ExecCmd("sh", {"-c", "printf ok; printf warn >&2; exit 2"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "warn");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(), "exit status 2");
  // ExecCmd logs in two stages: the exit status under cmd.Wait, the stderr text under cmd.Start.
  EXPECT_NE(log.find("msg=\"cmd.Wait(sh) exit status 2\\n\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"cmd.Start(sh) ok\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"cmd.Start(sh)warn\""), std::string::npos);
}

TEST(ExecCmd, MissingProgramIsReportedByTheWait) {
  if (!testing_support::SpawnReportsExecErrors()) {
    GTEST_SKIP() << "the emulator's posix_spawn reports no exec error";
  }
  testing::internal::CaptureStderr();
  CmdResult r = ExecCmd("/no/such/program");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.error);
  EXPECT_NE(log.find("level=error msg=\"cmd.Wait(/no/such/program) fork/exec"),
            std::string::npos)
      << log;
}

// A runner on an executor of its own, installed for one test.
class Runner {
 public:
  // The destructor uninstalls the runner before the members go, so ExecCmd is not left with a
  // dangling pointer.
  Runner() { SetCommandRunner(&runner_); }
  ~Runner() { SetCommandRunner(nullptr); }
  CommandRunner& get() { return runner_; }
  Executor& executor() { return executor_; }

 private:
  // Declared before runner_, which takes its address, and therefore destroyed after it.
  Executor executor_;
  CommandRunner runner_{&executor_};
};

TEST(ExecCmd, StopsWaitingAfterFiveSecondsAndLogsTheEndLater) {
  Runner runner;
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  // "early" is written within the wait and returned; "late" comes at six seconds, about one second
  // after ExecCmd has given up, so the result lacks it.
  CmdResult r = ExecCmd("sh", {"-c", "printf early; sleep 6; printf late"});
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_EQ(r.out, "early");
  // Running past the wait is not a failure: the result has no error and the program is counted as
  // watched.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(runner.get().watched(), 1u);
  // The end is logged only once the program exits, so the capture has to stay open until then.
  runner.get().WaitUntilNoneWatched();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("level=info msg=\"cmd.Wait(sh)\\n\""), std::string::npos)
      << log;
}

TEST(ExecCmd, OneReaperWatchesEveryProgramPastTheWait) {
  Runner runner;
  testing::internal::CaptureStderr();
  // Four programs past their wait at once, on one executor thread; each
  // writes more than a pipe holds after the wait, which the reaper drops.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([i] {
      // The output starts half a second after the wait ends. With nobody reading, head would block
      // on the full pipe and the shell would never reach its exit. The differing statuses tell the
      // programs apart in the log; 0 gives the plain info line.
      ExecCmd("sh", {"-c", "sleep 5.5; head -c 200000 /dev/zero; exit " +
                               std::to_string(i)});
    });
  }
  for (auto& t : callers) t.join();
  runner.get().WaitUntilNoneWatched();
  std::string log = testing::internal::GetCapturedStderr();
  // One reaper, not a thread per program (a second may start while the
  // first is between tasks).
  EXPECT_LE(runner.executor().stats().threads, 2u);
  EXPECT_NE(log.find("level=info msg=\"cmd.Wait(sh)\\n\""), std::string::npos)
      << log;
  for (int i = 1; i < 4; ++i) {
    EXPECT_NE(log.find("msg=\"cmd.Wait(sh) exit status " + std::to_string(i)),
              std::string::npos)
        << log;
  }
}

TEST(ExecCmd, AStopLetsGoOfProgramsStillRunningWithoutKillingThem) {
  pid_t pid = 0;
  {
    Runner runner;
    testing::internal::CaptureStderr();
    // exec replaces the shell, so the pid it printed is that of the sleep itself.
    CmdResult r = ExecCmd("sh", {"-c", "echo $$; exec sleep 30"});
    pid = static_cast<pid_t>(std::stoi(r.out));
    ASSERT_EQ(runner.get().watched(), 1u);
    auto start = Clock::now();
    runner.executor().Stop();
    // The sleep has some 25 seconds left, so a stop that waited for the program would miss this
    // limit.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(runner.get().watched(), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cmd.Wait(sh) still running at stop, no longer watched"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(kill(pid, 0), 0);  // still there, as the service leaves it
  kill(pid, SIGKILL);
  // The runner has let go of the program, so the test ends it and reaps its own child.
  waitpid(pid, nullptr, 0);
}

TEST(ExecCmd, PastTheBoundAProgramIsOnlyReaped) {
  Executor executor;
  // Both programs last 5.5 seconds and so overlap for about half a second past their waits, when
  // there is room to watch only one.
  CommandRunner runner(&executor, /*max_watched=*/1);
  SetCommandRunner(&runner);
  testing::internal::CaptureStderr();
  std::thread first([] { ExecCmd("sh", {"-c", "sleep 5.5"}); });
  ExecCmd("sh", {"-c", "sleep 5.5"});
  first.join();
  runner.WaitUntilNoneWatched();
  std::string log = testing::internal::GetCapturedStderr();
  SetCommandRunner(nullptr);
  EXPECT_NE(log.find("output no longer read: 1 programs already running"),
            std::string::npos)
      << log;
  // Counts the lines for a normal end: two are needed, since the program whose output is no longer
  // read must still be reaped and logged.
  size_t ends = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("msg=\"cmd.Wait(sh)\\n\"")) ++ends;
  }
  EXPECT_EQ(ends, 2u) << log;
}

TEST(ExecCmd, ADaemonHoldingThePipesDoesNotHoldTheCaller) {
  auto start = Clock::now();
  // The shell exits at once, but the background sleep keeps its stdout and stderr open for three
  // seconds. Waiting for the pipes to close would break the two-second limit, so the return has to
  // follow the shell's own exit.
  CmdResult r = ExecCmd("sh", {"-c", "sleep 3 & echo started"});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(r.error);
}

}  // namespace
}  // namespace hallorn
