// Running client programs (curl) from tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace hallorn::testing_support {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, n);
  }
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A curl command line: silent, no proxy, at most 10 seconds.
inline std::string Curl(const std::string& args) {
  return "curl -s --noproxy '*' --max-time 10 " + args;
}

}  // namespace hallorn::testing_support
