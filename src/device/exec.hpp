// The one way the service starts device programs: directly from an argument
// vector (never through a shell, so "&" is a literal argument), with empty
// standard input and standard output and error collected apart.
// Thread-safe: every call has its own buffers and wait task.
#pragma once

#include <chrono>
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
// goes on unwatched (its end is logged later) and the result holds what it
// wrote so far and no error. Runs nothing in debug mode.
CmdResult ExecCmd(const std::string& program,
                  const std::vector<std::string>& args = {});

inline constexpr std::chrono::seconds kExecCmdBound{5};

}  // namespace hallorn
