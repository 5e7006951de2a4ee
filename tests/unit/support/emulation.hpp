// Tests of a build for another processor run under a user-mode emulator
// (HALLORN_TEST_EMULATOR names it): what such a test must do differently.
#pragma once

#include <cstdlib>
#include <string>

namespace hallorn::testing_support {

// The emulator's path, or "" when the tests run natively.
inline std::string TestEmulator() {
  const char* e = std::getenv("HALLORN_TEST_EMULATOR");
  return e ? e : "";
}

// The death-test style for a process with threads. "threadsafe" starts the
// test program again, which the emulator cannot do for a program of its
// own processor (nothing registers it with the kernel); there the child is
// forked instead.
inline const char* DeathTestStyleWithThreads() {
  return TestEmulator().empty() ? "threadsafe" : "fast";
}

// qemu-user runs the vfork of posix_spawn as a plain fork, so a failed exec
// is seen only by the child (exit status 127), never by the caller as on
// the real processor.
inline bool SpawnReportsExecErrors() { return TestEmulator().empty(); }

}  // namespace hallorn::testing_support
